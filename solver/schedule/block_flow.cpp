#include "solver/schedule/block_flow.hpp"

#include <algorithm>
#include <chrono>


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
      block_(new BlockState[std::max<std::size_t>(maxBlocks, 1)]),
      end_(team) {}

bool BlockFlow::run(const BlockShape& shape, BlockTasks& tasks, const StopCheck& stop,
                    int members) {
  if (!end_.begin(stop)) return false;
  shape_ = shape;
  tasks_ = &tasks;
  members_ = team_.startMembers(members);
  ranges_ = std::min(shape.maxRanges, members_);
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
  team_.run([this](int m) { member(m); }, members_);
  return end_.end();
}

void BlockFlow::member(int member) {
  if (member >= members_) return;
  try {
    Held held;
    std::int64_t stalledSince = -1;  // since when nothing of the member's was ready
    for (;;) {
      const unsigned seen = team_.progress();
      if (end_.abandoned()) return;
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
      if (end_.abandoned()) return;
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
    end_.fail();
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
      if (state == ready && !end_.abandoned() && takeChain(c, block, held.buffers[h])) {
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
  end_.stopAsked(member);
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

}  // namespace kelvane::internal
