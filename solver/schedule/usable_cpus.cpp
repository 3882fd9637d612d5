#include "solver/schedule/usable_cpus.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#if defined(_WIN32)
#define NOMINMAX
#include <windows.h>
#elif defined(__linux__)
#include <sched.h>
#include <unistd.h>
#endif

namespace kelvane::internal {
namespace {

bool readFile(const std::string& path, std::string& text) {
  std::ifstream file(path);
  if (!file) return false;
  std::ostringstream contents;
  contents << file.rdbuf();
  text = contents.str();
  return true;
}

// A positive number at the start of text, or none.
std::optional<double> leadingNumber(const std::string& text) {
  // Stream extraction ignores what follows the number, such as a file's trailing newline. Zero and
  // negatives fail the test, so callers can divide by the result.
  std::istringstream in(text);
  double value = 0.0;
  if (!(in >> value) || !(value > 0.0) || !std::isfinite(value)) return std::nullopt;
  return value;
}

// An empty value means unlimited, not zero, so it loses to any real quota.
std::optional<double> smaller(std::optional<double> a, std::optional<double> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// "/a/b" -> {"/a/b", "/a", ""}: a cgroup and the ones above it, the last the
// hierarchy's root.
std::vector<std::string> selfAndAncestors(std::string path) {
  std::vector<std::string> paths;
  while (!path.empty() && path.back() == '/') path.pop_back();
  // The empty path is pushed before returning, so "/" or "" still gives one entry, the root. A
  // path without a slash is erased whole, which ends the loop too.
  for (;;) {
    paths.push_back(path);
    if (path.empty()) return paths;
    path.erase(path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
  }
}

std::optional<double> v2Quota(const std::string& mount, const std::string& path) {
  std::optional<double> quota;
  std::string text;
  // A limit on an ancestor also binds the groups below it, so the tightest level wins. Levels
  // without a readable cpu.max are skipped.
  for (const std::string& p : selfAndAncestors(path))
    if (readFile(mount + p + "/cpu.max", text)) quota = smaller(quota, cpuMaxQuota(text));
  return quota;
}

std::optional<double> v1Quota(const std::string& mount, const std::string& path) {
  std::optional<double> quota;
  std::string quotaText, periodText;
  for (const std::string& p : selfAndAncestors(path)) {
    if (readFile(mount + p + "/cpu.cfs_quota_us", quotaText) &&
        readFile(mount + p + "/cpu.cfs_period_us", periodText))
      quota = smaller(quota, cfsQuota(quotaText, periodText));
  }
  return quota;
}

// Whole names are compared, so "cpuset" or "cpuacct" alone does not match.
bool listsCpuController(const std::string& controllers) {
  std::istringstream in(controllers);
  std::string name;
  while (std::getline(in, name, ','))
    if (name == "cpu") return true;
  return false;
}

#if defined(__linux__)
int affinityCpus() {
  // The call fails when the set is smaller than the kernel's mask, hence the doubling up to 2^20
  // CPUs. Each set is freed before its result is examined.
  for (int size = 1024; size <= (1 << 20); size *= 2) {
    cpu_set_t* set = CPU_ALLOC(size);
    if (set == nullptr) break;
    const std::size_t bytes = CPU_ALLOC_SIZE(size);
    const int found = sched_getaffinity(0, bytes, set) == 0 ? CPU_COUNT_S(bytes, set) : -1;
    CPU_FREE(set);
    if (found > 0) return found;
    if (found == 0) break;
    // EINVAL: the kernel's mask is larger than this set; try a larger one.
  }
  return static_cast<int>(std::thread::hardware_concurrency());
}
#endif

}  // namespace

std::optional<double> cpuMaxQuota(const std::string& cpuMax) {
  std::istringstream in(cpuMax);
  std::string quota, period;
  if (!(in >> quota) || quota == "max") return std::nullopt;
  if (!(in >> period)) period = "100000";  // the kernel's default period
  const std::optional<double> q = leadingNumber(quota), p = leadingNumber(period);
  if (!q || !p) return std::nullopt;
  return *q / *p;
}

std::optional<double> cfsQuota(const std::string& quotaUs, const std::string& periodUs) {
  const std::optional<double> q = leadingNumber(quotaUs), p = leadingNumber(periodUs);
  if (!q || !p) return std::nullopt;  // -1 is no quota
  return *q / *p;
}

// Lines of /proc/self/cgroup are "id:controllers:path"; v2's is "0::path".
std::optional<double> cgroupCpuQuota(const std::string& root, const std::string& procSelfCgroup) {
  std::optional<double> quota;
  std::istringstream lines(procSelfCgroup);
  std::string line;
  while (std::getline(lines, line)) {
    // Only the first two colons separate fields, so a path may hold colons itself:
    // "4:cpu,cpuacct:/a" gives controllers "cpu,cpuacct" and path "/a".
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      // Unified hierarchy: at the root, or beside v1 ones in a hybrid set-up.
      quota = smaller(quota, v2Quota(root, path));
      quota = smaller(quota, v2Quota(root + "/unified", path));
    } else if (listsCpuController(controllers)) {
      // A v1 mount directory may be named after the whole controller list or just "cpu", so both
      // are tried.
      quota = smaller(quota, v1Quota(root + "/" + controllers, path));
      if (controllers != "cpu") quota = smaller(quota, v1Quota(root + "/cpu", path));
    }
  }
  return quota;
}

int cpusForQuota(double quota) {
  const double cpus = std::ceil(quota);
  // Written as a negation so that NaN also gives 1. The cap below keeps the conversion to int in
  // range.
  if (!(cpus >= 1.0)) return 1;
  return cpus > 1e6 ? 1000000 : static_cast<int>(cpus);
}

namespace {

#if defined(__linux__)
// The CPUs the process's cgroup quotas allow, or none, read again at most
// once a second: the cgroup files are what a count costs (about 30 us, most
// of a small call on threads), and a quota seldom changes while a process
// runs. The affinity mask, one system call, is read on every count.
std::optional<int> cgroupQuotaCpus() {
  static std::mutex guard;
  static std::optional<std::chrono::steady_clock::time_point> readAt;
  static std::optional<int> cpus;
  const std::lock_guard<std::mutex> lock(guard);
  const auto now = std::chrono::steady_clock::now();
  if (readAt && now - *readAt < std::chrono::seconds(1)) return cpus;
  readAt = now;
  cpus.reset();
  std::string cgroups;
  if (readFile("/proc/self/cgroup", cgroups)) {
    if (const std::optional<double> quota = cgroupCpuQuota("/sys/fs/cgroup", cgroups))
      cpus = cpusForQuota(*quota);
  }
  return cpus;
}
#endif

}  // namespace

int usableCpus() {
  int cpus = 0;
#if defined(_WIN32)
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) {
    for (; process != 0; process &= process - 1) ++cpus;
  }
  if (cpus == 0) cpus = static_cast<int>(std::thread::hardware_concurrency());
#elif defined(__linux__)
  cpus = affinityCpus();
  if (const std::optional<int> quota = cgroupQuotaCpus()) cpus = std::min(cpus, *quota);
#else
  cpus = static_cast<int>(std::thread::hardware_concurrency());
#endif
  return std::max(cpus, 1);
}

std::optional<int> runningFromLoadavg(const std::string& loadavg) {
  std::istringstream in(loadavg);
  std::string one, five, fifteen;
  long running = 0;
  char slash = 0;
  // Reading the integer stops at the slash, so "3/512" yields 3 and then the separator, which
  // confirms the format.
  if (!(in >> one >> five >> fifteen >> running >> slash) || slash != '/' || running < 0)
    return std::nullopt;
  return static_cast<int>(std::min<long>(running, 1 << 30));
}

// With usable 4, online 8 and running 7, there are 6 others; 4 are assumed to sit outside the
// mask, 2 remain inside, and 2 CPUs are free.
int freeCpusGiven(int usable, int online, int running) {
  const int others = std::max(running - 1, 0);
  const int outsideMask = std::max(online - usable, 0);
  const int othersInMask = std::max(others - outsideMask, 0);
  return std::max(usable - othersInMask, 1);
}

int freeCpus(int ownRunning) { return freeCpusOf(usableCpus(), ownRunning); }

int freeCpusOf(int usable, int ownRunning) {
#if defined(__linux__)
  std::string loadavg;
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (usable > 1 && online > 0 && readFile("/proc/loadavg", loadavg)) {
    if (const std::optional<int> running = runningFromLoadavg(loadavg))
      return freeCpusGiven(usable, static_cast<int>(online), *running - ownRunning);
  }
#endif
  return usable;
}

}  // namespace kelvane::internal
