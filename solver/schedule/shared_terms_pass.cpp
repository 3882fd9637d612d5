#include "solver/schedule/shared_terms_pass.hpp"

#include <algorithm>

#include "solver/kernels/blocking.hpp"
#include "solver/kernels/sparse_pass.hpp"
#include "solver/schedule/block_layout.hpp"

namespace kelvane::internal {
namespace {

int clampedCount(std::int64_t wanted, int most) {
  return static_cast<int>(std::clamp<std::int64_t>(wanted, 1, most));
}

}  // namespace

SharedTermsPass::SharedTermsPass(MemberBudget& budget, const DataSet& data,
                                 std::int64_t pollElements)
    : budget_(budget),
      data_(data),
      blockStarts_([&] {
        const std::int64_t members = budget.team().size();
        const std::int64_t n = std::max(data.n, 0);
        // Blocks grow with the team only up to kSharedTermsBlockShares
        // shares' worth: their one gradient chain takes a block at a time,
        // so the blocks must be many for it to overlap the terms.
        const std::int64_t blockShares = std::min<std::int64_t>(members, kSharedTermsBlockShares);
        return sparseBlockStarts(
            *data.sparse, n,
            std::max<std::int64_t>(1, std::min(blockShares * kSharedTermsShareEntries, pollElements)),
            std::min(blockShares * kSharedTermsShareSamples,
                     std::max<std::int64_t>(pollElements, 1)));
      }()),
      flow_(budget.team(), blockStarts_.size() - 1, 1) {
  const std::int64_t largest = largestBlock(blockStarts_);
  shares_ =
      clampedCount((largest + kShareSampleAlignment - 1) / kShareSampleAlignment,
                   budget.team().size());
  buffers_.resize(kSharedTermsSlots);
  for (Buffers& buffers : buffers_) {
    buffers.lossTerms.resize(static_cast<std::size_t>(largest));
    buffers.qy.resize(static_cast<std::size_t>(largest));
  }
}

std::int64_t SharedTermsPass::sampleShare(int share, std::size_t block) const {
  const std::int64_t length = blockStarts_[block + 1] - blockStarts_[block];
  if (share >= shares_) return length;
  const std::int64_t start = share * length / shares_;
  return start / kShareSampleAlignment * kShareSampleAlignment;
}

void SharedTermsPass::terms(std::size_t block, int share) {
  const StepPoint& point = *point_;
  const std::int64_t first = sampleShare(share, block);
  const std::int64_t last = sampleShare(share + 1, block);
  Buffers& buffers = buffersOf(block);
  if (first >= last) return;
  const std::int64_t i0 = blockStarts_[block];
  sparseSampleTerms(*data_.sparse, data_.y, i0 + first, i0 + last,
                    point.withLoss, point.W, point.withGradient, point.V,
                    buffers.lossTerms.data() + first, buffers.qy.data() + first);
}

void SharedTermsPass::gradient(std::size_t block, int) {
  const StepPoint& point = *point_;
  if (std::max(data_.d, 0) == 0) return;
  const Buffers& buffers = buffersOf(block);
  const std::int64_t i0 = blockStarts_[block];
  const std::int64_t length = blockStarts_[block + 1] - i0;
  addSparseSampleRange(*data_.sparse, i0, i0 + length, buffers.qy.data(), point.G);
}

void SharedTermsPass::loss(std::size_t block) {
  const std::int64_t length = blockStarts_[block + 1] - blockStarts_[block];
  const double* terms = buffersOf(block).lossTerms.data();
  for (std::int64_t l = 0; l < length; ++l) loss_ = loss_ + terms[l];
}

bool SharedTermsPass::run(const StepPoint& point, const StopCheck& stop, double* lossSums) {
  point_ = &point;
  loss_ = lossSums[0];
  const ShareShape shape{blockStarts_.size() - 1, shares_, point.withGradient ? 1 : 0,
                            point.withLoss, kSharedTermsSlots};
  // Members past the tasks a block has side by side would only wait.
  const int members = membersForTasks(budget_.team().size(), std::max(shape.shares, shape.ranges),
                                      budget_.members());
  if (!flow_.run(shape, *this, stop, members)) return false;
  lossSums[0] = loss_;
  return true;
}

}  // namespace kelvane::internal
