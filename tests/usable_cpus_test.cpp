// The rule that caps a run's thread count: the CPUs the process may use.
// The affinity cases restrict this test's own thread (each case runs in its
// own process under CTest) and put the mask back after.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "solver/data_set.hpp"
#include "solver/schedule/thread_budget.hpp"
#include "solver/schedule/usable_cpus.hpp"

#if defined(__linux__)
#include <sched.h>
#include <unistd.h>
#endif

namespace {

using kelvane::internal::cfsQuota;
using kelvane::internal::cgroupCpuQuota;
using kelvane::internal::cpuMaxQuota;
using kelvane::internal::cpusForQuota;

// One text to parse and the CPU count it should give. A null `period` sends `quota` to cpuMaxQuota
// as a whole cpu.max line; otherwise both texts go to cfsQuota.
struct QuotaTextCase {
  const char* quota;
  const char* period;  // null: a cgroup v2 cpu.max holding `quota`
  std::optional<double> expected;
};

TEST(CgroupQuotaText, ParsesBothFormsAndTheirUnlimitedValues) {
  // The result is quota over period: 150000 / 100000 is 1.5 CPUs. A lone 50000 gives 0.5, so a
  // missing v2 period counts as 100000. Zero or negative numbers, like unreadable text, mean no
  // limit and not a limit of zero. The expected quotients are exact in binary, so comparing
  // doubles with EXPECT_EQ is sound.
  const QuotaTextCase cases[] = {
      {"max 100000\n", nullptr, std::nullopt},
      {"150000 100000\n", nullptr, 1.5},
      {"200000 100000", nullptr, 2.0},
      {"50000\n", nullptr, 0.5},  // the period left at its default
      {"", nullptr, std::nullopt},
      {"garbage", nullptr, std::nullopt},
      {"0 100000", nullptr, std::nullopt},
      {"-1\n", "100000\n", std::nullopt},
      {"400000\n", "100000\n", 4.0},
      {"25000\n", "100000\n", 0.25},
      {"100000\n", "0\n", std::nullopt},
      {"", "100000", std::nullopt},
  };
  for (const QuotaTextCase& c : cases) {
    const std::optional<double> found =
        c.period == nullptr ? cpuMaxQuota(c.quota) : cfsQuota(c.quota, c.period);
    EXPECT_EQ(c.expected, found) << "quota '" << c.quota << "' period '"
                                 << (c.period ? c.period : "(v2)") << "'";
  }
}

TEST(CgroupQuotaText, RoundsUpToWholeCpus) {
  // A fraction of a CPU still needs a thread to use it, so 1.01 becomes 2 and 14.2 becomes 15,
  // while a whole 2.0 stays 2. Even 0.01 gives 1.
  const std::pair<double, int> cases[] = {{0.01, 1}, {0.5, 1}, {1.0, 1}, {1.01, 2},
                                          {1.5, 2}, {2.0, 2}, {14.2, 15}};
  for (const auto& [quota, cpus] : cases) EXPECT_EQ(cpus, cpusForQuota(quota)) << quota;
}

#if defined(__linux__)
// A cgroup file system in a temporary folder: files written as listed.
class CgroupTree {
 public:
  CgroupTree() {
    // A writable array, because mkdtemp replaces the X's in place with the name it picked.
    char name[] = "/tmp/kelvane_cgroupXXXXXX";
    // mkdtemp returns null on failure, which leaves the root empty; the test checks for that
    // before it writes any file.
    root_ = mkdtemp(name) ? name : "";
  }
  ~CgroupTree() {
    if (!root_.empty()) std::system(("rm -rf '" + root_ + "'").c_str());
  }
  // Creates the parent folders first, since opening an ofstream does not. The slash added after
  // the root means rfind finds one even for a bare "cpu.max", whose parent is then the root
  // itself.
  void write(const std::string& file, const std::string& text) {
    const std::string path = root_ + "/" + file;
    std::system(("mkdir -p '" + path.substr(0, path.rfind('/')) + "'").c_str());
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // quota is read.
    std::ofstream(path) << text;
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

// The files to lay out, as paths below the root with their texts, and the quota expected from
// them.
struct TreeCase {
  const char* name;
  std::vector<std::pair<const char*, const char*>> files;
  // The text of the process's cgroup list, not a path to it: lines of the form
  // id:controllers:path, with "0::" for v2.
  const char* procSelfCgroup;
  std::optional<double> expected;
};

TEST(CgroupQuotaFiles, TheSmallestQuotaOfTheProcessesCgroupAndItsAncestors) {
  // With 2.0 in a and 1.5 in a/b the smaller rules, and "max" in a child leaves the parent's 2.0
  // in force. A path missing under the mount still ends at the root's own cpu.max. In the last
  // case the root has a quota, but no line names a cgroup, so it is not applied.
  const TreeCase cases[] = {
      {"v2 own cgroup", {{"job/cpu.max", "300000 100000\n"}}, "0::/job\n", 3.0},
      {"v2 unlimited", {{"job/cpu.max", "max 100000\n"}}, "0::/job\n", std::nullopt},
      {"v2 parent limits more",
       {{"a/cpu.max", "200000 100000\n"}, {"a/b/cpu.max", "max 100000\n"}},
       "0::/a/b\n", 2.0},
      {"v2 child limits more",
       {{"a/cpu.max", "800000 100000\n"}, {"a/b/cpu.max", "150000 100000\n"}},
       "0::/a/b\n", 1.5},
      {"v2 in a namespace: the path is not under the mount",
       {{"cpu.max", "100000 100000\n"}}, "0::/outside/path\n", 1.0},
      {"v2 hybrid, under unified/", {{"unified/job/cpu.max", "200000 100000\n"}},
       "1:cpu:/\n0::/job\n", 2.0},
      {"v1 cpu,cpuacct",
       {{"cpu,cpuacct/job/cpu.cfs_quota_us", "250000\n"},
        {"cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
       "4:memory:/job\n3:cpu,cpuacct:/job\n", 2.5},
      {"v1 unlimited",
       {{"cpu/cpu.cfs_quota_us", "-1\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}},
       "2:cpuacct:/\n1:cpu:/\n", std::nullopt},
      {"v1 cpuacct alone is not cpu",
       {{"cpuacct/cpu.cfs_quota_us", "100000\n"}, {"cpuacct/cpu.cfs_period_us", "100000\n"}},
       "2:cpuacct:/\n", std::nullopt},
      {"v1 quota without its period is ignored", {{"cpu/job/cpu.cfs_quota_us", "100000\n"}},
       "1:cpu:/job\n", std::nullopt},
      {"no cgroup files", {}, "0::/\n", std::nullopt},
      {"malformed lines", {{"cpu.max", "100000 100000\n"}}, "garbage\n\n0:\n", std::nullopt},
  };
  for (const TreeCase& c : cases) {
    // A new tree for each case, so that files of an earlier case cannot supply a quota to a later
    // one.
    CgroupTree tree;
    // With an empty root, write would build paths from the top of the real file system.
    ASSERT_FALSE(tree.root().empty());
    for (const auto& [file, text] : c.files) tree.write(file, text);
    EXPECT_EQ(c.expected, cgroupCpuQuota(tree.root(), c.procSelfCgroup)) << c.name;
  }
}
#endif

TEST(FreeCpus, TheRunningCountOfLoadavg) {
  // The count is the number before the slash in the fourth field: 3/512 gives 3. Without a slash
  // there is no count, whereas a count of 0 is passed on as it is.
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"0.50 0.40 0.30 3/512 4242\n", 3},
      {"15.02 14.90 12.00 16/900 1\n", 16},
      {"0.00 0.00 0.00 0/10 1", 0},
      {"0.50 0.40 0.30 3 512 4242", std::nullopt},
      {"", std::nullopt},
      {"garbage", std::nullopt},
  };
  for (const auto& [text, running] : cases)
    EXPECT_EQ(running, kelvane::internal::runningFromLoadavg(text)) << "'" << text << "'";
}

// `running` counts the calling thread too, so the others are one fewer.
struct FreeCase {
  const char* name;
  int usable, online, running, expected;
};

TEST(FreeCpus, UsableCpusLessThoseOtherRunningThreadsTake) {
  // The others fill the online CPUs first, and what is left is capped at `usable` and kept at one
  // or more. With 5 running of 15, 15 - 4 = 11 are free. Confined to 2, 10 running leave 6, capped
  // to 2, while 15 running leave 1.
  const FreeCase cases[] = {
      {"quiet machine: only the caller runs", 15, 15, 1, 15},
      {"a count of none", 15, 15, 0, 15},
      {"P - 1 busy processes on P CPUs", 15, 15, 15, 1},
      {"more busy than CPUs", 15, 15, 40, 1},
      {"a few busy", 15, 15, 5, 11},
      {"confined to 2 of 15, others fit outside the mask", 2, 15, 10, 2},
      {"confined to 2 of 15, others spill into the mask", 2, 15, 15, 1},
      {"one CPU", 1, 15, 1, 1},
  };
  for (const FreeCase& c : cases)
    EXPECT_EQ(c.expected, kelvane::internal::freeCpusGiven(c.usable, c.online, c.running))
        << c.name;
}

#if defined(__linux__)
// Restricts this thread to the first `count` CPUs of its mask while it
// lives; `ok` is false when it has fewer.
class AffinityRestricted {
 public:
  // Pid 0 means the calling thread. Any failure leaves `ok_` false, so the caller must check ok()
  // before relying on the smaller mask.
  explicit AffinityRestricted(int count) {
    CPU_ZERO(&saved_);
    if (sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
    cpu_set_t fewer;
    CPU_ZERO(&fewer);
    int taken = 0;
    // Walks the set bits and not the numbers 0 to count - 1, as the mask may have gaps: from CPUs
    // 2, 5 and 7, a count of 2 keeps 2 and 5.
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu)
      if (CPU_ISSET(cpu, &saved_)) CPU_SET(cpu, &fewer), ++taken;
    // The order matters: the mask is set only once enough CPUs were found, so a count too large
    // changes nothing.
    ok_ = taken == count && sched_setaffinity(0, sizeof fewer, &fewer) == 0;
  }
  ~AffinityRestricted() { sched_setaffinity(0, sizeof saved_, &saved_); }
  bool ok() const { return ok_; }

 private:
  cpu_set_t saved_;
  bool ok_ = false;
};

TEST(UsableCpus, FollowTheAffinityMask) {
  // Read before any restriction, so it already includes a cgroup quota; the smaller of it and
  // `count` is then what each restricted read must give.
  const int before = kelvane::internal::usableCpus();
  for (int count : {1, 2, 3}) {
    // Lives for one turn of the loop. Its destructor restores the full mask, without which a count
    // of 2 could not be met after a count of 1.
    AffinityRestricted restricted(count);
    if (!restricted.ok()) continue;  // fewer CPUs than that here
    // A cgroup quota below the mask still rules.
    EXPECT_EQ(std::min(count, before), kelvane::internal::usableCpus()) << count << " CPUs";
    // A large run asking for every thread gets no more than that.
    EXPECT_EQ(std::min(count, before), kelvane::threadsFor(kelvane::kMaxThreads, 1000000,
                                                           std::int64_t{1} << 30))
        << count << " CPUs";
  }
  EXPECT_EQ(before, kelvane::internal::usableCpus()) << "mask put back";
}
#endif

TEST(UsableCpus, AtLeastOneAndNoMoreThanTheMachineHas) {
  const int cpus = kelvane::internal::usableCpus();
  EXPECT_GE(cpus, 1);
  // Depends on the machine's load at this moment, so only its bounds can be checked, not its
  // value.
  const int free = kelvane::internal::freeCpus();
  EXPECT_GE(free, 1);
  EXPECT_LE(free, cpus);
#if defined(__linux__)
  // Counts configured CPUs, offline ones included, so it is an upper bound for the CPUs a process
  // may use.
  const long online = sysconf(_SC_NPROCESSORS_CONF);
  // sysconf gives -1 when it cannot tell, and then there is no bound to compare with.
  if (online > 0) {
    EXPECT_LE(cpus, online);
  }
#endif
}

}  // namespace
