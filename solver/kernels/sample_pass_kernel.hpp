// Internal: the sample pass written once over a small lane interface, and
// compiled once per instruction set by the sample_pass_*.cpp files.
//
// A lane interface L provides: a vector type V of L::kWidth doubles; zero,
// broadcast, load, store (unaligned), loadFirst and storeFirst (only the
// first `count` < kWidth elements touched, the other lanes loaded as 0),
// add, sub, mul, div, negate (an exact sign flip, as unary minus);
// transpose(V rows[kWidth]),
// turning kWidth rows of kWidth doubles into the columns; optionally
// loadTransposed(const double* c, int64_t stride, V out[kWidth]), the same
// as kWidth loads at c + t * stride followed by transpose, for lanes that
// can do part of the transpose in the loads; and kChunk, the
// number of vectors of g kept in registers while a block of samples is added.
//
// Every function here is a template on L, and each kernel file's L lives in
// an unnamed namespace, so no instantiation compiled for one instruction set
// can be picked by the linker for another.
#pragma once

#include <cstdint>
#include <type_traits>

#include "solver/kernels/sample_pass.hpp"
#include "solver/kernels/sample_terms.hpp"

namespace kelvane::internal::kernel {

// Up to this many features a block's columns are prefetched while its
// predecessor's exp/log calls run (exp time is then comparable to memory
// time); above it, the margins sweep prefetches the next block into L2, one
// line for each line it reads, which keeps more of memory's bandwidth busy
// than the hardware prefetcher does alone on 2 * kWidth columns several
// pages apart.
inline constexpr std::int64_t kPrefetchMaxFeatures = 256;
inline constexpr std::int64_t kDoublesPerLine = 64 / sizeof(double);

// Two groups of kWidth samples share each broadcast of w_j and v_j.
template <class L>
inline constexpr std::int64_t kBlock = 2 * L::kWidth;

// d, hidden from the optimiser once per step of the margins sweep, so that
// the column addresses are formed from one base and the stride in the loop
// (a few integer additions) instead of as 2 * kBlock loop-invariant offsets,
// which GCC keeps on the stack and reloads, one load per column per step.
template <class L>
inline std::int64_t opaqueStride(std::int64_t d) {
#if defined(__GNUC__) || defined(__clang__)
  asm("" : "+r"(d));
#endif
  return d;
}

// Features 0 .. kWidth-1 of the kWidth columns starting at `columns`,
// `stride` doubles apart, transposed into r: the lanes' own loadTransposed
// where they have one (which may fold part of the transpose into the
// loads), else loads and transpose.
template <class L, class = void>
struct HasLoadTransposed : std::false_type {};
template <class L>
struct HasLoadTransposed<L, std::void_t<decltype(L::loadTransposed(
                                static_cast<const double*>(nullptr), std::int64_t{},
                                static_cast<typename L::V*>(nullptr)))>>
    : std::true_type {};

template <class L>
void loadTransposed(const double* columns, std::int64_t stride, typename L::V* r) {
  if constexpr (HasLoadTransposed<L>::value) {
    L::loadTransposed(columns, stride, r);
  } else {
    for (int t = 0; t < L::kWidth; ++t) r[t] = L::load(columns + t * stride);
    L::transpose(r);
  }
}

// The negated margins -m_i = -((x_i . p) * y_i) for the kBlock columns
// starting at `columns`; each lane sums its own sample over j in increasing
// order, then multiplies by its label and flips the sign, as the plain loops
// do before calling exp. With prefetchL2 given, the same lines of the
// columns starting there are brought to L2 along the way.
template <class L, bool kLoss, bool kGrad>
void blockMargins(const double* columns, std::int64_t d, const double* w,
                  const double* v, const double* y, double* negW, double* negV,
                  const double* prefetchL2) {
  using V = typename L::V;
  constexpr int W = L::kWidth;
  V sumWa = L::zero(), sumWb = L::zero(), sumVa = L::zero(), sumVb = L::zero();
  std::int64_t j = 0;
  for (; j + W <= d; j += W) {
    V a[W], b[W];
    const std::int64_t stride = opaqueStride<L>(d);
    loadTransposed<L>(columns + j, stride, a);
    loadTransposed<L>(columns + W * stride + j, stride, b);
    if (prefetchL2 != nullptr && j % kDoublesPerLine == 0)
      for (int t = 0; t < 2 * W; ++t) prefetchForRead<2>(prefetchL2 + t * stride + j);
    for (int t = 0; t < W; ++t) {
      if (kLoss) {
        const V wj = L::broadcast(w[j + t]);
        sumWa = L::add(sumWa, L::mul(a[t], wj));
        sumWb = L::add(sumWb, L::mul(b[t], wj));
      }
      if (kGrad) {
        const V vj = L::broadcast(v[j + t]);
        sumVa = L::add(sumVa, L::mul(a[t], vj));
        sumVb = L::add(sumVb, L::mul(b[t], vj));
      }
    }
  }
  if (j < d) {  // the last d mod kWidth features, as a partial transpose
    const int rest = static_cast<int>(d - j);
    V a[W], b[W];
    for (int t = 0; t < W; ++t) {
      a[t] = L::loadFirst(columns + t * d + j, rest);
      b[t] = L::loadFirst(columns + (W + t) * d + j, rest);
    }
    L::transpose(a);
    L::transpose(b);
    for (int t = 0; t < rest; ++t) {
      if (kLoss) {
        const V wj = L::broadcast(w[j + t]);
        sumWa = L::add(sumWa, L::mul(a[t], wj));
        sumWb = L::add(sumWb, L::mul(b[t], wj));
      }
      if (kGrad) {
        const V vj = L::broadcast(v[j + t]);
        sumVa = L::add(sumVa, L::mul(a[t], vj));
        sumVb = L::add(sumVb, L::mul(b[t], vj));
      }
    }
  }
  const V ya = L::load(y), yb = L::load(y + W);
  if (kLoss) {
    L::store(negW, L::negate(L::mul(sumWa, ya)));
    L::store(negW + W, L::negate(L::mul(sumWb, yb)));
  }
  if (kGrad) {
    L::store(negV, L::negate(L::mul(sumVa, ya)));
    L::store(negV + W, L::negate(L::mul(sumVb, yb)));
  }
}

// qy_l = (1 / (exp(-m_l) + 1) - 1) * y_l for a whole block, from the exp
// values: the same operations as the plain loops, lane by lane.
template <class L>
void blockQy(const double* expV, const double* y, double* qy) {
  using V = typename L::V;
  constexpr int W = L::kWidth;
  const V one = L::broadcast(1.0);
  for (int l = 0; l < kBlock<L>; l += W) {
    const V sigma = L::div(one, L::add(L::load(expV + l), one));
    L::store(qy + l, L::mul(L::sub(sigma, one), L::load(y + l)));
  }
}

// x . p for one column, for the samples after the last full block.
template <class L>
double columnMargin(const double* column, std::int64_t d, const double* p) {
  double s = 0.0;
  for (std::int64_t j = 0; j < d; ++j) s = s + column[j] * p[j];
  return s;
}

// g_j = (qy_l * x_lj) + g_j for l = 0 .. count-1 in this order, for the
// `width` features of each column (columns `stride` doubles apart). A chunk
// of g stays in registers across the block's samples.
template <class L>
void addBlockToGradient(const double* columns, std::int64_t stride,
                        std::int64_t width, const double* qy,
                        std::int64_t count, double* g) {
  using V = typename L::V;
  constexpr int W = L::kWidth;
  constexpr int K = L::kChunk;
  std::int64_t j = 0;
  for (; j + K * W <= width; j += K * W) {
    V acc[K];
    for (int k = 0; k < K; ++k) acc[k] = L::load(g + j + k * W);
    for (std::int64_t l = 0; l < count; ++l) {
      const V q = L::broadcast(qy[l]);
      const double* x = columns + l * stride + j;
      for (int k = 0; k < K; ++k)
        acc[k] = L::add(L::mul(q, L::load(x + k * W)), acc[k]);
    }
    for (int k = 0; k < K; ++k) L::store(g + j + k * W, acc[k]);
  }
  for (; j + W <= width; j += W) {
    V acc = L::load(g + j);
    for (std::int64_t l = 0; l < count; ++l)
      acc = L::add(L::mul(L::broadcast(qy[l]), L::load(columns + l * stride + j)), acc);
    L::store(g + j, acc);
  }
  if (j < width) {
    const int rest = static_cast<int>(width - j);
    V acc = L::loadFirst(g + j, rest);
    for (std::int64_t l = 0; l < count; ++l)
      acc = L::add(L::mul(L::broadcast(qy[l]),
                          L::loadFirst(columns + l * stride + j, rest)),
                   acc);
    L::storeFirst(g + j, acc, rest);
  }
}

// The exp/log calls of `count` samples (sample_terms.cpp); returns the loss.
template <class L, bool kLoss, bool kGrad>
double expCalls(const ExpCalls& calls, double loss) {
  if (kLoss && kGrad) return addLossTermsAndGradientExps(calls, loss);
  if (kLoss) return addLossTerms(calls, loss);
  gradientExps(calls);
  return loss;
}

// The same calls with the loss terms stored in `terms`, not summed.
template <bool kLoss, bool kGrad>
static void termCalls(const ExpCalls& calls, double* terms) {
  if (kLoss && kGrad) return writeLossTermsAndGradientExps(calls, terms);
  if (kLoss) return writeLossTerms(calls, terms);
  gradientExps(calls);
}

template <class L, bool kLoss, bool kGrad>
double samplePass(const SamplePass& pass) {
  constexpr std::int64_t B = kBlock<L>;
  const std::int64_t n = pass.n, d = pass.d;
  const double* X = pass.X;
  const double* y = pass.y;
  double* g = pass.gradientSum;
  double loss = pass.lossStart;
  alignas(64) double negW[B], negV[B], expV[B], qy[B];
  std::int64_t i0 = 0;
  for (; i0 + B <= n; i0 += B) {
    const double* columns = X + i0 * d;
    const bool hasNext = i0 + 2 * B <= n;
    const bool narrow = d <= kPrefetchMaxFeatures;
    blockMargins<L, kLoss, kGrad>(columns, d, pass.w, pass.v, y + i0, negW, negV,
                                  hasNext && !narrow ? columns + B * d : nullptr);
    const bool prefetchNext = hasNext && narrow;
    const ExpCalls calls{negW, negV, B, expV,
                         prefetchNext ? reinterpret_cast<const char*>(columns + B * d)
                                      : nullptr,
                         d * static_cast<std::int64_t>(sizeof(double))};
    loss = expCalls<L, kLoss, kGrad>(calls, loss);
    if (kGrad) {
      blockQy<L>(expV, y + i0, qy);
      addBlockToGradient<L>(columns, d, d, qy, B, g);
    }
  }
  for (; i0 < n; ++i0) {  // fewer than kBlock samples left
    const double* column = X + i0 * d;
    const double yi = y[i0];
    if (kLoss) negW[0] = -(columnMargin<L>(column, d, pass.w) * yi);
    if (kGrad) negV[0] = -(columnMargin<L>(column, d, pass.v) * yi);
    const ExpCalls calls{negW, negV, 1, expV, nullptr, 0};
    loss = expCalls<L, kLoss, kGrad>(calls, loss);
    if (kGrad) {
      qy[0] = (1.0 / (expV[0] + 1.0) - 1.0) * yi;
      addBlockToGradient<L>(column, d, d, qy, 1, g);
    }
  }
  return loss;
}

template <class L>
double samplePass(const SamplePass& pass) {
  if (pass.withLoss && pass.withGradient) return samplePass<L, true, true>(pass);
  if (pass.withLoss) return samplePass<L, true, false>(pass);
  if (pass.withGradient) return samplePass<L, false, true>(pass);
  return pass.lossStart;
}

// The margins and exp/log calls of samplePass, with each sample's loss term
// and gradient weight stored instead of summed.
template <class L, bool kLoss, bool kGrad>
void sampleTerms(const TermsPass& pass) {
  constexpr std::int64_t B = kBlock<L>;
  const std::int64_t n = pass.n, d = pass.d;
  alignas(64) double negW[B], negV[B], expV[B];
  std::int64_t i0 = 0;
  for (; i0 + B <= n; i0 += B) {
    const double* columns = pass.X + i0 * d;
    const bool hasNext = i0 + 2 * B <= n;
    const bool narrow = d <= kPrefetchMaxFeatures;
    blockMargins<L, kLoss, kGrad>(columns, d, pass.w, pass.v, pass.y + i0, negW,
                                  negV, hasNext && !narrow ? columns + B * d : nullptr);
    const ExpCalls calls{negW, negV, B, expV,
                         hasNext && narrow
                             ? reinterpret_cast<const char*>(columns + B * d)
                             : nullptr,
                         d * static_cast<std::int64_t>(sizeof(double))};
    termCalls<kLoss, kGrad>(calls, pass.lossTerms + i0);
    if (kGrad) blockQy<L>(expV, pass.y + i0, pass.qy + i0);
  }
  for (; i0 < n; ++i0) {
    const double* column = pass.X + i0 * d;
    const double yi = pass.y[i0];
    if (kLoss) negW[0] = -(columnMargin<L>(column, d, pass.w) * yi);
    if (kGrad) negV[0] = -(columnMargin<L>(column, d, pass.v) * yi);
    const ExpCalls calls{negW, negV, 1, expV, nullptr, 0};
    termCalls<kLoss, kGrad>(calls, pass.lossTerms + i0);
    if (kGrad) pass.qy[i0] = (1.0 / (expV[0] + 1.0) - 1.0) * yi;
  }
}

template <class L>
void sampleTerms(const TermsPass& pass) {
  if (pass.withLoss && pass.withGradient) return sampleTerms<L, true, true>(pass);
  if (pass.withLoss) return sampleTerms<L, true, false>(pass);
  if (pass.withGradient) return sampleTerms<L, false, true>(pass);
}

template <class L>
void addGradientRange(const GradientRange& r) {
  if (r.begin >= r.end) return;
  addBlockToGradient<L>(r.X + r.begin, r.d, r.end - r.begin, r.qy, r.n,
                        r.gradientSum + r.begin);
}

template <class L>
constexpr KernelSet kernelSet() {
  return {&samplePass<L>, &sampleTerms<L>, &addGradientRange<L>};
}

}  // namespace kelvane::internal::kernel
