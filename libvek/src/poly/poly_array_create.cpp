// Arrays from one polynomial and from numeric arrays, and the array-plus-scalar sum.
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

PolyArray CreatePolyArray(const NumArrayVariant& array) {
    return std::visit(
        [](const auto& view) {
            PolyArray result = CreatePolyArray(view.shape());
            Poly* out = result.data();
            // Each element is assigned in place; a nonzero constant costs one term-map insertion,
            // which dominates, so large arrays are filled in parallel chunks.
            const std::size_t n = result.size();
            detail::ParallelFor(std::size_t{0}, n, detail::StandardChunkCount(n), [&](std::size_t begin, std::size_t end) {
                view.ForEachInRange(begin, end, [&](std::size_t i, const auto& x) { out[i] = static_cast<double>(x); });
            });
            return result;
        },
        array);
}

PolyArray PolyArrayAddScalar(const PolyArray& array, const PolyScalarVariant& operand) {
    return std::visit(
        [&](const auto& value) {
            using V = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<V, const Poly*>) {
                const Poly& p = *value;
                return MapToPolyArray(array, [&](const Poly& element) { return element + p; }, p.size() + 1);
            } else {
                const double x = static_cast<double>(value);
                return MapToPolyArray(array, [x](const Poly& element) {
                    Poly r = element;
                    r += x;
                    return r;
                });
            }
        },
        operand);
}

}  // namespace libvek
