// The task schedule of the threaded passes: for any team size and any
// timing, every task runs once and only after the tasks it waits on (the
// edges task_flow.hpp lists, which are what keeps every sum in its order);
// a stop or an exception in any member ends the pass for all, and run()
// returns only once no task is running.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <dirent.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "solver/schedule/task_flow.hpp"
#include "solver/schedule/team.hpp"
#include "solver/schedule/usable_cpus.hpp"
#include "tests/counting_stop.hpp"

namespace {

using kelvane::internal::TaskFlowShape;
using kelvane::internal::TaskFlowTasks;
using kelvane::internal::TaskFlow;
using kelvane::internal::Team;

// Records what ran and checks each task's edges when it starts. Some tasks
// sleep, a few of them for long, as a descheduled member would.
class CheckedTasks : public TaskFlowTasks {
 public:
  explicit CheckedTasks(const TaskFlowShape& shape)
      : shape_(shape),
        termsRuns_(new std::atomic<int>[shape.blocks * shape.shares + 1]()),
        termsDone_(new std::atomic<int>[shape.blocks + 1]()),
        chainsDone_(new std::atomic<int>[shape.blocks + 1]()),
        chainNext_(new std::atomic<std::size_t>[shape.ranges + 1]()) {}

  void terms(std::size_t block, int share) override {
    const int chains = shape_.ranges + (shape_.withLoss ? 1 : 0);
    const auto slots = static_cast<std::size_t>(shape_.slots);
    if (chains > 0 && block >= slots && chainsDone_[block - slots].load() != chains)
      ++violations;  // its slot still being read
    ++termsRuns_[block * shape_.shares + share];
    pause(block * 31 + share);
    ++termsDone_[block];
  }
  void gradient(std::size_t block, int range) override { chainTask(block, range); }
  void loss(std::size_t block) override { chainTask(block, shape_.ranges); }

  // Every task ran exactly once.
  bool allRanOnce() const {
    for (std::size_t k = 0; k < shape_.blocks * shape_.shares; ++k)
      if (termsRuns_[k].load() != 1) return false;
    for (int c = 0; c < shape_.ranges + (shape_.withLoss ? 1 : 0); ++c)
      if (chainNext_[c].load() != shape_.blocks) return false;
    return true;
  }

  std::atomic<int> violations{0};

 private:
  void chainTask(std::size_t block, int chain) {
    if (termsDone_[block].load() != shape_.shares) ++violations;
    if (chainNext_[chain].load() != block) ++violations;  // out of its chain's order
    pause(block * 17 + static_cast<std::size_t>(chain));
    chainNext_[chain].store(block + 1);
    ++chainsDone_[block];
  }
  static void pause(std::size_t task) {
    if (task % 97 == 5) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } else if (task % 7 == 3) {
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  }

  TaskFlowShape shape_;
  std::unique_ptr<std::atomic<int>[]> termsRuns_, termsDone_, chainsDone_;
  std::unique_ptr<std::atomic<std::size_t>[]> chainNext_;
};

struct FlowCase {
  int members;
  TaskFlowShape shape;
};

std::string describe(const FlowCase& c) {
  return "members " + std::to_string(c.members) + " blocks " +
         std::to_string(c.shape.blocks) + " shares " + std::to_string(c.shape.shares) +
         " ranges " + std::to_string(c.shape.ranges) + (c.shape.withLoss ? " loss" : "") +
         " slots " + std::to_string(c.shape.slots);
}

TEST(TaskFlow, EveryTaskRunsOnceAfterTheTasksItWaitsOn) {
  const FlowCase cases[] = {
      {1, {5, 3, 2, true, 2}},   {2, {40, 2, 2, true, 4}},  {3, {40, 3, 4, true, 1}},
      {7, {60, 7, 7, true, 4}},  {7, {60, 1, 7, false, 2}}, {7, {25, 8, 0, true, 4}},
      {7, {25, 8, 0, false, 1}}, {12, {3, 2, 1, true, 4}},  {4, {0, 4, 4, true, 4}},
      {4, {1, 4, 4, true, 4}},   {40, {30, 5, 3, true, 3}},
  };
  for (const FlowCase& c : cases) {
    Team team(c.members);
    TaskFlow flow(team, c.shape.blocks, c.shape.ranges);
    // A member for each task side by side at most.
    const int members = std::max(1, std::min(c.members, std::max(c.shape.shares, c.shape.ranges)));
    for (int pass = 0; pass < 2; ++pass) {  // a flow runs pass after pass
      CheckedTasks tasks(c.shape);
      EXPECT_TRUE(flow.run(c.shape, tasks, {}, members)) << describe(c);
      EXPECT_EQ(0, tasks.violations.load()) << describe(c);
      EXPECT_TRUE(tasks.allRanOnce()) << describe(c);
    }
  }
}

// Tasks that count how many are running, and throw in one chosen task when
// it runs on a member that is not the caller (or on the caller, if asked).
class ThrowingTasks : public TaskFlowTasks {
 public:
  ThrowingTasks(std::size_t throwAtBlock, bool onCaller)
      : throwAtBlock_(throwAtBlock), onCaller_(onCaller) {}
  void terms(std::size_t block, int) override { work(block); }
  void gradient(std::size_t block, int) override { work(block); }
  void loss(std::size_t block) override { work(block); }

  std::atomic<int> running{0};
  std::atomic<int> started{0};
  std::atomic<bool> thrown{false};
  // Members on the other side hold each task until the throw (10 s at most),
  // so that the chosen side surely gets a task past throwAtBlock: otherwise
  // the others may take them all (seen under wine on a busy machine).
  bool holdOtherSide = false;

