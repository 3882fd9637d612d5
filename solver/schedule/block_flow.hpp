// Internal: a pass over X shared by a team, in which each block of samples
// is read from memory once, by the member that uses it. (The tasks below
// are dense X's; sparse X's are in sparse_flow_tasks.cpp.)
//
// X's samples are cut into blocks (dense: about 512 KiB of X). A member claims a
// whole block (the next one not yet claimed) and:
//   terms(b)        reads the block once, contiguously: its margins, loss
//                   terms and gradient weights, into one of the member's
//                   own sets of buffers (a compact class is converted
//                   there first);
//   gradient(b, r)  then adds the block onto each feature range r of g in
//                   turn, while the block is still in its own cache;
//   loss(b)         and adds the block's loss terms onto the loss sum.
// The edges, which are all the flow promises:
//   gradient(b, r)  after terms(b) and after gradient(b - 1, r);
//   loss(b)         after terms(b) and after loss(b - 1);
//   terms(b')       into a set of buffers after every chain task of the
//                   block the set held last.
// So each feature range and the loss sum is one chain over the blocks in
// order, and within a block over its samples in order: the one-thread
// order, whoever adds what. A range is d / R doubles of g, cheap to hand
// from core to core; the block, the costly thing to move, stays put.
//
// A member has kBlockSlots sets of buffers. It claims its next block once
// the chains are done with its last; but when its block's chain tasks have
// not been ready for ~50 us (a member before it descheduled), it claims
// and reads another block into its other set meanwhile, so that one
// member off its CPU holds the others up by a block at most, not at once.
// A chain task whose block's owner has not taken it ~50 us after it became
// ready (the owner descheduled, or asleep) is taken by another member: the
// same task in the same order, so the same bits. Waits are short spins and
// then sleeps (team.hpp). Member 0, the calling thread, is the only one
// that asks the stop check: when a pass starts, after every task it runs
// and whenever it wakes from a wait. Stopping, or an exception in any task
// or in the check, ends the pass for every member; run() returns (or
// rethrows the first exception) once all have left it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "solver/data_set.hpp"
#include "solver/schedule/step_pass.hpp"
#include "solver/schedule/team.hpp"
#include "solver/stop_check.hpp"

namespace kelvane::internal {

// Sets of buffers each member has (see above).
inline constexpr int kBlockSlots = 2;

inline constexpr std::int64_t kLateNanos = 50'000;

// The work inside the tasks; it knows nothing of threads. Member m's sets
// of buffers are m * kBlockSlots .. m * kBlockSlots + kBlockSlots - 1;
// terms(b, buffers) fills one, and the chain tasks of block b read the one
// its terms filled, whichever member runs them.
class BlockTasks {
 public:
  virtual void terms(std::size_t block, int buffers) = 0;
  // Range `range` of `ranges` (the count is the pass's, see BlockShape).
  virtual void gradient(std::size_t block, int range, int ranges, int buffers) = 0;
  virtual void loss(std::size_t block, int buffers) = 0;

 protected:
  ~BlockTasks() = default;
};

struct BlockShape {
  std::size_t blocks;
  int maxRanges;  // gradient chains at most (no more than the members); 0: no gradient
  bool withLoss;
  // How long a ready chain task waits for its block's owner before another
  // member takes it, and a member's own tasks stay unready before it reads
  // another block meanwhile: by default a few of a dense chain task's
  // lengths (a range of a block from cache takes microseconds), far less
  // than a time slice of the system's.
  std::int64_t lateNanos = kLateNanos;
};

class BlockFlow {
 public:
  // Room for passes of up to maxBlocks blocks and maxRanges ranges.
  BlockFlow(Team& team, std::size_t maxBlocks, int maxRanges);

  // Runs every task of one pass. Returns false when `stop` ended it.
  bool run(const BlockShape& shape, BlockTasks& tasks, const StopCheck& stop);

