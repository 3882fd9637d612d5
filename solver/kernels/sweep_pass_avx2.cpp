// The sweep kernels on AVX2: four settings per vector, or two for sweeps of
// two settings. Compiled with -mavx2 (and without FMA); called only when the
// CPU reports AVX2.
#include "solver/kernels/lanes_avx2.hpp"
#include "solver/kernels/lanes_sse2.hpp"
#include "solver/kernels/sweep_pass_kernel.hpp"

namespace kelvane::internal {

const SweepKernelSets kAvx2SweepKernels[kAvx2SweepWidths] = {
    sweep_kernel::sweepKernelSets<Avx2Lanes, Avx2Lanes>(),
    sweep_kernel::sweepKernelSets<Sse2Lanes, Avx2Lanes>()};

}  // namespace kelvane::internal
