// Internal: four lanes of doubles on AVX2 (Avx2Lanes), with loads that
// convert every element class exactly: the AVX2 path's lanes for the sample
// and the sweep kernels, and the AVX-512 path's for sweeps of three or four
// settings. Included only by files compiled with -mavx2 or -mavx512f -mavx512dq (and
// without FMA); the lane interfaces are described in sample_pass_kernel.hpp
// and sweep_pass_kernel.hpp. In an unnamed namespace, so that each kernel
// file keeps its own instantiations.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace kelvane::internal {
namespace {

struct Avx2Lanes {
  static constexpr int kWidth = 4;
  static constexpr int kChunk = 8;
  // Groups of kWidth samples whose margins the sample pass sums side by
  // side on X of a compact class (sample_pass_kernel.hpp): 8 sums, which
  // with a group's 4 transposed rows fill the 16 registers.
  static constexpr int kCompactGroups = 4;
  // Of the 16 vector registers: the sums, and room for the loaded rows and
  // the broadcast element.
  static constexpr int kAccumulators = 8;
  // The sweep kernels' register tiles (sweep_pass_kernel.hpp): of the 16
  // vector registers, up to 12 running sums.
  static constexpr int kVectorRegisters = 16;
  static constexpr int kSweepTileSums = 12;
  using V = __m256d;
  static V zero() { return _mm256_setzero_pd(); }
  static V broadcast(double a) { return _mm256_set1_pd(a); }
  // Four elements converted exactly: the 8- and 16-bit integers widened to
  // 32 bits first; uint32 shifted into int32's range by flipping its top bit
  // (u - 2^31, exact as a signed value) and 2^31 added back after the
  // conversion (exact: the sum is an integer below 2^53).
  template <class T>
  static V load(const T* p) {
    if constexpr (std::is_same_v<T, double>) {
      return _mm256_loadu_pd(p);
    } else if constexpr (std::is_same_v<T, float>) {
      return _mm256_cvtps_pd(_mm_loadu_ps(p));
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
      return _mm256_cvtepi32_pd(loadBytes<16>(p));
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
      const __m128i shifted = _mm_xor_si128(loadBytes<16>(p), _mm_set1_epi32(INT32_MIN));
      return _mm256_add_pd(_mm256_cvtepi32_pd(shifted), _mm256_set1_pd(2147483648.0));
    } else if constexpr (std::is_same_v<T, std::int16_t>) {
      return _mm256_cvtepi32_pd(_mm_cvtepi16_epi32(loadBytes<8>(p)));
    } else if constexpr (std::is_same_v<T, std::uint16_t>) {
      return _mm256_cvtepi32_pd(_mm_cvtepu16_epi32(loadBytes<8>(p)));
    } else if constexpr (std::is_same_v<T, std::int8_t>) {
      return _mm256_cvtepi32_pd(_mm_cvtepi8_epi32(loadBytes<4>(p)));
    } else {
      static_assert(std::is_same_v<T, std::uint8_t>, "no conversion for this type");
      return _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(loadBytes<4>(p)));
    }
  }
  // The first kBytes bytes at p in the low end of a vector, the rest zero.
  template <int kBytes>
  static __m128i loadBytes(const void* p) {
    if constexpr (kBytes == 16) {
      return _mm_loadu_si128(static_cast<const __m128i*>(p));
    } else if constexpr (kBytes == 8) {
      return _mm_loadl_epi64(static_cast<const __m128i*>(p));
    } else {
      std::int32_t bits;
      std::memcpy(&bits, p, sizeof bits);
      return _mm_cvtsi32_si128(bits);
    }
  }
  static void store(double* p, V a) { _mm256_storeu_pd(p, a); }
  static __m256i firstLanes(int count) {
    return _mm256_cmpgt_epi64(_mm256_set1_epi64x(count),
                              _mm256_set_epi64x(3, 2, 1, 0));
  }
  static V loadFirst(const double* p, int count) {
    return _mm256_maskload_pd(p, firstLanes(count));
  }
  static void storeFirst(double* p, V a, int count) {
    _mm256_maskstore_pd(p, firstLanes(count), a);
  }
  static V add(V a, V b) { return _mm256_add_pd(a, b); }
  static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
  static V sub(V a, V b) { return _mm256_sub_pd(a, b); }
  static V div(V a, V b) { return _mm256_div_pd(a, b); }
  static V negate(V a) { return _mm256_xor_pd(a, _mm256_set1_pd(-0.0)); }
  // Features 0..3 of the four columns starting at c, `stride` doubles
  // apart, transposed: r[f] holds feature f of columns 0..3 in lane order.
  // The 128-bit halves are joined by inserts from memory, which need not use
  // the shuffle port, leaving one round of in-lane unpacks.
  static void loadTransposed(const double* c, std::int64_t stride, V r[4]) {
    for (int h = 0; h < 2; ++h) {  // features 2h, 2h + 1
      const double* p = c + 2 * h;
      const V even = _mm256_insertf128_pd(  // columns 0 | 2
          _mm256_castpd128_pd256(_mm_loadu_pd(p)), _mm_loadu_pd(p + 2 * stride), 1);
      const V odd = _mm256_insertf128_pd(  // columns 1 | 3
          _mm256_castpd128_pd256(_mm_loadu_pd(p + stride)),
          _mm_loadu_pd(p + 3 * stride), 1);
      r[2 * h] = _mm256_unpacklo_pd(even, odd);
      r[2 * h + 1] = _mm256_unpackhi_pd(even, odd);
    }
  }
  // Whether transposeRows takes elements of kBytes bytes: kWidth of them
  // fill at most 16 bytes, a lane of the unpacks.
  template <int kBytes>
  static constexpr bool kTransposesRows = kBytes * kWidth <= 16;
  // The 32 bytes at each of kWidth rows (`stride` bytes apart, one sample's
  // consecutive features each) transposed as elements of kBytes bytes, at
  // the lanes' stored width: see transposeNarrow.
  template <int kBytes>
  static void transposeRows(const void* rows, std::int64_t stride, void* out) {
    transposeNarrow<kBytes, kWidth>(rows, stride, out);
  }
  // kRows rows of 32 bytes, each 32 / kBytes elements of one sample,
  // transposed before any is widened: log2(kRows) rounds of unpacks at
  // twice the unit each round, 3 rounds of 8 for the 256 bytes of 8 rows,
  // where widening first would take 24 shuffles of doubles for every 64
  // elements. out gets kRows vectors of 32 bytes. With kRows * kBytes <= 16
  // vector q holds, in its 128-bit half h, the kRows elements of each
  // feature in [h * F + q * F / kRows, h * F + (q + 1) * F / kRows) where F
  // = 16 / kBytes, one feature after another; with kRows * kBytes = 32 (the
  // last round joins halves) vector q holds feature (q / 2) + (q % 2) * F.
  template <int kBytes, int kRows>
  static void transposeNarrow(const void* rows, std::int64_t stride, void* out) {
    static_assert(kRows * kBytes <= 32 && (kRows == 2 || kRows == 4 || kRows == 8));
    const char* from = static_cast<const char*>(rows);
    __m256i r[kRows];
    for (int s = 0; s < kRows; ++s)
      r[s] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + s * stride));
    unpackRound<kBytes, kRows>(r, 1);
    if constexpr (kRows >= 4) unpackRound<2 * kBytes, kRows>(r, 2);
    if constexpr (kRows >= 8) unpackRound<4 * kBytes, kRows>(r, 4);
    __m256i* to = static_cast<__m256i*>(out);
    for (int q = 0; q < kRows; ++q) _mm256_store_si256(to + q, r[q]);
  }
  // One round: r holds `blocks` runs of features, each of kRows / blocks
  // vectors of consecutive sample runs; each pair of neighbouring sample
  // runs is joined at kUnit bytes, halving the sample runs and doubling the
  // feature runs (the low halves of each lane's features first).
  template <int kUnit, int kRows>
  static void unpackRound(__m256i* r, int blocks) {
    const int runs = kRows / blocks;
    __m256i out[kRows];
    for (int f = 0; f < blocks; ++f)
      for (int s = 0; s < runs; s += 2) {
        const __m256i a = r[f * runs + s], b = r[f * runs + s + 1];
        out[2 * f * (runs / 2) + s / 2] = unpack<kUnit, false>(a, b);
        out[(2 * f + 1) * (runs / 2) + s / 2] = unpack<kUnit, true>(a, b);
      }
    for (int k = 0; k < kRows; ++k) r[k] = out[k];
  }
  template <int kUnit, bool kHigh>
  static __m256i unpack(__m256i a, __m256i b) {
    if constexpr (kUnit == 1) {
      return kHigh ? _mm256_unpackhi_epi8(a, b) : _mm256_unpacklo_epi8(a, b);
    } else if constexpr (kUnit == 2) {
      return kHigh ? _mm256_unpackhi_epi16(a, b) : _mm256_unpacklo_epi16(a, b);
    } else if constexpr (kUnit == 4) {
      return kHigh ? _mm256_unpackhi_epi32(a, b) : _mm256_unpacklo_epi32(a, b);
    } else if constexpr (kUnit == 8) {
      return kHigh ? _mm256_unpackhi_epi64(a, b) : _mm256_unpacklo_epi64(a, b);
    } else {  // the halves themselves: a's and b's low halves, or high ones
      static_assert(kUnit == 16);
      return _mm256_permute2x128_si256(a, b, kHigh ? 0x31 : 0x20);
    }
  }
  static void transpose(V r[4]) {
    const V t0 = _mm256_unpacklo_pd(r[0], r[1]);  // r0[0] r1[0] r0[2] r1[2]
    const V t1 = _mm256_unpackhi_pd(r[0], r[1]);  // r0[1] r1[1] r0[3] r1[3]
    const V t2 = _mm256_unpacklo_pd(r[2], r[3]);
    const V t3 = _mm256_unpackhi_pd(r[2], r[3]);
    r[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
    r[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
    r[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
    r[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
  }
};

}  // namespace
}  // namespace kelvane::internal
