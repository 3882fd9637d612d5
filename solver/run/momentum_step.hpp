// Internal: the update of one accelerated-gradient step on the run's tables
// (step_pass.hpp's layout: d rows of `stride` lanes, lane k setting k's;
// lanes past K hold zero settings and zeros, and stay zero). On entry G
// holds the data-term gradient sums at V; on exit W is the new iterate and
// V the new look-ahead point. Components are independent; within one the
// operations keep this order and grouping (accelerated_gradient.hpp):
//   g = g / n;  g = lambda * v + g;  w_prev = w;  w = v - eta * g;
//   v = (w - w_prev) * beta + w.
#pragma once

#include <cstdint>

namespace kelvane::internal {

inline void momentumStep(double* G, double* W, double* V, std::int64_t d, std::int64_t stride,
                         const double* lambda, const double* eta, const double* beta,
                         std::int32_t n) {
  const double count = static_cast<double>(n);
  for (std::int64_t j = 0; j < d; ++j) {
    double* g = G + j * stride;
    double* w = W + j * stride;
    double* v = V + j * stride;
    for (std::int64_t k = 0; k < stride; ++k) {
      g[k] = g[k] / count;
      g[k] = lambda[k] * v[k] + g[k];
      const double w_prev = w[k];
      w[k] = v[k] - eta[k] * g[k];
      v[k] = (w[k] - w_prev) * beta[k] + w[k];
    }
  }
}

}  // namespace kelvane::internal
