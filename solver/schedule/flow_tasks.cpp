#include "solver/schedule/flow_tasks.hpp"

#include <algorithm>

#include "solver/kernels/blocking.hpp"

namespace kelvane::internal {

// Dense or sparse X's.
std::unique_ptr<PassTasks> passTasksFor(int members, const DataSet& data, const PassShape& shape,
                                        std::int64_t pollElements) {
  if (data.sparse != nullptr) return sparsePassTasks(members, data, shape, pollElements);
  return densePassTasks(members, data, shape, pollElements);
}

// Each setting's sum over the rows in order, kLossRowChains settings
// at a time so that their chains of additions run side by side in registers.
void addLossRows(const double* terms, std::int64_t count, std::int64_t settings,
                 std::int64_t stride, double* lossSums) {
  for (std::int64_t k0 = 0; k0 < settings; k0 += kLossRowChains) {
    const std::int64_t chains = std::min(kLossRowChains, settings - k0);
    double sums[kLossRowChains];
    std::copy(lossSums + k0, lossSums + k0 + chains, sums);
    const double* row = terms + k0;
    if (chains == kLossRowChains) {
      for (std::int64_t l = 0; l < count; ++l, row += stride)
        for (std::int64_t c = 0; c < kLossRowChains; ++c) sums[c] = sums[c] + row[c];
    } else {
      for (std::int64_t l = 0; l < count; ++l, row += stride)
        for (std::int64_t c = 0; c < chains; ++c) sums[c] = sums[c] + row[c];
    }
    std::copy(sums, sums + chains, lossSums + k0);
  }
}

}  // namespace kelvane::internal
