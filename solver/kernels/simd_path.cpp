#include "solver/kernels/simd_path.hpp"

#include <algorithm>
#include <cstddef>

#include "solver/internal/element_access.hpp"
#include "solver/kernels/sample_pass.hpp"
#include "solver/kernels/sweep_kernels.hpp"

namespace kelvane::internal {

bool runsPath(const CpuFeatures& cpu, SimdPath path) {
  switch (path) {
    case SimdPath::Portable: return true;
    case SimdPath::Avx2: return cpu.avx2;
    case SimdPath::Avx512: return cpu.avx512f && cpu.avx512dq;
  }
  return false;
}

bool isAvailable(SimdPath path) {
#if defined(KELVANE_X86_KERNELS)
  CpuFeatures cpu;
  cpu.avx2 = __builtin_cpu_supports("avx2");
  cpu.avx512f = __builtin_cpu_supports("avx512f");
  cpu.avx512dq = __builtin_cpu_supports("avx512dq");
  return runsPath(cpu, path);
#else
  return path == SimdPath::Portable;
#endif
}

// Tries the wider paths first; Portable needs no test, so there is a result on every CPU.
SimdPath bestPath() {
  if (isAvailable(SimdPath::Avx512)) return SimdPath::Avx512;
  if (isAvailable(SimdPath::Avx2)) return SimdPath::Avx2;
  return SimdPath::Portable;
}

const char* pathName(SimdPath path) {
  switch (path) {
    case SimdPath::Portable: return "portable";
    case SimdPath::Avx2: return "avx2";
    case SimdPath::Avx512: return "avx512";
  }
  return "?";
}

const KernelSet& kernelsFor(SimdPath path, ElementType xType) {
  const auto type = static_cast<std::size_t>(xType);
  switch (path) {
#if defined(KELVANE_X86_KERNELS)
    case SimdPath::Avx2: return kAvx2Kernels[type];
    case SimdPath::Avx512: return kAvx512Kernels[type];
#endif
    default: return kPortableKernels[type];
  }
}

namespace {

const SweepKernelSet& narrowestFor(const SweepKernelSets* sets, int count, std::int64_t K,
                                   ElementType xType) {
  const auto type = static_cast<std::size_t>(xType);
  // Sets are ordered widest first, so the search runs from the end and stops at the first width
  // that holds K. With widths 8, 4 and 2, K = 3 passes over 2 and takes 4; K = 5 and K = 20 both
  // end at sets[0], width 8.
  for (int s = count - 1; s > 0; --s)
    if (sets[s][type].width >= K) return sets[s][type];
  return sets[0][type];
}

}  // namespace

const SweepKernelSet& sweepKernelsFor(SimdPath path, std::int64_t K, ElementType xType) {
  switch (path) {
#if defined(KELVANE_X86_KERNELS)
    case SimdPath::Avx2:
      return narrowestFor(kAvx2SweepKernels, kAvx2SweepWidths, K, xType);
    case SimdPath::Avx512:
      return narrowestFor(kAvx512SweepKernels, kAvx512SweepWidths, K, xType);
#endif
    default: return narrowestFor(kPortableSweepKernels, kPortableSweepWidths, K, xType);
  }
}

namespace {

double runKernel(SimdPath path, const SamplePass& pass) {
  return kernelsFor(path, pass.xType).samplePass(pass);
}

// Sums left from an earlier pass are cleared; without a gradient, gradientSum is not touched here.
void zeroGradientSum(const SamplePass& pass) {
  if (!pass.withGradient) return;
  for (std::int64_t j = 0; j < pass.d; ++j) pass.gradientSum[j] = 0.0;
}

}  // namespace

double runSamplePass(SimdPath path, const SamplePass& pass) {
  zeroGradientSum(pass);
  return runKernel(path, pass);
}

}  // namespace kelvane::internal
