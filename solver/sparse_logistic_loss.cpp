#include "solver/sparse_logistic_loss.hpp"

#include <algorithm>
#include <cmath>

#include "solver/internal/element_access.hpp"
#include "solver/internal/loss_terms.hpp"
#include "solver/internal/sparse_sample_range.hpp"

namespace kelvane {
namespace internal {
namespace {

template <class T>
double sparseDot(const SparseSamples& X, const T* values, std::int64_t i,
                 const double* w) {
  double s = 0.0;
  for (std::size_t p = X.columnStarts[i]; p < X.columnStarts[i + 1]; ++p) {
    s = s + static_cast<double>(values[p]) * w[X.rowIndices[p]];
  }
  return s;
}

// f(values) with the stored values as the type their class is read as.
template <class F>
decltype(auto) withValues(const SparseSamples& X, F&& f) {
  return visitElementType(X.valueType, [&](auto tag) {
    using T = typename decltype(tag)::type;
    return f(static_cast<const T*>(X.values));
  });
}

}  // namespace

double addSparseLossTerms(const SparseSamples& X, const double* y,
                          std::int64_t begin, std::int64_t end,
                          const double* w, double loss) {
  return withValues(X, [&](const auto* values) {
    double sum = loss;
    for (std::int64_t i = begin; i < end; ++i) {
      const double m = sparseDot(X, values, i, w) * y[i];
      sum = sum + std::log(std::exp(-m) + 1.0);
    }
    return sum;
  });
}

void addSparseGradientTerms(const SparseSamples& X, const double* y,
                            std::int64_t begin, std::int64_t end,
                            const double* v, double* g) {
  withValues(X, [&](const auto* values) {
    for (std::int64_t i = begin; i < end; ++i) {
      const double m = sparseDot(X, values, i, v) * y[i];
      const double sigma = 1.0 / (std::exp(-m) + 1.0);
      const double qy = (sigma - 1.0) * y[i];
      for (std::size_t p = X.columnStarts[i]; p < X.columnStarts[i + 1]; ++p) {
        double& gj = g[X.rowIndices[p]];
        gj = qy * static_cast<double>(values[p]) + gj;
      }
    }
  });
}

void sparseSampleTerms(const SparseSamples& X, const double* y,
                       std::int64_t begin, std::int64_t end, bool withLoss,
                       const double* w, bool withGradient, const double* v,
                       double* lossTerms, double* qy) {
  withValues(X, [&](const auto* values) {
    for (std::int64_t i = begin; i < end; ++i) {
      if (withLoss) {
        const double m = sparseDot(X, values, i, w) * y[i];
        lossTerms[i - begin] = std::log(std::exp(-m) + 1.0);
      }
      if (withGradient) {
        const double m = sparseDot(X, values, i, v) * y[i];
        const double sigma = 1.0 / (std::exp(-m) + 1.0);
        qy[i - begin] = (sigma - 1.0) * y[i];
      }
    }
  });
}

void addSparseSampleRange(const SparseSamples& X, std::int64_t begin, std::int64_t end,
                          const double* qy, double* g) {
  withValues(X, [&](const auto* values) {
    for (std::int64_t i = begin; i < end; ++i) {
      const double q = qy[i - begin];
      for (std::size_t p = X.columnStarts[i]; p < X.columnStarts[i + 1]; ++p) {
        double& gj = g[X.rowIndices[p]];
        gj = q * static_cast<double>(values[p]) + gj;
      }
    }
  });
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
  // addSparseGradientTerms adds onto g, so leftovers from an earlier call would end up in the
  // gradient.
  for (std::int32_t j = 0; j < d; ++j) g[j] = 0.0;
  internal::addSparseGradientTerms(X, y, 0, internal::countOrZero(n), v, g);
  internal::divideGradientSum(g, n, d);
}

}  // namespace kelvane
