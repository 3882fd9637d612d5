// Internal: the per-sample scalar part of the sample pass, the exp and log
// calls, shared by every kernel and compiled for the baseline instruction
// set, so that libm is never entered from inside an AVX loop (the compiler
// clears the upper vector state once, before this call).
#pragma once

#include <cstdint>

namespace kelvane::internal {

struct SampleTerms {
  const double* marginW;  // x_i . w for each sample, or null
  const double* marginV;  // x_i . v for each sample, or null
  const double* y;        // labels of the same samples
  std::int64_t count;
  double* qy;             // out: (sigma_i - 1) * y_i, when marginV is given
  const double* prefetch;  // count * prefetchStride doubles to bring to cache, or null
  std::int64_t prefetchStride;
};

// Returns loss + ln(exp(-m_i) + 1) over the samples in increasing order, with
// m_i = marginW_i * y_i (loss unchanged without marginW); fills qy.
double addSampleTerms(const SampleTerms& terms, double loss);

}  // namespace kelvane::internal
