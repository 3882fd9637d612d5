// Internal: the sparse kernels, the loss and gradient sums of
// sparse_logistic_loss.hpp over a range of samples, so that a run can take a
// pass in pieces and poll between them, and a team can share it. Taking the
// samples [0, a) and then [a, n) gives the same sums as [0, n) at once.
// Scalar code, compiled for the baseline instruction set: each sample's
// entries have their own rows of w, v and g.
#pragma once

#include <cstddef>
#include <cstdint>

#include "solver/data_set.hpp"

namespace kelvane::internal {

// Returns loss + ln(exp(-m_i) + 1) over samples begin .. end-1 in order.
double addSparseLossTerms(const SparseSamples& X, const double* y,
                          std::int64_t begin, std::int64_t end,
                          const double* w, double loss);

// g_j = (q_i * y_i) * x_ij + g_j over samples begin .. end-1 in order.
void addSparseGradientTerms(const SparseSamples& X, const double* y,
                            std::int64_t begin, std::int64_t end,
                            const double* v, double* g);

// For samples i = begin .. end-1: with withLoss, lossTerms[i - begin] =
// ln(exp(-m_i) + 1) at w; with withGradient, qy[i - begin] =
// (1 / (exp(-m_i) + 1) - 1) * y_i at v: the terms of the sums above, stored.
// (With d = 0 the vectors may be null, so the flags say what to compute.)
void sparseSampleTerms(const SparseSamples& X, const double* y,
                       std::int64_t begin, std::int64_t end, bool withLoss,
                       const double* w, bool withGradient, const double* v,
                       double* lossTerms, double* qy);

// g_j = qy[i - begin] * x_ij + g_j for samples i = begin .. end-1 in this
// order, each over its stored entries in order: a block's gradient sums
// when one thread adds all of its features.
void addSparseSampleRange(const SparseSamples& X, std::int64_t begin, std::int64_t end,
                          const double* qy, double* g);

// g_j = qy[l] * x_ij + g_j for l = 0 .. count-1 in this order, over the
// stored entries entryBegin[l * entryStep] .. entryEnd[l * entryStep] - 1
// of sample l (positions in X's entries), in order: one feature range of a
// block's gradient sums, when a sample's entries in the range are one run
// of its sorted entries.
void addSparseEntryRuns(const SparseSamples& X, std::int64_t count,
                        const std::size_t* entryBegin, const std::size_t* entryEnd,
                        std::int64_t entryStep, const double* qy, double* g);

}  // namespace kelvane::internal
