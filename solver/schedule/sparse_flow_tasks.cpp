// The block flow's tasks over sparse X (compressed columns, a sample a
// column, its entries sorted by feature), for one setting and for sweeps.
//
// A block's entries are contiguous, so its owner reads them once in its
// terms. Its gradient ranges each take, for every sample of the block in
// order, the run of the sample's entries that falls in the range: since a
// sample's entries are sorted by feature, that is one sub-span of them, and
// where each starts is kept in an index that each block's owner builds in
// the block's first terms, while its entries are in cache (so a pass
// object that lives for a call pays for it once, and with no read of X of
// its own). Range boundaries are chosen by the entries the features hold
// in runs of samples spread over X, so that the ranges cost about the same; they
// decide only who adds what, never the sums' order.
// The index holds (ranges + 1) offsets a sample; it is kept to a quarter of
// X's own size by taking fewer ranges, down to one, which needs no index.
//
// A chain task here is short next to a block's terms (each sample's exp
// and log calls), so a ready one is taken by whichever member sees it
// first rather than waited for its block's owner: the few entries it reads
// again cost less from another core's cache than the wait.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "solver/internal/count.hpp"
#include "solver/kernels/blocking.hpp"
#include "solver/kernels/sparse_pass.hpp"
#include "solver/kernels/sweep_kernels.hpp"
#include "solver/schedule/block_layout.hpp"
#include "solver/schedule/flow_tasks.hpp"

namespace kelvane::internal {
namespace {

std::int64_t entriesOf(const SparseSamples& X, std::int64_t first, std::int64_t last) {
  return static_cast<std::int64_t>(X.columnStarts[last] - X.columnStarts[first]);
}

std::vector<std::int64_t> sparseFlowBlockStarts(const SparseSamples& X, std::int64_t n,
                                                int members, std::int64_t pollEntries,
                                                std::int64_t rowsAtMost) {
  const std::int64_t spread = std::max(members, 1) * kBlocksPerMember;
  const std::int64_t entries = std::max<std::int64_t>(
      1, std::min({kSparseBlockEntries,
                   std::max(kSparseLeastBlockEntries, n > 0 ? entriesOf(X, 0, n) / spread : 0),
                   pollEntries}));
  const std::int64_t samples = std::max<std::int64_t>(
      1, std::min({kSparseBlockSamples, std::max<std::int64_t>(16, n / spread), rowsAtMost,
                   pollEntries}));
  return sparseBlockStarts(X, n, entries, samples);
}

// Feature boundaries of `ranges` ranges holding about equal entries of
// kRangeBoundaryRuns runs of X's samples [0, n) (all of them when X is small),
// each start a multiple of `alignment`; ranges + 1 of them, 0 first and d
// last, never decreasing.
std::vector<std::int64_t> rangeStartsByEntries(const SparseSamples& X, std::int64_t n,
                                               std::int64_t d, int ranges,
                                               std::int64_t alignment) {
  std::vector<std::int64_t> perFeature(static_cast<std::size_t>(d), 0);
  const std::size_t runEntries = static_cast<std::size_t>(kRangeBoundaryEntries / kRangeBoundaryRuns);
  std::int64_t total = 0;
  for (std::int64_t run = 0; run < kRangeBoundaryRuns; ++run) {
    const std::int64_t start = run * n / kRangeBoundaryRuns, next = (run + 1) * n / kRangeBoundaryRuns;
    const std::size_t first = X.columnStarts[start];
    std::size_t last = first;
    for (std::int64_t i = start; i < next && last - first < runEntries; ++i)
      last = X.columnStarts[i + 1];
    for (std::size_t p = first; p < last; ++p) ++perFeature[X.rowIndices[p]];
    total += static_cast<std::int64_t>(last - first);
  }
  std::vector<std::int64_t> starts(static_cast<std::size_t>(ranges) + 1, d);
  starts[0] = 0;
  std::int64_t feature = 0, below = 0;
  for (int r = 1; r < ranges; ++r) {
    const std::int64_t wanted = total * r / ranges;
    while (feature < d && below < wanted) below += perFeature[static_cast<std::size_t>(feature++)];
    const std::int64_t aligned = feature / alignment * alignment;
    starts[static_cast<std::size_t>(r)] = std::max(starts[static_cast<std::size_t>(r) - 1], aligned);
  }
  return starts;
}

struct SparseBuffers {
  std::vector<double> lossTerms, qy;
};

class SparseTasks final : public PassTasks {
 public:
  SparseTasks(int members, const DataSet& data, const PassShape& shape,
                  std::int64_t pollElements)
      : data_(data),
        X_(*data.sparse),
        n_(countOrZero(data.n)),
        d_(countOrZero(data.d)),
        settings_(shape.settings),
        stride_(shape.stride),
        buffers_(static_cast<std::size_t>(std::max(members, 1) * kBlockSlots)) {
    const std::int64_t rowVectors = (stride_ + kLineDoubles - 1) / kLineDoubles;
    const std::int64_t pollEntries = std::max<std::int64_t>(1, pollElements / rowVectors);
    const std::int64_t rowsAtMost =
        settings_ > 1 ? std::max<std::int64_t>(1, kSweepRowBufferDoubles / stride_)
                      : kSparseBlockSamples;
    starts_ = sparseFlowBlockStarts(X_, n_, members, pollEntries, rowsAtMost);
    if (settings_ > 1) sweepKernels_ = &sweepKernelsFor(shape.path, settings_, X_.valueType);
    const std::int64_t largest = largestBlock(starts_);
    for (SparseBuffers& buffers : buffers_) {
      buffers.lossTerms.resize(static_cast<std::size_t>(largest * stride_));
      buffers.qy.resize(static_cast<std::size_t>(largest * stride_));
    }
    chooseRanges(members, rowVectors);
  }

