#include "solver/schedule/threaded_pass.hpp"

#include <algorithm>

#include "solver/internal/element_access.hpp"
#include "solver/internal/sparse_sample_range.hpp"
#include "solver/schedule/block_layout.hpp"

namespace kelvane::internal {
namespace {

// A member's share of a block's X, 512 KiB, so that the block is still in
// cache (the members' L2 and the shared L3) when the gradient half reads it
// again, and a block's work is long against the barrier that ends it.
constexpr std::int64_t kEntriesPerMember = std::int64_t{1} << 16;
// Samples per member and block at most, for sparse X with short columns,
// where each sample's exp and log calls are most of its cost.
constexpr std::int64_t kSparseSamplesPerMember = std::int64_t{1} << 11;
// Sample shares start on a multiple of the widest kernel's block of samples.
constexpr std::int64_t kShareAlignment = 16;
// Feature ranges start on a cache line of g.
constexpr std::int64_t kFeatureAlignment = 8;

// Blocks of a whole number of kernel blocks where they can be: a kernel
// takes the samples after its last full block one at a time.
std::vector<std::int64_t> denseBlockStarts(std::int64_t n, std::int64_t d,
                                           std::int64_t entriesPerBlock) {
  std::int64_t samples = std::max<std::int64_t>(1, entriesPerBlock / std::max<std::int64_t>(d, 1));
  if (samples > kShareAlignment) samples = samples / kShareAlignment * kShareAlignment;
  return evenBlockStarts(n, samples);
}

}  // namespace

ThreadedPass::ThreadedPass(Team& team, const DataSet& data,
                           const KernelSet& kernels, std::int64_t pollElements)
    : team_(team), data_(data), kernels_(kernels) {
  const std::int64_t members = team.size();
  const std::int64_t n = std::max(data.n, 0), d = std::max(data.d, 0);
  const std::int64_t entries =
      std::max<std::int64_t>(1, std::min(members * kEntriesPerMember, pollElements));
  blockStarts_ = data.sparse != nullptr
                     ? sparseBlockStarts(*data.sparse, n, entries,
                                         std::min(members * kSparseSamplesPerMember,
                                                  std::max<std::int64_t>(pollElements, 1)))
                     : denseBlockStarts(n, d, entries);
  const std::int64_t largest = largestBlock(blockStarts_);
  for (Buffers& buffers : buffers_) {
    buffers.lossTerms.resize(static_cast<std::size_t>(largest));
    buffers.qy.resize(static_cast<std::size_t>(largest));
    if (data.sparse == nullptr) continue;
    std::size_t largestEntries = 0;
    for (std::size_t b = 0; b + 1 < blockStarts_.size(); ++b)
      largestEntries = std::max(largestEntries,
                                data.sparse->columnStarts[blockStarts_[b + 1]] -
                                    data.sparse->columnStarts[blockStarts_[b]]);
    buffers.entries.resize(largestEntries);
    buffers.samples.resize(largestEntries);
    buffers.bucketStarts.resize(static_cast<std::size_t>(members * (members + 1)));
  }
  if (data.sparse != nullptr) {
    memberOfFeature_.resize(static_cast<std::size_t>(d));
    for (int t = 0; t < team.size(); ++t)
      for (std::int64_t j = featureStart(t); j < featureStart(t + 1); ++j)
        memberOfFeature_[j] = t;
  }
}

std::int64_t ThreadedPass::sampleShare(int member, std::size_t block) const {
  const std::int64_t length = blockStarts_[block + 1] - blockStarts_[block];
  if (member >= team_.size()) return length;
  const std::int64_t start = member * length / team_.size();
  return start / kShareAlignment * kShareAlignment;
}

std::int64_t ThreadedPass::featureStart(int member) const {
  const std::int64_t d = std::max(data_.d, 0);
  if (member >= team_.size()) return d;
  return member * d / team_.size() / kFeatureAlignment * kFeatureAlignment;
}

void ThreadedPass::blockTerms(int member, std::size_t block, const PassPoint& point) {
  const std::int64_t first = sampleShare(member, block);
  const std::int64_t last = sampleShare(member + 1, block);
  if (first >= last) return;
  Buffers& buffers = buffersOf(block);
  const std::int64_t i0 = blockStarts_[block];
  if (data_.sparse == nullptr) {
    const std::int64_t d = std::max(data_.d, 0);
    kernels_.sampleTerms({elementAt(data_.X, data_.xType, (i0 + first) * d),
                          data_.y + i0 + first,
                          last - first, d, point.withLoss, point.withGradient,
                          point.w, point.v, buffers.lossTerms.data() + first,
                          buffers.qy.data() + first});
    return;
  }
  sparseSampleTerms(*data_.sparse, data_.y, i0 + first, i0 + last,
                    point.withLoss, point.w, point.withGradient, point.v,
                    buffers.lossTerms.data() + first, buffers.qy.data() + first);
  if (point.withGradient) bucketEntries(member, block);
}

// Counts the share's entries per owning member, then places them, so that
// each bucket keeps the share's sample order.
void ThreadedPass::bucketEntries(int member, std::size_t block) {
  const int members = team_.size();
  const SparseSamples& X = *data_.sparse;
  Buffers& buffers = buffersOf(block);
  const std::int64_t i0 = blockStarts_[block];
  const std::int64_t first = sampleShare(member, block), last = sampleShare(member + 1, block);
  const std::size_t blockStart = X.columnStarts[i0];
  std::size_t* bucket = buffers.bucketStarts.data() + member * (members + 1);
  std::fill(bucket, bucket + members + 1, 0);
  for (std::size_t p = X.columnStarts[i0 + first]; p < X.columnStarts[i0 + last]; ++p)
    ++bucket[memberOfFeature_[X.rowIndices[p]] + 1];
  bucket[0] = X.columnStarts[i0 + first] - blockStart;
  for (int t = 0; t < members; ++t) bucket[t + 1] += bucket[t];
  // Fill from each bucket's start; bucket[t] ends at bucket[t + 1] after.
  for (std::int64_t l = first; l < last; ++l) {
    for (std::size_t p = X.columnStarts[i0 + l]; p < X.columnStarts[i0 + l + 1]; ++p) {
      const std::size_t k = bucket[memberOfFeature_[X.rowIndices[p]]]++;
      buffers.entries[k] = static_cast<std::uint32_t>(p - blockStart);
      buffers.samples[k] = static_cast<std::uint32_t>(l);
    }
  }
  // Each bucket[t] now holds where bucket t + 1 starts: shift back by one.
  for (int t = members; t > 0; --t) bucket[t] = bucket[t - 1];
  bucket[0] = X.columnStarts[i0 + first] - blockStart;
}

void ThreadedPass::blockGradient(int member, std::size_t block, const PassPoint& point) {
  if (!point.withGradient) return;
  const std::int64_t begin = featureStart(member), end = featureStart(member + 1);
  if (begin >= end) return;
  const Buffers& buffers = buffersOf(block);
  const std::int64_t i0 = blockStarts_[block];
  const std::int64_t length = blockStarts_[block + 1] - i0;
  if (data_.sparse == nullptr) {
    const std::int64_t d = data_.d;
    kernels_.addGradientRange(
        {elementAt(data_.X, data_.xType, i0 * d), length, d, begin, end,
         buffers.qy.data(), point.g});
    return;
  }
  const int members = team_.size();
  const std::size_t blockStart = data_.sparse->columnStarts[i0];
  for (int share = 0; share < members; ++share) {
    const std::size_t* bucket = buffers.bucketStarts.data() + share * (members + 1);
    if (sampleShare(share, block) >= sampleShare(share + 1, block)) continue;
    addSparseEntryList(*data_.sparse, blockStart, buffers.entries.data() + bucket[member],
                       buffers.samples.data() + bucket[member],
                       static_cast<std::int64_t>(bucket[member + 1] - bucket[member]),
                       buffers.qy.data(), point.g);
  }
}

void ThreadedPass::keepFirstError() {
  const std::lock_guard<std::mutex> lock(errorMutex_);
  if (!error_) error_ = std::current_exception();
}

// Meeting b: the terms of block b and the gradient of block b - 1 are done;
// b = blocks ends the pass.
void ThreadedPass::memberPass(int member, PassJob& job) {
  const std::size_t blocks = blockStarts_.size() - 1;
  for (std::size_t b = 0; b <= blocks; ++b) {
    bool stopNow = false;
    try {
      if (b < blocks) blockTerms(member, b, *job.point);
      if (b > 0) blockGradient(member, b - 1, *job.point);
      if (member == 0) {
        if (b > 0 && job.point->withLoss) {
          const std::int64_t length = blockStarts_[b] - blockStarts_[b - 1];
          const double* terms = buffersOf(b - 1).lossTerms.data();
          for (std::int64_t l = 0; l < length; ++l) job.loss = job.loss + terms[l];
        }
        stopNow = (*job.stop)();
      }
    } catch (...) {
      keepFirstError();
      stopNow = true;
    }
    if (team_.sync(stopNow)) {
      if (member == 0) job.stopped = true;
      return;
    }
  }
}

bool ThreadedPass::run(const PassPoint& point, const StopCheck& stop,
                       double& lossSum) {
  if (point.withGradient) std::fill(point.g, point.g + std::max(data_.d, 0), 0.0);
  error_ = nullptr;
  PassJob job{&point, &stop};
  // Two pointers: small enough for std::function to hold without allocating.
  team_.run([this, &job](int member) { memberPass(member, job); });
  if (error_) std::rethrow_exception(error_);
  if (job.stopped) return false;
  lossSum = job.loss;
  return true;
}

}  // namespace kelvane::internal
