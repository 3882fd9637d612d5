#include "solver/schedule/team.hpp"

#include <cstddef>

#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
#include <immintrin.h>
#define KELVANE_CPU_RELAX() _mm_pause()
#elif defined(__aarch64__) && (defined(__GNUC__) || defined(__clang__))
#define KELVANE_CPU_RELAX() asm volatile("yield")
#else
#define KELVANE_CPU_RELAX() ((void)0)
#endif

namespace kelvane::internal {

Team::Team(int size) : expected_(size > 1 ? size : 1) {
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
    return stopAtLastMeeting_.load();
  }
  // Spin briefly (the usual wait is a few microseconds), then give the core
  // away: on a busy machine the member being waited for may need it.
  for (int spins = 0; meeting_.load() == meeting; ++spins) {
    if (spins < 4096) {
      KELVANE_CPU_RELAX();
    } else {
      std::this_thread::yield();
    }
  }
  return stopAtLastMeeting_.load();
}

}  // namespace kelvane::internal
