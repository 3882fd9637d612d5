// Internal: the threads of one run. The calling thread is member 0; the
// others are started when a job first needs them (a run that other
// programs leave one CPU never starts them, and so never waits to join
// them) and joined by the destructor, so no thread outlives the run, on any
// path out of it (return, exception).
//
// Members that wait (for a job, for the others to finish one, or inside a
// job for work to become ready) spin for a few microseconds and then sleep
// until another member signals progress: a member that is not running, or
// a machine busy with other programs, is never waited on by spinning.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvane::internal {

// The first exception a job's members throw, kept for the calling thread to
// rethrow once every member has stopped.
class FirstException {
 public:
  void clear() { error_ = nullptr; }  // before the members start
  void keepCurrent() {                // in a member's catch block
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!error_) error_ = std::current_exception();
  }
  void rethrowIfAny() const {  // after they have all stopped
    if (error_) std::rethrow_exception(error_);
  }

 private:
  std::mutex mutex_;
  std::exception_ptr error_;
};

class Team {
 public:
  // A team of up to `size` members (a team of any size computes the same
  // bits). How many a job runs on is its caller's to say (thread_budget.hpp).
  explicit Team(int size);
  ~Team();
  Team(const Team&) = delete;
  Team& operator=(const Team&) = delete;

  int size() const { return size_; }

  // The members that are started and not asleep, this thread not counted:
  // the team's own share of the CPUs that are busy now.
  int awakeMembers() const;

  // Whether a job's members have CPUs of their own, which the budget knows:
  // then a wait spins long through the gaps between a job's tasks, since it
  // takes a CPU from nobody and saves a wake-up per task.
  void setOwnCpus(bool ownCpus) { ownCpus_ = ownCpus; }

  // Starts the threads that members 1 .. members-1 need and have not got;
  // returns how many members there are now (fewer when the system gives no
  // more threads). Called by member 0 between jobs.
  int startMembers(int members);

  // Runs job(member) on members 0 .. members-1 (at most startMembers()'s
  // count; at least this thread, member 0), and returns when all of them
  // have returned from it. The other members are neither woken for it nor
  // waited for. The job must not throw.
  void run(const std::function<void(int member)>& job, int members);

  // A count that signalProgress() raises. Read it, check for work, and if
  // there is none, waitForProgress(with what was read): no signal between
  // the read and the wait is missed.
  unsigned progress() const { return progress_.count.load(); }
  void waitForProgress(unsigned seen) {
    progress_.waitPast(seen, &spinMicros_, spinFloorMicros_.load(std::memory_order_relaxed));
  }
  // The same, but a sleep ends after sleepAtMost even with no signal: for
  // a member that must look again at work that becomes its to take by time
  // alone.
  void waitForProgress(unsigned seen, std::chrono::microseconds sleepAtMost) {
    progress_.waitPast(seen, &spinMicros_, spinFloorMicros_.load(std::memory_order_relaxed),
                       sleepAtMost);
  }
  void signalProgress() { progress_.raise(); }

 private:
  // A count that waits spin on and then sleep on; raise() wakes those
  // asleep. Members between jobs wait on one, members in a job on another,
  // so that the many signals within a job never wake members left out of
  // it.
  struct Signal {
    std::atomic<unsigned> count{0};
    std::atomic<int> sleepers{0};
    std::mutex mutex;
    std::condition_variable woken;

    void raise();
    // spinMicros null: straight to sleep. Spins at least floorMicros;
    // sleeps no longer than sleepAtMost.
    void waitPast(unsigned seen, std::atomic<int>* spinMicros, int floorMicros,
                  std::chrono::microseconds sleepAtMost = std::chrono::microseconds::max());
  };

  void serve(int member, std::uint64_t seen);
  template <class Ready>
  void waitUntil(Signal& signal, Ready ready, bool spin = true);

  int size_ = 1;
  bool ownCpus_ = false;  // setOwnCpus()
  Signal progress_;  // within a job: a task done, a member done
  Signal jobs_;      // between jobs: a job started, or the team ends
  std::atomic<int> spinMicros_;  // see Signal::waitPast()
  // The least a wait spins in the current job: long when the job's members
  // have CPUs of their own (setOwnCpus()), short otherwise.
  std::atomic<int> spinFloorMicros_;
  // The job count in the high half, the members the last job runs on in
  // the low half: read at once, so a member that wakes late for a job it
  // is not in never mistakes the next job's members for that one's.
  std::atomic<std::uint64_t> started_{0};
  std::atomic<int> stillRunning_{0};
  const std::function<void(int)>* job_ = nullptr;  // null: the team ends
  std::vector<std::thread> workers_;
};

}  // namespace kelvane::internal
