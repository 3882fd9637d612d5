#include "solver/schedule/block_flow.hpp"

#include <algorithm>
#include <chrono>

#include "solver/internal/element_access.hpp"
#include "solver/internal/loss_terms.hpp"
#include "solver/kernels/sample_pass.hpp"
#include "solver/kernels/sweep_kernels.hpp"
#include "solver/schedule/block_layout.hpp"
#include "solver/schedule/thread_budget.hpp"

namespace kelvane::internal {
namespace {

std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

BlockFlow::BlockFlow(Team& team, std::size_t maxBlocks, int maxRanges)
    : team_(team),
      chain_(new Chain[static_cast<std::size_t>(std::max(maxRanges, 0)) + 1]),
      block_(new BlockState[std::max<std::size_t>(maxBlocks, 1)]) {}

bool BlockFlow::run(const BlockShape& shape, BlockTasks& tasks, const StopCheck& stop) {
  if (stop()) return false;
  shape_ = shape;
  tasks_ = &tasks;
  stop_ = &stop;
  const int members = team_.startMembers(
      membersForTasks(team_.size(), static_cast<int>(std::min<std::size_t>(shape.blocks, 1 << 20)),
                      team_.membersToUse()));
  members_ = members;
  ranges_ = std::min(shape.maxRanges, members);
  chains_ = ranges_ + (shape.withLoss ? 1 : 0);
  if (shape.blocks == 0 || chains_ == 0) return true;
  const std::int64_t now = nowNanos();
  for (std::size_t b = 0; b < shape.blocks; ++b) {
    block_[b].buffers.store(-1, std::memory_order_relaxed);
    block_[b].termsDoneAt.store(-1, std::memory_order_relaxed);
  }
  for (int c = 0; c < chains_; ++c) {
    chain_[c].state.store(0, std::memory_order_relaxed);
    chain_[c].readySince.store(now, std::memory_order_relaxed);
  }
  nextBlock_.store(0, std::memory_order_relaxed);
  tasksLeft_.store(shape.blocks * static_cast<std::size_t>(chains_), std::memory_order_relaxed);
  abandoned_.store(false, std::memory_order_relaxed);
  stopped_ = false;
  error_.clear();
  team_.run([this](int m) { member(m); }, members_);
  error_.rethrowIfAny();
  return !stopped_;
}

void BlockFlow::member(int member) {
  if (member >= members_) return;
  try {
    Held held;
    std::int64_t stalledSince = -1;  // since when nothing of the member's was ready
    for (;;) {
      const unsigned seen = team_.progress();
      if (abandoned_.load()) return;
      std::int64_t lateIn = -1;
      if (held.count == 0) {
        if (claimBlock(member, held)) continue;
        // No block left to claim: take over late tasks until all are done.
        if (tasksLeft_.load() == 0) return;
        if (takeOverLateTask(&lateIn)) {
          afterTask(member);
        } else {
          wait(member, seen, lateIn);
        }
        continue;
      }
      if (runReadyChains(member, held)) {
        stalledSince = -1;
        continue;
      }
      if (abandoned_.load()) return;
      if (held.count == 0) continue;
      if (takeOverLateTask(&lateIn)) {
        afterTask(member);
        stalledSince = -1;
        continue;
      }
      // Held up: after kLateNanos, read another block meanwhile.
      const std::int64_t now = nowNanos();
      if (stalledSince < 0) stalledSince = now;
      if (held.count < kBlockSlots && nextBlock_.load() < shape_.blocks) {
        const std::int64_t in = shape_.lateNanos - (now - stalledSince);
        if (in <= 0) {
          claimBlock(member, held);
          stalledSince = -1;
          continue;
        }
        lateIn = lateIn < 0 ? in : std::min(lateIn, in);
      }
      wait(member, seen, lateIn);
    }
  } catch (...) {
    error_.keepCurrent();
    abandoned_.store(true);
    team_.signalProgress();
  }
}

// Claims the next block, if any is left, and reads it into a free set of
// the member's buffers.
bool BlockFlow::claimBlock(int member, Held& held) {
  const std::size_t block = nextBlock_.fetch_add(1);
  if (block >= shape_.blocks) return false;
  int slot = 0;
  for (int h = 0; h < held.count; ++h)
    if (held.buffers[h] == member * kBlockSlots + slot) ++slot;
  const int buffers = member * kBlockSlots + slot;
  tasks_->terms(block, buffers);
  block_[block].buffers.store(buffers, std::memory_order_relaxed);
  block_[block].termsDoneAt.store(nowNanos(), std::memory_order_release);
  team_.signalProgress();  // its tasks may be late for another member already
  held.block[held.count] = block;
  held.buffers[held.count] = buffers;
  ++held.count;
  afterTask(member);
  return true;
}

// The chain tasks of the member's blocks that are ready, each as soon as
// its chain reaches the block: the loss chain first (short, and the next
// block's waits on it), then the ranges in order. Blocks whose chains are
// all past them are let go. Returns whether it ran any.
bool BlockFlow::runReadyChains(int member, Held& held) {
  bool ran = false;
  int kept = 0;
  for (int h = 0; h < held.count; ++h) {
    const std::size_t block = held.block[h];
    const std::size_t ready = 2 * block, past = 2 * (block + 1);
    int left = 0;
    for (int k = 0; k < chains_; ++k) {
      const int c = shape_.withLoss ? (k == 0 ? ranges_ : k - 1) : k;
      const std::size_t state = chain_[c].state.load(std::memory_order_acquire);
      if (state >= past) continue;  // done, maybe by another member
      if (state == ready && !abandoned_.load() && takeChain(c, block, held.buffers[h])) {
        ran = true;
        afterTask(member);
        continue;
      }
      ++left;
    }
    if (left > 0) {
      held.block[kept] = block;
      held.buffers[kept] = held.buffers[h];
      ++kept;
    }
  }
  held.count = kept;
  return ran;
}

bool BlockFlow::takeChain(int chain, std::size_t block, int buffers) {
  std::atomic<std::size_t>& state = chain_[chain].state;
  std::size_t expected = 2 * block;
  if (!state.compare_exchange_strong(expected, expected + 1, std::memory_order_acq_rel))
    return false;
  if (chain < ranges_) {
    tasks_->gradient(block, chain, ranges_, buffers);
  } else {
    tasks_->loss(block, buffers);
  }
  chain_[chain].readySince.store(nowNanos(), std::memory_order_relaxed);
  state.store(2 * (block + 1), std::memory_order_release);
  tasksLeft_.fetch_sub(1);
  team_.signalProgress();
  return true;
}

// A chain task that has been ready for kLateNanos without its block's
// owner taking it. Else *lateIn says in how many nanoseconds the first
// ready task becomes late (-1: none is ready).
bool BlockFlow::takeOverLateTask(std::int64_t* lateIn) {
  const std::int64_t now = nowNanos();
  for (int c = 0; c < chains_; ++c) {
    const std::size_t state = chain_[c].state.load(std::memory_order_acquire);
    if (state % 2 == 1) continue;
    const std::size_t block = state / 2;
    if (block >= shape_.blocks) continue;
    const std::int64_t termsDone = block_[block].termsDoneAt.load(std::memory_order_acquire);
    if (termsDone < 0) continue;
    const std::int64_t readySince =
        std::max(termsDone, chain_[c].readySince.load(std::memory_order_relaxed));
    if (now - readySince < shape_.lateNanos) {
      const std::int64_t in = shape_.lateNanos - (now - readySince);
      if (*lateIn < 0 || in < *lateIn) *lateIn = in;
      continue;
    }
    if (takeChain(c, block, block_[block].buffers.load(std::memory_order_relaxed))) return true;
  }
  return false;
}

// After each task a member runs: the calling thread asks the stop check.
void BlockFlow::afterTask(int member) {
  if (member != 0 || stopped_) return;
  if ((*stop_)()) {
    stopped_ = true;
    abandoned_.store(true);
    team_.signalProgress();
  }
}

// Every change that makes a task ready signals progress; only a task's
// becoming late comes with no signal, so a sleep ends when the first ready
// task would become late. Member 0 asks the stop check when it wakes.
void BlockFlow::wait(int member, unsigned seen, std::int64_t lateIn) {
  if (lateIn >= 0) {
    team_.waitForProgress(seen, std::chrono::microseconds(lateIn / 1000 + 1));
  } else {
    team_.waitForProgress(seen);
  }
  afterTask(member);
}

// ---- The pass on the flow: blocks, ranges, and the tasks' kernels.

namespace {

// A block's X as its chain tasks read it: 512 KiB, what a member's cache
// keeps while its chain tasks read the block again.
constexpr std::int64_t kBlockBytes = std::int64_t{1} << 19;
// Bytes in a block at least, however small X (or a piece of it): below this
// a block's ranges are too few, or too short, for the hand-offs.
constexpr std::int64_t kLeastBlockBytes = std::int64_t{1} << 18;
// Blocks per member wanted, so that the wave of ranges overlaps the terms.
constexpr std::int64_t kBlocksPerMember = 4;
// Blocks are whole multiples of the widest kernel's group of samples.
constexpr std::int64_t kSampleAlignment = 16;
// A range has at least this many features, and a range of a block at
// least this many entries (64 KiB of doubles, a few microseconds from
// cache): shorter ones would cost more in hand-offs than their reads.
constexpr std::int64_t kLeastRangeFeatures = 16;
constexpr std::int64_t kLeastRangeEntries = std::int64_t{1} << 13;
// Sweeps: doubles per row buffer (loss terms, weights) of a block at most,
// and the unit (an AVX-512 vector) the stop check's block size scales by.
constexpr std::int64_t kSweepBufferDoubles = std::int64_t{1} << 14;
constexpr std::int64_t kLanesPerUnit = 8;

// Doubles that a task writes before any task reads them, allocated without
// the zero fill of a vector: a sweep's conversion buffers are two sets of
// 512 KiB a member, made anew for each call and for each piece of its first
// pass, and filling them on the calling thread cost more than the passes
// they served in short calls. Their pages are first touched by the member
// that converts into them.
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

// One of a member's sets of buffers.
struct MemberBuffers {
  std::vector<double> lossTerms, qy;
  WrittenFirst columns;  // a sweep's block of a compact class, converted
};

// What both forms (one setting, a sweep) keep.
class FlowTasksBase : public BlockFlowTasks {
 public:
  // convertsBlocks: whether a compact class's blocks are converted into
  // the members' buffers (a sweep's), or read as stored (one setting's).
  FlowTasksBase(int members, const DataSet& data, std::int64_t pollEntries,
                std::int64_t rowsAtMost, std::int64_t rowLength, std::int64_t alignment,
                bool convertsBlocks)
      : data_(data),
        d_(countOrZero(data.d)),
        alignment_(alignment),
        starts_(flowBlockStarts(countOrZero(data.n), d_, members, pollEntries, rowsAtMost,
                                convertsBlocks ? 8 : elementSize(data.xType))),
        buffers_(static_cast<std::size_t>(std::max(members, 1) * kBlockSlots)) {
    const std::int64_t largest = largestBlock(starts_);
    // A sweep's range of a block costs its entries times the vectors a row
    // of settings takes.
    const std::int64_t rowVectors = (rowLength + kLanesPerUnit - 1) / kLanesPerUnit;
    maxRanges_ = blockRanges(d_, largest * d_ * rowVectors, 1 << 20);
    for (MemberBuffers& buffers : buffers_) {
      buffers.lossTerms.resize(static_cast<std::size_t>(largest * rowLength));
      buffers.qy.resize(static_cast<std::size_t>(largest * rowLength));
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
// as stored (the kernels convert a compact class in registers, and a block
// is sized by its stored bytes).
class SampleFlowTasks final : public FlowTasksBase {
 public:
  SampleFlowTasks(int members, const DataSet& data, SimdPath path, std::int64_t pollElements)
      : FlowTasksBase(members, data, std::max<std::int64_t>(pollElements, 1),
                      std::int64_t{1} << 40, 1, 8, false),
        kernels_(kernelsFor(path, data.xType)) {}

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

std::int64_t sweepUnits(std::int64_t stride) {
  return (stride + kLanesPerUnit - 1) / kLanesPerUnit;
}

// Feature rows per range unit: rows shorter than a cache line are grouped
// so that no two ranges write to one line.
std::int64_t rowsPerLine(std::int64_t stride) {
  return std::max<std::int64_t>(1, kLanesPerUnit / stride);
}

// A sweep: its kernels' two halves, rows of K settings.
class SweepFlowTasks final : public FlowTasksBase {
 public:
  SweepFlowTasks(int members, const DataSet& data, const PassShape& shape,
                 std::int64_t pollElements)
      : FlowTasksBase(members, data,
                      std::max<std::int64_t>(1, pollElements / sweepUnits(shape.stride)),
                      std::max<std::int64_t>(1, kSweepBufferDoubles / shape.stride), shape.stride,
                      rowsPerLine(shape.stride), true),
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

class BlockFlowPass final : public StepPass {
 public:
  BlockFlowPass(Team& team, std::unique_ptr<BlockFlowTasks> tasks, std::size_t blocks,
                int maxRanges)
      : tasks_(std::move(tasks)), flow_(team, blocks, maxRanges) {}

  bool run(const StepPoint& point, const StopCheck& stop, double* lossSums) override {
    tasks_->prepare(point, lossSums);
    if (!flow_.run(tasks_->shapeFor(point), *tasks_, stop)) return false;
    tasks_->finish();
    return true;
  }

 private:
  std::unique_ptr<BlockFlowTasks> tasks_;
  BlockFlow flow_;
};

}  // namespace

// Each setting's sum over the rows in order, kLossChains settings at a
// time so that their chains of additions run side by side in registers.
void addLossRows(const double* terms, std::int64_t count, std::int64_t settings,
                 std::int64_t stride, double* lossSums) {
  constexpr std::int64_t kLossChains = 8;
  for (std::int64_t k0 = 0; k0 < settings; k0 += kLossChains) {
    const std::int64_t chains = std::min(kLossChains, settings - k0);
    double sums[kLossChains];
    std::copy(lossSums + k0, lossSums + k0 + chains, sums);
    const double* row = terms + k0;
    if (chains == kLossChains) {
      for (std::int64_t l = 0; l < count; ++l, row += stride)
        for (std::int64_t c = 0; c < kLossChains; ++c) sums[c] = sums[c] + row[c];
    } else {
      for (std::int64_t l = 0; l < count; ++l, row += stride)
        for (std::int64_t c = 0; c < chains; ++c) sums[c] = sums[c] + row[c];
    }
    std::copy(sums, sums + chains, lossSums + k0);
  }
}

std::vector<std::int64_t> flowBlockStarts(std::int64_t n, std::int64_t d, int members,
                                          std::int64_t pollEntries, std::int64_t rowsAtMost,
                                          std::int64_t elementBytes) {
  const std::int64_t width = std::max<std::int64_t>(d, 1);
  const std::int64_t spread = n * width / (kBlocksPerMember * std::max(members, 1));
  const std::int64_t bytes = std::max<std::int64_t>(elementBytes, 1);
  const std::int64_t entries = std::max<std::int64_t>(
      1, std::min({kBlockBytes / bytes, std::max(kLeastBlockBytes / bytes, spread), pollEntries}));
  std::int64_t samples = std::clamp<std::int64_t>(entries / width, 1, std::max<std::int64_t>(rowsAtMost, 1));
  if (samples > kSampleAlignment) samples = samples / kSampleAlignment * kSampleAlignment;
  return evenBlockStarts(n, samples);
}

int blockRanges(std::int64_t d, std::int64_t blockEntries, int members) {
  const std::int64_t wanted =
      std::min(d / kLeastRangeFeatures, blockEntries / kLeastRangeEntries);
  return static_cast<int>(std::clamp<std::int64_t>(wanted, 1, std::max(members, 1)));
}

std::int64_t blockRangeStart(std::int64_t d, int range, int ranges, std::int64_t alignment) {
  if (range >= ranges) return d;
  return range * d / ranges / alignment * alignment;
}

std::unique_ptr<BlockFlowTasks> blockFlowTasks(int members, const DataSet& data,
                                               const PassShape& shape, std::int64_t pollElements) {
  if (data.sparse != nullptr) return sparseFlowTasks(members, data, shape, pollElements);
  if (shape.settings > 1)
    return std::make_unique<SweepFlowTasks>(members, data, shape, pollElements);
  return std::make_unique<SampleFlowTasks>(members, data, shape.path, pollElements);
}

std::unique_ptr<StepPass> blockFlowPass(Team& team, const DataSet& data, const PassShape& shape,
                                        std::int64_t pollElements) {
  return blockFlowPassOf(team, blockFlowTasks(team.size(), data, shape, pollElements));
}

std::unique_ptr<StepPass> blockFlowPassOf(Team& team, std::unique_ptr<BlockFlowTasks> tasks) {
  const BlockShape most = tasks->shapeFor({true, nullptr, true, nullptr, nullptr});
  return std::make_unique<BlockFlowPass>(team, std::move(tasks), most.blocks, most.maxRanges);
}

}  // namespace kelvane::internal
