// Internal: the threads of one run. The calling thread is member 0; the
// others are started by the constructor and joined by the destructor, so no
// thread outlives the run, on any path out of it (return, exception).
//
// Members meet at sync(), a barrier that also carries a stop request: when
// any member asks to stop at a meeting, every member's sync() returns true
// at that same meeting, so all leave the job together and none is left
// waiting. Jobs must not throw past a sync(); members catch and ask to stop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvane::internal {

class Team {
 public:
  // Starts size - 1 threads, or as many as the system gives (a team of any
  // size computes the same bits).
  explicit Team(int size);
  ~Team();
  Team(const Team&) = delete;
  Team& operator=(const Team&) = delete;

  int size() const { return size_; }

  // Runs job(member) on every member, this thread as member 0, and returns
  // when all of them have returned from it.
  void run(const std::function<void(int member)>& job);

  // The barrier; returns true when some member passed stop = true.
  bool sync(bool stop = false);

 private:
  void serve(int member);

  int size_ = 1;
  std::atomic<int> expected_;
  std::atomic<int> arrived_{0};
  std::atomic<unsigned> meeting_{0};
  std::atomic<bool> stopAsked_{false};
  std::atomic<bool> stopAtLastMeeting_{false};
  std::atomic<int> sleepers_{0};
  std::atomic<int> spinMicros_{1000};  // see sync()
  std::mutex sleepMutex_;
  std::condition_variable woken_;
  const std::function<void(int)>* job_ = nullptr;  // null: the team ends
  std::vector<std::thread> workers_;
};

}  // namespace kelvane::internal
