// Internal: a sweep's pass over the samples (sweep_pass.hpp's kernels for K
// settings), shared by a team of threads, with the bits of one thread. A
// team of one runs the same schedule with no one to wait for.
//
// The schedule is ThreadedPass's: the samples are taken in blocks small
// enough to stay in cache; each member takes a share of a block's samples
// and stores their loss terms and gradient weights for all K settings (one
// read of their columns from memory), then adds a whole block onto its own
// range of feature rows of the gradient table, samples in increasing order
// (the columns again, now from cache). Member 0 sums the loss terms of each
// setting in increasing order and is the only one to ask the stop check,
// once per block. The gradient half of block b runs with the terms half of
// block b + 1 (two sets of buffers): one barrier per block. A dense X of a
// class other than double is converted by the terms half, each member its
// own share, into the block's buffer of columns, which the gradient half
// reads on one thread; in a team each member converts its feature range of
// the block's columns again, into its own buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <vector>

#include "solver/data_set.hpp"
#include "solver/kernels/sweep_pass.hpp"
#include "solver/schedule/team.hpp"

namespace kelvane::internal {

// What a pass takes: tables of d rows of `stride` doubles (see
// sweep_pass.hpp).
struct SweepPoint {
  bool withLoss;  // the loss sums at W
  const double* W;
  bool withGradient;  // the gradient sums at V, into G
  const double* V;
  double* G;
};

class SweepPass {
 public:
  // pollElements caps a block's entries of X, scaled down for large K so
  // that the stop check is still asked about as often in time.
  SweepPass(Team& team, const DataSet& data, const SweepKernelSet& kernels,
            std::int64_t settings, std::int64_t stride, std::int64_t pollElements);

  // Each setting's loss sum at W into lossSums[0 .. K-1] and the gradient
  // sums at V into G, as point asks. Returns false when `stop` ended it; an
  // exception in any member (or thrown by `stop`) is rethrown here once
  // every member has stopped.
  bool run(const SweepPoint& point, const StopCheck& stop, double* lossSums);

 private:
  struct Buffers {
    std::vector<double> lossTerms, qy;  // a block's rows
    std::vector<std::size_t> splits;    // sparse: where each column enters each feature range
    std::vector<double> columns;  // dense X of a class other than double: the block's, converted
  };

  void blockTerms(int member, std::size_t block, const SweepPoint& point);
  void blockGradient(int member, std::size_t block, const SweepPoint& point);
  void addLossTerms(std::size_t block, double* lossSums);
  std::int64_t sampleShare(int member, std::size_t block) const;
  std::int64_t featureStart(int member) const;
  Buffers& buffersOf(std::size_t block) { return buffers_[block % 2]; }
  void keepFirstError();

  Team& team_;
  DataSet data_;
  SweepKernelSet kernels_;
  std::int64_t settings_;
  std::int64_t stride_;
  std::vector<std::int64_t> blockStarts_;  // blocks + 1 entries, the last n
  Buffers buffers_[2];
  // Dense X of a class other than double, teams of more than one: each
  // member's room for its feature range of a block's columns, converted.
  std::vector<std::vector<double>> rangeColumns_;
  std::mutex errorMutex_;
  std::exception_ptr error_;
};

}  // namespace kelvane::internal
