// The parts of the `PolyArray` registration that live in sources of their own; `BindPolyArray`
// calls them in this order after the class and its constructor exist.
#pragma once

#include <nanobind/nanobind.h>

#include "libvek/array/poly_array.hpp"

namespace orvane {

using PolyArrayClass = nanobind::class_<libvek::PolyArray>;

// The operators in two groups, between which the matrix product takes its place: arithmetic
// (+, -, *, / and their reflected and in-place forms); comparison, unary, logical (&, |, ^),
// power and the conversions to Python numbers.
void BindPolyArrayArithmetic(PolyArrayClass& cls);
void BindPolyArrayLogic(PolyArrayClass& cls);

// The matrix product `@` and its reflected form, registered between the two groups above.
void BindPolyArrayMatMul(PolyArrayClass& cls);

// Item access and assignment, copies, the iterator, length, the shape properties and the shape
// operations (reshape, transpose, swapaxes, diagonal, fill, flatten, ravel, roll, repeat, take,
// nonzero).
void BindPolyArrayIndexing(PolyArrayClass& cls);

// sum, evaluate, decode, substitute, to_list, to_numpy on the class; `where` on the module.
void BindPolyArrayReduction(nanobind::module_& m, PolyArrayClass& cls);

}  // namespace orvane
