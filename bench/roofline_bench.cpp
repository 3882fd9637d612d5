// Each step against the least time this machine can take for its work,
// measured in the same run: X of 784 x 60000 pixels (0..255) in several
// classes, with one setting and with sweeps of 8, and double X of three other
// shapes, on one thread and on all the CPUs the process may use.
//
//   build/bench/roofline_bench [--quick] [--steps T] [--threads N,N,...]
//                              [--cases TEXT,TEXT,...] [--pin CPU] [--path NAME]
//
// ms per step: a run of T recorded steps (T = 20; history asked for) as the
// public entry points run it, timed whole and divided by T (its threads'
// start, the first passes' form probing and the last objective included, as
// a caller pays them), the median of 5 runs after one untimed (3 where a
// run takes seconds).
// Against it, on as many threads as the run may take (P):
//   - read floor: the time P threads take to read X's stored bytes once;
//   - arithmetic floor: a step's 3 K d n multiply-then-add pairs (the
//     margins at w and at v, the gradient adds, for each setting) at the
//     rate P threads form them from registers, without FMA, in the vector
//     registers of the SIMD path the solver takes (roofline_pairs.hpp), plus
//     its K n loss terms, two exp and one log each with std::exp and
//     std::log as the solver calls them, at the rate P threads make them;
//   - bound: the larger floor, and x bound = ms per step / bound.
// Each floor is the best of several timings (other programs only ever slow
// one down), taken right before the case's steps (the read also right
// after them). X is read as a step reads
// it, again and again: an X that fits in the caches of P cores is read from
// there. A markdown table ends the output,
// headed by the CPU, the path, the CPUs used and the load at the start and
// at the end (/proc/loadavg): figures are comparable only on a quiet machine.
//
// --quick: tiny shapes, 3 steps, one timing each, every compiled pair loop:
// a check that the program still runs, nothing about its figures.
// --cases: only the cases whose label ("uint8 784 x 60000, sweep of 8")
// contains each of the texts.
// --pin: the one-thread measurements on that CPU alone.
// --path: the steps and the pairs on that SIMD path (portable, avx2,
// avx512) instead of the one the solver picks for this CPU: the narrower
// targets' kernels and tiles, measured on this machine.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

#include "bench/roofline_pairs.hpp"
#include "bench/threads_at_once.hpp"
#include "solver/data_set.hpp"
#include "solver/element_type.hpp"
#include "solver/kernels/simd_path.hpp"
#include "solver/run/solver_paths.hpp"
#include "solver/schedule/thread_budget.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using kelvane::ElementType;
using kelvane::internal::SimdPath;

double seconds(Clock::duration t) { return std::chrono::duration<double>(t).count(); }

double median(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

// --- the machine ------------------------------------------------------------

// "AMD EPYC (family 26, model 2)" from /proc/cpuinfo, or "unknown".
std::string cpuModel() {
  std::ifstream info("/proc/cpuinfo");
  std::string line, name = "unknown", family = "?", model = "?";
  const auto valueOf = [](const std::string& l) {
    const std::size_t value = l.find_first_not_of(" \t", l.find(':') + 1);
    return l.find(':') == std::string::npos || value == std::string::npos ? std::string()
                                                                          : l.substr(value);
  };
  while (std::getline(info, line)) {
    if (line.rfind("model name", 0) == 0) name = valueOf(line);
    else if (line.rfind("cpu family", 0) == 0) family = valueOf(line);
    else if (line.rfind("model", 0) == 0) model = valueOf(line);
    else if (line.empty() && name != "unknown") break;  // the first CPU's block
  }
  return name + " (family " + family + ", model " + model + ")";
}

// The three load averages of /proc/loadavg, or "unknown".
std::string load() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  if (!(file >> one >> five >> fifteen)) return "unknown";
  return one + " " + five + " " + fifteen;
}

// The CPUs the process may use: the count a run may take at most.
int allCpus() {
  return kelvane::threadsFor(kelvane::kMaxThreads, std::int64_t{1} << 40, std::int64_t{1} << 50);
}

