// A run's step observer: it must see every iterate w_0 .. w_T once, in order,
// on the calling thread, with the objectives the history ends up holding and
// the weights of a run of that many steps; it must change no bit of the
// outputs; ending the run at w_s must leave the outputs of a run of s steps;
// an exception from it must unwind through the run; and while it takes its
// time a team's threads must sleep, not spin. A history sink takes the
// history's rows as the run goes. For single runs and sweeps, dense, sparse
// and compact X, one thread and a team.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <ctime>
#endif

#include "solver/accelerated_gradient.hpp"
#include "solver/accelerated_gradient_sweep.hpp"
#include "solver/history_sink.hpp"
#include "solver/run/solver_paths.hpp"
#include "solver/step_observer.hpp"
#include "tests/same_bits.hpp"
#include "tests/test_data.hpp"

namespace {

using testbits::sameBits;

enum class Storage { Dense, Sparse, UInt8 };

const char* storageName(Storage s) {
  switch (s) {
    case Storage::Dense: return "dense";
    case Storage::Sparse: return "sparse";
    case Storage::UInt8: return "uint8";
  }
  return "?";
}

struct Case {
  Storage storage;
  std::int64_t K;  // 1: a single run; more: a sweep
  int threads;
  bool withHistory;
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << storageName(c.storage) << " K" << c.K << " t" << c.threads
       << (c.withHistory ? "" : " bare");
}

std::string caseName(const Case& c) {
  return std::string(storageName(c.storage)) + "_K" + std::to_string(c.K) + "_t" +
         std::to_string(c.threads) + (c.withHistory ? "" : "_bare");
}

// The data set of a case, in the storage it names: a third of X zero (so the
// sparse form skips entries), small whole numbers for uint8.
struct Problem {
  testdata::DataSet data = testdata::make(7, 60, testdata::Kind::Gaussian, 5);
  std::vector<std::uint8_t> bytes;
  std::vector<std::size_t> starts, rows;
  std::vector<double> values;
  kelvane::SparseSamples sparse{};
  kelvane::DataSet view;
  std::vector<double> lambda, eta, beta;

  Problem(Storage storage, std::int64_t K) {
    for (std::size_t k = 0; k < data.X.size(); ++k) {
      double& x = data.X[k];
      if (k % 3 == 1) x = 0.0;
      if (storage == Storage::UInt8) x = std::round(std::abs(x) * 1.5);
    }
    view = {data.X.data(), nullptr, data.y.data(), data.n, data.d};
    if (storage == Storage::UInt8) {
      bytes.assign(data.X.begin(), data.X.end());
      view.X = bytes.data();
      view.xType = kelvane::ElementType::UInt8;
    }
    if (storage == Storage::Sparse) {
      starts.push_back(0);
      for (std::int32_t i = 0; i < data.n; ++i) {
        for (std::int32_t j = 0; j < data.d; ++j) {
          const double x = data.X[static_cast<std::size_t>(i) * data.d + j];
          if (x == 0.0) continue;
          rows.push_back(static_cast<std::size_t>(j));
          values.push_back(x);
        }
        starts.push_back(rows.size());
      }
      sparse = {starts.data(), rows.data(), values.data()};
      view = {nullptr, &sparse, data.y.data(), data.n, data.d};
    }
    for (std::int64_t k = 0; k < K; ++k) {
      lambda.push_back(0.05 / static_cast<double>(k + 1));
      eta.push_back(storage == Storage::UInt8 ? 0.1 : 0.6 + 0.2 * static_cast<double>(k));
      beta.push_back(k == 1 ? 0.0 : 0.9 - 0.1 * static_cast<double>(k));
    }
  }
};

struct Outputs {
  std::vector<double> history, weights;
  bool returned = false;
};

// Entries no run writes: left where a run that ended early wrote nothing.
constexpr double kUnwritten = -12345.0;

// A case's run of T steps. With a sink, the history goes there and
// out.history stays empty.
Outputs runCase(const Case& c, const Problem& p, std::int32_t T,
                kelvane::StepObserver* observer = nullptr,
                kelvane::HistorySink* sink = nullptr) {
  Outputs out;
  const auto column = static_cast<std::size_t>(T) + 1;
  if (c.withHistory && sink == nullptr)
    out.history.assign(column * static_cast<std::size_t>(c.K), kUnwritten);
  out.weights.assign(static_cast<std::size_t>(p.data.d * c.K), kUnwritten);
  double* history = out.history.empty() ? nullptr : out.history.data();
  const auto path = kelvane::internal::bestPath();
  if (c.K == 1) {
    out.returned = kelvane::internal::runOn(path, p.view, {p.lambda[0], p.eta[0], p.beta[0], double(T)},
                                            history, out.weights.data(), {{}, c.threads,
                                            kelvane::kPollElements, observer, false, sink});
  } else {
    const kelvane::SweepSettings s{c.K, p.lambda.data(), p.eta.data(), p.beta.data(), double(T)};
    out.returned = kelvane::internal::runSweepOn(path, p.view, s, history, out.weights.data(), {{},
                                                 c.threads, kelvane::kPollElements, observer,
                                                 false, sink});
  }
  return out;
}

// Row s of a (T+1)-by-K history.
std::vector<double> historyRow(const Outputs& out, std::int64_t K, std::int32_t T, std::int32_t s) {
  std::vector<double> row;
  for (std::int64_t k = 0; k < K; ++k) row.push_back(out.history[k * (T + 1) + s]);
  return row;
}

// Rows 0 .. s of a (T+1)-by-K history, as a (s+1)-by-K one.
std::vector<double> historyTop(const Outputs& out, std::int64_t K, std::int32_t T, std::int32_t s) {
  std::vector<double> top;
  for (std::int64_t k = 0; k < K; ++k)
    for (std::int32_t t = 0; t <= s; ++t) top.push_back(out.history[k * (T + 1) + t]);
  return top;
}

// Keeps what it is shown; ends the run at step stopAt, or throws there.
struct Recorder : kelvane::StepObserver {
  std::int32_t stopAt = -1;
  bool throwInstead = false;
  std::chrono::milliseconds pauseAtStep1{0};
  std::thread::id caller = std::this_thread::get_id();
  int offThreadCalls = 0;
  std::vector<std::int32_t> steps;
  std::vector<bool> hadObjectives;
  std::vector<std::vector<double>> objectives, weights;
  double cpuSecondsInPause = 0.0;

