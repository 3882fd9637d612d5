#include "solver/schedule/team.hpp"

#include <chrono>
#include <cstddef>

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#include <signal.h>
#endif

#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
#include <immintrin.h>
#define KELVANE_CPU_RELAX() _mm_pause()
#elif defined(__aarch64__) && (defined(__GNUC__) || defined(__clang__))
#define KELVANE_CPU_RELAX() asm volatile("yield")
#else
#define KELVANE_CPU_RELAX() ((void)0)
#endif

namespace kelvane::internal {

namespace {

// The range of how long a member spins at a meeting before it yields its
// core (for four times as long) and then sleeps until woken.
constexpr std::chrono::microseconds kShortestSpin{20};
constexpr std::chrono::microseconds kLongestSpin{1000};

#if defined(__unix__) || defined(__APPLE__)
// Blocks every signal on this thread while it lives, so that the threads it
// starts are born with them blocked: a host's signals (Ctrl+C is SIGINT)
// then reach the host's own threads, never a worker.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &saved_);
  }
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

 private:
  sigset_t saved_;
};
#else
struct SignalsBlocked {};  // no POSIX signals to keep from the workers
#endif

}  // namespace

Team::Team(int size) : expected_(size > 1 ? size : 1) {
  const SignalsBlocked blockedWhileStarting;
  try {
    workers_.reserve(static_cast<std::size_t>(expected_.load() - 1));
    for (int member = 1; member < expected_.load(); ++member)
      workers_.emplace_back(&Team::serve, this, member);
  } catch (...) {
    // No memory or no more threads: run with the members there are.
  }
  size_ = static_cast<int>(workers_.size()) + 1;
  // Members that already wait read the count after arriving; until now it
  // was the larger count asked for, so none of them could have taken itself
  // for the last to arrive.
  expected_.store(size_);
}

Team::~Team() {
  job_ = nullptr;
  if (!workers_.empty()) sync();
  for (std::thread& worker : workers_) worker.join();
}

void Team::run(const std::function<void(int)>& job) {
  job_ = &job;
  if (!workers_.empty()) sync();  // start
  job(0);
  if (!workers_.empty()) sync();  // every member is done
}

void Team::serve(int member) {
  for (;;) {
    sync();
    const std::function<void(int)>* job = job_;
    if (job == nullptr) return;
    (*job)(member);
    sync();
  }
}

bool Team::sync(bool stop) {
  if (stop) stopAsked_.store(true);
  const unsigned meeting = meeting_.load();
  if (arrived_.fetch_add(1) + 1 == expected_.load()) {
    arrived_.store(0);
    stopAtLastMeeting_.store(stopAsked_.exchange(false));
    meeting_.store(meeting + 1);
    if (sleepers_.load() > 0) {
      const std::lock_guard<std::mutex> lock(sleepMutex_);
      woken_.notify_all();
    }
    return stopAtLastMeeting_.load();
  }
  // Spin first (a meeting usually comes within microseconds), then yield,
  // then sleep until woken. How long to spin adapts within the run: a wait
  // that ends while spinning lengthens it, one that has to sleep halves it,
  // so that members do not burn cores that the member being waited for (or
  // another program) needs when the machine is busy.
  const auto start = std::chrono::steady_clock::now();
  const std::chrono::microseconds spinFor{spinMicros_.load()};
  for (unsigned spins = 1;; ++spins) {
    if (meeting_.load() != meeting) {
      if (spinFor < kLongestSpin) spinMicros_.store(static_cast<int>(spinFor.count()) + 10);
      return stopAtLastMeeting_.load();
    }
    if (spins % 64 != 0) {
      KELVANE_CPU_RELAX();
      continue;
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    if (waited > 4 * spinFor) break;
    if (waited > spinFor) std::this_thread::yield();
  }
  if (spinFor > kShortestSpin) spinMicros_.store(static_cast<int>(spinFor.count()) / 2);
  ++sleepers_;
  {
    std::unique_lock<std::mutex> lock(sleepMutex_);
    woken_.wait(lock, [&] { return meeting_.load() != meeting; });
  }
  --sleepers_;
  return stopAtLastMeeting_.load();
}

}  // namespace kelvane::internal
