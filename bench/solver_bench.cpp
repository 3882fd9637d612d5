// Time per accelerated-gradient step: the plain loops against the library on
// each SIMD path, with and without the objective, next to this machine's
// floor for a step measured in the same run: the larger of one streaming
// read of X and the step's n exp/log calls.
//
//   build/bench/solver_bench [--benchmark_filter=REGEX]
//
// Each step row reports ms (median step), ns_per_x (per X element),
// explog_ms (the exp/log calls of a step at the row's last iterate), x_floor
// (step / floor) and x_plain (plain loops / step); a markdown summary of the
// best path follows the Google Benchmark table.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "solver/momentum_step.hpp"
#include "solver/kernels/sample_terms.hpp"
#include "solver/kernels/simd_path.hpp"
#include "solver/solver_paths.hpp"
#include "tests/oracle.hpp"

namespace {

using kelvane::internal::SimdPath;
using Clock = std::chrono::steady_clock;

constexpr double kLambda = 1e-3, kEta = 1.0, kBeta = 0.9;

struct Shape {
  std::int32_t d, n;
};

const Shape kShapes[] = {
    {10, 1000000}, {30, 569}, {100, 100000}, {784, 60000}, {1000, 10000}};

std::string label(Shape s) {
  return "d" + std::to_string(s.d) + "_n" + std::to_string(s.n);
}

struct Data {
  std::vector<double> X, y;
};

// Features ~ N(0, 1/d), so margins stay of order one; labels +-1.
const Data& dataFor(Shape s) {
  static std::map<std::string, Data> cache;
  Data& data = cache[label(s)];
  if (data.X.empty()) {
    std::mt19937_64 rng(42 + s.d);
    std::normal_distribution<double> normal(0.0, 1.0 / std::sqrt(s.d));
    data.X.resize(static_cast<std::size_t>(s.d) * s.n);
    for (double& x : data.X) x = normal(rng);
    data.y.resize(s.n);
    for (double& label : data.y) label = (rng() & 1u) ? 1.0 : -1.0;
  }
  return data;
}

double seconds(Clock::duration t) {
  return std::chrono::duration<double>(t).count();
}

// Runs the benchmark loop, timing every iteration; returns the median.
template <class Body>
double timeMedian(benchmark::State& state, Body body) {
  std::vector<double> times;
  for (auto _ : state) {
    const auto start = Clock::now();
    body();
    times.push_back(seconds(Clock::now() - start));
  }
  std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
  return times[times.size() / 2];
}

// What each shape's rows measured, for the counters and the summary.
struct Measured {
  double stream = 0, plain = 0;
  std::map<std::string, double> library;  // "avx512/recorded" -> seconds
  std::map<std::string, double> floor;    // same keys
};
std::map<std::string, Measured> measured;

// --- floors ---------------------------------------------------------------

void streamX(benchmark::State& state, Shape s) {
  const Data& data = dataFor(s);
  const std::size_t count = data.X.size();
  std::uint64_t bits = 0;
  // Eight independent lanes, one cache line a round, with the line 8 KiB
  // ahead requested early (a plain loop here relies on the hardware
  // prefetcher alone and streams a third slower), so that the floor is the
  // fastest read of X this machine gave, not a slow loop's time.
  constexpr std::size_t kLine = 8, kAhead = 1024;
  measured[label(s)].stream = timeMedian(state, [&] {
    std::uint64_t acc[kLine] = {};
    const auto* words = reinterpret_cast<const std::uint64_t*>(data.X.data());
    std::size_t k = 0;
    for (; k + kLine <= count; k += kLine) {
      kelvane::internal::prefetchForRead<3>(words + k + kAhead);
      for (std::size_t l = 0; l < kLine; ++l) acc[l] ^= words[k + l];
    }
    for (; k < count; ++k) acc[0] ^= words[k];
    for (std::uint64_t a : acc) bits ^= a;
  });
  benchmark::DoNotOptimize(bits);
}

// --- steps ----------------------------------------------------------------

// The exp/log calls a step cannot avoid, on the margins of the iterate the
// row ended at: per sample ln(exp(-m) + 1) at w (recorded steps only) and
// 1 / (exp(-m) + 1) at v. Median of several timings.
double expLogSeconds(Shape s, const std::vector<double>& w,
                     const std::vector<double>& v, bool recorded) {
  const Data& data = dataFor(s);
  std::vector<double> marginW(s.n), marginV(s.n);
  for (std::int32_t i = 0; i < s.n; ++i) {
    const double* x = data.X.data() + static_cast<std::size_t>(i) * s.d;
    double sw = 0, sv = 0;
    for (std::int32_t j = 0; j < s.d; ++j) {
      sw = sw + x[j] * w[j];
      sv = sv + x[j] * v[j];
    }
    marginW[i] = sw * data.y[i];
    marginV[i] = sv * data.y[i];
  }
  std::vector<double> times;
  double sink = 0;
  for (int rep = 0; rep < 15; ++rep) {
    const auto start = Clock::now();
    double acc = 0;
    for (std::int32_t i = 0; i < s.n; ++i) {
      if (recorded) acc = acc + std::log(std::exp(-marginW[i]) + 1.0);
      acc = acc + 1.0 / (std::exp(-marginV[i]) + 1.0);
    }
    sink = sink + acc;
    times.push_back(seconds(Clock::now() - start));
  }
  benchmark::DoNotOptimize(sink);
  std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
  return times[times.size() / 2];
}

// Counters of a step row; returns the row's floor.
double reportStep(benchmark::State& state, Shape s, double step,
                  const std::vector<double>& w, const std::vector<double>& v,
                  bool recorded) {
  const Measured& m = measured[label(s)];
  const double expLog = expLogSeconds(s, w, v, recorded);
  const double floor = std::max(m.stream, expLog);
  state.counters["ms"] = step * 1e3;
  state.counters["ns_per_x"] = step * 1e9 / (static_cast<double>(s.d) * s.n);
  state.counters["explog_ms"] = expLog * 1e3;
  if (m.stream > 0) state.counters["x_floor"] = step / floor;
  if (m.plain > 0) state.counters["x_plain"] = m.plain / step;
  return floor;
}

void plainStep(benchmark::State& state, Shape s) {
  const Data& data = dataFor(s);
  std::vector<double> g(s.d), w_prev(s.d), w(s.d, 0.0), v(s.d, 0.0);
  double objective = 0;
  const double t = timeMedian(state, [&] {
    objective = oracle::objective(w.data(), data.X.data(), data.y.data(), s.n,
                                  s.d, kLambda);
    oracle::gradient(data.X.data(), v.data(), data.y.data(), g.data(), s.n, s.d);
    kelvane::momentumStep(g.data(), w_prev.data(), w.data(), v.data(), s.d,
                          kLambda, kEta, kBeta);
  });
  benchmark::DoNotOptimize(objective);
  measured[label(s)].plain = t;
  reportStep(state, s, t, w, v, true);
}

void libraryStep(benchmark::State& state, Shape s, SimdPath path, bool recorded) {
  if (!kelvane::internal::isAvailable(path)) {
    state.SkipWithError("path not available on this CPU");
    return;
  }
  const Data& data = dataFor(s);
  std::vector<double> g(s.d), w_prev(s.d), w(s.d, 0.0), v(s.d, 0.0);
  const kelvane::internal::StepVectors vectors{g.data(), w_prev.data(),
                                               w.data(), v.data()};
  double objective = 0;
  const double t = timeMedian(state, [&] {
    kelvane::internal::acceleratedStep(path, data.X.data(), data.y.data(), s.n,
                                       s.d, kLambda, kEta, kBeta, vectors,
                                       recorded ? &objective : nullptr);
  });
  benchmark::DoNotOptimize(objective);
  Measured& m = measured[label(s)];
  const std::string key = std::string(kelvane::internal::pathName(path)) +
                          (recorded ? "/recorded" : "/bare");
  m.library[key] = t;
  m.floor[key] = reportStep(state, s, t, w, v, recorded);
}

void registerAll() {
  for (Shape s : kShapes) {
    const std::string name = label(s);
    benchmark::RegisterBenchmark((name + "/floor/stream_x").c_str(), streamX, s);
    benchmark::RegisterBenchmark((name + "/plain_loops/recorded").c_str(),
                                 plainStep, s);
    for (SimdPath path : kelvane::internal::kAllPaths)
      for (bool recorded : {true, false})
        benchmark::RegisterBenchmark(
            (name + "/" + kelvane::internal::pathName(path) +
             (recorded ? "/recorded" : "/bare"))
                .c_str(),
            libraryStep, s, path, recorded);
  }
}

void printSummary() {
  const std::string best = kelvane::internal::pathName(kelvane::internal::bestPath());
  std::printf(
      "\nPer step on the best path (%s); floor = max(stream X, the step's "
      "exp/log calls)\n\n"
      "| d x n | plain ms | library ms | ns/X elem | floor ms | x floor | "
      "x plain | bare ms | bare x floor |\n"
      "|---|---|---|---|---|---|---|---|---|\n",
      best.c_str());
  for (Shape s : kShapes) {
    const auto found = measured.find(label(s));
    if (found == measured.end()) continue;
    const Measured& m = found->second;
    const std::string rec = best + "/recorded", bare = best + "/bare";
    if (!m.library.count(rec) || !m.library.count(bare) || m.plain == 0) continue;
    const double t = m.library.at(rec), tb = m.library.at(bare);
    std::printf(
        "| %d x %d | %.3f | %.3f | %.2f | %.3f | %.2f | %.1f | %.3f | %.2f |\n",
        s.d, s.n, m.plain * 1e3, t * 1e3,
        t * 1e9 / (static_cast<double>(s.d) * s.n), m.floor.at(rec) * 1e3,
        t / m.floor.at(rec), m.plain / t, tb * 1e3, tb / m.floor.at(bare));
  }
}

}  // namespace

int main(int argc, char** argv) {
  registerAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printSummary();
  return 0;
}
