// Internal: the kernels of a sweep (accelerated_gradient_sweep.hpp), the
// pass over a block of samples for K settings at once.
//
// Tables. The K iterates, look-ahead points and gradient sums are kept as
// tables of d rows, row j holding setting k's component j at lane k; rows
// are `stride` doubles long, stride being K rounded up to the kernels' width,
// so that a row is whole vectors. Per-sample buffers (loss terms, gradient
// weights) are rows of the same stride, one per sample.
//
// Exactness, as in sample_pass.hpp but with the lanes across settings:
//   - lane k of sample i's margin sums x_ij * p_kj over j in increasing order
//     (x_ij broadcast to every lane), then multiplies by y_i and negates;
//   - exp and log are std::exp and std::log per (sample, setting), in a file
//     compiled for the baseline instruction set;
//   - qy_ik = (1 / (exp(-m_ik) + 1) - 1) * y_i, lane by lane;
//   - g_kj = (qy_ik * x_ij) + g_kj over the samples in increasing order.
// Lanes past K compute on zeros and are never read back.
//
// Classes of X. The kernels read X in its own class (element_type.hpp), and
// every element becomes the same double as in double(X), so a sweep on X of
// any class has the bits of the sweep on double(X). Sparse values are
// converted one by one as they are read. A dense X of a class other than
// double is converted in vectors, and the arithmetic is the double
// kernels': the 8- and 16-bit classes, and sweeps on lanes narrower than the
// path's widest, a group of columns at a time into the block's buffer
// (SweepTerms::converted), which the margins and then the gradient read, so
// that each element is converted once per pass; single and the 32-bit
// integers on the widest lanes a piece at a time into small panels, by the
// margins and again by the gradient (sweep_pass_kernel.hpp says why).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "solver/data_set.hpp"
#include "solver/element_type.hpp"
#include "solver/kernels/simd_path.hpp"

namespace kelvane::internal {

// The per-sample half, for `count` consecutive samples: the loss terms
// ln(exp(-m_ik) + 1) at W (withLoss) and the gradient weights qy_ik at V
// (withGradient), row l of each buffer for sample first + l. Exactly one of
// X and sparse is set, in the kernel set's class.
struct SweepTerms {
  const void* X;                // dense: d*n, column-major
  const SparseSamples* sparse;  // sparse: compressed columns
  const double* y;              // all n labels
  std::int64_t first;           // first sample
  std::int64_t count;
  std::int64_t d;
  std::int64_t settings;  // K
  std::int64_t stride;    // row length of the tables and buffers
  bool withLoss;
  bool withGradient;
  const double* W;   // d rows
  const double* V;   // d rows
  double* lossTerms;  // count rows, written when withLoss
  double* qy;         // count rows, written when withGradient (lanes past K: 0)
  // Dense X of a class other than double: room for count * d doubles, where
  // the samples' columns may be stored converted (sample first + l's at
  // l * d), for the margins and for SweepGradient::converted. Unused
  // otherwise.
  double* converted;
};

// The other half: g_kj = (qy_lk * x_lj) + g_kj for l = 0 .. count-1 in this
// order, for the features j in [begin, end) only. Dense: the columns of
// samples first .. first+count-1. Sparse: sample first + l's stored entries
// entryBegin[l * entryStep] .. entryEnd[l * entryStep] - 1, which must lie
// in [begin, end).
struct SweepGradient {
  const void* X;
  const SparseSamples* sparse;
  std::int64_t first;
  std::int64_t count;
  std::int64_t d;
  std::int64_t begin;
  std::int64_t end;
  std::int64_t stride;
  const std::size_t* entryBegin;  // sparse only
  const std::size_t* entryEnd;    // sparse only
  std::int64_t entryStep;         // sparse only
  const double* qy;  // count rows
  double* G;         // d rows; only rows [begin, end) are touched
  // Dense X of a class other than double: the columns of samples first ..
  // first + count - 1 as SweepTerms::converted left them (column l at
  // l * d). Unused otherwise.
  const double* converted;
};

struct SweepKernelSet {
  int width;  // doubles per vector: table strides are multiples of it
  void (*terms)(const SweepTerms& pass);
  void (*addGradient)(const SweepGradient& range);
};

// The dispatch point of sweeps, next to kernelsFor: the kernels an
// available path runs a sweep of K settings on, for X (dense, or the values
// of a sparse X) of class xType. Each path has them in a few widths, widest
// first; a sweep takes the narrowest that holds all K settings in one
// vector, else the widest.
const SweepKernelSet& sweepKernelsFor(SimdPath path, std::int64_t K, ElementType xType);

// One width's kernel sets, indexed by ElementType.
using SweepKernelSets = std::array<SweepKernelSet, kElementTypeCount>;
inline constexpr int kPortableSweepWidths = 1;
inline constexpr int kAvx2SweepWidths = 2;
inline constexpr int kAvx512SweepWidths = 3;
extern const SweepKernelSets kPortableSweepKernels[kPortableSweepWidths];
extern const SweepKernelSets kAvx2SweepKernels[kAvx2SweepWidths];
extern const SweepKernelSets kAvx512SweepKernels[kAvx512SweepWidths];

// The exp and log calls of `count` rows of K settings, in place, rows
// `stride` apart: lossTerms' -m becomes ln(exp(-m) + 1) and qy's -m becomes
// exp(-m), lanes past K of qy 0. Compiled for the baseline instruction set.
struct SweepExpCalls {
  std::int64_t count;
  std::int64_t settings;
  std::int64_t stride;
  double* lossTerms;  // null: no loss terms
  double* qy;         // null: no gradient weights
};
void sweepExpCalls(const SweepExpCalls& calls);

}  // namespace kelvane::internal
