// Internal: how many threads a run takes, and how many of them each pass
// runs on. Every count is made here, and the choice of a pass's form in
// budgeted_pass.hpp; the bits are the same whatever they are, so only the
// time depends on them.
//
//   - The team: one member for every 2^16 units of work in a step (a unit
//     an entry of X or a 64th of a sample's exp and log calls, times the
//     settings of a sweep), at most the threads asked for and the CPUs the
//     process may use (usable_cpus.hpp). Below that a member's share of a
//     step is a few tens of microseconds, which the hand-offs would eat.
//   - A job of the team: no more members than the CPUs other programs leave
//     free (freeCpus), so that a busy machine does not queue the team's
//     threads behind theirs; a pass: no more than it has tasks side by side.
#pragma once

#include <chrono>
#include <cstdint>

#include "solver/data_set.hpp"
#include "solver/schedule/team.hpp"

namespace kelvane {

// The one rule from a caller's ask to a run's team: the threads a run of
// `settings` settings (1 for a single run, K for a sweep) on n samples with
// storedEntries entries of X may take when it may use maxThreads: one for
// every 2^16 units of work in a step (above), and never more than the CPUs
// the process may run on (its affinity mask and cgroup CPU quota). Each
// pass then uses no more of them than MemberBudget gives.
int threadsFor(int maxThreads, std::int64_t n, std::int64_t storedEntries,
               std::int64_t settings = 1);

}  // namespace kelvane

namespace kelvane::internal {

// The team's size for `settings` settings on n samples with storedEntries
// entries of X, when maxThreads are asked for and `usable` CPUs may be used.
int teamSizeGiven(int maxThreads, std::int64_t n, std::int64_t storedEntries,
                  std::int64_t settings, int usable);

// Members a job of a team of `size` may use when freeCpus CPUs are free.
int membersGiven(int size, int freeCpus);

// Members a pass takes: no more than its tasks side by side, nor than the
// members its budget gives now (MemberBudget::members), nor than the team.
int membersForTasks(int size, int tasksSideBySide, int membersNow);

// How many members a team's jobs may use, pass by pass: all of the team,
// or with followLoad no more than the CPUs free of other programs' threads
// (freeCpus, with the team's members that are awake counted as its own),
// looked at again at most once a millisecond; and no more than a cap.
// Asked by member 0 between jobs.
class MemberBudget {
 public:
  MemberBudget(Team& team, bool followLoad);

  Team& team() const { return team_; }
  int members();
  // No more than `most` members (at least one) for the jobs that follow,
  // until the cap is changed; team().size() lifts it.
  void cap(int most);

 private:
  Team& team_;
  bool followLoad_;
  int free_;  // members()'s last look, and when it was taken
  std::chrono::steady_clock::time_point lookedAt_{};
  int usable_ = 0;  // usableCpus(), counted at the first look
  int cap_;
};

// Entries of X a data set stores.
std::int64_t storedEntries(const DataSet& data);

// Units of work in a step (above).
double stepWork(std::int64_t n, std::int64_t storedEntries, std::int64_t settings);

}  // namespace kelvane::internal
