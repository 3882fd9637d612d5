// Internal: a sweep's pass over sparse X (sweep_kernels.hpp for K
// settings), shared by a team of threads, with the bits of one thread. A
// team of one runs the same schedule with no one to wait for. (Dense X has
// its own pass, block_flow.hpp.)
//
// The schedule is ThreadedPass's, on task_flow.hpp: the samples are taken
// in blocks small enough to stay in cache; a terms task takes a share of a
// block's samples and stores their loss terms and gradient weights for all
// K settings (one read of their columns from memory); a gradient task adds
// a whole block onto one range of feature rows of the gradient table,
// samples in increasing order (the columns again, now from cache); the loss
// task sums the block's loss terms of each setting in increasing order.
// With more than one range, the terms tasks also note where each column's
// entries enter each range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "solver/data_set.hpp"
#include "solver/kernels/sweep_kernels.hpp"
#include "solver/schedule/task_flow.hpp"
#include "solver/schedule/team.hpp"

namespace kelvane::internal {

// What a pass takes: tables of d rows of `stride` doubles (see
// sweep_kernels.hpp).
struct SweepPoint {
  bool withLoss;  // the loss sums at W
  const double* W;
  bool withGradient;  // the gradient sums at V, into G
  const double* V;
  double* G;
};

class SweepPass : private FlowTasks {
 public:
  // pollElements caps a block's entries of X, scaled down for large K so
  // that the stop check is still asked about as often in time.
  SweepPass(Team& team, const DataSet& data, const SweepKernelSet& kernels,
            std::int64_t settings, std::int64_t stride, std::int64_t pollElements);

  // Continues each setting's loss sum at W in lossSums[0 .. K-1] and the
  // gradient sums at V in G, as point asks (see step_pass.hpp). Returns false when `stop` ended it; an
  // exception in any member (or thrown by `stop`) is rethrown here once
  // every member has stopped.
  bool run(const SweepPoint& point, const StopCheck& stop, double* lossSums);

 private:
  struct Buffers {
    std::vector<double> lossTerms, qy;  // a block's rows
    std::vector<std::size_t> splits;    // where each column enters each feature range
  };

  void terms(std::size_t block, int share) override;
  void gradient(std::size_t block, int range) override;
  void loss(std::size_t block) override;
  std::int64_t sampleShare(int share, std::size_t block) const;
  std::int64_t featureStart(int range) const;
  Buffers& buffersOf(std::size_t block) { return buffers_[block % buffers_.size()]; }

  DataSet data_;
  SweepKernelSet kernels_;
  std::int64_t settings_;
  std::int64_t stride_;
  std::vector<std::int64_t> blockStarts_;  // blocks + 1 entries, the last n
  int shares_ = 1;  // terms tasks per block
  int ranges_ = 1;  // gradient chains
  std::vector<Buffers> buffers_;
  TaskFlow flow_;
  const SweepPoint* point_ = nullptr;  // the pass being run
  double* lossSums_ = nullptr;         // its loss chain
};

}  // namespace kelvane::internal
