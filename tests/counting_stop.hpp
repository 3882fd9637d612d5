// A stop check for the tests: it counts its polls and says stop from poll
// number stopAt on (never while stopAt <= 0), or throws at it with
// throwInstead. Polls from any thread but the one that built it are
// counted apart, and fail the test: a run must ask only from its calling
// thread, the one that may touch the host.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <thread>

#include "solver/stop_check.hpp"

namespace teststop {

struct CountingStop {
  CountingStop() = default;
  explicit CountingStop(std::int64_t stopAtPoll) : stopAt(stopAtPoll) {}
  ~CountingStop() { EXPECT_EQ(0, offThread.load()) << "polled off the calling thread"; }

  kelvane::StopCheck check() {
    return {[](void* context) {
              auto& s = *static_cast<CountingStop*>(context);
              if (std::this_thread::get_id() != s.caller) {
                ++s.offThread;
                return false;
              }
              ++s.polls;
              if (s.stopAt <= 0 || s.polls < s.stopAt) return false;
              if (s.polls == s.stopAt && s.throwInstead) throw std::runtime_error("interrupted");
              return true;
            },
            this};
  }

  std::int64_t polls = 0;
  std::int64_t stopAt = -1;
  bool throwInstead = false;
  std::thread::id caller = std::this_thread::get_id();
  std::atomic<int> offThread{0};
};

}  // namespace teststop
