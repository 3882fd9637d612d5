// The sweep kernels on AVX-512F: eight settings per vector, or four or two
// for sweeps of a few settings. Compiled with -mavx512f (FMA contraction
// off); called only when the CPU reports AVX-512F.
#include <immintrin.h>

#include <cstdint>

#include "solver/kernels/lanes_avx512.hpp"
#include "solver/kernels/sweep_lanes_x86.hpp"
#include "solver/kernels/sweep_pass_kernel.hpp"

namespace kelvane::internal {
namespace {

struct Avx512SweepLanes {
  static constexpr int kWidth = 8;
  // Half of the 32 vector registers.
  static constexpr int kAccumulators = 16;
  using V = __m512d;
  static V zero() { return _mm512_setzero_pd(); }
  static V broadcast(double a) { return _mm512_set1_pd(a); }
  static V load(const double* p) { return _mm512_loadu_pd(p); }
  static void store(double* p, V a) { _mm512_storeu_pd(p, a); }
  static V add(V a, V b) { return _mm512_add_pd(a, b); }
  static V sub(V a, V b) { return _mm512_sub_pd(a, b); }
  static V mul(V a, V b) { return _mm512_mul_pd(a, b); }
  static V div(V a, V b) { return _mm512_div_pd(a, b); }
  static V negate(V a) {  // AVX-512F has no xor_pd: flip the sign bit as integers
    return _mm512_castsi512_pd(_mm512_xor_si512(
        _mm512_castpd_si512(a), _mm512_set1_epi64(INT64_MIN)));
  }
};

}  // namespace

const SweepKernelSets kAvx512SweepKernels[kAvx512SweepWidths] = {
    sweep_kernel::sweepKernelSets<Avx512SweepLanes, Avx512Lanes>(),
    sweep_kernel::sweepKernelSets<Sweep256Lanes, Avx512Lanes>(),
    sweep_kernel::sweepKernelSets<Sweep128Lanes, Avx512Lanes>()};

}  // namespace kelvane::internal
