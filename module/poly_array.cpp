// The Python class `PolyArray`: an n-dimensional array of polynomials over a shared buffer.
#include <cstdint>
#include <vector>

#include <nanobind/nanobind.h>

#include "bindings.hpp"
#include "docstring.hpp"
#include "libvek/poly/poly_array.hpp"

namespace nb = nanobind;

namespace orvane {
namespace {

const nb::docstring ToListDoc{
    .summary = "Convert the polynomial array to nested Python lists.",
    .description = "For 0D arrays, return the scalar polynomial itself.",
    .args = {"self"},
    .returns = "Nested representation of elements, or the scalar polynomial itself for 0D arrays.",
};

// Nested lists in the row-major order of the logical index; an axis of length 0 anywhere gives
// the empty list.
nb::object ToList(const libvek::PolyArray& array) {
    if (array.dimension() == 0) return nb::cast(libvek::Poly(*array.data()));
    if (array.size() == 0) return nb::list();
    const auto& shape = array.shape();
    const auto& strides = array.strides();
    auto build = [&](auto&& self, std::size_t axis, const libvek::Poly* base) -> nb::object {
        nb::list out;
        for (std::size_t i = 0; i < shape[axis]; ++i) {
            const libvek::Poly* element = base + static_cast<std::ptrdiff_t>(i) * strides[axis];
            if (axis + 1 == shape.size()) {
                out.append(nb::cast(libvek::Poly(*element)));
            } else {
                out.append(self(self, axis + 1, element));
            }
        }
        return out;
    };
    return build(build, 0, array.data());
}

}  // namespace

void BindPolyArray(nb::module_& m) {
    auto cls = nb::class_<libvek::PolyArray>(m, "PolyArray", "An n-dimensional array of polynomials.");
    cls.attr("__array_priority__") = 10;
    cls.def("to_list", &ToList, nb::sig("def to_list(self) -> Poly | list"), Doc(ToListDoc))
        .def("tolist", &ToList, nb::sig("def tolist(self) -> Poly | list"),
             Doc(nb::docstring{.summary = "alias of :meth:`~orvane.PolyArray.to_list`"}));
}

}  // namespace orvane
