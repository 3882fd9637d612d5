// Internal: the sample pass written once over a small lane interface, and
// compiled once per instruction set by the sample_pass_*.cpp files.
//
// A lane interface L provides: a vector type V of L::kWidth doubles; zero,
// broadcast, store (unaligned); load<T>(const T* p) for every element type T
// of element_access.hpp, kWidth elements from p converted to double exactly
// (for T = double a plain unaligned load); loadFirst and storeFirst on
// doubles (only the first `count` < kWidth elements touched, the other lanes
// loaded as 0); add, sub, mul, div, negate (an exact sign flip, as unary
// minus); transpose(V rows[kWidth]), turning kWidth rows of kWidth doubles
// into the columns; optionally loadTransposed(const T* c, int64_t stride,
// V out[kWidth]) for some T, the same as kWidth loads at c + t * stride
// followed by transpose, for lanes that can do part of the transpose in the
// loads (and optionally kCallsSecondTranspose: see loadTransposedOutOfLine);
// kChunk, the number of vectors of g kept in registers while a
// block of samples is added; kCompactGroups, the groups of kWidth samples
// whose margins a compact class's block sums side by side (the tile's
// shape, per target); and optionally kTransposesRows<kBytes> and
// transposeRows<kBytes>(rows, strideBytes, out), which transposes the 32
// bytes at each of kWidth rows as elements of kBytes bytes (lanes_avx2.hpp
// says how they are laid out), for lanes that can transpose a class before
// widening it.
//
// The kernels are templates on L and on T, the type X's elements are read
// as; they convert each element as they load it and do all arithmetic in
// double, so every T runs the same operations in the same order.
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
template <class T>
inline constexpr std::int64_t kElementsPerLine = 64 / sizeof(T);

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

// The first `count` < kWidth elements at p, converted, the other lanes 0:
// the lanes' masked load for doubles; other classes go through a small
// zeroed buffer (only the tails of columns come here).
template <class L, class T>
typename L::V loadFirst(const T* p, int count) {
  if constexpr (std::is_same_v<T, double>) {
    return L::loadFirst(p, count);
  } else {
    T part[L::kWidth] = {};
    for (int k = 0; k < count; ++k) part[k] = p[k];
    return L::load(part);
  }
}

// The first `count` < kWidth elements at p, converted, for a tail of a
// column whose other lanes the caller never uses: a plain load where kWidth
// elements from p still lie before `end` (the end of X, or of the part of it
// being passed over), which reads on into the next column; else loadFirst.
// A masked load would do for every class, but only doubles have one in
// AVX-512F, and loadFirst's buffer costs a stalled load (the narrow stores
// cannot be forwarded to the wide load).
template <class L, class T>
typename L::V loadTail(const T* p, int count, const T* end) {
  if constexpr (!std::is_same_v<T, double>) {
    if (end - p >= L::kWidth) return L::load(p);
  }
  return loadFirst<L>(p, count);
}

// Features 0 .. kWidth-1 of the kWidth columns starting at `columns`,
// `stride` elements apart, transposed into r: the lanes' own loadTransposed
// where they have one for T (which may fold part of the transpose into the
// loads), else converting loads and transpose.
template <class L, class T, class = void>
struct HasLoadTransposed : std::false_type {};
template <class L, class T>
struct HasLoadTransposed<L, T, std::void_t<decltype(L::loadTransposed(
                                   static_cast<const T*>(nullptr), std::int64_t{},
                                   static_cast<typename L::V*>(nullptr)))>>
    : std::true_type {};

template <class L, class T>
void loadTransposed(const T* columns, std::int64_t stride, typename L::V* r) {
  if constexpr (HasLoadTransposed<L, T>::value) {
    L::loadTransposed(columns, stride, r);
  } else {
    for (int t = 0; t < L::kWidth; ++t) r[t] = L::load(columns + t * stride);
    L::transpose(r);
  }
}

// Features of a block converted at a time into a panel of doubles, for the
// lanes that cannot transpose a class as stored (TilePanel). (Of 16, 32, 64
// and 128, 32 was fastest for uint8 and single X at 784 x 60000 and at
// 784 x 2000 on one AVX2 core, when every class went through such panels.)
inline constexpr std::int64_t kTileFeatures = 32;

// out[k] = x[k] as a double, k < count: whole vectors, then one by one.
template <class L, class T>
void convertRun(const T* x, std::int64_t count, double* out) {
  std::int64_t k = 0;
  for (; k + L::kWidth <= count; k += L::kWidth) L::store(out + k, L::load(x + k));
  for (; k < count; ++k) out[k] = static_cast<double>(x[k]);
}

// The running margins of a block's G groups of kWidth samples at w (kLoss)
// and at v (kGrad), one lane a sample, each summed over the features in
// increasing order: 2G chains of additions side by side.
template <class L, int G, bool kLoss, bool kGrad>
struct BlockSums {
  using V = typename L::V;
  static constexpr int W = L::kWidth;
  const double* w;
  const double* v;
  V atW[G], atV[G];

