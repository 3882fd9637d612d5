// Sweeps: K settings in one run must give, column by column, the bits of K
// separate runs of the plain-loop oracle, on every SIMD path, for dense and
// sparse X, any thread count, with and without history, in any pieces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "solver/accelerated_gradient_sweep.hpp"
#include "solver/element_type.hpp"
#include "solver/internal/element_access.hpp"
#include "solver/kernels/simd_path.hpp"
#include "solver/run/solver_paths.hpp"
#include "tests/counting_stop.hpp"
#include "tests/oracle.hpp"
#include "tests/test_data.hpp"

namespace {

using kelvane::internal::SimdPath;
using testdata::Kind;

#define SKIP_UNLESS_AVAILABLE(path)                  \
  if (!kelvane::internal::isAvailable(path))         \
  GTEST_SKIP() << kelvane::internal::pathName(path) << " not available"

::testing::AssertionResult sameBits(const double* expected, const double* actual,
                                    std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const bool bothNaN = std::isnan(expected[i]) && std::isnan(actual[i]);
    if (!bothNaN && std::memcmp(expected + i, actual + i, sizeof(double)) != 0) {
      return ::testing::AssertionFailure()
             << "entry " << i << " differs: " << std::hexfloat << expected[i]
             << " vs " << actual[i];
    }
  }
  return ::testing::AssertionSuccess();
}

// K settings with repeats and zeros among them: every third setting has
// lambda = 0, every fourth beta = 0 (plain gradient descent), and eta takes
// only three values, as a sweep over momentum factors at a few step sizes.
struct SettingsTable {
  std::vector<double> lambda, eta, beta;

  explicit SettingsTable(std::int64_t K) {
    for (std::int64_t k = 0; k < K; ++k) {
      lambda.push_back(k % 3 == 1 ? 0.0 : 0.1 / static_cast<double>(k + 1));
      eta.push_back(0.5 + 0.25 * static_cast<double>(k % 3));
      beta.push_back(k % 4 == 2 ? 0.0 : 0.95 - 0.01 * static_cast<double>(k));
    }
  }

  kelvane::SweepSettings sweep(double T) const {
    return {static_cast<std::int64_t>(lambda.size()), lambda.data(), eta.data(),
            beta.data(), T};
  }
};

// A dense data set with most entries zeroed, and the same matrix as
// compressed columns: feature 0 never stored (an empty row), every seventh
// sample empty (an empty column), some zeros stored explicitly.
struct SparseCopy {
  std::vector<std::size_t> starts, rows;
  std::vector<double> values;

  SparseCopy(testdata::DataSet& dense, double density) {
    std::mt19937_64 rng(static_cast<std::uint64_t>(dense.d) * 1000 + dense.n);
    std::uniform_real_distribution<double> uniform;
    starts.push_back(0);
    for (std::int32_t i = 0; i < dense.n; ++i) {
      for (std::int32_t j = 0; j < dense.d; ++j) {
        double& x = dense.X[static_cast<std::size_t>(i) * dense.d + j];
        if (uniform(rng) >= density || (j == 0 && dense.d > 1) || i % 7 == 6) {
          x = 0.0;
          continue;
        }
        if (uniform(rng) < 0.05) x = 0.0;
        rows.push_back(static_cast<std::size_t>(j));
        values.push_back(x);
      }
      starts.push_back(rows.size());
    }
  }

  kelvane::SparseSamples samples() const {
    return {starts.data(), rows.data(), values.data()};
  }
};

struct SweepCase {
  SimdPath path;
  std::int32_t d, n;
  Kind kind;
  std::int64_t K;
  double T;
  int threads;
  double density;  // < 0: dense X
  kelvane::ElementType xType = kelvane::ElementType::Double;  // dense X's class
};

void PrintTo(const SweepCase& c, std::ostream* out) {
  *out << kelvane::internal::pathName(c.path) << " d=" << c.d << " n=" << c.n
       << " " << testdata::name(c.kind) << " K=" << c.K << " T=" << c.T
       << " threads=" << c.threads << " class=" << static_cast<int>(c.xType)
       << (c.density < 0 ? std::string(" dense") : " density=" + std::to_string(c.density));
}

std::string caseName(const ::testing::TestParamInfo<SweepCase>& info) {
  const SweepCase& c = info.param;
  return std::string(kelvane::internal::pathName(c.path)) + "_d" + std::to_string(c.d) +
         "_n" + std::to_string(c.n) + "_K" + std::to_string(c.K) + "_t" +
         std::to_string(c.threads) + (c.density < 0 ? "_dense" : "_sparse") + "_c" +
         std::to_string(static_cast<int>(c.xType)) + "_" +
         std::to_string(info.index);
}

