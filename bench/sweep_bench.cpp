// Time per step of a sweep of K settings against K separate runs of the
// same settings on the same data, history recorded, on one thread and on
// all of the machine's threads.
//
//   build/bench/sweep_bench [--threads N,N,...] [--K K,K,...] [--shapes dxn,dxn,...]
//
// Defaults: threads 1 and all, K = 1, 2, 4, 8, 16, the five shapes of doc/speed.md.
// Each time is the best of five runs of T steps (T chosen so that a run
// takes about a fifth of a second), divided by T; the one run, the K runs
// and the sweep take turns, so that a change in the machine's load reaches
// all three alike. Prints a markdown table:
// "K runs" is the K separate runs together, "sweep / one run" the sweep's
// cost in scalar runs (K would be no gain; below 1 is impossible), and
// "speed-up" the K runs' time over the sweep's.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "solver/schedule/usable_cpus.hpp"
#include "solver/accelerated_gradient.hpp"
#include "solver/accelerated_gradient_sweep.hpp"
#include "solver/kernels/simd_path.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Shape {
  std::int32_t d, n;
};

struct Data {
  std::vector<double> X, y;
};

// Features ~ N(0, 1/d), so margins stay of order one; labels +-1.
Data makeData(Shape s) {
  std::mt19937_64 rng(42 + s.d);
  std::normal_distribution<double> normal(0.0, 1.0 / std::sqrt(s.d));
  Data data;
  data.X.resize(static_cast<std::size_t>(s.d) * s.n);
  for (double& x : data.X) x = normal(rng);
  data.y.resize(s.n);
  for (double& label : data.y) label = (rng() & 1u) ? 1.0 : -1.0;
  return data;
}

// K momentum factors and step sizes around the benchmarks' usual setting.
struct Settings {
  std::vector<double> lambda, eta, beta;
  explicit Settings(int K) {
    for (int k = 0; k < K; ++k) {
      lambda.push_back(1e-3);
      eta.push_back(1.0 - 0.02 * k);
      beta.push_back(0.9 - 0.01 * k);
    }
  }
};

double seconds(Clock::duration t) { return std::chrono::duration<double>(t).count(); }

// A timed body: runs T steps.
using Body = std::function<void(double T)>;

// Steps per run so that one run of body takes about a fifth of a second.
double stepsFor(const Body& body) {
  const auto start = Clock::now();
  body(1.0);
  const double estimate = std::max(1e-6, seconds(Clock::now() - start) / 2);
  return std::clamp(std::round(0.2 / estimate), 2.0, 2000.0);
}

// Seconds per step of each body, best of five, the bodies taking turns.
std::vector<double> perStep(const std::vector<Body>& bodies) {
  std::vector<double> steps, best(bodies.size(), 1e300);
  for (const Body& body : bodies) steps.push_back(stepsFor(body));
  for (int rep = 0; rep < 5; ++rep)
    for (std::size_t b = 0; b < bodies.size(); ++b) {
      const auto t0 = Clock::now();
      bodies[b](steps[b]);
      best[b] = std::min(best[b], seconds(Clock::now() - t0) / steps[b]);
    }
  return best;
}

struct Runs {
  const Data& data;
  Shape s;
  kelvane::RunOptions options;
  std::vector<double> history, weights;

  // K calls of the scalar run, one per setting.
  Body separate(const Settings& set, int K) {
    return [this, &set, K](double T) {
      const kelvane::DataSet view{data.X.data(), nullptr, data.y.data(), s.n, s.d};
      history.resize(static_cast<std::size_t>(T) + 1);
      weights.resize(static_cast<std::size_t>(s.d));
      for (int k = 0; k < K; ++k)
        kelvane::runAcceleratedGradient(view, {set.lambda[k], set.eta[k], set.beta[k], T},
                                        history.data(), weights.data(), options);
    };
  }

  Body sweep(const Settings& set, int K) {
    return [this, &set, K](double T) {
      const kelvane::DataSet view{data.X.data(), nullptr, data.y.data(), s.n, s.d};
      history.resize((static_cast<std::size_t>(T) + 1) * K);
      weights.resize(static_cast<std::size_t>(s.d) * K);
      kelvane::runAcceleratedGradientSweep(
          view, {K, set.lambda.data(), set.eta.data(), set.beta.data(), T},
          history.data(), weights.data(), options);
    };
  }
};

std::vector<int> parseList(const char* text) {
  std::vector<int> values;
  for (const char* p = text; *p != '\0';) {
    values.push_back(std::atoi(p));
    while (*p != '\0' && *p != ',') ++p;
    if (*p == ',') ++p;
  }
  return values;
}

std::vector<Shape> parseShapes(const char* text) {
  std::vector<Shape> shapes;
  for (const char* p = text; *p != '\0';) {
    Shape s{};
    if (std::sscanf(p, "%dx%d", &s.d, &s.n) == 2) shapes.push_back(s);
    while (*p != '\0' && *p != ',') ++p;
    if (*p == ',') ++p;
  }
  return shapes;
}

}  // namespace

int main(int argc, char** argv) {
  const int all = kelvane::internal::usableCpus();
  std::vector<int> threadCounts{1, all}, counts{1, 2, 4, 8, 16};
  std::vector<Shape> shapes{{10, 1000000}, {30, 569}, {100, 100000}, {784, 60000}, {1000, 10000}};
  for (int a = 1; a + 1 < argc; a += 2) {
    if (std::strcmp(argv[a], "--threads") == 0) threadCounts = parseList(argv[a + 1]);
    else if (std::strcmp(argv[a], "--K") == 0) counts = parseList(argv[a + 1]);
    else if (std::strcmp(argv[a], "--shapes") == 0) shapes = parseShapes(argv[a + 1]);
  }
  std::printf("Path %s, %d hardware threads; ms per step, history recorded\n\n",
              kelvane::internal::pathName(kelvane::internal::bestPath()), all);
  std::printf("| d x n | threads | K | one run | K runs | sweep | sweep / one run | speed-up |\n"
              "|---|---|---|---|---|---|---|---|\n");
  for (Shape s : shapes) {
    const Data data = makeData(s);
    for (int threads : threadCounts) {
      Runs runner{data, s, {}, {}, {}};
      runner.options.maxThreads = threads;
      const Settings one(1);
      for (int K : counts) {
        const Settings set(K);
        const std::vector<double> t =
            perStep({runner.separate(one, 1), runner.separate(set, K), runner.sweep(set, K)});
        const double single = t[0], runs = t[1], swept = t[2];
        std::printf("| %d x %d | %d | %d | %.3f | %.3f | %.3f | %.2f | %.2f |\n", s.d, s.n,
                    threads, K, single * 1e3, runs * 1e3, swept * 1e3, swept / single,
                    runs / swept);
        std::fflush(stdout);
      }
    }
  }
  return 0;
}
