// The sweep kernels in plain C++ for any CPU: four lanes as arrays, which
// the compiler may map onto SSE2 or NEON registers (element-wise, so exact).
#include "solver/kernels/lanes_portable.hpp"
#include "solver/kernels/sweep_pass_kernel.hpp"

namespace kelvane::internal {
namespace {

struct PortableSweepLanes {
  static constexpr int kWidth = 4;
  static constexpr int kAccumulators = 8;
  struct V {
    double x[kWidth];
  };
  static V zero() { return broadcast(0.0); }
  static V broadcast(double a) {
    V r;
    for (double& e : r.x) e = a;
    return r;
  }
  static V load(const double* p) {
    V r;
    for (int k = 0; k < kWidth; ++k) r.x[k] = p[k];
    return r;
  }
  static void store(double* p, V a) {
    for (int k = 0; k < kWidth; ++k) p[k] = a.x[k];
  }
  static V add(V a, V b) {
    for (int k = 0; k < kWidth; ++k) a.x[k] = a.x[k] + b.x[k];
    return a;
  }
  static V sub(V a, V b) {
    for (int k = 0; k < kWidth; ++k) a.x[k] = a.x[k] - b.x[k];
    return a;
  }
  static V mul(V a, V b) {
    for (int k = 0; k < kWidth; ++k) a.x[k] = a.x[k] * b.x[k];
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
};

}  // namespace

const SweepKernelSets kPortableSweepKernels[kPortableSweepWidths] = {
    sweep_kernel::sweepKernelSets<PortableSweepLanes, PortableLanes>()};

}  // namespace kelvane::internal
