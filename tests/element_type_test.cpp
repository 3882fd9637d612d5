// X stored in a compact class: the run on it must give the bits of the
// plain loops on the same values stored as double, on every SIMD path, with
// any thread count, with and without a history, whole or in pieces, dense
// and sparse; and a sweep of K settings on it, column by column, the bits of
// K such runs. The values span each class's range (its least and greatest
// values included), so a conversion that is off for some values (a sign
// extension, uint32 above 2^31, single subnormals) changes the bits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "solver/accelerated_gradient.hpp"
#include "solver/accelerated_gradient_sweep.hpp"
#include "solver/data_set.hpp"
#include "solver/internal/element_access.hpp"
#include "solver/kernels/simd_path.hpp"
#include "solver/run/solver_paths.hpp"
#include "tests/oracle.hpp"
#include "tests/same_bits.hpp"

namespace {

using testbits::sameBits;

using kelvane::ElementType;
using kelvane::internal::SimdPath;

// What values a case draws.
enum class Values {
  FullRange,  // integers: uniform over the class, with its least and greatest
              // values every few elements; single: normal, subnormal, tiny
              // and huge magnitudes by feature; double and logical: their usual
  Tiny,       // single only: subnormal and smallest normal magnitudes
};

struct ClassCase {
  ElementType type;
  Values values;
  const char* name;
};

const ClassCase kClasses[] = {
    {ElementType::Double, Values::FullRange, "double"},
    {ElementType::Single, Values::FullRange, "single"},
    {ElementType::Single, Values::Tiny, "single_tiny"},
    {ElementType::Int8, Values::FullRange, "int8"},
    {ElementType::UInt8, Values::FullRange, "uint8"},
    {ElementType::Int16, Values::FullRange, "int16"},
    {ElementType::UInt16, Values::FullRange, "uint16"},
    {ElementType::Int32, Values::FullRange, "int32"},
    {ElementType::UInt32, Values::FullRange, "uint32"},
    {ElementType::Logical, Values::FullRange, "logical"},
};

// Value k of feature j, exact in the class (as a double).
class ValueSource {
 public:
  ValueSource(const ClassCase& c, std::uint64_t seed) : case_(c), rng_(seed) {}

  double next(std::int64_t k, std::int64_t j) {
    if (case_.type == ElementType::Double) return normal_(rng_);
    if (case_.type == ElementType::Logical)
      return k % 7 == 0 ? 1.0 : static_cast<double>(rng_() & 1u);
    if (case_.type == ElementType::Single) return single(j);
    return integer(k);
  }

 private:
  double integer(std::int64_t k) {
    double low = 0, high = 0;
    kelvane::internal::visitElementType(case_.type, [&](auto tag) {
      using T = typename decltype(tag)::type;
      low = static_cast<double>(std::numeric_limits<T>::min());
      high = static_cast<double>(std::numeric_limits<T>::max());
    });
    if (k % 7 == 0) return (k / 7) % 2 == 0 ? high : low;
    // Uniform over [low, high]: a whole number, so exact in the class.
    const double span = high - low + 1;
    return low + std::floor(uniform_(rng_) * span);
  }

  double single(std::int64_t j) {
    const double sign = (rng_() & 1u) ? 1.0 : -1.0;
    const double subnormal =  // k * 2^-149 for k < 2^23
        std::ldexp(std::floor(uniform_(rng_) * 8388608.0), -149);
    const double tinyNormal =  // smallest normals, 24-bit significands
        std::ldexp(1.0 + std::floor(uniform_(rng_) * 8388608.0) / 8388608.0, -126);
    const int kind = case_.values == Values::Tiny ? 1 + static_cast<int>(j % 2)
                                                  : static_cast<int>(j % 4);
    switch (kind) {
      case 1: return sign * subnormal;
      case 2: return sign * tinyNormal;
      case 3:  // 24-bit significands times 2^104, up to the greatest single
        return sign * std::ldexp(8388608.0 + std::floor(uniform_(rng_) * 8388608.0), 104);
      default: return static_cast<double>(static_cast<float>(normal_(rng_)));
    }
  }

