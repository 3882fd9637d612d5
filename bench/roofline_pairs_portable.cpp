// The pair loop for the portable path, on the baseline instruction set:
// two-lane vectors (SSE2 on x86-64, NEON on 64-bit ARM), a tile of 4 x 2
// sums; and the choice of a path's loop.
#include "bench/roofline_pairs.hpp"
#include "bench/roofline_pairs_kernel.hpp"

namespace roofline {
namespace {

#if defined(__GNUC__) || defined(__clang__)
struct BaselineLanes {
  static constexpr int kWidth = 2;
  typedef double V __attribute__((vector_size(16)));
  static V zero() { return V{0.0, 0.0}; }
  static V broadcast(double a) { return V{a, a}; }
  static V add(V a, V b) { return a + b; }
  static V mul(V a, V b) { return a * b; }
  static void store(double* p, V a) {
    p[0] = a[0];
    p[1] = a[1];
  }
#if defined(__x86_64__)
  static void hide(V& a) { asm volatile("" : "+x"(a)); }
#elif defined(__aarch64__)
  static void hide(V& a) { asm volatile("" : "+w"(a)); }
#else
  static void hide(V& a) { asm volatile("" : "+m"(a)); }
#endif
};
#else
struct BaselineLanes {  // scalar: no vector type to name
  static constexpr int kWidth = 1;
  using V = double;
  static V zero() { return 0.0; }
  static V broadcast(double a) { return a; }
  static V add(V a, V b) { return a + b; }
  static V mul(V a, V b) { return a * b; }
  static void store(double* p, V a) { *p = a; }
  static void hide(V& a) {
    volatile double kept = a;
    a = kept;
  }
};
#endif

}  // namespace

const PairLoop kPortablePairLoop = pairLoop<BaselineLanes, 4, 2>();

PairLoop pairLoopFor(kelvane::internal::SimdPath path) {
  switch (path) {
#if defined(KELVANE_X86_KERNELS)
    case kelvane::internal::SimdPath::Avx512: return kAvx512PairLoop;
    case kelvane::internal::SimdPath::Avx2: return kAvx2PairLoop;
#endif
    default: return kPortablePairLoop;
  }
}

}  // namespace roofline
