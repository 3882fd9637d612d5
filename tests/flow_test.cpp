// The engine of a shared pass (flow.hpp) under both of its claim rules, a
// member's own block (OwnBlockClaim) and any member (AnyMemberClaim), from
// one table of cases: for any team and any timing each task runs once,
// after the tasks it waits on (its terms, the block before on its chain, a
// set of buffers' last block), reading the buffers its block's terms
// filled; a task held up in one member does not hold up the others; a stop
// or an exception in any member ends the pass for all, and run() returns
// only once no task is running. Then what is the block flow's own: the
// pass's tasks for dense and sparse X, delayed at random, keep the bits of
// one thread; and the team the flows run on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "solver/data_set.hpp"
#include "solver/kernels/simd_path.hpp"
#include "solver/schedule/any_member_claim.hpp"
#include "solver/schedule/flow_tasks.hpp"
#include "solver/schedule/own_block_claim.hpp"
#include "solver/schedule/pass_forms.hpp"
#include "solver/schedule/team.hpp"
#include "tests/counting_stop.hpp"
#include "tests/member_names.hpp"
#include "tests/same_bits.hpp"
#include "tests/test_data.hpp"

namespace {

using kelvane::internal::AnyMemberClaim;
using kelvane::internal::BlockShape;
using kelvane::internal::BlockTasks;
using kelvane::internal::OwnBlockClaim;
using kelvane::internal::ShareShape;
using kelvane::internal::ShareTasks;
using kelvane::internal::Team;

// A pause for task `task` that varies with it: mostly none, some of tens
// of microseconds, a few of milliseconds (a member descheduled).
void pauseFor(std::uint64_t task) {
  std::mt19937_64 rng(task * 0x9E3779B97F4A7C15ull + 1);
  const std::uint64_t draw = rng() % 100;
  if (draw < 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  } else if (draw < 20) {
    std::this_thread::sleep_for(std::chrono::microseconds(20 + rng() % 60));
  }
}

enum class Claim { OwnBlock, AnyMember };

// A pass of either claim rule. Under OwnBlock, ranges is the most the flow
// may take (no more than its members) and shares and slots play no part:
// a block's terms are one task, into one of its owner's two sets.
struct PassCase {
  Claim claim;
  int members;
  std::size_t blocks;
  int ranges;
  bool withLoss;
  int shares = 1;
  int slots = 4;
};

std::string describe(const PassCase& c) {
  return std::string(c.claim == Claim::OwnBlock ? "own block" : "any member") + ", members " +
         std::to_string(c.members) + " blocks " + std::to_string(c.blocks) + " ranges " +
         std::to_string(c.ranges) + (c.withLoss ? " loss" : "") + " shares " +
         std::to_string(c.shares) + " slots " + std::to_string(c.slots);
}

// The members a pass is given, as its callers give them: under OwnBlock a
// member for each block at most, under AnyMember one for each task a block
// has side by side.
int membersFor(const PassCase& c) {
  if (c.claim == Claim::OwnBlock)
    return std::min<int>(c.members, std::max<int>(static_cast<int>(c.blocks), 1));
  return std::max(1, std::min(c.members, std::max(c.shares, c.ranges)));
}

// The chains a pass runs.
int chainsOf(const PassCase& c, int members) {
  const int ranges = c.claim == Claim::OwnBlock ? std::min(c.ranges, members) : c.ranges;
  return ranges + (c.withLoss ? 1 : 0);
}

// A pass's tasks as the tests see them under either rule: share `share` of
// block b's terms into set `set`, and chain `chain`'s task for block b
// (the loss chain is chain `ranges` of the case) reading set `set`.
class TestTasks {
 public:
  virtual void terms(std::size_t block, int share, int set) = 0;
  virtual void chain(std::size_t block, int chain, int ranges, int set) = 0;

 protected:
  ~TestTasks() = default;
};

class AsBlockTasks final : public BlockTasks {
 public:
  AsBlockTasks(TestTasks& tasks, int lossChain) : tasks_(tasks), lossChain_(lossChain) {}
  void terms(std::size_t block, int set) override { tasks_.terms(block, 0, set); }
  void gradient(std::size_t block, int range, int ranges, int set) override {
    tasks_.chain(block, range, ranges, set);
  }
  void loss(std::size_t block, int set) override {
    tasks_.chain(block, lossChain_, lossChain_, set);
  }