// While alive, the calling thread runs on one CPU only (Linux; elsewhere,
// or with cpu < 0, it changes nothing).
class PinnedTo {
 public:
  explicit PinnedTo(int cpu) {
#if defined(__linux__)
    if (cpu < 0 || sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pinned_ = sched_setaffinity(0, sizeof one, &one) == 0;
#else
    (void)cpu;
#endif
  }
  ~PinnedTo() {
#if defined(__linux__)
    if (pinned_) sched_setaffinity(0, sizeof saved_, &saved_);
#endif
  }
  PinnedTo(const PinnedTo&) = delete;
  PinnedTo& operator=(const PinnedTo&) = delete;

 private:
#if defined(__linux__)
  cpu_set_t saved_;
  bool pinned_ = false;
#endif
};

// --- work on P threads at once --------------------------------------------

// Runs body(member, repeat) on `members` threads at once, `repeats` times;
// returns the least wall-clock time of one: a floor is the fastest this
// machine does the work, and other programs only ever slow a timing. The
// threads are started once, outside the timing, as a run starts its team
// once.
double leastTimeOnThreads(int members, int repeats, const std::function<void(int, int)>& body) {
  const std::vector<double> times = benchthreads::timesOnThreads(members, repeats, body);
  return *std::min_element(times.begin(), times.end());
}

// Units of work per second that `members` threads do together, each taking
// chunks (chunk(member) does one and returns its units) until `seconds`
// have passed: the best of `repeats` timings. Each thread does what its CPU
// lets it, as the members of a pass take blocks from a counter, so that a
// thread another program holds up costs its own share, not everyone's.
double bestRateOnThreads(int members, int repeats, double seconds,
                         const std::function<double(int)>& chunk) {
  const auto m0 = static_cast<std::size_t>(members);
  std::vector<double> units(m0 * static_cast<std::size_t>(repeats));
  const std::vector<double> times =
      benchthreads::timesOnThreads(members, repeats, [&](int m, int rep) {
        const Clock::time_point start = Clock::now();
        double done = 0;
        do done += chunk(m);
        while (::seconds(Clock::now() - start) < seconds);
        units[static_cast<std::size_t>(rep) * m0 + static_cast<std::size_t>(m)] = done;
      });
  double best = 0;
  for (std::size_t rep = 0; rep < times.size(); ++rep) {
    double all = 0;
    for (std::size_t m = 0; m < m0; ++m) all += units[rep * m0 + m];
    best = std::max(best, all / times[rep]);
  }
  return best;
}

// Kept where the optimiser cannot see it not being read.
std::vector<double> sinks;
volatile std::uint64_t wordSink = 0;

// --- the floors -----------------------------------------------------------

// How long the probes run, per timing.
struct ProbeLength {
  int repeats;
  double seconds;  // of one timing
};
constexpr ProbeLength kProbeLength{7, 0.02};

// Eight lanes of words [begin, end) XORed into acc, the line 8 KiB ahead
// requested early (within the range), as the project's other read floors
// read X.
void readWords(const std::uint64_t* words, std::size_t begin, std::size_t end,
               std::uint64_t acc[8]) {
  std::size_t k = begin;
  for (; k + 8 <= end; k += 8) {
#if defined(__GNUC__) || defined(__clang__)
    if (k + 1024 < end) __builtin_prefetch(words + k + 1024, 0, 3);
#endif
    for (int l = 0; l < 8; ++l) acc[l] ^= words[k + l];
  }
  for (; k < end; ++k) acc[0] ^= words[k];
}

// Seconds `threads` threads take to read `bytes` bytes once (as 8-byte
// words, the last one padded): the better of two orders. Equal contiguous
// shares, the fastest on a quiet machine; and 256 KiB chunks taken from a
// counter, as a pass's members take its blocks, where a thread that shares
// its CPU with another program would hold the shares up.
double readSeconds(const std::uint64_t* words, std::size_t bytes, int threads, int repeats) {
  constexpr std::size_t kChunk = 32768;
  const std::size_t count = (bytes + 7) / 8;
  std::vector<std::uint64_t> kept(static_cast<std::size_t>(threads) * 8);
  const double inShares = leastTimeOnThreads(threads, repeats, [&](int m, int) {
    std::uint64_t acc[8] = {};
    readWords(words, count * m / threads, count * (m + 1) / threads, acc);
    for (int l = 0; l < 8; ++l) kept[m * 8 + l] ^= acc[l];
  });
  std::vector<std::atomic<std::size_t>> next(static_cast<std::size_t>(repeats));
  for (auto& n : next) n.store(0);
  const double inChunks = leastTimeOnThreads(threads, repeats, [&](int m, int rep) {
    std::uint64_t acc[8] = {};
    for (std::size_t begin; (begin = next[rep].fetch_add(kChunk)) < count;)
      readWords(words, begin, std::min(count, begin + kChunk), acc);
    for (int l = 0; l < 8; ++l) kept[m * 8 + l] ^= acc[l];
  });
  std::uint64_t all = 0;
  for (std::uint64_t w : kept) all ^= w;
  wordSink = all;
  return std::min(inShares, inChunks);
}

// Rounds of the pair loop one thread takes in about `seconds`.
std::int64_t roundsFor(const roofline::PairLoop& loop, double seconds) {
  std::int64_t rounds = 1 << 12;
  for (;;) {
    const auto start = Clock::now();
    sinks.assign(1, loop.run(rounds));
    const double took = ::seconds(Clock::now() - start);
    if (took > 2e-3 || rounds > (std::int64_t{1} << 40))
      return std::max<std::int64_t>(1, static_cast<std::int64_t>(rounds * seconds / took));
    rounds *= 8;
  }
}

// Multiply-then-add pairs per second on `threads` threads at once, in
// chunks of about 50 us.
double pairsPerSecond(const roofline::PairLoop& loop, int threads, ProbeLength length) {
  const std::int64_t rounds = roundsFor(loop, 50e-6);
  sinks.assign(threads, 0.0);
  return bestRateOnThreads(threads, length.repeats, length.seconds, [&](int m) {
    sinks[m] += loop.run(rounds);
    return static_cast<double>(rounds) * loop.pairsPerRound;
  });
}

// The step's loss terms as the solver forms them: ln(exp(-m) + 1) added
// onto the loss at w, exp(-m) stored at v, for margins of order one (from
// a small table, so that memory is no part of it).
struct TermsTable {
  static constexpr int kSize = 4096;
  std::vector<double> negW, negV;
  TermsTable() : negW(kSize), negV(kSize) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> margin(-4.0, 4.0);
    for (int k = 0; k < kSize; ++k) {
      negW[k] = margin(rng);
      negV[k] = margin(rng);
    }
  }
};

