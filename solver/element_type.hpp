// The classes a data matrix may be stored in. The solver reads X in its own
// class and converts each element to double as it is loaded: every value of
// these classes is exact in double (24-bit and smaller significands, 32-bit
// and smaller integers), and all arithmetic is double, so a run on X of any
// class gives the bits of the run on the same values stored as double.
// 64-bit integers are left out because their values need not be exact.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvane {

enum class ElementType : std::uint8_t {
  Double,
  Single,  // IEEE binary32 (float)
  Int8,
  UInt8,
  Int16,
  UInt16,
  Int32,
  UInt32,
  Logical,  // one byte per element, 0 or 1
};

inline constexpr int kElementTypeCount = 9;

// Bytes per element.
constexpr std::size_t elementSize(ElementType type) {
  switch (type) {
    case ElementType::Double: return 8;
    case ElementType::Single:
    case ElementType::Int32:
    case ElementType::UInt32: return 4;
    case ElementType::Int16:
    case ElementType::UInt16: return 2;
    case ElementType::Int8:
    case ElementType::UInt8:
    case ElementType::Logical: return 1;
  }
  return 8;
}

// out[k] = the value of element k of `data` (of class `type`), for k < count.
void copyAsDouble(ElementType type, const void* data, std::size_t count,
                  double* out);

}  // namespace kelvane