 private:
  TestTasks& tasks_;
  int lossChain_;
};

class AsShareTasks final : public ShareTasks {
 public:
  AsShareTasks(TestTasks& tasks, const PassCase& c) : tasks_(tasks), case_(c) {}
  void terms(std::size_t block, int share) override { tasks_.terms(block, share, setOf(block)); }
  void gradient(std::size_t block, int range) override {
    tasks_.chain(block, range, case_.ranges, setOf(block));
  }
  void loss(std::size_t block) override {
    tasks_.chain(block, case_.ranges, case_.ranges, setOf(block));
  }

 private:
  int setOf(std::size_t block) const {
    return static_cast<int>(block % static_cast<std::size_t>(case_.slots));
  }
  TestTasks& tasks_;
  PassCase case_;
};

// A flow of the case's claim rule, for pass after pass.
class FlowUnderTest {
 public:
  FlowUnderTest(Team& team, const PassCase& c) : case_(c) {
    if (c.claim == Claim::OwnBlock) {
      own_ = std::make_unique<OwnBlockClaim>(team, c.blocks, c.ranges);
    } else {
      any_ = std::make_unique<AnyMemberClaim>(team, c.blocks, c.ranges);
    }
  }

  bool run(TestTasks& tasks, const kelvane::StopCheck& stop, int members) {
    if (own_) {
      AsBlockTasks blockTasks(tasks, case_.ranges);
      return own_->run(BlockShape{case_.blocks, case_.ranges, case_.withLoss}, blockTasks, stop,
                       members);
    }
    AsShareTasks shareTasks(tasks, case_);
    return any_->run({case_.blocks, case_.shares, case_.ranges, case_.withLoss, case_.slots},
                     shareTasks, stop, members);
  }

  bool abandoned() const { return own_ ? own_->abandoned() : any_->abandoned(); }

 private:
  PassCase case_;
  std::unique_ptr<OwnBlockClaim> own_;
  std::unique_ptr<AnyMemberClaim> any_;
};

// Records what ran and checks each task's edges when it starts, and that
// each chain task reads the set of buffers its block's terms filled; every
// task pauses at random first.
class CheckedTasks final : public TestTasks {
 public:
  CheckedTasks(const PassCase& c, int chains)
      : case_(c),
        chains_(chains),
        termsRuns_(new std::atomic<int>[c.blocks * c.shares + 1]()),
        termsDone_(new std::atomic<int>[c.blocks + 1]()),
        termsSet_(new std::atomic<int>[c.blocks + 1]),
        chainNext_(new std::atomic<std::size_t>[static_cast<std::size_t>(c.ranges) + 1]()),
        chainsDone_(new std::atomic<int>[c.blocks + 1]()) {
    for (std::size_t b = 0; b <= c.blocks; ++b) termsSet_[b].store(-1);
  }

  void terms(std::size_t block, int share, int set) override {
    // A set of buffers takes its next block only once its last one's
    // chains are done with it (the shares of one block fill it together).
    if (last_.size() <= static_cast<std::size_t>(set)) ++violations;
    const std::size_t before = last_[static_cast<std::size_t>(set)].exchange(block + 1);
    if (before > 0 && before != block + 1 && chainsDone_[before - 1].load() != chains_)
      ++violations;
    ++termsRuns_[block * case_.shares + share];
    pauseFor(block * 31 + static_cast<std::size_t>(share));
    termsSet_[block].store(set);
    ++termsDone_[block];
  }
  void chain(std::size_t block, int chain, int ranges, int set) override {
    if (ranges > case_.ranges || (chain != case_.ranges && chain >= ranges)) ++violations;
    if (termsDone_[block].load() != case_.shares) ++violations;  // before all its terms
    if (termsSet_[block].load() != set) ++violations;            // another set's buffers
    if (chainNext_[chain].load() != block) ++violations;         // out of its chain's order
    pauseFor(block * 17 + static_cast<std::size_t>(chain) + 7);
    chainNext_[chain].store(block + 1);
    ++chainsDone_[block];
  }

