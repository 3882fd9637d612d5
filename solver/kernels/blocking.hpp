// Internal: every size that cuts a pass into work beside the kernels that
// do the work: blocks of samples, gradient ranges of features, pieces
// between two questions to the stop check, and the waits of a team. The
// sizes decide only who does what and when, never the order of a sum, so
// that any of them can change without changing a bit. (The kernels' own
// tiles stay in their headers: sample_pass.hpp's kMaxBlockSamples, the
// lanes' widths and accumulators.) One set for every target today; a
// target that wants its own gets its own block here.
#pragma once

#include <cstdint>

namespace kelvane::internal {

// ---- Blocks of samples (block_layout.cpp, *_flow_tasks.cpp)

// A member's sets of buffers: one block in its chains, one read meanwhile
// when those chains are held up by another member.
inline constexpr int kBlockSlots = 2;
// Blocks per member wanted, so that the wave of ranges overlaps the terms.
inline constexpr std::int64_t kBlocksPerMember = 4;
// Dense X: a block's X as its tasks read it (stored bytes for one setting,
// converted doubles for a sweep), 512 KiB: what a member's cache keeps
// while its chain tasks read the block again.
inline constexpr std::int64_t kDenseBlockBytes = std::int64_t{1} << 19;
// Dense X: a block's bytes at least, however small X (or a piece of it):
// below this a block's ranges are too few, or too short, for the hand-offs.
inline constexpr std::int64_t kDenseLeastBlockBytes = std::int64_t{1} << 18;
// Dense X: blocks are whole multiples of the widest kernel's group of samples.
inline constexpr std::int64_t kBlockSampleAlignment = 16;
// Sparse X: a block's entries at most (about 1 MiB of X with its indices).
inline constexpr std::int64_t kSparseBlockEntries = std::int64_t{1} << 16;
// Sparse X: a block's entries at least, else spread so that each member
// gets a few blocks.
inline constexpr std::int64_t kSparseLeastBlockEntries = std::int64_t{1} << 13;
// Sparse X: a block's samples at most: each costs its exp and log calls
// whatever its entries, and its rows of the buffers.
inline constexpr std::int64_t kSparseBlockSamples = std::int64_t{1} << 13;
// Sweeps: doubles per row buffer (loss terms, weights) of a block at most,
// so that a block's rows stay in a core's cache beside its X.
inline constexpr std::int64_t kSweepRowBufferDoubles = std::int64_t{1} << 14;
// Sweeps: the unit (an AVX-512 vector of settings) that a sweep's block and
// range sizes scale by, since a row of K settings costs its vectors.
inline constexpr std::int64_t kSweepLanesPerUnit = 8;

// ---- Gradient ranges of features (block_layout.cpp, sparse_flow_tasks.cpp)

// A range has at least this many features, so that ranges seldom share a
// cache line of g.
inline constexpr std::int64_t kLeastRangeFeatures = 16;
// Dense X: a range of a block holds at least this many entries (64 KiB of
// doubles, a few microseconds from cache): shorter ones would cost more in
// hand-offs than their reads.
inline constexpr std::int64_t kDenseLeastRangeEntries = std::int64_t{1} << 13;
// Sparse X: a range of a block holds at least this many entries: scattered
// reads and writes of g from cache, a few microseconds at this size.
inline constexpr std::int64_t kSparseLeastRangeEntries = std::int64_t{1} << 11;
// Sparse X: the range index's size at most, as a fraction of X's (entries,
// indices and column starts); past it the flow takes fewer ranges.
inline constexpr std::int64_t kSparseIndexShareOfX = 4;
// Sparse X: range boundaries are chosen by about this many entries, in
// runs of whole samples spread evenly over X: contiguous runs, since single
// samples picked far apart cost a cache miss or two each (a millisecond
// for 10^4 of them).
inline constexpr std::int64_t kRangeBoundaryEntries = std::int64_t{1} << 16;
inline constexpr std::int64_t kRangeBoundaryRuns = 16;
// Doubles in a cache line: ranges start on whole lines of g's rows.
inline constexpr std::int64_t kLineDoubles = 8;
// A block's loss chain adds this many settings side by side, so that
// their chains of additions run in registers.
inline constexpr std::int64_t kLossRowChains = 8;

// ---- The shared terms pass (shared_terms_pass.cpp): one setting over
// sparse X whose gradient the block flow would add as one range

// A terms task's share of X, 256 KiB of doubles: half a core's L2, so that
// the block is still in cache (the cores' L2 and the shared L3) when its
// gradient task reads it again, and a task is long (tens of microseconds)
// against taking it.
inline constexpr std::int64_t kSharedTermsShareEntries = std::int64_t{1} << 15;
// Samples per share at most, for sparse X with short columns, where each
// sample's exp and log calls are most of its cost.
inline constexpr std::int64_t kSharedTermsShareSamples = std::int64_t{1} << 11;
// A block holds this many shares at most, however large the team: its one
// gradient chain takes a block at a time, so the blocks must be many for
// it to overlap the terms.
inline constexpr std::int64_t kSharedTermsBlockShares = 4;
// Sample shares start on a multiple of 16 samples.
inline constexpr std::int64_t kShareSampleAlignment = 16;
// Blocks whose terms may be done ahead of their gradient: how far the team
// can run on while one member, descheduled, holds the gradient chain.
inline constexpr int kSharedTermsSlots = 4;

// ---- Pieces on one thread (pass_forms.cpp)

// Sparse X with short columns: samples per piece at most, where each
// sample's exp and log calls are most of its cost.
inline constexpr std::int64_t kSparsePieceSamples = std::int64_t{1} << 14;

// ---- Waits of a team (own_block_claim.cpp, team.cpp)

// How long a ready chain task waits for its block's owner before another
// member takes it, and a member's own tasks stay unready before it reads
// another block meanwhile: a few of a dense chain task's lengths (a range
// of a block from cache takes microseconds), far less than a time slice of
// the system's.
inline constexpr std::int64_t kLateNanos = 50'000;
// The range of how long a member spins for progress before it sleeps, and
// where it starts: about what waking a sleeping thread costs, so that a
// wait that would end soon does not pay for a wake-up, and one that would
// not gives its core back within microseconds.
inline constexpr int kShortestSpinMicros = 4;
inline constexpr int kFirstSpinMicros = 16;
inline constexpr int kLongestSpinMicros = 64;
// How long a wait spins at least when the job's members are no more than
// the CPUs other programs leave free: a member then has a CPU of its own,
// so spinning through the gaps between a job's tasks (tens to hundreds of
// microseconds) takes a CPU from nobody, and saves a wake-up through the
// kernel per task, which costs as much as a short task.
inline constexpr int kQuietSpinMicros = 400;

}  // namespace kelvane::internal
