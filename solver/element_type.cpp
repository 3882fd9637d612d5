#include "solver/element_type.hpp"

#include <cstdint>

namespace kelvane {
namespace {

template <class T>
void copyElements(const void* data, std::size_t count, double* out) {
  const T* elements = static_cast<const T*>(data);
  for (std::size_t k = 0; k < count; ++k) out[k] = static_cast<double>(elements[k]);
}

}  // namespace

// The solver's own code reads each class through internal/element_access.hpp;
// this file stands below it, beside the classes, with the same types.
void copyAsDouble(ElementType type, const void* data, std::size_t count,
                  double* out) {
  switch (type) {
    case ElementType::Single: return copyElements<float>(data, count, out);
    case ElementType::Int8: return copyElements<std::int8_t>(data, count, out);
    case ElementType::UInt8:
    case ElementType::Logical: return copyElements<std::uint8_t>(data, count, out);
    case ElementType::Int16: return copyElements<std::int16_t>(data, count, out);
    case ElementType::UInt16: return copyElements<std::uint16_t>(data, count, out);
    case ElementType::Int32: return copyElements<std::int32_t>(data, count, out);
    case ElementType::UInt32: return copyElements<std::uint32_t>(data, count, out);
    case ElementType::Double: break;
  }
  copyElements<double>(data, count, out);
}

}  // namespace kelvane
