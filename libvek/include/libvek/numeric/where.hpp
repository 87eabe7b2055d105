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

#include "libvek/array/num_array.hpp"
#include "libvek/array/poly_array.hpp"
#include "libvek/array/poly_array_create.hpp"

namespace libvek {

using WhereConditionVariant = std::variant<SharedArray<bool>, NumArray<bool>>;
using WhereOperandVariant = std::variant<PolyArray, SharedArray<double>>;

// A row-major double copy of a numeric array, each element converted to double.
SharedArray<double> CreateDoubleArray(const NumArrayVariant& array);

// "()", "(3,)" or "(2,3)".
std::string FormatShape(std::span<const std::size_t> shape);

// The selection. Throws std::invalid_argument "operands could not be broadcast together with
// shapes {} {} {} " (the three shapes as given, in argument order) when they do not broadcast.
// No allocator check is made: elements of different allocators may sit side by side.
PolyArray Where(const WhereConditionVariant& condition, const WhereOperandVariant& x, const WhereOperandVariant& y);

}  // namespace libvek