  bool atStep(const kelvane::StepView& view) override {
    if (std::this_thread::get_id() != caller) ++offThreadCalls;
    steps.push_back(view.step);
    hadObjectives.push_back(view.hasObjectives());
    std::vector<double> f;
    for (std::int64_t k = 0; view.hasObjectives() && k < view.K; ++k) f.push_back(view.objective(k));
    objectives.push_back(f);
    std::vector<double> w(static_cast<std::size_t>(view.d * view.K));
    view.copyWeights(w.data());
    weights.push_back(w);
    if (view.step == 1 && pauseAtStep1.count() > 0) pause();
    if (view.step != stopAt) return false;
    if (throwInstead) throw std::runtime_error("observer failed");
    return true;
  }

  void pause();
};

#if defined(__linux__)
double processCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}
#else
double processCpuSeconds() { return 0.0; }
#endif

void Recorder::pause() {
  const double before = processCpuSeconds();
  std::this_thread::sleep_for(pauseAtStep1);
  cpuSecondsInPause = processCpuSeconds() - before;
}

std::vector<Case> cases() {
  std::vector<Case> all;
  for (Storage storage : {Storage::Dense, Storage::Sparse, Storage::UInt8})
    for (std::int64_t K : {1, 3})
      for (int threads : {1, 4})
        for (bool withHistory : {true, false}) all.push_back({storage, K, threads, withHistory});
  return all;
}

constexpr std::int32_t kSteps = 6;

class StepObserverTest : public ::testing::TestWithParam<Case> {};

