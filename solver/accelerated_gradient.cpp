#include "solver/accelerated_gradient.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "solver/loss_terms.hpp"
#include "solver/momentum_step.hpp"
#include "solver/sample_pass.hpp"
#include "solver/solver_paths.hpp"

namespace kelvane {
namespace internal {

bool acceleratedStep(SimdPath path, const double* X, const double* y,
                     std::int32_t n, std::int32_t d, double lambda, double eta,
                     double beta, const StepVectors& vectors,
                     double* objective, const StopCheck& stop,
                     std::int64_t pollElements) {
  const SamplePass pass{X, y, countOrZero(n), countOrZero(d), objective != nullptr,
                        true, vectors.w, vectors.v, vectors.g};
  double lossSum = 0.0;
  if (!runSamplePass(path, pass, stop, pollElements, lossSum)) return false;
  if (objective != nullptr)
    *objective = objectiveFromLossSum(lossSum, vectors.w, n, d, lambda);
  divideGradientSum(vectors.g, n, d);
  momentumStep(vectors.g, vectors.w_prev, vectors.w, vectors.v,
               static_cast<std::size_t>(countOrZero(d)), lambda, eta, beta);
  return true;
}

bool runAcceleratedGradientOn(SimdPath path, const double* X, const double* y,
                              std::int32_t n, std::int32_t d, double lambda,
                              double eta, double beta, double T,
                              double* history, double* finalWeights,
                              const StopCheck& stop, std::int64_t pollElements) {
  const auto size = static_cast<std::size_t>(countOrZero(d));
  std::vector<double> g(size);
  std::vector<double> w_prev(size);
  std::vector<double> w(size, 0.0);
  std::vector<double> v(size, 0.0);
  const StepVectors vectors{g.data(), w_prev.data(), w.data(), v.data()};

  for (std::int32_t k = 0; T > static_cast<double>(k); ++k) {
    if (!acceleratedStep(path, X, y, n, d, lambda, eta, beta, vectors,
                         history != nullptr ? history + k : nullptr, stop,
                         pollElements)) {
      return false;
    }
  }
  if (history != nullptr) {
    const SamplePass pass{X, y, countOrZero(n), countOrZero(d), true, false,
                          w.data(), nullptr, nullptr};
    double lossSum = 0.0;
    if (!runSamplePass(path, pass, stop, pollElements, lossSum)) return false;
    history[static_cast<std::int32_t>(T)] =
        objectiveFromLossSum(lossSum, w.data(), n, d, lambda);
  }
  if (finalWeights != nullptr) std::copy(w.begin(), w.end(), finalWeights);
  return true;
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

}  // namespace kelvane
