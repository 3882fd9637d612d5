#include "solver/accelerated_gradient.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

#include "solver/kernels/sample_pass.hpp"
#include "solver/internal/history_rows.hpp"
#include "solver/internal/loss_terms.hpp"
#include "solver/internal/momentum_step.hpp"
#include "solver/schedule/team.hpp"
#include "solver/schedule/threaded_pass.hpp"
#include "solver/schedule/usable_cpus.hpp"
#include "solver/internal/solver_paths.hpp"
#include "solver/kernels/sparse_pass.hpp"

namespace kelvane {
namespace internal {
namespace {

// Room for one block of converted columns (SamplePass::convertedBlock) when
// a dense X of a class other than double is passed over on one thread.
std::vector<double> convertedBlockFor(const DataSet& data) {
  if (data.sparse != nullptr || data.xType == ElementType::Double) return {};
  return std::vector<double>(static_cast<std::size_t>(kMaxBlockSamples * countOrZero(data.d)));
}

std::int64_t storedEntries(const DataSet& data) {
  if (data.n <= 0) return 0;
  if (data.sparse != nullptr)
    return static_cast<std::int64_t>(data.sparse->columnStarts[data.n]);
  return std::int64_t{data.n} * countOrZero(data.d);
}

// Which form a run's passes with a gradient take, shared or on one thread,
// from how long each took (the bits are the same either way): the shared
// pass reads X twice (once for the margins, once for the gradient), so on a
// few members it need not beat the one-thread pass, which reads it once. Each form is timed once early on
// (the shared one on its second pass, after its threads have started);
// after that the faster runs, and the other is timed again after 16, 32,
// 64 ... passes, so that a change of load is seen at a cost that shrinks
// with the run's length.
class FormChooser {
 public:
  // passes: how many passes with a gradient the run will take. Short runs
  // keep the shared form: a probe of the slower form would cost them more
  // than it could save.
  // Off (always shared) when the run does not follow the load.
  FormChooser(std::int64_t passes, bool on) : probing_(on && passes >= kLeastPassesToProbe) {}

  bool shared() const {
    if (!probing_) return true;
    if (shared_ < 0) return true;
    if (oneThread_ < 0) return false;
    const bool faster = shared_ <= oneThread_;
    return passesSinceProbe_ >= probeAfter_ ? !faster : faster;
  }

  void took(bool shared, double seconds) {
    if (!probing_) return;
    if (shared && !sharedStarted_) {  // the team's threads started in it: not timed
      sharedStarted_ = true;
      return;
    }
    const bool probe = shared_ >= 0 && oneThread_ >= 0 && passesSinceProbe_ >= probeAfter_;
    const bool wasShared = shared_ <= oneThread_;
    (shared ? shared_ : oneThread_) = seconds;
    if (probe) {
      // A probe that keeps the choice waits twice as long for the next; one
      // that changes it starts over.
      passesSinceProbe_ = 0;
      probeAfter_ = wasShared == (shared_ <= oneThread_) ? 2 * probeAfter_ : kFirstProbeAfter;
    } else {
      ++passesSinceProbe_;
    }
  }

 private:
  static constexpr std::int64_t kLeastPassesToProbe = 16;
  static constexpr std::int64_t kFirstProbeAfter = 16;
  bool probing_;
  bool sharedStarted_ = false;
  double shared_ = -1, oneThread_ = -1;  // seconds of each form's last pass
  std::int64_t passesSinceProbe_ = 0, probeAfter_ = kFirstProbeAfter;
};

// The passes of one run, in the form the run takes: on this thread alone
// (dense or sparse), or shared by a team.
class Passes {
 public:
  Passes(SimdPath path, const DataSet& data, int threads, std::int64_t pollElements,
         bool followLoad, std::int64_t gradientPasses)
      : path_(path), data_(data), pollElements_(pollElements), team_(threads, followLoad),
        chooser_(gradientPasses, followLoad) {
    if (team_.size() > 1)
      threaded_.emplace(team_, data, kernelsFor(path, data.xType), pollElements);
    convertedBlock_ = convertedBlockFor(data);
  }