// K around each width (4 lanes for the portable and AVX2 kernels, 8 for
// AVX-512), and K = 17 and 40, whose rows take several register chunks.
const std::int64_t kSettingCounts[] = {1, 2, 3, 4, 5, 7, 8, 9, 17, 40};

struct Shape {
  std::int32_t d, n;
};
// Empty and single sizes; sample counts that leave every remainder after
// groups of 16, 8, 4 and 2 samples; feature counts that leave remainders
// after tiles of 16, 8, 4 and 2 features.
const Shape kShapes[] = {{0, 5}, {4, 0}, {1, 1}, {5, 17}, {13, 37}, {40, 33}, {100, 50}};

std::vector<SweepCase> allCases() {
  std::vector<SweepCase> cases;
  const Kind kinds[] = {Kind::Gaussian, Kind::OddLabels, Kind::HugeMargins};
  // Every K on every shape and path, on one thread; the kinds of data in
  // turn, and every fifth case with a fractional T.
  int next = 0;
  for (SimdPath path : kelvane::internal::kAllPaths)
    for (std::int64_t K : kSettingCounts)
      for (const Shape& s : kShapes) {
        const double T = next % 5 == 4 ? 2.5 : 12.0;
        cases.push_back({path, s.d, s.n, kinds[next % 3], K, T, 1, -1.0});
        ++next;
      }
  // Teams of 2, 3 and 7, and more members than samples or features.
  for (SimdPath path : kelvane::internal::kAllPaths)
    for (int threads : {2, 3, 7, 40})
      for (double density : {-1.0, 0.3})
        for (const Shape& s : {Shape{13, 37}, Shape{257, 301}, Shape{3, 600}})
          cases.push_back({path, s.d, s.n, Kind::Gaussian, 9, 6.0, threads, density});
  // Sparse X on one thread.
  for (SimdPath path : kelvane::internal::kAllPaths)
    for (std::int64_t K : {1, 3, 17})
      for (double density : {0.0, 0.01, 0.3, 1.0})
        cases.push_back({path, 40, 50, Kind::OddLabels, K, 10.0, 1, density});
  // Wide tables: rows of 40 settings (chunks of every width) over more
  // features than fit a core's cache.
  for (SimdPath path : kelvane::internal::kAllPaths)
    cases.push_back({path, 710, 23, Kind::Gaussian, 40, 6.0, 1, -1.0});
  // Compact X. Single and int32 are converted into panels of 2048 doubles, a
  // group's columns a piece of features at a time: 128 to 2048 features for
  // groups of 16 down to 1 sample. Feature counts one below, at and one
  // above those edges, with K = 3, 8 and 16 (groups of 2 to 16 samples on
  // the paths' lanes) and 37 samples (every smaller group after the full
  // ones). The 8- and 16-bit classes go through the block's buffer instead.
  const kelvane::ElementType panelled[] = {kelvane::ElementType::Single,
                                           kelvane::ElementType::Int32};
  next = 0;
  for (SimdPath path : kelvane::internal::kAllPaths)
    for (std::int32_t edge : {128, 256, 512, 1024})
      for (std::int32_t d : {edge - 1, edge, edge + 1})
        for (std::int64_t K : {3, 8, 16}) {
          cases.push_back({path, d, 37, Kind::Gaussian, K, 3.0, 1, -1.0, panelled[next % 2]});
          ++next;
        }
  for (SimdPath path : kelvane::internal::kAllPaths)
    for (kelvane::ElementType type : {kelvane::ElementType::UInt8, kelvane::ElementType::Int16})
      for (std::int64_t K : {3, 9})
        cases.push_back({path, 257, 37, Kind::Gaussian, K, 3.0, 1, -1.0, type});
  // A compact sweep in a team.
  for (SimdPath path : kelvane::internal::kAllPaths)
    cases.push_back({path, 257, 301, Kind::Gaussian, 9, 4.0, 3, -1.0,
                     kelvane::ElementType::UInt8});
  return cases;
}

// X stored in `type`: each value of data.X replaced by one the class holds
// (integers for the integer classes, the nearest float for single), so that
// double(X) is data.X; returns the stored bytes.
std::vector<unsigned char> storeAs(kelvane::ElementType type, testdata::DataSet& data) {
  std::vector<unsigned char> bytes(data.X.size() * kelvane::elementSize(type));
  kelvane::internal::visitElementType(type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    T* stored = reinterpret_cast<T*>(bytes.data());
    for (std::size_t k = 0; k < data.X.size(); ++k) {
      const double x = data.X[k];
      if constexpr (std::is_floating_point_v<T>) {
        stored[k] = static_cast<T>(x);
      } else {
        const double magnitude = std::round(std::fabs(x) * 40.0);
        const double value = std::is_signed_v<T> && x < 0 ? -magnitude : magnitude;
        stored[k] = static_cast<T>(std::min(value, double{std::numeric_limits<T>::max()}));
      }
    }
    kelvane::copyAsDouble(type, bytes.data(), data.X.size(), data.X.data());
  });
  return bytes;
}

