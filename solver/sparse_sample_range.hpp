// Internal: the sparse loss and gradient sums over a range of samples, so
// that a run can take a pass in pieces and poll between them. Taking the
// samples [0, a) and then [a, n) gives the same sums as [0, n) at once.
#pragma once

#include <cstdint>

#include "solver/sparse_logistic_loss.hpp"

namespace kelvane::internal {

// Returns loss + ln(exp(-m_i) + 1) over samples begin .. end-1 in order.
double addSparseLossTerms(const SparseSamples& X, const double* y,
                          std::int64_t begin, std::int64_t end,
                          const double* w, double loss);

// g_j = (q_i * y_i) * x_ij + g_j over samples begin .. end-1 in order.
void addSparseGradientTerms(const SparseSamples& X, const double* y,
                            std::int64_t begin, std::int64_t end,
                            const double* v, double* g);

}  // namespace kelvane::internal
