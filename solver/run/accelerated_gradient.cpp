#include "solver/accelerated_gradient.hpp"

#include "solver/run/solver_paths.hpp"
#include "solver/schedule/thread_budget.hpp"

namespace kelvane {
namespace internal {
bool runAcceleratedGradientOn(SimdPath path, const double* X, const double* y,
                              std::int32_t n, std::int32_t d, double lambda,
                              double eta, double beta, double T,
                              double* history, double* finalWeights,
                              const StopCheck& stop, std::int64_t pollElements) {
  const DataSet data{X, nullptr, y, n, d};
  return runOn(path, data, {lambda, eta, beta, T}, history, finalWeights, {stop,
               1, pollElements});
}

PathRunOptions publicRunOptions(const DataSet& data, std::int64_t settings,
                                const RunOptions& options) {
  const int threads = threadsFor(options.maxThreads, data.n, storedEntries(data), settings);
  return {options.stop, threads, kPollElements, options.observer, /*followLoad=*/true,
          options.historySink};
}

}  // namespace internal

void runAcceleratedGradient(const double* X, const double* y, std::int32_t n,
                            std::int32_t d, double lambda, double eta,
                            double beta, double T, double* history) {
  runAcceleratedGradient(X, y, n, d, lambda, eta, beta, T, history, nullptr);
}

bool runAcceleratedGradient(const double* X, const double* y, std::int32_t n,
                            std::int32_t d, double lambda, double eta,
                            double beta, double T, double* history,
                            double* finalWeights, const StopCheck& stop) {
  return internal::runAcceleratedGradientOn(internal::bestPath(), X, y, n, d,
                                            lambda, eta, beta, T, history,
                                            finalWeights, stop, kPollElements);
}

bool runAcceleratedGradient(const DataSet& data, const Settings& settings,
                            double* history, double* finalWeights,
                            const RunOptions& options) {
  return internal::runOn(internal::bestPath(), data, settings, history, finalWeights,
                         internal::publicRunOptions(data, 1, options));
}

}  // namespace kelvane
