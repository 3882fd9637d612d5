#include "solver/schedule/sweep_pass.hpp"

#include <algorithm>

#include "solver/schedule/block_layout.hpp"

namespace kelvane::internal {
namespace {

// A terms task's share of a block's X, about half of a core's L2 cache, so
// that the block is still in cache when its gradient tasks read it again.
constexpr std::int64_t kEntriesPerShare = std::int64_t{1} << 15;
// Doubles per share in each of a block's buffers (loss terms, gradient
// weights): the rows of K settings must stay in cache too.
constexpr std::int64_t kBufferDoublesPerShare = std::int64_t{1} << 14;
// Samples per share at most, for sparse X with short columns.
constexpr std::int64_t kSparseSamplesPerShare = std::int64_t{1} << 11;
// Blocks whose terms may be done ahead of their gradient (task_flow.hpp).
constexpr int kSlots = 4;
// Sample shares start on a multiple of the margins' largest group.
constexpr std::int64_t kShareAlignment = 16;
// A vector of AVX-512 lanes: the unit the stop check's block size scales by.
constexpr std::int64_t kLanesPerUnit = 8;

std::int64_t roundUp(std::int64_t a, std::int64_t m) { return (a + m - 1) / m * m; }


int clampedCount(std::int64_t wanted, int most) {
  return static_cast<int>(std::clamp<std::int64_t>(wanted, 1, most));
}

std::vector<std::int64_t> sweepBlockStarts(int members, const DataSet& data,
                                           std::int64_t stride, std::int64_t pollElements) {
  const std::int64_t n = std::max(data.n, 0);
  const std::int64_t units = (stride + kLanesPerUnit - 1) / kLanesPerUnit;
  const std::int64_t pollEntries = std::max<std::int64_t>(1, pollElements / units);
  const std::int64_t entries = std::min(members * kEntriesPerShare, pollEntries);
  const std::int64_t rows =
      members * std::max<std::int64_t>(1, kBufferDoublesPerShare / stride);
  return sparseBlockStarts(*data.sparse, n, entries,
                           std::min({rows, members * kSparseSamplesPerShare, pollEntries}));
}

// Feature rows per range unit: rows shorter than a cache line are grouped
// so that no two ranges write to one line.
std::int64_t rowsPerLine(std::int64_t stride) {
  return std::max<std::int64_t>(1, kLanesPerUnit / stride);
}

}  // namespace

SweepPass::SweepPass(Team& team, const DataSet& data, const SweepKernelSet& kernels,
                     std::int64_t settings, std::int64_t stride,
                     std::int64_t pollElements)
    : data_(data),
      kernels_(kernels),
      settings_(settings),
      stride_(stride),
      blockStarts_(sweepBlockStarts(team.size(), data, stride, pollElements)),
      flow_(team, blockStarts_.size() - 1,
            clampedCount((std::max(data.d, 0) + rowsPerLine(stride) - 1) / rowsPerLine(stride),
                         team.size())) {
  const std::int64_t d = std::max(data.d, 0);
  const std::int64_t largest = largestBlock(blockStarts_);
  shares_ = clampedCount((largest + kShareAlignment - 1) / kShareAlignment, team.size());
  ranges_ = clampedCount((d + rowsPerLine(stride) - 1) / rowsPerLine(stride), team.size());
  buffers_.resize(kSlots);
  for (Buffers& buffers : buffers_) {
    buffers.lossTerms.resize(static_cast<std::size_t>(largest * stride));
    buffers.qy.resize(static_cast<std::size_t>(largest * stride));
    if (ranges_ > 1) buffers.splits.resize(static_cast<std::size_t>(largest * (ranges_ + 1)));
  }
}

std::int64_t SweepPass::sampleShare(int share, std::size_t block) const {
  const std::int64_t length = blockStarts_[block + 1] - blockStarts_[block];
  if (share >= shares_) return length;
  const std::int64_t start = share * length / shares_;
  return start / kShareAlignment * kShareAlignment;
}

std::int64_t SweepPass::featureStart(int range) const {
  const std::int64_t d = std::max(data_.d, 0);
  const std::int64_t chunk = roundUp((d + ranges_ - 1) / ranges_, rowsPerLine(stride_));
  return std::min(d, range * chunk);
}

void SweepPass::terms(std::size_t block, int share) {
  const SweepPoint& point = *point_;
  const std::int64_t first = sampleShare(share, block);
  const std::int64_t last = sampleShare(share + 1, block);
  if (first >= last) return;
  Buffers& buffers = buffersOf(block);
  const std::int64_t i0 = blockStarts_[block];
  const std::int64_t d = std::max<std::int64_t>(data_.d, 0);
  kernels_.terms({nullptr, data_.sparse, data_.y, i0 + first, last - first, d, settings_,
                  stride_, point.withLoss, point.withGradient, point.W, point.V,
                  buffers.lossTerms.data() + first * stride_,
                  buffers.qy.data() + first * stride_, nullptr});
  if (!point.withGradient || ranges_ == 1) return;
  // Where each column's entries enter each feature range.
  const SparseSamples& X = *data_.sparse;
  for (std::int64_t l = first; l < last; ++l) {
    std::size_t* split = buffers.splits.data() + l * (ranges_ + 1);
    std::size_t p = X.columnStarts[i0 + l];
    const std::size_t end = X.columnStarts[i0 + l + 1];
    for (int r = 0; r < ranges_; ++r) {
      const auto start = static_cast<std::size_t>(featureStart(r));
      while (p < end && X.rowIndices[p] < start) ++p;
      split[r] = p;
    }
    split[ranges_] = end;
  }
}

void SweepPass::gradient(std::size_t block, int range) {
  const SweepPoint& point = *point_;
  const std::int64_t begin = featureStart(range), end = featureStart(range + 1);
  if (begin >= end) return;
  const Buffers& buffers = buffersOf(block);
  const std::int64_t i0 = blockStarts_[block];
  SweepGradient part{nullptr, data_.sparse, i0, blockStarts_[block + 1] - i0,
                     std::max<std::int64_t>(data_.d, 0), begin, end, stride_,
                     nullptr, nullptr, 0, buffers.qy.data(), point.G, nullptr, nullptr};
  if (ranges_ == 1) {
    part.entryBegin = data_.sparse->columnStarts + i0;
    part.entryEnd = part.entryBegin + 1;
    part.entryStep = 1;
  } else {
    part.entryBegin = buffers.splits.data() + range;
    part.entryEnd = part.entryBegin + 1;
    part.entryStep = ranges_ + 1;
  }
  kernels_.addGradient(part);
}

// Each setting's sum over the block's samples in order, kLossChains
// settings at a time so that their chains of additions run side by side
// in registers.
void SweepPass::loss(std::size_t block) {
  constexpr std::int64_t kLossChains = 8;
  double* lossSums = lossSums_;
  const std::int64_t length = blockStarts_[block + 1] - blockStarts_[block];
  const double* terms = buffersOf(block).lossTerms.data();
  for (std::int64_t k0 = 0; k0 < settings_; k0 += kLossChains) {
    const std::int64_t chains = std::min(kLossChains, settings_ - k0);
    double sums[kLossChains];
    std::copy(lossSums + k0, lossSums + k0 + chains, sums);
    const double* row = terms + k0;
    if (chains == kLossChains) {
      for (std::int64_t l = 0; l < length; ++l, row += stride_)
        for (std::int64_t c = 0; c < kLossChains; ++c) sums[c] = sums[c] + row[c];
    } else {
      for (std::int64_t l = 0; l < length; ++l, row += stride_)
        for (std::int64_t c = 0; c < chains; ++c) sums[c] = sums[c] + row[c];
    }
    std::copy(sums, sums + chains, lossSums + k0);
  }
}

bool SweepPass::run(const SweepPoint& point, const StopCheck& stop, double* lossSums) {
  point_ = &point;
  lossSums_ = lossSums;
  const FlowShape shape{blockStarts_.size() - 1, shares_, point.withGradient ? ranges_ : 0,
                        point.withLoss, kSlots};
  return flow_.run(shape, *this, stop);
}

}  // namespace kelvane::internal
