// The sweep kernels on AVX-512F: eight settings per vector, or four or two
// for sweeps of a few settings. Compiled with -mavx512f -mavx512dq (FMA contraction
// off); called only when the CPU reports AVX-512F and DQ.
#include "solver/kernels/lanes_avx2.hpp"
#include "solver/kernels/lanes_avx512.hpp"
#include "solver/kernels/lanes_sse2.hpp"
#include "solver/kernels/sweep_pass_kernel.hpp"

namespace kelvane::internal {

const SweepKernelSets kAvx512SweepKernels[kAvx512SweepWidths] = {
    sweep_kernel::sweepKernelSets<Avx512Lanes, Avx512Lanes>(),
    sweep_kernel::sweepKernelSets<Avx2Lanes, Avx512Lanes>(),
    sweep_kernel::sweepKernelSets<Sse2Lanes, Avx512Lanes>()};

}  // namespace kelvane::internal