  BlockSums(const double* w_, const double* v_) : w(w_), v(v_) {
    for (int g = 0; g < G; ++g) atW[g] = atV[g] = L::zero();
  }

  // Adds features j .. j + rows - 1, row t of r[g] holding feature j + t of
  // group g's samples: feature by feature, each broadcast shared by the
  // groups.
  void addRows(const V (*r)[W], std::int64_t j, int rows) {
    for (int t = 0; t < rows; ++t) {
      if (kLoss) {
        const V wj = L::broadcast(w[j + t]);
        for (int g = 0; g < G; ++g) atW[g] = L::add(atW[g], L::mul(r[g][t], wj));
      }
      if (kGrad) {
        const V vj = L::broadcast(v[j + t]);
        for (int g = 0; g < G; ++g) atV[g] = L::add(atV[g], L::mul(r[g][t], vj));
      }
    }
  }

  // Feature j of each group's samples, r[g] holding group g's.
  void addFeature(const V* r, std::int64_t j) {
    if (kLoss) {
      const V wj = L::broadcast(w[j]);
      for (int g = 0; g < G; ++g) atW[g] = L::add(atW[g], L::mul(r[g], wj));
    }
    if (kGrad) {
      const V vj = L::broadcast(v[j]);
      for (int g = 0; g < G; ++g) atV[g] = L::add(atV[g], L::mul(r[g], vj));
    }
  }

  // Features j .. j + kWidth - 1 of the block's columns, `stride` apart;
  // `at`: feature j of the first column.
  template <class T>
  void addVector(const T* at, std::int64_t stride, std::int64_t j) {
    V r[G][W];
    for (int g = 0; g < G; ++g) loadTransposed<L>(at + g * W * stride, stride, r[g]);
    addRows(r, j, W);
  }

  // The `rest` < kWidth features from j of the block's columns, `stride`
  // apart, as a partial transpose; `at`: feature j of the first column,
  // `end`: where the elements being passed over end.
  template <class T>
  void addLastFeatures(const T* at, std::int64_t stride, std::int64_t j, int rest,
                       const T* end) {
    V r[G][W];
    for (int g = 0; g < G; ++g) {
      for (int t = 0; t < W; ++t) r[g][t] = loadTail<L>(at + (g * W + t) * stride, rest, end);
      L::transpose(r[g]);
    }
    addRows(r, j, rest);
  }

  // -m = -(sum * y) for the block's samples, as the plain loops form it
  // before calling exp.
  void store(const double* y, double* negW, double* negV) const {
    for (int g = 0; g < G; ++g) {
      const V yg = L::load(y + g * W);
      if (kLoss) L::store(negW + g * W, L::negate(L::mul(atW[g], yg)));
      if (kGrad) L::store(negV + g * W, L::negate(L::mul(atV[g], yg)));
    }
  }
};

// A tile of a block's columns converted to doubles: the `width` <=
// kTileFeatures features from j0 of each of the block's B columns, column t
// at t * kTileFeatures. At most 8 KiB (32 columns on AVX-512): two of them
// and the block's own elements stay in L1, where a block-sized copy would
// go out to L2 and come back for the gradient.
template <int B>
struct TilePanel {
  alignas(64) double x[B * kTileFeatures];
};

// Converts the `width` features from j0 of the block's B columns (d apart)
// into the panel: whole vectors, with a count the compiler knows for a whole
// tile.
template <class L, class T, int B>
void convertTile(const T* columns, std::int64_t d, std::int64_t j0, std::int64_t width,
                 TilePanel<B>& panel) {
  if (width == kTileFeatures) {
    for (int t = 0; t < B; ++t) {
      const T* x = columns + t * d + j0;
      double* out = panel.x + t * kTileFeatures;
      for (std::int64_t k = 0; k < kTileFeatures; k += L::kWidth) L::store(out + k, L::load(x + k));
    }
  } else {
    for (int t = 0; t < B; ++t)
      convertRun<L>(columns + t * d + j0, width, panel.x + t * kTileFeatures);
  }
}

// The margins' sums over the `width` features from j0, read from a panel.
template <class L, int G, bool kLoss, bool kGrad>
void addPanel(const TilePanel<G * L::kWidth>& panel, std::int64_t j0, std::int64_t width,
              BlockSums<L, G, kLoss, kGrad>& sums) {
  constexpr int W = L::kWidth;
  std::int64_t j = 0;
  for (; j + W <= width; j += W) sums.addVector(panel.x + j, kTileFeatures, j0 + j);
  if (j < width)  // the last d mod kWidth features
    sums.addLastFeatures(panel.x + j, kTileFeatures, j0 + j, static_cast<int>(width - j),
                         panel.x + G * W * kTileFeatures);
}

