// Time per step of a sweep of K settings against K separate runs of the
// same settings on the same data, history recorded, on one thread and on
// all of the machine's threads, with X stored in one class or several.
//
//   build/bench/sweep_bench [--threads N,N,...] [--K K,K,...] [--shapes dxn,dxn,...]
//                           [--classes double,uint8,single,...]
//
// Defaults: threads 1 and all, K = 1, 2, 4, 8, 16, the five shapes of
// doc/speed.md, class double. Each time is the best of five runs of T steps
// (T chosen so that a run takes about a fifth of a second), divided by T;
// the one run, the K runs and the sweep take turns, so that a change in the
// machine's load reaches all three alike. Prints a markdown table:
// "K runs" is the K separate runs together, "sweep / one run" the sweep's
// cost in scalar runs (K would be no gain; below 1 is impossible), and
// "speed-up" the K runs' time over the sweep's. For a class other than
// double, "double sweep" is the same sweep on double(X), timed in the same
// turns, and "x double sweep" its time over the class's sweep (at least 1:
// the class's sweep is no slower).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "solver/schedule/usable_cpus.hpp"
#include "solver/accelerated_gradient.hpp"
#include "solver/accelerated_gradient_sweep.hpp"
#include "solver/element_type.hpp"
#include "solver/internal/element_access.hpp"
#include "solver/kernels/simd_path.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Shape {
  std::int32_t d, n;
};

struct ClassName {
  kelvane::ElementType type;
  const char* name;
};

const ClassName kClassNames[] = {
    {kelvane::ElementType::Double, "double"}, {kelvane::ElementType::Single, "single"},
    {kelvane::ElementType::Int8, "int8"},     {kelvane::ElementType::UInt8, "uint8"},
    {kelvane::ElementType::Int16, "int16"},   {kelvane::ElementType::UInt16, "uint16"},
    {kelvane::ElementType::Int32, "int32"},   {kelvane::ElementType::UInt32, "uint32"},
    {kelvane::ElementType::Logical, "logical"},
};

// X in its class and as double(X), with labels +-1. Values as the class
// holds them in practice: double and single N(0, 1/d), so margins stay of
// order one; integers uniform over their range (uint8 as image pixels);
// logical presence at one half.
struct Data {
  kelvane::ElementType type = kelvane::ElementType::Double;
  std::vector<unsigned char> stored;  // X in its class (empty for double)
  std::vector<double> X, y;           // double(X)
  double meanSquaredNorm = 1;         // of a sample

  kelvane::DataSet view(Shape s) const {
    kelvane::DataSet data{X.data(), nullptr, y.data(), s.n, s.d};
    if (!stored.empty()) {
      data.X = stored.data();
      data.xType = type;
    }
    return data;
  }
  kelvane::DataSet asDouble(Shape s) const {
    return {X.data(), nullptr, y.data(), s.n, s.d};
  }
};

Data makeData(Shape s, kelvane::ElementType type) {
  std::mt19937_64 rng(42 + s.d);
  std::normal_distribution<double> normal(0.0, 1.0 / std::sqrt(s.d));
  std::uniform_real_distribution<double> uniform;
  Data data;
  data.type = type;
  const std::size_t count = static_cast<std::size_t>(s.d) * s.n;
  data.X.resize(count);
  if (type == kelvane::ElementType::Double) {
    for (double& x : data.X) x = normal(rng);
  } else {
    data.stored.resize(count * kelvane::elementSize(type));
    kelvane::internal::visitElementType(type, [&](auto tag) {
      using T = typename decltype(tag)::type;
      T* stored = reinterpret_cast<T*>(data.stored.data());
      const double low = std::numeric_limits<T>::lowest();
      const double high = std::numeric_limits<T>::max();
      for (std::size_t k = 0; k < count; ++k) {
        if (type == kelvane::ElementType::Single) {
          stored[k] = static_cast<T>(normal(rng));
        } else if (type == kelvane::ElementType::Logical) {
          stored[k] = static_cast<T>(rng() & 1u);
        } else {
          stored[k] = static_cast<T>(low + std::floor(uniform(rng) * (high - low + 1)));
        }
      }
    });
    kelvane::copyAsDouble(type, data.stored.data(), count, data.X.data());
    double squares = 0;
    for (double x : data.X) squares += x * x;
    data.meanSquaredNorm = squares / s.n;
  }
  data.y.resize(s.n);
  for (double& label : data.y) label = (rng() & 1u) ? 1.0 : -1.0;
  return data;
}

