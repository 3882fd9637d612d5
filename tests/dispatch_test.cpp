// The run-time choice of instruction set: a build that silently lost a
// kernel would still pass the oracle tests on the paths that remain.
#include <gtest/gtest.h>

#include "solver/kernels/simd_path.hpp"

namespace {

using kelvane::internal::bestPath;
using kelvane::internal::isAvailable;
using kelvane::internal::SimdPath;

TEST(Dispatch, PortablePathIsAlwaysThere) {
  EXPECT_TRUE(isAvailable(SimdPath::Portable));
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
TEST(Dispatch, X86PathsFollowTheCpu) {
  EXPECT_EQ(__builtin_cpu_supports("avx2") != 0, isAvailable(SimdPath::Avx2));
  EXPECT_EQ(__builtin_cpu_supports("avx512f") != 0,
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

TEST(Dispatch, BestPathIsTheWidestAvailable) {
  const SimdPath expected = isAvailable(SimdPath::Avx512) ? SimdPath::Avx512
                            : isAvailable(SimdPath::Avx2) ? SimdPath::Avx2
                                                          : SimdPath::Portable;
  EXPECT_EQ(expected, bestPath());
}

}  // namespace