// Whether the lanes transpose rows of X of class T before widening them
// (L::transposeRows): every class narrower than double on AVX2 and AVX-512.
template <class L, class T, class = void>
struct TransposesRows : std::false_type {};
template <class L, class T>
struct TransposesRows<L, T, std::enable_if_t<L::template kTransposesRows<sizeof(T)>>>
    : std::true_type {};

// Bytes of each sample's row in a transposed tile, and the features they
// hold.
inline constexpr int kRowBytes = 32;
template <class T>
inline constexpr int kRowFeatures = kRowBytes / static_cast<int>(sizeof(T));

// A tile of a block's columns in the class they are stored in, transposed
// group by group: the kRowFeatures<T> features from some j0 of each group's
// kWidth samples, as L::transposeRows leaves them. 1 KiB for 32 samples.
template <class L, int G>
struct RowPanel {
  alignas(32) unsigned char bytes[G][L::kWidth * kRowBytes];
};

template <class L, class T, int G>
void transposeTile(const T* columns, std::int64_t d, std::int64_t j0, RowPanel<L, G>& panel) {
  for (int g = 0; g < G; ++g)
    L::template transposeRows<sizeof(T)>(columns + g * L::kWidth * d + j0,
                                         d * static_cast<std::int64_t>(sizeof(T)),
                                         panel.bytes[g]);
}

// The margins' sums over the tile's features from j0: one converting load
// per group and feature, no shuffle of doubles. The features are taken in
// increasing order, half by half of the transposed vectors, each vector's
// features together; the loop over the vectors is kept rolled, as a whole
// tile unrolled lets the compiler lay out each sum's 32 additions one after
// another, a chain as long as the tile.
template <class L, class T, int G, bool kLoss, bool kGrad>
void addRowPanel(const RowPanel<L, G>& panel, std::int64_t j0,
                 BlockSums<L, G, kLoss, kGrad>& sums) {
  using V = typename L::V;
  constexpr int kBytes = sizeof(T), kRows = L::kWidth;
  constexpr int perLane = 16 / kBytes;
  if constexpr (kRows * kBytes == 32) {  // one feature a vector
#pragma GCC unroll 1
    for (int f = 0; f < kRowFeatures<T>; ++f) {
      const int at = ((f % perLane) * 2 + f / perLane) * kRowBytes;
      V r[G];
      for (int g = 0; g < G; ++g) r[g] = L::load(reinterpret_cast<const T*>(panel.bytes[g] + at));
      sums.addFeature(r, j0 + f);
    }
    return;
  }
  constexpr int perVector = perLane / kRows;
  for (int half = 0; half < 2; ++half)
#pragma GCC unroll 1
    for (int q = 0; q < kRows; ++q)
      for (int k = 0; k < perVector; ++k) {
        const int f = half * perLane + q * perVector + k;
        const int at = q * kRowBytes + half * 16 + k * kRows * kBytes;
        V r[G];
        for (int g = 0; g < G; ++g) r[g] = L::load(reinterpret_cast<const T*>(panel.bytes[g] + at));
        sums.addFeature(r, j0 + f);
      }
}

// The compact margins where the lanes transpose T's rows: tiles of
// kRowFeatures<T> features transposed as stored, the next while the margins
// read the one before (two panels that take turns), then the last d mod
// kRowFeatures<T> features with converting loads and transposes of doubles.
template <class L, class T, int G, bool kLoss, bool kGrad>
void addTransposedRows(const T* columns, std::int64_t d, const T* prefetchL2, const T* end,
                       BlockSums<L, G, kLoss, kGrad>& sums) {
  constexpr int W = L::kWidth;
  constexpr int B = G * W;
  constexpr std::int64_t kTile = kRowFeatures<T>;
  const std::int64_t tiles = d / kTile;
  RowPanel<L, G> panels[2];
  if (tiles > 0) transposeTile<L>(columns, d, 0, panels[0]);
  for (std::int64_t t = 0; t < tiles; ++t) {
    if (t + 1 < tiles) transposeTile<L>(columns, d, (t + 1) * kTile, panels[(t + 1) % 2]);
    if (prefetchL2 != nullptr && (t * kTile) % kElementsPerLine<T> == 0)
      for (int s = 0; s < B; ++s) prefetchForRead<2>(prefetchL2 + s * d + t * kTile);
    addRowPanel<L, T>(panels[t % 2], t * kTile, sums);
  }
  std::int64_t j = tiles * kTile;
  for (; j + W <= d; j += W) sums.addVector(columns + j, d, j);
  if (j < d) sums.addLastFeatures(columns + j, d, j, static_cast<int>(d - j), end);
}

