// K runs of accelerated_gradient.hpp on one data set, taken together: a
// sweep over settings (lambda_k, eta_k, beta_k), k = 0 .. K-1, with one T.
// Each step reads X once for all K runs: every element of X, once loaded,
// serves K margins and K gradient components.
//
// Exactness: column k of the outputs is bit-identical to the scalar run with
// the k-th settings, for any K, thread count, SIMD path, dense or sparse X,
// and X of any class (each element read as the double it is exactly).
// The SIMD lanes run across settings, never across the terms of one sum:
// lane k sums x_ij * w_kj over j in increasing order (x_ij broadcast), each
// g_kj adds (q_ik * y_i) * x_ij over i in increasing order, and the loss,
// the objective's penalty terms and the update are those of the scalar run,
// setting by setting.
//
// Memory: three tables of d rows of K' doubles (the iterate, the look-ahead
// point and the gradient; K' is K rounded up to the SIMD width, at most 7
// more), plus about 2 K' doubles per sample of a block of samples (a few
// hundred kilobytes per thread), and, for a dense X of a class other than
// double, two blocks' columns converted to double (512 KiB per thread): X
// itself is never copied. A sweep whose tables would take more than
// half of the machine's physical memory is refused with std::bad_alloc
// before anything is allocated, so that a mistyped K fails at once rather
// than driving the machine into swap.
#pragma once

#include <cstdint>

#include "solver/data_set.hpp"

namespace kelvane {

struct SweepSettings {
  std::int64_t K = 0;              // settings, >= 1
  const double* lambda = nullptr;  // K penalty weights
  const double* eta = nullptr;     // K step sizes
  const double* beta = nullptr;    // K momentum factors
  double T = 0.0;                  // steps, shared: as in Settings
};

// Runs the K settings. history, when not null, is (floor(T) + 1)-by-K,
// column-major: history[k * (floor(T) + 1) + t] = F_k(w_k,t); or, when it
// is null and options.historySink is set, row t goes to the sink. finalWeights,
// when not null, is d-by-K, column k the final iterate of setting k. Other
// preconditions, the stop check and the threads are those of
// runAcceleratedGradient(const DataSet&, ...); options.observer sees all K
// settings at each iterate, and ending the run there ends every setting at
// it. Returns false when options.stop ended the run (the outputs then hold
// no meaningful values); throws std::bad_alloc when the work memory cannot
// be had (see above).
bool runAcceleratedGradientSweep(const DataSet& data, const SweepSettings& settings,
                                 double* history, double* finalWeights,
                                 const RunOptions& options = {});

// The work tables of a sweep of K settings on d features, in bytes, on any
// path (saturating at the largest std::uint64_t), and whether they are
// within the bound above: callers that allocate outputs of d*K doubles can
// refuse before doing so.
std::uint64_t sweepWorkBytes(std::int64_t d, std::int64_t K);
bool sweepFitsInMemory(std::int64_t d, std::int64_t K);

// Whether a history of `rows` rows of K doubles (a single run's too, K = 1)
// could be held in the machine's physical memory at all: a caller that
// makes the history refuses a larger one before doing so, since no run
// could fill it. Unlike the tables, a history up to all of physical memory
// is allowed: it is what the caller asked for.
bool historyFitsInMemory(std::int64_t rows, std::int64_t K);

}  // namespace kelvane
