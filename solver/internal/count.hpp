// Internal: the loop bound of a count that the caller's int32 fields hold.
#pragma once

#include <cstdint>

namespace kelvane::internal {

// A count of zero or less runs no iteration.
inline std::int64_t countOrZero(std::int32_t count) {
  return count > 0 ? count : 0;
}

}  // namespace kelvane::internal
