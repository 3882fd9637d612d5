// Internal: the per-sample scalar part of the sample pass, the exp and log
// calls, shared by every kernel and compiled for the baseline instruction
// set, so that libm is never entered from inside an AVX loop (the compiler
// clears the upper vector state once, before each call of these).
//
// The kernels hand over margins already multiplied by the label and negated
// (-m_i, formed exactly as in the plain loops), and finish the gradient's
// 1 / (e + 1) - 1 in vector registers, so that the loop around the calls
// holds little more than the calls themselves.
#pragma once

#include <cstdint>

#if !(defined(__GNUC__) || defined(__clang__)) && defined(_MSC_VER) && \
    (defined(_M_X64) || defined(_M_IX86))
#include <xmmintrin.h>
#endif

namespace kelvane::internal {

// A hint to bring the cache line at p toward the core for reading:
// kLocality 3 into L1 (and below), 2 into L2, 1 into L3, as the GCC builtin
// takes it. Only a hint; on compilers without one it does nothing. Static:
// files compiled for different instruction sets each keep their own copy, so
// the linker cannot hand an AVX-512 copy to code that runs on any CPU.
template <int kLocality>
static inline void prefetchForRead(const void* p) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(p, 0, kLocality);
#elif defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
  _mm_prefetch(static_cast<const char*>(p), kLocality >= 3   ? _MM_HINT_T0
                                            : kLocality == 2 ? _MM_HINT_T1
                                                             : _MM_HINT_T2);
#else
  (void)p;
#endif
}

struct ExpCalls {
  const double* negMarginW;  // -m_i at w (loss), or unused
  const double* negMarginV;  // -m_i at v (gradient), or unused
  std::int64_t count;
  double* expV;              // out: exp(-m_i) at v
  // Memory to bring to cache while the calls run, bytesPerSample bytes per
  // sample, or null.
  const char* prefetch;
  std::int64_t prefetchBytesPerSample;
};

// loss + ln(exp(-m_i) + 1) over the samples in increasing order, at w.
double addLossTerms(const ExpCalls& calls, double loss);
// expV_i = exp(-m_i) at v.
void gradientExps(const ExpCalls& calls);
// Both of the above in one loop; returns the loss.
double addLossTermsAndGradientExps(const ExpCalls& calls, double loss);
// The same with each term ln(exp(-m_i) + 1) stored in terms[i], not summed.
void writeLossTerms(const ExpCalls& calls, double* terms);
void writeLossTermsAndGradientExps(const ExpCalls& calls, double* terms);

}  // namespace kelvane::internal