// Every iterate once, in order, with the history's objectives and the
// weights of a run of that many steps; the outputs keep their bits.
TEST_P(StepObserverTest, SeesEveryIterateAndChangesNoBit) {
  const Case& c = GetParam();
  const Problem p(c.storage, c.K);
  const Outputs plain = runCase(c, p, kSteps);
  Recorder seen;
  const Outputs watched = runCase(c, p, kSteps, &seen);
  ASSERT_TRUE(watched.returned);
  EXPECT_TRUE(sameBits(plain.history, watched.history)) << "history";
  EXPECT_TRUE(sameBits(plain.weights, watched.weights)) << "weights";
  EXPECT_EQ(0, seen.offThreadCalls) << "told off the calling thread";

  std::vector<std::int32_t> everyStep;
  for (std::int32_t s = 0; s <= kSteps; ++s) everyStep.push_back(s);
  ASSERT_EQ(everyStep, seen.steps);
  for (std::int32_t s = 0; s <= kSteps; ++s) {
    SCOPED_TRACE("step " + std::to_string(s));
    EXPECT_EQ(c.withHistory, seen.hadObjectives[s]);
    if (c.withHistory) {
      EXPECT_TRUE(sameBits(historyRow(plain, c.K, kSteps, s), seen.objectives[s]));
    }
    EXPECT_TRUE(sameBits(runCase(c, p, s).weights, seen.weights[s])) << "w_s";
  }
}

// Ending at w_s leaves the outputs of a run of s steps, and writes nothing
// beyond row s of the history.
TEST_P(StepObserverTest, EndingAtAStepGivesTheRunOfThatManySteps) {
  const Case& c = GetParam();
  const Problem p(c.storage, c.K);
  for (std::int32_t s : {0, 1, kSteps - 1, kSteps}) {
    SCOPED_TRACE("ended at step " + std::to_string(s));
    Recorder ender;
    ender.stopAt = s;
    const Outputs ended = runCase(c, p, kSteps, &ender);
    ASSERT_TRUE(ended.returned);
    EXPECT_EQ(static_cast<std::size_t>(s) + 1, ender.steps.size()) << "told after the end";
    const Outputs shorter = runCase(c, p, s);
    EXPECT_TRUE(sameBits(shorter.weights, ended.weights)) << "weights";
    if (!c.withHistory) continue;
    EXPECT_TRUE(sameBits(shorter.history, historyTop(ended, c.K, kSteps, s))) << "history";
    for (std::int64_t k = 0; k < c.K; ++k)
      for (std::int32_t t = s + 1; t <= kSteps; ++t)
        EXPECT_EQ(kUnwritten, ended.history[k * (kSteps + 1) + t]) << "written past the end";
  }
}

// An exception from the observer leaves the run (a team's threads joined on
// the way: the next run works, and the sanitizers see no leak or race).
TEST_P(StepObserverTest, ExceptionFromTheObserverUnwindsTheRun) {
  const Case& c = GetParam();
  const Problem p(c.storage, c.K);
  Recorder thrower;
  thrower.stopAt = 2;
  thrower.throwInstead = true;
  EXPECT_THROW(runCase(c, p, kSteps, &thrower), std::runtime_error);
  EXPECT_EQ(3u, thrower.steps.size());
  EXPECT_TRUE(runCase(c, p, kSteps).returned);
}

INSTANTIATE_TEST_SUITE_P(Table, StepObserverTest, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return caseName(info.param); });

// ---------------------------------------------------------------------------
// A history sink takes the rows a history would hold, with their bits, in
// order, and no row past the one where the observer ends the run; the
// observer sees the sink's rows; a sink that cannot grow ends the run.

// Keeps every row it is given a place for, and the order they were asked
// in; throws std::bad_alloc when asked for row failAt.
struct RowSink : kelvane::HistorySink {
  explicit RowSink(std::int64_t K) : K(K) {}
  std::int64_t K;
  std::int32_t failAt = -1;
  std::vector<std::int32_t> asked;
  std::vector<std::vector<double>> rows;

  double* row(std::int32_t t) override {
    asked.push_back(t);
    if (t == failAt) throw std::bad_alloc();
    if (rows.size() <= static_cast<std::size_t>(t))
      rows.resize(static_cast<std::size_t>(t) + 1,
                  std::vector<double>(static_cast<std::size_t>(K), kUnwritten));
    return rows[static_cast<std::size_t>(t)].data();
  }
};

std::vector<std::int32_t> stepsTo(std::int32_t last) {
  std::vector<std::int32_t> steps;
  for (std::int32_t s = 0; s <= last; ++s) steps.push_back(s);
  return steps;
}

class HistorySinkTest : public ::testing::TestWithParam<Case> {};

