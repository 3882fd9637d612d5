#include "solver/sparse_accelerated_gradient.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "solver/momentum_step.hpp"

namespace kelvane {

void runAcceleratedGradientSparse(const SparseSamples& X, const double* y,
                                  std::int32_t n, std::int32_t d,
                                  double lambda, double eta, double beta,
                                  double T, double* history,
                                  double* finalWeights) {
  const auto size = static_cast<std::size_t>(std::max<std::int32_t>(d, 0));
  std::vector<double> g(size), w_prev(size), w(size, 0.0), v(size, 0.0);

  for (std::int32_t k = 0; T > static_cast<double>(k); ++k) {
    if (history != nullptr) {
      history[k] = sparseLogisticObjective(w.data(), X, y, n, d, lambda);
    }
    sparseLogisticGradient(X, v.data(), y, g.data(), n, d);
    momentumStep(g.data(), w_prev.data(), w.data(), v.data(), size, lambda,
                 eta, beta);
  }
  if (history != nullptr) {
    history[static_cast<std::int32_t>(T)] =
        sparseLogisticObjective(w.data(), X, y, n, d, lambda);
  }
  if (finalWeights != nullptr) std::copy(w.begin(), w.end(), finalWeights);
}

}  // namespace kelvane
