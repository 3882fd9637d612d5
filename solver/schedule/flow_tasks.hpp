// Internal: the tasks of a pass over X that the block flow (own_block_claim.hpp)
// runs, for dense X (dense_flow_tasks.cpp) and sparse X
// (sparse_flow_tasks.cpp), one setting or a sweep: the kernels' two halves
// cut into a block's terms, its gradient ranges and its loss.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "solver/data_set.hpp"
#include "solver/schedule/own_block_claim.hpp"
#include "solver/schedule/step_pass.hpp"

namespace kelvane::internal {

// A pass's tasks, with room for a team of `members`' sets of buffers.
// A pass at `point` is
//   prepare(point, lossSums); flow.run(shapeFor(point), tasks, stop); finish();
class PassTasks : public BlockTasks {
 public:
  virtual ~PassTasks() = default;
  virtual BlockShape shapeFor(const StepPoint& point) const = 0;
  // The point the next run's tasks work at, and where their loss chain
  // starts and ends.
  virtual void prepare(const StepPoint& point, double* lossSums) = 0;
  virtual void finish() = 0;
};

// The tasks for `data`, dense or sparse.
std::unique_ptr<PassTasks> passTasksFor(int members, const DataSet& data, const PassShape& shape,
                                        std::int64_t pollElements);

std::unique_ptr<PassTasks> densePassTasks(int members, const DataSet& data,
                                          const PassShape& shape, std::int64_t pollElements);
// Where densePassTasks cuts dense X's samples into blocks (n last): the
// layout alone, without the members' buffers.
std::vector<std::int64_t> denseBlockStarts(int members, const DataSet& data,
                                           const PassShape& shape, std::int64_t pollElements);
std::unique_ptr<PassTasks> sparsePassTasks(int members, const DataSet& data,
                                           const PassShape& shape, std::int64_t pollElements);

// lossSums[k] = lossSums[k] + terms[l * stride + k] for l = 0 .. count-1 in
// order, k < settings: a block's loss chain.
void addLossRows(const double* terms, std::int64_t count, std::int64_t settings,
                 std::int64_t stride, double* lossSums);

}  // namespace kelvane::internal
