// Internal: where a run records row t of its history, F_k(w_t) for each
// setting k: entry k * column + t of the caller's (T+1)-by-K array, or entry
// k of the place a HistorySink gives for the row.
#pragma once

#include <cstdint>

#include "solver/history_sink.hpp"

namespace kelvane::internal {

class HistoryRows {
 public:
  HistoryRows(double* history, std::int64_t column, HistorySink* sink)
      : history_(history), column_(column), sink_(history == nullptr ? sink : nullptr) {}

  // Whether the run keeps a history (and so evaluates its objectives).
  bool kept() const { return history_ != nullptr || sink_ != nullptr; }
  // Row t's first entry; setting k's is at(t)[k * stride()].
  double* at(std::int32_t t) const { return sink_ != nullptr ? sink_->row(t) : history_ + t; }
  std::int64_t stride() const { return sink_ != nullptr ? 1 : column_; }

 private:
  double* history_;
  std::int64_t column_;
  HistorySink* sink_;
};

}  // namespace kelvane::internal
