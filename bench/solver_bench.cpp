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
//
// The classes/ rows time X stored in each compact class against double X
// holding the same values, at one thread and at all cores (ms, double_ms,
// x_double = double_ms / ms); their own summary table comes last.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "solver/accelerated_gradient.hpp"
#include "solver/internal/element_access.hpp"
#include "solver/kernels/sample_terms.hpp"
#include "solver/kernels/simd_path.hpp"
#include "solver/run/solver_paths.hpp"
#include "solver/schedule/usable_cpus.hpp"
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
  std::vector<double> g(s.d), w(s.d, 0.0), v(s.d, 0.0);
  double objective = 0;
  const double t = timeMedian(state, [&] {
    objective = oracle::objective(w.data(), data.X.data(), data.y.data(), s.n,
                                  s.d, kLambda);
    oracle::gradient(data.X.data(), v.data(), data.y.data(), g.data(), s.n, s.d);
    for (std::int32_t j = 0; j < s.d; ++j) {
      g[j] = kLambda * v[j] + g[j];
      const double w_prev = w[j];
      w[j] = v[j] - kEta * g[j];
      v[j] = (w[j] - w_prev) * kBeta + w[j];
    }
  });
  benchmark::DoNotOptimize(objective);
  measured[label(s)].plain = t;
  reportStep(state, s, t, w, v, true);
}

// Steps a library row times: its step is the run's own, (a run of 1 +
// kTimedSteps steps less a run of 1 step) / kTimedSteps, which leaves out
// what a run costs once (its work tables, its last objective).
constexpr int kTimedSteps = 4;

void libraryStep(benchmark::State& state, Shape s, SimdPath path, bool recorded) {
  if (!kelvane::internal::isAvailable(path)) {
    state.SkipWithError("path not available on this CPU");
    return;
  }
  const Data& data = dataFor(s);
  const kelvane::DataSet set{data.X.data(), nullptr, data.y.data(), s.n, s.d};
  std::vector<double> history(kTimedSteps + 2), w(s.d, 0.0);
  double* const h = recorded ? history.data() : nullptr;
  const auto runSeconds = [&](int steps) {
    const auto start = Clock::now();
    kelvane::internal::runOn(path, set, {kLambda, kEta, kBeta, static_cast<double>(steps)}, h,
                             w.data(), {});
    return seconds(Clock::now() - start);
  };
  std::vector<double> shorter, longer;
  for (auto _ : state) {
    shorter.push_back(runSeconds(1));
    longer.push_back(runSeconds(1 + kTimedSteps));
  }
  const auto median = [](std::vector<double>& times) {
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    return times[times.size() / 2];
  };
  const double t = std::max(0.0, median(longer) - median(shorter)) / kTimedSteps;
  const double objective = history[kTimedSteps + 1];
  benchmark::DoNotOptimize(objective);
  Measured& m = measured[label(s)];
  const std::string key = std::string(kelvane::internal::pathName(path)) +
                          (recorded ? "/recorded" : "/bare");
  m.library[key] = t;
  m.floor[key] = reportStep(state, s, t, w, w, recorded);
}

// --- classes of X ---------------------------------------------------------

// X in a compact class against double X holding the same values, through the
// public data-set entry at one thread and at all cores: ms per step of a call
// of `steps` steps with the history recorded, the two calls timed in
// alternation so that both see the same load on the machine.

struct ClassBench {
  kelvane::ElementType type;
  const char* name;
};

const ClassBench kClasses[] = {
    {kelvane::ElementType::Single, "single"}, {kelvane::ElementType::Int8, "int8"},
    {kelvane::ElementType::UInt8, "uint8"},   {kelvane::ElementType::Int16, "int16"},
    {kelvane::ElementType::UInt16, "uint16"}, {kelvane::ElementType::Int32, "int32"},
    {kelvane::ElementType::UInt32, "uint32"}, {kelvane::ElementType::Logical, "logical"},
};

// Steps per timed call, so that a call takes tens of milliseconds or more.
int stepsPerCall(Shape s) {
  const double entries = static_cast<double>(s.d) * s.n;
  return static_cast<int>(std::clamp(2e8 / std::max(entries, 1.0), 5.0, 2000.0));
}

struct ClassData {
  std::string key;
  std::vector<unsigned char> stored;
  std::vector<double> asDouble, y;
  double meanSquaredNorm = 1;  // of a sample
};

