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
template <class C, class T>
inline void convertRun(const T* x, std::int64_t count, double* out) {
  std::int64_t k = 0;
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
// and the vectors of lanes per row, P. The rows (or weights) that a loaded
// element multiplies are read from L1 as the multiplies' memory operands,
// so beside the sums the registers hold only the broadcast element and a
// product: more than that, and the compiler spills the sums the tile
// exists to keep.
inline constexpr int tileRoom(int registers) { return registers - 2; }

// Samples in a tile of the margins, for `margins` sums (1 or 2) of P
// vectors each, at most kMostTileSamples.
inline constexpr int kMostTileSamples = 16;
template <class L>
constexpr int groupSamples(int margins, int P) {
  const int sums = margins * P;
  const int room = tileRoom(L::kVectorRegisters);
  const int held = room < L::kSweepTileSums ? room : L::kSweepTileSums;
  const int samples = held / sums;
  return samples < 1 ? 1 : samples > kMostTileSamples ? kMostTileSamples : samples;
}

// Features in a tile of the gradient adds, for P vectors of lanes.
template <class L>
constexpr int gradientFeatures(int P) {
  const int room = tileRoom(L::kVectorRegisters);
  const int held = room < L::kSweepTileSums ? room : L::kSweepTileSums;
  const int features = held / P;
  return features < 1 ? 1 : features;
}

// -m = -((x_s . p) * y_s) at W (kLoss) and at V (kGrad) for the S samples
// whose columns start at `columns`, `columnStride` doubles apart, and the P
// vectors of lanes at the start of W, V, negW and negV (row s of negW and
// negV at s * stride), over the features [0, features) of the columns and
// of W and V: from zero, or with `resume` from the partial sums that negW
// and negV hold; with `finish`, the margins' -m, else the partial sums to
// resume from (a sum taken in pieces of features in order is the sum in
// one). Along the way, each line of the columns that `ahead` describes
// (those of X kPrefetchGroups groups on, in X's class) is brought to L2 as
// the margins reach its features, so that memory streams at the pace the
// margins consume it. The prefetches may reach past the end of X: they are
// hints, which never fault.
template <class T>
struct Ahead {
  const T* start;             // feature 0 of the first column
  std::int64_t columnStride;  // elements from one column to the next
};

// With kWhole, the call takes every feature of its columns, from zero to
// the margins (features = columnStride, no resume, finish): known to the
// compiler, which then keeps one register fewer in the loop.
template <class L, int S, int P, bool kLoss, bool kGrad, class T, bool kWhole>
void groupMargins(const double* columns, std::int64_t columnStride, std::int64_t features,
                  bool resume, bool finish, const double* W, const double* V,
                  std::int64_t stride, const double* y, double* negW, double* negV,
                  const Ahead<T>& ahead) {
  constexpr std::int64_t kPerLine = 64 / sizeof(T);
  if constexpr (kWhole) {
    features = columnStride;
    resume = false;
    finish = true;
  }
  using Vec = typename L::V;
  constexpr int kWidth = L::kWidth;
  Vec sumW[S][P], sumV[S][P];
  for (int s = 0; s < S; ++s)
    for (int p = 0; p < P; ++p) {
      const std::int64_t at = s * stride + p * kWidth;
      if constexpr (kLoss) sumW[s][p] = resume ? L::load(negW + at) : L::zero();
      if constexpr (kGrad) sumV[s][p] = resume ? L::load(negV + at) : L::zero();
    }
  for (std::int64_t j = 0; j < features; ++j) {
    if (j % kPerLine == 0)
      for (int s = 0; s < S; ++s) {
        // Double X's are the columns' own: addressed off the columns'
        // registers, as the compiler sees that they are.
        if constexpr (std::is_same_v<T, double>) {
          prefetchForRead<2>(columns + (kPrefetchGroups * S + s) * columnStride + j);
        } else {
          prefetchForRead<2>(ahead.start + s * ahead.columnStride + j);
        }
      }
    Vec wj[P], vj[P];
    for (int p = 0; p < P; ++p) {
      if constexpr (kLoss) wj[p] = L::load(W + j * stride + p * kWidth);
      if constexpr (kGrad) vj[p] = L::load(V + j * stride + p * kWidth);
    }
    for (int s = 0; s < S; ++s) {
      const Vec x = L::broadcast(columns[s * columnStride + j]);
      for (int p = 0; p < P; ++p) {
        if constexpr (kLoss) sumW[s][p] = L::add(sumW[s][p], L::mul(x, wj[p]));
        if constexpr (kGrad) sumV[s][p] = L::add(sumV[s][p], L::mul(x, vj[p]));
      }
    }
  }
  for (int s = 0; s < S; ++s) {
    const Vec ys = L::broadcast(y[s]);
    for (int p = 0; p < P; ++p) {
      const std::int64_t at = s * stride + p * kWidth;
      if constexpr (kLoss)
        L::store(negW + at, finish ? L::negate(L::mul(sumW[s][p], ys)) : sumW[s][p]);
      if constexpr (kGrad)
        L::store(negV + at, finish ? L::negate(L::mul(sumV[s][p], ys)) : sumV[s][p]);
    }
  }
}

// Compact X. A tile's elements are converted into a panel of doubles small
// enough to stay in L1 between its conversion and the tile's loads, and
// used again by the next piece, so that the conversion's stores hit L1
// (into a whole block's buffer they would each wait for a line from L2).
// Each sum reads each of its elements once, converted, so the margins and
// the gradient each convert an element once per pass.
inline constexpr std::int64_t kPanelDoubles = 2048;  // 16 KiB

// Which way a compact class's columns reach the sums. Where a sweep's
// arithmetic per element is large (lanes L as wide as the path's C) and a
// vector load converts in one instruction (single, the 32-bit integers),
// the margins convert into panels and the gradient converts again. The 8-
// and 16-bit classes take two (widen, then convert), and sweeps on narrower
// lanes do a fraction of the arithmetic per element; for them converting
// twice costs more than the stores of a whole block, so the margins convert
// a group's columns into the block's buffer (SweepTerms::converted), which
// the gradient then reads as double X. (Zen 5, 1000 x 10000, one thread:
// K = 8, uint8 6 % slower converted twice, single 13 % faster; K = 2 and 4,
// single 50 % slower.)
template <class L, class C, class T>
constexpr bool convertsOncePerBlock() {
  return sizeof(T) <= 2 || L::kWidth < C::kWidth;
}

// Features of a margins panel of S columns: whole lines of each.
template <int S>
constexpr std::int64_t marginPanelFeatures() {
  constexpr std::int64_t features = kPanelDoubles / S / kDoublesPerLine * kDoublesPerLine;
  return features > kDoublesPerLine ? features : kDoublesPerLine;
}

// groupMargins over every feature of the S samples of the pass from s0,
// whose columns as doubles start at `columns`, d apart; `source`: the same
// columns in X's class, for the prefetches.
template <class L, int S, int P, bool kLoss, bool kGrad, class T>
void wholeGroupMargins(const SweepTerms& t, const double* columns, const T* source,
                       std::int64_t s0, std::int64_t lane) {
  const std::int64_t d = t.d, stride = t.stride;
  const Ahead<T> ahead{source + kPrefetchGroups * S * d, d};
  groupMargins<L, S, P, kLoss, kGrad, T, true>(
      columns, d, d, false, true, t.W + lane, t.V + lane, stride, t.y + t.first + s0,
      t.lossTerms + s0 * stride + lane, t.qy + s0 * stride + lane, ahead);
}

// The same on X's own columns.
template <class L, int S, int P, bool kLoss, bool kGrad>
void doubleGroupMargins(const SweepTerms& t, const double* X, std::int64_t s0,
                        std::int64_t lane) {
  const double* columns = X + s0 * t.d;
  wholeGroupMargins<L, S, P, kLoss, kGrad>(t, columns, columns, s0, lane);
}

// The same on compact columns, a panel of features at a time.
template <class L, class C, class T, int S, int P, bool kLoss, bool kGrad>
void compactGroupMargins(const SweepTerms& t, const T* X, std::int64_t s0,
                         std::int64_t lane) {
  const std::int64_t d = t.d, stride = t.stride;
  const T* columns = X + s0 * d;
  if (convertsOncePerBlock<L, C, T>() && t.converted != nullptr) {
    double* converted = t.converted + s0 * d;
    convertRun<C>(columns, S * d, converted);
    wholeGroupMargins<L, S, P, kLoss, kGrad>(t, converted, columns, s0, lane);
    return;
  }
  constexpr std::int64_t kFeatures = marginPanelFeatures<S>();
  alignas(64) double panel[S * kFeatures];
  for (std::int64_t begin = 0; begin < d; begin += kFeatures) {
    const std::int64_t features = d - begin < kFeatures ? d - begin : kFeatures;
    for (int s = 0; s < S; ++s)
      convertRun<C>(columns + s * d + begin, features, panel + s * kFeatures);
    const Ahead<T> ahead{columns + kPrefetchGroups * S * d + begin, d};
    groupMargins<L, S, P, kLoss, kGrad, T, false>(
        panel, kFeatures, features, begin > 0, begin + features == d,
        t.W + begin * stride + lane, t.V + begin * stride + lane, stride, t.y + t.first + s0,
        t.lossTerms + s0 * stride + lane, t.qy + s0 * stride + lane, ahead);
  }
}

// The margins of samples [from, t.count) of the pass, in groups of S, then
// the rest in smaller groups; `lane` is the chunk's first lane.
template <class L, class C, class T, int S, int P, bool kLoss, bool kGrad>
void denseMargins(const SweepTerms& t, std::int64_t from, std::int64_t lane) {
  const T* X = static_cast<const T*>(t.X) + t.first * t.d;
  std::int64_t s0 = from;
  for (; s0 + S <= t.count; s0 += S) {
    if constexpr (std::is_same_v<T, double>) {
      doubleGroupMargins<L, S, P, kLoss, kGrad>(t, X, s0, lane);
    } else {
      compactGroupMargins<L, C, T, S, P, kLoss, kGrad>(t, X, s0, lane);
    }
  }
  if constexpr (S > 1) {
    if (s0 < t.count) denseMargins<L, C, T, S / 2, P, kLoss, kGrad>(t, s0, lane);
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
void chunkMargins(const SweepTerms& t, std::int64_t lane) {
  if (t.sparse != nullptr) return sparseMargins<L, T, P, kLoss, kGrad>(t, lane);
  constexpr int S = groupSamples<L>((kLoss ? 1 : 0) + (kGrad ? 1 : 0), P);
  denseMargins<L, C, T, S, P, kLoss, kGrad>(t, 0, lane);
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
  const std::int64_t vectors = t.stride / L::kWidth;
  std::int64_t c = 0;
  for (; c + kMaxChunk <= vectors; c += kMaxChunk)
    chunkMargins<L, C, T, kMaxChunk, kLoss, kGrad>(t, c * L::kWidth);
  if (c + 2 <= vectors) {
    chunkMargins<L, C, T, 2, kLoss, kGrad>(t, c * L::kWidth);
    c += 2;
  }
  if (c < vectors) chunkMargins<L, C, T, 1, kLoss, kGrad>(t, c * L::kWidth);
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

// g_j = (qy_l * x_lj) + g_j, l = 0 .. count-1, for the J features from
// `feature` and the P vectors of lanes from `lane`, kept in registers across
// the samples; feature j of sample l at column[l * columnStride + j -
// feature], sample l's weights at qy + l * stride.
template <class L, int J, int P>
void gradientTile(const SweepGradient& r, const double* column, std::int64_t columnStride,
                  std::int64_t count, const double* qy, std::int64_t feature,
                  std::int64_t lane) {
  using Vec = typename L::V;
  constexpr int kWidth = L::kWidth;
  const std::int64_t stride = r.stride;
  double* g = r.G + feature * stride + lane;
  Vec sum[J][P];
  for (int f = 0; f < J; ++f)
    for (int p = 0; p < P; ++p) sum[f][p] = L::load(g + f * stride + p * kWidth);
  for (std::int64_t l = 0; l < count; ++l, column += columnStride) {
    Vec q[P];
    for (int p = 0; p < P; ++p) q[p] = L::load(qy + l * stride + lane + p * kWidth);
    for (int f = 0; f < J; ++f) {
      const Vec x = L::broadcast(column[f]);
      for (int p = 0; p < P; ++p) sum[f][p] = L::add(L::mul(q[p], x), sum[f][p]);
    }
  }
  for (int f = 0; f < J; ++f)
    for (int p = 0; p < P; ++p) L::store(g + f * stride + p * kWidth, sum[f][p]);
}

// gradientTile for the J features from `feature`: on X's own columns, or on
// compact ones converted into a panel a piece of samples at a time (each
// piece continues the sums where the one before left them, in order).
template <class L, class C, class T, int J, int P>
void gradientTileOf(const SweepGradient& r, std::int64_t feature, std::int64_t lane) {
  const T* X = static_cast<const T*>(r.X) + r.first * r.d + feature;
  if constexpr (std::is_same_v<T, double>) {
    gradientTile<L, J, P>(r, X, r.d, r.count, r.qy, feature, lane);
  } else if (convertsOncePerBlock<L, C, T>() && r.converted != nullptr) {
    gradientTile<L, J, P>(r, r.converted + feature, r.d, r.count, r.qy, feature, lane);
  } else {
    constexpr std::int64_t kPieceSamples = kPanelDoubles / J > 0 ? kPanelDoubles / J : 1;
    alignas(64) double panel[kPieceSamples * J];
    for (std::int64_t l0 = 0; l0 < r.count; l0 += kPieceSamples) {
      const std::int64_t count = r.count - l0 < kPieceSamples ? r.count - l0 : kPieceSamples;
      for (std::int64_t l = 0; l < count; ++l) convertRun<C>(X + (l0 + l) * r.d, J, panel + l * J);
      gradientTile<L, J, P>(r, panel, J, count, r.qy + l0 * r.stride, feature, lane);
    }
  }
}

// The tiles over features [from, r.end) in tiles of J, the rest in smaller
// tiles.
template <class L, class C, class T, int J, int P>
void denseGradient(const SweepGradient& r, std::int64_t from, std::int64_t lane) {
  std::int64_t j = from;
  for (; j + J <= r.end; j += J) gradientTileOf<L, C, T, J, P>(r, j, lane);
  if constexpr (J > 1) {
    if (j < r.end) denseGradient<L, C, T, J / 2, P>(r, j, lane);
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

template <class L, class C, class T, int P>
void chunkGradient(const SweepGradient& r, std::int64_t lane) {
  if (r.sparse != nullptr) return sparseGradient<L, T, P>(r, lane);
  constexpr int J = gradientFeatures<L>(P);
  denseGradient<L, C, T, J, P>(r, r.begin, lane);
}

template <class L, class C, class T>
void addGradient(const SweepGradient& r) {
  if (r.begin >= r.end || r.count <= 0) return;
  const std::int64_t vectors = r.stride / L::kWidth;
  std::int64_t c = 0;
  for (; c + kMaxChunk <= vectors; c += kMaxChunk)
    chunkGradient<L, C, T, kMaxChunk>(r, c * L::kWidth);
  if (c + 2 <= vectors) {
    chunkGradient<L, C, T, 2>(r, c * L::kWidth);
    c += 2;
  }
  if (c < vectors) chunkGradient<L, C, T, 1>(r, c * L::kWidth);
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