// The negated margins -m_i = -((x_i . p) * y_i) for the G * kWidth
// columns starting at `columns`; each lane sums its own sample over j in increasing
// order, then multiplies by its label and flips the sign, as the plain loops
// do before calling exp. With prefetchL2 given, the same lines of the
// columns starting there are brought to L2 along the way. X of a class other
// than double is converted a tile of features at a time into one of two
// panels that take turns, the next tile while the margins read the one
// before, so that the margins' loads find the panel's stores long done (a
// load that straddles stores still on their way to the cache cannot be
// forwarded and stalls). `end`: where the X being passed over ends.
template <class L, class T, int G, bool kLoss, bool kGrad>
void blockMargins(const T* columns, std::int64_t d, const double* w,
                  const double* v, const double* y, double* negW, double* negV,
                  const T* prefetchL2, const T* end) {
  constexpr int W = L::kWidth;
  constexpr int B = G * W;
  static_assert(!std::is_same_v<T, double>, "double X takes pairMargins");
  BlockSums<L, G, kLoss, kGrad> sums{w, v};
  if constexpr (TransposesRows<L, T>::value) {
    addTransposedRows<L, T>(columns, d, prefetchL2, end, sums);
  } else {
    static_assert(kTileFeatures % W == 0);
    TilePanel<B> panels[2];
    if (d > 0) convertTile<L>(columns, d, 0, std::min(kTileFeatures, d), panels[0]);
    for (std::int64_t j0 = 0, tile = 0; j0 < d; j0 += kTileFeatures, ++tile) {
      const std::int64_t width = std::min(kTileFeatures, d - j0);
      const std::int64_t next = j0 + kTileFeatures;
      if (next < d)
        convertTile<L>(columns, d, next, std::min(kTileFeatures, d - next), panels[(tile + 1) % 2]);
      if (prefetchL2 != nullptr)
        for (std::int64_t p = j0; p < j0 + width; p += kElementsPerLine<T>)
          for (int t = 0; t < B; ++t) prefetchForRead<2>(prefetchL2 + t * d + p);
      addPanel<L>(panels[tile % 2], j0, width, sums);
    }
  }
  sums.store(y, negW, negV);
}

// The second group's transpose of double X's margins as a call, on lanes
// that ask for it (kCallsSecondTranspose) above kPrefetchMaxFeatures: on
// AVX-512, one Zen 5 core, the step ran 4-15 % faster at 784 x 60000 and
// 1000 x 10000 than with both transposes inlined, which GCC schedules as
// one long block; at 100 features, and on AVX2, the call made it slower.
// (GCC used to leave this call out of line by itself, while the compact
// classes' panels also called the transpose.)
template <class L>
#if defined(__GNUC__) || defined(__clang__)
__attribute__((noinline))
#endif
void loadTransposedOutOfLine(const double* columns, std::int64_t stride, typename L::V* r) {
  loadTransposed<L>(columns, stride, r);
}

template <class L, class = void>
inline constexpr bool kCallsSecondTranspose = false;
template <class L>
inline constexpr bool kCallsSecondTranspose<L, std::void_t<decltype(L::kCallsSecondTranspose)>> =
    L::kCallsSecondTranspose;

// Double X's margins, two groups of kWidth samples a block, in the form
// they had before the compact classes took blocks of L::kCompactGroups, so
// that double X's code depends on nothing the compact classes' tiles need.
template <class L, bool kLoss, bool kGrad, bool kCallOut>
struct PairSums {
  using V = typename L::V;
  static constexpr int W = L::kWidth;
  const double* w;
  const double* v;
  V wa = L::zero(), wb = L::zero(), va = L::zero(), vb = L::zero();

  // Adds features j .. j + rows - 1, row t of a (of b) holding feature
  // j + t of the first (second) group's samples.
  void addRows(const V* a, const V* b, std::int64_t j, int rows) {
    for (int t = 0; t < rows; ++t) {
      if (kLoss) {
        const V wj = L::broadcast(w[j + t]);
        wa = L::add(wa, L::mul(a[t], wj));
        wb = L::add(wb, L::mul(b[t], wj));
      }
      if (kGrad) {
        const V vj = L::broadcast(v[j + t]);
        va = L::add(va, L::mul(a[t], vj));
        vb = L::add(vb, L::mul(b[t], vj));
      }
    }
  }

  // Features j .. j + kWidth - 1 of the block's columns, `stride` apart.
  void addVector(const double* columns, std::int64_t stride, std::int64_t j) {
    V a[W], b[W];
    loadTransposed<L>(columns + j, stride, a);
    if constexpr (kCallOut) {
      loadTransposedOutOfLine<L>(columns + W * stride + j, stride, b);
    } else {
      loadTransposed<L>(columns + W * stride + j, stride, b);
    }
    addRows(a, b, j, W);
  }

