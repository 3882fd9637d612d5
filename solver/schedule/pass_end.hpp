// Internal: how a pass on a team ends, for both engines (block_flow.hpp and
// task_flow.hpp). Member 0, the calling thread, is the only one that asks
// the stop check; a stop, or an exception in any member or in the check,
// abandons the pass for every member; once all have left it, the caller
// gets the first exception, or whether the pass ran to its end.
#pragma once

#include <atomic>

#include "solver/schedule/team.hpp"
#include "solver/stop_check.hpp"

namespace kelvane::internal {

class PassEnd {
 public:
  explicit PassEnd(Team& team) : team_(team) {}

  // Before the members start: asks the check once, so that a pass asked to
  // stop runs no task (false: not to be run).
  bool begin(const StopCheck& stop) {
    if (stop()) return false;
    stop_ = &stop;
    abandoned_.store(false, std::memory_order_relaxed);
    stopped_ = false;
    error_.clear();
    return true;
  }

  // Whether a member should leave the pass: it was stopped or failed.
  bool abandoned() const { return abandoned_.load(); }

  // Member 0 asks the check (other members ask nothing, and member 0 no
  // more once stopped); true when it said stop, which abandons the pass.
  bool stopAsked(int member) {
    if (member != 0 || stopped_) return false;
    if (!(*stop_)()) return false;
    stopped_ = true;
    abandon();
    return true;
  }

  // In a member's catch block: keeps the exception if it is the first.
  void fail() {
    error_.keepCurrent();
    abandon();
  }

  // Once every member has left: rethrows the first exception; else false
  // when the check stopped the pass.
  bool end() const {
    error_.rethrowIfAny();
    return !stopped_;
  }

 private:
  void abandon() {
    abandoned_.store(true);
    team_.signalProgress();
  }

  Team& team_;
  const StopCheck* stop_ = nullptr;
  std::atomic<bool> abandoned_{false};
  bool stopped_ = false;  // member 0 only
  FirstException error_;
};

}  // namespace kelvane::internal