  bool run(const PassPoint& point, const StopCheck& stop, double& lossSum) {
    // A pass that other programs leave one CPU for is the one-thread pass,
    // which reads X once rather than twice.
    if (point.withGradient) std::fill(point.g, point.g + countOrZero(data_.d), 0.0);
    if (!threaded_ || team_.membersToUse() <= 1) return runOnThisThread(point, stop, lossSum);
    if (!point.withGradient) return threaded_->run(point, stop, lossSum);
    const bool shared = chooser_.shared();
    const auto start = std::chrono::steady_clock::now();
    const bool done = shared ? threaded_->run(point, stop, lossSum)
                             : runOnThisThread(point, stop, lossSum);
    chooser_.took(shared, std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
                              .count());
    return done;
  }

 private:
  bool runOnThisThread(const PassPoint& point, const StopCheck& stop, double& lossSum) {
    const std::int64_t n = countOrZero(data_.n), d = countOrZero(data_.d);
    if (data_.sparse != nullptr) {
      return sparsePass(*data_.sparse, data_.y, n, d, point.withLoss, point.w,
                        point.withGradient, point.v, point.g, stop, lossSum);
    }
    SamplePass pass{data_.X, data_.xType, data_.y, n, d, point.withLoss,
                    point.withGradient, point.w, point.v, point.g};
    if (!convertedBlock_.empty()) pass.convertedBlock = convertedBlock_.data();
    return runSamplePass(path_, pass, stop, pollElements_, lossSum);
  }

