// Time per recorded step of the run shared among 1, 2, 4, 8 and all
// threads, dense and sparse X, each beside the time as many threads take to
// read X once (the floor of a step that reads X once), measured in the same
// run right after the steps; and the step's exp/log calls spread over all
// cores, the other floor.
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
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/threads_at_once.hpp"
#include "solver/accelerated_gradient.hpp"
#include "solver/data_set.hpp"
#include "solver/kernels/sample_terms.hpp"
#include "solver/schedule/thread_budget.hpp"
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
  std::map<int, double> read;  // threads -> seconds they take to read X once
  double expLog = 0;           // the step's exp/log calls on all cores
};
std::map<std::string, Row> rows;

double readSeconds(const Data& data, const Shape& s, int threads);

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
  const double read = readSeconds(data, s, threads);
  rows[label(s)].step[threads] = t;
  rows[label(s)].read[threads] = read;
  state.counters["ms"] = t * 1e3;
  state.counters["read_ms"] = read * 1e3;
  state.counters["x_read"] = t / read;
  state.counters["threads_used"] =
      kelvane::threadsFor(threads, s.n,
                          s.density < 1 ? static_cast<std::int64_t>(data.rows.size())
                                        : std::int64_t{s.d} * s.n);
}

// Runs body(member, members) on `members` threads at once, several times;
// returns the median wall-clock time of one.
template <class Body>
double onThreads(int members, Body body) {
  constexpr int kRepeats = 7;
  std::vector<double> times =
      benchthreads::timesOnThreads(members, kRepeats, [&](int m, int) { body(m, members); });
  std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
  return times[times.size() / 2];
}

// What a pass reads of X, as 8-byte words: the elements of a dense X; the
// stored values, row indices and column starts of a sparse one.
struct Words {
  const std::uint64_t* first;
  std::size_t count;
};

template <class E>
Words wordsOf(const std::vector<E>& v) {
  static_assert(sizeof(E) == sizeof(std::uint64_t));
  return {reinterpret_cast<const std::uint64_t*>(v.data()), v.size()};
}

std::vector<Words> wordsOf(const Data& data, const Shape& s) {
  if (s.density >= 1) return {wordsOf(data.X)};
  return {wordsOf(data.values), wordsOf(data.rows), wordsOf(data.starts)};
}

std::vector<std::uint64_t> sinks;

// Seconds `threads` threads take to read X once, each an equal contiguous
// share of every part (eight lanes and software prefetch per thread).
double readSeconds(const Data& data, const Shape& s, int threads) {
  const std::vector<Words> parts = wordsOf(data, s);
  sinks.assign(static_cast<std::size_t>(threads) * 8, 0);
  const double t = onThreads(threads, [&](int m, int members) {
    std::uint64_t acc[8] = {};
    for (const Words& part : parts) {
      const std::size_t begin = part.count * m / members;
      const std::size_t end = part.count * (m + 1) / members;
      std::size_t k = begin;
      for (; k + 8 <= end; k += 8) {
        kelvane::internal::prefetchForRead<3>(part.first + k + 1024);
        for (int l = 0; l < 8; ++l) acc[l] ^= part.first[k + l];
      }
      for (; k < end; ++k) acc[0] ^= part.first[k];
    }
    for (int l = 0; l < 8; ++l) sinks[m * 8 + l] = acc[l];
  });
  benchmark::DoNotOptimize(sinks.data());
  return t;
}

// The other floor: two exp and one log per sample at margins of order one,
// spread over all cores in equal contiguous parts.
void expLogFloor(benchmark::State& state, Shape s) {
  const Data& data = dataFor(s);
  Row& row = rows[label(s)];
  sinks.assign(static_cast<std::size_t>(allCores()) * 8, 0);
  for (auto _ : state) {
    row.expLog = onThreads(allCores(), [&](int m, int members) {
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
  state.counters["explog_ms"] = row.expLog * 1e3;
}

void registerAll() {
  for (const Shape& s : kShapes) {
    benchmark::RegisterBenchmark((label(s) + "/explog_all_cores").c_str(), expLogFloor, s)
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
  const int all = counts.back();
  std::printf("\nms per recorded step by thread count (runs of 1 + %d steps less runs of 1)"
              ", and in brackets the ms as many threads take to read X once\n\n| X |",
              steps);
  for (int t : counts) std::printf(" %d |", t);
  std::printf(" %d x read | exp/log ms, %d | 1 thread / %d |\n|---|", all, all, all);
  for (std::size_t k = 0; k < counts.size() + 3; ++k) std::printf("---|");
  std::printf("\n");
  for (const Shape& s : kShapes) {
    const auto found = rows.find(label(s));
    if (found == rows.end() || found->second.step.size() != counts.size()) continue;
    const Row& row = found->second;
    std::printf("| %s %d x %d |", s.density < 1 ? "sparse" : "dense", s.d, s.n);
    for (int t : counts) std::printf(" %.3f (%.3f) |", row.step.at(t) * 1e3, row.read.at(t) * 1e3);
    const double step = row.step.at(all);
    std::printf(" %.2f | %.3f | %.1f |\n", step / row.read.at(all), row.expLog * 1e3,
                row.step.at(1) / step);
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
