// The block flow's tasks over dense X (d*n, column-major, of any class),
// for one setting (the sample-pass kernels' two halves) and for sweeps (the
// sweep kernels' two halves, rows of K settings). A block's terms read it
// once, contiguously; its gradient ranges and its loss then read it again
// from the member's cache. One setting reads a compact class as stored (its
// kernels widen in registers, and its blocks are sized by the stored
// bytes); a sweep converts a compact block into the member's buffers first.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "solver/internal/count.hpp"
#include "solver/internal/element_access.hpp"
#include "solver/kernels/blocking.hpp"
#include "solver/kernels/sample_pass.hpp"
#include "solver/kernels/sweep_kernels.hpp"
#include "solver/schedule/block_layout.hpp"
#include "solver/schedule/flow_tasks.hpp"

namespace kelvane::internal {
namespace {

// Doubles that a task writes before any task reads them, allocated without
// the zero fill of a vector: a member's buffers (two sets of up to 512 KiB
// of converted columns, and rows of loss terms and weights) are made anew
// for each call and for each piece of its first pass, and filling them on
// the calling thread cost more than the passes they served in short calls
// (a sweep of 8 on 30 x 569 spent most of a 2-step call in the fill).
// Their pages are first touched by the member that writes them.
class WrittenFirst {
 public:
  void allocate(std::size_t count) {
    values_.reset(new double[count]);
    count_ = count;
  }
  bool empty() const { return count_ == 0; }
  double* data() { return values_.get(); }
  const double* data() const { return values_.get(); }

 private:
  std::unique_ptr<double[]> values_;
  std::size_t count_ = 0;
};

// The units a row of `stride` settings costs in a sweep's block and range
// sizes.
std::int64_t sweepUnits(std::int64_t stride) {
  return (stride + kSweepLanesPerUnit - 1) / kSweepLanesPerUnit;
}

// One of a member's sets of buffers.
struct MemberBuffers {
  WrittenFirst lossTerms, qy;  // a row per sample of the block
  WrittenFirst columns;        // a sweep's block of a compact class, converted
};

// What both forms (one setting, a sweep) keep.
class DenseTasks : public PassTasks {
 public:
  // convertsBlocks: whether a compact class's blocks are converted into the
  // members' buffers (a sweep's) or read as stored (one setting's).
  DenseTasks(int members, const DataSet& data, const PassShape& shape,
             std::int64_t pollElements, std::int64_t rowLength, std::int64_t alignment,
             bool convertsBlocks)
      : data_(data),
        d_(countOrZero(data.d)),
        alignment_(alignment),
        starts_(denseBlockStarts(members, data, shape, pollElements)),
        buffers_(static_cast<std::size_t>(std::max(members, 1) * kBlockSlots)) {
    const std::int64_t largest = largestBlock(starts_);
    // A sweep's range of a block costs its entries times the vectors a row
    // of settings takes.
    maxRanges_ = blockRanges(d_, largest * d_ * sweepUnits(rowLength), 1 << 20);
    for (MemberBuffers& buffers : buffers_) {
      buffers.lossTerms.allocate(static_cast<std::size_t>(largest * rowLength));
      buffers.qy.allocate(static_cast<std::size_t>(largest * rowLength));
      if (convertsBlocks && data.xType != ElementType::Double)
        buffers.columns.allocate(static_cast<std::size_t>(largest * d_));
    }
  }

  BlockShape shapeFor(const StepPoint& point) const override {
    return {starts_.size() - 1, point.withGradient ? maxRanges_ : 0, point.withLoss};
  }

 protected:
  std::int64_t first(std::size_t block) const { return starts_[block]; }
  std::int64_t length(std::size_t block) const { return starts_[block + 1] - starts_[block]; }
  std::int64_t rangeStart(int range, int ranges) const {
    return blockRangeStart(d_, range, ranges, alignment_);
  }
  DataSet data_;
  std::int64_t d_;
  std::int64_t alignment_;
  std::vector<std::int64_t> starts_;  // blocks + 1 entries, n last
  std::vector<MemberBuffers> buffers_;
  int maxRanges_ = 1;
  StepPoint point_{};
};

// One setting: the sample-pass kernels' two halves, on the block's columns
// as stored.
class DenseSampleTasks final : public DenseTasks {
 public:
  DenseSampleTasks(int members, const DataSet& data, const PassShape& shape,
                   std::int64_t pollElements)
      : DenseTasks(members, data, shape, pollElements, 1, 8, false),
        kernels_(kernelsFor(shape.path, data.xType)) {}

  void prepare(const StepPoint& point, double* lossSums) override {
    point_ = point;
    lossSums_ = lossSums;
    loss_ = point.withLoss ? lossSums[0] : 0.0;
  }
  void finish() override {
    if (point_.withLoss) lossSums_[0] = loss_;
  }

