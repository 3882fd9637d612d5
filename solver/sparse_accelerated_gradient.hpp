// The accelerated-gradient run of accelerated_gradient.hpp on sparse data:
// the same steps, preconditions and outputs, with the data set given as
// compressed columns (see sparse_logistic_loss.hpp). Memory beyond the input
// is four vectors of d doubles.
#pragma once

#include <cstdint>

#include "solver/sparse_logistic_loss.hpp"

namespace kelvane {

void runAcceleratedGradientSparse(const SparseSamples& X, const double* y,
                                  std::int32_t n, std::int32_t d,
                                  double lambda, double eta, double beta,
                                  double T, double* history,
                                  double* finalWeights);

}  // namespace kelvane
