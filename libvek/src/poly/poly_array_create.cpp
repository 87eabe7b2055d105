// Arrays from one polynomial and from numeric arrays.
#include "libvek/poly/poly_array_create.hpp"

#include <cstddef>
#include <utility>

#include "libvek/numeric/elementwise.hpp"
#include "libvek/runtime/parallel_for.hpp"

namespace libvek {

PolyArray CreatePolyArray(Poly p) {
    PolyArray result = CreatePolyArray(std::span<const std::size_t>());
    *result.data() = std::move(p);
    return result;
}

PolyArray CreatePolyArray(const NumArrayVariant& array) { return CreatePolyArray(ToNumberArray(array)); }

// Each element is assigned in place; a nonzero constant costs one term-map insertion, which
// dominates, so large arrays are filled in parallel chunks.
PolyArray CreatePolyArray(const NumberArray& array) {
    return MapToPolyArray(array, [](double x) { return Poly(x); });
}

}  // namespace libvek
