// Internal: the losses of logistic_loss.hpp on a named SIMD path, for the
// tests that check every path against the reference loops. The public
// routines are these on bestPath(). The path must be available
// (isAvailable).
#pragma once

#include <cstdint>

#include "solver/kernels/simd_path.hpp"

namespace kelvane::internal {

double logisticObjectiveOn(SimdPath path, const double* w, const double* X,
                           const double* y, std::int32_t n, std::int32_t d,
                           double lambda);

void logisticGradientOn(SimdPath path, const double* X, const double* v,
                        const double* y, double* g, std::int32_t n,
                        std::int32_t d);

}  // namespace kelvane::internal
