#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "solver/accelerated_gradient.hpp"
#include "solver/logistic_loss.hpp"
#include "solver/kernels/simd_path.hpp"
#include "solver/run/solver_paths.hpp"
#include "tests/oracle.hpp"
#include "tests/same_bits.hpp"
#include "tests/test_data.hpp"

namespace kelvane::internal {
// How GoogleTest prints a SimdPath parameter (found next to the type).
void PrintTo(SimdPath path, std::ostream* out) { *out << pathName(path); }
}  // namespace kelvane::internal

namespace {

using testbits::sameBits;

using testdata::DataSet;
using testdata::Kind;
using kelvane::internal::SimdPath;

// Skips the test when this build or CPU lacks the path.
#define SKIP_UNLESS_AVAILABLE(path)                                  \
  if (!kelvane::internal::isAvailable(path))                         \
  GTEST_SKIP() << kelvane::internal::pathName(path) << " not available"

// Mean of n copies of ln 2, summed the way the objective sums its terms.
double meanOfLn2(std::int32_t n) {
  double acc = 0.0;
  for (std::int32_t i = 0; i < n; ++i) acc = acc + std::log(2.0);
  return acc / static_cast<double>(n);
}

struct Shape {
  std::int32_t d, n;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Shape;
// without it a failing case would print as raw bytes.
void PrintTo(const Shape& shape, std::ostream* out) {
  *out << "d=" << shape.d << " n=" << shape.n;
}

// Empty, single and odd sizes; sample counts below, at and past the blocks of
// 8 (AVX2) and 16 (AVX-512) samples; feature counts that leave every kind of
// remainder after vectors of 4 and 8 and register chunks of 32 and 64.
const Shape kShapes[] = {{0, 5},   {4, 0},    {1, 1},    {1, 9},
                         {3, 7},   {5, 17},   {8, 8},    {9, 15},
                         {16, 16}, {13, 37},  {40, 33},  {30, 569},
                         {65, 48}, {100, 50}, {257, 301}};

const Kind kKinds[] = {Kind::Gaussian, Kind::OddLabels, Kind::HugeMargins};

// T is a double because a run may be given a fractional step count.
struct Settings {
  double lambda, eta, beta, T;
};

// The rows cover no step at all, a single step, no penalty, no momentum, a fractional T and a
// longer run. runCaseName counts on there being six of them.
const Settings kSettings[] = {
    {0.1, 0.5, 0.9, 0.0},  {0.1, 0.5, 0.9, 1.0},  {0.0, 0.5, 0.9, 25.0},
    {0.1, 0.5, 0.0, 25.0}, {0.01, 1.0, 0.7, 2.5}, {1e-3, 2.0, 0.95, 60.0},
};

struct RunCase {
  SimdPath path;
  Shape shape;
  Kind kind;
  Settings settings;
};

void PrintTo(const RunCase& c, std::ostream* out) {
  *out << kelvane::internal::pathName(c.path) << " ";
  PrintTo(c.shape, out);
  *out << " " << testdata::name(c.kind) << " lambda=" << c.settings.lambda
       << " eta=" << c.settings.eta << " beta=" << c.settings.beta
       << " T=" << c.settings.T;
}

// Settings must stay the innermost loop, since runCaseName recovers the settings row from the case
// index. Paths that the machine lacks are listed as well and skipped when the test runs.
std::vector<RunCase> allRunCases() {
  std::vector<RunCase> cases;
  for (SimdPath path : kelvane::internal::kAllPaths)
    for (const Shape& shape : kShapes)
      for (Kind kind : kKinds)
        for (const Settings& s : kSettings)
          cases.push_back({path, shape, kind, s});
  return cases;
}

// Case names must be unique within a suite, and the settings have no short name, so their row
// number stands in. Index 14, for example, gives 14 % 6 = 2: the third settings row, on the first
// shape with the third kind. A change in the length of kSettings must be matched here.
std::string runCaseName(const ::testing::TestParamInfo<RunCase>& info) {
  const RunCase& c = info.param;
  return std::string(kelvane::internal::pathName(c.path)) + "_d" +
         std::to_string(c.shape.d) + "_n" + std::to_string(c.shape.n) + "_" +
         testdata::name(c.kind) + "_s" + std::to_string(info.index % 6);
}

class RunMatchesOracle : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunMatchesOracle, HistoryAndWeightsAreBitIdentical) {
  const RunCase& c = GetParam();
  // This returns from the test body, so it has to come before the first call that uses the path's
  // kernels.
  SKIP_UNLESS_AVAILABLE(c.path);
  const DataSet data = testdata::make(c.shape.d, c.shape.n, c.kind);
  const Settings& s = c.settings;
  const oracle::Run expected = oracle::run(data.X.data(), data.y.data(), data.n,
                                           data.d, s.lambda, s.eta, s.beta, s.T);

