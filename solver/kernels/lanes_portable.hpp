// Internal: four lanes of doubles as plain arrays, for any CPU; the compiler
// may map them onto SSE2 or NEON registers (element-wise, so exact). The
// portable path's lanes for the sample and the sweep kernels (their lane
// interfaces are described in sample_pass_kernel.hpp and
// sweep_pass_kernel.hpp). In an unnamed namespace, so that each kernel file
// keeps its own instantiations.
#pragma once

namespace kelvane::internal {
namespace {

struct PortableLanes {
  static constexpr int kWidth = 4;
  static constexpr int kChunk = 4;
  // Groups of kWidth samples whose margins the sample pass sums side by
  // side on X of a compact class (sample_pass_kernel.hpp).
  static constexpr int kCompactGroups = 2;
  static constexpr int kAccumulators = 8;
  // The sweep kernels' register tiles (sweep_pass_kernel.hpp), counted in
  // vectors of four doubles as the compiler is left to place them.
  static constexpr int kVectorRegisters = 16;
  static constexpr int kSweepTileSums = 8;
  struct V {
    double x[kWidth];
  };
  static V zero() { return broadcast(0.0); }
  static V broadcast(double a) {
    V r;
    for (double& e : r.x) e = a;
    return r;
  }
  template <class T>
  static V load(const T* p) {
    V r;
    for (int k = 0; k < kWidth; ++k) r.x[k] = static_cast<double>(p[k]);
    return r;
  }
  static void store(double* p, V a) {
    for (int k = 0; k < kWidth; ++k) p[k] = a.x[k];
  }
  static V loadFirst(const double* p, int count) {
    V r = zero();
    for (int k = 0; k < count; ++k) r.x[k] = p[k];
    return r;
  }
  static void storeFirst(double* p, V a, int count) {
    for (int k = 0; k < count; ++k) p[k] = a.x[k];
  }
  static V add(V a, V b) {
    for (int k = 0; k < kWidth; ++k) a.x[k] = a.x[k] + b.x[k];
    return a;
  }
  static V mul(V a, V b) {
    for (int k = 0; k < kWidth; ++k) a.x[k] = a.x[k] * b.x[k];
    return a;
  }
  static V sub(V a, V b) {
    for (int k = 0; k < kWidth; ++k) a.x[k] = a.x[k] - b.x[k];
    return a;
  }
  static V div(V a, V b) {
    for (int k = 0; k < kWidth; ++k) a.x[k] = a.x[k] / b.x[k];
    return a;
  }
  static V negate(V a) {
    for (double& e : a.x) e = -e;
    return a;
  }
  static void transpose(V rows[kWidth]) {
    for (int r = 0; r < kWidth; ++r)
      for (int c = r + 1; c < kWidth; ++c) {
        const double t = rows[r].x[c];
        rows[r].x[c] = rows[c].x[r];
        rows[c].x[r] = t;
      }
  }
};

}  // namespace
}  // namespace kelvane::internal
