// The sweep kernels in plain C++ for any CPU: four lanes as arrays, which
// the compiler may map onto SSE2 or NEON registers (element-wise, so exact).
#include "solver/kernels/lanes_portable.hpp"
#include "solver/kernels/sweep_pass_kernel.hpp"

namespace kelvane::internal {

const SweepKernelSets kPortableSweepKernels[kPortableSweepWidths] = {
    sweep_kernel::sweepKernelSets<PortableLanes, PortableLanes>()};

}  // namespace kelvane::internal