  // Sized from the oracle's result, floor(T) + 1 entries, so T = 2.5 gives room for three.
  std::vector<double> history(expected.history.size());
  std::vector<double> weights(static_cast<std::size_t>(data.d));
  kelvane::internal::runAcceleratedGradientOn(
      c.path, data.X.data(), data.y.data(), data.n, data.d, s.lambda, s.eta,
      s.beta, s.T, history.data(), weights.data());
  EXPECT_TRUE(sameBits(expected.history, history));
  EXPECT_TRUE(sameBits(expected.weights, weights));

  // Without a history the same steps are taken.
  std::vector<double> bareWeights(static_cast<std::size_t>(data.d));
  kelvane::internal::runAcceleratedGradientOn(
      c.path, data.X.data(), data.y.data(), data.n, data.d, s.lambda, s.eta,
      s.beta, s.T, nullptr, bareWeights.data());
  EXPECT_TRUE(sameBits(expected.weights, bareWeights));

  // Passes taken in pieces of a few samples, with a stop check asked after
  // each, give the same bits as whole passes.
  const kelvane::StopCheck neverStop{[](void*) { return false; }, nullptr};
  std::vector<double> piecewiseHistory(expected.history.size());
  std::vector<double> piecewiseWeights(static_cast<std::size_t>(data.d));
  // The check never asks for a stop, so the run must also report that it finished.
  EXPECT_TRUE(kelvane::internal::runAcceleratedGradientOn(
      c.path, data.X.data(), data.y.data(), data.n, data.d, s.lambda, s.eta,
      s.beta, s.T, piecewiseHistory.data(), piecewiseWeights.data(), neverStop,
      /*pollElements=*/23));
  EXPECT_TRUE(sameBits(expected.history, piecewiseHistory));
  EXPECT_TRUE(sameBits(expected.weights, piecewiseWeights));
}

INSTANTIATE_TEST_SUITE_P(Table, RunMatchesOracle,
                         ::testing::ValuesIn(allRunCases()), runCaseName);

// The loss routines at points away from zero, including ones whose margins
// overflow exp(-m).
class LossMatchesOracle
    : public ::testing::TestWithParam<std::tuple<SimdPath, Shape, Kind>> {};

// The shape with n = 0 makes both sides NaN, which sameBits accepts and a plain equality test
// would reject. In the other direction sameBits is stricter: it tells 0.0 from -0.0.
TEST_P(LossMatchesOracle, ObjectiveAndGradientAreBitIdentical) {
  const auto [path, shape, kind] = GetParam();
  SKIP_UNLESS_AVAILABLE(path);
  const DataSet data = testdata::make(shape.d, shape.n, kind);
  // One generated sample of d values serves as the weight vector, so that the margins are not all
  // zero as they are at the start of a run.
  const DataSet point = testdata::make(shape.d, 1, Kind::Gaussian, 2);
  const double* w = point.X.data();
  for (double lambda : {0.0, 0.3}) {
    EXPECT_TRUE(sameBits(
        oracle::objective(w, data.X.data(), data.y.data(), data.n, data.d, lambda),
        kelvane::internal::logisticObjectiveOn(path, w, data.X.data(),
                                               data.y.data(), data.n, data.d,
                                               lambda)))
        << "lambda " << lambda;
  }
  std::vector<double> expected(shape.d), actual(shape.d);
  oracle::gradient(data.X.data(), w, data.y.data(), expected.data(), data.n, data.d);
  kelvane::internal::logisticGradientOn(path, data.X.data(), w, data.y.data(),
                                        actual.data(), data.n, data.d);
  EXPECT_TRUE(sameBits(expected, actual));
}

INSTANTIATE_TEST_SUITE_P(Table, LossMatchesOracle,
                         ::testing::Combine(
                             ::testing::ValuesIn(kelvane::internal::kAllPaths),
                             ::testing::ValuesIn(kShapes),
                             ::testing::ValuesIn(kKinds)),
                         [](const auto& info) {
                           const Shape shape = std::get<1>(info.param);
                           return std::string(kelvane::internal::pathName(
                                      std::get<0>(info.param))) +
                                  "_d" + std::to_string(shape.d) + "_n" +
                                  std::to_string(shape.n) + "_" +
                                  testdata::name(std::get<2>(info.param));
                         });

TEST(HugeMargins, ReachOverflowAndExactZeroTerms) {
  // Guards the table above: the huge-margin data must really produce
  // infinite and exactly-zero loss terms, or those paths go untested.
  const DataSet data = testdata::make(13, 37, Kind::HugeMargins);
  // With lambda = 0 the history holds the loss alone, so an infinite entry can only come from the
  // loss terms. The first entry is taken at zero weights and is finite; the steps after it must
  // produce margins below about -709, where exp(-m) overflows a double.
  const oracle::Run run = oracle::run(data.X.data(), data.y.data(), data.n,
                                      data.d, 0.0, 0.5, 0.9, 3.0);
  bool sawInfinity = false;
  for (double f : run.history) sawInfinity = sawInfinity || std::isinf(f);
  EXPECT_TRUE(sawInfinity);

  bool sawZeroTerm = false;
  for (std::int32_t i = 0; i < data.n; ++i) {
    // A call with n = 1 and no penalty returns a single loss term. It is exactly zero once exp(-m)
    // is too small to change 1.0: at m = 40 it is about 4e-18, far below the spacing of doubles
    // near 1, so the logarithm is taken of 1.0 itself.
    const double one = kelvane::logisticObjective(
        run.weights.data(), data.X.data() + i * data.d, data.y.data() + i, 1,
        data.d, 0.0);
    sawZeroTerm = sawZeroTerm || one == 0.0;
  }
  EXPECT_TRUE(sawZeroTerm);
}

// At zero weights every margin is zero, so each term is log(1 + 1) whatever the data and labels,
// and the penalty vanishes for either lambda.
TEST(ClosedForm, ObjectiveAtZeroIsMeanOfLn2) {
  for (Kind kind : kKinds) {
    const DataSet data = testdata::make(7, 23, kind);
    const std::vector<double> zero(7, 0.0);
    for (double lambda : {0.0, 5.0}) {
      EXPECT_EQ(meanOfLn2(23), kelvane::logisticObjective(zero.data(), data.X.data(),
                                                          data.y.data(), 23, 7, lambda));
    }
  }
}

// At v = 0 the sigmoid is 1 / (1 + 1), which makes the factor sigma - 1 exactly -0.5, and the
// penalty's gradient is zero. The first step is therefore -eta times the mean of -0.5 * y * x.
// Momentum only moves v afterwards, so beta has no effect on these results, and lambda shows only
// in history[1].
TEST(ClosedForm, OneStepFromZero) {
  const DataSet data = testdata::make(3, 5, Kind::OddLabels);
  const double lambda = 0.2, eta = 0.7, beta = 0.5;
  std::vector<double> g(3, 0.0), w1(3);
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 3; ++j) g[j] = (-0.5 * data.y[i]) * data.X[i * 3 + j] + g[j];
  // Subtracting from 0.0 copies the solver's v - eta * g; a plain negation would turn a zero into
  // -0.0, which sameBits rejects.
  for (int j = 0; j < 3; ++j) w1[j] = 0.0 - eta * (g[j] / 5.0);