  // The `rest` < kWidth features from j of the block's columns, d apart,
  // as a partial transpose; `end`: where the elements being passed over end.
  void addLastFeatures(const double* columns, std::int64_t d, std::int64_t j, int rest,
                       const double* end) {
    V a[W], b[W];
    for (int t = 0; t < W; ++t) {
      a[t] = loadTail<L>(columns + t * d + j, rest, end);
      b[t] = loadTail<L>(columns + (W + t) * d + j, rest, end);
    }
    L::transpose(a);
    L::transpose(b);
    addRows(a, b, j, rest);
  }

  // -m = -(sum * y) for the block's samples, as the plain loops form it
  // before calling exp.
  void store(const double* y, double* negW, double* negV) const {
    const V ya = L::load(y), yb = L::load(y + W);
    if (kLoss) {
      L::store(negW, L::negate(L::mul(wa, ya)));
      L::store(negW + W, L::negate(L::mul(wb, yb)));
    }
    if (kGrad) {
      L::store(negV, L::negate(L::mul(va, ya)));
      L::store(negV + W, L::negate(L::mul(vb, yb)));
    }
  }
};

// blockMargins for the kBlock columns of double X starting at `columns`.
template <class L, bool kLoss, bool kGrad, bool kCallOut>
void pairMarginsAs(const double* columns, std::int64_t d, const double* w, const double* v,
                   const double* y, double* negW, double* negV, const double* prefetchL2,
                   const double* end) {
  constexpr int W = L::kWidth;
  constexpr int B = kBlock<L>;
  PairSums<L, kLoss, kGrad, kCallOut> sums{w, v};
  std::int64_t j = 0;
  for (; j + W <= d; j += W) {
    sums.addVector(columns, opaqueStride<L>(d), j);
    if (prefetchL2 != nullptr && j % kElementsPerLine<double> == 0)
      for (int t = 0; t < B; ++t) prefetchForRead<2>(prefetchL2 + t * d + j);
  }
  if (j < d) sums.addLastFeatures(columns, d, j, static_cast<int>(d - j), end);
  sums.store(y, negW, negV);
}

template <class L, bool kLoss, bool kGrad>
void pairMargins(const double* columns, std::int64_t d, const double* w, const double* v,
                 const double* y, double* negW, double* negV, const double* prefetchL2,
                 const double* end) {
  if (kCallsSecondTranspose<L> && d > kPrefetchMaxFeatures)
    return pairMarginsAs<L, kLoss, kGrad, kCallsSecondTranspose<L>>(columns, d, w, v, y, negW,
                                                                      negV, prefetchL2, end);
  pairMarginsAs<L, kLoss, kGrad, false>(columns, d, w, v, y, negW, negV, prefetchL2, end);
}

// qy_l = (1 / (exp(-m_l) + 1) - 1) * y_l for a whole block of B samples,
// from the exp values: the same operations as the plain loops, lane by lane.
template <class L, int B>
void blockQy(const double* expV, const double* y, double* qy) {
  using V = typename L::V;
  constexpr int W = L::kWidth;
  const V one = L::broadcast(1.0);
  for (int l = 0; l < B; l += W) {
    const V sigma = L::div(one, L::add(L::load(expV + l), one));
    L::store(qy + l, L::mul(L::sub(sigma, one), L::load(y + l)));
  }
}

// The last n <= kChunk vectors of addBlockToGradient's features, the last
// of them `lanes` wide (1 .. kWidth), all n in registers across the samples
// at once: n chains side by side rather than one after another, since each
// waits on its add from one sample to the next.
template <class L, class T, int N>
void addGradientTail(const T* columns, std::int64_t stride, int lanes, const double* qy,
                     std::int64_t count, double* g, const T* end) {
  using V = typename L::V;
  constexpr int W = L::kWidth;
  const bool full = lanes == W;
  V acc[N];
  for (int k = 0; k + 1 < N; ++k) acc[k] = L::load(g + k * W);
  acc[N - 1] = full ? L::load(g + (N - 1) * W) : L::loadFirst(g + (N - 1) * W, lanes);
  for (std::int64_t l = 0; l < count; ++l) {
    const V q = L::broadcast(qy[l]);
    const T* x = columns + l * stride;
    for (int k = 0; k + 1 < N; ++k) acc[k] = L::add(L::mul(q, L::load(x + k * W)), acc[k]);
    const V last = full ? L::load(x + (N - 1) * W) : loadTail<L>(x + (N - 1) * W, lanes, end);
    acc[N - 1] = L::add(L::mul(q, last), acc[N - 1]);
  }
  for (int k = 0; k + 1 < N; ++k) L::store(g + k * W, acc[k]);
  if (full) {
    L::store(g + (N - 1) * W, acc[N - 1]);
  } else {
    L::storeFirst(g + (N - 1) * W, acc[N - 1], lanes);
  }
}

