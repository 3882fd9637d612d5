// The block flow, the shared pass over dense X: for any team and any
// timing, each block's chain tasks run once, after its terms and after the
// block before on the same chain, reading the buffers of the member whose
// block it is; its passes, with members delayed at random, keep the bits of
// one thread; a stop or an exception in any member ends the pass for all,
// and run() returns only once no task is running.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "solver/data_set.hpp"
#include "solver/kernels/simd_path.hpp"
#include "solver/schedule/block_flow.hpp"
#include "solver/schedule/flow_tasks.hpp"
#include "solver/schedule/pass_forms.hpp"
#include "solver/schedule/team.hpp"
#include "tests/same_bits.hpp"
#include "tests/counting_stop.hpp"
#include "tests/test_data.hpp"

namespace {

using kelvane::internal::BlockFlow;
using kelvane::internal::BlockShape;
using kelvane::internal::BlockTasks;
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

// Records what ran and checks each task's edges when it starts, and that
// each chain task reads the set of buffers its block's terms filled.
class CheckedTasks : public BlockTasks {
 public:
  // lossChain: the loss chain's index (the most ranges); chains: the
  // chains the flow runs (its ranges, and the loss chain if it has one).
  CheckedTasks(std::size_t blocks, int lossChain, int chains)
      : blocks_(blocks),
        lossChain_(lossChain),
        chains_(chains),
        termsBy_(new std::atomic<int>[blocks + 1]),
        termsRuns_(new std::atomic<int>[blocks + 1]()),
        chainNext_(new std::atomic<std::size_t>[static_cast<std::size_t>(lossChain) + 1]()),
        chainsDone_(new std::atomic<int>[blocks + 1]()) {
    for (std::size_t b = 0; b <= blocks; ++b) termsBy_[b].store(-1);
  }

  void terms(std::size_t block, int set) override {
    // A set of buffers takes its next block only once its last one's
    // chains are done with it.
    if (last_.size() <= static_cast<std::size_t>(set)) ++violations;
    const std::size_t before = last_[static_cast<std::size_t>(set)].exchange(block + 1);
    if (before > 0 && chainsDone_[before - 1].load() != chains_) ++violations;
    ++termsRuns_[block];
    pauseFor(block * 31);
    termsBy_[block].store(set);
  }
  void gradient(std::size_t block, int range, int ranges, int set) override {
    if (ranges > lossChain_ || range >= ranges) ++violations;
    chainTask(block, range, set);
  }
  void loss(std::size_t block, int set) override { chainTask(block, lossChain_, set); }

  bool allRanOnce() const {
    for (std::size_t b = 0; b < blocks_; ++b)
      if (termsRuns_[b].load() != 1 || chainsDone_[b].load() != chains_) return false;
    return true;
  }

  std::atomic<int> violations{0};
  std::vector<std::atomic<std::size_t>> last_ = std::vector<std::atomic<std::size_t>>(128);

 private:
  void chainTask(std::size_t block, int chain, int set) {
    if (termsBy_[block].load() != set) ++violations;  // not after its terms, or wrong buffers
    if (chainNext_[chain].load() != block) ++violations;  // out of its chain's order
    pauseFor(block * 17 + static_cast<std::size_t>(chain) + 7);
    chainNext_[chain].store(block + 1);
    ++chainsDone_[block];
  }

