// A history that the caller grows as the run goes, instead of handing the
// run T + 1 rows from the start: for a run that its observer may end long
// before T (run until converged), whose history would otherwise be sized by
// T rather than by the steps taken.
//
// The run asks for row t's place just before it records the objectives of
// w_t, on the calling thread, for t = 0, 1, ... in order (a fractional T
// asks for its last row twice: the final objective overwrites it), and
// writes F_k(w_t) to row(t)[k] for each of its K settings. The place need
// hold only until the next call. row may throw (std::bad_alloc when the
// history cannot grow): the run ends, releasing all it holds.
#pragma once

#include <cstdint>

namespace kelvane {

class HistorySink {
 public:
  virtual double* row(std::int32_t t) = 0;

 protected:
  ~HistorySink() = default;
};

}  // namespace kelvane
