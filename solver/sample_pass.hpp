// Internal: one pass over the samples that yields, from a single read of X,
// the objective's loss sum at w and the gradient's sample sum at v, the two
// halves of a recorded accelerated-gradient step.
//
// Exactness: each path reproduces logistic_loss.hpp's sums bit for bit. The
// SIMD lanes run across samples, never across the terms of one sum:
//   - lane l of a group holds sample i0 + l's margin, summed over j in
//     increasing order (the columns are transposed in registers so that one
//     vector holds feature j of several samples);
//   - exp and log are std::exp and std::log per sample (vector libm variants
//     round differently), and the loss terms are added over i in increasing
//     order;
//   - the gradient is vectorised across features: each g_j adds
//     (q_i * y_i) * x_ij for i in increasing order, one block of samples at a
//     time while the block is still in cache.
// Kernel files are compiled without multiply-add contraction; a test checks
// their object code for FMA instructions.
#pragma once

#include <cstdint>

#include "solver/simd_path.hpp"
#include "solver/stop_check.hpp"

namespace kelvane::internal {

struct SamplePass {
  const double* X;  // d*n, column-major, one sample per column
  const double* y;  // n labels
  std::int64_t n;   // samples, >= 0
  std::int64_t d;   // features, >= 0
  bool withLoss;      // take the loss sum at w
  bool withGradient;  // take the gradient sum at v
  const double* w;    // loss point, d entries
  const double* v;    // gradient point, d entries
  double* gradientSum;  // d entries: sum_i (q_i * y_i) * x_i, not yet / n
  double lossStart = 0.0;  // loss sum of the samples before these
};

// Returns sum_i ln(exp(-m_i) + 1) at w (0 without the loss), and fills
// gradientSum with the gradient. Never allocates. (With d = 0 the vectors
// may be null, so the flags, not the pointers, say what to compute.)
double runSamplePass(SimdPath path, const SamplePass& pass);

// The same pass, taken in runs of samples of about pollElements entries of X
// each, with `stop` asked after every run. Each run carries on the loss sum
// and the gradient sums where the last one left them, so the result is that
// of one pass. Returns false when `stop` ended it (lossSum is then unset).
bool runSamplePass(SimdPath path, const SamplePass& pass, const StopCheck& stop,
                   std::int64_t pollElements, double& lossSum);

// One kernel per path; runSamplePass chooses among them. A kernel returns
// lossStart plus the loss terms of its samples, and adds their gradient
// terms onto gradientSum.
double samplePassPortable(const SamplePass& pass);
double samplePassAvx2(const SamplePass& pass);
double samplePassAvx512(const SamplePass& pass);

}  // namespace kelvane::internal
