// A stop check for the flows' tests: it ends a pass at its stopAt-th poll
// and counts the polls made on any thread but the one that built it.
#pragma once

#include <atomic>
#include <thread>

#include "solver/stop_check.hpp"

namespace testflow {

struct CountingStop {
  explicit CountingStop(int stopAtPoll) : stopAt(stopAtPoll) {}

  kelvane::StopCheck check() {
    return {[](void* context) {
              auto& s = *static_cast<CountingStop*>(context);
              if (std::this_thread::get_id() != s.caller) ++s.offThread;
              return ++s.polls >= s.stopAt;
            },
            this};
  }

  int polls = 0;
  int stopAt;
  std::thread::id caller = std::this_thread::get_id();
  std::atomic<int> offThread{0};
};

}  // namespace testflow
