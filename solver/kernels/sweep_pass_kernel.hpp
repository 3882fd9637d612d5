// Internal: the sweep kernels (sweep_kernels.hpp) written once over a small
// lane interface and compiled once per instruction set by the
// sweep_pass_*.cpp files, on the same lane types as the sample pass
// (lanes_*.hpp).
//
// The lanes L across settings provide: a vector type V of L::kWidth doubles;
// zero, broadcast, load and store of doubles (unaligned), add, sub, mul, div
// and negate (an exact sign flip); and kVectorRegisters and kSweepTileSums,
// the vector registers and how many of them a tile's running sums may take
// (see "Register tiles" below). The columns of a dense X of
// another class than double are converted with the path's widest lanes C,
// whose load<T> converts any class (sample_pass_kernel.hpp); L and C differ
// only for sweeps of a few settings, which take narrower lanes.
//
// Register blocking. A row of the tables is cut into chunks of up to
// kMaxChunk vectors. The margins take a group of samples at once, so that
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

// Vectors of a table row that one chunk of the kernels holds at most.
inline constexpr int kMaxChunk = 4;

// The margins bring the columns this many groups ahead into L2, a line per
// line they read: with few settings a group's columns are consumed faster
// than the hardware prefetcher brings them on its own.
inline constexpr int kPrefetchGroups = 2;
inline constexpr std::int64_t kDoublesPerLine = 8;

// Register tiles. Each lane type names its vector registers
// (kVectorRegisters) and the running sums a sweep tile may hold
// (kSweepTileSums); a tile's shape follows from them for the sums it forms
// and the vectors of lanes per row, P: the sums, the P rows (or weights)
// its loaded element multiplies and one broadcast element must fit the
// registers, or the compiler spills the sums the tile exists to keep.

// Samples in a tile of the margins, for `margins` sums (1 or 2) of P
// vectors each: as many as the registers hold beside the margins' P rows
// of W and of V and a broadcast element, at most kMostTileSamples.
inline constexpr int kMostTileSamples = 16;
template <class L>
constexpr int groupSamples(int margins, int P) {
  const int sums = margins * P;
  const int room = L::kVectorRegisters - sums - 2;
  const int held = room < L::kSweepTileSums ? room : L::kSweepTileSums;
  const int samples = held / sums;
  return samples < 1 ? 1 : samples > kMostTileSamples ? kMostTileSamples : samples;
}

// Features in a tile of the gradient adds, for P vectors of lanes: as many
// as the registers hold beside the P vectors of a sample's weights and a
// broadcast element.
template <class L>
constexpr int gradientFeatures(int P) {
  const int room = L::kVectorRegisters - P - 2;
  const int held = room < L::kSweepTileSums ? room : L::kSweepTileSums;
  const int features = held / P;
  return features < 1 ? 1 : features;
}

// -m = -((x_s . p) * y_s) at W (kLoss) and at V (kGrad) for the S samples
// whose columns start at `columns`, d doubles apart, and the P vectors of
// lanes at the start of W, V, negW and negV (row s of negW and negV at
// s * stride). With kPrefetch, the columns kPrefetchGroups groups on are
// brought to L2 along the way (converted columns need not be: their
// conversion brings X). The prefetches may reach past the end of X: they
// are hints, which never fault.
template <class L, int S, int P, bool kLoss, bool kGrad, bool kPrefetch>
void groupMargins(const double* columns, std::int64_t d, const double* W,
                  const double* V, std::int64_t stride, const double* y,
                  double* negW, double* negV) {
  using Vec = typename L::V;
  constexpr int kWidth = L::kWidth;
  Vec sumW[S][P], sumV[S][P];
  for (int s = 0; s < S; ++s)
    for (int p = 0; p < P; ++p) {
      if constexpr (kLoss) sumW[s][p] = L::zero();
      if constexpr (kGrad) sumV[s][p] = L::zero();
    }
  const double* ahead = columns + kPrefetchGroups * S * d;
  for (std::int64_t j = 0; j < d; ++j) {
    if (kPrefetch && j % kDoublesPerLine == 0)
      for (int s = 0; s < S; ++s) prefetchForRead<2>(ahead + s * d + j);
    Vec wj[P], vj[P];
    for (int p = 0; p < P; ++p) {
      if constexpr (kLoss) wj[p] = L::load(W + j * stride + p * kWidth);
      if constexpr (kGrad) vj[p] = L::load(V + j * stride + p * kWidth);
    }
    for (int s = 0; s < S; ++s) {
      const Vec x = L::broadcast(columns[s * d + j]);
      for (int p = 0; p < P; ++p) {
        if constexpr (kLoss) sumW[s][p] = L::add(sumW[s][p], L::mul(x, wj[p]));
        if constexpr (kGrad) sumV[s][p] = L::add(sumV[s][p], L::mul(x, vj[p]));
      }
    }
  }
  for (int s = 0; s < S; ++s) {
    const Vec ys = L::broadcast(y[s]);
    for (int p = 0; p < P; ++p) {
      if constexpr (kLoss)
        L::store(negW + s * stride + p * kWidth, L::negate(L::mul(sumW[s][p], ys)));
      if constexpr (kGrad)
        L::store(negV + s * stride + p * kWidth, L::negate(L::mul(sumV[s][p], ys)));
    }
  }
}

