// Internal: the pass over the samples that a run's step takes, as the run
// loop (runSweepOn in accelerated_gradient_sweep.cpp) sees it, whatever
// form it takes: on the calling thread alone or shared by a team, for one
// setting or a sweep of K.
//
// A point is tables of d rows of `stride` doubles, row j holding setting
// k's component j at entry k (stride >= K; entries past K are zero and stay
// so). A single run is K = 1, stride 1: the tables are plain vectors.
//
// A pass continues the sums it is given rather than starting them: lossSums
// and G come in holding the sums over the samples before the pass's own and
// leave holding them over its samples too, each sum one chain over the
// samples in increasing order, as in logistic_loss.hpp:
//   lossSums[k] = lossSums[k] + ln(exp(-m_ik) + 1)           (at W)
//   G[j * stride + k] = (qy_ik * x_ij) + G[j * stride + k]   (at V)
// The run loop zeroes them before a step. So a pass over samples [0, n) can
// be taken as passes over [0, a) and [a, n), in any of the forms, with the
// bits of one: this is how a run tries the forms within its first pass.
#pragma once

#include <cstdint>

#include "solver/kernels/simd_path.hpp"
#include "solver/stop_check.hpp"

namespace kelvane::internal {

// What a pass takes. (With d = 0 the tables may be null, so the flags, not
// the pointers, say what to compute.)
struct StepPoint {
  bool withLoss;  // the loss sums at W, onto lossSums[0 .. K-1]
  const double* W;
  bool withGradient;  // the gradient sums at V, onto G
  const double* V;
  double* G;
};

// The kernels and the table layout a run's passes share.
struct PassShape {
  SimdPath path;
  std::int64_t settings;  // K >= 1
  std::int64_t stride;    // row length of the tables: 1 when K = 1
};

class StepPass {
 public:
  virtual ~StepPass() = default;

  // Continues the sums of `point` over this pass's samples (see above).
  // Returns false when `stop` ended it (the sums are then unset). Only the
  // calling thread asks `stop`; a shared pass rethrows an exception of any
  // member (or of `stop`) once every member has stopped.
  virtual bool run(const StepPoint& point, const StopCheck& stop, double* lossSums) = 0;
};

}  // namespace kelvane::internal
