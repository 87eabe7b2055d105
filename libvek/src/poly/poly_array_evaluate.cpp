// Evaluation over polynomial arrays.
#include "libvek/poly/poly_array_evaluate.hpp"

#include <stdexcept>

#include "libvek/poly/evaluate.hpp"

namespace libvek {
namespace {

// Compares the two allocators by pointer and throws only when both are set and differ. If either
// one is null the element passes, so values given without an allocator are accepted for elements
// of any allocator.
void CheckElementAllocator(const std::shared_ptr<VariableAllocator>& values_allocator, const Poly& element) {
    if (values_allocator && element.allocator && values_allocator != element.allocator)
        throw std::invalid_argument(detail::DifferentAllocatorMessage);
}

}  // namespace

std::vector<double> EvaluatePolyArray(const PolyArray& array, std::span<const double> values,
                                      const std::shared_ptr<VariableAllocator>& values_allocator,
                                      std::optional<double> default_value) {
    std::vector<double> result(array.size());
    array.ForEachInRange(0, array.size(), [&](std::size_t i, const Poly& element) {
        CheckElementAllocator(values_allocator, element);
        // Each element is written to the slot of its own flat index, so the returned vector
        // follows the array's flat order and carries no shape.
        result[i] = EvaluatePoly(element, values, default_value);
    });
    return result;
}

PolyArray EvaluatePolyArrayPartially(const PolyArray& array, std::span<const double> values,
                                     const std::shared_ptr<VariableAllocator>& values_allocator) {
    PolyArray result = CreatePolyArray(array.shape());
    Poly* out = result.data();
    array.ForEachInRange(0, array.size(), [&](std::size_t i, const Poly& element) {
        // A mismatch at any element throws out of the whole call, and the partly filled result is
        // dropped with it.
        CheckElementAllocator(values_allocator, element);
        out[i] = EvaluatePolyPartially(element, values);
    });
    return result;
}

}  // namespace libvek