  bool allRanOnce() const {
    for (std::size_t k = 0; k < case_.blocks * case_.shares; ++k)
      if (termsRuns_[k].load() != 1) return false;
    for (std::size_t b = 0; b < case_.blocks; ++b)
      if (chainsDone_[b].load() != chains_) return false;
    return true;
  }

  std::atomic<int> violations{0};

 private:
  PassCase case_;
  int chains_;
  std::vector<std::atomic<std::size_t>> last_ = std::vector<std::atomic<std::size_t>>(128);
  std::unique_ptr<std::atomic<int>[]> termsRuns_, termsDone_, termsSet_;
  std::unique_ptr<std::atomic<std::size_t>[]> chainNext_;
  std::unique_ptr<std::atomic<int>[]> chainsDone_;
};

TEST(Flow, EveryTaskRunsOnceAfterTheTasksItWaitsOn) {
  using C = Claim;
  const PassCase cases[] = {
      {C::OwnBlock, 1, 5, 2, true},    {C::OwnBlock, 2, 40, 2, true},
      {C::OwnBlock, 3, 40, 4, true},   {C::OwnBlock, 7, 60, 7, true},
      {C::OwnBlock, 7, 60, 3, false},  {C::OwnBlock, 7, 25, 0, true},
      {C::OwnBlock, 12, 3, 1, true},   {C::OwnBlock, 4, 0, 4, true},
      {C::OwnBlock, 4, 1, 4, true},    {C::OwnBlock, 40, 30, 3, true},
      {C::OwnBlock, 3, 50, 9, true},
      {C::AnyMember, 1, 5, 2, true, 3, 2},   {C::AnyMember, 2, 40, 2, true, 2, 4},
      {C::AnyMember, 3, 40, 4, true, 3, 1},  {C::AnyMember, 7, 60, 7, true, 7, 4},
      {C::AnyMember, 7, 60, 7, false, 1, 2}, {C::AnyMember, 7, 25, 0, true, 8, 4},
      {C::AnyMember, 7, 25, 0, false, 8, 1}, {C::AnyMember, 12, 3, 1, true, 2, 4},
      {C::AnyMember, 4, 0, 4, true, 4, 4},   {C::AnyMember, 4, 1, 4, true, 4, 4},
      {C::AnyMember, 40, 30, 3, true, 5, 3},
  };
  for (const PassCase& c : cases) {
    Team team(c.members);
    FlowUnderTest flow(team, c);
    const int members = membersFor(c);
    const int chains = chainsOf(c, members);
    for (int pass = 0; pass < 2; ++pass) {  // a flow runs pass after pass
      CheckedTasks tasks(c, chains);
      EXPECT_TRUE(flow.run(tasks, {}, members)) << describe(c);
      EXPECT_EQ(0, tasks.violations.load()) << describe(c);
      // The block flow runs no terms where no chain reads them.
      if (chains > 0 || c.claim == Claim::AnyMember) {
        EXPECT_TRUE(tasks.allRanOnce()) << describe(c);
      }
    }
  }
}

// The first member to take one of block 0's gradient tasks is held in it
// (until another member has taken another of block 0's and the others have
// read ahead: bounded, so that a failure shows as one rather than a hang).
// Another member takes the rest of block 0's tasks, with the buffers its
// terms filled; and the held member does not hold the others back beyond
// its chain: they read further blocks meanwhile, as far as their buffers
// allow. Under OwnBlock the held member is block 0's owner, whose ready
// tasks the others take once they are late.
TEST(Flow, ATaskHeldUpInOneMemberHoldsUpOnlyItsChain) {
  class HeldUp final : public TestTasks {
   public:
    explicit HeldUp(int readAhead) : readAhead_(readAhead) {}
    void terms(std::size_t block, int, int set) override {
      if (block == 0) set0 = set;
      ++termsDone;
    }
    void chain(std::size_t block, int, int, int set) override {
      if (block != 0) return;
      if (set != set0.load()) ++wrongSet;
      std::thread::id none{};
      if (!holder_.compare_exchange_strong(none, std::this_thread::get_id())) {
        if (std::this_thread::get_id() != holder_.load()) ++takenOver;
        return;
      }
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while ((takenOver.load() == 0 || termsDone.load() < readAhead_) &&
             std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      termsWhileHeld = termsDone.load();
    }

    std::atomic<int> set0{-1}, wrongSet{0}, takenOver{0}, termsDone{0}, termsWhileHeld{0};

   private:
    int readAhead_;
    std::atomic<std::thread::id> holder_{};
  };
  struct HeldCase {
    PassCase pass;
    int readAhead;  // the terms that can run while the task is held
  };
  const HeldCase cases[] = {
      // Block 0's owner's, and each other member's two sets of buffers.
      {{Claim::OwnBlock, 2, 12, 3, false}, 1 + 2 * 1},
      {{Claim::OwnBlock, 3, 12, 3, false}, 1 + 2 * 2},
      // Every share of the blocks of the other slots than block 0's next.
      {{Claim::AnyMember, 2, 12, 3, false, 2, 4}, 4 * 2},
      {{Claim::AnyMember, 3, 12, 3, true, 3, 2}, 2 * 3},
  };
  for (const HeldCase& c : cases) {
    Team team(c.pass.members);
    FlowUnderTest flow(team, c.pass);
    HeldUp tasks(c.readAhead);
    EXPECT_TRUE(flow.run(tasks, {}, c.pass.members)) << describe(c.pass);
    EXPECT_LT(0, tasks.takenOver.load()) << describe(c.pass);
    EXPECT_EQ(0, tasks.wrongSet.load()) << describe(c.pass);
    EXPECT_EQ(c.readAhead, tasks.termsWhileHeld.load()) << describe(c.pass);
  }
}

// Waits until done() or 10 s have passed (so that a failure shows as one
// rather than a hang); returns whether done() came.
template <typename Done>
bool waitBounded(Done done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

// Tasks that count how many are running, and throw in the first task of a
// chosen kind that runs on the chosen side: the calling thread, or any
// other. So that the chosen side surely gets such a task, the other side's
// members hold their first gradient task until the throw: the thrower then
// finds its own block's tasks ready, or the held-up owner's other ranges
// late. Watching a flow, they count the tasks that began once its pass was
// abandoned, and may hold every task on a member other than the caller
// until then.
class ThrowingTasks final : public TestTasks {
 public:
  enum class Where { Terms, Gradient, Loss, Nowhere };
  ThrowingTasks(Where where, bool onCaller, int lossChain)
      : where_(where), onCaller_(onCaller), lossChain_(lossChain) {}
  void watch(const FlowUnderTest& flow, bool holdOthersUntilAbandoned) {
    flow_ = &flow;
    holdOthers_ = holdOthersUntilAbandoned;
  }
  void terms(std::size_t, int, int) override { work(Where::Terms); }
  void chain(std::size_t, int chain, int, int) override {
    work(chain == lossChain_ ? Where::Loss : Where::Gradient);
  }

  std::atomic<int> running{0};
  std::atomic<int> started{0};
  std::atomic<int> startedOnceAbandoned{0};
  std::atomic<int> heldTooLong{0};
  std::atomic<bool> thrown{false};

 private:
  void work(Where where) {
    ++running;
    ++started;
    if (flow_ != nullptr && flow_->abandoned()) ++startedOnceAbandoned;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    const bool onCaller = std::this_thread::get_id() == caller_;
    if (where_ != Where::Nowhere && onCaller != onCaller_ && where == Where::Gradient) {
      if (!waitBounded([this] { return thrown.load(); })) ++heldTooLong;
    }
    if (holdOthers_ && !onCaller) {
      if (!waitBounded([this] { return flow_->abandoned(); })) ++heldTooLong;
    }
    if (where == where_ && onCaller == onCaller_ && !thrown.exchange(true)) {
      --running;
      throw std::runtime_error(onCaller ? "caller" : "worker");
    }
    --running;
  }
  Where where_;
  bool onCaller_;
  int lossChain_;
  const FlowUnderTest* flow_ = nullptr;
  bool holdOthers_ = false;
  std::thread::id caller_ = std::this_thread::get_id();
};

TEST(Flow, AnExceptionInAnyMemberReachesTheCallerOnceAllHaveStopped) {
  using Where = ThrowingTasks::Where;
  struct ThrowCase {
    Claim claim;
    int members;
    Where where;
    bool onCaller;
  };
  const ThrowCase cases[] = {
      {Claim::OwnBlock, 4, Where::Terms, false},     {Claim::OwnBlock, 4, Where::Terms, true},
      {Claim::OwnBlock, 4, Where::Gradient, false},  {Claim::OwnBlock, 3, Where::Gradient, true},
      {Claim::OwnBlock, 2, Where::Loss, false},      {Claim::OwnBlock, 4, Where::Loss, true},
      {Claim::AnyMember, 4, Where::Terms, false},    {Claim::AnyMember, 4, Where::Terms, true},
      {Claim::AnyMember, 4, Where::Gradient, false}, {Claim::AnyMember, 3, Where::Gradient, true},
      {Claim::AnyMember, 2, Where::Loss, false},     {Claim::AnyMember, 4, Where::Loss, true},
  };
  for (const ThrowCase& c : cases) {
    const int shares = c.claim == Claim::OwnBlock ? 1 : 4;
    const PassCase pass{c.claim, c.members, 200, 4, true, shares, 4};
    const std::string name = describe(pass) + " where " +
                             std::to_string(static_cast<int>(c.where)) +
                             (c.onCaller ? " caller" : " worker");
    Team team(c.members);
    FlowUnderTest flow(team, pass);
    ThrowingTasks tasks(c.where, c.onCaller, pass.ranges);
    tasks.watch(flow, false);
    try {
      flow.run(tasks, {}, c.members);
      ADD_FAILURE() << "no exception, " << name;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(c.onCaller ? "caller" : "worker"), e.what()) << name;
    }
    EXPECT_EQ(0, tasks.running.load()) << "a task still running after run(), " << name;
    const int started = tasks.started.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(started, tasks.started.load()) << "a task started after run(), " << name;
    // Once the pass is abandoned each member begins at most the one task it
    // was about to take; the thrower none.
    EXPECT_LE(tasks.startedOnceAbandoned.load(), c.members - 1)
        << "the pass went on after the exception, " << name;
    EXPECT_EQ(0, tasks.heldTooLong.load()) << name;
    // The team and the flow still work.
    CheckedTasks checked(pass, chainsOf(pass, c.members));
    EXPECT_TRUE(flow.run(checked, {}, c.members)) << name;
    EXPECT_TRUE(checked.allRanOnce()) << name;
    EXPECT_EQ(0, checked.violations.load()) << name;
  }
}

struct StopCase {
  PassCase pass;
  int stopAt;  // the poll that says stop
};

std::string nameOf(const StopCase& c) {
  return std::string(c.pass.claim == Claim::OwnBlock ? "own_block_" : "any_member_") +
         std::to_string(c.pass.members) + "_members_stop_at_" + std::to_string(c.stopAt);
}

// Names the case in CTest's list and in failures.
void PrintTo(const StopCase& c, std::ostream* os) { *os << nameOf(c); }

// On a team of one the caller takes every task and asks after each, so the
// stop surely comes at its poll. On a team of four the others may take
// every task before the caller asks again (a caller descheduled on a busy
// machine): the pass then ends on its own, with fewer polls. So for a stop
// at the second poll the others hold each task they take until the pass is
// abandoned: more tasks are ready at the start than they can hold, so the
// caller surely runs one and asks after it. Once the pass is abandoned each
// member begins at most the one task it was about to take; the caller none.
class FlowStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(FlowStop, IsAskedOnTheCallingThreadOnlyAndEndsThePass) {
  const StopCase& c = GetParam();
  const int members = c.pass.members;
  const bool holdOthers = members > 1 && c.stopAt == 2;
  Team team(members);
  FlowUnderTest flow(team, c.pass);
  teststop::CountingStop state(c.stopAt);
  ThrowingTasks counting(ThrowingTasks::Where::Nowhere, false, c.pass.ranges);
  counting.watch(flow, holdOthers);
  const bool stopped = !flow.run(counting, state.check(), members);
  EXPECT_EQ(0, state.offThread.load());
  EXPECT_EQ(0, counting.running.load());
  EXPECT_EQ(0, counting.heldTooLong.load()) << "the caller did not ask again";
  if (members == 1 || c.stopAt <= 2) {
    EXPECT_TRUE(stopped);
  }
  if (stopped) {
    EXPECT_EQ(c.stopAt, state.polls) << "no poll after the stop";
    EXPECT_LE(counting.startedOnceAbandoned.load(), members - 1)
        << "the pass went on after the stop";
  } else {
    EXPECT_LT(state.polls, c.stopAt);
  }
  if (c.stopAt == 1) {
    EXPECT_EQ(0, counting.started.load()) << "asked before any task";
  }
}

std::vector<StopCase> stopCases() {
  std::vector<StopCase> cases;
  for (int members : {1, 4})
    for (int stopAt : {1, 2, 30}) {
      cases.push_back({{Claim::OwnBlock, members, 1000, 4, true}, stopAt});
      cases.push_back({{Claim::AnyMember, members, 100, 4, true, 4, 4}, stopAt});
    }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Claims, FlowStop, ::testing::ValuesIn(stopCases()),
                         [](const auto& info) { return nameOf(info.param); });

// The pass's own tasks, each after a random pause, on flows of 2, 3 and 7
// members: the bits of the one-thread pass, for one setting and sweeps, on
// double and compact X, dense and sparse (whose ranges are also taken
// grouped, as when fewer members start than the tasks were cut for).
class DelayedTasks : public BlockTasks {
 public:
  explicit DelayedTasks(BlockTasks& inner) : inner_(inner) {}
  void terms(std::size_t block, int member) override {
    pauseFor(block * 3 + 1);
    inner_.terms(block, member);
    pauseFor(block * 3 + 2);
  }
  void gradient(std::size_t block, int range, int ranges, int owner) override {
    pauseFor(block * 101 + static_cast<std::size_t>(range) * 7 + 3);
    inner_.gradient(block, range, ranges, owner);
  }
  void loss(std::size_t block, int owner) override {
    pauseFor(block * 13 + 5);
    inner_.loss(block, owner);
  }

 private:
  BlockTasks& inner_;
};

enum class Storage { Double, Single, UInt8 };

struct DelayCase {
  const char* name;
  Storage storage;
  std::int64_t K;
  std::int32_t d;
  std::int64_t poll;  // caps a block's entries: many blocks, of two ranges where d >= 32
  double density = 1;  // below 1: sparse X holding about this share of the entries
};

const DelayCase kDelayCases[] = {
    {"double_K1_d70", Storage::Double, 1, 70, 20000}, {"single_K1_d70", Storage::Single, 1, 70, 20000},
    {"uint8_K1_d35", Storage::UInt8, 1, 35, 20000},   {"double_K5_d70", Storage::Double, 5, 70, 20000},
    {"single_K3_d9", Storage::Single, 3, 9, 4096},    {"uint8_K9_d40", Storage::UInt8, 9, 40, 20000},
    {"sparse_K1_d70", Storage::Double, 1, 70, 8000, 0.3},
    {"sparse_single_K1_d90", Storage::Single, 1, 90, 8000, 0.25},
    {"sparse_K5_d70", Storage::Double, 5, 70, 8000, 0.3},
    {"sparse_K1_d9", Storage::Double, 1, 9, 1000, 0.5},
};

// The entries of a dense fixture kept where a hash of (sample, feature) is
// below the density, as compressed columns with values of the given class.
struct SparseFixture {
  std::vector<std::size_t> starts, rows;
  std::vector<double> doubles;
  std::vector<float> singles;
  kelvane::SparseSamples X{};

  SparseFixture(const std::vector<double>& dense, std::int32_t d, std::int32_t n, double density,
                bool single) {
    starts.push_back(0);
    for (std::int64_t i = 0; i < n; ++i) {
      for (std::int64_t j = 0; j < d; ++j) {
        std::mt19937_64 rng(static_cast<std::uint64_t>(i * d + j) * 0x9E3779B97F4A7C15ull + 7);
        if (static_cast<double>(rng() % 1000) >= density * 1000) continue;
        rows.push_back(static_cast<std::size_t>(j));
        doubles.push_back(dense[static_cast<std::size_t>(i * d + j)]);
      }
      starts.push_back(rows.size());
    }
    singles.assign(doubles.begin(), doubles.end());
    X = {starts.data(), rows.data(), doubles.data()};
    if (single) X.values = singles.data(), X.valueType = kelvane::ElementType::Single;
  }
};

class DelayedPass : public ::testing::TestWithParam<DelayCase> {};

TEST_P(DelayedPass, KeepsTheBitsOfOneThread) {
  const DelayCase& c = GetParam();
  constexpr std::int32_t kN = 6001;
  const std::int64_t kPoll = c.poll;
  testdata::DataSet fixture = testdata::make(c.d, kN, testdata::Kind::OddLabels);
  if (c.storage == Storage::UInt8)
    for (double& x : fixture.X) x = static_cast<double>(static_cast<int>(std::abs(x) * 60) % 256);
  const std::vector<float> singles(fixture.X.begin(), fixture.X.end());
  const std::vector<std::uint8_t> bytes(fixture.X.begin(), fixture.X.end());
  kelvane::DataSet data{fixture.X.data(), nullptr, fixture.y.data(), kN, c.d};
  if (c.storage == Storage::Single) data.X = singles.data(), data.xType = kelvane::ElementType::Single;
  if (c.storage == Storage::UInt8) data.X = bytes.data(), data.xType = kelvane::ElementType::UInt8;
  const bool sparse = c.density < 1;
  const SparseFixture compressed(fixture.X, c.d, kN, c.density, c.storage == Storage::Single);
  if (sparse) data = {nullptr, &compressed.X, fixture.y.data(), kN, c.d};

  for (const kelvane::internal::SimdPath path : kelvane::internal::kAllPaths) {
    if (!kelvane::internal::isAvailable(path)) continue;
    const std::int64_t stride = kelvane::internal::tableStride(path, data, c.K);
    const kelvane::internal::PassShape shape{path, c.K, stride};
    std::mt19937_64 rng(5);
    std::normal_distribution<double> normal(0.0, 0.02);
    std::vector<double> W(c.d * stride, 0.0), V(c.d * stride, 0.0);
    for (std::int64_t j = 0; j < c.d; ++j)
      for (std::int64_t k = 0; k < c.K; ++k)
        W[j * stride + k] = normal(rng), V[j * stride + k] = normal(rng);
    // Sums continued from nonzero starts, as a piece of a pass continues them.
    const auto sums = [&](auto&& takePass) {
      std::vector<double> G(c.d * stride, 0.0), loss(c.K, 0.25);
      for (std::int64_t j = 0; j < c.d; ++j) G[j * stride] = 0.5 / (j + 1);
      const kelvane::internal::StepPoint point{true, W.data(), true, V.data(), G.data()};
      takePass(point, loss.data());
      G.insert(G.end(), loss.begin(), loss.end());
      return G;
    };
    const std::vector<double> one = sums([&](const auto& point, double* loss) {
      ASSERT_TRUE(kelvane::internal::oneThreadPass(data, shape, kPoll)->run(point, {}, loss));
    });
    for (int members : {2, 3, 7}) {
      Team team(members);
      const auto tasks = kelvane::internal::passTasksFor(members, data, shape, kPoll);
      // Sparse: also the ranges taken two or three to one.
      for (const bool grouped : {false, true}) {
        if (grouped && !sparse) continue;
        const std::vector<double> delayed = sums([&](const auto& point, double* loss) {
          BlockShape flowShape = tasks->shapeFor(point);
          ASSERT_LT(std::size_t{8}, flowShape.blocks) << "too few blocks to show an order";
          if (c.d >= 32) {
            ASSERT_LE(2, flowShape.maxRanges) << "one range shows no wave";
          }
          if (grouped) flowShape.maxRanges = std::max(1, flowShape.maxRanges / 2);
          OwnBlockClaim flow(team, flowShape.blocks, flowShape.maxRanges);
          DelayedTasks delayedTasks(*tasks);
          tasks->prepare(point, loss);
          ASSERT_TRUE(flow.run(flowShape, delayedTasks, {}, members));
          tasks->finish();
        });
        EXPECT_TRUE(testbits::sameBits(one, delayed)) << kelvane::internal::pathName(path)
                                                      << " members " << members
                                                      << (grouped ? " grouped" : "");
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, DelayedPass, ::testing::ValuesIn(kDelayCases),
                         [](const auto& info) { return std::string(info.param.name); });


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
using testthreads::memberNames;
using testthreads::threadName;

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
