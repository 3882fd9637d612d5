// The sample pass on AVX2: four samples per vector. Compiled with -mavx2
// (and without FMA); called only when the CPU reports AVX2.
#include "solver/kernels/lanes_avx2.hpp"
#include "solver/kernels/sample_pass_kernel.hpp"

namespace kelvane::internal {

const KernelSets kAvx2Kernels = kernel::kernelSets<Avx2Lanes>();

}  // namespace kelvane::internal
