#include "solver/schedule/thread_budget.hpp"

#include <algorithm>
#include <chrono>

#include "solver/internal/count.hpp"
#include "solver/schedule/usable_cpus.hpp"

namespace kelvane::internal {
namespace {

// Units of work in a step per member: see the header.
constexpr double kWorkPerMember = 65536.0;
// A sample's exp and log calls, in entries of X.
constexpr double kSampleWork = 64.0;

}  // namespace

double stepWork(std::int64_t n, std::int64_t storedEntries, std::int64_t settings) {
  const double perSetting = static_cast<double>(std::max<std::int64_t>(storedEntries, 0)) +
                            kSampleWork * static_cast<double>(std::max<std::int64_t>(n, 0));
  return static_cast<double>(std::max<std::int64_t>(settings, 1)) * perSetting;
}

int teamSizeGiven(int maxThreads, std::int64_t n, std::int64_t storedEntries,
                  std::int64_t settings, int usable) {
  const double members = stepWork(n, storedEntries, settings) / kWorkPerMember;
  const double most = std::min<double>(maxThreads, std::max(usable, 1));
  return static_cast<int>(std::max(1.0, std::min(most, members)));
}

int membersGiven(int size, int freeCpus) { return std::clamp(freeCpus, 1, std::max(size, 1)); }

int membersForTasks(int size, int tasksSideBySide, int membersNow) {
  return std::max(1, std::min({size, std::max(tasksSideBySide, 1), membersNow}));
}

MemberBudget::MemberBudget(Team& team, bool followLoad)
    : team_(team), followLoad_(followLoad), free_(team.size()), cap_(team.size()) {
  team.setOwnCpus(followLoad);  // a job then never takes more members than free CPUs
}

int MemberBudget::members() {
  if (!followLoad_ || team_.size() == 1) return cap_;
  const auto now = std::chrono::steady_clock::now();
  if (now - lookedAt_ >= std::chrono::milliseconds(1)) {
    lookedAt_ = now;
    if (usable_ == 0) usable_ = usableCpus();
    free_ = membersGiven(team_.size(), freeCpusOf(usable_, team_.awakeMembers()));
  }
  return std::min(free_, cap_);
}

void MemberBudget::cap(int most) { cap_ = std::clamp(most, 1, team_.size()); }

std::int64_t storedEntries(const DataSet& data) {
  if (data.n <= 0) return 0;
  if (data.sparse != nullptr) return static_cast<std::int64_t>(data.sparse->columnStarts[data.n]);
  return std::int64_t{data.n} * countOrZero(data.d);
}

}  // namespace kelvane::internal

namespace kelvane {

int threadsFor(int maxThreads, std::int64_t n, std::int64_t storedEntries,
               std::int64_t settings) {
  // The CPU count is read (a few small files) only when it could matter.
  const int atMost = internal::teamSizeGiven(maxThreads, n, storedEntries, settings, maxThreads);
  return atMost > 1 ? internal::teamSizeGiven(atMost, n, storedEntries, settings,
                                              internal::usableCpus())
                    : 1;
}

}  // namespace kelvane
