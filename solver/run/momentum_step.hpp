// The per-component update of one accelerated-gradient step, shared by every
// form of the run. On entry g holds the data-term gradient at v; on exit w is
// the new iterate and v the new look-ahead point. Components are independent;
// within one the four operations keep this order and grouping.
#pragma once

#include <cstddef>

namespace kelvane {

inline void momentumStep(double* g, double* w_prev, double* w, double* v,
                         std::size_t d, double lambda, double eta,
                         double beta) {
  for (std::size_t j = 0; j < d; ++j) {
    g[j] = lambda * v[j] + g[j];
    w_prev[j] = w[j];
    w[j] = v[j] - eta * g[j];
    v[j] = (w[j] - w_prev[j]) * beta + w[j];
  }
}

}  // namespace kelvane
