#include "solver/schedule/flow.hpp"

#include <algorithm>
#include <chrono>

namespace kelvane::internal {

Flow::Flow(Team& team, int maxRanges)
    : team_(team), chain_(new Chain[static_cast<std::size_t>(std::max(maxRanges, 0)) + 1]) {}

bool Flow::runPass(const StopCheck& stop, int members) {
  if (stop()) return false;  // asked before any task runs
  stop_ = &stop;
  abandoned_.store(false, std::memory_order_relaxed);
  stopped_ = false;
  error_.clear();
  members_ = team_.startMembers(members);
  const PassSize size = sizeFor(members_);
  ranges_ = size.ranges;
  chains_ = size.ranges + (size.withLoss ? 1 : 0);
  if (size.tasks == 0) return true;
  const std::int64_t now = nowNanos();
  for (int c = 0; c < chains_; ++c) {
    chain_[c].state.store(0, std::memory_order_relaxed);
    chain_[c].readySince.store(now, std::memory_order_relaxed);
  }
  startPass();
  tasksLeft_.store(size.tasks, std::memory_order_relaxed);
  // One pointer: small enough for std::function to hold without allocating.
  team_.run([this](int m) { member(m); }, members_);
  error_.rethrowIfAny();
  return !stopped_;
}

void Flow::member(int member) {
  if (member >= members_) return;
  try {
    serve(member);
  } catch (...) {
    error_.keepCurrent();
    abandon();
  }
}

bool Flow::askStop() {
  if (!(*stop_)()) return false;
  stopped_ = true;
  abandon();
  return true;
}

void Flow::abandon() {
  abandoned_.store(true);
  team_.signalProgress();
}

std::int64_t Flow::nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace kelvane::internal