double lossTerms(const TermsTable& table, double* expV) {
  double loss = 0;
  for (int l = 0; l < TermsTable::kSize; ++l) {
    loss = loss + std::log(std::exp(table.negW[l]) + 1.0);
    expV[l] = std::exp(table.negV[l]);
  }
  return loss;
}

// Loss terms per second on `threads` threads at once, a table's worth
// (about 40 us) a chunk.
double termsPerSecond(int threads, ProbeLength length) {
  static const TermsTable table;
  std::vector<std::vector<double>> expV(threads, std::vector<double>(TermsTable::kSize));
  sinks.assign(threads, 0.0);
  return bestRateOnThreads(threads, length.repeats, length.seconds, [&](int m) {
    sinks[m] += lossTerms(table, expV[m].data());
    return static_cast<double>(TermsTable::kSize);
  });
}

// --- the cases ------------------------------------------------------------

struct Case {
  ElementType type;
  std::int32_t d, n;
  std::int64_t K;
  bool pixels;  // values 0..255 (logical: 0 and 1); else doubles ~ N(0, 1/d)
};

const char* className(ElementType type) {
  switch (type) {
    case ElementType::Double: return "double";
    case ElementType::Single: return "single";
    case ElementType::Int8: return "int8";
    case ElementType::UInt8: return "uint8";
    case ElementType::Int16: return "int16";
    case ElementType::UInt16: return "uint16";
    case ElementType::Int32: return "int32";
    case ElementType::UInt32: return "uint32";
    case ElementType::Logical: return "logical";
  }
  return "?";
}

std::string label(const Case& c) {
  return std::string(className(c.type)) + " " + std::to_string(c.d) + " x " +
         std::to_string(c.n) + (c.K == 1 ? ", one setting" : ", sweep of " + std::to_string(c.K));
}

std::vector<Case> casesFor(bool quick) {
  const std::int32_t d = quick ? 13 : 784, n = quick ? 300 : 60000;
  std::vector<Case> cases;
  for (ElementType type : {ElementType::Double, ElementType::Single, ElementType::UInt8}) {
    cases.push_back({type, d, n, 1, true});
    cases.push_back({type, d, n, 8, true});
  }
  cases.push_back({ElementType::Logical, d, n, 1, true});
  cases.push_back({ElementType::Int16, d, n, 1, true});
  const std::int32_t scale = quick ? 500 : 1;
  for (std::int32_t wide : {10, 100, 1000})
    cases.push_back({ElementType::Double, wide, 10000000 / wide / scale, 1, false});
  return cases;
}

