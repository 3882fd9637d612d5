// Internal: two lanes of doubles in SSE2 registers (Sse2Lanes), the x86
// paths' lanes for sweeps of two settings, where wider vectors would compute
// mostly on padding. Only the arithmetic the sweep kernels need (see
// sweep_pass_kernel.hpp); the columns of X are converted by the path's wide
// lanes. Included by the AVX2 and AVX-512 sweep files, which VEX-encode these
// operations under their own flags. In an unnamed namespace, so that each
// kernel file keeps its own instantiations.
#pragma once

#include <immintrin.h>

namespace kelvane::internal {
namespace {

struct Sse2Lanes {
  static constexpr int kWidth = 2;
  static constexpr int kAccumulators = 8;
  // The sweep kernels' register tiles (sweep_pass_kernel.hpp): of the 16
  // vector registers (AVX2's count; the AVX-512 file keeps it too), up to
  // 8 running sums.
  static constexpr int kVectorRegisters = 16;
  static constexpr int kSweepTileSums = 8;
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