 private:
  void work(std::size_t block) {
    ++running;
    ++started;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    const bool onCaller = std::this_thread::get_id() == caller_;
    if (holdOtherSide && onCaller != onCaller_) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!thrown.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    if (block >= throwAtBlock_ && onCaller == onCaller_ && !thrown.exchange(true)) {
      --running;
      throw std::runtime_error(onCaller ? "caller" : "worker");
    }
    --running;
  }
  std::size_t throwAtBlock_;
  bool onCaller_;
  std::thread::id caller_ = std::this_thread::get_id();
};

TEST(TaskFlow, AnExceptionInAnyMemberReachesTheCallerOnceAllHaveStopped) {
  struct ThrowCase {
    int members;
    bool onCaller;
  };
  const TaskFlowShape shape{200, 4, 4, true, 4};
  for (const ThrowCase& c : {ThrowCase{4, false}, ThrowCase{4, true}, ThrowCase{2, false}}) {
    Team team(c.members);
    TaskFlow flow(team, shape.blocks, shape.ranges);
    ThrowingTasks tasks(3, c.onCaller);
    tasks.holdOtherSide = true;
    try {
      flow.run(shape, tasks, {}, c.members);
      ADD_FAILURE() << "no exception, members " << c.members;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(c.onCaller ? "caller" : "worker"), e.what());
    }
    EXPECT_EQ(0, tasks.running.load()) << "a task still running after run()";
    const int started = tasks.started.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(started, tasks.started.load()) << "a task started after run()";
    EXPECT_LT(started, 200 * 9) << "the pass went on after the exception";
    // The team and the flow still work.
    CheckedTasks checked(shape);
    EXPECT_TRUE(flow.run(shape, checked, {}, c.members));
    EXPECT_TRUE(checked.allRanOnce());
  }
}

TEST(TaskFlow, StopIsAskedOnTheCallingThreadOnlyAndEndsThePass) {
  const TaskFlowShape shape{100, 4, 4, true, 4};
  for (int stopAt : {1, 2, 30}) {
    Team team(4);
    TaskFlow flow(team, shape.blocks, shape.ranges);
    teststop::CountingStop state(stopAt);
    const kelvane::StopCheck stop = state.check();
    ThrowingTasks counting(shape.blocks, false);  // never throws: counts
    EXPECT_FALSE(flow.run(shape, counting, stop, 4)) << "stop at poll " << stopAt;
    EXPECT_EQ(stopAt, state.polls) << "no poll after the stop";
    EXPECT_EQ(0, state.offThread.load());
    EXPECT_EQ(0, counting.running.load());
    if (stopAt == 1) {
      EXPECT_EQ(0, counting.started.load()) << "asked before any task";
    }
  }
}

TEST(Team, AJobRunsOnItsFirstMembersOnly) {
  struct JobCase {
    int size, started, members, expected;  // expected: members that ran
  };
  const JobCase cases[] = {{4, 4, 4, 4}, {4, 2, 2, 2}, {4, 4, 3, 3}, {4, 2, 4, 2},
                           {1, 1, 1, 1}, {3, 9, 9, 3}};
  for (const JobCase& c : cases) {
    Team team(c.size);
    const int there = team.startMembers(c.started);
    EXPECT_EQ(std::min(c.started, c.size), there);
    for (int job = 0; job < 3; ++job) {  // members left out stay out
      std::vector<std::atomic<int>> ran(static_cast<std::size_t>(c.size));
      team.run([&](int member) { ++ran[static_cast<std::size_t>(member)]; }, c.members);
      for (int m = 0; m < c.size; ++m)
        EXPECT_EQ(m < c.expected ? 1 : 0, ran[static_cast<std::size_t>(m)].load())
            << "size " << c.size << " members " << c.members << " member " << m;
    }
  }
}

#if defined(__linux__)
bool isMemberName(const std::string& name) {
  return name.size() > 7 && name.compare(0, 7, "kelvane") == 0 &&
         name.find_first_not_of("0123456789", 7) == std::string::npos;
}

std::string threadName(const std::string& task) {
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
std::vector<std::string> memberNames() {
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

// The threads a team starts are named kelvane1, kelvane2, ... (member 0 is
// the caller's thread, which keeps its name) for as long as they live, and
// none is named so once the team is gone.
TEST(Team, MembersCarryTheModulesNameWhileTheyLive) {
  char callerBefore[16] = "", callerAfter[16] = "";
  pthread_getname_np(pthread_self(), callerBefore, sizeof callerBefore);
  ASSERT_TRUE(memberNames().empty()) << "named threads before any team";
  for (int size : {2, 5}) {
    {
      Team team(size);
      const int members = team.startMembers(size);
      std::vector<std::string> tasks(static_cast<std::size_t>(members));
      team.run([&](int member) {
        tasks[static_cast<std::size_t>(member)] = std::to_string(syscall(SYS_gettid));
      }, members);
      // Each member's name read from its own entry, which is there while
      // it lives; then no named thread but these.
      std::vector<std::string> expected;
      for (int m = 1; m < members; ++m) {
        expected.push_back("kelvane" + std::to_string(m));
        EXPECT_EQ(expected.back(), threadName(tasks[static_cast<std::size_t>(m)]))
            << "member " << m << " of a team of " << size;
      }
      for (const std::string& name : memberNames())
        EXPECT_NE(expected.end(), std::find(expected.begin(), expected.end(), name))
            << name << " is no member of a team of " << size;
    }
    EXPECT_TRUE(memberNames().empty()) << "after a team of " << size;
  }
  pthread_getname_np(pthread_self(), callerAfter, sizeof callerAfter);
  EXPECT_STREQ(callerBefore, callerAfter) << "the calling thread was renamed";
}
#endif

}  // namespace
