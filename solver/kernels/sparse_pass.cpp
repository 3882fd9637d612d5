/*
 * Computes the logistic loss and gradient of samples stored as compressed columns, by either of
 * two routes. The direct one adds each sample's term straight onto the running loss or g. The
 * other first stores per-sample terms and weights with sparseSampleTerms, then adds the weighted
 * entries onto g by sample range or by runs of entries. Gradient sums are added to what g already
 * holds, so the caller sets its starting values.
 */
#include "solver/kernels/sparse_pass.hpp"

#include <cmath>

#include "solver/internal/element_access.hpp"

namespace kelvane::internal {
namespace {

// Rows without a stored entry contribute nothing, and an empty column gives 0. Entries are added
// in stored order; another order could round differently.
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
  // The element class is resolved once per call, outside the sample loops, so f's loops run on a
  // typed pointer.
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
    // Starting from the caller's loss keeps one chain of additions across pieces; adding up
    // separate subtotals could round differently.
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
      // At m = 0 sigma is 0.5 and the weight -0.5 * y[i]. If exp(-m) overflows to infinity, sigma
      // is 0 and the weight stays finite at -y[i].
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
      // w and v may be different points, so each needs its own margin.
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

// Different samples can hold the same row, so concurrent calls must not share g.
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

void addSparseEntryRuns(const SparseSamples& X, std::int64_t count,
                        const std::size_t* entryBegin, const std::size_t* entryEnd,
                        std::int64_t entryStep, const double* qy, double* g) {
  withValues(X, [&](const auto* values) {
    for (std::int64_t l = 0; l < count; ++l) {
      const double q = qy[l];
      // Bounds are read with a stride, so one table can interleave several runs per sample: with
      // entryStep = 3, sample 2 reads element 6 of both arrays. Equal bounds add nothing.
      const std::size_t end = entryEnd[l * entryStep];
      for (std::size_t p = entryBegin[l * entryStep]; p < end; ++p) {
        double& gj = g[X.rowIndices[p]];
        gj = q * static_cast<double>(values[p]) + gj;
      }
    }
  });
}

}  // namespace kelvane::internal
