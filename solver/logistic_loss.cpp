#include "solver/logistic_loss.hpp"

#include <cmath>
#include <cstddef>

namespace kelvane {
namespace {

// Column i of X; the offset is formed in 64 bits so that data sets of more
// than 2^31 - 1 elements are addressed correctly.
const double* sampleColumn(const double* X, std::int32_t i, std::int32_t d) {
  return X + static_cast<std::ptrdiff_t>(i) * d;
}

double dot(const double* x, const double* w, std::int32_t d) {
  double s = 0.0;
  for (std::int32_t j = 0; j < d; ++j) s = s + x[j] * w[j];
  return s;
}

}  // namespace

double logisticObjective(const double* w, const double* X, const double* y,
                         std::int32_t n, std::int32_t d, double lambda) {
  double acc = 0.0;
  for (std::int32_t i = 0; i < n; ++i) {
    const double m = dot(sampleColumn(X, i, d), w, d) * y[i];
    acc = acc + std::log(std::exp(-m) + 1.0);
  }
  acc = acc / static_cast<double>(n);
  const double h = lambda * 0.5;
  for (std::int32_t j = 0; j < d; ++j) acc = acc + (h * w[j]) * w[j];
  return acc;
}

void logisticGradient(const double* X, const double* v, const double* y,
                      double* g, std::int32_t n, std::int32_t d) {
  for (std::int32_t j = 0; j < d; ++j) g[j] = 0.0;
  for (std::int32_t i = 0; i < n; ++i) {
    const double* x = sampleColumn(X, i, d);
    const double m = dot(x, v, d) * y[i];
    const double sigma = 1.0 / (std::exp(-m) + 1.0);
    const double qy = (sigma - 1.0) * y[i];
    for (std::int32_t j = 0; j < d; ++j) g[j] = qy * x[j] + g[j];
  }
  const double count = static_cast<double>(n);
  for (std::int32_t j = 0; j < d; ++j) g[j] = g[j] / count;
}

}  // namespace kelvane
