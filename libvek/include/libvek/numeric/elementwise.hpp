// Element-wise construction of a polynomial array from one input array: every result element is
// a function of the input element at the same index. Large results are built in parallel chunks
// of row-major positions.
#pragma once

#include <cstddef>

#include "libvek/numeric/strided_view.hpp"
#include "libvek/poly/poly_array.hpp"
#include "libvek/runtime/parallel_for.hpp"

namespace libvek {

// A new row-major array of `input`'s shape whose element i is f(input element i). `cost` is the
// work of one element in terms (at least 1), which sizes the parallel split.
template <class T, class F>
PolyArray MapToPolyArray(const StridedView<T>& input, F&& f, std::size_t cost = 1) {
    PolyArray result = CreatePolyArray(input.shape());
    Poly* out = result.data();
    const std::size_t n = result.size();
    const auto chunks = detail::StandardChunkCount(static_cast<std::uint64_t>(n) * (cost ? cost : 1));
    detail::ParallelFor(std::size_t{0}, n, chunks, [&](std::size_t begin, std::size_t end) {
        input.ForEachInRange(begin, end, [&](std::size_t i, T& element) { out[i] = f(element); });
    });
    return result;
}

}  // namespace libvek
