// Element-wise selection with numpy broadcasting: where(condition, x, y) takes x's element where
// the condition holds and y's element elsewhere, into a new polynomial array.
//
// Every accepted input arrives in one of two forms per argument, so that one kernel template
// with eight instantiations covers all of them: a condition is an owned bool array (from a
// Python bool or list) or a view of a caller's bool array; an operand is a polynomial array
// (shared, read through its strides) or an owned double array (converted from a numeric array).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <variant>

#include "libvek/numeric/num_array.hpp"
#include "libvek/poly/poly_array.hpp"

namespace libvek {

using WhereConditionVariant = std::variant<SharedArray<bool>, NumArray<bool>>;
using WhereOperandVariant = std::variant<PolyArray, SharedArray<double>>;

// A new row-major array of the given shape; the element count is checked like a polynomial
// array's.
template <class T>
SharedArray<T> CreateOwnedArray(std::span<const std::size_t> shape) {
    const std::size_t n = CheckedArraySize(shape);
    std::shared_ptr<T[]> buffer(new T[n == 0 ? 1 : n]());
    T* data = buffer.get();
    std::vector<std::size_t> extents(shape.begin(), shape.end());
    auto strides = StridedView<T>::RowMajorStrides(extents);
    return SharedArray<T>(std::move(buffer), data, std::move(extents), std::move(strides));
}

// A 0-dimensional polynomial array holding `poly`, moved in.
PolyArray CreatePolyArray(Poly&& poly);

// A row-major double copy of a numeric array, each element converted to double.
SharedArray<double> CreateDoubleArray(const NumArrayVariant& array);

// "()", "(3,)" or "(2,3)".
std::string FormatShape(std::span<const std::size_t> shape);

// The selection. Throws std::invalid_argument "operands could not be broadcast together with
// shapes {} {} {} " (the three shapes as given, in argument order) when they do not broadcast.
// No allocator check is made: elements of different allocators may sit side by side.
PolyArray Where(const WhereConditionVariant& condition, const WhereOperandVariant& x, const WhereOperandVariant& y);

}  // namespace libvek