  std::vector<double> history(2), weights(3);
  kelvane::runAcceleratedGradient(data.X.data(), data.y.data(), 5, 3, lambda,
                                  eta, beta, 1.0, history.data(), weights.data());
  EXPECT_EQ(meanOfLn2(5), history[0]);
  EXPECT_TRUE(sameBits(w1, weights));
  EXPECT_EQ(kelvane::logisticObjective(w1.data(), data.X.data(), data.y.data(),
                                       5, 3, lambda),
            history[1]);
}

// Dividing the empty sums by n = 0 gives NaN, which then spreads through the weights. g starts at
// 1.0 so that a gradient call that returned early without writing would be caught.
TEST(ClosedForm, NoSamplesGivesNaNEverywhere) {
  const std::vector<double> X, y;
  std::vector<double> history(4), g(3, 1.0);
  kelvane::runAcceleratedGradient(X.data(), y.data(), 0, 3, 0.1, 0.5, 0.9, 3.0,
                                  history.data());
  for (double f : history) EXPECT_TRUE(std::isnan(f));
  const std::vector<double> v(3, 0.0);
  kelvane::logisticGradient(X.data(), v.data(), y.data(), g.data(), 0, 3);
  for (double gj : g) EXPECT_TRUE(std::isnan(gj));
}

