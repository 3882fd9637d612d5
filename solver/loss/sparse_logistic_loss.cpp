#include "solver/sparse_logistic_loss.hpp"

#include "solver/internal/count.hpp"
#include "solver/loss/loss_terms.hpp"
#include "solver/kernels/sparse_pass.hpp"

namespace kelvane {

double sparseLogisticObjective(const double* w, const SparseSamples& X,
                               const double* y, std::int32_t n,
                               std::int32_t d, double lambda) {
  const double lossSum =
      internal::addSparseLossTerms(X, y, 0, internal::countOrZero(n), w, 0.0);
  return internal::objectiveFromLossSum(lossSum, w, n, d, lambda);
}

void sparseLogisticGradient(const SparseSamples& X, const double* v,
                            const double* y, double* g, std::int32_t n,
                            std::int32_t d) {
  for (std::int32_t j = 0; j < d; ++j) g[j] = 0.0;
  internal::addSparseGradientTerms(X, y, 0, internal::countOrZero(n), v, g);
  internal::divideGradientSum(g, n, d);
}

}  // namespace kelvane