// X as stored, in 8-byte words (the last one padded with zeros), labels +-1,
// and the samples' mean squared norm.
struct StoredX {
  std::vector<std::uint64_t> words;
  std::size_t bytes = 0;
  std::vector<double> y;
  double meanSquaredNorm = 1;
};

template <class T>
void fillPixels(const Case& c, StoredX& x) {
  T* stored = reinterpret_cast<T*>(x.words.data());
  std::mt19937_64 rng(42);
  const std::size_t count = static_cast<std::size_t>(c.d) * c.n;
  double squares = 0;
  for (std::size_t k = 0; k < count; k += 8) {
    std::uint64_t bits = rng();
    for (std::size_t b = k; b < std::min(count, k + 8); ++b, bits >>= 8) {
      const unsigned pixel = c.type == ElementType::Logical ? (bits & 1u) : (bits & 255u);
      stored[b] = static_cast<T>(pixel);
      squares += static_cast<double>(pixel) * pixel;
    }
  }
  x.meanSquaredNorm = squares / c.n;
}

StoredX makeX(const Case& c) {
  StoredX x;
  const std::size_t count = static_cast<std::size_t>(c.d) * c.n;
  x.bytes = count * kelvane::elementSize(c.type);
  x.words.assign((x.bytes + 7) / 8, 0);
  if (c.pixels) {
    switch (c.type) {
      case ElementType::Double: fillPixels<double>(c, x); break;
      case ElementType::Single: fillPixels<float>(c, x); break;
      case ElementType::Int16: fillPixels<std::int16_t>(c, x); break;
      default: fillPixels<std::uint8_t>(c, x); break;  // uint8, logical
    }
  } else {
    std::mt19937_64 rng(42 + c.d);
    std::normal_distribution<double> normal(0.0, 1.0 / std::sqrt(c.d));
    double* values = reinterpret_cast<double*>(x.words.data());
    for (std::size_t k = 0; k < count; ++k) values[k] = normal(rng);
  }
  std::mt19937_64 rng(7 + c.d);
  x.y.resize(c.n);
  for (double& label : x.y) label = (rng() & 1u) ? 1.0 : -1.0;
  return x;
}

// K momentum factors and step sizes around the benchmarks' usual setting,
// scaled by the samples' mean squared norm, so that the margins stay of
// order one in every class.
struct Settings {
  std::vector<double> lambda, eta, beta;
  Settings(std::int64_t K, double scale) {
    for (std::int64_t k = 0; k < K; ++k) {
      lambda.push_back(1e-3 * scale);
      eta.push_back((1.0 - 0.02 * k) / scale);
      beta.push_back(0.9 - 0.01 * k);
    }
  }
};

// One run of T recorded steps as the public entry points run it, on
// `path` (theirs is bestPath()); false when it failed or recorded a value
// that is not finite.
bool runOnce(const Case& c, const StoredX& x, const Settings& settings, double T, int threads,
             SimdPath path, std::vector<double>& history, std::vector<double>& weights) {
  const kelvane::DataSet data{x.words.data(), nullptr, x.y.data(), c.n, c.d, c.type};
  history.assign((static_cast<std::size_t>(T) + 1) * c.K, 0.0);
  weights.assign(static_cast<std::size_t>(c.d) * c.K, 0.0);
  kelvane::RunOptions ask;
  ask.maxThreads = threads;
  const kelvane::internal::PathRunOptions options =
      kelvane::internal::publicRunOptions(data, c.K, ask);
  const bool done =
      c.K == 1
          ? kelvane::internal::runOn(path, data,
                                     {settings.lambda[0], settings.eta[0], settings.beta[0], T},
                                     history.data(), weights.data(), options)
          : kelvane::internal::runSweepOn(path, data,
                                          {c.K, settings.lambda.data(), settings.eta.data(),
                                           settings.beta.data(), T},
                                          history.data(), weights.data(), options);
  return done && std::all_of(history.begin(), history.end(),
                             [](double h) { return std::isfinite(h); });
}

struct Options {
  bool quick = false;
  int steps = 20;
  std::vector<int> threads;
  std::vector<std::string> cases;  // texts a label must all contain
  int pin = -1;
  SimdPath path = kelvane::internal::bestPath();
};

