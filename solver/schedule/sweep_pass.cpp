#include "solver/schedule/sweep_pass.hpp"

#include <algorithm>

#include "solver/schedule/block_layout.hpp"

namespace kelvane::internal {
namespace {

// A member's share of a block's X, about half of its core's L2 cache, so
// that the block is still in cache when the gradient half reads it again.
constexpr std::int64_t kEntriesPerMember = std::int64_t{1} << 15;
// Doubles per member in each of a block's buffers (loss terms, gradient
// weights): the rows of K settings must stay in cache too.
constexpr std::int64_t kBufferDoublesPerMember = std::int64_t{1} << 14;
// Samples per member and block at most, for sparse X with short columns.
constexpr std::int64_t kSparseSamplesPerMember = std::int64_t{1} << 11;
// Sample shares start on a multiple of the margins' largest group.
constexpr std::int64_t kShareAlignment = 16;
// A vector of AVX-512 lanes: the unit the stop check's block size scales by.
constexpr std::int64_t kLanesPerUnit = 8;

std::int64_t roundUp(std::int64_t a, std::int64_t m) { return (a + m - 1) / m * m; }

}  // namespace

SweepPass::SweepPass(Team& team, const DataSet& data, const SweepKernelSet& kernels,
                     std::int64_t settings, std::int64_t stride,
                     std::int64_t pollElements)
    : team_(team), data_(data), kernels_(kernels), settings_(settings), stride_(stride) {
  const std::int64_t members = team.size();
  const std::int64_t n = std::max(data.n, 0), d = std::max(data.d, 0);
  const std::int64_t units = (stride + kLanesPerUnit - 1) / kLanesPerUnit;
  const std::int64_t pollEntries = std::max<std::int64_t>(1, pollElements / units);
  const std::int64_t entries = std::min(members * kEntriesPerMember, pollEntries);
  const std::int64_t rows =
      members * std::max<std::int64_t>(1, kBufferDoublesPerMember / stride);
  if (data.sparse != nullptr) {
    blockStarts_ = sparseBlockStarts(
        *data.sparse, n, entries,
        std::min({rows, members * kSparseSamplesPerMember, pollEntries}));
  } else {
    blockStarts_ = evenBlockStarts(
        n, std::max<std::int64_t>(1, std::min(rows, entries / std::max<std::int64_t>(d, 1))));
  }
  const std::int64_t largest = largestBlock(blockStarts_);
  for (Buffers& buffers : buffers_) {
    buffers.lossTerms.resize(static_cast<std::size_t>(largest * stride));
    buffers.qy.resize(static_cast<std::size_t>(largest * stride));
    if (data.sparse != nullptr && members > 1)
      buffers.splits.resize(static_cast<std::size_t>(largest * (members + 1)));
    if (data.sparse == nullptr && sweepConvertsColumns(data.xType))
      buffers.columns.resize(static_cast<std::size_t>(largest * d));
  }
  if (data.sparse == nullptr && sweepConvertsColumns(data.xType) && members > 1) {
    rangeColumns_.resize(static_cast<std::size_t>(members));
    for (int member = 0; member < members; ++member)
      rangeColumns_[member].resize(static_cast<std::size_t>(
          largest * (featureStart(member + 1) - featureStart(member))));
  }
}

std::int64_t SweepPass::sampleShare(int member, std::size_t block) const {
  const std::int64_t length = blockStarts_[block + 1] - blockStarts_[block];
  if (member >= team_.size()) return length;
  const std::int64_t start = member * length / team_.size();
  return start / kShareAlignment * kShareAlignment;
}

// Rows of the gradient table by member; rows shorter than a cache line are
// grouped so that no two members write to one line.
std::int64_t SweepPass::featureStart(int member) const {
  const std::int64_t d = std::max(data_.d, 0);
  const std::int64_t rowsPerLine = std::max<std::int64_t>(1, kLanesPerUnit / stride_);
  const std::int64_t chunk = roundUp((d + team_.size() - 1) / team_.size(), rowsPerLine);
  return std::min(d, member * chunk);
}

void SweepPass::blockTerms(int member, std::size_t block, const SweepPoint& point) {
  const std::int64_t first = sampleShare(member, block);
  const std::int64_t last = sampleShare(member + 1, block);
  if (first >= last) return;
  Buffers& buffers = buffersOf(block);
  const std::int64_t i0 = blockStarts_[block];
  const std::int64_t d = std::max<std::int64_t>(data_.d, 0);
  double* converted = buffers.columns.empty() ? nullptr : buffers.columns.data() + first * d;
  kernels_.terms({data_.X, data_.sparse, data_.y, i0 + first, last - first, d, settings_,
                  stride_, point.withLoss, point.withGradient, point.W, point.V,
                  buffers.lossTerms.data() + first * stride_,
                  buffers.qy.data() + first * stride_, converted});
  if (data_.sparse == nullptr || !point.withGradient || team_.size() == 1) return;
  // Where each column's entries enter each member's feature range.
  const int members = team_.size();
  const SparseSamples& X = *data_.sparse;
  for (std::int64_t l = first; l < last; ++l) {
    std::size_t* split = buffers.splits.data() + l * (members + 1);
    std::size_t p = X.columnStarts[i0 + l];
    const std::size_t end = X.columnStarts[i0 + l + 1];
    for (int t = 0; t < members; ++t) {
      const auto start = static_cast<std::size_t>(featureStart(t));
      while (p < end && X.rowIndices[p] < start) ++p;
      split[t] = p;
    }
    split[members] = end;
  }
}

void SweepPass::blockGradient(int member, std::size_t block, const SweepPoint& point) {
  if (!point.withGradient) return;
  const std::int64_t begin = featureStart(member), end = featureStart(member + 1);
  if (begin >= end) return;
  const Buffers& buffers = buffersOf(block);
  const std::int64_t i0 = blockStarts_[block];
  SweepGradient range{data_.X, data_.sparse, i0, blockStarts_[block + 1] - i0,
                      std::max<std::int64_t>(data_.d, 0), begin, end, stride_,
                      nullptr, nullptr, 0, buffers.qy.data(), point.G,
                      buffers.columns.empty() ? nullptr : buffers.columns.data(), nullptr};
  if (!rangeColumns_.empty()) {  // convert the range anew: see SweepGradient
    range.converted = nullptr;
    range.scratch = rangeColumns_[member].data();
  }
  if (data_.sparse != nullptr) {
    if (team_.size() == 1) {
      range.entryBegin = data_.sparse->columnStarts + i0;
      range.entryEnd = range.entryBegin + 1;
      range.entryStep = 1;
    } else {
      range.entryBegin = buffers.splits.data() + member;
      range.entryEnd = range.entryBegin + 1;
      range.entryStep = team_.size() + 1;
    }
  }
  kernels_.addGradient(range);
}

// Each setting's sum over the block's samples in order, kLossChains
// settings at a time so that their chains of additions run side by side
// in registers.
void SweepPass::addLossTerms(std::size_t block, double* lossSums) {
  constexpr std::int64_t kLossChains = 8;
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

void SweepPass::keepFirstError() {
  const std::lock_guard<std::mutex> lock(errorMutex_);
  if (!error_) error_ = std::current_exception();
}

bool SweepPass::run(const SweepPoint& point, const StopCheck& stop, double* lossSums) {
  if (point.withGradient)
    std::fill(point.G, point.G + std::max<std::int64_t>(data_.d, 0) * stride_, 0.0);
  std::fill(lossSums, lossSums + settings_, 0.0);
  const std::size_t blocks = blockStarts_.size() - 1;
  bool stopped = false;
  error_ = nullptr;
  team_.run([&](int member) {
    // Meeting b: the terms of block b and the gradient of block b - 1 are
    // done; b = blocks ends the pass.
    for (std::size_t b = 0; b <= blocks; ++b) {
      bool stopNow = false;
      try {
        if (b < blocks) blockTerms(member, b, point);
        if (b > 0) blockGradient(member, b - 1, point);
        if (member == 0) {
          if (b > 0 && point.withLoss) addLossTerms(b - 1, lossSums);
          stopNow = stop();
        }
      } catch (...) {
        keepFirstError();
        stopNow = true;
      }
      if (team_.sync(stopNow)) {
        if (member == 0) stopped = true;
        return;
      }
    }
  });
  if (error_) std::rethrow_exception(error_);
  return !stopped;
}

}  // namespace kelvane::internal
