// The pair loop on AVX-512's 32 vector registers: a tile of 8 x 2 sums of
// eight lanes (26 registers with its x and w). Compiled with -mavx512f
// -mavx512dq and FMA contraction off; run only where the CPU reports
// AVX-512F and DQ.
#include "bench/roofline_pairs.hpp"
#include "bench/roofline_pairs_kernel.hpp"
#include "solver/kernels/lanes_avx512.hpp"

namespace roofline {
namespace {

// The solver's own lanes (the kernels' instructions), with a way to hide a
// vector's value from the optimiser.
struct PairLanes : kelvane::internal::Avx512Lanes {
  static void hide(V& a) { asm volatile("" : "+v"(a)); }
};

}  // namespace

const PairLoop kAvx512PairLoop = pairLoop<PairLanes, 8, 2>();

}  // namespace roofline
