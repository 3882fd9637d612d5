#include "solver/sparse_logistic_loss.hpp"

#include <cmath>

#include "solver/loss_terms.hpp"
#include "solver/sparse_sample_range.hpp"

namespace kelvane {
namespace internal {
namespace {

double sparseDot(const SparseSamples& X, std::int64_t i, const double* w) {
  double s = 0.0;
  for (std::size_t p = X.columnStarts[i]; p < X.columnStarts[i + 1]; ++p) {
    s = s + X.values[p] * w[X.rowIndices[p]];
  }
  return s;
}

}  // namespace

double addSparseLossTerms(const SparseSamples& X, const double* y,
                          std::int64_t begin, std::int64_t end,
                          const double* w, double loss) {
  for (std::int64_t i = begin; i < end; ++i) {
    const double m = sparseDot(X, i, w) * y[i];
    loss = loss + std::log(std::exp(-m) + 1.0);
  }
  return loss;
}

void addSparseGradientTerms(const SparseSamples& X, const double* y,
                            std::int64_t begin, std::int64_t end,
                            const double* v, double* g) {
  for (std::int64_t i = begin; i < end; ++i) {
    const double m = sparseDot(X, i, v) * y[i];
    const double sigma = 1.0 / (std::exp(-m) + 1.0);
    const double qy = (sigma - 1.0) * y[i];
    for (std::size_t p = X.columnStarts[i]; p < X.columnStarts[i + 1]; ++p) {
      double& gj = g[X.rowIndices[p]];
      gj = qy * X.values[p] + gj;
    }
  }
}

}  // namespace internal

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