class SweepMatchesOracle : public ::testing::TestWithParam<SweepCase> {};

TEST_P(SweepMatchesOracle, EveryColumnIsTheScalarRun) {
  const SweepCase& c = GetParam();
  SKIP_UNLESS_AVAILABLE(c.path);
  testdata::DataSet data = testdata::make(c.d, c.n, c.kind);
  std::vector<unsigned char> stored;
  if (c.xType != kelvane::ElementType::Double) stored = storeAs(c.xType, data);
  kelvane::DataSet view{data.X.data(), nullptr, data.y.data(), data.n, data.d};
  if (!stored.empty()) {
    view.X = stored.data();
    view.xType = c.xType;
  }
  std::optional<SparseCopy> sparse;
  kelvane::SparseSamples samples{};
  if (c.density >= 0) {
    sparse.emplace(data, c.density);  // zeroes the entries it leaves out
    samples = sparse->samples();
    view.X = nullptr;
    view.sparse = &samples;
  }

  const SettingsTable table(c.K);
  const std::size_t rows = static_cast<std::size_t>(c.T) + 1;
  const std::size_t d = static_cast<std::size_t>(c.d);
  std::vector<double> wantH, wantW;
  for (std::int64_t k = 0; k < c.K; ++k) {
    const oracle::Run run = oracle::run(data.X.data(), data.y.data(), data.n, data.d,
                                        table.lambda[k], table.eta[k], table.beta[k], c.T);
    wantH.insert(wantH.end(), run.history.begin(), run.history.end());
    wantW.insert(wantW.end(), run.weights.begin(), run.weights.end());
  }
  const auto K = static_cast<std::size_t>(c.K);
  const kelvane::StopCheck neverStop{[](void*) { return false; }, nullptr};
  // Whole passes, then passes in pieces of a few samples (the stop check
  // asked after each).
  for (std::int64_t poll : {kelvane::kPollElements, std::int64_t{23}}) {
    std::vector<double> history(rows * K), weights(d * K);
    ASSERT_TRUE(kelvane::internal::runSweepOn(c.path, view, table.sweep(c.T), history.data(),
                                              weights.data(), {neverStop, c.threads, poll}));
    EXPECT_TRUE(sameBits(wantH.data(), history.data(), rows * K)) << "history, poll " << poll;
    EXPECT_TRUE(sameBits(wantW.data(), weights.data(), d * K)) << "weights, poll " << poll;
  }
  // Without a history the same steps are taken.
  std::vector<double> bareWeights(d * K);
  ASSERT_TRUE(kelvane::internal::runSweepOn(c.path, view, table.sweep(c.T), nullptr,
                                            bareWeights.data(), {{}, c.threads}));
  EXPECT_TRUE(sameBits(wantW.data(), bareWeights.data(), d * K)) << "bare run";
}

INSTANTIATE_TEST_SUITE_P(Table, SweepMatchesOracle, ::testing::ValuesIn(allCases()),
                         caseName);

// Settings are independent lanes: a NaN penalty or an infinite step in one
// setting leaves the others' columns as their own runs.
TEST(SweepLanes, NonFiniteSettingsStayInTheirColumns) {
  const testdata::DataSet data = testdata::make(9, 40, Kind::Gaussian);
  const kelvane::DataSet view{data.X.data(), nullptr, data.y.data(), data.n, data.d};
  SettingsTable table(5);
  table.lambda[1] = std::nan("");
  table.eta[3] = INFINITY;
  const double T = 6.0;
  for (SimdPath path : kelvane::internal::kAllPaths) {
    if (!kelvane::internal::isAvailable(path)) continue;
    std::vector<double> history(5 * 7), weights(5 * 9);
    kelvane::internal::runSweepOn(path, view, table.sweep(T), history.data(),
                                  weights.data(), {{}, 1});
    for (std::size_t k = 0; k < 5; ++k) {
      const oracle::Run run = oracle::run(data.X.data(), data.y.data(), data.n, data.d,
                                          table.lambda[k], table.eta[k], table.beta[k], T);
      EXPECT_TRUE(sameBits(run.history.data(), history.data() + 7 * k, 7))
          << kelvane::internal::pathName(path) << " column " << k;
      EXPECT_TRUE(sameBits(run.weights.data(), weights.data() + 9 * k, 9))
          << kelvane::internal::pathName(path) << " column " << k;
    }
  }
}

