// The exp and log calls of the sweep kernels, compiled for the baseline
// instruction set (see sample_terms.hpp for why).
#include <cmath>
#include <cstdint>

#include "solver/kernels/sweep_pass.hpp"

namespace kelvane::internal {

void sweepExpCalls(const SweepExpCalls& calls) {
  for (std::int64_t l = 0; l < calls.count; ++l) {
    if (calls.lossTerms != nullptr) {
      double* terms = calls.lossTerms + l * calls.stride;
      for (std::int64_t k = 0; k < calls.settings; ++k)
        terms[k] = std::log(std::exp(terms[k]) + 1.0);
    }
    if (calls.qy != nullptr) {
      double* e = calls.qy + l * calls.stride;
      for (std::int64_t k = 0; k < calls.settings; ++k) e[k] = std::exp(e[k]);
      for (std::int64_t k = calls.settings; k < calls.stride; ++k) e[k] = 0.0;
    }
  }
}

}  // namespace kelvane::internal
