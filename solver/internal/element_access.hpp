// Internal: the C++ type each element class is read as, and the one switch
// from a class to code written for that type. Logical elements are read as
// unsigned bytes (hosts store them as one byte holding 0 or 1), so they share
// the uint8 code.
#pragma once

#include <cstdint>

#include "solver/element_type.hpp"

namespace kelvane::internal {

template <ElementType> struct StoredAs;
template <> struct StoredAs<ElementType::Double> { using type = double; };
template <> struct StoredAs<ElementType::Single> { using type = float; };
template <> struct StoredAs<ElementType::Int8> { using type = std::int8_t; };
template <> struct StoredAs<ElementType::UInt8> { using type = std::uint8_t; };
template <> struct StoredAs<ElementType::Int16> { using type = std::int16_t; };
template <> struct StoredAs<ElementType::UInt16> { using type = std::uint16_t; };
template <> struct StoredAs<ElementType::Int32> { using type = std::int32_t; };
template <> struct StoredAs<ElementType::UInt32> { using type = std::uint32_t; };
template <> struct StoredAs<ElementType::Logical> { using type = std::uint8_t; };

template <class T>
struct ElementTag {
  using type = T;
};

// f(ElementTag<T>{}) with T the type that elements of `type` are read as.
template <class F>
decltype(auto) visitElementType(ElementType type, F&& f) {
  switch (type) {
    case ElementType::Single: return f(ElementTag<float>{});
    case ElementType::Int8: return f(ElementTag<std::int8_t>{});
    case ElementType::UInt8:
    case ElementType::Logical: return f(ElementTag<std::uint8_t>{});
    case ElementType::Int16: return f(ElementTag<std::int16_t>{});
    case ElementType::UInt16: return f(ElementTag<std::uint16_t>{});
    case ElementType::Int32: return f(ElementTag<std::int32_t>{});
    case ElementType::UInt32: return f(ElementTag<std::uint32_t>{});
    case ElementType::Double: break;
  }
  return f(ElementTag<double>{});
}

// The address of element `index` of an array of class `type`.
inline const void* elementAt(const void* data, ElementType type, std::int64_t index) {
  return static_cast<const char*>(data) +
         index * static_cast<std::int64_t>(elementSize(type));
}

}  // namespace kelvane::internal
