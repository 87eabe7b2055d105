// Substitution over polynomial arrays.
#include "libvek/poly/poly_array_substitute.hpp"

#include <stdexcept>

namespace libvek {
namespace {

// Holds the loop and the allocator check for both kinds of substitution; the callable maps one
// polynomial to its replacement. An element is checked before the callable sees it, and the result
// is a new array of the same shape.
template <class F>
PolyArray SubstituteEach(const PolyArray& array, const std::shared_ptr<VariableAllocator>& keys, F&& substitute) {
    PolyArray result = CreatePolyArray(array.shape());
    Poly* out = result.data();
    array.ForEachInRange(0, array.size(), [&](std::size_t i, const Poly& element) {
        if (keys && element.allocator && keys != element.allocator)
            throw std::invalid_argument(detail::DifferentAllocatorMessage);
        out[i] = substitute(element);
    });
    return result;
}

}  // namespace

PolyArray SubstituteValues(const PolyArray& array, const ValueTable& values,
                           const std::shared_ptr<VariableAllocator>& keys) {
    // The inner call passes a single Poly, so it resolves to the overload for one polynomial, not
    // back to this one.
    return SubstituteEach(array, keys, [&](const Poly& element) { return SubstituteValues(element, values); });
}

PolyArray Substitute(const PolyArray& array, const PolyTable& polys, const std::shared_ptr<VariableAllocator>& keys) {
    return SubstituteEach(array, keys, [&](const Poly& element) { return Substitute(element, polys); });
}

}  // namespace libvek
