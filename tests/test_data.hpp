// Deterministic data sets for the solver tests.
#pragma once

#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "solver/sparse_logistic_loss.hpp"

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

// A dense data set with most entries zeroed, and the same matrix in
// compressed columns. Feature 0 is never stored (an empty row) and every
// seventh sample has no entries (an empty column). Some entries are stored
// as explicit zeros.
struct SparseFixture {
  DataSet dense;
  std::vector<std::size_t> starts, rows;
  std::vector<double> values;

  SparseFixture(std::int32_t d, std::int32_t n, double density) {
    dense = make(d, n, Kind::OddLabels);
    std::mt19937_64 rng(static_cast<std::uint64_t>(d * 1000 + n));
    std::uniform_real_distribution<double> uniform;
    starts.push_back(0);
    for (std::int32_t i = 0; i < n; ++i) {
      for (std::int32_t j = 0; j < d; ++j) {
        double& x = dense.X[static_cast<std::size_t>(i) * d + j];
        const bool keep = uniform(rng) < density && !(j == 0 && d > 1) && i % 7 != 6;
        if (!keep) {
          x = 0.0;
        } else {
          if (uniform(rng) < 0.05) x = 0.0;  // stored zero
          rows.push_back(static_cast<std::size_t>(j));
          values.push_back(x);
        }
      }
      starts.push_back(rows.size());
    }
  }

  kelvane::SparseSamples samples() const {
    return {starts.data(), rows.data(), values.data()};
  }
};

}  // namespace testdata
