// The pair loop written once over a small lane type L (V, zero, broadcast,
// add, mul, store, kWidth, and hide, which makes the optimiser forget a
// vector's value at no cost in instructions), and compiled per instruction
// set by roofline_pairs_*.cpp: on the solver's own lane types for AVX2 and
// AVX-512, on a baseline one of its own for the portable path.
//
// A tile of kRows x kColumns sums, sum[r][c] = sum[r][c] + x[r] * w[c],
// as a register-blocked kernel holds one: every sum an independent chain
// (enough of them to keep each adder busy through its latency), each x and
// w shared by a row or a column of the tile, nothing loaded from memory.
// x is hidden once and w every round, so that each product is formed
// every round, by a value the optimiser does not know.
#pragma once

#include <cstdint>

#include "bench/roofline_pairs.hpp"

namespace roofline {
namespace {

template <class L, int kRows, int kColumns>
double pairRounds(std::int64_t rounds) {
  using V = typename L::V;
  V x[kRows], w[kColumns], sum[kRows][kColumns];
  // Products near 2^-20 and sums that stay far below overflow for any
  // feasible count of rounds: no subnormal or special value slows a lane.
  for (int r = 0; r < kRows; ++r) {
    x[r] = L::broadcast(1.0 + r * 0x1p-8);
    L::hide(x[r]);  // so that no product by 1 is left out
  }
  for (int c = 0; c < kColumns; ++c) w[c] = L::broadcast(0x1p-20 * (c + 1));
  for (auto& row : sum)
    for (V& s : row) s = L::zero();
  for (std::int64_t k = 0; k < rounds; ++k) {
    for (V& column : w) L::hide(column);
    for (int r = 0; r < kRows; ++r)
      for (int c = 0; c < kColumns; ++c) sum[r][c] = L::add(sum[r][c], L::mul(x[r], w[c]));
  }
  double total = 0;
  for (auto& row : sum)
    for (V& s : row) {
      double lanes[L::kWidth];
      L::store(lanes, s);
      for (double lane : lanes) total += lane;
    }
  return total;
}

template <class L, int kRows, int kColumns>
constexpr PairLoop pairLoop() {
  return {std::int64_t{kRows} * kColumns * L::kWidth, &pairRounds<L, kRows, kColumns>};
}

}  // namespace
}  // namespace roofline
