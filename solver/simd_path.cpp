/*
 * Picks the widest SIMD kernels that both the build and the CPU support and routes a sample pass
 * to them; runSamplePass does not check the CPU itself, so its path must satisfy isAvailable.
 */
#include "solver/simd_path.hpp"

#include "solver/sample_pass.hpp"

namespace kelvane::internal {

bool isAvailable(SimdPath path) {
  switch (path) {
    case SimdPath::Portable: return true;
#if defined(KELVANE_X86_KERNELS)
    case SimdPath::Avx2: return __builtin_cpu_supports("avx2");
    case SimdPath::Avx512: return __builtin_cpu_supports("avx512f");
#else
    case SimdPath::Avx2:
    case SimdPath::Avx512: return false;
#endif
  }
  return false;
}

SimdPath bestPath() {
  // Widest first, since CPUs with avx512f also report avx2 and would otherwise stop there.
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

double runSamplePass(SimdPath path, const SamplePass& pass) {
  switch (path) {
#if defined(KELVANE_X86_KERNELS)
    case SimdPath::Avx2: return samplePassAvx2(pass);
    case SimdPath::Avx512: return samplePassAvx512(pass);
#endif
    // Without KELVANE_X86_KERNELS every path lands here.
    default: return samplePassPortable(pass);
  }
}

}  // namespace kelvane::internal
