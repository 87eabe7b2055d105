// The Python class `PolyArray` and the typing names around it: the broadcast-error translation,
// `N`, `Dim`, `Dim0` to `Dim4`, `_Dim`, `_Ts`, the constructor, the text forms and `newaxis`.
// Operators, item access, shape operations and reductions are registered by their own sources,
// called from here.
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

#include "array/num_array_import.hpp"
#include "array/sequence_import.hpp"
#include "bindings.hpp"
#include "docstring.hpp"
#include "libvek/array/poly_array.hpp"
#include "libvek/array/poly_array_create.hpp"
#include "libvek/array/poly_array_format.hpp"
#include "libvek/numeric/broadcast.hpp"
#include "poly_array_bindings.hpp"
#include "poly_array_docs.hpp"

namespace libvek {
// Tag types behind the typing names `N` (one axis) and `Dim` (an unknown dimension).
struct Axis {};
struct Dim {};
}  // namespace libvek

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
                new (self) libvek::PolyArray(libvek::CreatePolyArray(StridedViewOfNdArray(s)));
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
    } catch (const libvek::BroadcastError&) {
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

    // --- operators: arithmetic, @, comparison, unary, logical, power; number conversions ---------
    BindPolyArrayArithmetic(cls);
    BindPolyArrayMatMul(cls);
    BindPolyArrayLogic(cls);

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