  SimdPath path_;
  const DataSet& data_;
  std::int64_t pollElements_;
  Team team_;
  std::optional<ThreadedPass> threaded_;
  FormChooser chooser_;
  std::vector<double> convertedBlock_;
};

}  // namespace

bool acceleratedStep(SimdPath path, const DataSet& data, const Settings& settings,
                     const StepVectors& vectors, double* objective,
                     const StopCheck& stop, std::int64_t pollElements) {
  const std::int32_t n = data.n, d = data.d;
  std::vector<double> convertedBlock = convertedBlockFor(data);
  SamplePass pass{data.X, data.xType, data.y, countOrZero(n), countOrZero(d),
                  objective != nullptr, true, vectors.w, vectors.v, vectors.g};
  if (!convertedBlock.empty()) pass.convertedBlock = convertedBlock.data();
  double lossSum = 0.0;
  if (!runSamplePass(path, pass, stop, pollElements, lossSum)) return false;
  if (objective != nullptr)
    *objective = objectiveFromLossSum(lossSum, vectors.w, n, d, settings.lambda);
  divideGradientSum(vectors.g, n, d);
  momentumStep(vectors.g, vectors.w_prev, vectors.w, vectors.v,
               static_cast<std::size_t>(countOrZero(d)), settings.lambda,
               settings.eta, settings.beta);
  return true;
}

bool acceleratedStep(SimdPath path, const double* X, const double* y,
                     std::int32_t n, std::int32_t d, double lambda, double eta,
                     double beta, const StepVectors& vectors,
                     double* objective, const StopCheck& stop,
                     std::int64_t pollElements) {
  const DataSet data{X, nullptr, y, n, d};
  // T is passed as 0.0 because a single step reads only lambda, eta and beta.
  return acceleratedStep(path, data, {lambda, eta, beta, 0.0}, vectors, objective,
                         stop, pollElements);
}

bool runColumnsOn(SimdPath path, const DataSet& data, const SweepSettings& settings,
                  double* history, double* finalWeights, const StopCheck& stop,
                  int threads, std::int64_t pollElements, StepObserver* observer,
                  bool followLoad, HistorySink* historySink) {
  const std::int32_t n = data.n, d = data.d;
  const std::int64_t K = std::max<std::int64_t>(settings.K, 0);
  const auto size = static_cast<std::size_t>(countOrZero(d));
  const auto cells = size * static_cast<std::size_t>(K);
  std::vector<double> g(cells);
  std::vector<double> w_prev(cells);
  std::vector<double> w(cells, 0.0);
  std::vector<double> v(cells, 0.0);
  const std::int64_t steps =
      settings.T > 0 ? static_cast<std::int64_t>(std::min(settings.T, 1e15)) : 0;
  Passes passes(path, data, threads, pollElements, followLoad, steps * K);
  const HistoryRows rows(history, static_cast<std::int64_t>(settings.T) + 1, historySink);
  const auto at = [size](std::vector<double>& vector, std::int64_t k) {
    return vector.data() + static_cast<std::size_t>(k) * size;
  };
  const auto record = [&](double* row, std::int64_t k, double lossSum) {
    row[k * rows.stride()] = objectiveFromLossSum(lossSum, at(w, k), n, d, settings.lambda[k]);
  };
  // Tells the observer of w_t, whose objectives are in `row` (null: none).
  const auto endsAt = [&](std::int32_t t, const double* row) {
    if (observer == nullptr) return false;
    StepView view;
    view.step = t;
    view.K = K;
    view.d = static_cast<std::int32_t>(size);
    view.objectives = row;
    view.objectiveStride = rows.stride();
    view.weights = w.data();
    view.featureStride = 1;
    view.settingStride = static_cast<std::int64_t>(size);
    return observer->atStep(view);
  };

  bool ended = false;
  std::int32_t t = 0;
  for (; settings.T > static_cast<double>(t); ++t) {
    double* const row = rows.kept() ? rows.at(t) : nullptr;
    for (std::int64_t k = 0; k < K; ++k) {
      double lossSum = 0.0;
      const PassPoint point{row != nullptr, at(w, k), true, at(v, k), at(g, k)};
      if (!passes.run(point, stop, lossSum)) return false;
      if (row != nullptr) record(row, k, lossSum);
    }
    if (endsAt(t, row)) {
      ended = true;
      break;
    }
    for (std::int64_t k = 0; k < K; ++k) {
      divideGradientSum(at(g, k), n, d);
      momentumStep(at(g, k), at(w_prev, k), at(w, k), at(v, k), size, settings.lambda[k],
                   settings.eta[k], settings.beta[k]);
    }
  }
  double* const last = !ended && rows.kept() ? rows.at(static_cast<std::int32_t>(settings.T))
                                             : nullptr;
  for (std::int64_t k = 0; last != nullptr && k < K; ++k) {
    double lossSum = 0.0;
    const PassPoint point{true, at(w, k), false, nullptr, nullptr};
    if (!passes.run(point, stop, lossSum)) return false;
    record(last, k, lossSum);
  }
  if (!ended) endsAt(t, last);
  if (finalWeights != nullptr) std::copy(w.begin(), w.end(), finalWeights);
  return true;
}

bool runOn(SimdPath path, const DataSet& data, const Settings& settings,
           double* history, double* finalWeights, const StopCheck& stop,
           int threads, std::int64_t pollElements, StepObserver* observer,
           bool followLoad, HistorySink* historySink) {
  const SweepSettings one{1, &settings.lambda, &settings.eta, &settings.beta, settings.T};
  return runColumnsOn(path, data, one, history, finalWeights, stop, threads, pollElements,
                      observer, followLoad, historySink);
}

bool runAcceleratedGradientOn(SimdPath path, const double* X, const double* y,
                              std::int32_t n, std::int32_t d, double lambda,
                              double eta, double beta, double T,
                              double* history, double* finalWeights,
                              const StopCheck& stop, std::int64_t pollElements) {
  const DataSet data{X, nullptr, y, n, d};
  return runOn(path, data, {lambda, eta, beta, T}, history, finalWeights, stop,
               1, pollElements);
}

}  // namespace internal

int threadsFor(int maxThreads, std::int64_t n, std::int64_t storedEntries) {
  const std::int64_t work = storedEntries + 64 * std::max<std::int64_t>(n, 0);
  std::int64_t threads = std::min<std::int64_t>(maxThreads, work >> 16);
  if (threads > 1) threads = std::min<std::int64_t>(threads, internal::usableCpus());
  return static_cast<int>(std::max<std::int64_t>(threads, 1));
}

void runAcceleratedGradient(const double* X, const double* y, std::int32_t n,
                            std::int32_t d, double lambda, double eta,
                            double beta, double T, double* history) {
  runAcceleratedGradient(X, y, n, d, lambda, eta, beta, T, history, nullptr);
}

bool runAcceleratedGradient(const double* X, const double* y, std::int32_t n,
                            std::int32_t d, double lambda, double eta,
                            double beta, double T, double* history,
                            double* finalWeights, const StopCheck& stop) {
  return internal::runAcceleratedGradientOn(internal::bestPath(), X, y, n, d,
                                            lambda, eta, beta, T, history,
                                            finalWeights, stop, kPollElements);
}

bool runAcceleratedGradient(const DataSet& data, const Settings& settings,
                            double* history, double* finalWeights,
                            const RunOptions& options) {
  const int threads =
      threadsFor(options.maxThreads, data.n, internal::storedEntries(data));
  return internal::runOn(internal::bestPath(), data, settings, history,
                         finalWeights, options.stop, threads, kPollElements,
                         options.observer, /*followLoad=*/true, options.historySink);
}

}  // namespace kelvane