// K momentum factors and step sizes around the benchmarks' usual setting,
// in units of X: scaled by the samples' mean squared norm, so that every
// class takes the same iterates as unit-norm samples would.
struct Settings {
  std::vector<double> lambda, eta, beta;
  Settings(int K, double scale) {
    for (int k = 0; k < K; ++k) {
      lambda.push_back(1e-3 * scale);
      eta.push_back((1.0 - 0.02 * k) / scale);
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
      const kelvane::DataSet view = data.view(s);
      history.resize(static_cast<std::size_t>(T) + 1);
      weights.resize(static_cast<std::size_t>(s.d));
      for (int k = 0; k < K; ++k)
        kelvane::runAcceleratedGradient(view, {set.lambda[k], set.eta[k], set.beta[k], T},
                                        history.data(), weights.data(), options);
    };
  }

  // The sweep on X in its class, or on double(X).
  Body sweep(const Settings& set, int K, bool onDouble = false) {
    return [this, &set, K, onDouble](double T) {
      const kelvane::DataSet view = onDouble ? data.asDouble(s) : data.view(s);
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

std::vector<ClassName> parseClasses(const char* text) {
  std::vector<ClassName> classes;
  for (const char* p = text; *p != '\0';) {
    const char* end = p;
    while (*end != '\0' && *end != ',') ++end;
    for (const ClassName& c : kClassNames)
      if (std::strlen(c.name) == static_cast<std::size_t>(end - p) &&
          std::strncmp(c.name, p, end - p) == 0)
        classes.push_back(c);
    p = *end == ',' ? end + 1 : end;
  }
  return classes;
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
  std::vector<ClassName> classes{kClassNames[0]};
  for (int a = 1; a + 1 < argc; a += 2) {
    if (std::strcmp(argv[a], "--threads") == 0) threadCounts = parseList(argv[a + 1]);
    else if (std::strcmp(argv[a], "--K") == 0) counts = parseList(argv[a + 1]);
    else if (std::strcmp(argv[a], "--shapes") == 0) shapes = parseShapes(argv[a + 1]);
    else if (std::strcmp(argv[a], "--classes") == 0) classes = parseClasses(argv[a + 1]);
  }
  std::printf("Path %s, %d hardware threads; ms per step, history recorded\n\n",
              kelvane::internal::pathName(kelvane::internal::bestPath()), all);
  std::printf("| d x n | class | threads | K | one run | K runs | sweep | sweep / one run | "
              "speed-up | double sweep | x double sweep |\n"
              "|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (Shape s : shapes) {
    for (const ClassName& c : classes) {
      const Data data = makeData(s, c.type);
      const bool compact = c.type != kelvane::ElementType::Double;
      for (int threads : threadCounts) {
        Runs runner{data, s, {}, {}, {}};
        runner.options.maxThreads = threads;
        const Settings one(1, data.meanSquaredNorm);
        for (int K : counts) {
          const Settings set(K, data.meanSquaredNorm);
          std::vector<Body> bodies{runner.separate(one, 1), runner.separate(set, K),
                                   runner.sweep(set, K)};
          if (compact) bodies.push_back(runner.sweep(set, K, true));
          const std::vector<double> t = perStep(bodies);
          const double single = t[0], runs = t[1], swept = t[2];
          char versusDouble[64] = " - | - |";
          if (compact)
            std::snprintf(versusDouble, sizeof versusDouble, " %.3f | %.2f |", t[3] * 1e3,
                          t[3] / swept);
          std::printf("| %d x %d | %s | %d | %d | %.3f | %.3f | %.3f | %.2f | %.2f |%s\n",
                      s.d, s.n, c.name, threads, K, single * 1e3, runs * 1e3, swept * 1e3,
                      swept / single, runs / swept, versusDouble);
          std::fflush(stdout);
        }
      }
    }
  }
  return 0;
}
