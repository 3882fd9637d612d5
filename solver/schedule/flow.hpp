// Internal: the engine of a pass over X shared by a team. It owns what
// every shared pass has: the chains (the loss sum and each feature range of
// g, each one chain of tasks over the blocks in order), the count of tasks
// left, the stop, the abandonment of a pass and its first exception. Who
// takes which task is the claim rule's, a class derived from this one:
//   OwnBlockClaim (own_block_claim.hpp)    a member claims a whole block,
//                   reads it once and runs its chain tasks; a late one is
//                   taken over by another member;
//   AnyMemberClaim (any_member_claim.hpp)  any member takes any ready task,
//                   the terms of a block in shares.
// Either way each chain's tasks run one at a time, block after block, so
// every sum keeps the one-thread order whoever adds what.
//
// Member 0, the calling thread, is the only one that asks the stop check:
// once when a pass starts (a pass asked to stop runs no task), and then as
// the claim rule says (after every task it runs, and when it wakes). A
// stop, or an exception in any member or in the check, abandons the pass
// for every member; run() returns (or rethrows the first exception) once
// all have left it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "solver/schedule/team.hpp"
#include "solver/stop_check.hpp"

namespace kelvane::internal {

class Flow {
 public:
  Flow(const Flow&) = delete;
  Flow& operator=(const Flow&) = delete;

  // Whether the pass now running was stopped or failed: a member leaves it
  // before its next task. Public so that a pass's observers can tell the
  // tasks that began after it from those before.
  bool abandoned() const { return abandoned_.load(); }

 protected:
  // What a pass on `members` members holds, as its claim rule counts it.
  struct PassSize {
    int ranges;  // gradient chains
    bool withLoss;
    std::size_t tasks;  // every task the members take; 0: nothing to run
  };

  // Room for passes of up to maxRanges ranges.
  Flow(Team& team, int maxRanges);
  virtual ~Flow() = default;

  // Runs one pass on `members` members (fewer when the system gives no
  // more threads): each member serves until the pass is over or abandoned.
  // Returns false when the stop check ended it.
  bool runPass(const StopCheck& stop, int members);

  // The claim rule: its pass's size, its own state set for a new pass, and
  // one member's part of the pass (an exception leaving it abandons the
  // pass).
  virtual PassSize sizeFor(int members) const = 0;
  virtual void startPass() = 0;
  virtual void serve(int member) = 0;

  Team& team() const { return team_; }
  int members() const { return members_; }
  int ranges() const { return ranges_; }
  int chains() const { return chains_; }
  bool withLoss() const { return chains_ > ranges_; }

  // Chain c's state: 2 * (its next block), + 1 while a member holds it.
  std::size_t chainState(int chain) const {
    return chain_[chain].state.load(std::memory_order_acquire);
  }
  // Since when chain c has waited for its next block (steady clock, ns),
  // as far as the claim rule marks it.
  std::int64_t chainReadySince(int chain) const {
    return chain_[chain].readySince.load(std::memory_order_relaxed);
  }
  void markChainReady(int chain, std::int64_t now) {
    chain_[chain].readySince.store(now, std::memory_order_relaxed);
  }
  // Takes chain c's task for `block` if the chain is at it and free.
  bool holdChain(int chain, std::size_t block) {
    std::size_t expected = 2 * block;
    return chain_[chain].state.compare_exchange_strong(expected, expected + 1,
                                                       std::memory_order_acq_rel);
  }
  // Once the held task is done: the chain moves on to the next block (the
  // task is finished with finishTask, after what its rule records of it).
  void passChain(int chain, std::size_t block) {
    chain_[chain].state.store(2 * (block + 1), std::memory_order_release);
  }
  // After a task and all that its rule records of it, so that a member the
  // signal wakes sees it all.
  void finishTask() {
    tasksLeft_.fetch_sub(1);
    team_.signalProgress();
  }
  bool allTasksDone() const { return tasksLeft_.load() == 0; }

  // Member 0 asks the check (other members ask nothing, and member 0 no
  // more once stopped); true when it said stop, which abandons the pass.
  bool stopAsked(int member) { return member == 0 && !stopped_ && askStop(); }

  static std::int64_t nowNanos();

 private:
  struct alignas(64) Chain {
    std::atomic<std::size_t> state{0};
    std::atomic<std::int64_t> readySince{0};
  };

  void member(int member);
  bool askStop();
  void abandon();

  Team& team_;
  int ranges_ = 0;
  int chains_ = 0;   // ranges, and the loss chain when there is one
  int members_ = 0;  // members that take part
  std::unique_ptr<Chain[]> chain_;
  alignas(64) std::atomic<std::size_t> tasksLeft_{0};
  const StopCheck* stop_ = nullptr;
  std::atomic<bool> abandoned_{false};
  bool stopped_ = false;  // member 0 only
  FirstException error_;
};

}  // namespace kelvane::internal