  std::size_t blocks_;
  int lossChain_;
  int chains_;
  std::unique_ptr<std::atomic<int>[]> termsBy_, termsRuns_;
  std::unique_ptr<std::atomic<std::size_t>[]> chainNext_;
  std::unique_ptr<std::atomic<int>[]> chainsDone_;
};

struct FlowCase {
  int members;
  BlockShape shape;
};

std::string describe(const FlowCase& c) {
  return "members " + std::to_string(c.members) + " blocks " + std::to_string(c.shape.blocks) +
         " ranges " + std::to_string(c.shape.maxRanges) + (c.shape.withLoss ? " loss" : "");
}

TEST(BlockFlow, EveryTaskRunsOnceAfterTheTasksItWaitsOn) {
  const FlowCase cases[] = {
      {1, {5, 2, true}},  {2, {40, 2, true}},  {3, {40, 4, true}},  {7, {60, 7, true}},
      {7, {60, 3, false}}, {7, {25, 0, true}},  {12, {3, 1, true}},  {4, {0, 4, true}},
      {4, {1, 4, true}},  {40, {30, 3, true}}, {3, {50, 9, true}},
  };
  for (const FlowCase& c : cases) {
    Team team(c.members);
    BlockFlow flow(team, c.shape.blocks, c.shape.maxRanges);
    // A member for each block at most, and a range for each member.
    const int members = std::min<int>(c.members, std::max<int>(static_cast<int>(c.shape.blocks), 1));
    const int ranges = std::min(c.shape.maxRanges, members);
    const int chains = ranges + (c.shape.withLoss ? 1 : 0);
    for (int pass = 0; pass < 2; ++pass) {  // a flow runs pass after pass
      CheckedTasks tasks(c.shape.blocks, c.shape.maxRanges, chains);
      EXPECT_TRUE(flow.run(c.shape, tasks, {}, members)) << describe(c);
      EXPECT_EQ(0, tasks.violations.load()) << describe(c);
      if (chains > 0) {
        EXPECT_TRUE(tasks.allRanOnce()) << describe(c);
      }
    }
  }
}

// A chain task its block's owner holds back (here: the owner is stuck in
// another of its block's tasks) is taken by another member, with the
// owner's buffers; and the owner's held-up block does not hold the others
// back: they read further blocks meanwhile, ahead of the chains.
TEST(BlockFlow, AnotherMemberTakesTheTasksOfAnOwnerThatIsHeldUp) {
  class HeldUp : public BlockTasks {
   public:
    void terms(std::size_t block, int set) override {
      ++termsDone;
      if (block != 0) return;
      ownerThread_.store(std::this_thread::get_id());
      owner0 = set;
    }
    void gradient(std::size_t block, int, int, int set) override {
      if (block != 0) return;
      if (set != owner0.load()) ++wrongOwner;
      if (std::this_thread::get_id() != ownerThread_.load()) {
        ++takenOver;
        return;
      }
      // Held until another member has taken one of the block's tasks over,
      // and the others have read a block each ahead of the chains (bounded,
      // so that a failure shows as one rather than a hang).
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while ((takenOver.load() == 0 || termsDone.load() < 1 + 2 * (members_ - 1)) &&
             std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      termsWhileHeld = termsDone.load();
    }
    void loss(std::size_t, int) override {}

    explicit HeldUp(int members) : members_(members) {}
    std::atomic<int> owner0{-1}, wrongOwner{0}, takenOver{0}, termsDone{0}, termsWhileHeld{0};

   private:
    int members_;
    std::atomic<std::thread::id> ownerThread_{};
  };
  for (int members : {2, 3}) {
    Team team(members);
    BlockFlow flow(team, 12, 3);
    HeldUp tasks(members);
    EXPECT_TRUE(flow.run({12, 3, false}, tasks, {}, members));
    EXPECT_LT(0, tasks.takenOver.load()) << members << " members";
    EXPECT_EQ(0, tasks.wrongOwner.load());
    // The owner's block 0 and each other member's two sets of buffers.
    EXPECT_EQ(1 + 2 * (members - 1), tasks.termsWhileHeld.load()) << members << " members";
  }
}

// Tasks that count how many are running, and throw in the first task of a
// chosen kind that runs on the chosen side: the calling thread, or any
// other. So that the chosen side surely gets such a task, the other side's
// members hold their first gradient task until the throw (bounded, so that
// a failure shows as one rather than a hang): the thrower then finds its
// own block's tasks ready, or the held-up owner's other ranges late.
class ThrowingTasks : public BlockTasks {
 public:
  enum class Where { Terms, Gradient, Loss, Nowhere };
  ThrowingTasks(Where where, bool onCaller) : where_(where), onCaller_(onCaller) {}
  void terms(std::size_t, int) override { work(Where::Terms); }
  void gradient(std::size_t, int, int, int) override { work(Where::Gradient); }
  void loss(std::size_t, int) override { work(Where::Loss); }

  std::atomic<int> running{0};
  std::atomic<int> started{0};
  std::atomic<bool> thrown{false};

 private:
  void work(Where where) {
    ++running;
    ++started;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    const bool onCaller = std::this_thread::get_id() == caller_;
    if (where_ != Where::Nowhere && onCaller != onCaller_ && where == Where::Gradient) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!thrown.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    if (where == where_ && onCaller == onCaller_ && !thrown.exchange(true)) {
      --running;
      throw std::runtime_error(onCaller ? "caller" : "worker");
    }
    --running;
  }
  Where where_;
  bool onCaller_;
  std::thread::id caller_ = std::this_thread::get_id();
};

TEST(BlockFlow, AnExceptionInAnyMemberReachesTheCallerOnceAllHaveStopped) {
  using Where = ThrowingTasks::Where;
  struct ThrowCase {
    int members;
    Where where;
    bool onCaller;
  };
  const BlockShape shape{200, 4, true};
  const ThrowCase cases[] = {{4, Where::Terms, false},    {4, Where::Terms, true},
                             {4, Where::Gradient, false}, {3, Where::Gradient, true},
                             {2, Where::Loss, false},     {4, Where::Loss, true}};
  for (const ThrowCase& c : cases) {
    const std::string name = "members " + std::to_string(c.members) + " where " +
                             std::to_string(static_cast<int>(c.where)) +
                             (c.onCaller ? " caller" : " worker");
    Team team(c.members);
    BlockFlow flow(team, shape.blocks, shape.maxRanges);
    ThrowingTasks tasks(c.where, c.onCaller);
    try {
      flow.run(shape, tasks, {}, c.members);
      ADD_FAILURE() << "no exception, " << name;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(c.onCaller ? "caller" : "worker"), e.what()) << name;
    }
    EXPECT_EQ(0, tasks.running.load()) << "a task still running after run(), " << name;
    const int started = tasks.started.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(started, tasks.started.load()) << "a task started after run(), " << name;
    EXPECT_LT(started, 100) << "the pass went on after the exception, " << name;
    // The team and the flow still work.
    ThrowingTasks quiet(Where::Nowhere, false);
    EXPECT_TRUE(flow.run(shape, quiet, {}, c.members)) << name;
  }
}

// A stop check that notes how many tasks had started when it first said
// stop.
struct StopWithSnapshot {
  kelvane::StopCheck inner;
  const std::atomic<int>* started;
  int startedAtStop = -1;

