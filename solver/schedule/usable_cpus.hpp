// Internal: how many CPUs this process may run on at once, which is what
// caps a run's thread count. A machine's CPU count overstates it whenever
// the process is confined: by `taskset` or a batch scheduler's cpuset (the
// affinity mask), or by a container's CPU quota (cgroup cpu.max, or
// cpu.cfs_quota_us / cpu.cfs_period_us in cgroup v1). Threads beyond it
// only queue behind each other.
//
// The rule: Linux, the CPUs in the calling thread's affinity mask, and no
// more than a cgroup quota of the process's cgroup or any cgroup above it,
// rounded up (a quota of 1.5 CPUs gives 2); Windows, the CPUs in the
// process's affinity mask; elsewhere std::thread::hardware_concurrency().
// Never less than 1. The mask is read on every call, the cgroup quota at
// most once a second (its few small files cost about 30 us a read); a run
// counts only when it could use more than one thread.
#pragma once

#include <optional>
#include <string>

namespace kelvane::internal {

int usableCpus();

// Of those, the ones that no thread of another program occupies at this
// moment (Linux: the running count of /proc/loadavg, less the calling
// thread and `ownRunning` other threads of the caller's, the rest taken to
// fill the CPUs outside the process's mask first); elsewhere usableCpus().
// At least 1. A threaded pass uses no more threads than this, so that on a
// machine busy with other programs it does not queue its own threads
// behind theirs: each would get a part of a CPU, and a sum's chain would
// wait on whichever is off its CPU.
int freeCpus(int ownRunning = 0);
// The same, of `usable` CPUs that the caller counted once.
int freeCpusOf(int usable, int ownRunning);

// The parts of the rule, apart so that they can be tested on small files.

// The CPUs a cgroup v2 cpu.max ("max 100000", "150000 100000") allows:
// quota / period, or none when unlimited or unreadable.
std::optional<double> cpuMaxQuota(const std::string& cpuMax);

// The same for cgroup v1's cpu.cfs_quota_us ("-1": unlimited) and
// cpu.cfs_period_us.
std::optional<double> cfsQuota(const std::string& quotaUs, const std::string& periodUs);

// The smallest quota, in CPUs, of the process's cgroups under the cgroup
// file system mounted at `root` ("/sys/fs/cgroup"), given the text of
// /proc/self/cgroup: for each hierarchy (v2, and v1's cpu controller) the
// process's own cgroup and every one above it. None when no quota applies.
std::optional<double> cgroupCpuQuota(const std::string& root, const std::string& procSelfCgroup);

// CPUs from a quota: rounded up, at least 1.
int cpusForQuota(double quota);

// The running count in /proc/loadavg's text ("0.50 0.40 0.30 3/512 4242"
// gives 3), or none.
std::optional<int> runningFromLoadavg(const std::string& loadavg);

// freeCpus() from its inputs: `running` threads of the whole system (the
// caller among them) on `online` CPUs, of which the process may use
// `usable`.
int freeCpusGiven(int usable, int online, int running);

}  // namespace kelvane::internal
