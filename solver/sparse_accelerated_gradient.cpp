/*
 * Runs the accelerated-gradient solver on compressed columns by wrapping them in a DataSet whose
 * dense pointer is null, and hands back the shared run's result unchanged.
 */
#include "solver/sparse_accelerated_gradient.hpp"

#include "solver/accelerated_gradient.hpp"

namespace kelvane {

bool runAcceleratedGradientSparse(const SparseSamples& X, const double* y,
                                  std::int32_t n, std::int32_t d,
                                  double lambda, double eta, double beta,
                                  double T, double* history,
                                  double* finalWeights,
                                  const StopCheck& stop) {
  // Borrows X by address, so the caller's arrays must stay alive until the run returns.
  const DataSet data{nullptr, &X, y, n, d};
  RunOptions options;
  options.stop = stop;
  return runAcceleratedGradient(data, {lambda, eta, beta, T}, history,
                                finalWeights, options);
}

}  // namespace kelvane
