#include "solver/schedule/pass_forms.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "solver/internal/count.hpp"
#include "solver/internal/element_access.hpp"
#include "solver/kernels/blocking.hpp"
#include "solver/kernels/sample_pass.hpp"
#include "solver/kernels/sparse_pass.hpp"
#include "solver/kernels/sweep_kernels.hpp"
#include "solver/schedule/own_block_claim.hpp"
#include "solver/schedule/block_layout.hpp"
#include "solver/schedule/flow_tasks.hpp"
#include "solver/schedule/shared_terms_pass.hpp"
#include "solver/schedule/thread_budget.hpp"

namespace kelvane::internal {
namespace {

// Where one thread's pass stops to ask the stop check: after about
// pollElements entries of X.
std::vector<std::int64_t> pieceStarts(const DataSet& data, std::int64_t pollElements) {
  const std::int64_t n = countOrZero(data.n), d = countOrZero(data.d);
  const std::int64_t entries = std::max<std::int64_t>(pollElements, 1);
  if (data.sparse != nullptr)
    return sparseBlockStarts(*data.sparse, n, entries, kSparsePieceSamples);
  return evenBlockStarts(n, std::max<std::int64_t>(1, d > 0 ? entries / d : n));
}

// One setting on this thread: the sample-pass kernels, piece by piece.
class OneThreadSamplePass final : public StepPass {
 public:
  OneThreadSamplePass(const DataSet& data, SimdPath path, std::int64_t pollElements)
      : data_(data), kernels_(kernelsFor(path, data.xType)),
        pieces_(pieceStarts(data, pollElements)) {}

  bool run(const StepPoint& point, const StopCheck& stop, double* lossSums) override {
    double loss = point.withLoss ? lossSums[0] : 0.0;
    for (std::size_t p = 0; p + 1 < pieces_.size(); ++p) {
      loss = addPiece(point, pieces_[p], pieces_[p + 1], loss);
      if (stop()) return false;
    }
    if (pieces_.size() < 2 && stop()) return false;  // no samples: still asked once
    if (point.withLoss) lossSums[0] = loss;
    return true;
  }

 private:
  double addPiece(const StepPoint& point, std::int64_t first, std::int64_t last, double loss) {
    const std::int64_t d = countOrZero(data_.d);
    if (data_.sparse != nullptr) {
      if (point.withLoss) loss = addSparseLossTerms(*data_.sparse, data_.y, first, last, point.W, loss);
      if (point.withGradient)
        addSparseGradientTerms(*data_.sparse, data_.y, first, last, point.V, point.G);
      return loss;
    }
    SamplePass pass{elementAt(data_.X, data_.xType, first * d),
                    data_.xType,
                    data_.y + first,
                    last - first,
                    d,
                    point.withLoss,
                    point.withGradient,
                    point.W,
                    point.V,
                    point.G,
                    loss};
    const double sum = kernels_.samplePass(pass);
    return point.withLoss ? sum : loss;
  }

  DataSet data_;
  const KernelSet& kernels_;
  std::vector<std::int64_t> pieces_;  // starts of the pieces, n last
};

// A pass's tasks on the block flow.
class BlockFlowPass final : public StepPass {
 public:
  BlockFlowPass(MemberBudget& budget, std::unique_ptr<PassTasks> tasks, std::size_t blocks,
                int maxRanges)
      : budget_(budget), tasks_(std::move(tasks)), flow_(budget.team(), blocks, maxRanges) {}

  bool run(const StepPoint& point, const StopCheck& stop, double* lossSums) override {
    const BlockShape shape = tasks_->shapeFor(point);
    // A member for each block at most.
    const int members = membersForTasks(
        budget_.team().size(), static_cast<int>(std::min<std::size_t>(shape.blocks, 1 << 20)),
        budget_.members());
    tasks_->prepare(point, lossSums);
    if (!flow_.run(shape, *tasks_, stop, members)) return false;
    tasks_->finish();
    return true;
  }

 private:
  MemberBudget& budget_;
  std::unique_ptr<PassTasks> tasks_;
  OwnBlockClaim flow_;
};

std::unique_ptr<StepPass> blockFlowPass(MemberBudget& budget, std::unique_ptr<PassTasks> tasks) {
  const BlockShape most = tasks->shapeFor({true, nullptr, true, nullptr, nullptr});
  return std::make_unique<BlockFlowPass>(budget, std::move(tasks), most.blocks, most.maxRanges);
}

// The class X's elements are stored in: a dense X's, or a sparse X's values'.
ElementType storedClass(const DataSet& data) {
  return data.sparse != nullptr ? data.sparse->valueType : data.xType;
}

// A sweep on this thread: the block flow on a team of one, which starts no
// thread.
class OneThreadBlockPass final : public StepPass {
 public:
  OneThreadBlockPass(const DataSet& data, const PassShape& shape, std::int64_t pollElements)
      : team_(1),
        budget_(team_, false),
        pass_(blockFlowPass(budget_, passTasksFor(1, data, shape, pollElements))) {}

  bool run(const StepPoint& point, const StopCheck& stop, double* lossSums) override {
    return pass_->run(point, stop, lossSums);
  }

 private:
  Team team_;
  MemberBudget budget_;
  std::unique_ptr<StepPass> pass_;
};

}  // namespace

std::int64_t tableStride(SimdPath path, const DataSet& data, std::int64_t K) {
  if (K <= 1) return 1;
  const std::int64_t width = sweepKernelsFor(path, K, storedClass(data)).width;
  return (K + width - 1) / width * width;
}

std::unique_ptr<StepPass> oneThreadPass(const DataSet& data, const PassShape& shape,
                                        std::int64_t pollElements) {
  if (shape.settings > 1) return std::make_unique<OneThreadBlockPass>(data, shape, pollElements);
  return std::make_unique<OneThreadSamplePass>(data, shape.path, pollElements);
}

std::unique_ptr<StepPass> sharedPass(MemberBudget& budget, const DataSet& data,
                                     const PassShape& shape, std::int64_t pollElements) {
  const int size = budget.team().size();
  if (data.sparse == nullptr || shape.settings > 1)
    return blockFlowPass(budget, passTasksFor(size, data, shape, pollElements));
  // One setting over sparse X takes the block flow where its gradient is
  // cut into ranges, so that several members add a block at once. With one
  // range (samples of a few entries, whose index would outgrow its bound)
  // the shared terms pass, which spreads each block's terms over the
  // members, is the faster (by 2-12 % at 2-15 threads on 100 x 1e6).
  std::unique_ptr<PassTasks> tasks = sparsePassTasks(size, data, shape, pollElements);
  if (tasks->shapeFor({true, nullptr, true, nullptr, nullptr}).maxRanges > 1)
    return blockFlowPass(budget, std::move(tasks));
  return std::make_unique<SharedTermsPass>(budget, data, pollElements);
}

DataSet sampleRange(const DataSet& data, std::int64_t first, std::int64_t last,
                    SparseSamples& columns) {
  DataSet range = data;
  range.n = static_cast<std::int32_t>(last - first);
  range.y = data.y + first;
  if (data.sparse != nullptr) {
    columns = *data.sparse;
    columns.columnStarts += first;  // entry offsets stay those of the whole X
    range.sparse = &columns;
  } else {
    range.X = elementAt(data.X, data.xType, first * countOrZero(data.d));
  }
  return range;
}

}  // namespace kelvane::internal
