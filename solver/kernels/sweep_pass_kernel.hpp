// Internal: the sweep kernels (sweep_kernels.hpp) written once over a small
// lane interface and compiled once per instruction set by the
// sweep_pass_*.cpp files, on the same lane types as the sample pass
// (lanes_*.hpp).
//
// The lanes L across settings provide: a vector type V of L::kWidth doubles;
// zero, broadcast, load and store of doubles (unaligned), add, sub, mul, div
// and negate (an exact sign flip); kRegisters, the vector registers there
// are; and kAccumulators, the vectors of running
// sums a kernel may keep in registers at once. The columns of a dense X of
// another class than double are converted with the path's widest lanes C,
// whose load<T> converts any class (sample_pass_kernel.hpp); L and C differ
// only for sweeps of a few settings, which take narrower lanes.
//
// Register blocking. A row of the tables is cut into chunks of up to
// widestChunk vectors. The margins take a group of samples at once, so that
// each chunk of W_j and V_j loaded serves every sample of the group, and the
// group's sums are independent chains (one chain per sample would wait on
// the adder's latency at every j). The gradient likewise keeps a tile of
// features by a chunk of lanes in registers while it adds a block's samples,
// in order, onto each. Neither changes any sum's order: blocking only
// chooses which independent sums run side by side.
//
// Every function here is a template on L, and each kernel file's L lives in
// an unnamed namespace, so no instantiation compiled for one instruction set
// can be picked by the linker for another.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "solver/internal/element_access.hpp"
#include "solver/kernels/sample_terms.hpp"
#include "solver/kernels/sweep_kernels.hpp"