 private:
  // A chain's state: 2 * (its next block) + 1 while a member holds it; and
  // when it became ready for that block (steady clock, nanoseconds).
  struct alignas(64) Chain {
    std::atomic<std::size_t> state{0};
    std::atomic<std::int64_t> readySince{0};
  };
  struct alignas(64) BlockState {
    std::atomic<int> buffers{-1};               // the set its terms filled
    std::atomic<std::int64_t> termsDoneAt{-1};  // -1: not yet
  };
  // The blocks a member holds (claimed, chains not all past them).
  struct Held {
    std::size_t block[kBlockSlots];
    int buffers[kBlockSlots];
    int count = 0;
  };

  void member(int member);
  bool claimBlock(int member, Held& held);
  bool runReadyChains(int member, Held& held);
  bool takeChain(int chain, std::size_t block, int buffers);
  bool takeOverLateTask(std::int64_t* lateIn);
  void afterTask(int member);
  void wait(int member, unsigned seen, std::int64_t lateIn);

  Team& team_;
  BlockShape shape_{};
  BlockTasks* tasks_ = nullptr;
  const StopCheck* stop_ = nullptr;
  int ranges_ = 0;   // this pass's gradient chains
  int chains_ = 0;   // ranges, and the loss chain when there is one
  int members_ = 0;  // members that take part
  std::unique_ptr<Chain[]> chain_;
  std::unique_ptr<BlockState[]> block_;
  alignas(64) std::atomic<std::size_t> nextBlock_{0};
  alignas(64) std::atomic<std::size_t> tasksLeft_{0};
  std::atomic<bool> abandoned_{false};  // stopped or failed
  bool stopped_ = false;                // member 0 only
  FirstException error_;
};

// A dense X's blocks for a team of `members`: about 512 KiB of X each, as
// read by the chain tasks (elementBytes a entry: 8 where a block is
// converted to doubles, the stored class's size where it is read as
// stored), down to 256 KiB when X is small (so each member gets a few
// blocks), at most pollEntries; a multiple of 16 samples where they can be.
std::vector<std::int64_t> flowBlockStarts(std::int64_t n, std::int64_t d, int members,
                                          std::int64_t pollEntries, std::int64_t rowsAtMost,
                                          std::int64_t elementBytes = 8);

// The gradient ranges of a block flow over d features in blocks of up to
// blockEntries entries (for a sweep, times the vectors a row of its
// settings takes): ranges of at least 16 features and 2^13 of those entries
// of a block, at most `members`, each starting on a multiple of `alignment`
// features.
int blockRanges(std::int64_t d, std::int64_t blockEntries, int members);
std::int64_t blockRangeStart(std::int64_t d, int range, int ranges, std::int64_t alignment);

// The shared form of a pass over X, dense or sparse, for one setting or a
// sweep, on the block flow. The team must outlive it.
std::unique_ptr<StepPass> blockFlowPass(Team& team, const DataSet& data, const PassShape& shape,
                                        std::int64_t pollElements);

// The tasks of that pass alone (with room for `members` members' sets of
// buffers), for tests that run them on a flow of their
// own (with delays, say). run() of the pass is
//   BlockFlow(team, ...).run(blockShape(point), tasks, stop) around point.
class BlockFlowTasks : public BlockTasks {
 public:
  virtual ~BlockFlowTasks() = default;
  virtual BlockShape shapeFor(const StepPoint& point) const = 0;
  // The point the next run's tasks work at, and where their loss chain
  // starts and ends.
  virtual void prepare(const StepPoint& point, double* lossSums) = 0;
  virtual void finish() = 0;
};
std::unique_ptr<BlockFlowTasks> blockFlowTasks(int members, const DataSet& data,
                                               const PassShape& shape, std::int64_t pollElements);

// The pass that runs `tasks` (made for team.size() members) on the team.
std::unique_ptr<StepPass> blockFlowPassOf(Team& team, std::unique_ptr<BlockFlowTasks> tasks);

// Sparse X's tasks (sparse_flow_tasks.cpp), which blockFlowTasks returns
// for it.
std::unique_ptr<BlockFlowTasks> sparseFlowTasks(int members, const DataSet& data,
                                                const PassShape& shape, std::int64_t pollElements);

// lossSums[k] = lossSums[k] + terms[l * stride + k] for l = 0 .. count-1 in
// order, k < settings: a block's loss chain.
void addLossRows(const double* terms, std::int64_t count, std::int64_t settings,
                 std::int64_t stride, double* lossSums);

}  // namespace kelvane::internal