  ClassCase case_;
  std::mt19937_64 rng_;
  std::normal_distribution<double> normal_;
  std::uniform_real_distribution<double> uniform_;
};

// A d-by-n matrix in a class, with the same values as doubles.
struct CompactData {
  std::int32_t d = 0, n = 0;
  ElementType type = ElementType::Double;
  std::vector<unsigned char> stored;
  std::vector<double> asDouble;
  std::vector<double> y;
  double largest = 0;  // greatest magnitude in X

  CompactData(const ClassCase& c, std::int32_t d_, std::int32_t n_) : d(d_), n(n_), type(c.type) {
    const std::size_t count = static_cast<std::size_t>(d) * n;
    ValueSource source(c, static_cast<std::uint64_t>(d) * 1000003u + n);
    asDouble.resize(count);
    for (std::size_t k = 0; k < count; ++k) {
      asDouble[k] = source.next(static_cast<std::int64_t>(k), static_cast<std::int64_t>(k % d));
      largest = std::max(largest, std::fabs(asDouble[k]));
    }
    stored.resize(count * kelvane::elementSize(type));
    kelvane::internal::visitElementType(type, [&](auto tag) {
      using T = typename decltype(tag)::type;
      for (std::size_t k = 0; k < count; ++k) {
        const T value = static_cast<T>(asDouble[k]);
        std::memcpy(stored.data() + k * sizeof(T), &value, sizeof(T));
      }
    });
    std::mt19937_64 rng(static_cast<std::uint64_t>(n) * 7 + 1);
    for (std::int32_t i = 0; i < n; ++i) y.push_back((rng() & 1u) ? 1.0 : -1.0);
  }

  kelvane::DataSet dense() const {
    kelvane::DataSet data{stored.data(), nullptr, y.data(), n, d};
    data.xType = type;
    return data;
  }

  // The run on X scaled by 1 / largest with lambda = 0.05 and eta = 1 / d,
  // written for X itself: the margins then stay of order one whatever the
  // class's range, so that every value shows in the history.
  kelvane::Settings settings(double T) const {
    const double scale = largest > 0 ? largest : 1.0;
    return {0.05 * scale * scale, 1.0 / (std::max(d, 1) * scale * scale), 0.9, T};
  }
};

// The matrix in compressed columns: every non-zero, and one in five zeros
// stored explicitly as well.
struct CompressedColumns {
  std::vector<std::size_t> starts{0}, rows;
  std::vector<unsigned char> values;
  kelvane::SparseSamples samples;

  explicit CompressedColumns(const CompactData& data) {
    const std::size_t size = kelvane::elementSize(data.type);
    std::mt19937_64 rng(17);
    for (std::int32_t i = 0; i < data.n; ++i) {
      for (std::int32_t j = 0; j < data.d; ++j) {
        const std::size_t k = static_cast<std::size_t>(i) * data.d + j;
        if (data.asDouble[k] == 0.0 && rng() % 5 != 0) continue;
        rows.push_back(static_cast<std::size_t>(j));
        values.insert(values.end(), data.stored.begin() + k * size,
                      data.stored.begin() + (k + 1) * size);
      }
      starts.push_back(rows.size());
    }
    samples = {starts.data(), rows.data(), values.data(), data.type};
  }
};

struct Shape {
  std::int32_t d, n;
};

// Feature counts that leave every remainder after vectors of 4 and 8 and
// chunks of 32 and 64; sample counts below, at and past blocks of 8 and 16.
const Shape kShapes[] = {{1, 1},   {3, 7},   {8, 16},   {9, 17},  {13, 37},
                         {17, 33}, {65, 48}, {100, 50}, {257, 21}};

struct Case {
  SimdPath path;
  ClassCase elements;
  Shape shape;
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << kelvane::internal::pathName(c.path) << " " << c.elements.name
       << " d=" << c.shape.d << " n=" << c.shape.n;
}

std::vector<Case> allCases() {
  std::vector<Case> cases;
  for (SimdPath path : kelvane::internal::kAllPaths)
    for (const ClassCase& elements : kClasses)
      for (const Shape& shape : kShapes) cases.push_back({path, elements, shape});
  return cases;
}

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  const Case& c = info.param;
  return std::string(kelvane::internal::pathName(c.path)) + "_" + c.elements.name +
         "_d" + std::to_string(c.shape.d) + "_n" + std::to_string(c.shape.n);
}

