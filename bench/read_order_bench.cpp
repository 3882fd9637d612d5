// How fast P threads read a dense X once, in the two orders a shared pass
// can read it: each thread reading whole blocks of samples (contiguous
// memory, about 512 KiB a block, claimed from a counter), or each thread
// owning a range of features and reading its slice of every sample (a few
// cache lines per sample, strided). Each thread adds what it reads onto its
// own vector of d sums, as a gradient would, so that both orders do the
// same arithmetic. Plain timing; the best of 7 runs.
//
//   build/bench/read_order_bench
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "solver/schedule/usable_cpus.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::int64_t kBlockEntries = std::int64_t{1} << 16;
volatile double sink = 0;

// Contiguous: thread t takes the next block of samples; g holds all d sums.
void readBlocks(const double* X, std::int64_t d, std::int64_t n, std::atomic<std::int64_t>& next,
                std::vector<double>& g) {
  const std::int64_t samples = std::max<std::int64_t>(1, kBlockEntries / d);
  for (;;) {
    const std::int64_t first = next.fetch_add(samples);
    if (first >= n) break;
    const std::int64_t last = std::min(n, first + samples);
    for (std::int64_t i = first; i < last; ++i) {
      const double* x = X + i * d;
      for (std::int64_t j = 0; j < d; ++j) g[j] += x[j];
    }
  }
}

// Sliced: thread t owns features [begin, end) of every sample.
void readSlices(const double* X, std::int64_t d, std::int64_t n, std::int64_t begin,
                std::int64_t end, std::vector<double>& g) {
  for (std::int64_t i = 0; i < n; ++i) {
    const double* x = X + i * d;
    for (std::int64_t j = begin; j < end; ++j) g[j] += x[j];
  }
}

double secondsToRead(const std::vector<double>& X, std::int64_t d, std::int64_t n, int threads,
                     bool sliced) {
  double best = 1e30;
  for (int run = 0; run < 7; ++run) {
    std::vector<std::vector<double>> sums(threads, std::vector<double>(d, 0.0));
    std::atomic<std::int64_t> next{0};
    std::atomic<bool> go{false};
    std::atomic<int> ready{0};
    std::vector<std::thread> team;
    for (int t = 0; t < threads; ++t)
      team.emplace_back([&, t] {
        ++ready;
        while (!go.load()) std::this_thread::yield();
        if (sliced) {
          readSlices(X.data(), d, n, t * d / threads, (t + 1) * d / threads, sums[t]);
        } else {
          readBlocks(X.data(), d, n, next, sums[t]);
        }
      });
    while (ready.load() < threads) std::this_thread::yield();
    const auto start = Clock::now();
    go.store(true);
    for (std::thread& member : team) member.join();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    for (const auto& g : sums) sink = sink + g[0];
  }
  return best;
}

}  // namespace

int main() {
  const int all = kelvane::internal::usableCpus();
  std::vector<int> counts;
  for (int t : {2, 4, 8})
    if (t < all) counts.push_back(t);
  counts.push_back(all);
  std::printf("ms to read X once: contiguous blocks / feature slices (slices / blocks)\n\n");
  std::printf("| X |");
  for (int t : counts) std::printf(" %d threads |", t);
  std::printf("\n|---|");
  for (std::size_t c = 0; c < counts.size(); ++c) std::printf("---|");
  std::printf("\n");
  const std::int64_t shapes[][2] = {{100, 100000}, {784, 60000}, {1000, 10000}};
  for (const auto& shape : shapes) {
    const std::int64_t d = shape[0], n = shape[1];
    std::vector<double> X(static_cast<std::size_t>(d * n));
    std::mt19937_64 rng(1);
    for (double& x : X) x = static_cast<double>(rng() % 1000) / 1000.0;
    std::printf("| %lld x %lld |", static_cast<long long>(d), static_cast<long long>(n));
    for (int t : counts) {
      const double blocks = secondsToRead(X, d, n, t, false);
      const double slices = secondsToRead(X, d, n, t, true);
      std::printf(" %.2f / %.2f (%.1fx) |", blocks * 1e3, slices * 1e3, slices / blocks);
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  return 0;
}
