// The rate at which this machine forms a step's multiply-then-add pairs,
// s = s + x * w, from registers: the bound of the arithmetic in the margins
// and the gradient adds. The multiply and the add stay two operations (no
// FMA, as the solver's sums round twice), and the loop is compiled per
// instruction set, as the kernels are, so that the rate is that of the
// vector registers the solver's path uses (roofline_pairs_*.cpp).
#pragma once

#include <cstdint>

#include "solver/kernels/simd_path.hpp"

namespace roofline {

struct PairLoop {
  std::int64_t pairsPerRound;
  // Runs `rounds` rounds on the calling thread; returns the sums' total, so
  // that the work cannot be left out.
  double (*run)(std::int64_t rounds);
};

// The loop in the vector registers of `path` (which must be available).
PairLoop pairLoopFor(kelvane::internal::SimdPath path);

// Each instruction set's loop, defined in its own file.
extern const PairLoop kPortablePairLoop;
extern const PairLoop kAvx2PairLoop;
extern const PairLoop kAvx512PairLoop;

}  // namespace roofline
