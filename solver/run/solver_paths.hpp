// Internal: the run's routines on a named SIMD path (and, through
// loss_paths.hpp, the losses'), for the tests that check every path against
// the reference loops and for the benchmarks. The public headers' routines
// are these on bestPath(). The path must be available (isAvailable).
#pragma once

#include <cstdint>

#include "solver/accelerated_gradient_sweep.hpp"
#include "solver/data_set.hpp"
#include "solver/kernels/simd_path.hpp"
#include "solver/loss/loss_paths.hpp"
#include "solver/step_observer.hpp"
#include "solver/stop_check.hpp"

namespace kelvane::internal {

// pollElements: entries of X between two questions to `stop`; the tests make
// it small to check that runs split at any sample give the same bits.
bool runAcceleratedGradientOn(SimdPath path, const double* X, const double* y,
                              std::int32_t n, std::int32_t d, double lambda,
                              double eta, double beta, double T,
                              double* history, double* finalWeights,
                              const StopCheck& stop = {},
                              std::int64_t pollElements = kPollElements);

// How runOn and runSweepOn run, besides the path.
struct PathRunOptions {
  StopCheck stop = {};
  // Exactly this many members in the run's team (or as many as the system
  // gives), whatever the data's size: the tests use it to check that any
  // count, even more threads than samples or features, gives the one-thread
  // bits.
  int threads = 1;
  // Entries of X between two questions to `stop`.
  std::int64_t pollElements = kPollElements;
  // When set, told of every iterate (step_observer.hpp).
  StepObserver* observer = nullptr;
  // Whether each pass uses no more of the team than the CPUs other programs
  // leave free (MemberBudget, thread_budget.hpp), as the public entry
  // points do.
  bool followLoad = false;
  // When set and history is null, takes the history row by row
  // (history_sink.hpp).
  HistorySink* historySink = nullptr;
};

// The run on a data set of any class, dense or sparse.
bool runOn(SimdPath path, const DataSet& data, const Settings& settings,
           double* history, double* finalWeights, const PathRunOptions& options);

// The sweep of accelerated_gradient_sweep.hpp, as runOn.
bool runSweepOn(SimdPath path, const DataSet& data, const SweepSettings& settings,
                double* history, double* finalWeights, const PathRunOptions& options);

// How the public entry points run `settings` settings (1 for a single run)
// on `data` as `options` ask: the team threadsFor gives, each pass
// following the load.
PathRunOptions publicRunOptions(const DataSet& data, std::int64_t settings,
                                const RunOptions& options);

}  // namespace kelvane::internal
