#include "solver/schedule/task_flow.hpp"

#include <algorithm>


namespace kelvane::internal {

TaskFlow::TaskFlow(Team& team, std::size_t maxBlocks, int maxRanges)
    : team_(team),
      chain_(new Chain[static_cast<std::size_t>(maxRanges) + 1]),
      termsDone_(new std::atomic<int>[maxBlocks]),
      chainsDone_(new std::atomic<int>[maxBlocks]),
      end_(team) {}

bool TaskFlow::run(const TaskFlowShape& shape, TaskFlowTasks& tasks, const StopCheck& stop,
                   int members) {
  if (!end_.begin(stop)) return false;
  shape_ = shape;
  tasks_ = &tasks;
  chains_ = shape.ranges + (shape.withLoss ? 1 : 0);
  for (std::size_t b = 0; b < shape.blocks; ++b) {
    termsDone_[b].store(0, std::memory_order_relaxed);
    chainsDone_[b].store(0, std::memory_order_relaxed);
  }
  for (int c = 0; c < chains_; ++c) chain_[c].state.store(0, std::memory_order_relaxed);
  nextTerms_.store(0, std::memory_order_relaxed);
  const std::size_t tasksPerBlock = static_cast<std::size_t>(shape.shares + chains_);
  tasksLeft_.store(shape.blocks * tasksPerBlock, std::memory_order_relaxed);
  if (tasksLeft_.load() == 0) return true;
  members_ = team_.startMembers(members);
  // One pointer: small enough for std::function to hold without allocating.
  team_.run([this](int m) { member(m); }, members_);
  return end_.end();
}

void TaskFlow::member(int member) {
  if (member >= members_) return;
  bool woke = false;
  for (;;) {
    const unsigned seen = team_.progress();
    if (end_.abandoned()) return;
    bool ran = false;
    try {
      ran = takeAnyTask(member);
      // The calling thread answers the stop check after every task it runs
      // and every time it wakes, so that it keeps asking while the others
      // take the tasks.
      if ((ran || woke) && end_.stopAsked(member)) return;
    } catch (...) {
      end_.fail();
      return;
    }
    if (ran) continue;
    if (tasksLeft_.load() == 0) return;
    team_.waitForProgress(seen);
    woke = true;
  }
}

// Gradient chains first, each member starting from its own range (its part
// of g, and of each block's X, stays in its core's cache), then the loss
// chain, then the next block's terms.
bool TaskFlow::takeAnyTask(int member) {
  const int ranges = shape_.ranges;
  if (ranges > 0) {
    const int first = member * ranges / members_;
    for (int k = 0; k < ranges; ++k)
      if (takeChainTask((first + k) % ranges)) return true;
  }
  if (shape_.withLoss && takeChainTask(ranges)) return true;
  return takeTermsTask();
}

bool TaskFlow::takeChainTask(int chain) {
  std::atomic<std::size_t>& state = chain_[chain].state;
  std::size_t now = state.load(std::memory_order_acquire);
  if (now % 2 == 1) return false;  // held
  const std::size_t block = now / 2;
  if (block >= shape_.blocks) return false;
  if (termsDone_[block].load(std::memory_order_acquire) < shape_.shares) return false;
  if (!state.compare_exchange_strong(now, now + 1, std::memory_order_acq_rel)) return false;
  if (chain < shape_.ranges) {
    tasks_->gradient(block, chain);
  } else {
    tasks_->loss(block);
  }
  state.store(2 * (block + 1), std::memory_order_release);
  chainsDone_[block].fetch_add(1, std::memory_order_acq_rel);
  finishTask();
  return true;
}

bool TaskFlow::takeTermsTask() {
  const auto shares = static_cast<std::size_t>(shape_.shares);
  const auto slots = static_cast<std::size_t>(shape_.slots);
  std::size_t next = nextTerms_.load();
  for (;;) {
    if (next >= shape_.blocks * shares) return false;
    const std::size_t block = next / shares;
    if (chains_ > 0 && block >= slots &&
        chainsDone_[block - slots].load(std::memory_order_acquire) < chains_)
      return false;  // its slot is still being read
    if (nextTerms_.compare_exchange_weak(next, next + 1)) break;
  }
  const std::size_t block = next / shares;
  tasks_->terms(block, static_cast<int>(next % shares));
  termsDone_[block].fetch_add(1, std::memory_order_acq_rel);
  finishTask();
  return true;
}

void TaskFlow::finishTask() {
  tasksLeft_.fetch_sub(1);
  team_.signalProgress();
}

}  // namespace kelvane::internal
