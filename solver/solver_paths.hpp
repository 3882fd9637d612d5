// Internal: the solver's routines on a named SIMD path, for the tests that
// check every path against the reference loops and for the benchmarks. The
// public headers' routines are these on bestPath(). The path must be
// available (isAvailable).
#pragma once

#include <cstdint>

#include "solver/simd_path.hpp"

namespace kelvane::internal {

double logisticObjectiveOn(SimdPath path, const double* w, const double* X,
                           const double* y, std::int32_t n, std::int32_t d,
                           double lambda);

void logisticGradientOn(SimdPath path, const double* X, const double* v,
                        const double* y, double* g, std::int32_t n,
                        std::int32_t d);

void runAcceleratedGradientOn(SimdPath path, const double* X, const double* y,
                              std::int32_t n, std::int32_t d, double lambda,
                              double eta, double beta, double T,
                              double* history, double* finalWeights);

// The run's work vectors, d doubles each.
struct StepVectors {
  double* g;
  double* w_prev;
  double* w;
  double* v;
};

// One step of the run: F(w) into *objective when it is not null (from the
// same pass over X as the gradient at v), then the update of w and v.
void acceleratedStep(SimdPath path, const double* X, const double* y,
                     std::int32_t n, std::int32_t d, double lambda, double eta,
                     double beta, const StepVectors& vectors,
                     double* objective);

}  // namespace kelvane::internal
