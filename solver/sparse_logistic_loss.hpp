// The logistic objective and gradient of logistic_loss.hpp on a sparse data
// matrix in compressed-column form (SparseSamples, data_set.hpp), one sample
// per column, at a cost
// proportional to the stored entries plus d.
//
// Sums keep the dense order: a margin runs over the sample's stored entries in
// increasing row index, the loss over samples in increasing order, and each
// gradient component over samples in increasing order. A skipped entry of the
// dense sum would add a signed zero to a sum that starts at +0, which changes
// nothing, so for finite data and points the results are bit-identical to the
// dense routines on the full matrix. With non-finite values they may differ
// (0 * Inf is NaN in the dense sum and absent here).
#pragma once

#include <cstdint>

#include "solver/data_set.hpp"

namespace kelvane {

double sparseLogisticObjective(const double* w, const SparseSamples& X,
                               const double* y, std::int32_t n,
                               std::int32_t d, double lambda);

// Overwrites g[0..d-1] with the data-term gradient at v.
void sparseLogisticGradient(const SparseSamples& X, const double* v,
                            const double* y, double* g, std::int32_t n,
                            std::int32_t d);

}  // namespace kelvane