constexpr double kSteps = 12;
const int kThreadCounts[] = {1, 2, 3, 7};

// The plain loops on double(X); the case must show a finite, falling
// objective, or a wrong value could hide behind Inf or NaN.
oracle::Run expectedRun(const CompactData& data) {
  const kelvane::Settings s = data.settings(kSteps);
  oracle::Run run = oracle::run(data.asDouble.data(), data.y.data(), data.n, data.d,
                                s.lambda, s.eta, s.beta, s.T);
  for (double f : run.history) EXPECT_TRUE(std::isfinite(f)) << "the case overflows";
  EXPECT_LT(run.history.back(), run.history.front()) << "the case does not train";
  return run;
}

// Every form of the run on `data` against the plain loops.
void expectRunsMatch(SimdPath path, const kelvane::DataSet& data,
                     const kelvane::Settings& settings, const oracle::Run& expected) {
  const auto d = static_cast<std::size_t>(data.d);
  for (int threads : kThreadCounts) {
    for (std::int64_t poll : {kelvane::kPollElements, std::int64_t{23}}) {
      std::vector<double> history(expected.history.size()), weights(d);
      EXPECT_TRUE(kelvane::internal::runOn(path, data, settings, history.data(),
                                           weights.data(), {{}, threads, poll}));
      EXPECT_TRUE(sameBits(expected.history, history))
          << "threads " << threads << " poll " << poll;
      EXPECT_TRUE(sameBits(expected.weights, weights))
          << "threads " << threads << " poll " << poll;
    }
    std::vector<double> bareWeights(d);
    kelvane::internal::runOn(path, data, settings, nullptr, bareWeights.data(), {{},
                             threads});
    EXPECT_TRUE(sameBits(expected.weights, bareWeights))
        << "without history, threads " << threads;
  }
}

class CompactX : public ::testing::TestWithParam<Case> {};

TEST_P(CompactX, DenseRunGivesTheBitsOfDoubleX) {
  const Case& c = GetParam();
  if (!kelvane::internal::isAvailable(c.path))
    GTEST_SKIP() << kelvane::internal::pathName(c.path) << " not available";
  const CompactData data(c.elements, c.shape.d, c.shape.n);
  expectRunsMatch(c.path, data.dense(), data.settings(kSteps), expectedRun(data));
}

INSTANTIATE_TEST_SUITE_P(Table, CompactX, ::testing::ValuesIn(allCases()), caseName);

// Sparse X does not depend on the SIMD path: one path's worth of cases.
class CompactSparseX : public ::testing::TestWithParam<Case> {};

TEST_P(CompactSparseX, SparseRunGivesTheBitsOfDoubleX) {
  const Case& c = GetParam();
  const CompactData data(c.elements, c.shape.d, c.shape.n);
  const CompressedColumns columns(data);
  kelvane::DataSet sparse{nullptr, &columns.samples, data.y.data(), data.n, data.d};
  expectRunsMatch(c.path, sparse, data.settings(kSteps), expectedRun(data));
}

std::vector<Case> sparseCases() {
  std::vector<Case> cases;
  for (const ClassCase& elements : kClasses)
    for (const Shape& shape : kShapes)
      cases.push_back({SimdPath::Portable, elements, shape});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, CompactSparseX, ::testing::ValuesIn(sparseCases()),
                         caseName);

// Sweeps: K settings on X of each class against K runs of the plain loops
// on double(X), dense and sparse, on every path (the sweep's sparse kernels
// are per path too). K = 2, 5 and 9 take the two- and four-lane kernels and
// rows of one, two and three vectors; the shapes leave remainders after the
// margins' groups of samples and the gradient's tiles of features.
struct SweepClassCase {
  SimdPath path;
  ClassCase elements;
  Shape shape;
  std::int64_t K;
  bool sparse;
};

