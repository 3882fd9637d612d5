// L2-regularised logistic loss of a linear model over a labelled data set.
//
// X holds n samples of d features in column-major order: sample i is the
// contiguous column X[i*d] ... X[i*d + d-1]. With margin m_i = (x_i . w) * y_i,
//
//   F(w)   = (1/n) * sum_i ln(exp(-m_i) + 1)  +  sum_j (lambda/2) * w_j^2
//   dL(v)  = (1/n) * sum_i (sigma_i - 1) * y_i * x_i,  sigma_i = 1/(exp(-m_i) + 1)
//
// Exactness: every sum is taken sequentially in increasing index order, one
// rounding per operation, with no reassociation and no fused multiply-add, so
// that results are reproducible bit for bit. In particular:
//   - each margin is s = ((0 + x_0 w_0) + x_1 w_1) + ..., then s * y_i;
//   - each loss term is ln(exp(-m) + 1) in exactly that plain form (an
//     overflowing exp gives +Inf; a tiny exp rounds the sum to 1 and the term
//     to 0), the terms are summed over i and divided by n, and the penalty
//     terms ((lambda*0.5) * w_j) * w_j are then added one by one to that mean;
//   - each gradient component is g_j = (q_i * y_i) * x_ij + g_j over i in
//     increasing order, q_i = sigma_i - 1, then g_j / n (a division, not a
//     multiplication by 1/n).
// Non-finite values are not filtered. n = 0 gives NaN (0/0) by design.
// Both routines allocate nothing and keep no state.
#pragma once

#include <cstdint>

namespace kelvane {

// F(w) above; w has d entries.
double logisticObjective(const double* w, const double* X, const double* y,
                         std::int32_t n, std::int32_t d, double lambda);

// Overwrites g[0..d-1] with dL(v), the data-term gradient without the
// penalty. g must not overlap X, v or y.
void logisticGradient(const double* X, const double* v, const double* y,
                      double* g, std::int32_t n, std::int32_t d);

}  // namespace kelvane
