// Internal: the narrower x86 lanes of the sweep kernels, for sweeps of a
// few settings, where the widest vectors would compute mostly on padding.
// Included by the AVX2 and AVX-512 kernel files, each compiling them with
// its own flags; the types live in an unnamed namespace, so each file keeps
// its own instantiations (see sweep_pass_kernel.hpp).
#pragma once

#include <immintrin.h>

namespace kelvane::internal {
namespace {

// Four settings per vector (AVX).
struct Sweep256Lanes {
  static constexpr int kWidth = 4;
  // Of the 16 vector registers: the sums, and room for the loaded rows and
  // the broadcast element.
  static constexpr int kAccumulators = 8;
  using V = __m256d;
  static V zero() { return _mm256_setzero_pd(); }
  static V broadcast(double a) { return _mm256_set1_pd(a); }
  static V load(const double* p) { return _mm256_loadu_pd(p); }
  static void store(double* p, V a) { _mm256_storeu_pd(p, a); }
  static V add(V a, V b) { return _mm256_add_pd(a, b); }
  static V sub(V a, V b) { return _mm256_sub_pd(a, b); }
  static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
  static V div(V a, V b) { return _mm256_div_pd(a, b); }
  static V negate(V a) { return _mm256_xor_pd(a, _mm256_set1_pd(-0.0)); }
};

// Two settings per vector (SSE2 operations, VEX-encoded in these files).
struct Sweep128Lanes {
  static constexpr int kWidth = 2;
  static constexpr int kAccumulators = 8;
  using V = __m128d;
  static V zero() { return _mm_setzero_pd(); }
  static V broadcast(double a) { return _mm_set1_pd(a); }
  static V load(const double* p) { return _mm_loadu_pd(p); }
  static void store(double* p, V a) { _mm_storeu_pd(p, a); }
  static V add(V a, V b) { return _mm_add_pd(a, b); }
  static V sub(V a, V b) { return _mm_sub_pd(a, b); }
  static V mul(V a, V b) { return _mm_mul_pd(a, b); }
  static V div(V a, V b) { return _mm_div_pd(a, b); }
  static V negate(V a) { return _mm_xor_pd(a, _mm_set1_pd(-0.0)); }
};

}  // namespace
}  // namespace kelvane::internal
