// A caller's look at a run between its steps: for progress lines, a live
// plot, or ending the run once its curve has flattened.
//
// The run calls atStep once for every iterate w_s, s = 0 .. T, on the
// calling thread: after F(w_s) is known (when the run keeps a history) and
// before the step from w_s is taken. A team's other threads wait meanwhile,
// sleeping after a few microseconds, however long atStep takes. The observer
// only reads: the run's bits are the same with and without one.
//
// Returning true ends the run at w_s: the history then holds entries 0 .. s
// of each column (the rest is not written) and the final weights are w_s,
// both the bits of a run of s steps. atStep may throw, as a stop check may:
// the run holds nothing that unwinding does not release.
#pragma once

#include <cstdint>

namespace kelvane {

// The run at iterate w_s, for every one of its K settings (K = 1 for a
// single run).
struct StepView {
  std::int32_t step = 0;  // s
  std::int64_t K = 1;
  std::int32_t d = 0;
  // F_k(w_s) is objectives[k * objectiveStride]; null when the run keeps no
  // history (its objective is then never evaluated).
  const double* objectives = nullptr;
  std::int64_t objectiveStride = 0;
  // Feature j of setting k of w_s is weights[j * featureStride + k * settingStride].
  const double* weights = nullptr;
  std::int64_t featureStride = 1;
  std::int64_t settingStride = 0;

  bool hasObjectives() const { return objectives != nullptr; }
  double objective(std::int64_t k) const { return objectives[k * objectiveStride]; }
  double weight(std::int64_t j, std::int64_t k) const {
    return weights[j * featureStride + k * settingStride];
  }
  // w_s as a d-by-K column-major matrix into out (d * K doubles).
  void copyWeights(double* out) const {
    for (std::int64_t k = 0; k < K; ++k)
      for (std::int64_t j = 0; j < d; ++j) out[k * d + j] = weight(j, k);
  }
};

class StepObserver {
 public:
  // True to end the run at view.step.
  virtual bool atStep(const StepView& view) = 0;

 protected:
  ~StepObserver() = default;
};

}  // namespace kelvane
