// Time per recorded step of the run shared among 1, 2, 4, 8 and all
// threads, dense and sparse X, next to the all-core floor measured in the
// same run: the larger of streaming X once on all cores and the step's
// exp/log calls spread over all cores.
//
//   build/bench/threads_bench [--steps=S] [--benchmark_filter=REGEX]
//
// A step's time is (run of 1 + S steps - run of 1 step) / S (S = 4 unless
// --steps says), which leaves out what a run costs once (its work vectors,
// its threads, the last objective). Runs of 16 steps or more time their
// passes shared and on one thread and keep the faster, so --steps=64 shows
// what a long run gets, probes included. A markdown scaling table follows the Google Benchmark table.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "solver/accelerated_gradient.hpp"
#include "solver/data_set.hpp"
#include "solver/kernels/sample_terms.hpp"
#include "solver/schedule/usable_cpus.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kLambda = 1e-3, kEta = 1.0, kBeta = 0.9;
int steps = 4;  // --steps

struct Shape {
  std::int32_t d, n;
  double density;  // 1: dense X; else sparse with this share stored
};

const Shape kShapes[] = {{10, 1000000, 1},    {30, 569, 1},      {100, 100000, 1},
                         {784, 60000, 1},     {1000, 10000, 1},  {1000, 100000, 0.01},
                         {100, 1000000, 0.01}, {20000, 10000, 0.01}};

std::string label(const Shape& s) {
  return (s.density < 1 ? "sparse_d" : "d") + std::to_string(s.d) + "_n" +
         std::to_string(s.n);
}

int allCores() { return kelvane::internal::usableCpus(); }

std::vector<int> threadCounts() {
  std::vector<int> counts;
  for (int t : {1, 2, 4, 8})
    if (t < allCores()) counts.push_back(t);
  counts.push_back(allCores());
  return counts;
}

struct Data {
  std::vector<double> X, y, values;
  std::vector<std::size_t> starts, rows;
  kelvane::SparseSamples compressed{};
  kelvane::DataSet view;
};

// Features ~ N(0, 1/(d * density)), so margins stay of order one; labels +-1.
const Data& dataFor(const Shape& s) {
  static std::map<std::string, Data> cache;
  Data& data = cache[label(s)];
  if (!data.y.empty()) return data;
  std::mt19937_64 rng(42 + s.d);
  std::normal_distribution<double> normal(0.0, 1.0 / std::sqrt(s.d * s.density));
  std::uniform_real_distribution<double> uniform;
  data.y.resize(s.n);
  for (double& label : data.y) label = (rng() & 1u) ? 1.0 : -1.0;
  if (s.density >= 1) {
    data.X.resize(static_cast<std::size_t>(s.d) * s.n);
    for (double& x : data.X) x = normal(rng);
    data.view = {data.X.data(), nullptr, data.y.data(), s.n, s.d};
    return data;
  }
  data.starts.push_back(0);
  for (std::int32_t i = 0; i < s.n; ++i) {
    for (std::int32_t j = 0; j < s.d; ++j) {
      if (uniform(rng) >= s.density) continue;
      data.rows.push_back(j);
      data.values.push_back(normal(rng));
    }
    data.starts.push_back(data.rows.size());
  }
  data.compressed = {data.starts.data(), data.rows.data(), data.values.data()};
  data.view = {nullptr, &data.compressed, data.y.data(), s.n, s.d};
  return data;
}

double seconds(Clock::duration t) { return std::chrono::duration<double>(t).count(); }

double runSeconds(const Data& data, int threads, double T, std::vector<double>& history) {
  kelvane::RunOptions options;
  options.maxThreads = threads;
  const auto start = Clock::now();
  kelvane::runAcceleratedGradient(data.view, {kLambda, kEta, kBeta, T},
                                  history.data(), nullptr, options);
  return seconds(Clock::now() - start);
}

struct Row {
  std::map<int, double> step;  // threads -> seconds per recorded step
  double stream = 0, expLog = 0;
};
std::map<std::string, Row> rows;

void threadedStep(benchmark::State& state, Shape s, int threads) {
  const Data& data = dataFor(s);
  std::vector<double> history(steps + 2);
  std::vector<double> times;
  for (auto _ : state) {
    const double longer = runSeconds(data, threads, 1 + steps, history);
    const double shorter = runSeconds(data, threads, 1, history);
    times.push_back(std::max(0.0, longer - shorter) / steps);
  }
  std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
  const double t = times[times.size() / 2];
  rows[label(s)].step[threads] = t;
  state.counters["ms"] = t * 1e3;
  state.counters["threads_used"] =
      kelvane::threadsFor(threads, s.n,
                          s.density < 1 ? static_cast<std::int64_t>(data.rows.size())
                                        : std::int64_t{s.d} * s.n);
}

