// Nesterov's accelerated gradient, constant-momentum form, on the regularised
// logistic objective of logistic_loss.hpp, always started from w = v = 0:
//
//   w_{k+1} = v_k - eta * (dL(v_k) + lambda * v_k)
//   v_{k+1} = (w_{k+1} - w_k) * beta + w_{k+1}
//   history[k] = F(w_k)
//
// Within each component the update is, in this order and grouping:
//   g_j = lambda * v_j + g_j;  w_prev_j = w_j;  w_j = v_j - eta * g_j;
//   v_j = (w_j - w_prev_j) * beta + w_j.
//
// Preconditions (not checked here; the MATLAB gateway checks them):
//   - T is a whole number in [0, 2^31 - 1]. The loop runs while T > k, so a
//     fractional T runs ceil(T) steps and the final objective overwrites
//     entry floor(T).
//   - history, when given, has room for floor(T) + 1 doubles; finalWeights,
//     when given, for d doubles.
// A null history skips every objective evaluation. Work memory is four
// vectors of d doubles, taken once per run; if they cannot be had the run
// throws std::bad_alloc and holds nothing.
#pragma once

#include <cstdint>

#include "solver/data_set.hpp"
#include "solver/stop_check.hpp"

namespace kelvane {

void runAcceleratedGradient(const double* X, const double* y, std::int32_t n,
                            std::int32_t d, double lambda, double eta,
                            double beta, double T, double* history);

// As above, and also copies the final iterate w_T into finalWeights when it
// is not null, and ends early when `stop` asks (see stop_check.hpp). Returns
// true when the run completed; after an early end the history and the
// weights hold no meaningful values.
bool runAcceleratedGradient(const double* X, const double* y, std::int32_t n,
                            std::int32_t d, double lambda, double eta,
                            double beta, double T, double* history,
                            double* finalWeights, const StopCheck& stop = {});

// The run on a dense or sparse data set with the given options: the same
// steps and outputs as above, bit for bit, for any thread count. The calling
// thread is the only one that asks options.stop and tells options.observer
// (step_observer.hpp); the run's other threads are started and joined
// within the call. Returns false when stop ended it; true when the run
// completed or the observer ended it (the outputs then hold those of the
// run up to that iterate). With a null history and options.historySink set,
// the history goes to the sink row by row instead (history_sink.hpp), with
// the same bits.
bool runAcceleratedGradient(const DataSet& data, const Settings& settings,
                            double* history, double* finalWeights,
                            const RunOptions& options = {});

}  // namespace kelvane
