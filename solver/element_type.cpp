/*
 * Widens a stored array to doubles through one loop instantiated per element type.
 */
#include "solver/element_type.hpp"

#include "solver/internal/element_access.hpp"

namespace kelvane {

void copyAsDouble(ElementType type, const void* data, std::size_t count,
                  double* out) {
  // The class is switched on once, outside the loop; Logical shares the uint8 instantiation.
  internal::visitElementType(type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* elements = static_cast<const T*>(data);
    for (std::size_t k = 0; k < count; ++k) out[k] = static_cast<double>(elements[k]);
  });
}

}  // namespace kelvane
