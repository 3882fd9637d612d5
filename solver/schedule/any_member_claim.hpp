// Internal: a claim rule of the engine (flow.hpp) by which whichever member
// is free takes whatever task is ready, so a member that the system has
// descheduled holds up only the task it holds, and no member ever waits for
// all the others.
//
// The samples are cut into blocks; each block's per-sample results live in
// one of `slots` buffers (block b in slot b % slots). The tasks of block b:
//   terms(b, s)     share s of the block's samples: their loss terms and
//                   gradient weights, into the block's buffers;
//   gradient(b, r)  the whole block added onto feature range r of the
//                   gradient, samples in increasing order;
//   loss(b)         the block's loss terms added onto the loss sum in order.
// The edges, which are all the schedule promises:
//   terms(b, s)     after every gradient(b - slots, r) and loss(b - slots)
//                   (they are done reading the slot);
//   gradient(b, r)  after every terms(b, s) and after gradient(b - 1, r);
//   loss(b)         after every terms(b, s) and after loss(b - 1).
// So each feature range's gradient sums and the loss sum are each one chain
// over the blocks in order, and within a block over the samples in order:
// the one-thread order, for any team size and any member taking any task.
//
// Member 0 asks the stop check after every task it runs and whenever it
// wakes from a wait for the others; the end of a pass is the engine's.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "solver/schedule/flow.hpp"
#include "solver/schedule/team.hpp"
#include "solver/stop_check.hpp"

namespace kelvane::internal {

// The work inside the tasks; it knows nothing of threads.
class ShareTasks {
 public:
  virtual void terms(std::size_t block, int share) = 0;
  virtual void gradient(std::size_t block, int range) = 0;
  virtual void loss(std::size_t block) = 0;

 protected:
  ~ShareTasks() = default;
};

struct ShareShape {
  std::size_t blocks;
  int shares;  // terms tasks per block
  int ranges;  // gradient chains; 0 when a pass takes no gradient
  bool withLoss;
  int slots;  // buffers of per-sample results, >= 1
};

class AnyMemberClaim final : public Flow {
 public:
  // Room for passes of up to maxBlocks blocks and maxRanges ranges.
  AnyMemberClaim(Team& team, std::size_t maxBlocks, int maxRanges);

  // Runs every task of one pass on `members` members (fewer when the
  // system gives no more threads). Returns false when `stop` ended it.
  bool run(const ShareShape& shape, ShareTasks& tasks, const StopCheck& stop, int members);

 private:
  PassSize sizeFor(int members) const override;
  void startPass() override;
  void serve(int member) override;
  bool takeChainTask(int chain);
  bool takeTermsTask();
  bool takeAnyTask(int member);

  ShareShape shape_{};
  ShareTasks* tasks_ = nullptr;
  std::unique_ptr<std::atomic<int>[]> termsDone_;   // per block: shares done
  std::unique_ptr<std::atomic<int>[]> chainsDone_;  // per block: chains past it
  alignas(64) std::atomic<std::size_t> nextTerms_{0};  // block * shares + share
};

}  // namespace kelvane::internal
