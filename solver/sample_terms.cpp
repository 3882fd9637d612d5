#include "solver/sample_terms.hpp"

#include <cmath>
#include <cstdint>

namespace kelvane::internal {
namespace {

// A share of the next block's columns per sample, so that memory keeps
// streaming while exp and log run.
void prefetchLines(const double* start, std::int64_t doubles) {
  const char* bytes = reinterpret_cast<const char*>(start);
  const std::int64_t size = doubles * static_cast<std::int64_t>(sizeof(double));
  for (std::int64_t offset = 0; offset < size; offset += 64)
    __builtin_prefetch(bytes + offset, 0, 3);
}

}  // namespace

double addSampleTerms(const SampleTerms& terms, double loss) {
  for (std::int64_t l = 0; l < terms.count; ++l) {
    if (terms.prefetch != nullptr)
      prefetchLines(terms.prefetch + l * terms.prefetchStride, terms.prefetchStride);
    const double y = terms.y[l];
    if (terms.marginW != nullptr) {
      const double m = terms.marginW[l] * y;
      loss = loss + std::log(std::exp(-m) + 1.0);
    }
    if (terms.marginV != nullptr) {
      const double m = terms.marginV[l] * y;
      const double sigma = 1.0 / (std::exp(-m) + 1.0);
      terms.qy[l] = (sigma - 1.0) * y;
    }
  }
  return loss;
}

}  // namespace kelvane::internal