struct Row {
  std::string label;
  int threads = 1;
  double step = 0, read = 0, pairs = 0, terms = 0;  // seconds
  double pairRate = 0, termRate = 0;                 // per second
  double arithmetic() const { return pairs + terms; }
  double bound() const { return std::max(read, arithmetic()); }
};

// Seconds per recorded step: the median of a few runs after an untimed one.
// Returns a negative value when a run failed.
double secondsPerStep(const Case& c, const StoredX& x, const Options& options, int threads) {
  const Settings settings(c.K, x.meanSquaredNorm);
  const double T = options.steps;
  std::vector<double> history, weights, times;
  const auto first = Clock::now();
  if (!runOnce(c, x, settings, T, threads, options.path, history, weights)) return -1;
  const double firstRun = seconds(Clock::now() - first);
  const int repeats = options.quick ? 1 : firstRun < 2 ? 5 : 3;
  for (int rep = 0; rep < repeats; ++rep) {
    const auto start = Clock::now();
    if (!runOnce(c, x, settings, T, threads, options.path, history, weights)) return -1;
    times.push_back(seconds(Clock::now() - start));
  }
  return median(times) / T;
}

Row measure(const Case& c, const StoredX& x, const Options& options, int threads) {
  const PinnedTo pinned(threads == 1 ? options.pin : -1);
  const ProbeLength length = options.quick ? ProbeLength{1, 1e-3} : kProbeLength;
  const roofline::PairLoop loop = roofline::pairLoopFor(options.path);
  const int reads = options.quick ? 1 : 7;
  Row row;
  row.label = label(c);
  row.threads = threads;
  row.read = readSeconds(x.words.data(), x.bytes, threads, reads);
  row.pairRate = pairsPerSecond(loop, threads, length);
  row.termRate = termsPerSecond(threads, length);
  const double samples = static_cast<double>(c.n) * c.K;
  row.pairs = 3.0 * samples * c.d / row.pairRate;
  row.terms = samples / row.termRate;
  row.step = secondsPerStep(c, x, options, threads);
  // Read again after the steps: the fastest read seen either side of them.
  row.read = std::min(row.read, readSeconds(x.words.data(), x.bytes, threads, reads / 2 + 1));
  return row;
}

void printRow(const Row& row) {
  std::printf("%-32s %2d %s %8.3f ms a step | read %7.3f, arithmetic %7.3f "
              "(pairs %7.3f at %6.1f G/s, terms %7.3f at %6.1f M/s) | bound %7.3f | x %.2f\n",
              row.label.c_str(), row.threads, row.threads == 1 ? "thread: " : "threads:",
              row.step * 1e3, row.read * 1e3,
              row.arithmetic() * 1e3, row.pairs * 1e3, row.pairRate * 1e-9, row.terms * 1e3,
              row.termRate * 1e-6, row.bound() * 1e3, row.step / row.bound());
  std::fflush(stdout);
}

// The range of each rate over the cases, by thread count: how steady the
// machine was while the floors were taken.
void printRates(const std::vector<Row>& rows) {
  std::vector<int> counts;
  for (const Row& row : rows)
    if (std::find(counts.begin(), counts.end(), row.threads) == counts.end())
      counts.push_back(row.threads);
  std::printf("\n");
  for (int threads : counts) {
    double pairs[2] = {1e300, 0}, terms[2] = {1e300, 0};
    for (const Row& row : rows) {
      if (row.threads != threads) continue;
      pairs[0] = std::min(pairs[0], row.pairRate), pairs[1] = std::max(pairs[1], row.pairRate);
      terms[0] = std::min(terms[0], row.termRate), terms[1] = std::max(terms[1], row.termRate);
    }
    std::printf("On %d thread%s: multiply-then-add pairs %.1f-%.1f G/s, loss terms %.0f-%.0f M/s\n",
                threads, threads == 1 ? "" : "s", pairs[0] * 1e-9, pairs[1] * 1e-9,
                terms[0] * 1e-6, terms[1] * 1e-6);
  }
}

void printTable(const std::vector<Row>& rows, const std::string& loadAtStart,
                const Options& options) {
  std::printf("\n%s; path %s; %d CPUs usable; load %s at the start, %s at the end; "
              "runs of %d recorded steps; ms\n\n",
              cpuModel().c_str(), kelvane::internal::pathName(options.path), allCpus(),
              loadAtStart.c_str(), load().c_str(), options.steps);
  std::printf("| case | threads | ms per step | read floor | arithmetic floor | bound | x bound |\n"
              "|---|---|---|---|---|---|---|\n");
  for (const Row& row : rows)
    std::printf("| %s | %d | %.3f | %.3f | %.3f | %.3f | %.2f |\n", row.label.c_str(), row.threads,
                row.step * 1e3, row.read * 1e3, row.arithmetic() * 1e3, row.bound() * 1e3,
                row.step / row.bound());
  printRates(rows);
}

