// The run-time choice of instruction set: a build that silently lost a
// kernel would still pass the oracle tests on the paths that remain.
#include <gtest/gtest.h>

#include "solver/kernels/simd_path.hpp"

namespace {

using kelvane::internal::bestPath;
using kelvane::internal::CpuFeatures;
using kelvane::internal::runsPath;
using kelvane::internal::isAvailable;
using kelvane::internal::SimdPath;

TEST(Dispatch, PortablePathIsAlwaysThere) {
  EXPECT_TRUE(isAvailable(SimdPath::Portable));
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
TEST(Dispatch, X86PathsFollowTheCpu) {
  EXPECT_EQ(__builtin_cpu_supports("avx2") != 0, isAvailable(SimdPath::Avx2));
  EXPECT_EQ(__builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512dq") != 0,
            isAvailable(SimdPath::Avx512));
}
#else
// ARM (Apple Silicon, Linux on ARM) and every other CPU: no x86 kernel is
// built, and the public routines take the portable one.
TEST(Dispatch, OtherCpusTakeThePortablePath) {
  EXPECT_FALSE(isAvailable(SimdPath::Avx2));
  EXPECT_FALSE(isAvailable(SimdPath::Avx512));
  EXPECT_EQ(SimdPath::Portable, bestPath());
}
#endif

// The AVX-512 kernels convert with AVX512DQ's instructions: a CPU with
// AVX-512F alone (Knights Landing) must take AVX2.
TEST(Dispatch, EachPathNeedsItsInstructionSets) {
  struct Case {
    const char* cpu;
    CpuFeatures features;
    bool avx2, avx512;
  };
  const Case cases[] = {
      {"none", {false, false, false}, false, false},
      {"AVX2", {true, false, false}, true, false},
      {"AVX2, AVX-512F without DQ", {true, true, false}, true, false},
      {"AVX2, AVX-512F and DQ", {true, true, true}, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(runsPath(c.features, SimdPath::Portable)) << c.cpu;
    EXPECT_EQ(c.avx2, runsPath(c.features, SimdPath::Avx2)) << c.cpu;
    EXPECT_EQ(c.avx512, runsPath(c.features, SimdPath::Avx512)) << c.cpu;
  }
}

TEST(Dispatch, BestPathIsTheWidestAvailable) {
  const SimdPath expected = isAvailable(SimdPath::Avx512) ? SimdPath::Avx512
                            : isAvailable(SimdPath::Avx2) ? SimdPath::Avx2
                                                          : SimdPath::Portable;
  EXPECT_EQ(expected, bestPath());
}

}  // namespace
