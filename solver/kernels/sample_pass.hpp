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
//     time while the block is still in cache;
//   - X is read in its own class (element_type.hpp) and each element is
//     converted to double, exactly, as it is loaded: a kernel's arithmetic
//     is the same for every class. For the margins a compact class's tile
//     is first transposed as stored (integer unpacks move bits, never
//     values), or converted into a small panel of doubles, and read from
//     there with the same conversions.
// Kernel files are compiled without multiply-add contraction; a test checks
// their object code for FMA instructions.
#pragma once

#include <array>
#include <cstdint>

#include "solver/element_type.hpp"
#include "solver/kernels/simd_path.hpp"

namespace kelvane::internal {

struct SamplePass {
  const void* X;  // d*n, column-major, one sample per column
  ElementType xType;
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

// The most samples a kernel takes in one block (a compact class's tile on
// AVX-512).
inline constexpr std::int64_t kMaxBlockSamples = 32;

// Returns sum_i ln(exp(-m_i) + 1) at w (0 without the loss), and fills
// gradientSum with the gradient. Never allocates. (With d = 0 the vectors
// may be null, so the flags, not the pointers, say what to compute.)
double runSamplePass(SimdPath path, const SamplePass& pass);

// The per-sample half of a pass, for runs that share a pass among threads:
// for each of n samples, its loss term ln(exp(-m_i) + 1) at w and its
// gradient weight qy_i = (1 / (exp(-m_i) + 1) - 1) * y_i at v, each formed
// exactly as in the whole pass but stored rather than summed.
struct TermsPass {
  const void* X;  // d*n, column-major, of the kernel set's class
  const double* y;  // n labels
  std::int64_t n;
  std::int64_t d;
  bool withLoss;
  bool withGradient;
  const double* w;
  const double* v;
  double* lossTerms;  // n entries, written when withLoss
  double* qy;         // n entries, written when withGradient
};

// The other half: g_j = (qy_l * x_lj) + g_j for l = 0 .. n-1 in this order,
// for the features j in [begin, end) only.
struct GradientRange {
  const void* X;  // d*n, column-major, of the kernel set's class
  std::int64_t n;
  std::int64_t d;
  std::int64_t begin;
  std::int64_t end;
  const double* qy;
  double* gradientSum;  // all d entries; only [begin, end) is touched
};

// The kernels of one path for X of one class. samplePass returns lossStart
// plus the loss terms of its samples, and adds their gradient terms onto
// gradientSum.
struct KernelSet {
  double (*samplePass)(const SamplePass& pass);
  void (*sampleTerms)(const TermsPass& pass);
  void (*addGradientRange)(const GradientRange& range);
};

// The one dispatch point: the kernels of an available path for X of a class.
const KernelSet& kernelsFor(SimdPath path, ElementType xType);

// Each path's kernel sets, indexed by ElementType.
using KernelSets = std::array<KernelSet, kElementTypeCount>;
extern const KernelSets kPortableKernels;
extern const KernelSets kAvx2Kernels;
extern const KernelSets kAvx512Kernels;

}  // namespace kelvane::internal
