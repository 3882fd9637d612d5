#include "solver/kernels/sparse_pass.hpp"

#include <algorithm>
#include <cmath>

#include "solver/internal/element_access.hpp"

namespace kelvane::internal {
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

namespace {

// Samples per piece of a pass: capped by stored entries, for long columns,
// and by count, since every sample costs exp and log calls.
constexpr std::int64_t kPollSamples = std::int64_t{1} << 14;

std::int64_t pieceEnd(const SparseSamples& X, std::int64_t begin,
                      std::int64_t n) {
  std::int64_t end = begin + 1;
  const std::size_t entryLimit = X.columnStarts[begin] + kPollElements;
  while (end < n && end - begin < kPollSamples &&
         X.columnStarts[end] < entryLimit) {
    ++end;
  }
  return end;
}

}  // namespace

bool sparsePass(const SparseSamples& X, const double* y, std::int64_t n,
                std::int64_t d, bool withLoss, const double* w,
                bool withGradient, const double* v, double* g,
                const StopCheck& stop, double& lossSum) {
  if (withGradient) std::fill(g, g + d, 0.0);
  if (n == 0 && stop()) return false;
  double loss = 0.0;
  for (std::int64_t begin = 0, end = 0; begin < n; begin = end) {
    end = pieceEnd(X, begin, n);
    if (withLoss) loss = addSparseLossTerms(X, y, begin, end, w, loss);
    if (withGradient) addSparseGradientTerms(X, y, begin, end, v, g);
    if (stop()) return false;
  }
  lossSum = loss;
  return true;
}

}  // namespace kelvane::internal
