#include "solver/sparse_logistic_loss.hpp"

#include <cmath>

namespace kelvane {
namespace {

double sparseDot(const SparseSamples& X, std::int32_t i, const double* w) {
  double s = 0.0;
  for (std::size_t p = X.columnStarts[i]; p < X.columnStarts[i + 1]; ++p) {
    s = s + X.values[p] * w[X.rowIndices[p]];
  }
  return s;
}

}  // namespace

double sparseLogisticObjective(const double* w, const SparseSamples& X,
                               const double* y, std::int32_t n,
                               std::int32_t d, double lambda) {
  double acc = 0.0;
  for (std::int32_t i = 0; i < n; ++i) {
    const double m = sparseDot(X, i, w) * y[i];
    acc = acc + std::log(std::exp(-m) + 1.0);
  }
  acc = acc / static_cast<double>(n);
  const double h = lambda * 0.5;
  for (std::int32_t j = 0; j < d; ++j) acc = acc + (h * w[j]) * w[j];
  return acc;
}

void sparseLogisticGradient(const SparseSamples& X, const double* v,
                            const double* y, double* g, std::int32_t n,
                            std::int32_t d) {
  for (std::int32_t j = 0; j < d; ++j) g[j] = 0.0;
  for (std::int32_t i = 0; i < n; ++i) {
    const double m = sparseDot(X, i, v) * y[i];
    const double sigma = 1.0 / (std::exp(-m) + 1.0);
    const double qy = (sigma - 1.0) * y[i];
    for (std::size_t p = X.columnStarts[i]; p < X.columnStarts[i + 1]; ++p) {
      double& gj = g[X.rowIndices[p]];
      gj = qy * X.values[p] + gj;
    }
  }
  const double count = static_cast<double>(n);
  for (std::int32_t j = 0; j < d; ++j) g[j] = g[j] / count;
}

}  // namespace kelvane