template <class L, class T, int N = 1>
void addGradientTailOf(int vectors, const T* columns, std::int64_t stride, int lanes,
                       const double* qy, std::int64_t count, double* g, const T* end) {
  if constexpr (N <= L::kChunk) {
    if (vectors == N) return addGradientTail<L, T, N>(columns, stride, lanes, qy, count, g, end);
    addGradientTailOf<L, T, N + 1>(vectors, columns, stride, lanes, qy, count, g, end);
  }
}

// g_j = (qy_l * x_lj) + g_j for l = 0 .. count-1 in this order, for the
// `width` features of each column (columns `stride` elements apart), X
// ending at `end`. A chunk of g stays in registers across the block's
// samples.
template <class L, class T>
void addBlockToGradient(const T* columns, std::int64_t stride,
                        std::int64_t width, const double* qy,
                        std::int64_t count, double* g, const T* end) {
  using V = typename L::V;
  constexpr int W = L::kWidth;
  constexpr int K = L::kChunk;
  std::int64_t j = 0;
  for (; j + K * W <= width; j += K * W) {
    V acc[K];
    for (int k = 0; k < K; ++k) acc[k] = L::load(g + j + k * W);
    for (std::int64_t l = 0; l < count; ++l) {
      const V q = L::broadcast(qy[l]);
      const T* x = columns + l * stride + j;
      for (int k = 0; k < K; ++k)
        acc[k] = L::add(L::mul(q, L::load(x + k * W)), acc[k]);
    }
    for (int k = 0; k < K; ++k) L::store(g + j + k * W, acc[k]);
  }
  if (j < width) {
    const int left = static_cast<int>(width - j);  // < K * W
    const int vectors = (left + W - 1) / W;
    addGradientTailOf<L, T>(vectors, columns + j, stride, left - (vectors - 1) * W, qy, count,
                            g + j, end);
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
template <class L, bool kLoss, bool kGrad>
void termCalls(const ExpCalls& calls, double* terms) {
  if (kLoss && kGrad) return writeLossTermsAndGradientExps(calls, terms);
  if (kLoss) return writeLossTerms(calls, terms);
  gradientExps(calls);
}

// x . p for `count` <= kWidth columns d apart at once, the samples' sums
// side by side (each still over j in increasing order), so that their
// chains of additions overlap: -m = -(sum * y) into neg.
template <class L, class T>
void columnMargins(const T* columns, std::int64_t d, int count, const double* p,
                   const double* y, double* neg) {
  double sums[L::kWidth] = {};
  for (std::int64_t j = 0; j < d; ++j)
    for (int s = 0; s < count; ++s)
      sums[s] = sums[s] + static_cast<double>(columns[s * d + j]) * p[j];
  for (int s = 0; s < count; ++s) neg[s] = -(sums[s] * y[s]);
}

// The samples from `first` on, fewer than a block of one group, kWidth at
// a time; returns the loss.
template <class L, class T, bool kLoss, bool kGrad>
double addLastSamples(const SamplePass& pass, std::int64_t first, double loss) {
  const std::int64_t d = pass.d;
  const T* X = static_cast<const T*>(pass.X);
  const T* const end = X + pass.n * d;
  double negW[L::kWidth], negV[L::kWidth], expV[L::kWidth], qy[L::kWidth];
  for (std::int64_t i = first; i < pass.n; i += L::kWidth) {
    const int count = static_cast<int>(std::min<std::int64_t>(L::kWidth, pass.n - i));
    const T* columns = X + i * d;
    const double* y = pass.y + i;
    if (kLoss) columnMargins<L>(columns, d, count, pass.w, y, negW);
    if (kGrad) columnMargins<L>(columns, d, count, pass.v, y, negV);
    const ExpCalls calls{negW, negV, count, expV, nullptr, 0};
    loss = expCalls<L, kLoss, kGrad>(calls, loss);
    if (kGrad) {
      for (int s = 0; s < count; ++s) qy[s] = (1.0 / (expV[s] + 1.0) - 1.0) * y[s];
      addBlockToGradient<L>(columns, d, d, qy, count, pass.gradientSum, end);
    }
  }
  return loss;
}

// Features below which a block of X of a class other than double is
// converted, as one run, a block ahead: into one of two buffers that take
// turns, while the block before it is passed over. Its margins then read
// doubles that were stored long before, rather than loads that straddle
// stores still on their way to the cache (which cannot be forwarded and
// stall each load).
inline constexpr std::int64_t kConvertAheadFeatures = kTileFeatures;

template <class L, class T, bool kLoss, bool kGrad>
double narrowSamplePass(const SamplePass& pass) {
  constexpr std::int64_t B = kBlock<L>;
  const std::int64_t n = pass.n, d = pass.d;
  const T* X = static_cast<const T*>(pass.X);
  alignas(64) double converted[2][B * (kConvertAheadFeatures - 1)];
  alignas(64) double negW[B], negV[B], expV[B], qy[B];
  double loss = pass.lossStart;
  const std::int64_t blocks = n / B;
  if (blocks > 0) convertRun<L>(X, B * d, converted[0]);
  for (std::int64_t b = 0; b < blocks; ++b) {
    const std::int64_t i0 = b * B;
    const double* columns = converted[b % 2];
    const double* const end = columns + B * d;
    pairMargins<L, kLoss, kGrad>(columns, d, pass.w, pass.v, pass.y + i0, negW, negV, nullptr,
                                 end);
    if (b + 1 < blocks) convertRun<L>(X + (i0 + B) * d, B * d, converted[(b + 1) % 2]);
    const bool hasAfterNext = i0 + 3 * B <= n;
    const ExpCalls calls{negW, negV, B, expV,
                         hasAfterNext ? reinterpret_cast<const char*>(X + (i0 + 2 * B) * d)
                                      : nullptr,
                         d * static_cast<std::int64_t>(sizeof(T))};
    loss = expCalls<L, kLoss, kGrad>(calls, loss);
    blockQy<L, B>(expV, pass.y + i0, qy);
    addBlockToGradient<L>(columns, d, d, qy, B, pass.gradientSum, end);
  }
  return addLastSamples<L, T, kLoss, kGrad>(pass, blocks * B, loss);
}

// Groups of kWidth samples in a block: two for double X, whose pass is
// bound by memory; for the compact classes, whose pass is bound by the
// arithmetic, as many as the lanes' tile holds (L::kCompactGroups), so that
// enough chains of additions run side by side to fill the add pipes.
template <class L, class T>
inline constexpr int kGroupsFor = std::is_same_v<T, double> ? 2 : L::kCompactGroups;

// The margins of a block of G groups: double X's own pairMargins (G = 2),
// blockMargins for the other classes.
template <class L, class T, int G, bool kLoss, bool kGrad>
void groupMargins(const T* columns, std::int64_t d, const double* w, const double* v,
                  const double* y, double* negW, double* negV, const T* prefetchL2,
                  const T* end) {
  if constexpr (std::is_same_v<T, double>) {
    static_assert(G == 2);
    pairMargins<L, kLoss, kGrad>(columns, d, w, v, y, negW, negV, prefetchL2, end);
  } else {
    blockMargins<L, T, G, kLoss, kGrad>(columns, d, w, v, y, negW, negV, prefetchL2, end);
  }
}

// Whether the blocks of G groups run after the wider ones: for double X
// the samples after its blocks of two groups go straight to the last
// samples' loop, as they always have.
template <class T, int G>
inline constexpr bool kTakesGroupsOf = !std::is_same_v<T, double> || G == 2;

// samplePass's blocks of G groups from sample i0 on while a whole one is
// left; returns where they stop, with *loss carried along.
template <class L, class T, int G, bool kLoss, bool kGrad>
std::int64_t passBlocks(const SamplePass& pass, std::int64_t i0, double* loss) {
  constexpr std::int64_t B = G * L::kWidth;
  static_assert(B <= kMaxBlockSamples);
  const std::int64_t n = pass.n, d = pass.d;
  const T* X = static_cast<const T*>(pass.X);
  const T* const end = X + n * d;
  const double* y = pass.y;
  alignas(64) double negW[B], negV[B], expV[B], qy[B];
  for (; i0 + B <= n; i0 += B) {
    const T* columns = X + i0 * d;
    const bool hasNext = i0 + 2 * B <= n;
    const bool narrow = d <= kPrefetchMaxFeatures;
    groupMargins<L, T, G, kLoss, kGrad>(columns, d, pass.w, pass.v, y + i0, negW, negV,
                                        hasNext && !narrow ? columns + B * d : nullptr, end);
    const bool prefetchNext = hasNext && narrow;
    const ExpCalls calls{negW, negV, B, expV,
                         prefetchNext ? reinterpret_cast<const char*>(columns + B * d)
                                      : nullptr,
                         d * static_cast<std::int64_t>(sizeof(T))};
    *loss = expCalls<L, kLoss, kGrad>(calls, *loss);
    if (kGrad) {
      blockQy<L, B>(expV, y + i0, qy);
      // The block's own elements, still in L1 from the margins (a uint8
      // block is 8 times smaller than its doubles), converted as loaded.
      addBlockToGradient<L>(columns, d, d, qy, B, pass.gradientSum, end);
    }
  }
  return i0;
}

template <class L, class T, bool kLoss, bool kGrad>
double samplePass(const SamplePass& pass) {
  if constexpr (!std::is_same_v<T, double> && kGrad) {
    if (pass.d > 0 && pass.d < kConvertAheadFeatures)
      return narrowSamplePass<L, T, kLoss, kGrad>(pass);
  }
  constexpr int G = kGroupsFor<L, T>;
  double loss = pass.lossStart;
  std::int64_t i0 = passBlocks<L, T, G, kLoss, kGrad>(pass, 0, &loss);
  if constexpr (G > 2) i0 = passBlocks<L, T, 2, kLoss, kGrad>(pass, i0, &loss);
  if constexpr (kTakesGroupsOf<T, 1>) i0 = passBlocks<L, T, 1, kLoss, kGrad>(pass, i0, &loss);
  return addLastSamples<L, T, kLoss, kGrad>(pass, i0, loss);
}

template <class L, class T>
double samplePass(const SamplePass& pass) {
  if (pass.withLoss && pass.withGradient) return samplePass<L, T, true, true>(pass);
  if (pass.withLoss) return samplePass<L, T, true, false>(pass);
  if (pass.withGradient) return samplePass<L, T, false, true>(pass);
  return pass.lossStart;
}

// The margins and exp/log calls of passBlocks, with each sample's loss term
// and gradient weight stored instead of summed.
template <class L, class T, int G, bool kLoss, bool kGrad>
std::int64_t termBlocks(const TermsPass& pass, std::int64_t i0) {
  constexpr std::int64_t B = G * L::kWidth;
  const std::int64_t n = pass.n, d = pass.d;
  const T* X = static_cast<const T*>(pass.X);
  alignas(64) double negW[B], negV[B], expV[B];
  for (; i0 + B <= n; i0 += B) {
    const T* columns = X + i0 * d;
    const bool hasNext = i0 + 2 * B <= n;
    const bool narrow = d <= kPrefetchMaxFeatures;
    groupMargins<L, T, G, kLoss, kGrad>(columns, d, pass.w, pass.v, pass.y + i0, negW,
                                        negV, hasNext && !narrow ? columns + B * d : nullptr,
                                        X + n * d);
    const ExpCalls calls{negW, negV, B, expV,
                         hasNext && narrow
                             ? reinterpret_cast<const char*>(columns + B * d)
                             : nullptr,
                         d * static_cast<std::int64_t>(sizeof(T))};
    termCalls<L, kLoss, kGrad>(calls, pass.lossTerms + i0);
    if (kGrad) blockQy<L, B>(expV, pass.y + i0, pass.qy + i0);
  }
  return i0;
}

template <class L, class T, bool kLoss, bool kGrad>
void sampleTerms(const TermsPass& pass) {
  constexpr int G = kGroupsFor<L, T>;
  const std::int64_t n = pass.n, d = pass.d;
  const T* X = static_cast<const T*>(pass.X);
  std::int64_t i0 = termBlocks<L, T, G, kLoss, kGrad>(pass, 0);
  if constexpr (G > 2) i0 = termBlocks<L, T, 2, kLoss, kGrad>(pass, i0);
  if constexpr (kTakesGroupsOf<T, 1>) i0 = termBlocks<L, T, 1, kLoss, kGrad>(pass, i0);
  double negW[L::kWidth], negV[L::kWidth], expV[L::kWidth];
  for (; i0 < n; i0 += L::kWidth) {
    const int count = static_cast<int>(std::min<std::int64_t>(L::kWidth, n - i0));
    const T* columns = X + i0 * d;
    const double* y = pass.y + i0;
    if (kLoss) columnMargins<L>(columns, d, count, pass.w, y, negW);
    if (kGrad) columnMargins<L>(columns, d, count, pass.v, y, negV);
    const ExpCalls calls{negW, negV, count, expV, nullptr, 0};
    termCalls<L, kLoss, kGrad>(calls, pass.lossTerms + i0);
    if (kGrad)
      for (int s = 0; s < count; ++s) pass.qy[i0 + s] = (1.0 / (expV[s] + 1.0) - 1.0) * y[s];
  }
}

template <class L, class T>
void sampleTerms(const TermsPass& pass) {
  if (pass.withLoss && pass.withGradient) return sampleTerms<L, T, true, true>(pass);
  if (pass.withLoss) return sampleTerms<L, T, true, false>(pass);
  if (pass.withGradient) return sampleTerms<L, T, false, true>(pass);
}

template <class L, class T>
void addGradientRange(const GradientRange& r) {
  if (r.begin >= r.end) return;
  const T* X = static_cast<const T*>(r.X);
  addBlockToGradient<L>(X + r.begin, r.d, r.end - r.begin, r.qy, r.n,
                        r.gradientSum + r.begin, X + r.n * r.d);
}

template <class L, class T>
constexpr KernelSet kernelSet() {
  return {&samplePass<L, T>, &sampleTerms<L, T>, &addGradientRange<L, T>};
}

// A path's kernel sets in ElementType order (Logical shares uint8's).
template <class L, std::size_t... kType>
constexpr KernelSets kernelSets(std::index_sequence<kType...>) {
  return {kernelSet<L, typename StoredAs<static_cast<ElementType>(kType)>::type>()...};
}

template <class L>
constexpr KernelSets kernelSets() {
  return kernelSets<L>(std::make_index_sequence<kElementTypeCount>());
}

}  // namespace kelvane::internal::kernel