std::vector<std::string> splitList(const char* text) {
  std::vector<std::string> items;
  for (const char* p = text; *p != '\0';) {
    const char* end = std::strchr(p, ',');
    if (end == nullptr) end = p + std::strlen(p);
    if (end > p) items.emplace_back(p, end);
    p = *end == ',' ? end + 1 : end;
  }
  return items;
}

// The path of that name, if this CPU runs it; else the program ends.
SimdPath pathNamed(const char* name) {
  for (SimdPath path : kelvane::internal::kAllPaths)
    if (std::strcmp(kelvane::internal::pathName(path), name) == 0) {
      if (kelvane::internal::isAvailable(path)) return path;
      std::fprintf(stderr, "this CPU does not run the %s path\n", name);
      std::exit(2);
    }
  std::fprintf(stderr, "no path named %s (portable, avx2, avx512)\n", name);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options options;
  for (int a = 1; a < argc; ++a) {
    const bool hasValue = a + 1 < argc;
    if (std::strcmp(argv[a], "--quick") == 0) {
      options.quick = true;
      options.steps = 3;
    } else if (std::strcmp(argv[a], "--steps") == 0 && hasValue) {
      options.steps = std::max(1, std::atoi(argv[++a]));
    } else if (std::strcmp(argv[a], "--threads") == 0 && hasValue) {
      for (const std::string& t : splitList(argv[++a]))
        options.threads.push_back(std::max(1, std::atoi(t.c_str())));
    } else if (std::strcmp(argv[a], "--cases") == 0 && hasValue) {
      options.cases = splitList(argv[++a]);
    } else if (std::strcmp(argv[a], "--pin") == 0 && hasValue) {
      options.pin = std::atoi(argv[++a]);
    } else if (std::strcmp(argv[a], "--path") == 0 && hasValue) {
      options.path = pathNamed(argv[++a]);
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[a]);
      std::exit(2);
    }
  }
  if (options.threads.empty()) {
    options.threads.push_back(1);
    if (allCpus() > 1) options.threads.push_back(allCpus());
  }
  return options;
}

bool chosen(const Options& options, const Case& c) {
  if (options.cases.empty()) return true;
  const std::string text = label(c);
  return std::all_of(options.cases.begin(), options.cases.end(),
                     [&](const std::string& part) { return text.find(part) != std::string::npos; });
}

// One thread's pair rate on every compiled path the CPU runs.
void printPairRates(const Options& options) {
  const ProbeLength length = options.quick ? ProbeLength{1, 1e-3} : kProbeLength;
  const PinnedTo pinned(options.pin);
  std::printf("Multiply-then-add pairs on one thread, G/s:");
  for (SimdPath path : kelvane::internal::kAllPaths)
    if (kelvane::internal::isAvailable(path))
      std::printf(" %s %.1f", kelvane::internal::pathName(path),
                  pairsPerSecond(roofline::pairLoopFor(path), 1, length) * 1e-9);
  std::printf("\n\n");
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  const std::string loadAtStart = load();
  std::printf("%s; path %s; %d CPUs usable; load %s\n", cpuModel().c_str(),
              kelvane::internal::pathName(options.path), allCpus(), loadAtStart.c_str());
  printPairRates(options);
  std::vector<Row> rows;
  std::string storedFor;  // the class and shape `x` holds
  StoredX x;
  for (const Case& c : casesFor(options.quick)) {
    if (!chosen(options, c)) continue;
    const std::string key =
        std::string(className(c.type)) + std::to_string(c.d) + "x" + std::to_string(c.n);
    if (key != storedFor) {
      x = StoredX();
      x = makeX(c);
      storedFor = key;
    }
    for (int threads : options.threads) {
      const Row row = measure(c, x, options, threads);
      if (row.step < 0) {
        std::fprintf(stderr, "%s on %d threads: the run failed\n", row.label.c_str(), threads);
        return 1;
      }
      printRow(row);
      rows.push_back(row);
    }
  }
  printTable(rows, loadAtStart, options);
  return 0;
}
