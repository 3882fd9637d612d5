// The sample pass in plain C++ for any CPU: four lanes as arrays, which the
// compiler may map onto SSE2 or NEON registers (element-wise, so exact).
#include <cstdint>

#include "solver/kernels/lanes_portable.hpp"
#include "solver/kernels/sample_pass_kernel.hpp"

namespace kelvane::internal {

const KernelSets kPortableKernels = kernel::kernelSets<PortableLanes>();

}  // namespace kelvane::internal
