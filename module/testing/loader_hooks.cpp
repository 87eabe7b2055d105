// Test hooks of the file formats (test builds only): the penalty formulation of a constraint,
// which Python does not show, and the QPLIB text of a model written to memory.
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
#include "testing_hooks.hpp"

namespace nb = nanobind;

namespace orvane {

void BindLoaderTesting(nb::module_& t) {
    t.def("constraint_formulation", [](const std::shared_ptr<libvek::Constraint>& constraint) {
        return fmt::format("{}", constraint->Formulation());
    });
    t.def("qplib_text", &libvek::loader::qplib::QplibText);
}

}  // namespace orvane

#endif
