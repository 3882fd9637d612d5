#include "solver/accelerated_gradient_sweep.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <new>
#include <vector>

#include "solver/loss/loss_terms.hpp"
#include "solver/run/history_rows.hpp"
#include "solver/run/momentum_step.hpp"
#include "solver/run/solver_paths.hpp"
#include "solver/schedule/budgeted_pass.hpp"
#include "solver/schedule/pass_forms.hpp"
#include "solver/schedule/thread_budget.hpp"

#if defined(_WIN32)
#define NOMINMAX
#include <windows.h>
#elif defined(__unix__) || defined(__APPLE__)
#include <unistd.h>
#endif

namespace kelvane {
namespace internal {
namespace {

// The widest kernels' width: no path pads a row further.
constexpr std::int64_t kWidestLanes = 8;
constexpr std::int64_t kTables = 3;  // W, V, G

std::int64_t roundUp(std::int64_t a, std::int64_t m) { return (a + m - 1) / m * m; }

std::uint64_t tableBytes(std::int64_t d, std::int64_t stride) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const auto rows = static_cast<std::uint64_t>(std::max<std::int64_t>(d, 0));
  const auto columns = static_cast<std::uint64_t>(std::max<std::int64_t>(stride, 0));
  constexpr std::uint64_t perCell = kTables * sizeof(double);
  if (rows != 0 && columns > kMax / perCell / rows) return kMax;
  return rows * columns * perCell;
}

// The machine's physical memory in bytes, or 0 when it cannot be told.
std::uint64_t physicalMemoryBytes() {
#if defined(_WIN32)
  MEMORYSTATUSEX status;
  status.dwLength = sizeof status;
  return GlobalMemoryStatusEx(&status) ? status.ullTotalPhys : 0;
#elif defined(_SC_PHYS_PAGES) && defined(_SC_PAGE_SIZE)
  const long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || size <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size);
#else
  return 0;
#endif
}

// Whether `bytes` are addressable and at most the machine's physical memory
// divided by `share` (any amount, when the memory cannot be told).
bool fitsInMemory(std::uint64_t bytes, std::uint64_t share) {
  if (bytes > std::numeric_limits<std::size_t>::max() / 2) return false;
  const std::uint64_t physical = physicalMemoryBytes();
  return physical == 0 || bytes <= physical / share;
}

// The run's K settings spread over rows of `stride` lanes; lanes past K are
// zero, so that they stay at zero and never overflow.
struct LaneSettings {
  std::vector<double> lambda, eta, beta;

  LaneSettings(const SweepSettings& s, std::int64_t stride)
      : lambda(static_cast<std::size_t>(stride), 0.0),
        eta(static_cast<std::size_t>(stride), 0.0),
        beta(static_cast<std::size_t>(stride), 0.0) {
    std::copy(s.lambda, s.lambda + s.K, lambda.begin());
    std::copy(s.eta, s.eta + s.K, eta.begin());
    std::copy(s.beta, s.beta + s.K, beta.begin());
  }
};

}  // namespace

bool runSweepOn(SimdPath path, const DataSet& data, const SweepSettings& settings,
                double* history, double* finalWeights, const PathRunOptions& options) {
  const StopCheck& stop = options.stop;
  StepObserver* const observer = options.observer;
  const std::int64_t K = settings.K;
  if (K <= 0) return true;
  const std::int64_t stride = tableStride(path, data, K);
  const std::int64_t d = std::max(data.d, 0);
  if (!fitsInMemory(tableBytes(d, stride), 2)) throw std::bad_alloc();

  const auto cells = static_cast<std::size_t>(d * stride);
  std::vector<double> W(cells, 0.0), V(cells, 0.0), G(cells);
  std::vector<double> lossSums(static_cast<std::size_t>(K));
  const LaneSettings lanes(settings, stride);
  BudgetedPass pass(data, {path, K, stride}, options.threads, options.pollElements,
                    options.followLoad);
  const HistoryRows rows(history, static_cast<std::int64_t>(settings.T) + 1,
                         options.historySink);
  // The pass at the point, its sums started from zero; the objectives of
  // W into `row` (null: none) when it is taken with the loss.
  const auto passAt = [&](const StepPoint& point, double* row) {
    if (point.withGradient) std::fill(G.begin(), G.end(), 0.0);
    std::fill(lossSums.begin(), lossSums.end(), 0.0);
    if (!pass.run(point, stop, lossSums.data())) return false;
    if (point.withLoss)
      objectivesFromLossSums(lossSums.data(), W.data(), data.n, d, K, stride,
                             lanes.lambda.data(), row, rows.stride());
    return true;
  };
  // Tells the observer of w_t, whose objectives are in `row` (null: none).
  const auto endsAt = [&](std::int32_t t, const double* row) {
    if (observer == nullptr) return false;
    StepView view;
    view.step = t;
    view.K = K;
    view.d = static_cast<std::int32_t>(d);
    view.objectives = row;
    view.objectiveStride = rows.stride();
    view.weights = W.data();
    view.featureStride = stride;
    view.settingStride = 1;
    return observer->atStep(view);
  };

  bool ended = false;
  std::int32_t t = 0;
  for (; settings.T > static_cast<double>(t); ++t) {
    double* const row = rows.kept() ? rows.at(t) : nullptr;
    if (!passAt({row != nullptr, W.data(), true, V.data(), G.data()}, row)) return false;
    if (endsAt(t, row)) {
      ended = true;
      break;
    }
    momentumStep(G.data(), W.data(), V.data(), d, stride, lanes.lambda.data(), lanes.eta.data(),
                 lanes.beta.data(), data.n);
  }
  double* const last = !ended && rows.kept() ? rows.at(static_cast<std::int32_t>(settings.T))
                                             : nullptr;
  if (last != nullptr && !passAt({true, W.data(), false, nullptr, nullptr}, last)) return false;
  if (!ended) endsAt(t, last);
  if (finalWeights != nullptr) {
    for (std::int64_t k = 0; k < K; ++k)
      for (std::int64_t j = 0; j < d; ++j) finalWeights[k * d + j] = W[j * stride + k];
  }
  return true;
}

bool runOn(SimdPath path, const DataSet& data, const Settings& settings,
           double* history, double* finalWeights, const PathRunOptions& options) {
  const SweepSettings one{1, &settings.lambda, &settings.eta, &settings.beta, settings.T};
  return runSweepOn(path, data, one, history, finalWeights, options);
}

}  // namespace internal

std::uint64_t sweepWorkBytes(std::int64_t d, std::int64_t K) {
  return internal::tableBytes(d, internal::roundUp(std::max<std::int64_t>(K, 0),
                                                   internal::kWidestLanes));
}

bool sweepFitsInMemory(std::int64_t d, std::int64_t K) {
  return internal::fitsInMemory(sweepWorkBytes(d, K), 2);
}

bool historyFitsInMemory(std::int64_t rows, std::int64_t K) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const auto r = static_cast<std::uint64_t>(std::max<std::int64_t>(rows, 0));
  const auto k = static_cast<std::uint64_t>(std::max<std::int64_t>(K, 0));
  if (r != 0 && k > kMax / sizeof(double) / r) return false;
  return internal::fitsInMemory(r * k * sizeof(double), 1);
}

bool runAcceleratedGradientSweep(const DataSet& data, const SweepSettings& settings,
                                 double* history, double* finalWeights,
                                 const RunOptions& options) {
  return internal::runSweepOn(internal::bestPath(), data, settings, history, finalWeights,
                              internal::publicRunOptions(data, settings.K, options));
}

}  // namespace kelvane
