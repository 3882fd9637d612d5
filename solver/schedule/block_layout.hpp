// Internal: how a pass cuts the samples into blocks (a piece between two
// questions to the stop check, or a block of the block flow) and the
// features into the block flow's gradient ranges.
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

// A dense X's blocks for a team of `members`: about 512 KiB of X as the
// tasks read it (elements of elementBytes each) per block, down to 256 KiB
// when X is small (so each member gets a few blocks), at most pollEntries
// entries; a multiple of 16 samples where they can be.
std::vector<std::int64_t> denseFlowBlockStarts(std::int64_t n, std::int64_t d, int members,
                                               std::int64_t pollEntries, std::int64_t rowsAtMost,
                                               std::int64_t elementBytes);

// The gradient ranges of a block flow over d features in blocks of up to
// blockEntries entries (for a sweep, times the vectors a row of its
// settings takes): ranges of at least 16 features and 2^13 of those entries
// of a block, at most `members`.
int blockRanges(std::int64_t d, std::int64_t blockEntries, int members);
// Where range `range` of `ranges` starts (d for range == ranges), on a
// multiple of `alignment` features.
std::int64_t blockRangeStart(std::int64_t d, int range, int ranges, std::int64_t alignment);

}  // namespace kelvane::internal
