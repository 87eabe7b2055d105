// The operands of the element-wise operators of `PolyArray` and of `Poly` with numpy arrays, as
// Python hands them over: the argument casters of one polynomial or number, of one number, of
// exactly `True` or `False`, and the conversion of lists and numpy arrays into operands of the
// element-wise engine (libvek/numeric/elementwise.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/variant.h>

#include "array/num_array_import.hpp"
#include "integer_args.hpp"
#include "libvek/array/poly_array.hpp"
#include "libvek/numeric/elementwise.hpp"

namespace orvane {

// One polynomial or one number. A number is held here, so the operand that refers to it is
// valid while the argument is.
struct ScalarOperand {
    const libvek::Poly* poly = nullptr;
    double number = 0.0;

    libvek::ElementwiseOperand Operand() const {
        if (poly) return libvek::ViewOf(*poly);
        return libvek::NumberArray::Scalar(number);
    }
};

// The operand "Poly | float | int": a Poly, an exact float, or an exact int within 32 bits in
// both passes; in the converting pass anything float-convertible (bools, big ints, numpy
// numbers) and last an `__index__` integer within 32 bits. No conversion into Poly exists.
struct PolyScalarOperand : ScalarOperand {};
// The operand "float | int": the same rule without the Poly alternative.
struct NumberScalarOperand : ScalarOperand {};

// Exactly the objects True and False (no ints, no numpy booleans).
struct StrictBool {
    bool value = false;
};

// "list | ndarray": a list (or list subclass) or any array the runtime imports.
using ListOrArray = std::variant<nanobind::list, NdArray>;
// "list | ndarray[dtype=bool]": a list of booleans or a bool array; in the converting pass the
// runtime has the array's library convert other element types to bool.
using ListOrBoolArray = std::variant<nanobind::list, BoolNdArray>;

// What an operand converted from a list or array refers to, kept for the call.
class ConvertedOperand {
public:
    // A list of polynomials and numbers, or a numeric array of any element type.
    static ConvertedOperand Of(const ListOrArray& source);
    // A list of exactly True and False, or a bool array.
    static ConvertedOperand OfBools(const ListOrBoolArray& source);
    // A list of numbers, or a numeric array (divisors).
    static ConvertedOperand OfNumbers(const ListOrArray& source);

    const libvek::ElementwiseOperand& operand() const noexcept { return operand_; }

private:
    ConvertedOperand() = default;

    template <class T, class Array, class ViewOf>
    static ConvertedOperand Convert(const std::variant<nanobind::list, Array>& source, ViewOf&& view_of);

    std::shared_ptr<void> storage_;  // the elements of a converted list
    libvek::ElementwiseOperand operand_;
};

// An operand of a matrix or dot product: a PolyArray where it lies, or any array the runtime
// imports, viewed in place whatever its element type (the array's conversion errors propagate).
using PolyArrayOrArray = std::variant<libvek::PolyArray*, NdArray>;
libvek::ElementwiseOperand ProductOperandOf(const NdArray& array);
libvek::ElementwiseOperand ProductOperandOf(const PolyArrayOrArray& operand);

// `own op other`, or `other op own` when reflected.
inline libvek::PolyArray Combine(libvek::ElementwiseOp op, const libvek::ElementwiseOperand& own,
                                 const libvek::ElementwiseOperand& other, bool reflected) {
    return reflected ? libvek::EvaluateToPolyArray(op, other, own) : libvek::EvaluateToPolyArray(op, own, other);
}

// A float, an int that fits 32 bits or (with `accept_poly`) a Poly; with `convert` also anything
// that converts to a float or an int. False when `src` is none of these.
bool LoadScalar(PyObject* src, bool convert, bool accept_poly, ScalarOperand& out) noexcept;

}  // namespace orvane

namespace nanobind::detail {

template <>
struct type_caster<orvane::PolyScalarOperand> {
    NB_TYPE_CASTER(orvane::PolyScalarOperand, const_name("Poly | float | int"))
    bool from_python(handle src, uint8_t flags, cleanup_list*) noexcept {
        return orvane::LoadScalar(src.ptr(), flags & (uint8_t) cast_flags::convert, true, value);
    }
};

template <>
struct type_caster<orvane::NumberScalarOperand> {
    NB_TYPE_CASTER(orvane::NumberScalarOperand, const_name("float | int"))
    bool from_python(handle src, uint8_t flags, cleanup_list*) noexcept {
        return orvane::LoadScalar(src.ptr(), flags & (uint8_t) cast_flags::convert, false, value);
    }
};

template <>
struct type_caster<orvane::StrictBool> {
    NB_TYPE_CASTER(orvane::StrictBool, const_name("bool"))
    bool from_python(handle src, uint8_t, cleanup_list*) noexcept {
        if (src.ptr() != Py_True && src.ptr() != Py_False) return false;
        value.value = src.ptr() == Py_True;
        return true;
    }
};

}  // namespace nanobind::detail
