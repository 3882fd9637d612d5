// The pair loop on AVX2's 16 vector registers: a tile of 4 x 2 sums of four
// lanes (14 registers with its x and w). Compiled with -mavx2 and FMA
// contraction off; run only where the CPU reports AVX2.
#include <immintrin.h>

#include "bench/roofline_pairs.hpp"
#include "bench/roofline_pairs_kernel.hpp"

namespace roofline {
namespace {

struct Avx2Lanes {
  static constexpr int kWidth = 4;
  using V = __m256d;
  static V zero() { return _mm256_setzero_pd(); }
  static V broadcast(double a) { return _mm256_set1_pd(a); }
  static V add(V a, V b) { return _mm256_add_pd(a, b); }
  static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
  static void store(double* p, V a) { _mm256_storeu_pd(p, a); }
  static void hide(V& a) { asm volatile("" : "+v"(a)); }
};

}  // namespace

const PairLoop kAvx2PairLoop = pairLoop<Avx2Lanes, 4, 2>();

}  // namespace roofline
