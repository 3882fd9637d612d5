// The exp and log calls of the sweep kernels, compiled for the baseline
// instruction set (see sample_terms.hpp for why).
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "solver/kernels/sweep_kernels.hpp"

namespace kelvane::internal {

namespace {

void lossTerms(double* terms, std::int64_t K) {
  for (std::int64_t k = 0; k < K; ++k) terms[k] = std::log(std::exp(terms[k]) + 1.0);
}

void gradientExps(double* e, std::int64_t K) {
  for (std::int64_t k = 0; k < K; ++k) e[k] = std::exp(e[k]);
}

// Both in one loop, so that a setting's exp at V can run while its loss
// term's exp and log at W do.
void lossTermsAndGradientExps(double* terms, double* e, std::int64_t K) {
  for (std::int64_t k = 0; k < K; ++k) {
    terms[k] = std::log(std::exp(terms[k]) + 1.0);
    e[k] = std::exp(e[k]);
  }
}

}  // namespace

void sweepExpCalls(const SweepExpCalls& calls) {
  const std::int64_t K = calls.settings, stride = calls.stride;
  for (std::int64_t l = 0; l < calls.count; ++l) {
    double* terms = calls.lossTerms != nullptr ? calls.lossTerms + l * stride : nullptr;
    double* e = calls.qy != nullptr ? calls.qy + l * stride : nullptr;
    if (terms != nullptr && e != nullptr) {
      lossTermsAndGradientExps(terms, e, K);
    } else if (terms != nullptr) {
      lossTerms(terms, K);
    } else if (e != nullptr) {
      gradientExps(e, K);
    }
    if (e != nullptr) std::fill(e + K, e + stride, 0.0);
  }
}

}  // namespace kelvane::internal
