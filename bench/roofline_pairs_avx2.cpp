// The pair loop on AVX2's 16 vector registers: a tile of 4 x 2 sums of four
// lanes (14 registers with its x and w). Compiled with -mavx2 and FMA
// contraction off; run only where the CPU reports AVX2.
#include "bench/roofline_pairs.hpp"
#include "bench/roofline_pairs_kernel.hpp"
#include "solver/kernels/lanes_avx2.hpp"

namespace roofline {
namespace {

// The solver's own lanes (the kernels' instructions), with a way to hide a
// vector's value from the optimiser.
struct PairLanes : kelvane::internal::Avx2Lanes {
  static void hide(V& a) { asm volatile("" : "+v"(a)); }
};

}  // namespace

const PairLoop kAvx2PairLoop = pairLoop<PairLanes, 4, 2>();

}  // namespace roofline