// Runs body(member, members) on all cores at once; returns the median of
// several wall-clock timings.
template <class Body>
double onAllCores(Body body) {
  const int members = allCores();
  std::vector<double> times;
  for (int rep = 0; rep < 7; ++rep) {
    const auto start = Clock::now();
    std::vector<std::thread> team;
    for (int m = 1; m < members; ++m) team.emplace_back(body, m, members);
    body(0, members);
    for (std::thread& t : team) t.join();
    times.push_back(seconds(Clock::now() - start));
  }
  std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
  return times[times.size() / 2];
}

// The floor: X (its stored values and indices when sparse) streamed once in
// equal contiguous parts, and two exp and one log per sample at margins of
// order one, spread the same way. Thread start-up is inside the timing, as
// it is (once per run) for the solver.
void floors(benchmark::State& state, Shape s) {
  const Data& data = dataFor(s);
  std::vector<const std::uint64_t*> parts;
  std::vector<std::size_t> sizes;
  if (s.density >= 1) {
    parts.push_back(reinterpret_cast<const std::uint64_t*>(data.X.data()));
    sizes.push_back(data.X.size());
  } else {
    parts.push_back(reinterpret_cast<const std::uint64_t*>(data.values.data()));
    sizes.push_back(data.values.size());
    parts.push_back(reinterpret_cast<const std::uint64_t*>(data.rows.data()));
    sizes.push_back(data.rows.size());
  }
  std::vector<std::uint64_t> sinks(allCores() * 8);
  Row& row = rows[label(s)];
  for (auto _ : state) {
    row.stream = onAllCores([&](int m, int members) {
      std::uint64_t acc[8] = {};
      for (std::size_t p = 0; p < parts.size(); ++p) {
        const std::size_t begin = sizes[p] * m / members, end = sizes[p] * (m + 1) / members;
        std::size_t k = begin;
        for (; k + 8 <= end; k += 8) {
          kelvane::internal::prefetchForRead<3>(parts[p] + k + 1024);
          for (int l = 0; l < 8; ++l) acc[l] ^= parts[p][k + l];
        }
        for (; k < end; ++k) acc[0] ^= parts[p][k];
      }
      for (int l = 0; l < 8; ++l) sinks[m * 8 + l] = acc[l];
    });
    row.expLog = onAllCores([&](int m, int members) {
      double acc = 0;
      const std::int64_t begin = std::int64_t{s.n} * m / members;
      const std::int64_t end = std::int64_t{s.n} * (m + 1) / members;
      for (std::int64_t i = begin; i < end; ++i) {
        const double margin = data.y[i] * 0.5;
        acc = acc + std::log(std::exp(-margin) + 1.0) + 1.0 / (std::exp(margin) + 1.0);
      }
      sinks[m * 8] ^= static_cast<std::uint64_t>(acc);
    });
  }
  benchmark::DoNotOptimize(sinks.data());
  state.counters["stream_ms"] = row.stream * 1e3;
  state.counters["explog_ms"] = row.expLog * 1e3;
}

void registerAll() {
  for (const Shape& s : kShapes) {
    benchmark::RegisterBenchmark((label(s) + "/floor_all_cores").c_str(), floors, s)
        ->Iterations(1);
    for (int threads : threadCounts())
      benchmark::RegisterBenchmark((label(s) + "/threads_" + std::to_string(threads)).c_str(),
                                   threadedStep, s, threads)
          ->Iterations(s.n * std::int64_t{s.d} >= 10000000 ? 3 : 9)
          ->Unit(benchmark::kMillisecond);
  }
}

void printSummary() {
  const std::vector<int> counts = threadCounts();
  std::printf("\nms per recorded step by thread count (runs of 1 + %d steps less runs of 1)",
              steps);
  std::printf("; floor = max(stream X, exp/log) on %d cores\n\n| X |",
              allCores());
  for (int t : counts) std::printf(" %d |", t);
  std::printf(" floor ms | all cores x floor | 1 thread / all cores |\n|---|");
  for (std::size_t k = 0; k < counts.size() + 3; ++k) std::printf("---|");
  std::printf("\n");
  for (const Shape& s : kShapes) {
    const auto found = rows.find(label(s));
    if (found == rows.end() || found->second.step.size() != counts.size()) continue;
    const Row& row = found->second;
    std::printf("| %s %d x %d |", s.density < 1 ? "sparse" : "dense", s.d, s.n);
    for (int t : counts) std::printf(" %.3f |", row.step.at(t) * 1e3);
    const double floor = std::max(row.stream, row.expLog);
    const double all = row.step.at(counts.back());
    std::printf(" %.3f | %.2f | %.1f |\n", floor * 1e3, all / floor, row.step.at(1) / all);
  }
}

}  // namespace

// Takes --steps=S out of the arguments, for Google Benchmark's parser.
void takeStepsFlag(int& argc, char** argv) {
  int kept = 1;
  for (int k = 1; k < argc; ++k) {
    const std::string arg = argv[k];
    if (arg.rfind("--steps=", 0) == 0) {
      steps = std::max(1, std::atoi(arg.c_str() + 8));
    } else {
      argv[kept++] = argv[k];
    }
  }
  argc = kept;
}

int main(int argc, char** argv) {
  takeStepsFlag(argc, argv);
  registerAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printSummary();
  return 0;
}
