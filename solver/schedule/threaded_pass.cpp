#include "solver/schedule/threaded_pass.hpp"

#include <algorithm>

#include "solver/kernels/sparse_pass.hpp"
#include "solver/schedule/block_layout.hpp"

namespace kelvane::internal {
namespace {

// A terms task's share of X, 256 KiB of doubles: half a core's L2, so that
// the block is still in cache (the cores' L2 and the shared L3) when its
// gradient tasks read it again, and a task is long (tens of microseconds)
// against taking it.
constexpr std::int64_t kEntriesPerShare = std::int64_t{1} << 15;
// Samples per share at most, for sparse X with short columns, where each
// sample's exp and log calls are most of its cost.
constexpr std::int64_t kSparseSamplesPerShare = std::int64_t{1} << 11;
// Sparse X: blocks of at most this many members' shares (see the
// constructor).
constexpr std::int64_t kSparseBlockMembers = 4;
// Sample shares start on a multiple of 16 samples.
constexpr std::int64_t kShareAlignment = 16;
// Blocks whose terms may be done ahead of their gradient: how far the team
// can run on while one member, descheduled, holds a gradient chain.
constexpr int kSlots = 4;

int clampedCount(std::int64_t wanted, int most) {
  return static_cast<int>(std::clamp<std::int64_t>(wanted, 1, most));
}

}  // namespace

ThreadedPass::ThreadedPass(Team& team, const DataSet& data, std::int64_t pollElements)
    : data_(data),
      blockStarts_([&] {
        const std::int64_t members = team.size();
        const std::int64_t n = std::max(data.n, 0);
        // Blocks grow with the team only up to kSparseBlockMembers
        // shares' worth: their one gradient chain takes a block at a time,
        // so the blocks must be many for it to overlap the terms.
        const std::int64_t blockMembers = std::min<std::int64_t>(members, kSparseBlockMembers);
        return sparseBlockStarts(
            *data.sparse, n,
            std::max<std::int64_t>(1, std::min(blockMembers * kEntriesPerShare, pollElements)),
            std::min(blockMembers * kSparseSamplesPerShare,
                     std::max<std::int64_t>(pollElements, 1)));
      }()),
      flow_(team, blockStarts_.size() - 1, 1) {
  const std::int64_t largest = largestBlock(blockStarts_);
  shares_ = clampedCount((largest + kShareAlignment - 1) / kShareAlignment, team.size());
  buffers_.resize(kSlots);
  for (Buffers& buffers : buffers_) {
    buffers.lossTerms.resize(static_cast<std::size_t>(largest));
    buffers.qy.resize(static_cast<std::size_t>(largest));
  }
}

std::int64_t ThreadedPass::sampleShare(int share, std::size_t block) const {
  const std::int64_t length = blockStarts_[block + 1] - blockStarts_[block];
  if (share >= shares_) return length;
  const std::int64_t start = share * length / shares_;
  return start / kShareAlignment * kShareAlignment;
}

void ThreadedPass::terms(std::size_t block, int share) {
  const PassPoint& point = *point_;
  const std::int64_t first = sampleShare(share, block);
  const std::int64_t last = sampleShare(share + 1, block);
  Buffers& buffers = buffersOf(block);
  if (first >= last) return;
  const std::int64_t i0 = blockStarts_[block];
  sparseSampleTerms(*data_.sparse, data_.y, i0 + first, i0 + last,
                    point.withLoss, point.w, point.withGradient, point.v,
                    buffers.lossTerms.data() + first, buffers.qy.data() + first);
}

void ThreadedPass::gradient(std::size_t block, int) {
  const PassPoint& point = *point_;
  if (std::max(data_.d, 0) == 0) return;
  const Buffers& buffers = buffersOf(block);
  const std::int64_t i0 = blockStarts_[block];
  const std::int64_t length = blockStarts_[block + 1] - i0;
  addSparseSampleRange(*data_.sparse, i0, i0 + length, buffers.qy.data(), point.g);
}

void ThreadedPass::loss(std::size_t block) {
  const std::int64_t length = blockStarts_[block + 1] - blockStarts_[block];
  const double* terms = buffersOf(block).lossTerms.data();
  for (std::int64_t l = 0; l < length; ++l) loss_ = loss_ + terms[l];
}

bool ThreadedPass::run(const PassPoint& point, const StopCheck& stop,
                       double& lossSum) {
  point_ = &point;
  loss_ = lossSum;
  const FlowShape shape{blockStarts_.size() - 1, shares_, point.withGradient ? 1 : 0,
                        point.withLoss, kSlots};
  if (!flow_.run(shape, *this, stop)) return false;
  lossSum = loss_;
  return true;
}

}  // namespace kelvane::internal