  void terms(std::size_t block, int set) override {
    MemberBuffers& buffers = buffers_[static_cast<std::size_t>(set)];
    kernels_.sampleTerms({columnsOf(block), data_.y + first(block), length(block), d_,
                          point_.withLoss, point_.withGradient, point_.W, point_.V,
                          buffers.lossTerms.data(), buffers.qy.data()});
  }

  void gradient(std::size_t block, int range, int ranges, int set) override {
    const std::int64_t begin = rangeStart(range, ranges), end = rangeStart(range + 1, ranges);
    if (begin >= end) return;
    kernels_.addGradientRange({columnsOf(block), length(block), d_, begin, end,
                               buffers_[static_cast<std::size_t>(set)].qy.data(), point_.G});
  }

  void loss(std::size_t block, int set) override {
    const double* terms = buffers_[static_cast<std::size_t>(set)].lossTerms.data();
    double sum = loss_;
    for (std::int64_t l = 0, count = length(block); l < count; ++l) sum = sum + terms[l];
    loss_ = sum;
  }

 private:
  const void* columnsOf(std::size_t block) const {
    return elementAt(data_.X, data_.xType, first(block) * d_);
  }

  const KernelSet& kernels_;
  double* lossSums_ = nullptr;
  double loss_ = 0.0;  // the loss chain
};

// Feature rows per range unit: rows shorter than a cache line are grouped
// so that no two ranges write to one line.
std::int64_t rowsPerLine(std::int64_t stride) {
  return std::max<std::int64_t>(1, kSweepLanesPerUnit / stride);
}

// A sweep: its kernels' two halves, rows of K settings.
class DenseSweepTasks final : public DenseTasks {
 public:
  DenseSweepTasks(int members, const DataSet& data, const PassShape& shape,
                 std::int64_t pollElements)
      : DenseTasks(members, data, shape, pollElements, shape.stride, rowsPerLine(shape.stride),
                   true),
        kernels_(sweepKernelsFor(shape.path, shape.settings, data.xType)),
        settings_(shape.settings),
        stride_(shape.stride) {}

  void prepare(const StepPoint& point, double* lossSums) override {
    point_ = point;
    lossSums_ = lossSums;
  }
  void finish() override {}

  void terms(std::size_t block, int set) override {
    MemberBuffers& buffers = buffers_[static_cast<std::size_t>(set)];
    kernels_.terms({data_.X, nullptr, data_.y, first(block), length(block), d_, settings_,
                    stride_, point_.withLoss, point_.withGradient, point_.W, point_.V,
                    buffers.lossTerms.data(), buffers.qy.data(),
                    buffers.columns.empty() ? nullptr : buffers.columns.data()});
  }

  void gradient(std::size_t block, int range, int ranges, int set) override {
    const std::int64_t begin = rangeStart(range, ranges), end = rangeStart(range + 1, ranges);
    if (begin >= end) return;
    const MemberBuffers& buffers = buffers_[static_cast<std::size_t>(set)];
    kernels_.addGradient({data_.X, nullptr, first(block), length(block), d_, begin, end,
                          stride_, nullptr, nullptr, 0, buffers.qy.data(), point_.G,
                          buffers.columns.empty() ? nullptr : buffers.columns.data()});
  }

  void loss(std::size_t block, int set) override {
    addLossRows(buffers_[static_cast<std::size_t>(set)].lossTerms.data(), length(block), settings_,
                stride_, lossSums_);
  }

 private:
  const SweepKernelSet& kernels_;
  std::int64_t settings_;
  std::int64_t stride_;
  double* lossSums_ = nullptr;
};

}  // namespace

std::unique_ptr<PassTasks> densePassTasks(int members, const DataSet& data,
                                          const PassShape& shape, std::int64_t pollElements) {
  if (shape.settings > 1)
    return std::make_unique<DenseSweepTasks>(members, data, shape, pollElements);
  return std::make_unique<DenseSampleTasks>(members, data, shape, pollElements);
}

std::vector<std::int64_t> denseBlockStarts(int members, const DataSet& data,
                                           const PassShape& shape, std::int64_t pollElements) {
  const std::int64_t n = countOrZero(data.n), d = countOrZero(data.d);
  if (shape.settings > 1)  // blocks of converted doubles, rows of K settings
    return denseFlowBlockStarts(n, d, members,
                                std::max<std::int64_t>(1, pollElements / sweepUnits(shape.stride)),
                                std::max<std::int64_t>(1, kSweepRowBufferDoubles / shape.stride),
                                sizeof(double));
  return denseFlowBlockStarts(n, d, members, std::max<std::int64_t>(pollElements, 1),
                              std::int64_t{1} << 40, elementSize(data.xType));
}

}  // namespace kelvane::internal
