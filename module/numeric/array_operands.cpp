// Operands of the element-wise operators from Python objects.
#include "numeric/array_operands.hpp"

#include <type_traits>

#include "array/sequence_import.hpp"

namespace nb = nanobind;

namespace orvane {

// Turns Python values into operands for libvek: LoadScalar handles single values, and
// ConvertedOperand and ProductOperandOf handle lists and arrays. LoadScalar tries the exact types
// first and general conversion only when convert is set. It writes either the number or the poly
// field and leaves the other as it was; a false return leaves both untouched and no Python error
// pending.
bool LoadScalar(PyObject* src, bool convert, bool accept_poly, ScalarOperand& out) noexcept {
    if (PyFloat_CheckExact(src)) {
        out.number = PyFloat_AS_DOUBLE(src);
        return true;
    }
    if (PyLong_CheckExact(src)) {
        if (auto i = LoadInt32(src, false)) {
            out.number = *i;
            return true;
        }
    } else if (accept_poly && nb::isinstance<libvek::Poly>(src)) {
        // Borrowed from src, which must outlive the use of out.
        out.poly = nb::inst_ptr<libvek::Poly>(src);
        return true;
    }
    if (!convert) return false;
    const double x = PyFloat_AsDouble(src);
    // -1.0 is also a valid value, so failure needs the error indicator as well.
    if (!(x == -1.0 && PyErr_Occurred())) {
        out.number = x;
        return true;
    }
    // The failed conversion's error is cleared before the integer attempt, which could otherwise
    // mistake it for its own.
    PyErr_Clear();
    auto i = LoadInt32(src, true);
    if (i) out.number = *i;
    return i.has_value();
}

namespace {

libvek::ElementwiseOperand OperandOf(const libvek::PolyArray& array) { return libvek::ViewOf(array); }
template <class T>
libvek::ElementwiseOperand OperandOf(const libvek::SharedArray<T>& array) {
    return libvek::NumberArray(array);
}

}  // namespace

// A list becomes an array of T that the operand keeps; an array is viewed in place.
template <class T, class Array, class ViewOf>
ConvertedOperand ConvertedOperand::Convert(const std::variant<nb::list, Array>& source, ViewOf&& view_of) {
    ConvertedOperand result;
    if (const auto* list = std::get_if<nb::list>(&source)) {
        auto array = nb_range_to_xtarray<T, nb::list>(*list);
        result.operand_ = OperandOf(array);
        // The local array ends with this block; keeping its owner preserves the elements that
        // operand_ refers to.
        result.storage_ = array.owner();
    } else {
        // No storage is kept here, so the caller's array must outlive the operand.
        result.operand_ = view_of(std::get<Array>(source));
    }
    return result;
}

// List elements become polynomials, so a list may mix them with numbers.
ConvertedOperand ConvertedOperand::Of(const ListOrArray& source) {
    return Convert<libvek::Poly>(source, [](const NdArray& a) { return libvek::ToNumberArray(StridedViewOfNdArray(a)); });
}

ConvertedOperand ConvertedOperand::OfBools(const ListOrBoolArray& source) {
    return Convert<bool>(source, [](const BoolNdArray& a) { return libvek::NumberArray(StridedViewOfBoolNdArray(a)); });
}

// Differs from Of only for lists, whose elements must be numbers.
ConvertedOperand ConvertedOperand::OfNumbers(const ListOrArray& source) {
    return Convert<double>(source, [](const NdArray& a) { return libvek::ToNumberArray(StridedViewOfNdArray(a)); });
}

libvek::ElementwiseOperand ProductOperandOf(const NdArray& array) {
    return libvek::ToNumberArray(StridedViewOfNdArray(array));
}

// Brings both kinds to one operand type, so the product bindings need no branch of their own.
libvek::ElementwiseOperand ProductOperandOf(const PolyArrayOrArray& operand) {
    if (const auto* array = std::get_if<libvek::PolyArray*>(&operand)) return libvek::ViewOf(**array);
    return ProductOperandOf(std::get<NdArray>(operand));
}

}  // namespace orvane