// Values the class holds in practice: single N(0, 1/d) features, integers
// uniform over their range (uint8 as image pixels), logical presence at one
// half. One data set is kept at a time.
const ClassData& classDataFor(Shape s, const ClassBench& c) {
  static ClassData data;
  const std::string key = label(s) + c.name;
  if (data.key == key) return data;
  data = ClassData{};
  data.key = key;
  const std::size_t count = static_cast<std::size_t>(s.d) * s.n;
  std::mt19937_64 rng(7 + s.d);
  std::uniform_real_distribution<double> uniform;
  std::normal_distribution<double> normal(0.0, 1.0 / std::sqrt(s.d));
  data.stored.resize(count * kelvane::elementSize(c.type));
  data.asDouble.resize(count);
  kelvane::internal::visitElementType(c.type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    T* stored = reinterpret_cast<T*>(data.stored.data());
    const double low = std::numeric_limits<T>::lowest();
    const double high = std::numeric_limits<T>::max();
    for (std::size_t k = 0; k < count; ++k) {
      if (c.type == kelvane::ElementType::Single) {
        stored[k] = static_cast<T>(normal(rng));
      } else if (c.type == kelvane::ElementType::Logical) {
        stored[k] = static_cast<T>(rng() & 1u);
      } else {
        stored[k] = static_cast<T>(low + std::floor(uniform(rng) * (high - low + 1)));
      }
    }
  });
  kelvane::copyAsDouble(c.type, data.stored.data(), count, data.asDouble.data());
  double squares = 0;
  for (double x : data.asDouble) squares += x * x;
  data.meanSquaredNorm = squares / s.n;
  data.y.resize(s.n);
  for (double& label : data.y) label = (rng() & 1u) ? 1.0 : -1.0;
  return data;
}

struct ClassMeasured {
  double ms = 0, doubleMs = 0;
};
// "d784_n60000/uint8/threads1" -> times
std::map<std::string, ClassMeasured> classMeasured;

int allCores() { return kelvane::internal::usableCpus(); }

void classStep(benchmark::State& state, Shape s, ClassBench c, int threads) {
  const ClassData& data = classDataFor(s, c);
  const int steps = stepsPerCall(s);
  // The problem scaled to the class's range: the same iterates, in units of
  // X, as kLambda and kEta on unit-norm samples.
  const double scale = data.meanSquaredNorm;
  const kelvane::Settings settings{kLambda * scale, kEta / scale, kBeta,
                                   static_cast<double>(steps)};
  kelvane::DataSet compact{data.stored.data(), nullptr, data.y.data(), s.n, s.d};
  compact.xType = c.type;
  const kelvane::DataSet asDouble{data.asDouble.data(), nullptr, data.y.data(), s.n, s.d};
  kelvane::RunOptions options;
  options.maxThreads = threads;
  std::vector<double> history(steps + 1), weights(s.d);
  std::vector<double> compactTimes, doubleTimes;
  for (auto _ : state) {
    for (const bool isCompact : {true, false}) {
      const auto start = Clock::now();
      kelvane::runAcceleratedGradient(isCompact ? compact : asDouble, settings,
                                      history.data(), weights.data(), options);
      (isCompact ? compactTimes : doubleTimes)
          .push_back(seconds(Clock::now() - start) / steps);
    }
  }
  benchmark::DoNotOptimize(history.data());
  const auto median = [](std::vector<double>& t) {
    std::nth_element(t.begin(), t.begin() + t.size() / 2, t.end());
    return t[t.size() / 2];
  };
  ClassMeasured& m = classMeasured[label(s) + "/" + c.name + "/threads" +
                                   std::to_string(threads)];
  m.ms = median(compactTimes) * 1e3;
  m.doubleMs = median(doubleTimes) * 1e3;
  state.counters["ms"] = m.ms;
  state.counters["double_ms"] = m.doubleMs;
  state.counters["x_double"] = m.doubleMs / m.ms;
}

void registerClasses() {
  for (Shape s : kShapes)
    for (const ClassBench& c : kClasses)
      for (int threads : {1, allCores()})
        benchmark::RegisterBenchmark((label(s) + "/classes/" + c.name + "/threads" +
                                      std::to_string(threads))
                                         .c_str(),
                                     classStep, s, c, threads)
            ->Iterations(5);
}

void printClassSummary() {
  const int all = allCores();
  std::printf(
      "\nX in each class against double X holding the same values, ms per "
      "recorded step (public entry, %s path)\n\n"
      "| d x n | class | double ms | class ms | x double | double ms, %d threads | "
      "class ms, %d threads | x double, %d threads |\n"
      "|---|---|---|---|---|---|---|---|\n",
      kelvane::internal::pathName(kelvane::internal::bestPath()), all, all, all);
  for (Shape s : kShapes)
    for (const ClassBench& c : kClasses) {
      const std::string key = label(s) + "/" + c.name + "/threads";
      std::string cells;
      for (const std::string& threads : {std::string("1"), std::to_string(all)}) {
        const auto found = classMeasured.find(key + threads);
        char text[96] = " - | - | - |";
        if (found != classMeasured.end()) {
          const ClassMeasured& m = found->second;
          std::snprintf(text, sizeof text, " %.3f | %.3f | %.2f |", m.doubleMs, m.ms,
                        m.doubleMs / m.ms);
        }
        cells += text;
      }
      if (cells.find('.') == std::string::npos) continue;
      std::printf("| %d x %d | %s |%s\n", s.d, s.n, c.name, cells.c_str());
    }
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
  registerClasses();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printSummary();
  printClassSummary();
  return 0;
}
