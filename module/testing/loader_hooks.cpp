// Test hooks of the file formats (test builds only): the penalty formulation of a constraint,
// which Python does not show, the QPLIB text of a model written to memory, and whether a polynomial
// is held in the sparse quadratic form.
#ifdef ORVANE_TEST_HOOKS

#include <memory>
#include <string>

#include <fmt/format.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>

#include "libvek/constraint/constraint.hpp"
#include "libvek/loader/qplib_writer.hpp"
#include "libvek/model/model.hpp"
#include "libvek/poly/poly.hpp"
#include "testing_hooks.hpp"

namespace nb = nanobind;

namespace orvane {

void BindLoaderTesting(nb::module_& t) {
    t.def("constraint_formulation", [](const std::shared_ptr<libvek::Constraint>& constraint) {
        return fmt::format("{}", constraint->Formulation());
    });
    t.def("qplib_text", &libvek::loader::qplib::QplibText);
    t.def("has_sparse_form", [](const libvek::Poly& poly) { return poly.sparse_form != nullptr; });
}

}  // namespace orvane

#endif
