// Internal: eight lanes of doubles on AVX-512F and DQ (Avx512Lanes), with
// loads that convert every element class exactly: the AVX-512 path's lanes
// for the sample and the sweep kernels. Included only by files compiled with
// -mavx512f -mavx512dq (FMA contraction off); the lane interfaces are described in
// sample_pass_kernel.hpp and sweep_pass_kernel.hpp. In an unnamed namespace,
// so that each kernel file keeps its own instantiations.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <type_traits>

#include "solver/kernels/lanes_avx2.hpp"

namespace kelvane::internal {
namespace {

struct Avx512Lanes {
  static constexpr int kWidth = 8;
  static constexpr int kChunk = 8;
  // Groups of kWidth samples whose margins the sample pass sums side by
  // side on X of a compact class (sample_pass_kernel.hpp): 8 sums (at w and
  // at v), 8 transposed rows and their shuffles' temporaries in the 32
  // registers, enough chains to cover the adds' latency on both add pipes.
  static constexpr int kCompactGroups = 4;
  // Half of the 32 vector registers.
  static constexpr int kAccumulators = 16;
  // The sweep kernels' register tiles (sweep_pass_kernel.hpp): of the 32
  // vector registers, up to 16 running sums, the rest for the rows a tile
  // loads and the broadcast element.
  static constexpr int kVectorRegisters = 32;
  static constexpr int kSweepTileSums = 16;
  // Double X's margins call the second group's transpose above 256
  // features (sample_pass_kernel.hpp, loadTransposedOutOfLine).
  static constexpr bool kCallsSecondTranspose = true;
  using V = __m512d;
  static V zero() { return _mm512_setzero_pd(); }
  static V broadcast(double a) { return _mm512_set1_pd(a); }
  // Eight elements converted exactly; the 8- and 16-bit integers are widened
  // straight to 64 bits and converted with AVX512DQ's vcvtqq2pd (exact: all
  // are below 2^53), which ran faster on Zen 5 than widening to 32 bits and
  // converting from there.
  template <class T>
  static V load(const T* p) {
    if constexpr (std::is_same_v<T, double>) {
      return _mm512_loadu_pd(p);
    } else if constexpr (std::is_same_v<T, float>) {
      return _mm512_cvtps_pd(_mm256_loadu_ps(p));
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
      return _mm512_cvtepi32_pd(load256(p));
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
      return _mm512_cvtepu32_pd(load256(p));
    } else if constexpr (std::is_same_v<T, std::int16_t>) {
      return _mm512_cvtepi64_pd(_mm512_cvtepi16_epi64(load128(p)));
    } else if constexpr (std::is_same_v<T, std::uint16_t>) {
      return _mm512_cvtepi64_pd(_mm512_cvtepu16_epi64(load128(p)));
    } else if constexpr (std::is_same_v<T, std::int8_t>) {
      return _mm512_cvtepi64_pd(_mm512_cvtepi8_epi64(load64(p)));
    } else {
      static_assert(std::is_same_v<T, std::uint8_t>, "no conversion for this type");
      return _mm512_cvtepi64_pd(_mm512_cvtepu8_epi64(load64(p)));
    }
  }
  static __m256i load256(const void* p) {
    return _mm256_loadu_si256(static_cast<const __m256i*>(p));
  }
  static __m128i load128(const void* p) {
    return _mm_loadu_si128(static_cast<const __m128i*>(p));
  }
  static __m128i load64(const void* p) {
    return _mm_loadl_epi64(static_cast<const __m128i*>(p));
  }
  static void store(double* p, V a) { _mm512_storeu_pd(p, a); }
  static __mmask8 firstLanes(int count) {
    return static_cast<__mmask8>((1u << count) - 1u);
  }
  static V loadFirst(const double* p, int count) {
    return _mm512_maskz_loadu_pd(firstLanes(count), p);
  }
  static void storeFirst(double* p, V a, int count) {
    _mm512_mask_storeu_pd(p, firstLanes(count), a);
  }
  static V add(V a, V b) { return _mm512_add_pd(a, b); }
  static V mul(V a, V b) { return _mm512_mul_pd(a, b); }
  static V sub(V a, V b) { return _mm512_sub_pd(a, b); }
  static V div(V a, V b) { return _mm512_div_pd(a, b); }
  static V negate(V a) {  // AVX-512F has no xor_pd: flip the sign bit as integers
    return _mm512_castsi512_pd(_mm512_xor_si512(
        _mm512_castpd_si512(a), _mm512_set1_epi64(INT64_MIN)));
  }
  // Features 0..7 of the eight columns starting at c, `stride` doubles
  // apart, transposed: r[f] holds feature f of columns 0..7 in lane order.
  // The first round happens in the loads, which join the 256-bit halves of
  // two columns (an insert from memory, which need not use the shuffle
  // port); two rounds of in-register shuffles remain.
  static void loadTransposed(const double* c, std::int64_t stride, V r[8]) {
    // q[2h + k]: half h (features 4h..4h+3) of columns k, k + 2 for k in
    // {0, 1}, and q[4 + 2h + k] the same of columns k + 4, k + 6.
    V q[8];
    for (int h = 0; h < 2; ++h)
      for (int k = 0; k < 2; ++k)
        for (int s = 0; s < 2; ++s) {
          const double* lo = c + (4 * s + k) * stride + 4 * h;
          const double* hi = lo + 2 * stride;
          q[4 * s + 2 * h + k] = _mm512_insertf64x4(
              _mm512_castpd256_pd512(_mm256_loadu_pd(lo)), _mm256_loadu_pd(hi), 1);
        }
    for (int h = 0; h < 2; ++h) {
      // a: pair p of features (2p, 2p + 1) of columns 0, 2, 4, 6; b: of 1, 3, 5, 7.
      const V a0 = _mm512_shuffle_f64x2(q[2 * h], q[4 + 2 * h], 0x88);
      const V a1 = _mm512_shuffle_f64x2(q[2 * h], q[4 + 2 * h], 0xDD);
      const V b0 = _mm512_shuffle_f64x2(q[2 * h + 1], q[4 + 2 * h + 1], 0x88);
      const V b1 = _mm512_shuffle_f64x2(q[2 * h + 1], q[4 + 2 * h + 1], 0xDD);
      r[4 * h + 0] = _mm512_unpacklo_pd(a0, b0);
      r[4 * h + 1] = _mm512_unpackhi_pd(a0, b0);
      r[4 * h + 2] = _mm512_unpacklo_pd(a1, b1);
      r[4 * h + 3] = _mm512_unpackhi_pd(a1, b1);
    }
  }
  // Whether transposeRows takes elements of kBytes bytes, and the
  // transpose itself: Avx2Lanes::transposeNarrow on eight rows (256-bit
  // unpacks, which AVX-512F machines all have).
  template <int kBytes>
  static constexpr bool kTransposesRows = kBytes * kWidth <= 32;
  template <int kBytes>
  static void transposeRows(const void* rows, std::int64_t stride, void* out) {
    Avx2Lanes::transposeNarrow<kBytes, kWidth>(rows, stride, out);
  }
  // 8x8 transpose in three rounds: pairs of rows, pairs of pairs, halves.
  static void transpose(V r[8]) {
    V a[8], b[8];
    for (int k = 0; k < 4; ++k) {
      a[2 * k] = _mm512_unpacklo_pd(r[2 * k], r[2 * k + 1]);
      a[2 * k + 1] = _mm512_unpackhi_pd(r[2 * k], r[2 * k + 1]);
    }
    const __m512i evenPairs = _mm512_set_epi64(13, 12, 5, 4, 9, 8, 1, 0);
    const __m512i oddPairs = _mm512_set_epi64(15, 14, 7, 6, 11, 10, 3, 2);
    for (int h = 0; h < 2; ++h) {  // rows 0-3, then rows 4-7
      const int o = 4 * h;
      b[o + 0] = _mm512_permutex2var_pd(a[o + 0], evenPairs, a[o + 2]);  // cols 0, 4
      b[o + 1] = _mm512_permutex2var_pd(a[o + 1], evenPairs, a[o + 3]);  // cols 1, 5
      b[o + 2] = _mm512_permutex2var_pd(a[o + 0], oddPairs, a[o + 2]);   // cols 2, 6
      b[o + 3] = _mm512_permutex2var_pd(a[o + 1], oddPairs, a[o + 3]);   // cols 3, 7
    }
    for (int c = 0; c < 4; ++c) {
      r[c] = _mm512_shuffle_f64x2(b[c], b[4 + c], 0x44);
      r[c + 4] = _mm512_shuffle_f64x2(b[c], b[4 + c], 0xEE);
    }
  }
};

}  // namespace
}  // namespace kelvane::internal
