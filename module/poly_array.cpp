// The Python class `PolyArray` and the typing names around it: the broadcast-error translation,
// `N`, `Dim`, `Dim0` to `Dim4`, `_Dim`, `_Ts`, the constructor, the sum with one polynomial or
// number, the text forms and `newaxis`. Item access, shape operations and reductions are
// registered by their own sources, called from here.
//
// The registration order is part of the behaviour: overloads of one name are tried in it.
#include <cstdint>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>
#include <xtensor/xexception.hpp>

#include "bindings.hpp"
#include "docstring.hpp"
#include "integer_args.hpp"
#include "libvek/poly/poly_array.hpp"
#include "libvek/poly/poly_array_create.hpp"
#include "libvek/poly/poly_array_format.hpp"
#include "num_array_import.hpp"
#include "poly_array_bindings.hpp"
#include "poly_array_docs.hpp"
#include "sequence_import.hpp"

namespace libvek {
// Tag types behind the typing names `N` (one axis) and `Dim` (an unknown dimension).
struct Axis {};
struct Dim {};
}  // namespace libvek

namespace orvane {

// The operand of `PolyArray + Poly/float/int`.
struct PolyScalarOperand {
    libvek::PolyScalarVariant value;
};

}  // namespace orvane

namespace nanobind::detail {

// Exact Poly, float and 32-bit int objects in both passes; in the converting pass anything
// float-convertible becomes a double (so big ints and bools do), and failing that an __index__
// integer within 32 bits an int.
template <>
struct type_caster<orvane::PolyScalarOperand> {
    NB_TYPE_CASTER(orvane::PolyScalarOperand, const_name("Poly | float | int"))

    bool from_python(handle src, uint8_t flags, cleanup_list*) noexcept {
        PyObject* object = src.ptr();
        if (PyFloat_CheckExact(object)) {
            value.value = PyFloat_AS_DOUBLE(object);
            return true;
        }
        if (PyLong_CheckExact(object)) {
            if (auto i = orvane::LoadInt32(object, false)) {
                value.value = *i;
                return true;
            }
        } else if (isinstance<libvek::Poly>(src)) {
            value.value = static_cast<const libvek::Poly*>(inst_ptr<libvek::Poly>(src));
            return true;
        }
        if (!(flags & (uint8_t) cast_flags::convert)) return false;
        const double x = PyFloat_AsDouble(object);
        if (!(x == -1.0 && PyErr_Occurred())) {
            value.value = x;
            return true;
        }
        PyErr_Clear();
        auto i = orvane::LoadInt32(object, true);
        if (i) value.value = *i;
        return i.has_value();
    }
};

}  // namespace nanobind::detail

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane {
namespace {

constexpr const char* kBroadcastFailure = "operands could not be broadcast together";

// The constructor argument: a numeric array, a (nested) list or one polynomial, tried in this
// order, first without and then with implicit conversions.
using PolyArraySource = std::variant<NdArray, nb::list, libvek::Poly*>;

void PolyArrayInit(libvek::PolyArray* self, const PolyArraySource& source) {
    std::visit(
        [&](const auto& s) {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, NdArray>) {
                new (self) libvek::PolyArray(libvek::CreatePolyArray(nb_ndarray_to_xtarray(s)));
            } else if constexpr (std::is_same_v<S, nb::list>) {
                new (self) libvek::PolyArray(nb_range_to_xtarray<libvek::Poly, nb::list>(s));
            } else {
                new (self) libvek::PolyArray(libvek::CreatePolyArray(*s));
            }
        },
        source);
}

void TranslateBroadcastError(const std::exception_ptr& failure, void*) {
    try {
        std::rethrow_exception(failure);
    } catch (const xt::broadcast_error&) {
        PyErr_SetString(PyExc_ValueError, kBroadcastFailure);
    }
}

nb::object TupleOf(nb::handle element, std::size_t count) {
    nb::list items;
    for (std::size_t i = 0; i < count; ++i) items.append(element);
    return nb::tuple(items);
}

}  // namespace

void BindPolyArray(nb::module_& m) {
    nb::register_exception_translator(&TranslateBroadcastError);

    // --- typing names ----------------------------------------------------------------------------
    auto axis = nb::class_<libvek::Axis>(
        m, "N",
        "One axis of a PolyArray. It holds no value. The number of the axes in the type argument of PolyArray gives "
        "the dimension of the array, so ``Dim2`` is an alias of ``tuple[N, N]``.");
    nb::class_<libvek::Dim>(m, "Dim", "The dimension of a PolyArray that the type checker cannot know.");
    nb::object tuple_type = nb::borrow(reinterpret_cast<PyObject*>(&PyTuple_Type));
    m.attr("Dim0") = tuple_type[nb::tuple()];
    m.attr("Dim1") = tuple_type[axis];
    m.attr("Dim2") = tuple_type[TupleOf(axis, 2)];
    m.attr("Dim3") = tuple_type[TupleOf(axis, 3)];
    m.attr("Dim4") = tuple_type[TupleOf(axis, 4)];
    m.attr("_Dim") = nb::module_::import_("typing").attr("TypeVar")("_Dim");
    nb::object typing = nb::module_::import_("typing");
    nb::object type_var_tuple = nb::hasattr(typing, "TypeVarTuple")
                                    ? typing.attr("TypeVarTuple")
                                    : nb::module_::import_("typing_extensions").attr("TypeVarTuple");
    m.attr("_Ts") = type_var_tuple("_Ts");

    // --- the class -------------------------------------------------------------------------------
    auto cls = nb::class_<libvek::PolyArray>(
        m, "PolyArray",
        "A NumPy-like multidimensional array of polynomials. Supports indexing, slicing, broadcast-compatible "
        "arithmetic, and utility methods for building optimization expressions.",
        nb::is_generic(), nb::sig("class PolyArray(typing.Generic[_Dim])"));
    cls.attr("__array_priority__") = 10;

    cls.def("__init__", &PolyArrayInit, "object"_a,
            nb::sig("def __init__(self: orvane.PolyArray[Dim], object: ndarray | list | Poly) -> None"));

    // Set directly in the class dict: the name must not be mangled.
    cls.attr("__Dim") = nb::module_::import_("typing").attr("TypeVar")("__Dim");

    // --- arithmetic ------------------------------------------------------------------------------
    cls.def("__add__", [](const libvek::PolyArray& self, const PolyScalarOperand& other) {
        return libvek::PolyArrayAddScalar(self, other.value);
    }, nb::is_operator(), Doc(array_docs::Arithmetic, "orvane.PolyArray[_Dim]"));

    // --- item access, copies, iteration, length, shape operations --------------------------------
    BindPolyArrayIndexing(cls);

    // --- text forms ------------------------------------------------------------------------------
    cls.def("__str__", [](const libvek::PolyArray& self) { return fmt::format("{}", self); })
        .def("__repr__", [](const libvek::PolyArray& self) { return fmt::format("{:r}", self); })
        .def("_repr_latex_", [](const libvek::PolyArray& self) { return fmt::format("$\\displaystyle {:l}$", self); },
             Doc(array_docs::ReprLatex));

    m.attr("newaxis") = nb::none();

    // --- reductions, evaluation, export, and the module function `where` -------------------------
    BindPolyArrayReduction(m, cls);
}

}  // namespace orvane
