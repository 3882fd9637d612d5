// Deterministic data sets for the solver tests.
#pragma once

#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace testdata {

enum class Kind {
  Gaussian,     // standard normal features, labels +-1
  OddLabels,    // labels include 0 and values other than +-1
  HugeMargins,  // features of size ~1e3: margins overflow exp(-m) or round the term to 0
};

inline std::string name(Kind kind) {
  switch (kind) {
    case Kind::Gaussian: return "gaussian";
    case Kind::OddLabels: return "oddlabels";
    case Kind::HugeMargins: return "hugemargins";
  }
  return "?";
}

// How GoogleTest prints a Kind parameter.
inline void PrintTo(Kind kind, std::ostream* out) { *out << name(kind); }

struct DataSet {
  std::int32_t d = 0;
  std::int32_t n = 0;
  std::vector<double> X;  // d*n, column-major, one sample per column
  std::vector<double> y;  // n
};

inline DataSet make(std::int32_t d, std::int32_t n, Kind kind,
                    std::uint64_t seed = 1) {
  std::mt19937_64 rng(seed * 7919 + static_cast<std::uint64_t>(d) * 131 +
                      static_cast<std::uint64_t>(n));
  std::normal_distribution<double> normal;
  DataSet data;
  data.d = d;
  data.n = n;
  data.X.resize(static_cast<std::size_t>(d) * static_cast<std::size_t>(n));
  const double scale = kind == Kind::HugeMargins ? 1e3 : 1.0;
  for (double& x : data.X) x = scale * normal(rng);
  static const double oddLabels[] = {1.0, -1.0, 0.0, 2.5, -0.5};
  data.y.resize(static_cast<std::size_t>(n));
  for (std::int32_t i = 0; i < n; ++i) {
    const bool positive = (rng() & 1u) != 0;
    data.y[i] = kind == Kind::OddLabels ? oddLabels[i % 5]
                                        : (positive ? 1.0 : -1.0);
  }
  return data;
}

}  // namespace testdata