TEST(SweepOutputs, WriteExactlyTheirColumns) {
  const testdata::DataSet data = testdata::make(4, 6, Kind::Gaussian);
  const kelvane::DataSet view{data.X.data(), nullptr, data.y.data(), data.n, data.d};
  const SettingsTable table(3);
  const double guard = -12345.0;
  for (double T : {0.0, 1.0, 2.5, 7.0}) {
    const std::size_t entries = 3 * (static_cast<std::size_t>(T) + 1);
    std::vector<double> history(entries + 2, guard), weights(3 * 4 + 2, guard);
    kelvane::runAcceleratedGradientSweep(view, table.sweep(T), history.data() + 1,
                                         weights.data() + 1);
    EXPECT_EQ(guard, history.front()) << "T " << T;
    EXPECT_EQ(guard, history.back()) << "T " << T;
    EXPECT_EQ(guard, weights.front()) << "T " << T;
    EXPECT_EQ(guard, weights.back()) << "T " << T;
    for (std::size_t i = 1; i <= entries; ++i) EXPECT_NE(guard, history[i]) << "T " << T;
  }
}

// Only the calling thread asks the stop check, the run ends at the first
// request, and an exception from the check unwinds through the team.
TEST(SweepStop, EndsAtTheFirstRequestAskedOnTheCallingThread) {
  const testdata::DataSet data = testdata::make(30, 2000, Kind::Gaussian);
  const kelvane::DataSet view{data.X.data(), nullptr, data.y.data(), data.n, data.d};
  const SettingsTable table(9);
  for (int threads : {1, 4})
    for (std::int64_t stopAt : {1, 5, 40}) {
      teststop::CountingStop stop;
      stop.stopAt = stopAt;
      std::vector<double> history(9 * 1001);
      EXPECT_FALSE(kelvane::internal::runSweepOn(kelvane::internal::bestPath(), view,
                                                 table.sweep(1000.0), history.data(),
                                                 nullptr, {stop.check(), threads, 4096}));
      EXPECT_EQ(stopAt, stop.polls) << "threads " << threads;
      EXPECT_EQ(0, stop.offThread.load()) << "threads " << threads;
    }
}

TEST(SweepStop, ThrowingCheckUnwindsThroughTheTeam) {
  const testdata::DataSet data = testdata::make(30, 2000, Kind::Gaussian);
  const kelvane::DataSet view{data.X.data(), nullptr, data.y.data(), data.n, data.d};
  const SettingsTable table(5);
  for (int threads : {1, 4}) {
    teststop::CountingStop stop;
    stop.stopAt = 3;
    stop.throwInstead = true;
    EXPECT_THROW(kelvane::internal::runSweepOn(kelvane::internal::bestPath(), view,
                                               table.sweep(100.0), nullptr, nullptr,
                                               {stop.check(), threads, 4096}),
                 std::runtime_error);
  }
}

TEST(SweepMemory, RefusesTablesBeyondHalfOfPhysicalMemoryBeforeAllocating) {
  // 2^31 - 1 features and no samples: nothing to read, but the tables of
  // 64 settings would take 3 TiB.
  const std::int32_t d = 2147483647;
  EXPECT_FALSE(kelvane::sweepFitsInMemory(d, 64));
  EXPECT_TRUE(kelvane::sweepFitsInMemory(1000, 64));
  const SettingsTable table(64);
  const kelvane::DataSet view{nullptr, nullptr, nullptr, 0, d};
  EXPECT_THROW(kelvane::runAcceleratedGradientSweep(view, table.sweep(1.0), nullptr, nullptr),
               std::bad_alloc);
  EXPECT_EQ(std::uint64_t{24} * 1000 * 64, kelvane::sweepWorkBytes(1000, 64));
  EXPECT_EQ(std::uint64_t{24} * 1000 * 72, kelvane::sweepWorkBytes(1000, 65));
}

// A history is refused only when physical memory could not hold it: rows
// of 2^31 and K of 2^20 make 16 PiB; a few rows fit anywhere; sizes whose
// product overflows are refused.
TEST(HistoryMemory, RefusesOnlyWhatNoMachineHolds) {
  constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();
  EXPECT_FALSE(kelvane::historyFitsInMemory(std::int64_t{1} << 31, std::int64_t{1} << 20));
  EXPECT_FALSE(kelvane::historyFitsInMemory(kLargest, kLargest));
  EXPECT_FALSE(kelvane::historyFitsInMemory(std::int64_t{1} << 31, kLargest / 4));
  EXPECT_TRUE(kelvane::historyFitsInMemory(1001, 3));
  EXPECT_TRUE(kelvane::historyFitsInMemory(0, kLargest));
}

}  // namespace
