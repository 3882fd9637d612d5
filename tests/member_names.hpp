// Test helper (Linux): the names of this process's threads, to tell a
// team's members ("kelvane" and a number) from other threads.
#pragma once

#if defined(__linux__)
#include <dirent.h>

#include <fstream>
#include <string>
#include <vector>

namespace testthreads {

inline bool isMemberName(const std::string& name) {
  return name.size() > 7 && name.compare(0, 7, "kelvane") == 0 &&
         name.find_first_not_of("0123456789", 7) == std::string::npos;
}

inline std::string threadName(const std::string& task) {
  std::ifstream comm("/proc/self/task/" + task + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// The names of this process's threads that are named as a team's members,
// "kelvane" and a number. The kernel's listing of /proc/self/task can leave
// out a live thread while another ends, never add one: this shows which
// named threads there are at most, and a thread that ends between the
// listing and the read is left out too.
inline std::vector<std::string> memberNames() {
  std::vector<std::string> names;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return names;
  while (const dirent* task = readdir(tasks)) {
    const std::string name = threadName(task->d_name);
    if (isMemberName(name)) names.push_back(name);
  }
  closedir(tasks);
  return names;
}

}  // namespace testthreads
#endif
