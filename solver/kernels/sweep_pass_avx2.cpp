// The sweep kernels on AVX2: four settings per vector. Compiled with -mavx2
// (and without FMA); called only when the CPU reports AVX2.
#include <immintrin.h>

#include "solver/kernels/sweep_pass_kernel.hpp"

namespace kelvane::internal {
namespace {

struct Avx2SweepLanes {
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

}  // namespace

const SweepKernelSet kAvx2SweepKernels = sweep_kernel::sweepKernelSet<Avx2SweepLanes>();

}  // namespace kelvane::internal