void PrintTo(const SweepClassCase& c, std::ostream* out) {
  *out << kelvane::internal::pathName(c.path) << " " << c.elements.name
       << " d=" << c.shape.d << " n=" << c.shape.n << " K=" << c.K
       << (c.sparse ? " sparse" : " dense");
}

std::string sweepCaseName(const ::testing::TestParamInfo<SweepClassCase>& info) {
  const SweepClassCase& c = info.param;
  return std::string(kelvane::internal::pathName(c.path)) + "_" + c.elements.name +
         "_d" + std::to_string(c.shape.d) + "_n" + std::to_string(c.shape.n) + "_K" +
         std::to_string(c.K) + (c.sparse ? "_sparse" : "_dense");
}

const Shape kSweepShapes[] = {{1, 1}, {9, 17}, {13, 37}, {65, 48}, {257, 21}};

std::vector<SweepClassCase> sweepCases() {
  std::vector<SweepClassCase> cases;
  const std::int64_t counts[] = {2, 5, 9};
  int next = 0;
  for (SimdPath path : kelvane::internal::kAllPaths)
    for (const ClassCase& elements : kClasses)
      for (const Shape& shape : kSweepShapes)
        for (bool sparse : {false, true})
          cases.push_back({path, elements, shape, counts[next++ % 3], sparse});
  // Wide tables on dense X: rows of 40 settings, so that the converted
  // columns serve chunks of lanes after the first, over more features than
  // fit a core's cache.
  for (SimdPath path : kelvane::internal::kAllPaths)
    for (const ClassCase& elements : kClasses)
      cases.push_back({path, elements, {710, 19}, 40, false});
  return cases;
}

// K settings around the case's own: steps from half to the whole of it,
// penalties from none to twice it, momenta from 0 to 0.9.
struct ClassSweepSettings {
  std::vector<double> lambda, eta, beta;

  ClassSweepSettings(const kelvane::Settings& base, std::int64_t K) {
    for (std::int64_t k = 0; k < K; ++k) {
      lambda.push_back(base.lambda * static_cast<double>(k % 3));
      eta.push_back(base.eta * (0.5 + 0.25 * static_cast<double>(k % 3)));
      beta.push_back(k % 4 == 3 ? 0.0 : base.beta - 0.05 * static_cast<double>(k % 4));
    }
  }

  kelvane::SweepSettings sweep(double T) const {
    return {static_cast<std::int64_t>(lambda.size()), lambda.data(), eta.data(),
            beta.data(), T};
  }
};

class CompactSweep : public ::testing::TestWithParam<SweepClassCase> {};