// Without features every margin is zero and there is nothing to update, so all floor(5) + 1 = 6
// entries are the same, even with a label of 0.
TEST(ClosedForm, NoFeaturesGivesMeanOfLn2Everywhere) {
  const std::vector<double> X, y{1.0, -1.0, 1.0, 0.0};
  std::vector<double> history(6);
  kelvane::runAcceleratedGradient(X.data(), y.data(), 4, 0, 0.1, 0.5, 0.9, 5.0,
                                  history.data());
  for (double f : history) EXPECT_EQ(meanOfLn2(4), f);
}

// Each output array gets one guard value before and one after the part handed to the solver. For T
// = 2.5 the buffer has five elements: the solver may write indices 1 to 3, and 0 and 4 must
// survive. The guard is negative, which an objective with lambda >= 0 cannot be, so a guard left
// inside the range means an entry was not written.
TEST(HistoryBounds, WritesExactlyFloorTPlusOneEntries) {
  const DataSet data = testdata::make(4, 6, Kind::Gaussian);
  const double guard = -12345.0;
  for (double T : {0.0, 1.0, 2.5, 7.0}) {
    const std::size_t entries = static_cast<std::size_t>(T) + 1;
    std::vector<double> buffer(entries + 2, guard);
    std::vector<double> weights(4 + 2, guard);
    kelvane::runAcceleratedGradient(data.X.data(), data.y.data(), 6, 4, 0.1, 0.5,
                                    0.9, T, buffer.data() + 1, weights.data() + 1);
    EXPECT_EQ(guard, buffer.front()) << "T " << T;
    EXPECT_EQ(guard, buffer.back()) << "T " << T;
    EXPECT_EQ(guard, weights.front()) << "T " << T;
    EXPECT_EQ(guard, weights.back()) << "T " << T;
    for (std::size_t k = 1; k <= entries; ++k) EXPECT_NE(guard, buffer[k]);
  }
}

// Steps are taken while T > k, so 2.5 and 3.0 both take three. The shorter history has only three
// entries, and its last holds the objective after the third step instead of the second. That is
// why fractional[2] matches whole[3], and whole[2] has no counterpart.
TEST(FractionalT, FinalObjectiveReplacesTheLastRecordedEntry) {
  const DataSet data = testdata::make(5, 11, Kind::Gaussian);
  std::vector<double> fractional(3), whole(4);
  kelvane::runAcceleratedGradient(data.X.data(), data.y.data(), 11, 5, 0.1, 0.5,
                                  0.9, 2.5, fractional.data());
  kelvane::runAcceleratedGradient(data.X.data(), data.y.data(), 11, 5, 0.1, 0.5,
                                  0.9, 3.0, whole.data());
  EXPECT_EQ(whole[0], fractional[0]);
  EXPECT_EQ(whole[1], fractional[1]);
  EXPECT_EQ(whole[3], fractional[2]);
}

}  // namespace