  BlockShape shapeFor(const StepPoint& point) const override {
    return {starts_.size() - 1, point.withGradient ? ranges_ : 0, point.withLoss, 0};
  }

  void terms(std::size_t block, int set) override {
    if (ranges_ > 1 && indexed_[block] == 0) {
      indexBlock(block);
      indexed_[block] = 1;
    }
    SparseBuffers& buffers = buffers_[static_cast<std::size_t>(set)];
    if (sweepKernels_ == nullptr) {
      sparseSampleTerms(X_, data_.y, first(block), first(block + 1), point_.withLoss, point_.W,
                        point_.withGradient, point_.V, buffers.lossTerms.data(),
                        buffers.qy.data());
      return;
    }
    sweepKernels_->terms({nullptr, &X_, data_.y, first(block), length(block), d_, settings_,
                          stride_, point_.withLoss, point_.withGradient, point_.W, point_.V,
                          buffers.lossTerms.data(), buffers.qy.data(), nullptr});
  }

  // Range `range` of `ranges` (at most ranges_) is the index's ranges
  // range * ranges_ / ranges .. (range + 1) * ranges_ / ranges - 1: each
  // sample's entries in them are still one run.
  void gradient(std::size_t block, int range, int ranges, int set) override {
    const int r0 = range * ranges_ / ranges, r1 = (range + 1) * ranges_ / ranges;
    const std::int64_t begin = featureStarts_[static_cast<std::size_t>(r0)];
    const std::int64_t end = featureStarts_[static_cast<std::size_t>(r1)];
    if (begin >= end) return;
    const std::size_t* entryBegin = X_.columnStarts + first(block);
    const std::size_t* entryEnd = entryBegin + 1;
    std::int64_t step = 1;
    if (ranges_ > 1) {
      step = ranges_ + 1;
      const std::size_t* row = index_.get() + first(block) * step;
      entryBegin = row + r0;
      entryEnd = row + r1;
    }
    const double* qy = buffers_[static_cast<std::size_t>(set)].qy.data();
    if (sweepKernels_ == nullptr) {
      addSparseEntryRuns(X_, length(block), entryBegin, entryEnd, step, qy, point_.G);
      return;
    }
    sweepKernels_->addGradient({nullptr, &X_, first(block), length(block), d_, begin, end,
                                stride_, entryBegin, entryEnd, step, qy, point_.G, nullptr});
  }

  void loss(std::size_t block, int set) override {
    addLossRows(buffers_[static_cast<std::size_t>(set)].lossTerms.data(), length(block),
                settings_, stride_, lossSums_);
  }

