#include "solver/schedule/team.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>

#include "solver/kernels/blocking.hpp"

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#include <signal.h>
#endif
#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif
#include <cstdio>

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

// Names the calling thread "kelvane<member>" while it lives, so that the
// team shows as the module's own in top -H, a debugger or a crash report,
// and apart from the host's threads. On Linux the thread takes back the
// name it was born with before it ends: for a moment after join() returns,
// a thread that has ended can still be listed in /proc, and it should not
// be counted as one of the team's then.
class MemberName {
 public:
  explicit MemberName(int member) {
    char name[16] = {};  // Linux's limit, with the NUL; "kelvane1024" fits
    std::snprintf(name, sizeof name, "kelvane%d", member);
#if defined(__linux__)
    named_ = pthread_getname_np(pthread_self(), bornAs_, sizeof bornAs_) == 0 &&
             pthread_setname_np(pthread_self(), name) == 0;
#elif defined(_WIN32)
    // SetThreadDescription exists from Windows 10 (1607) on, and MinGW's
    // headers need not declare it: looked up, and skipped where missing.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    const auto set = reinterpret_cast<SetDescription>(reinterpret_cast<void (*)()>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (set != nullptr) {
      wchar_t wide[16];
      for (int c = 0; c < 16; ++c) wide[c] = static_cast<wchar_t>(name[c]);
      set(GetCurrentThread(), wide);
    }
#endif
  }
  ~MemberName() {
#if defined(__linux__)
    if (named_) pthread_setname_np(pthread_self(), bornAs_);
#endif
  }
  MemberName(const MemberName&) = delete;
  MemberName& operator=(const MemberName&) = delete;

 private:
#if defined(__linux__)
  char bornAs_[16] = "";
  bool named_ = false;
#endif
};

}  // namespace

Team::Team(int size)
    : size_(std::max(size, 1)),
      spinMicros_(kFirstSpinMicros),
      spinFloorMicros_(kShortestSpinMicros) {}

int Team::startMembers(int members) {
  members = std::clamp(members, 1, size_);
  if (static_cast<int>(workers_.size()) + 1 >= members) return members;
  const SignalsBlocked blockedWhileStarting;
  try {
    workers_.reserve(static_cast<std::size_t>(size_ - 1));
    // New members wait for the job after the last one started.
    const std::uint64_t seen = started_.load();
    while (static_cast<int>(workers_.size()) + 1 < members) {
      const int member = static_cast<int>(workers_.size()) + 1;
      workers_.emplace_back(&Team::serve, this, member, seen);
    }
  } catch (...) {
    // No memory or no more threads: run with the members there are.
  }
  return static_cast<int>(workers_.size()) + 1;
}

int Team::awakeMembers() const {
  const int awake = static_cast<int>(workers_.size()) - jobs_.sleepers.load() -
                    progress_.sleepers.load();
  return std::max(awake, 0);
}

namespace {

std::uint64_t nextStart(std::uint64_t started, int members) {
  return ((started >> 32) + 1) << 32 | static_cast<std::uint32_t>(members);
}

}  // namespace

Team::~Team() {
  job_ = nullptr;
  started_.store(nextStart(started_.load(), size_));
  jobs_.raise();
  for (std::thread& worker : workers_) worker.join();
}

void Team::run(const std::function<void(int)>& job, int members) {
  members = std::clamp(members, 1, static_cast<int>(workers_.size()) + 1);
  if (members == 1) {
    job(0);
    return;
  }
  job_ = &job;
  spinFloorMicros_.store(ownCpus_ ? kQuietSpinMicros : kShortestSpinMicros,
                         std::memory_order_relaxed);
  stillRunning_.store(members - 1);
  started_.store(nextStart(started_.load(), members));
  jobs_.raise();
  job(0);
  waitUntil(progress_, [this] { return stillRunning_.load() == 0; });
}

void Team::serve(int member, std::uint64_t seen) {
  const MemberName name(member);
  bool inLastJob = true;
  for (;;) {
    // A member left out of the last job is likely left out of the next
    // too: it sleeps at once rather than spin on a CPU others could use.
    waitUntil(jobs_, [&] { return started_.load() != seen; }, inLastJob);
    seen = started_.load();
    inLastJob = member < static_cast<int>(seen & 0xffffffffu);
    if (!inLastJob) continue;
    const std::function<void(int)>* job = job_;
    if (job == nullptr) return;
    (*job)(member);
    if (stillRunning_.fetch_sub(1) == 1) progress_.raise();
  }
}

template <class Ready>
void Team::waitUntil(Signal& signal, Ready ready, bool spin) {
  for (;;) {
    const unsigned seen = signal.count.load();
    if (ready()) return;
    signal.waitPast(seen, spin ? &spinMicros_ : nullptr,
                    spinFloorMicros_.load(std::memory_order_relaxed));
  }
}

void Team::Signal::raise() {
  ++count;
  if (sleepers.load() > 0) {
    const std::lock_guard<std::mutex> lock(mutex);
    woken.notify_all();
  }
}

// Spin first (a signal usually comes within microseconds), then sleep until
// raised. How long to spin adapts within the run: a wait that ends while
// spinning lengthens it, one that has to sleep halves it; it is never
// shorter than floorMicros.
void Team::Signal::waitPast(unsigned seen, std::atomic<int>* spinMicros, int floorMicros,
                            std::chrono::microseconds sleepAtMost) {
  if (spinMicros != nullptr) {
    const auto start = std::chrono::steady_clock::now();
    const int adapted = spinMicros->load();
    // A bounded wait spins no longer than its bound, and leaves the
    // adapted length alone when it ends by the bound. One that spun to its
    // bound is over: sleeping on after it would put a wake-up (tens of
    // microseconds, more on a virtual CPU that went idle) on the path of
    // work that is about to be taken.
    const bool bounded = sleepAtMost != std::chrono::microseconds::max();
    const int spinFor = bounded ? static_cast<int>(std::min<std::int64_t>(
                                      std::max(adapted, floorMicros), sleepAtMost.count()))
                                : std::max(adapted, floorMicros);
    for (unsigned spins = 1;; ++spins) {
      if (count.load() != seen) {
        if (adapted < kLongestSpinMicros) spinMicros->store(adapted + 2);
        return;
      }
      KELVANE_CPU_RELAX();
      if (spins % 32 == 0 &&
          std::chrono::steady_clock::now() - start > std::chrono::microseconds(spinFor))
        break;
    }
    if (bounded) {
      if (spinFor >= sleepAtMost.count()) return;
      sleepAtMost -= std::chrono::microseconds(spinFor);
    } else if (adapted > kShortestSpinMicros) {
      spinMicros->store(adapted / 2);
    }
  }
  ++sleepers;
  {
    std::unique_lock<std::mutex> lock(mutex);
    if (sleepAtMost == std::chrono::microseconds::max()) {
      woken.wait(lock, [&] { return count.load() != seen; });
    } else {
      woken.wait_for(lock, sleepAtMost, [&] { return count.load() != seen; });
    }
  }
  --sleepers;
}

}  // namespace kelvane::internal
