#include "solver/schedule/team.hpp"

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

// How long a member waits actively at a meeting before it sleeps.
constexpr int kSpins = 4096;
constexpr int kYields = 64;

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
  // Spin briefly (the usual wait is a few microseconds), then yield, then
  // sleep until woken: on a busy machine the member being waited for may
  // need this core, and must not wait behind spinning members.
  for (int spins = 0; spins < kSpins + kYields; ++spins) {
    if (meeting_.load() != meeting) return stopAtLastMeeting_.load();
    if (spins < kSpins) {
      KELVANE_CPU_RELAX();
    } else {
      std::this_thread::yield();
    }
  }
  ++sleepers_;
  {
    std::unique_lock<std::mutex> lock(sleepMutex_);
    woken_.wait(lock, [&] { return meeting_.load() != meeting; });
  }
  --sleepers_;
  return stopAtLastMeeting_.load();
}

}  // namespace kelvane::internal
