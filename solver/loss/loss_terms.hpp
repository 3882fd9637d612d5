// Internal: the O(d) ends of the objective and the gradient that follow the
// sample pass, in the order logistic_loss.hpp states: the losses' and, on
// tables of K settings (step_pass.hpp's layout), the run's.
#pragma once

#include <algorithm>
#include <cstdint>

namespace kelvane::internal {

// For each setting k < K: (lossSums[k] / n), then + ((lambda_k * 0.5) *
// w_jk) * w_jk for j in increasing order, into objectives[k * objectiveStride];
// w_jk is W[j * stride + k]. A few settings at a time, so that W is read
// row by row and nothing is allocated.
inline void objectivesFromLossSums(const double* lossSums, const double* W, std::int32_t n,
                                   std::int64_t d, std::int64_t K, std::int64_t stride,
                                   const double* lambda, double* objectives,
                                   std::int64_t objectiveStride) {
  constexpr std::int64_t kSettingsAtOnce = 8;
  for (std::int64_t k0 = 0; k0 < K; k0 += kSettingsAtOnce) {
    const std::int64_t count = std::min(kSettingsAtOnce, K - k0);
    double acc[kSettingsAtOnce], half[kSettingsAtOnce];
    for (std::int64_t c = 0; c < count; ++c) {
      acc[c] = lossSums[k0 + c] / static_cast<double>(n);
      half[c] = lambda[k0 + c] * 0.5;
    }
    for (std::int64_t j = 0; j < d; ++j) {
      const double* w = W + j * stride + k0;
      for (std::int64_t c = 0; c < count; ++c) acc[c] = acc[c] + (half[c] * w[c]) * w[c];
    }
    for (std::int64_t c = 0; c < count; ++c) objectives[(k0 + c) * objectiveStride] = acc[c];
  }
}

// The same for one setting on a plain vector w.
inline double objectiveFromLossSum(double lossSum, const double* w, std::int32_t n,
                                   std::int32_t d, double lambda) {
  double objective = 0.0;
  objectivesFromLossSums(&lossSum, w, n, std::max<std::int32_t>(d, 0), 1, 1, &lambda, &objective,
                         1);
  return objective;
}

// g_j / n for every j: a division, whatever n is.
inline void divideGradientSum(double* g, std::int32_t n, std::int32_t d) {
  const double count = static_cast<double>(n);
  for (std::int32_t j = 0; j < d; ++j) g[j] = g[j] / count;
}

}  // namespace kelvane::internal
