// Internal: the O(d) ends of the objective and the gradient that follow the
// sample pass, in the order logistic_loss.hpp states.
#pragma once

#include <cstdint>

namespace kelvane::internal {

// (lossSum / n), then + ((lambda * 0.5) * w_j) * w_j for j in increasing order.
inline double objectiveFromLossSum(double lossSum, const double* w,
                                   std::int32_t n, std::int32_t d,
                                   double lambda) {
  double acc = lossSum / static_cast<double>(n);
  const double h = lambda * 0.5;
  for (std::int32_t j = 0; j < d; ++j) acc = acc + (h * w[j]) * w[j];
  return acc;
}

// g_j / n for every j: a division, whatever n is.
inline void divideGradientSum(double* g, std::int32_t n, std::int32_t d) {
  const double count = static_cast<double>(n);
  for (std::int32_t j = 0; j < d; ++j) g[j] = g[j] / count;
}

}  // namespace kelvane::internal
