/*
 * Cuts samples into consecutive blocks listed by their starts with n last, so block b is
 * [starts[b], starts[b + 1]) and n = 0 gives {0}, no blocks.
 */
#include "solver/schedule/block_layout.hpp"

#include <algorithm>
#include <cstddef>

namespace kelvane::internal {

std::vector<std::int64_t> evenBlockStarts(std::int64_t n, std::int64_t samplesPerBlock) {
  std::vector<std::int64_t> starts;
  // The step must be positive or the loop never ends; n = 10 in fours gives 0, 4, 8, then 10.
  for (std::int64_t i = 0; i < n; i += samplesPerBlock) starts.push_back(i);
  starts.push_back(n);
  return starts;
}

std::vector<std::int64_t> sparseBlockStarts(const SparseSamples& X, std::int64_t n,
                                            std::int64_t entriesPerBlock,
                                            std::int64_t samplesPerBlock) {
  std::vector<std::int64_t> starts;
  for (std::int64_t i = 0; i < n;) {
    starts.push_back(i);
    const std::size_t entryLimit =
        X.columnStarts[i] + static_cast<std::size_t>(entriesPerBlock);
    // The first sample is taken whatever its size, so the loop advances, and the last may
    // overshoot: column starts 0, 3, 5, 9 with 4 entries a block put samples 0 and 1 (5 entries)
    // first.
    std::int64_t end = i + 1;
    while (end < n && end - i < samplesPerBlock && X.columnStarts[end] < entryLimit) ++end;
    i = end;
  }
  starts.push_back(n);
  return starts;
}

std::int64_t largestBlock(const std::vector<std::int64_t>& starts) {
  std::int64_t largest = 0;
  for (std::size_t b = 0; b + 1 < starts.size(); ++b)
    largest = std::max(largest, starts[b + 1] - starts[b]);
  return largest;
}

}  // namespace kelvane::internal
