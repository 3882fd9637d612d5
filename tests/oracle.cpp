/*
 * Computes the mean logistic loss with an L2 penalty, its gradient, and a momentum descent built
 * on both. Samples lie in X one after another, d values each. The run keeps two points, both zero
 * at the start: the objective is recorded at w, while the gradient is taken at v, the point
 * extrapolated past w.
 */
#include "tests/oracle.hpp"

#include <cmath>
#include <cstddef>

namespace oracle {

double objective(const double* w, const double* X, const double* y,
                 std::int32_t n, std::int32_t d, double lambda) {
  double acc = 0.0;
  for (std::int64_t i = 0; i < n; ++i) {
    double s = 0.0;
    for (std::int64_t j = 0; j < d; ++j) s = s + X[i * d + j] * w[j];
    const double m = s * y[i];
    const double t = std::log(std::exp(-m) + 1.0);
    acc = acc + t;
  }
  // With n = 0 this is 0 / 0, so the result is NaN whatever the penalty adds.
  acc = acc / static_cast<double>(n);
  const double h = lambda * 0.5;
  for (std::int64_t j = 0; j < d; ++j) acc = acc + (h * w[j]) * w[j];
  return acc;
}

void gradient(const double* X, const double* v, const double* y, double* g,
              std::int32_t n, std::int32_t d) {
  for (std::int64_t j = 0; j < d; ++j) g[j] = 0.0;
  for (std::int64_t i = 0; i < n; ++i) {
    double s = 0.0;
    for (std::int64_t j = 0; j < d; ++j) s = s + X[i * d + j] * v[j];
    const double m = s * y[i];
    const double sigma = 1.0 / (std::exp(-m) + 1.0);
    const double q = sigma - 1.0;
    for (std::int64_t j = 0; j < d; ++j) g[j] = (q * y[i]) * X[i * d + j] + g[j];
  }
  for (std::int64_t j = 0; j < d; ++j) g[j] = g[j] / static_cast<double>(n);
}

Run run(const double* X, const double* y, std::int32_t n, std::int32_t d,
        double lambda, double eta, double beta, double T) {
  const std::size_t size = d > 0 ? static_cast<std::size_t>(d) : 0;
  std::vector<double> g(size), w_prev(size), w(size, 0.0), v(size, 0.0);
  Run result;
  result.history.assign(static_cast<std::size_t>(T) + 1, 0.0);
  for (std::int32_t k = 0; T > k; ++k) {
    result.history[k] = objective(w.data(), X, y, n, d, lambda);
    gradient(X, v.data(), y, g.data(), n, d);
    for (std::size_t j = 0; j < size; ++j) {
      // gradient() covers the loss alone, so the penalty's share joins here.
      g[j] = lambda * v[j] + g[j];
      w_prev[j] = w[j];
      w[j] = v[j] - eta * g[j];
      v[j] = (w[j] - w_prev[j]) * beta + w[j];
    }
  }
  // T = 2.5 takes steps for k = 0, 1 and 2 but has three entries, so this overwrites history[2].
  result.history[static_cast<std::size_t>(T)] =
      objective(w.data(), X, y, n, d, lambda);
  result.weights = w;
  return result;
}

}  // namespace oracle
