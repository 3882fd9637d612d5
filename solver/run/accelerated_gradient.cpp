#include "solver/accelerated_gradient.hpp"

#include <algorithm>
#include <cstddef>

#include "solver/internal/count.hpp"
#include "solver/loss/loss_terms.hpp"
#include "solver/run/momentum_step.hpp"
#include "solver/run/solver_paths.hpp"
#include "solver/schedule/pass_forms.hpp"
#include "solver/schedule/thread_budget.hpp"

namespace kelvane {
namespace internal {
bool acceleratedStep(SimdPath path, const DataSet& data, const Settings& settings,
                     const StepVectors& vectors, double* objective,
                     const StopCheck& stop, std::int64_t pollElements) {
  const std::int32_t n = data.n, d = data.d;
  std::fill(vectors.g, vectors.g + countOrZero(d), 0.0);
  double lossSum = 0.0;
  const StepPoint point{objective != nullptr, vectors.w, true, vectors.v, vectors.g};
  if (!oneThreadPass(data, {path, 1, 1}, pollElements)->run(point, stop, &lossSum)) return false;
  if (objective != nullptr)
    *objective = objectiveFromLossSum(lossSum, vectors.w, n, d, settings.lambda);
  divideGradientSum(vectors.g, n, d);
  momentumStep(vectors.g, vectors.w_prev, vectors.w, vectors.v,
               static_cast<std::size_t>(countOrZero(d)), settings.lambda,
               settings.eta, settings.beta);
  return true;
}

bool acceleratedStep(SimdPath path, const double* X, const double* y,
                     std::int32_t n, std::int32_t d, double lambda, double eta,
                     double beta, const StepVectors& vectors,
                     double* objective, const StopCheck& stop,
                     std::int64_t pollElements) {
  const DataSet data{X, nullptr, y, n, d};
  return acceleratedStep(path, data, {lambda, eta, beta, 0.0}, vectors, objective,
                         stop, pollElements);
}

bool runAcceleratedGradientOn(SimdPath path, const double* X, const double* y,
                              std::int32_t n, std::int32_t d, double lambda,
                              double eta, double beta, double T,
                              double* history, double* finalWeights,
                              const StopCheck& stop, std::int64_t pollElements) {
  const DataSet data{X, nullptr, y, n, d};
  return runOn(path, data, {lambda, eta, beta, T}, history, finalWeights, {stop,
               1, pollElements});
}

}  // namespace internal

int threadsFor(int maxThreads, std::int64_t n, std::int64_t storedEntries) {
  return internal::teamSize(maxThreads, n, storedEntries, 1);
}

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
  const int threads = threadsFor(options.maxThreads, data.n, internal::storedEntries(data));
  return internal::runOn(internal::bestPath(), data, settings, history,
                         finalWeights, {options.stop, threads, kPollElements,
                         options.observer, /*followLoad=*/true, options.historySink});
}

}  // namespace kelvane
