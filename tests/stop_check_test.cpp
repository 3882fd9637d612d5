// Ending a run early through its stop check: the run must end at the first
// request, release everything (the sanitizer build checks for leaks), let a
// throwing check unwind through it, and ask often enough on large data.
#include <gtest/gtest.h>

#include <cstdint>
#include <atomic>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "solver/accelerated_gradient.hpp"
#include "solver/kernels/simd_path.hpp"
#include "solver/run/solver_paths.hpp"
#include "solver/sparse_accelerated_gradient.hpp"
#include "tests/counting_stop.hpp"
#include "tests/test_data.hpp"

namespace {

using teststop::CountingStop;

// A sparse copy of a dense data set, every entry stored.
struct AllStored {
  std::vector<std::size_t> starts, rows;
  explicit AllStored(const testdata::DataSet& data) {
    for (std::int32_t i = 0; i <= data.n; ++i)
      starts.push_back(static_cast<std::size_t>(i) * data.d);
    for (std::int32_t i = 0; i < data.n; ++i)
      for (std::int32_t j = 0; j < data.d; ++j) rows.push_back(j);
  }
};

using Runner = std::function<bool(const testdata::DataSet&, double T,
                                  double* history, const kelvane::StopCheck&)>;

bool denseRun(const testdata::DataSet& data, double T, double* history,
              const kelvane::StopCheck& stop) {
  std::vector<double> weights(data.d);
  return kelvane::runAcceleratedGradient(data.X.data(), data.y.data(), data.n,
                                         data.d, 0.1, 0.5, 0.9, T, history,
                                         weights.data(), stop);
}

bool sparseRun(const testdata::DataSet& data, double T, double* history,
               const kelvane::StopCheck& stop) {
  const AllStored pattern(data);
  const kelvane::SparseSamples X{pattern.starts.data(), pattern.rows.data(),
                                 data.X.data()};
  std::vector<double> weights(data.d);
  return kelvane::runAcceleratedGradientSparse(X, data.y.data(), data.n, data.d,
                                               0.1, 0.5, 0.9, T, history,
                                               weights.data(), stop);
}

// The same runs shared by a team of four, whatever the data's size.
bool threadedRun(const testdata::DataSet& data, bool sparse, double T,
                 double* history, const kelvane::StopCheck& stop) {
  const AllStored pattern(data);
  const kelvane::SparseSamples X{pattern.starts.data(), pattern.rows.data(),
                                 data.X.data()};
  kelvane::DataSet view{data.X.data(), nullptr, data.y.data(), data.n, data.d};
  if (sparse) view = {nullptr, &X, data.y.data(), data.n, data.d};
  std::vector<double> weights(data.d);
  return kelvane::internal::runOn(kelvane::internal::bestPath(), view,
                                  {0.1, 0.5, 0.9, T}, history, weights.data(),
                                  {stop, 4});
}

bool threadedDenseRun(const testdata::DataSet& data, double T, double* history,
                      const kelvane::StopCheck& stop) {
  return threadedRun(data, false, T, history, stop);
}

bool threadedSparseRun(const testdata::DataSet& data, double T, double* history,
                       const kelvane::StopCheck& stop) {
  return threadedRun(data, true, T, history, stop);
}

// A runner with the name that the test log shows; `shared`: its passes are
// shared by a team.
struct NamedRunner : Runner {
  const char* name;
  bool shared = false;
};

void PrintTo(const NamedRunner& runner, std::ostream* out) { *out << runner.name; }

class StopCheckTest : public ::testing::TestWithParam<NamedRunner> {};

TEST_P(StopCheckTest, CompletedRunReportsSuccess) {
  const testdata::DataSet data = testdata::make(6, 40, testdata::Kind::Gaussian);
  CountingStop never;
  std::vector<double> history(11);
  EXPECT_TRUE(GetParam()(data, 10.0, history.data(), never.check()));
  EXPECT_GE(never.polls, 10) << "asked at least once a step";
}

TEST_P(StopCheckTest, EndsAtTheFirstRequest) {
  const testdata::DataSet data = testdata::make(6, 40, testdata::Kind::Gaussian);
  for (std::int64_t stopAt : {1, 2, 5}) {
    CountingStop stop;
    stop.stopAt = stopAt;
    std::vector<double> history(1001);
    EXPECT_FALSE(GetParam()(data, 1000.0, history.data(), stop.check()));
    EXPECT_EQ(stopAt, stop.polls) << "no poll after the stop";
  }
}

TEST_P(StopCheckTest, ThrowingCheckUnwindsThroughTheRun) {
  const testdata::DataSet data = testdata::make(6, 40, testdata::Kind::Gaussian);
  CountingStop stop;
  stop.stopAt = 3;
  stop.throwInstead = true;
  std::vector<double> history(101);
  EXPECT_THROW(GetParam()(data, 100.0, history.data(), stop.check()),
               std::runtime_error);
}

TEST_P(StopCheckTest, AsksSeveralTimesWithinALargeStep) {
  // 4 Mi entries of X per pass: a step must be split into pieces of about
  // kPollElements entries, so that Ctrl+C is answered within milliseconds.
  const std::int32_t d = 64, n = 1 << 16;
  const testdata::DataSet data = testdata::make(d, n, testdata::Kind::Gaussian);
  CountingStop never;
  ASSERT_TRUE(GetParam()(data, 1.0, nullptr, never.check()));
  if (!GetParam().shared) {
    EXPECT_GE(never.polls, std::int64_t{d} * n / kelvane::kPollElements);
  } else {
    // Shared, the calling thread asks when the pass starts and after each
    // piece it takes or wait it wakes from; on a machine of fewer CPUs than
    // the team the others may take every piece before it runs again (seen
    // on 2 CPUs), so only the first question is sure. That it asks after
    // each piece is flow_test's, on a team of one.
    EXPECT_GE(never.polls, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, StopCheckTest,
                         ::testing::Values(NamedRunner{{denseRun}, "dense"},
                                           NamedRunner{{sparseRun}, "sparse"},
                                           NamedRunner{{threadedDenseRun}, "threadedDense", true},
                                           NamedRunner{{threadedSparseRun}, "threadedSparse", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