TEST_P(HistorySinkTest, TakesTheRowsOfTheHistoryUpToTheEnd) {
  const Case& c = GetParam();
  const Problem p(c.storage, c.K);
  const Outputs plain = runCase(c, p, kSteps);
  for (std::int32_t stopAt : {-1, 0, 3}) {
    SCOPED_TRACE("observer ends the run at " + std::to_string(stopAt));
    const std::int32_t last = stopAt < 0 ? kSteps : stopAt;
    RowSink sink(c.K);
    Recorder seen;
    seen.stopAt = stopAt;
    const Outputs sunk = runCase(c, p, kSteps, &seen, &sink);
    ASSERT_TRUE(sunk.returned);
    EXPECT_EQ(stepsTo(last), sink.asked);
    ASSERT_EQ(static_cast<std::size_t>(last) + 1, sink.rows.size());
    for (std::int32_t t = 0; t <= last; ++t) {
      EXPECT_TRUE(sameBits(historyRow(plain, c.K, kSteps, t), sink.rows[t])) << "row " << t;
      EXPECT_TRUE(sameBits(sink.rows[t], seen.objectives[t])) << "seen at step " << t;
    }
    EXPECT_TRUE(sameBits(runCase(c, p, last).weights, sunk.weights)) << "weights";
  }
}

TEST_P(HistorySinkTest, ASinkThatCannotGrowEndsTheRun) {
  const Case& c = GetParam();
  const Problem p(c.storage, c.K);
  RowSink sink(c.K);
  sink.failAt = 2;
  EXPECT_THROW(runCase(c, p, kSteps, nullptr, &sink), std::bad_alloc);
  EXPECT_EQ(stepsTo(2), sink.asked);
  EXPECT_TRUE(runCase(c, p, kSteps).returned);
}

std::vector<Case> casesWithHistory() {
  std::vector<Case> kept;
  for (const Case& c : cases())
    if (c.withHistory) kept.push_back(c);
  return kept;
}

INSTANTIATE_TEST_SUITE_P(Table, HistorySinkTest, ::testing::ValuesIn(casesWithHistory()),
                         [](const auto& info) { return caseName(info.param); });

// The public entry points hand RunOptions::historySink to the run.
TEST(HistorySinkOption, ReachesTheRunThroughThePublicEntryPoints) {
  for (std::int64_t K : {1, 3}) {
    SCOPED_TRACE("K " + std::to_string(K));
    const Case c{Storage::Dense, K, 1, true};
    const Problem p(c.storage, K);
    const Outputs plain = runCase(c, p, kSteps);
    RowSink sink(K);
    kelvane::RunOptions options;
    options.maxThreads = 2;
    options.historySink = &sink;
    std::vector<double> weights(static_cast<std::size_t>(p.data.d * K));
    if (K == 1) {
      ASSERT_TRUE(kelvane::runAcceleratedGradient(
          p.view, {p.lambda[0], p.eta[0], p.beta[0], double(kSteps)}, nullptr, weights.data(),
          options));
    } else {
      const kelvane::SweepSettings s{K, p.lambda.data(), p.eta.data(), p.beta.data(),
                                     double(kSteps)};
      ASSERT_TRUE(kelvane::runAcceleratedGradientSweep(p.view, s, nullptr, weights.data(),
                                                       options));
    }
    ASSERT_EQ(static_cast<std::size_t>(kSteps) + 1, sink.rows.size());
    for (std::int32_t t = 0; t <= kSteps; ++t)
      EXPECT_TRUE(sameBits(historyRow(plain, K, kSteps, t), sink.rows[t])) << "row " << t;
    EXPECT_TRUE(sameBits(plain.weights, weights));
  }
}

#if defined(__linux__)
// While the observer takes 300 ms, a team of four uses almost no CPU: its
// three other threads sleep after a short spin instead of burning a core
// each (which would be about 0.9 s of CPU).
TEST(StepObserverTeam, SleepsWhileTheObserverTakesItsTime) {
  const std::vector<Case> runs = {{Storage::Dense, 1, 4, true}, {Storage::Dense, 3, 4, true}};
  for (const Case& c : runs) {
    SCOPED_TRACE(caseName(c));
    const Problem p(c.storage, c.K);
    Recorder slow;
    slow.pauseAtStep1 = std::chrono::milliseconds(300);
    ASSERT_TRUE(runCase(c, p, 3, &slow).returned);
    EXPECT_LT(slow.cpuSecondsInPause, 0.15) << "the team spun while the observer ran";
  }
}
#endif

}  // namespace
