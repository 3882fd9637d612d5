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

void acceleratedStep(SimdPath path, const double* X, const double* y,
                     std::int32_t n, std::int32_t d, double lambda, double eta,
                     double beta, const StepVectors& vectors,
                     double* objective) {
  const SamplePass pass{X, y, countOrZero(n), countOrZero(d), objective != nullptr,
                        true, vectors.w, vectors.v, vectors.g};
  const double lossSum = runSamplePass(path, pass);
  if (objective != nullptr)
    *objective = objectiveFromLossSum(lossSum, vectors.w, n, d, lambda);
  divideGradientSum(vectors.g, n, d);
  momentumStep(vectors.g, vectors.w_prev, vectors.w, vectors.v,
               static_cast<std::size_t>(countOrZero(d)), lambda, eta, beta);
}

void runAcceleratedGradientOn(SimdPath path, const double* X, const double* y,
                              std::int32_t n, std::int32_t d, double lambda,
                              double eta, double beta, double T,
                              double* history, double* finalWeights) {
  const auto size = static_cast<std::size_t>(countOrZero(d));
  std::vector<double> g(size);
  std::vector<double> w_prev(size);
  std::vector<double> w(size, 0.0);
  std::vector<double> v(size, 0.0);
  const StepVectors vectors{g.data(), w_prev.data(), w.data(), v.data()};

  std::int32_t k = 0;
  for (; T > static_cast<double>(k); ++k) {
    acceleratedStep(path, X, y, n, d, lambda, eta, beta, vectors,
                    history != nullptr ? history + k : nullptr);
  }
  if (history != nullptr) {
    history[static_cast<std::int32_t>(T)] =
        logisticObjectiveOn(path, w.data(), X, y, n, d, lambda);
  }
  if (finalWeights != nullptr) std::copy(w.begin(), w.end(), finalWeights);
}

}  // namespace internal

void runAcceleratedGradient(const double* X, const double* y, std::int32_t n,
                            std::int32_t d, double lambda, double eta,
                            double beta, double T, double* history) {
  runAcceleratedGradient(X, y, n, d, lambda, eta, beta, T, history, nullptr);
}

void runAcceleratedGradient(const double* X, const double* y, std::int32_t n,
                            std::int32_t d, double lambda, double eta,
                            double beta, double T, double* history,
                            double* finalWeights) {
  internal::runAcceleratedGradientOn(internal::bestPath(), X, y, n, d, lambda,
                                     eta, beta, T, history, finalWeights);
}

}  // namespace kelvane
