// Internal: how a pass shared among threads cuts the samples into blocks,
// each block the unit between two meetings of the team.
#pragma once

#include <cstdint>
#include <vector>

#include "solver/data_set.hpp"

namespace kelvane::internal {

// Block starts 0, s, 2s, ... and n last: blocks of samplesPerBlock samples.
std::vector<std::int64_t> evenBlockStarts(std::int64_t n, std::int64_t samplesPerBlock);

// Block starts for compressed columns: a block ends once it holds
// entriesPerBlock stored entries or samplesPerBlock samples; n last.
std::vector<std::int64_t> sparseBlockStarts(const SparseSamples& X, std::int64_t n,
                                            std::int64_t entriesPerBlock,
                                            std::int64_t samplesPerBlock);

// The most samples any block holds.
std::int64_t largestBlock(const std::vector<std::int64_t>& starts);

}  // namespace kelvane::internal