namespace kelvane::internal::sweep_kernel {

// An element of a sparse X's values as a double, exactly.
template <class L, class T>
inline double xAt(const T* p) {
  return static_cast<double>(*p);
}

// out[k] = x[k] as a double, k < count: whole vectors of C, then one by one.
// The lines `ahead` elements on are brought to L2 along the way, so that
// memory keeps streaming while the margins of the converted columns run.
template <class C, class T>
void convertColumns(const T* x, std::int64_t count, double* out, std::int64_t ahead) {
  constexpr std::int64_t kPerLine = 64 / sizeof(T);
  static_assert(kPerLine % C::kWidth == 0);
  std::int64_t k = 0;
  for (; k + kPerLine <= count; k += kPerLine) {  // a line of X at a time
    prefetchForRead<2>(x + k + ahead);
    for (std::int64_t v = 0; v < kPerLine; v += C::kWidth)
      C::store(out + k + v, C::load(x + k + v));
  }
  for (; k + C::kWidth <= count; k += C::kWidth) C::store(out + k, C::load(x + k));
  for (; k < count; ++k) out[k] = static_cast<double>(x[k]);
}

// v, held in a register from here on: a row loaded once and used by
// several samples (or features) stays loaded, where the compiler would
// otherwise fold a load of it into each multiply, trading registers it has
// to spare for loads that the margins and the gradient are bound by.
// Only where the registers hold it all: the sums, the rows, the broadcast
// element and a product (kPin).
template <bool kPin, class V>
inline V inRegister(V v) {
#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
  if constexpr (kPin && !std::is_class_v<V>) asm("" : "+v"(v));  // an SSE/AVX vector
#endif
  return v;
}

template <class L>
constexpr bool rowsFitInRegisters(int sums, int rows) {
  return sums + rows + 2 <= L::kRegisters;
}

// Vectors of a table row that one chunk of the kernels holds at most.
inline constexpr int kMaxChunk = 4;

// The widest chunk, up to kMaxChunk, whose margins still take groups of two
// samples with their rows held in registers: 2 on AVX2 and SSE2, whose 16
// registers hold four rows and eight sums but not eight of each (a group of
// one sample loads 8 rows for 16 products, two chunks of 2 load 12 for 32).
template <class L>
constexpr int widestChunk() {
  int P = kMaxChunk;
  while (P > 1 && !rowsFitInRegisters<L>(2 * P * 2, 2 * P)) P /= 2;
  return P;
}

// The margins bring the columns this many groups ahead into L2, a line per
// line they read: with few settings a group's columns are consumed faster
// than the hardware prefetcher brings them on its own.
inline constexpr int kPrefetchGroups = 2;
inline constexpr std::int64_t kDoublesPerLine = 8;

// Samples in a group of the margins: as many as the accumulators allow for
// `margins` sums (1 or 2) of P vectors each.
template <class L>
constexpr int groupSamples(int margins, int P) {
  const int samples = L::kAccumulators / (margins * P);
  return samples > 0 ? samples : 1;
}

// Features of the margins taken for every sample of a pass before the next
// ones: the rows of W and V that a range reads (features * stride doubles
// each) then stay in L1 across the pass's samples, instead of streaming
// from L2, or beyond it once the tables outgrow L2, once per group. The
// running sums wait in the pass's lossTerms and qy rows from one range to
// the next; a sum continued from memory is the same chain, so the bits do
// not change.
inline constexpr std::int64_t kMarginRowDoubles = 1024;

inline std::int64_t marginFeatures(std::int64_t stride) {
  return std::max<std::int64_t>(16, kMarginRowDoubles / stride);
}

// The features [begin, end) of d that one range of the margins adds.
struct FeatureRange {
  std::int64_t begin;
  std::int64_t end;
};

// -m = -((x_s . p) * y_s) at W (kLoss) and at V (kGrad) for the S samples
// whose columns start at `columns`, d doubles apart, and the P vectors of
// lanes at the start of W, V, negW and negV (row s of negW and negV at
// s * stride), over the features of `f` only: a range that does not start
// at 0 continues the sums that negW and negV hold, and one that does not end
// at d leaves them there as they are, not yet times y nor negated. With
// kPrefetch, the lines of these columns' next range, and in the first range
// those of the columns kPrefetchGroups groups on, are brought to L2 along
// the way (converted columns need not be: their conversion brings X). The
// prefetches may reach past the end of X: they are hints, which never fault.
template <class L, int S, int P, bool kLoss, bool kGrad, bool kPrefetch>
void groupMargins(const double* columns, std::int64_t d, FeatureRange f, const double* W,
                  const double* V, std::int64_t stride, const double* y, double* negW,
                  double* negV) {
  using Vec = typename L::V;
  constexpr int kWidth = L::kWidth;
  constexpr int kMargins = (kLoss ? 1 : 0) + (kGrad ? 1 : 0);
  constexpr bool kPin = rowsFitInRegisters<L>(S * P * kMargins, P * kMargins);
  Vec sumW[S][P], sumV[S][P];
  const bool starts = f.begin == 0;
  for (int s = 0; s < S; ++s)
    for (int p = 0; p < P; ++p) {
      const std::int64_t at = s * stride + p * kWidth;
      if constexpr (kLoss) sumW[s][p] = starts ? L::zero() : L::load(negW + at);
      if constexpr (kGrad) sumV[s][p] = starts ? L::zero() : L::load(negV + at);
    }
  const double* ahead = columns + kPrefetchGroups * S * d;
  const std::int64_t width = f.end - f.begin;
  const bool nextRange = f.end < d;
  for (std::int64_t j = f.begin; j < f.end; ++j) {
    if (kPrefetch && j % kDoublesPerLine == 0)
      for (int s = 0; s < S; ++s) {
        if (starts) prefetchForRead<2>(ahead + s * d + j);
        if (nextRange) prefetchForRead<2>(columns + s * d + j + width);
      }
    Vec wj[P], vj[P];
    for (int p = 0; p < P; ++p) {
      if constexpr (kLoss) wj[p] = inRegister<kPin>(L::load(W + j * stride + p * kWidth));
      if constexpr (kGrad) vj[p] = inRegister<kPin>(L::load(V + j * stride + p * kWidth));
    }
    for (int s = 0; s < S; ++s) {
      const Vec x = L::broadcast(columns[s * d + j]);
      for (int p = 0; p < P; ++p) {
        if constexpr (kLoss) sumW[s][p] = L::add(sumW[s][p], L::mul(x, wj[p]));
        if constexpr (kGrad) sumV[s][p] = L::add(sumV[s][p], L::mul(x, vj[p]));
      }
    }
  }
  const bool finishes = f.end == d;
  for (int s = 0; s < S; ++s) {
    const Vec ys = L::broadcast(y[s]);
    for (int p = 0; p < P; ++p) {
      const std::int64_t at = s * stride + p * kWidth;
      if constexpr (kLoss)
        L::store(negW + at, finishes ? L::negate(L::mul(sumW[s][p], ys)) : sumW[s][p]);
      if constexpr (kGrad)
        L::store(negV + at, finishes ? L::negate(L::mul(sumV[s][p], ys)) : sumV[s][p]);
    }
  }
}

// The pass's columns: X's own when they are doubles; else `source`, the
// columns in their class, converted group by group into `converted` just
// before the group's first margins read them (in the first range and the
// first chunk of lanes only: the later ones find them converted).
template <class T>
struct DenseColumns {
  const T* source;
  const double* columns;  // d apart
  double* converted;      // null: columns are ready
};

// groupMargins over samples [from, t.count) of the pass, in groups of S,
// then the rest in smaller groups; `lane` is the chunk's first lane.
template <class L, class C, class T, int S, int P, bool kLoss, bool kGrad>
void denseMargins(const SweepTerms& t, const DenseColumns<T>& x, FeatureRange f,
                  std::int64_t from, std::int64_t lane) {
  const std::int64_t d = t.d, stride = t.stride;
  const double* columns = x.columns;
  std::int64_t s0 = from;
  for (; s0 + S <= t.count; s0 += S) {
    if constexpr (!std::is_same_v<T, double>) {
      if (x.converted != nullptr)
        convertColumns<C>(x.source + s0 * d, S * d, x.converted + s0 * d,
                          kPrefetchGroups * S * d);
    }
    groupMargins<L, S, P, kLoss, kGrad, std::is_same_v<T, double>>(
        columns + s0 * d, d, f, t.W + lane, t.V + lane, stride, t.y + t.first + s0,
        t.lossTerms + s0 * stride + lane, t.qy + s0 * stride + lane);
  }
  if constexpr (S > 1) {
    if (s0 < t.count) denseMargins<L, C, T, S / 2, P, kLoss, kGrad>(t, x, f, s0, lane);
  }
}

// The same for a sparse X, one sample at a time: each sample's entries
// have their own rows of W and V.
template <class L, class T, int P, bool kLoss, bool kGrad>
void sparseMargins(const SweepTerms& t, std::int64_t lane) {
  using Vec = typename L::V;
  constexpr int kWidth = L::kWidth;
  const SparseSamples& X = *t.sparse;
  const std::int64_t stride = t.stride;
  for (std::int64_t l = 0; l < t.count; ++l) {
    const std::int64_t i = t.first + l;
    Vec sumW[P], sumV[P];
    for (int p = 0; p < P; ++p) {
      if constexpr (kLoss) sumW[p] = L::zero();
      if constexpr (kGrad) sumV[p] = L::zero();
    }
    for (std::size_t e = X.columnStarts[i]; e < X.columnStarts[i + 1]; ++e) {
      const Vec x = L::broadcast(xAt<L>(static_cast<const T*>(X.values) + e));
      const std::int64_t row = static_cast<std::int64_t>(X.rowIndices[e]) * stride + lane;
      for (int p = 0; p < P; ++p) {
        if constexpr (kLoss) sumW[p] = L::add(sumW[p], L::mul(x, L::load(t.W + row + p * kWidth)));
        if constexpr (kGrad) sumV[p] = L::add(sumV[p], L::mul(x, L::load(t.V + row + p * kWidth)));
      }
    }
    const Vec yi = L::broadcast(t.y[i]);
    for (int p = 0; p < P; ++p) {
      const std::int64_t at = l * stride + lane + p * kWidth;
      if constexpr (kLoss) L::store(t.lossTerms + at, L::negate(L::mul(sumW[p], yi)));
      if constexpr (kGrad) L::store(t.qy + at, L::negate(L::mul(sumV[p], yi)));
    }
  }
}

// f(std::integral_constant<int, P>{}, lane) for each chunk of a row's
// vectors, from its first lane: widestChunk vectors at a time, then 2,
// then 1.
template <class L, class F>
void forLaneChunks(std::int64_t stride, F&& f) {
  constexpr int kWidest = widestChunk<L>();
  const std::int64_t vectors = stride / L::kWidth;
  std::int64_t c = 0;
  for (; c + kWidest <= vectors; c += kWidest)
    f(std::integral_constant<int, kWidest>{}, c * L::kWidth);
  if constexpr (kWidest > 2) {
    if (c + 2 <= vectors) {
      f(std::integral_constant<int, 2>{}, c * L::kWidth);
      c += 2;
    }
  }
  if (c < vectors) f(std::integral_constant<int, 1>{}, c * L::kWidth);
}

template <class L, class T>
DenseColumns<T> denseColumns(const SweepTerms& t) {
  const T* source = static_cast<const T*>(t.X) + t.first * t.d;
  if constexpr (std::is_same_v<T, double>) {
    return {source, source, nullptr};
  } else {
    return {source, t.converted, t.converted};
  }
}

// qy = (1 / (e + 1) - 1) * y_i for every lane of every row, from the exp
// values: the plain loops' operations, lane by lane.
template <class L>
void finishGradientWeights(const SweepTerms& t) {
  using Vec = typename L::V;
  const Vec one = L::broadcast(1.0);
  for (std::int64_t l = 0; l < t.count; ++l) {
    const Vec yl = L::broadcast(t.y[t.first + l]);
    double* row = t.qy + l * t.stride;
    for (std::int64_t c = 0; c < t.stride; c += L::kWidth) {
      const Vec sigma = L::div(one, L::add(L::load(row + c), one));
      L::store(row + c, L::mul(L::sub(sigma, one), yl));
    }
  }
}

// The margins of a dense pass, a range of features at a time for all its
// samples (marginFeatures), each range chunk of lanes by chunk of lanes.
template <class L, class C, class T, bool kLoss, bool kGrad>
void denseTermMargins(const SweepTerms& t) {
  DenseColumns<T> x = denseColumns<L, T>(t);
  const std::int64_t step = marginFeatures(t.stride);
  std::int64_t begin = 0;
  do {  // once at least: with d = 0 the margins are 0
    const FeatureRange f{begin, std::min(t.d, begin + step)};
    forLaneChunks<L>(t.stride, [&](auto chunk, std::int64_t lane) {
      constexpr int P = decltype(chunk)::value;
      constexpr int S = groupSamples<L>((kLoss ? 1 : 0) + (kGrad ? 1 : 0), P);
      denseMargins<L, C, T, S, P, kLoss, kGrad>(t, x, f, 0, lane);
      x.converted = nullptr;  // the first chunk converted the columns
    });
    begin = f.end;
  } while (begin < t.d);
}

template <class L, class C, class T, bool kLoss, bool kGrad>
void terms(const SweepTerms& t) {
  if (t.sparse != nullptr) {
    forLaneChunks<L>(t.stride, [&](auto chunk, std::int64_t lane) {
      sparseMargins<L, T, decltype(chunk)::value, kLoss, kGrad>(t, lane);
    });
  } else {
    denseTermMargins<L, C, T, kLoss, kGrad>(t);
  }
  sweepExpCalls({t.count, t.settings, t.stride, kLoss ? t.lossTerms : nullptr,
                 kGrad ? t.qy : nullptr});
  if constexpr (kGrad) finishGradientWeights<L>(t);
}

template <class L, class C, class T>
void terms(const SweepTerms& t) {
  if (t.withLoss && t.withGradient) return terms<L, C, T, true, true>(t);
  if (t.withLoss) return terms<L, C, T, true, false>(t);
  if (t.withGradient) return terms<L, C, T, false, true>(t);
}

// The samples' columns as the gradient reads them, as doubles: feature j of
// sample first + l at base[l * stride + j - firstFeature].
struct GradientColumns {
  const double* base;
  std::int64_t stride;
  std::int64_t firstFeature;
};

// g_j = (qy_l * x_lj) + g_j, l = 0 .. count-1, for the J features from
// `feature` and the P vectors of lanes from `lane`, kept in registers across
// the samples.
template <class L, int J, int P>
void gradientTile(const SweepGradient& r, const GradientColumns& columns,
                  std::int64_t feature, std::int64_t lane) {
  using Vec = typename L::V;
  constexpr int kWidth = L::kWidth;
  const std::int64_t stride = r.stride;
  constexpr bool kPin = rowsFitInRegisters<L>(J * P, P);
  double* g = r.G + feature * stride + lane;
  Vec sum[J][P];
  for (int f = 0; f < J; ++f)
    for (int p = 0; p < P; ++p) sum[f][p] = L::load(g + f * stride + p * kWidth);
  const double* column = columns.base + (feature - columns.firstFeature);
  for (std::int64_t l = 0; l < r.count; ++l, column += columns.stride) {
    Vec q[P];
    for (int p = 0; p < P; ++p)
      q[p] = inRegister<kPin>(L::load(r.qy + l * stride + lane + p * kWidth));
    for (int f = 0; f < J; ++f) {
      const Vec x = L::broadcast(column[f]);
      for (int p = 0; p < P; ++p) sum[f][p] = L::add(L::mul(q[p], x), sum[f][p]);
    }
  }
  for (int f = 0; f < J; ++f)
    for (int p = 0; p < P; ++p) L::store(g + f * stride + p * kWidth, sum[f][p]);
}

// gradientTile over features [from, r.end) in tiles of J, the rest in
// smaller tiles.
template <class L, int J, int P>
void denseGradient(const SweepGradient& r, const GradientColumns& columns,
                   std::int64_t from, std::int64_t lane) {
  std::int64_t j = from;
  for (; j + J <= r.end; j += J) gradientTile<L, J, P>(r, columns, j, lane);
  if constexpr (J > 1) {
    if (j < r.end) denseGradient<L, J / 2, P>(r, columns, j, lane);
  }
}

template <class L, class T, int P>
void sparseGradient(const SweepGradient& r, std::int64_t lane) {
  using Vec = typename L::V;
  constexpr int kWidth = L::kWidth;
  const SparseSamples& X = *r.sparse;
  for (std::int64_t l = 0; l < r.count; ++l) {
    Vec q[P];
    for (int p = 0; p < P; ++p) q[p] = L::load(r.qy + l * r.stride + lane + p * kWidth);
    const std::size_t end = r.entryEnd[l * r.entryStep];
    for (std::size_t e = r.entryBegin[l * r.entryStep]; e < end; ++e) {
      const Vec x = L::broadcast(xAt<L>(static_cast<const T*>(X.values) + e));
      double* g = r.G + static_cast<std::int64_t>(X.rowIndices[e]) * r.stride + lane;
      for (int p = 0; p < P; ++p)
        L::store(g + p * kWidth, L::add(L::mul(q[p], x), L::load(g + p * kWidth)));
    }
  }
}

template <class L, class T, int P>
void chunkGradient(const SweepGradient& r, const GradientColumns& columns,
                   std::int64_t lane) {
  if (r.sparse != nullptr) return sparseGradient<L, T, P>(r, lane);
  constexpr int J = groupSamples<L>(1, P);
  denseGradient<L, J, P>(r, columns, r.begin, lane);
}

// The dense columns for the gradient: X's own, the converted ones of the
// block, or the range's features of each column converted into r.scratch.
template <class C, class T>
GradientColumns gradientColumns(const SweepGradient& r) {
  if (r.sparse != nullptr) return {nullptr, 0, 0};
  const T* X = static_cast<const T*>(r.X) + r.first * r.d;
  if constexpr (std::is_same_v<T, double>) {
    return {X, r.d, 0};
  } else {
    if (r.converted != nullptr) return {r.converted, r.d, 0};
    const std::int64_t width = r.end - r.begin;
    for (std::int64_t l = 0; l < r.count; ++l)
      convertColumns<C>(X + l * r.d + r.begin, width, r.scratch + l * width, r.d);
    return {r.scratch, width, r.begin};
  }
}

template <class L, class C, class T>
void addGradient(const SweepGradient& r) {
  if (r.begin >= r.end || r.count <= 0) return;
  const GradientColumns columns = gradientColumns<C, T>(r);
  forLaneChunks<L>(r.stride, [&](auto chunk, std::int64_t lane) {
    chunkGradient<L, T, decltype(chunk)::value>(r, columns, lane);
  });
}

template <class L, class C, class T>
constexpr SweepKernelSet sweepKernelSet() {
  return {L::kWidth, &terms<L, C, T>, &addGradient<L, C, T>};
}

// One width's kernel sets in ElementType order (Logical shares uint8's).
template <class L, class C, std::size_t... kType>
constexpr SweepKernelSets sweepKernelSets(std::index_sequence<kType...>) {
  return {sweepKernelSet<L, C, typename StoredAs<static_cast<ElementType>(kType)>::type>()...};
}

template <class L, class C>
constexpr SweepKernelSets sweepKernelSets() {
  return sweepKernelSets<L, C>(std::make_index_sequence<kElementTypeCount>());
}

}  // namespace kelvane::internal::sweep_kernel
