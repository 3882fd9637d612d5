// Internal: the instruction-set paths of the sample pass, and the choice of
// one at run time. The public routines always take the best path the CPU
// offers; tests and benchmarks name a path explicitly to check and time each.
// Every path gives bit-identical results (see sample_pass.hpp).
#pragma once

namespace kelvane::internal {

enum class SimdPath {
  Portable,  // plain C++, any CPU
  Avx2,      // x86-64 with AVX2, 4 lanes
  Avx512,    // x86-64 with AVX-512F and DQ, 8 lanes
};

inline constexpr SimdPath kAllPaths[] = {SimdPath::Portable, SimdPath::Avx2,
                                         SimdPath::Avx512};

// Whether this build contains the path and this CPU can run it.
bool isAvailable(SimdPath path);

// The instruction sets a path's kernels need, as a CPU reports them.
struct CpuFeatures {
  bool avx2 = false;
  bool avx512f = false;
  bool avx512dq = false;  // the AVX-512 kernels' conversions from 64-bit integers
};

// Whether a CPU with these features runs the path's kernels (a build with
// the x86 kernels assumed).
bool runsPath(const CpuFeatures& cpu, SimdPath path);

// The widest available path.
SimdPath bestPath();

const char* pathName(SimdPath path);

}  // namespace kelvane::internal
