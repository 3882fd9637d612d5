// The accelerated-gradient run of accelerated_gradient.hpp on sparse data:
// the same steps, preconditions, outputs and stop check, with the data set
// given as compressed columns (SparseSamples, data_set.hpp). A step costs
// time in proportion to the stored entries plus n and d; memory beyond the
// input is four vectors of d doubles.
#pragma once

#include <cstdint>

#include "solver/accelerated_gradient.hpp"
#include "solver/stop_check.hpp"

namespace kelvane {

// Returns true when the run completed, false when `stop` ended it early.
inline bool runAcceleratedGradientSparse(const SparseSamples& X, const double* y, std::int32_t n,
                                         std::int32_t d, double lambda, double eta, double beta,
                                         double T, double* history, double* finalWeights,
                                         const StopCheck& stop = {}) {
  RunOptions options;
  options.stop = stop;
  return runAcceleratedGradient(DataSet{nullptr, &X, y, n, d}, {lambda, eta, beta, T}, history,
                                finalWeights, options);
}

}  // namespace kelvane
