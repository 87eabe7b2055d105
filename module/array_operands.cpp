// Operands of the element-wise operators from Python objects.
#include "array_operands.hpp"

#include <type_traits>

#include "sequence_import.hpp"

namespace nb = nanobind;

namespace orvane {

namespace detail {

// Python operands are sorted here into the few forms the operators compute with. LoadScalar
// settles a single object as a number or as a pointer to the Poly inside it, and the
// ConvertedOperand factories turn a list or an array into operand_. A list is first imported into
// a member of the result, and operand_ is built from that member; an array is converted directly.
// The pointer from LoadScalar borrows from src, so src must outlive the use of out.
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
        out.poly = nb::inst_ptr<libvek::Poly>(src);
        return true;
    }
    if (!convert) return false;
    const double x = PyFloat_AsDouble(src);
    if (!(x == -1.0 && PyErr_Occurred())) {
        out.number = x;
        return true;
    }
    PyErr_Clear();
    auto i = LoadInt32(src, true);
    if (i) out.number = *i;
    return i.has_value();
}

}  // namespace detail

ConvertedOperand ConvertedOperand::Of(const ListOrArray& source) {
    ConvertedOperand result;
    if (const auto* list = std::get_if<nb::list>(&source)) {
        // polys_ is filled before the next line dereferences it, and it stays in the result
        // because operand_ is made as a view of it.
        result.polys_.emplace(nb_range_to_xtarray<libvek::Poly, nb::list>(*list));
        result.operand_ = libvek::ViewOf(*result.polys_);
    } else {
        result.operand_ = libvek::ToNumberArray(nb_ndarray_to_xtarray(std::get<NdArray>(source)));
    }
    return result;
}

ConvertedOperand ConvertedOperand::OfBools(const ListOrBoolArray& source) {
    ConvertedOperand result;
    if (const auto* list = std::get_if<nb::list>(&source)) {
        // List items are read as bool here, while Of reads the items of a list as Poly.
        result.bools_.emplace(nb_range_to_xtarray<bool, nb::list>(*list));
        result.operand_ = libvek::NumberArray(*result.bools_);
    } else {
        result.operand_ = libvek::NumberArray(nb_bool_ndarray_to_xtarray(std::get<BoolNdArray>(source)));
    }
    return result;
}

ConvertedOperand ConvertedOperand::OfNumbers(const ListOrArray& source) {
    ConvertedOperand result;
    if (const auto* list = std::get_if<nb::list>(&source)) {
        // Items are read as double, so this factory builds no Poly for a list of plain numbers.
        result.numbers_.emplace(nb_range_to_xtarray<double, nb::list>(*list));
        result.operand_ = libvek::NumberArray(*result.numbers_);
    } else {
        result.operand_ = libvek::ToNumberArray(nb_ndarray_to_xtarray(std::get<NdArray>(source)));
    }
    return result;
}

}  // namespace orvane
