// A caller's way to end a run early, for instance when the user presses
// Ctrl+C. The run asks it between steps and, within a step, after every
// block of about kPollElements entries of X, so that a large run answers
// within milliseconds. `requested` returns true to end the run; it may also
// throw, since the run holds nothing that unwinding does not release.
#pragma once

#include <cstdint>

namespace kelvane {

struct StopCheck {
  bool (*requested)(void* context) = nullptr;
  void* context = nullptr;

  bool operator()() const { return requested != nullptr && requested(context); }
};

// Entries of X between two polls: about a millisecond of work.
inline constexpr std::int64_t kPollElements = std::int64_t{1} << 20;

}  // namespace kelvane
