// Internal: the forms a run's pass takes behind step_pass.hpp's StepPass,
// each built for a data set or for a range of its samples:
//   - on the calling thread alone: for one setting the sample-pass kernels
//     (SIMD across samples), dense or sparse, in pieces of about
//     pollElements entries with the stop check asked after each; for a
//     sweep, the block flow on a team of one;
//   - shared by a team: the block flow (own_block_claim.hpp), dense or sparse,
//     for one setting or a sweep; but for one setting over sparse X whose
//     gradient the flow would not cut into ranges, the shared terms pass
//     (shared_terms_pass.hpp).
// Every form gives the bits of every other, for any team and any pieces.
#pragma once

#include <cstdint>
#include <memory>

#include "solver/data_set.hpp"
#include "solver/schedule/step_pass.hpp"
#include "solver/schedule/team.hpp"

namespace kelvane::internal {

class MemberBudget;  // thread_budget.hpp

// The row length of a run's tables for K settings on `path`: 1 for one
// setting, which keeps the sample-pass kernels (SIMD across samples) on
// plain vectors; for a sweep, K rounded up to whole vectors of its kernels.
std::int64_t tableStride(SimdPath path, const DataSet& data, std::int64_t K);

std::unique_ptr<StepPass> oneThreadPass(const DataSet& data, const PassShape& shape,
                                        std::int64_t pollElements);

// Shared by the budget's team, each pass on as many members as the budget
// gives it then. The budget and its team must outlive the pass.
std::unique_ptr<StepPass> sharedPass(MemberBudget& budget, const DataSet& data,
                                     const PassShape& shape, std::int64_t pollElements);

// Samples [first, last) of `data` as a data set of their own (a view, never
// a copy). A sparse one's columns are described in `columns`, which must
// outlive the view.
DataSet sampleRange(const DataSet& data, std::int64_t first, std::int64_t last,
                    SparseSamples& columns);

}  // namespace kelvane::internal