TEST_P(CompactSweep, EveryColumnIsTheRunOnDoubleX) {
  const SweepClassCase& c = GetParam();
  if (!kelvane::internal::isAvailable(c.path))
    GTEST_SKIP() << kelvane::internal::pathName(c.path) << " not available";
  const CompactData data(c.elements, c.shape.d, c.shape.n);
  const std::optional<CompressedColumns> columns =
      c.sparse ? std::optional<CompressedColumns>(data) : std::nullopt;
  kelvane::DataSet view = data.dense();
  if (columns) view = {nullptr, &columns->samples, data.y.data(), data.n, data.d};

  const ClassSweepSettings table(data.settings(kSteps), c.K);
  std::vector<double> wantH, wantW;
  for (std::int64_t k = 0; k < c.K; ++k) {
    const oracle::Run run = oracle::run(data.asDouble.data(), data.y.data(), data.n, data.d,
                                        table.lambda[k], table.eta[k], table.beta[k], kSteps);
    wantH.insert(wantH.end(), run.history.begin(), run.history.end());
    wantW.insert(wantW.end(), run.weights.begin(), run.weights.end());
  }
  for (double f : wantH) ASSERT_TRUE(std::isfinite(f)) << "the case overflows";
  const auto K = static_cast<std::size_t>(c.K), d = static_cast<std::size_t>(data.d);
  for (int threads : {1, 3}) {
    for (std::int64_t poll : {kelvane::kPollElements, std::int64_t{23}}) {
      std::vector<double> history(wantH.size()), weights(d * K);
      EXPECT_TRUE(kelvane::internal::runSweepOn(c.path, view, table.sweep(kSteps),
                                                history.data(), weights.data(), {{},
                                                threads, poll}));
      EXPECT_TRUE(sameBits(wantH, history)) << "threads " << threads << " poll " << poll;
      EXPECT_TRUE(sameBits(wantW, weights)) << "threads " << threads << " poll " << poll;
    }
    std::vector<double> bareWeights(d * K);
    kelvane::internal::runSweepOn(c.path, view, table.sweep(kSteps), nullptr,
                                  bareWeights.data(), {{}, threads});
    EXPECT_TRUE(sameBits(wantW, bareWeights)) << "without history, threads " << threads;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CompactSweep, ::testing::ValuesIn(sweepCases()),
                         sweepCaseName);

// Values at the ends of each class's range, in one table: every run on X
// made of them (one setting and a sweep, on one thread and on a team, on
// every path) against the same run on the same values stored as double.
// The shapes sit below, at and above the compact kernels' edges: tiles of
// 32 bytes a sample (32, 16 and 8 features), blocks of 8, 16 and 32 samples.
struct RangeEnds {
  ElementType type;
  const char* name;
  std::vector<double> values;
};

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

const RangeEnds kRangeEnds[] = {
    {ElementType::UInt8, "uint8", {0, 255, 1, 254}},
    {ElementType::Logical, "logical", {0, 1}},
    {ElementType::Int8, "int8", {-128, 127, 0, -1}},
    {ElementType::Int16, "int16", {-32768, 32767, 0, -1}},
    {ElementType::UInt16, "uint16", {0, 65535, 1}},
    {ElementType::Int32, "int32", {-2147483648.0, 2147483647.0, 0, -1}},
    {ElementType::UInt32, "uint32", {0, 4294967295.0, 2147483648.0, 2147483647.0}},
    {ElementType::Single,
     "single",
     {16777216.0, -16777216.0, 16777215.0, std::ldexp(1.0, -149), -std::ldexp(1.0, -149),
      std::ldexp(1.0 - std::ldexp(1.0, -23), -126), std::ldexp(1.0, -126)}},
    {ElementType::Single, "single_nonfinite", {kNaN, kInf, -kInf, 1.0, 0.0}},
};

const Shape kEdgeShapes[] = {{7, 15},  {8, 16},  {9, 17},  {15, 31}, {16, 32},
                             {17, 33}, {31, 47}, {32, 64}, {33, 65}, {65, 49}};

struct RangeEndsCase {
  SimdPath path;
  const RangeEnds* ends;
  Shape shape;
};

void PrintTo(const RangeEndsCase& c, std::ostream* out) {
  *out << kelvane::internal::pathName(c.path) << " " << c.ends->name << " d=" << c.shape.d
       << " n=" << c.shape.n;
}

std::vector<RangeEndsCase> rangeEndsCases() {
  std::vector<RangeEndsCase> cases;
  for (SimdPath path : kelvane::internal::kAllPaths)
    for (const RangeEnds& ends : kRangeEnds)
      for (const Shape& shape : kEdgeShapes) cases.push_back({path, &ends, shape});
  return cases;
}

std::string rangeEndsName(const ::testing::TestParamInfo<RangeEndsCase>& info) {
  const RangeEndsCase& c = info.param;
  return std::string(kelvane::internal::pathName(c.path)) + "_" + c.ends->name + "_d" +
         std::to_string(c.shape.d) + "_n" + std::to_string(c.shape.n);
}

// X of the table's values in a pattern that puts each at every feature and
// sample position over the matrix, stored in the class and as double.
struct RangeEndsData {
  std::vector<unsigned char> stored;
  std::vector<double> asDouble, y;

  RangeEndsData(const RangeEnds& ends, Shape shape) {
    const std::size_t count = static_cast<std::size_t>(shape.d) * shape.n;
    const std::size_t kinds = ends.values.size();
    for (std::size_t k = 0; k < count; ++k)
      asDouble.push_back(ends.values[(k * 5 + k / shape.d) % kinds]);
    stored.resize(count * kelvane::elementSize(ends.type));
    kelvane::internal::visitElementType(ends.type, [&](auto tag) {
      using T = typename decltype(tag)::type;
      for (std::size_t k = 0; k < count; ++k) {
        const T value = static_cast<T>(asDouble[k]);
        std::memcpy(stored.data() + k * sizeof(T), &value, sizeof(T));
      }
    });
    for (std::int32_t i = 0; i < shape.n; ++i) y.push_back(i % 3 == 1 ? -1.0 : 1.0);
  }
};

class CompactRangeEnds : public ::testing::TestWithParam<RangeEndsCase> {};

TEST_P(CompactRangeEnds, RunsGiveTheBitsOfDoubleX) {
  const RangeEndsCase& c = GetParam();
  if (!kelvane::internal::isAvailable(c.path))
    GTEST_SKIP() << kelvane::internal::pathName(c.path) << " not available";
  const RangeEndsData data(*c.ends, c.shape);
  kelvane::DataSet compact{data.stored.data(), nullptr, data.y.data(), c.shape.n, c.shape.d};
  compact.xType = c.ends->type;
  const kelvane::DataSet asDouble{data.asDouble.data(), nullptr, data.y.data(), c.shape.n,
                                  c.shape.d};
  // Steps that keep the iterates finite and moving for values up to 2^32.
  double largest = 1;
  bool finite = true;
  for (double x : c.ends->values) {
    if (std::isfinite(x)) largest = std::max(largest, std::fabs(x));
    finite = finite && std::isfinite(x);
  }
  const double scale = largest * largest * c.shape.d;
  const kelvane::Settings one{0.05 * scale / c.shape.d, 1.0 / scale, 0.9, 6};
  const ClassSweepSettings table(one, 3);
  const auto d = static_cast<std::size_t>(c.shape.d);
  for (int threads : {1, 3}) {
    for (std::int64_t poll : {kelvane::kPollElements, std::int64_t{23}}) {
      const kelvane::internal::PathRunOptions options{{}, threads, poll};
      std::vector<double> wantH(7), wantW(d), history(7), weights(d);
      kelvane::internal::runOn(c.path, asDouble, one, wantH.data(), wantW.data(), options);
      kelvane::internal::runOn(c.path, compact, one, history.data(), weights.data(), options);
      if (finite) {  // else a value read as something finite would show
        EXPECT_TRUE(std::isfinite(wantH.back())) << "the case overflows";
        EXPECT_LT(wantH.back(), wantH.front()) << "the case does not train";
      } else {
        EXPECT_TRUE(std::isnan(wantH.back()));
      }
      EXPECT_TRUE(sameBits(wantH, history)) << "threads " << threads << " poll " << poll;
      EXPECT_TRUE(sameBits(wantW, weights)) << "threads " << threads << " poll " << poll;

      std::vector<double> sweepWantH(7 * 3), sweepWantW(d * 3), sweepH(7 * 3), sweepW(d * 3);
      kelvane::internal::runSweepOn(c.path, asDouble, table.sweep(6), sweepWantH.data(),
                                    sweepWantW.data(), options);
      kelvane::internal::runSweepOn(c.path, compact, table.sweep(6), sweepH.data(),
                                    sweepW.data(), options);
      EXPECT_TRUE(sameBits(sweepWantH, sweepH)) << "sweep, threads " << threads << " poll " << poll;
      EXPECT_TRUE(sameBits(sweepWantW, sweepW)) << "sweep, threads " << threads << " poll " << poll;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CompactRangeEnds, ::testing::ValuesIn(rangeEndsCases()),
                         rangeEndsName);

// The public entry takes the class from the data set too.
TEST(CompactXPublicEntry, TakesTheClassFromTheDataSet) {
  const CompactData data(kClasses[4], 40, 300);  // uint8
  const kelvane::Settings settings = data.settings(kSteps);
  const oracle::Run expected = expectedRun(data);
  std::vector<double> history(expected.history.size()), weights(data.d);
  kelvane::RunOptions options;
  options.maxThreads = 4;
  EXPECT_TRUE(kelvane::runAcceleratedGradient(data.dense(), settings, history.data(),
                                              weights.data(), options));
  EXPECT_TRUE(sameBits(expected.history, history));
  EXPECT_TRUE(sameBits(expected.weights, weights));
}

}  // namespace
