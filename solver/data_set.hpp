// The inputs of a run grouped: the data set as the caller holds it (a dense
// or a sparse view, never copied), the run's settings, and its options.
#pragma once

#include <cstddef>
#include <cstdint>

#include "solver/element_type.hpp"
#include "solver/history_sink.hpp"
#include "solver/step_observer.hpp"
#include "solver/stop_check.hpp"

namespace kelvane {

// Sparse X in compressed columns, one sample a column.
struct SparseSamples {
  const std::size_t* columnStarts;  // n + 1 offsets; column i is [starts[i], starts[i+1])
  const std::size_t* rowIndices;    // feature of each stored entry, increasing within a column
  const void* values;               // value of each stored entry, of class valueType
  ElementType valueType = ElementType::Double;
};

// n samples of d features with their labels. Exactly one of X and sparse is
// set: X for a dense d*n column-major matrix of class xType, sparse for
// compressed columns (whose values carry their own class).
struct DataSet {
  const void* X = nullptr;
  const SparseSamples* sparse = nullptr;
  const double* y = nullptr;  // n labels
  std::int32_t n = 0;
  std::int32_t d = 0;
  ElementType xType = ElementType::Double;
};

struct Settings {
  double lambda = 0.0;  // penalty weight
  double eta = 0.0;     // step size
  double beta = 0.0;    // momentum factor
  double T = 0.0;       // steps: a whole number in [0, 2^31 - 1]
};

// The most threads a run may use. Results are the same bits for any count;
// a run uses fewer when its steps are too small to gain (threadsFor,
// solver/schedule/thread_budget.hpp, has every rule).
inline constexpr int kMaxThreads = 1024;

struct RunOptions {
  int maxThreads = 1;                // 1 .. kMaxThreads
  StopCheck stop;                    // asked by the calling thread only
  StepObserver* observer = nullptr;  // told of every iterate, if set
  // With a null history argument: the history goes here, row by row
  // (history_sink.hpp), its objectives evaluated as with a history.
  HistorySink* historySink = nullptr;
};

}  // namespace kelvane
