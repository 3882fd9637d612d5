#include "solver/schedule/own_block_claim.hpp"

#include <algorithm>
#include <chrono>

namespace kelvane::internal {

OwnBlockClaim::OwnBlockClaim(Team& team, std::size_t maxBlocks, int maxRanges)
    : Flow(team, maxRanges), block_(new BlockState[std::max<std::size_t>(maxBlocks, 1)]) {}

bool OwnBlockClaim::run(const BlockShape& shape, BlockTasks& tasks, const StopCheck& stop,
                        int members) {
  shape_ = shape;
  tasks_ = &tasks;
  return runPass(stop, members);
}

// A range for each member at most; the chain tasks are the members' to
// take, each block's terms its owner's.
Flow::PassSize OwnBlockClaim::sizeFor(int members) const {
  const int ranges = std::min(shape_.maxRanges, members);
  const int chains = ranges + (shape_.withLoss ? 1 : 0);
  return {ranges, shape_.withLoss, shape_.blocks * static_cast<std::size_t>(chains)};
}

void OwnBlockClaim::startPass() {
  for (std::size_t b = 0; b < shape_.blocks; ++b) {
    block_[b].buffers.store(-1, std::memory_order_relaxed);
    block_[b].termsDoneAt.store(-1, std::memory_order_relaxed);
  }
  nextBlock_.store(0, std::memory_order_relaxed);
}

void OwnBlockClaim::serve(int member) {
  Held held;
  std::int64_t stalledSince = -1;  // since when nothing of the member's was ready
  for (;;) {
    const unsigned seen = team().progress();
    if (abandoned()) return;
    std::int64_t lateIn = -1;
    if (held.count == 0) {
      if (claimBlock(member, held)) continue;
      // No block left to claim: take over late tasks until all are done.
      if (allTasksDone()) return;
      if (takeOverLateTask(&lateIn)) {
        stopAsked(member);
      } else {
        wait(member, seen, lateIn);
      }
      continue;
    }
    if (runReadyChains(member, held)) {
      stalledSince = -1;
      continue;
    }
    if (abandoned()) return;
    if (held.count == 0) continue;
    if (takeOverLateTask(&lateIn)) {
      stopAsked(member);
      stalledSince = -1;
      continue;
    }
    // Held up: after lateNanos, read another block meanwhile.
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
}

// Claims the next block, if any is left, and reads it into a free set of
// the member's buffers.
bool OwnBlockClaim::claimBlock(int member, Held& held) {
  const std::size_t block = nextBlock_.fetch_add(1);
  if (block >= shape_.blocks) return false;
  int slot = 0;
  for (int h = 0; h < held.count; ++h)
    if (held.buffers[h] == member * kBlockSlots + slot) ++slot;
  const int buffers = member * kBlockSlots + slot;
  tasks_->terms(block, buffers);
  block_[block].buffers.store(buffers, std::memory_order_relaxed);
  block_[block].termsDoneAt.store(nowNanos(), std::memory_order_release);
  team().signalProgress();  // its tasks may be late for another member already
  held.block[held.count] = block;
  held.buffers[held.count] = buffers;
  ++held.count;
  stopAsked(member);
  return true;
}

// The chain tasks of the member's blocks that are ready, each as soon as
// its chain reaches the block: the loss chain first (short, and the next
// block's waits on it), then the ranges in order. Blocks whose chains are
// all past them are let go. Returns whether it ran any.
bool OwnBlockClaim::runReadyChains(int member, Held& held) {
  bool ran = false;
  int kept = 0;
  for (int h = 0; h < held.count; ++h) {
    const std::size_t block = held.block[h];
    const std::size_t ready = 2 * block, past = 2 * (block + 1);
    int left = 0;
    for (int k = 0; k < chains(); ++k) {
      const int c = withLoss() ? (k == 0 ? ranges() : k - 1) : k;
      const std::size_t state = chainState(c);
      if (state >= past) continue;  // done, maybe by another member
      if (state == ready && !abandoned() && takeChain(c, block, held.buffers[h])) {
        ran = true;
        stopAsked(member);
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

bool OwnBlockClaim::takeChain(int chain, std::size_t block, int buffers) {
  if (!holdChain(chain, block)) return false;
  if (chain < ranges()) {
    tasks_->gradient(block, chain, ranges(), buffers);
  } else {
    tasks_->loss(block, buffers);
  }
  markChainReady(chain, nowNanos());
  passChain(chain, block);
  finishTask();
  return true;
}

// A chain task that has been ready for kLateNanos without its block's
// owner taking it. Else *lateIn says in how many nanoseconds the first
// ready task becomes late (-1: none is ready).
bool OwnBlockClaim::takeOverLateTask(std::int64_t* lateIn) {
  const std::int64_t now = nowNanos();
  for (int c = 0; c < chains(); ++c) {
    const std::size_t state = chainState(c);
    if (state % 2 == 1) continue;
    const std::size_t block = state / 2;
    if (block >= shape_.blocks) continue;
    const std::int64_t termsDone = block_[block].termsDoneAt.load(std::memory_order_acquire);
    if (termsDone < 0) continue;
    const std::int64_t readySince = std::max(termsDone, chainReadySince(c));
    if (now - readySince < shape_.lateNanos) {
      const std::int64_t in = shape_.lateNanos - (now - readySince);
      if (*lateIn < 0 || in < *lateIn) *lateIn = in;
      continue;
    }
    if (takeChain(c, block, block_[block].buffers.load(std::memory_order_relaxed))) return true;
  }
  return false;
}

// Every change that makes a task ready signals progress; only a task's
// becoming late comes with no signal, so a sleep ends when the first ready
// task would become late. Member 0 asks the stop check when it wakes.
void OwnBlockClaim::wait(int member, unsigned seen, std::int64_t lateIn) {
  if (lateIn >= 0) {
    team().waitForProgress(seen, std::chrono::microseconds(lateIn / 1000 + 1));
  } else {
    team().waitForProgress(seen);
  }
  stopAsked(member);
}

}  // namespace kelvane::internal
