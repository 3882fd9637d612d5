#include "solver/schedule/any_member_claim.hpp"

namespace kelvane::internal {

AnyMemberClaim::AnyMemberClaim(Team& team, std::size_t maxBlocks, int maxRanges)
    : Flow(team, maxRanges),
      termsDone_(new std::atomic<int>[maxBlocks]),
      chainsDone_(new std::atomic<int>[maxBlocks]) {}

bool AnyMemberClaim::run(const ShareShape& shape, ShareTasks& tasks, const StopCheck& stop,
                         int members) {
  shape_ = shape;
  tasks_ = &tasks;
  return runPass(stop, members);
}

// Every task of every block, the terms' shares too, is the members' to take.
Flow::PassSize AnyMemberClaim::sizeFor(int) const {
  const int chains = shape_.ranges + (shape_.withLoss ? 1 : 0);
  return {shape_.ranges, shape_.withLoss,
          shape_.blocks * static_cast<std::size_t>(shape_.shares + chains)};
}

void AnyMemberClaim::startPass() {
  for (std::size_t b = 0; b < shape_.blocks; ++b) {
    termsDone_[b].store(0, std::memory_order_relaxed);
    chainsDone_[b].store(0, std::memory_order_relaxed);
  }
  nextTerms_.store(0, std::memory_order_relaxed);
}

void AnyMemberClaim::serve(int member) {
  bool woke = false;
  for (;;) {
    const unsigned seen = team().progress();
    if (abandoned()) return;
    const bool ran = takeAnyTask(member);
    // The calling thread answers the stop check after every task it runs
    // and every time it wakes, so that it keeps asking while the others
    // take the tasks.
    if ((ran || woke) && stopAsked(member)) return;
    if (ran) continue;
    if (allTasksDone()) return;
    team().waitForProgress(seen);
    woke = true;
  }
}

// Gradient chains first, each member starting from its own range (its part
// of g, and of each block's X, stays in its core's cache), then the loss
// chain, then the next block's terms.
bool AnyMemberClaim::takeAnyTask(int member) {
  const int ranges = shape_.ranges;
  if (ranges > 0) {
    const int first = member * ranges / members();
    for (int k = 0; k < ranges; ++k)
      if (takeChainTask((first + k) % ranges)) return true;
  }
  if (shape_.withLoss && takeChainTask(ranges)) return true;
  return takeTermsTask();
}

bool AnyMemberClaim::takeChainTask(int chain) {
  const std::size_t state = chainState(chain);
  if (state % 2 == 1) return false;  // held
  const std::size_t block = state / 2;
  if (block >= shape_.blocks) return false;
  if (termsDone_[block].load(std::memory_order_acquire) < shape_.shares) return false;
  if (!holdChain(chain, block)) return false;
  if (chain < shape_.ranges) {
    tasks_->gradient(block, chain);
  } else {
    tasks_->loss(block);
  }
  passChain(chain, block);
  chainsDone_[block].fetch_add(1, std::memory_order_acq_rel);
  finishTask();
  return true;
}

bool AnyMemberClaim::takeTermsTask() {
  const auto shares = static_cast<std::size_t>(shape_.shares);
  const auto slots = static_cast<std::size_t>(shape_.slots);
  std::size_t next = nextTerms_.load();
  for (;;) {
    if (next >= shape_.blocks * shares) return false;
    const std::size_t block = next / shares;
    if (chains() > 0 && block >= slots &&
        chainsDone_[block - slots].load(std::memory_order_acquire) < chains())
      return false;  // its slot is still being read
    if (nextTerms_.compare_exchange_weak(next, next + 1)) break;
  }
  const std::size_t block = next / shares;
  tasks_->terms(block, static_cast<int>(next % shares));
  termsDone_[block].fetch_add(1, std::memory_order_acq_rel);
  finishTask();
  return true;
}

}  // namespace kelvane::internal
