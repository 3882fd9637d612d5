// Benchmarks' helpers: work on several threads at once, timed from the
// moment all of them are ready, with the threads started once outside the
// timings (as a run starts its team once, not every step).
#pragma once

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace benchthreads {

// A reusable barrier for a team of `members` threads, waiting by yielding.
class Barrier {
 public:
  explicit Barrier(int members) : members_(members) {}
  void arriveAndWait() {
    const int generation = generation_.load(std::memory_order_acquire);
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == members_) {
      arrived_.store(0, std::memory_order_relaxed);
      generation_.fetch_add(1, std::memory_order_release);
      return;
    }
    while (generation_.load(std::memory_order_acquire) == generation) std::this_thread::yield();
  }

 private:
  const int members_;
  std::atomic<int> arrived_{0};
  std::atomic<int> generation_{0};
};

// Runs body(member, repeat) on `members` threads at once, `repeats` times,
// and returns the wall-clock seconds of each repeat.
template <class Body>
std::vector<double> timesOnThreads(int members, int repeats, Body body) {
  using Clock = std::chrono::steady_clock;
  Barrier barrier(members);
  std::vector<double> times;
  Clock::time_point start;
  const auto member = [&](int m) {
    for (int rep = 0; rep < repeats; ++rep) {
      barrier.arriveAndWait();
      if (m == 0) start = Clock::now();
      barrier.arriveAndWait();
      body(m, rep);
      barrier.arriveAndWait();
      if (m == 0) times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
  };
  std::vector<std::thread> team;
  for (int m = 1; m < members; ++m) team.emplace_back(member, m);
  member(0);
  for (std::thread& t : team) t.join();
  return times;
}

}  // namespace benchthreads
