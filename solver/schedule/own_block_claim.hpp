// Internal: the block flow, a claim rule of the engine (flow.hpp) by which
// each block of samples is read from memory once, by the member that uses
// it. The tasks it runs are a pass's (flow_tasks.hpp: dense X's in
// dense_flow_tasks.cpp, sparse X's in sparse_flow_tasks.cpp).
//
// X's samples are cut into blocks (dense: about 512 KiB of X). A member claims a
// whole block (the next one not yet claimed) and:
//   terms(b)        reads the block once, contiguously: its margins, loss
//                   terms and gradient weights, into one of the member's
//                   own sets of buffers (a compact class is converted
//                   there first);
//   gradient(b, r)  then adds the block onto each feature range r of g in
//                   turn, while the block is still in its own cache;
//   loss(b)         and adds the block's loss terms onto the loss sum.
// The edges, which are all the flow promises:
//   gradient(b, r)  after terms(b) and after gradient(b - 1, r);
//   loss(b)         after terms(b) and after loss(b - 1);
//   terms(b')       into a set of buffers after every chain task of the
//                   block the set held last.
// So each feature range and the loss sum is one chain over the blocks in
// order, and within a block over its samples in order: the one-thread
// order, whoever adds what. A range is d / R doubles of g, cheap to hand
// from core to core; the block, the costly thing to move, stays put.
//
// A member has kBlockSlots sets of buffers (blocking.hpp). It claims its next block once
// the chains are done with its last; but when its block's chain tasks have
// not been ready for ~50 us (a member before it descheduled), it claims
// and reads another block into its other set meanwhile, so that one
// member off its CPU holds the others up by a block at most, not at once.
// A chain task whose block's owner has not taken it ~50 us after it became
// ready (the owner descheduled, or asleep) is taken by another member: the
// same task in the same order, so the same bits. Waits are short spins and
// then sleeps (team.hpp). Member 0 asks the stop check after every task it
// runs and whenever it wakes from a wait; the end of a pass is the
// engine's.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "solver/kernels/blocking.hpp"
#include "solver/schedule/flow.hpp"
#include "solver/schedule/team.hpp"
#include "solver/stop_check.hpp"

namespace kelvane::internal {

// The work inside the tasks; it knows nothing of threads. Member m's sets
// of buffers are m * kBlockSlots .. m * kBlockSlots + kBlockSlots - 1;
// terms(b, buffers) fills one, and the chain tasks of block b read the one
// its terms filled, whichever member runs them.
class BlockTasks {
 public:
  virtual void terms(std::size_t block, int buffers) = 0;
  // Range `range` of `ranges` (the count is the pass's, see BlockShape).
  virtual void gradient(std::size_t block, int range, int ranges, int buffers) = 0;
  virtual void loss(std::size_t block, int buffers) = 0;

 protected:
  ~BlockTasks() = default;
};

struct BlockShape {
  std::size_t blocks;
  int maxRanges;  // gradient chains at most (no more than the members); 0: no gradient
  bool withLoss;
  // How long a ready chain task waits for its block's owner before another
  // member takes it, and a member's own tasks stay unready before it reads
  // another block meanwhile (blocking.hpp).
  std::int64_t lateNanos = kLateNanos;
};

class OwnBlockClaim final : public Flow {
 public:
  // Room for passes of up to maxBlocks blocks and maxRanges ranges.
  OwnBlockClaim(Team& team, std::size_t maxBlocks, int maxRanges);

  // Runs every task of one pass on `members` members (fewer when the
  // system gives no more threads). Returns false when `stop` ended it.
  bool run(const BlockShape& shape, BlockTasks& tasks, const StopCheck& stop, int members);

 private:
  struct alignas(64) BlockState {
    std::atomic<int> buffers{-1};               // the set its terms filled
    std::atomic<std::int64_t> termsDoneAt{-1};  // -1: not yet
  };
  // The blocks a member holds (claimed, chains not all past them).
  struct Held {
    std::size_t block[kBlockSlots];
    int buffers[kBlockSlots];
    int count = 0;
  };

  PassSize sizeFor(int members) const override;
  void startPass() override;
  void serve(int member) override;
  bool claimBlock(int member, Held& held);
  bool runReadyChains(int member, Held& held);
  bool takeChain(int chain, std::size_t block, int buffers);
  bool takeOverLateTask(std::int64_t* lateIn);
  void wait(int member, unsigned seen, std::int64_t lateIn);

  BlockShape shape_{};
  BlockTasks* tasks_ = nullptr;
  std::unique_ptr<BlockState[]> block_;
  alignas(64) std::atomic<std::size_t> nextBlock_{0};
};

}  // namespace kelvane::internal
