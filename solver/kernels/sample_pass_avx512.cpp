// The sample pass on AVX-512F and DQ: eight samples per vector. Compiled
// with -mavx512f -mavx512dq (FMA contraction off); called only when the CPU
// reports both.
#include "solver/kernels/lanes_avx512.hpp"
#include "solver/kernels/sample_pass_kernel.hpp"

namespace kelvane::internal {

const KernelSets kAvx512Kernels = kernel::kernelSets<Avx512Lanes>();

}  // namespace kelvane::internal