// The pass's columns: X's own when they are doubles; else `source`, the
// columns in their class, converted group by group into `converted` just
// before the group's margins read them (the first chunk of lanes only: the
// later ones find them converted).
template <class T>
struct DenseColumns {
  const T* source;
  const double* columns;  // d apart
  double* converted;      // null: columns are ready
};

// groupMargins over samples [from, t.count) of the pass, in groups of S,
// then the rest in smaller groups; `lane` is the chunk's first lane.
template <class L, class C, class T, int S, int P, bool kLoss, bool kGrad>
void denseMargins(const SweepTerms& t, const DenseColumns<T>& x, std::int64_t from,
                  std::int64_t lane) {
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
        columns + s0 * d, d, t.W + lane, t.V + lane, stride,
        t.y + t.first + s0, t.lossTerms + s0 * stride + lane,
        t.qy + s0 * stride + lane);
  }
  if constexpr (S > 1) {
    if (s0 < t.count) denseMargins<L, C, T, S / 2, P, kLoss, kGrad>(t, x, s0, lane);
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

template <class L, class C, class T, int P, bool kLoss, bool kGrad>
void chunkMargins(const SweepTerms& t, const DenseColumns<T>& x, std::int64_t lane) {
  if (t.sparse != nullptr) return sparseMargins<L, T, P, kLoss, kGrad>(t, lane);
  constexpr int S = groupSamples<L>((kLoss ? 1 : 0) + (kGrad ? 1 : 0), P);
  denseMargins<L, C, T, S, P, kLoss, kGrad>(t, x, 0, lane);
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

template <class L, class C, class T, bool kLoss, bool kGrad>
void terms(const SweepTerms& t) {
  DenseColumns<T> x{};
  if (t.sparse == nullptr) x = denseColumns<L, T>(t);
  const std::int64_t vectors = t.stride / L::kWidth;
  std::int64_t c = 0;
  for (; c + kMaxChunk <= vectors; c += kMaxChunk) {
    chunkMargins<L, C, T, kMaxChunk, kLoss, kGrad>(t, x, c * L::kWidth);
    x.converted = nullptr;
  }
  if (c + 2 <= vectors) {
    chunkMargins<L, C, T, 2, kLoss, kGrad>(t, x, c * L::kWidth);
    x.converted = nullptr;
    c += 2;
  }
  if (c < vectors) chunkMargins<L, C, T, 1, kLoss, kGrad>(t, x, c * L::kWidth);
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
// sample first + l at base[l * stride + j].
struct GradientColumns {
  const double* base;
  std::int64_t stride;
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
  double* g = r.G + feature * stride + lane;
  Vec sum[J][P];
  for (int f = 0; f < J; ++f)
    for (int p = 0; p < P; ++p) sum[f][p] = L::load(g + f * stride + p * kWidth);
  const double* column = columns.base + feature;
  for (std::int64_t l = 0; l < r.count; ++l, column += columns.stride) {
    Vec q[P];
    for (int p = 0; p < P; ++p) q[p] = L::load(r.qy + l * stride + lane + p * kWidth);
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
  constexpr int J = gradientFeatures<L>(P);
  denseGradient<L, J, P>(r, columns, r.begin, lane);
}

// The dense columns for the gradient: X's own, or the converted ones of the
// block. (A template on C, as every helper here, so that each kernel file
// keeps a copy of its own: see check_kernel_isolation.cmake.)
template <class C, class T>
GradientColumns gradientColumns(const SweepGradient& r) {
  if (r.sparse != nullptr) return {nullptr, 0};
  if constexpr (std::is_same_v<T, double>) {
    return {static_cast<const double*>(r.X) + r.first * r.d, r.d};
  } else {
    return {r.converted, r.d};
  }
}

template <class L, class C, class T>
void addGradient(const SweepGradient& r) {
  if (r.begin >= r.end || r.count <= 0) return;
  const GradientColumns columns = gradientColumns<C, T>(r);
  const std::int64_t vectors = r.stride / L::kWidth;
  std::int64_t c = 0;
  for (; c + kMaxChunk <= vectors; c += kMaxChunk)
    chunkGradient<L, T, kMaxChunk>(r, columns, c * L::kWidth);
  if (c + 2 <= vectors) {
    chunkGradient<L, T, 2>(r, columns, c * L::kWidth);
    c += 2;
  }
  if (c < vectors) chunkGradient<L, T, 1>(r, columns, c * L::kWidth);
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
