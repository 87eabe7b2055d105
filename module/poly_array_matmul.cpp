// The matrix product operators of `PolyArray`: `@` with a PolyArray or a numpy array of any
// element type on the right, and `__rmatmul__`, through which `ndarray @ PolyArray` arrives (the
// class's `__array_priority__` makes numpy leave the operator to it). No in-place form exists:
// `a @= b` rebinds `a` to a new result.
#include <variant>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/variant.h>

#include "array_operands.hpp"
#include "docstring.hpp"
#include "libvek/numeric/matmul.hpp"
#include "poly_array_bindings.hpp"
#include "poly_array_docs.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane {

void BindPolyArrayMatMul(PolyArrayClass& cls) {
    using libvek::PolyArray;
    cls.def("__matmul__", [](const PolyArray& self, const PolyArrayOrArray& other) {
           return libvek::MatMul(libvek::ViewOf(self), ProductOperandOf(other));
       }, nb::is_operator(),
            nb::sig("def __matmul__(self, arg: orvane.PolyArray | ndarray) -> orvane.Poly | orvane.PolyArray[Dim]"),
            Doc(array_docs::MatrixProduct))
        .def("__rmatmul__", [](const PolyArray& self, const PolyArrayOrArray& arg) {
            return libvek::MatMul(ProductOperandOf(arg), libvek::ViewOf(self));
        }, "arg"_a, nb::is_operator(),
             nb::sig("def __rmatmul__(self, arg: NDArray | orvane.PolyArray) -> orvane.Poly | orvane.PolyArray[Dim]"),
             Doc(array_docs::MatrixProduct));
}

}  // namespace orvane
