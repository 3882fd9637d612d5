// Internal: a pass over sparse X for one setting shared by a team of
// threads, with the bits of the one-thread pass, on the engine's claim rule
// by which any member takes any ready task (any_member_claim.hpp), the
// terms of each block in shares. It is the shared form where the block
// flow (own_block_claim.hpp) would add the gradient as one range: samples of a few entries each,
// whose exp and log calls are most of a pass, and which the terms tasks
// here spread over the members within each block.
//
// The samples are taken in blocks small enough to stay in cache. A block's
// tasks:
//   - terms: a share of the block's samples, their loss terms and gradient
//     weights stored (one read of their columns from memory);
//   - gradient: the whole block added onto g, samples in increasing order
//     (the columns again, now from cache), one chain: a sample's terms
//     (two sparse dot products and three exp/log calls) cost a few times
//     its gradient (one pass over its entries), so one chain keeps up with
//     several members' terms;
//   - loss: the block's loss terms added onto the loss sum in increasing
//     order.
// Every sum is thus one chain in the order of the one-thread pass, whoever
// adds it; any_member_claim.hpp says which task waits on which.
#pragma once

#include <cstdint>
#include <vector>

#include "solver/data_set.hpp"
#include "solver/schedule/step_pass.hpp"
#include "solver/schedule/any_member_claim.hpp"
#include "solver/schedule/team.hpp"
#include "solver/schedule/thread_budget.hpp"

namespace kelvane::internal {

class SharedTermsPass final : public StepPass, private ShareTasks {
 public:
  // pollElements caps a block's entries of X: member 0 asks the stop check
  // after every task it runs, and a block holds at least one.
  // Each pass on as many members as the budget gives it then.
  SharedTermsPass(MemberBudget& budget, const DataSet& data, std::int64_t pollElements);

  // The pass of step_pass.hpp for K = 1: lossSums[0] and G continued.
  bool run(const StepPoint& point, const StopCheck& stop, double* lossSums) override;

 private:
  struct Buffers {
    std::vector<double> lossTerms, qy;
  };

  void terms(std::size_t block, int share) override;
  void gradient(std::size_t block, int range) override;
  void loss(std::size_t block) override;
  std::int64_t sampleShare(int share, std::size_t block) const;
  Buffers& buffersOf(std::size_t block) { return buffers_[block % buffers_.size()]; }

  MemberBudget& budget_;
  DataSet data_;
  std::vector<std::int64_t> blockStarts_;  // blocks + 1 entries, the last n
  int shares_ = 1;                         // terms tasks per block
  std::vector<Buffers> buffers_;
  AnyMemberClaim flow_;
  const StepPoint* point_ = nullptr;  // the pass being run
  double loss_ = 0.0;                 // its loss chain
};

}  // namespace kelvane::internal