  kelvane::StopCheck check() {
    return {[](void* context) {
              auto& s = *static_cast<StopWithSnapshot*>(context);
              const bool stop = s.inner();
              if (stop && s.startedAtStop < 0) s.startedAtStop = s.started->load();
              return stop;
            },
            this};
  }
};

// On a team of one the caller takes every task and asks after each, so the
// stop surely comes at its poll. On a team of four the others may take every
// task before the caller asks again (seen under wine on 2 CPUs): then the
// pass ends on its own, with fewer polls; only the poll at its start is sure.
// After the stop each member starts at most the one task it may have been
// about to take.
TEST(BlockFlow, StopIsAskedOnTheCallingThreadOnlyAndEndsThePass) {
  const BlockShape shape{1000, 4, true};
  for (int members : {1, 4}) {
    for (int stopAt : {1, 2, 30}) {
      Team team(members);
      BlockFlow flow(team, shape.blocks, shape.maxRanges);
      teststop::CountingStop state(stopAt);
      ThrowingTasks counting(ThrowingTasks::Where::Nowhere, false);
      StopWithSnapshot snapshot{state.check(), &counting.started};
      const kelvane::StopCheck stop = snapshot.check();
      const bool stopped = !flow.run(shape, counting, stop, members);
      const std::string where =
          std::to_string(members) + " members, stop at poll " + std::to_string(stopAt);
      EXPECT_EQ(0, state.offThread.load()) << where;
      EXPECT_EQ(0, counting.running.load()) << where;
      if (members == 1 || stopAt == 1) {
        EXPECT_TRUE(stopped) << where;
      }
      if (stopped) {
        EXPECT_EQ(stopAt, state.polls) << where << ": no poll after the stop";
        EXPECT_LE(counting.started.load() - snapshot.startedAtStop, members - 1)
            << where << ": the pass went on after the stop";
      } else {
        EXPECT_LT(state.polls, stopAt) << where;
      }
      if (stopAt == 1) {
        EXPECT_EQ(0, counting.started.load()) << where << ": asked before any task";
      }
    }
  }
}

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
          BlockFlow flow(team, flowShape.blocks, flowShape.maxRanges);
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

}  // namespace
