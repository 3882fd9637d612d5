// Reference implementation for the tests: the objective, the gradient and the
// accelerated-gradient run written as plain loops straight from the formulas,
// one operation per rounding, sums in increasing index order. Every fast path
// of the solver must reproduce these results bit for bit.
#pragma once

#include <cstdint>
#include <vector>

namespace oracle {

double objective(const double* w, const double* X, const double* y,
                 std::int32_t n, std::int32_t d, double lambda);

void gradient(const double* X, const double* v, const double* y, double* g,
              std::int32_t n, std::int32_t d);

struct Run {
  std::vector<double> history;  // floor(T) + 1 entries
  std::vector<double> weights;  // final iterate, d entries
};

Run run(const double* X, const double* y, std::int32_t n, std::int32_t d,
        double lambda, double eta, double beta, double T);

}  // namespace oracle
