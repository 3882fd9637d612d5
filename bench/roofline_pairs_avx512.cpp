// The pair loop on AVX-512F's 32 vector registers: a tile of 8 x 2 sums of
// eight lanes (26 registers with its x and w). Compiled with -mavx512f and
// FMA contraction off; run only where the CPU reports AVX-512F.
#include <immintrin.h>

#include "bench/roofline_pairs.hpp"
#include "bench/roofline_pairs_kernel.hpp"

namespace roofline {
namespace {

struct Avx512Lanes {
  static constexpr int kWidth = 8;
  using V = __m512d;
  static V zero() { return _mm512_setzero_pd(); }
  static V broadcast(double a) { return _mm512_set1_pd(a); }
  static V add(V a, V b) { return _mm512_add_pd(a, b); }
  static V mul(V a, V b) { return _mm512_mul_pd(a, b); }
  static void store(double* p, V a) { _mm512_storeu_pd(p, a); }
  static void hide(V& a) { asm volatile("" : "+v"(a)); }
};

}  // namespace

const PairLoop kAvx512PairLoop = pairLoop<Avx512Lanes, 8, 2>();

}  // namespace roofline
