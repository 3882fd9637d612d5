// Internal: a pass over the samples shared by a team of threads, with the
// bits of the one-thread pass.
//
// The samples are taken in blocks small enough to stay in cache. A block is
// worked on in two halves, each split among the members:
//   - terms: each member takes a share of the block's samples and stores
//     their loss terms and gradient weights (one read of their columns from
//     memory);
//   - gradient: each member adds the whole block onto its own range of
//     features of g, samples in increasing order (the columns are read again,
//     now from cache).
// Member 0 also sums the block's loss terms in increasing order. Every sum
// is thus one chain in the order of the one-thread pass, whoever adds it.
// The gradient half of block b runs at the same time as the terms half of
// block b + 1 (two sets of buffers), so a pass is one barrier per block.
#pragma once

#include <cstdint>
#include <exception>
#include <mutex>
#include <vector>

#include "solver/data_set.hpp"
#include "solver/kernels/sample_pass.hpp"
#include "solver/schedule/team.hpp"

namespace kelvane::internal {

// What a pass takes. (With d = 0 the vectors may be null, so the flags, not
// the pointers, say what to compute.)
struct PassPoint {
  bool withLoss;      // the loss sum at w
  const double* w;
  bool withGradient;  // the gradient sums at v, into g (d entries)
  const double* v;
  double* g;
};

class ThreadedPass {
 public:
  // pollElements caps a block's entries of X: member 0 asks the stop check
  // once per block.
  ThreadedPass(Team& team, const DataSet& data, const KernelSet& kernels,
               std::int64_t pollElements);

  // The loss sum at w into lossSum and the gradient sums at v into g, as
  // point asks. Returns false when `stop` ended it; an exception in any member
  // (or thrown by `stop`) is rethrown here once every member has stopped.
  bool run(const PassPoint& point, const StopCheck& stop, double& lossSum);

 private:
  struct Buffers {
    std::vector<double> lossTerms, qy;
    // Sparse X: the block's entries bucketed by the member whose features
    // they fall in, each terms share's buckets in sample order: entry k is
    // stored entry blockStart + entries[k] of local sample samples[k];
    // share s's bucket for member t is [bucketStarts[s * (members + 1) + t],
    // the next one).
    std::vector<std::uint32_t> entries, samples;
    std::vector<std::size_t> bucketStarts;
  };

  // One pass's state shared by the members.
  struct PassJob {
    const PassPoint* point;
    const StopCheck* stop;
    double loss = 0.0;     // added to by member 0 only
    bool stopped = false;  // set by member 0 only
  };

  void memberPass(int member, PassJob& job);
  void blockTerms(int member, std::size_t block, const PassPoint& point);
  void blockGradient(int member, std::size_t block, const PassPoint& point);
  std::int64_t sampleShare(int member, std::size_t block) const;
  std::int64_t featureStart(int member) const;
  void bucketEntries(int member, std::size_t block);
  Buffers& buffersOf(std::size_t block) { return buffers_[block % 2]; }
  void keepFirstError();

  Team& team_;
  DataSet data_;
  KernelSet kernels_;
  std::vector<std::int64_t> blockStarts_;  // blocks + 1 entries, the last n
  std::vector<int> memberOfFeature_;       // sparse X: whose range feature j is in
  Buffers buffers_[2];
  std::mutex errorMutex_;
  std::exception_ptr error_;
};

}  // namespace kelvane::internal
