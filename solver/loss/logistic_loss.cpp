#include "solver/logistic_loss.hpp"

#include <cstdint>

#include "solver/internal/count.hpp"
#include "solver/kernels/sample_pass.hpp"
#include "solver/loss/loss_paths.hpp"
#include "solver/loss/loss_terms.hpp"

namespace kelvane {
namespace internal {

double logisticObjectiveOn(SimdPath path, const double* w, const double* X,
                           const double* y, std::int32_t n, std::int32_t d,
                           double lambda) {
  const SamplePass pass{X, ElementType::Double, y, countOrZero(n), countOrZero(d),
                        true, false, w, nullptr, nullptr};
  return objectiveFromLossSum(runSamplePass(path, pass), w, n, d, lambda);
}

void logisticGradientOn(SimdPath path, const double* X, const double* v,
                        const double* y, double* g, std::int32_t n,
                        std::int32_t d) {
  const SamplePass pass{X, ElementType::Double, y, countOrZero(n), countOrZero(d),
                        false, true, nullptr, v, g};
  runSamplePass(path, pass);
  divideGradientSum(g, n, d);
}

}  // namespace internal

double logisticObjective(const double* w, const double* X, const double* y,
                         std::int32_t n, std::int32_t d, double lambda) {
  return internal::logisticObjectiveOn(internal::bestPath(), w, X, y, n, d, lambda);
}

void logisticGradient(const double* X, const double* v, const double* y,
                      double* g, std::int32_t n, std::int32_t d) {
  internal::logisticGradientOn(internal::bestPath(), X, v, y, g, n, d);
}

}  // namespace kelvane
