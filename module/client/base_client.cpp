// `BaseClient`, the Python base class of the built-in clients, the type variables used in the
// signatures of clients and results, and the translation of Ctrl-C during a service call.
#include <nanobind/nanobind.h>

#include "bindings.hpp"
#include "libvek/client/client_base.hpp"
#include "libvek/client/polling.hpp"

namespace nb = nanobind;

namespace orvane {

namespace {

// Ctrl-C during a service call reaches Python as KeyboardInterrupt, not as the RuntimeError its
// C++ base would make of it, so that `except Exception` never swallows it.
void TranslateKeyboardInterrupt(const std::exception_ptr& failure, void*) {
    try {
        std::rethrow_exception(failure);
    } catch (const libvek::KeyboardInterrupt&) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
    }
}

}  // namespace

void BindBaseClient(nb::module_& m) {
    nb::register_exception_translator(&TranslateKeyboardInterrupt);

    auto base = nb::class_<libvek::OrvaneClientBase>(m, "BaseClient", "Base class of all clients in the Orvane SDK");
    nb::module_ typing = nb::module_::import_("typing");
    nb::object type_var = typing.attr("TypeVar");
    m.attr("_BaseClient") = type_var("_BaseClient", nb::arg("bound") = base);
    m.attr("_BaseClient_co") = type_var("_BaseClient_co", nb::arg("covariant") = true, nb::arg("bound") = base);
    m.attr("_T") = type_var("_T");
}

}  // namespace orvane