  // The sums of `point`: the loss chain continues lossSums itself.
  void prepare(const StepPoint& point, double* lossSums) override {
    point_ = point;
    lossSums_ = lossSums;
  }
  void finish() override {}

 private:
  std::int64_t first(std::size_t block) const { return starts_[block]; }
  std::int64_t length(std::size_t block) const { return starts_[block + 1] - starts_[block]; }

  // As many ranges as the features, a block's entries (for a sweep, times
  // the vectors a row of settings takes) and the members allow, and then
  // as the index's bound allows.
  void chooseRanges(int members, std::int64_t rowVectors) {
    std::int64_t blockEntries = 0;
    for (std::size_t b = 0; b + 1 < starts_.size(); ++b)
      blockEntries = std::max(blockEntries, entriesOf(X_, first(b), first(b + 1)));
    const std::int64_t alignment = std::max<std::int64_t>(1, kLineDoubles / stride_);
    std::int64_t wanted = std::min({d_ / kLeastRangeFeatures,
                                    blockEntries * rowVectors / kSparseLeastRangeEntries,
                                    std::int64_t{std::max(members, 1)}});
    const std::int64_t valueBytes = static_cast<std::int64_t>(elementSize(X_.valueType));
    const std::int64_t xBytes = (n_ > 0 ? entriesOf(X_, 0, n_) : 0) *
                                    (valueBytes + static_cast<std::int64_t>(sizeof(std::size_t))) +
                                (n_ + 1) * static_cast<std::int64_t>(sizeof(std::size_t));
    while (wanted > 1 &&
           n_ * (wanted + 1) * static_cast<std::int64_t>(sizeof(std::size_t)) >
               xBytes / kSparseIndexShareOfX)
      --wanted;
    ranges_ = static_cast<int>(std::max<std::int64_t>(wanted, 1));
    featureStarts_ = rangeStartsByEntries(X_, n_, d_, ranges_, alignment);
    if (ranges_ > 1) {
      // Left uninitialised: each block's rows are first written, and their
      // pages first touched, by the member that owns the block.
      index_.reset(new std::size_t[static_cast<std::size_t>(n_) * (ranges_ + 1)]);
      indexed_.assign(starts_.size() - 1, 0);
    }
  }

  // For each sample of the block, where its entries of each range start,
  // and its end.
  void indexBlock(std::size_t block) {
    const std::size_t step = static_cast<std::size_t>(ranges_) + 1;
    for (std::int64_t i = first(block); i < first(block + 1); ++i) {
      std::size_t* row = index_.get() + static_cast<std::size_t>(i) * step;
      std::size_t p = X_.columnStarts[i];
      const std::size_t end = X_.columnStarts[i + 1];
      for (int r = 0; r < ranges_; ++r) {
        const auto start = static_cast<std::size_t>(featureStarts_[static_cast<std::size_t>(r)]);
        while (p < end && X_.rowIndices[p] < start) ++p;
        row[r] = p;
      }
      row[ranges_] = end;
    }
  }

  DataSet data_;
  SparseSamples X_;
  std::int64_t n_, d_;
  std::int64_t settings_, stride_;
  const SweepKernelSet* sweepKernels_ = nullptr;  // null: one setting
  std::vector<std::int64_t> starts_;              // blocks + 1 entries, n last
  std::vector<SparseBuffers> buffers_;
  int ranges_ = 1;
  std::vector<std::int64_t> featureStarts_;  // ranges_ + 1, d last
  std::unique_ptr<std::size_t[]> index_;     // n rows of ranges_ + 1
  // Whether a block's rows of the index are built: set by its terms, read
  // by its chain tasks after them and by later passes' terms (after the
  // team's job that set it).
  std::vector<unsigned char> indexed_;
  StepPoint point_{};
  double* lossSums_ = nullptr;
};

}  // namespace

std::unique_ptr<PassTasks> sparsePassTasks(int members, const DataSet& data,
                                           const PassShape& shape, std::int64_t pollElements) {
  return std::make_unique<SparseTasks>(members, data, shape, pollElements);
}

}  // namespace kelvane::internal
