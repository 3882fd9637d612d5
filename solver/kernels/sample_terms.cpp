/*
 * Evaluates exp and log one sample at a time, between the kernels' margin sweep and their gradient
 * step, which reads expV afterwards. Each loop first prefetches one sample's share of upcoming
 * columns, then makes its calls. Loss terms are either chained onto the incoming loss or stored
 * separately.
 */
#include "solver/kernels/sample_terms.hpp"

#include <cmath>
#include <cstdint>

namespace kelvane::internal {
namespace {

// Sample l's share of the memory to prefetch, so that memory keeps
// streaming while exp and log run.
inline void prefetchShare(const ExpCalls& calls, std::int64_t l) {
  if (calls.prefetch == nullptr) return;
  const std::int64_t size = calls.prefetchBytesPerSample;
  const char* start = calls.prefetch + l * size;
  // One hint per 64 bytes: a 100-byte share touches offsets 0 and 64.
  for (std::int64_t offset = 0; offset < size; offset += 64)
    prefetchForRead<3>(start + offset);
}

}  // namespace

double addLossTerms(const ExpCalls& calls, double loss) {
  const double* negW = calls.negMarginW;
  for (std::int64_t l = 0; l < calls.count; ++l) {
    prefetchShare(calls, l);
    // Adding term by term to the incoming loss keeps rounding independent of block size. A zero
    // margin adds ln 2, about 0.693; negW above roughly 709.78 overflows exp, making the loss
    // infinite.
    loss = loss + std::log(std::exp(negW[l]) + 1.0);
  }
  return loss;
}

void gradientExps(const ExpCalls& calls) {
  const double* negV = calls.negMarginV;
  double* expV = calls.expV;
  for (std::int64_t l = 0; l < calls.count; ++l) {
    prefetchShare(calls, l);
    expV[l] = std::exp(negV[l]);
  }
}

double addLossTermsAndGradientExps(const ExpCalls& calls, double loss) {
  const double* negW = calls.negMarginW;
  const double* negV = calls.negMarginV;
  double* expV = calls.expV;
  for (std::int64_t l = 0; l < calls.count; ++l) {
    prefetchShare(calls, l);
    loss = loss + std::log(std::exp(negW[l]) + 1.0);
    expV[l] = std::exp(negV[l]);
  }
  return loss;
}

void writeLossTerms(const ExpCalls& calls, double* terms) {
  const double* negW = calls.negMarginW;
  for (std::int64_t l = 0; l < calls.count; ++l) {
    prefetchShare(calls, l);
    terms[l] = std::log(std::exp(negW[l]) + 1.0);
  }
}

void writeLossTermsAndGradientExps(const ExpCalls& calls, double* terms) {
  const double* negW = calls.negMarginW;
  const double* negV = calls.negMarginV;
  double* expV = calls.expV;
  for (std::int64_t l = 0; l < calls.count; ++l) {
    prefetchShare(calls, l);
    // Indexed from this call's first sample, so callers pass terms already advanced to the block.
    terms[l] = std::log(std::exp(negW[l]) + 1.0);
    expV[l] = std::exp(negV[l]);
  }
}

}  // namespace kelvane::internal
