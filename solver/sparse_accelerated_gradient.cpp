#include "solver/sparse_accelerated_gradient.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "solver/loss_terms.hpp"
#include "solver/momentum_step.hpp"
#include "solver/sparse_sample_range.hpp"

namespace kelvane {
namespace {

// Samples per piece of a pass: capped by stored entries, for long columns,
// and by count, since every sample costs exp and log calls.
constexpr std::int64_t kPollSamples = std::int64_t{1} << 14;

std::int64_t pieceEnd(const SparseSamples& X, std::int64_t begin,
                      std::int64_t n) {
  std::int64_t end = begin + 1;
  const std::size_t entryLimit = X.columnStarts[begin] + kPollElements;
  while (end < n && end - begin < kPollSamples &&
         X.columnStarts[end] < entryLimit) {
    ++end;
  }
  return end;
}

// The loss sum at w and the gradient sums at v, as asked, piece by piece
// with `stop` asked after each. False when stopped. (With d = 0 the vectors
// are null, so the flags, not the pointers, say what to compute.)
bool sparsePass(const SparseSamples& X, const double* y, std::int64_t n,
                std::int32_t d, bool withLoss, const double* w,
                bool withGradient, const double* v, double* g,
                const StopCheck& stop, double& lossSum) {
  if (withGradient) std::fill(g, g + internal::countOrZero(d), 0.0);
  if (n == 0 && stop()) return false;
  double loss = 0.0;
  for (std::int64_t begin = 0, end = 0; begin < n; begin = end) {
    end = pieceEnd(X, begin, n);
    if (withLoss) loss = internal::addSparseLossTerms(X, y, begin, end, w, loss);
    if (withGradient) internal::addSparseGradientTerms(X, y, begin, end, v, g);
    if (stop()) return false;
  }
  lossSum = loss;
  return true;
}

}  // namespace

bool runAcceleratedGradientSparse(const SparseSamples& X, const double* y,
                                  std::int32_t n, std::int32_t d,
                                  double lambda, double eta, double beta,
                                  double T, double* history,
                                  double* finalWeights,
                                  const StopCheck& stop) {
  const auto size = static_cast<std::size_t>(internal::countOrZero(d));
  std::vector<double> g(size), w_prev(size), w(size, 0.0), v(size, 0.0);
  const std::int64_t samples = internal::countOrZero(n);

  for (std::int32_t k = 0; T > static_cast<double>(k); ++k) {
    double lossSum = 0.0;
    if (!sparsePass(X, y, samples, d, history != nullptr, w.data(), true,
                    v.data(), g.data(), stop, lossSum)) {
      return false;
    }
    if (history != nullptr)
      history[k] = internal::objectiveFromLossSum(lossSum, w.data(), n, d, lambda);
    internal::divideGradientSum(g.data(), n, d);
    momentumStep(g.data(), w_prev.data(), w.data(), v.data(), size, lambda,
                 eta, beta);
  }
  if (history != nullptr) {
    double lossSum = 0.0;
    if (!sparsePass(X, y, samples, d, true, w.data(), false, nullptr, nullptr,
                    stop, lossSum)) {
      return false;
    }
    history[static_cast<std::int32_t>(T)] =
        internal::objectiveFromLossSum(lossSum, w.data(), n, d, lambda);
  }
  if (finalWeights != nullptr) std::copy(w.begin(), w.end(), finalWeights);
  return true;
}

}  // namespace kelvane
