// Runs shared among threads give the one-thread bits: every sum keeps its
// order whichever thread adds it, for any team size (more threads than
// samples or features included), every SIMD path, full and sparse X, with
// and without a history, and with passes cut into blocks of a few entries.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "solver/accelerated_gradient.hpp"
#include "solver/data_set.hpp"
#include "solver/kernels/simd_path.hpp"
#include "solver/run/solver_paths.hpp"
#include "solver/schedule/thread_budget.hpp"
#include "solver/schedule/usable_cpus.hpp"
#include "tests/oracle.hpp"
#include "tests/same_bits.hpp"
#include "tests/test_data.hpp"

namespace {

using testbits::sameBits;

using kelvane::internal::SimdPath;

struct ThreadCase {
  SimdPath path;
  std::int32_t d, n;
  bool sparse;
  int threads;
  std::int64_t pollElements;
};

void PrintTo(const ThreadCase& c, std::ostream* out) {
  *out << kelvane::internal::pathName(c.path) << " d=" << c.d << " n=" << c.n
       << (c.sparse ? " sparse" : " dense") << " threads=" << c.threads
       << " poll=" << c.pollElements;
}

std::string caseName(const ::testing::TestParamInfo<ThreadCase>& info) {
  const ThreadCase& c = info.param;
  return std::string(kelvane::internal::pathName(c.path)) + "_d" +
         std::to_string(c.d) + "_n" + std::to_string(c.n) +
         (c.sparse ? "_sparse" : "_dense") + "_t" + std::to_string(c.threads) +
         "_p" + std::to_string(c.pollElements);
}

// Shapes with fewer samples or features than threads, block and vector
// tails, and one large enough for several blocks per pass at the default
// block size.
struct Shape {
  std::int32_t d, n;
};
const Shape kShapes[] = {{0, 9},  {5, 0},   {1, 3},    {3, 70},
                         {13, 37}, {70, 5}, {33, 200}, {40, 9000}};

std::vector<ThreadCase> allCases() {
  std::vector<ThreadCase> cases;
  for (SimdPath path : kelvane::internal::kAllPaths)
    for (const Shape& shape : kShapes)
      for (bool sparse : {false, true})
        for (int threads : {2, 3, 7, 40})
          for (std::int64_t poll : {kelvane::kPollElements, std::int64_t{23}}) {
            // Blocks of one sample (a barrier per sample), and more threads
            // than the machine has cores: small data only.
            if ((poll < 100 || threads > 8) && shape.n > 70) continue;
            cases.push_back({path, shape.d, shape.n, sparse, threads, poll});
          }
  return cases;
}

class ThreadedRunMatchesOracle : public ::testing::TestWithParam<ThreadCase> {};

TEST_P(ThreadedRunMatchesOracle, HistoryAndWeightsAreBitIdentical) {
  const ThreadCase& c = GetParam();
  if (!kelvane::internal::isAvailable(c.path))
    GTEST_SKIP() << kelvane::internal::pathName(c.path) << " not available";
  const testdata::SparseFixture fixture(c.d, c.n, 0.3);
  const testdata::DataSet& dense = fixture.dense;
  const kelvane::SparseSamples compressed = fixture.samples();
  kelvane::DataSet data{dense.X.data(), nullptr, dense.y.data(), c.n, c.d};
  if (c.sparse) data = {nullptr, &compressed, dense.y.data(), c.n, c.d};

  const kelvane::Settings settingsTable[] = {
      {0.05, 1.0, 0.8, 12.0}, {0.0, 0.5, 0.9, 3.0}, {0.1, 0.5, 0.0, 2.5}, {0.1, 0.5, 0.9, 0.0}};
  for (const kelvane::Settings& s : settingsTable) {
    const oracle::Run expected =
        oracle::run(dense.X.data(), dense.y.data(), c.n, c.d, s.lambda, s.eta, s.beta, s.T);
    std::vector<double> history(expected.history.size()), weights(c.d), bare(c.d);
    EXPECT_TRUE(kelvane::internal::runOn(c.path, data, s, history.data(), weights.data(),
                                         {{}, c.threads, c.pollElements}));
    EXPECT_TRUE(sameBits(expected.history, history)) << "T " << s.T;
    EXPECT_TRUE(sameBits(expected.weights, weights)) << "T " << s.T;
    EXPECT_TRUE(kelvane::internal::runOn(c.path, data, s, nullptr, bare.data(), {{},
                                         c.threads, c.pollElements}));
    EXPECT_TRUE(sameBits(expected.weights, bare)) << "bare, T " << s.T;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ThreadedRunMatchesOracle,
                         ::testing::ValuesIn(allCases()), caseName);

TEST(ThreadedRun, HugeMarginsGiveTheOneThreadBits) {
  // Infinite loss terms and exactly-zero ones flow through the shared sums.
  const testdata::DataSet data = testdata::make(13, 3000, testdata::Kind::HugeMargins);
  const oracle::Run expected =
      oracle::run(data.X.data(), data.y.data(), data.n, data.d, 0.1, 0.5, 0.9, 5.0);
  std::vector<double> history(expected.history.size()), weights(data.d);
  const kelvane::DataSet view{data.X.data(), nullptr, data.y.data(), data.n, data.d};
  kelvane::internal::runOn(kelvane::internal::bestPath(), view, {0.1, 0.5, 0.9, 5.0},
                           history.data(), weights.data(), {{}, 5, 1000});
  EXPECT_TRUE(sameBits(expected.history, history));
  EXPECT_TRUE(sameBits(expected.weights, weights));
}

// A run through the public entry times both forms on pieces of its first
// pass and then takes whichever is faster, a long run switching between
// them: the history, with pieces and passes of both forms, keeps the
// one-thread bits, for short runs and long.
TEST(ThreadedRun, PassesOfBothFormsGiveTheOneThreadBits) {
  const testdata::SparseFixture fixture(40, 9000, 0.3);
  const testdata::DataSet& dense = fixture.dense;
  const kelvane::SparseSamples compressed = fixture.samples();
  for (const double T : {1.0, 8.0, 60.0}) {
    const kelvane::Settings s{0.05, 0.5, 0.9, T};
    const oracle::Run expected = oracle::run(dense.X.data(), dense.y.data(), dense.n, dense.d,
                                             s.lambda, s.eta, s.beta, s.T);
    for (bool sparse : {false, true}) {
      kelvane::DataSet data{dense.X.data(), nullptr, dense.y.data(), dense.n, dense.d};
      if (sparse) data = {nullptr, &compressed, dense.y.data(), dense.n, dense.d};
      std::vector<double> history(expected.history.size()), weights(dense.d);
      kelvane::RunOptions options;
      options.maxThreads = 4;
      EXPECT_TRUE(
          kelvane::runAcceleratedGradient(data, s, history.data(), weights.data(), options));
      const char* what = sparse ? "sparse" : "dense";
      EXPECT_TRUE(sameBits(expected.history, history)) << what << ", T " << T;
      EXPECT_TRUE(sameBits(expected.weights, weights)) << what << ", T " << T;
    }
  }
}

struct ThreadsForCase {
  int maxThreads;
  std::int64_t n, entries;
  int expected;  // before the cap at the CPUs the process may use
};

TEST(ThreadsFor, SmallStepsTakeFewerThreads) {
  const ThreadsForCase cases[] = {
      {16, 569, 569 * 30, 1},           // the demo's data: one thread
      {16, 0, 0, 1},                    // nothing to share
      {1, 1000000, 10000000, 1},        // one thread asked for
      {16, 10000, 10000 * 16, 12},      // (160000 + 640000) / 65536
      {4, 60000, 60000 * 784, 4},       // as many as asked for
  };
  const int usable = kelvane::internal::usableCpus();
  for (const ThreadsForCase& c : cases) {
    const int expected = std::min(c.expected, usable);
    EXPECT_EQ(expected, kelvane::threadsFor(c.maxThreads, c.n, c.entries))
        << "max " << c.maxThreads << " n " << c.n << " entries " << c.entries;
  }
}

}  // namespace
