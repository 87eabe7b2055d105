// The docstring machinery's access to nanobind's private layout of function objects: the only
// source that reads nanobind's private headers (see nanobind_adapter.hpp for what to re-check on
// an upgrade).
#include "nanobind_adapter.hpp"

#include "nb_internals.h"

namespace nb = nanobind;

namespace orvane::function_objects {
namespace {

getattrofunc runtime_function_getattro = nullptr;
getattrofunc runtime_method_getattro = nullptr;
getattrofunc runtime_bound_method_getattro = nullptr;

const nb::detail::func_data& Overload(PyObject* function, std::size_t index) noexcept {
    return nb::detail::nb_func_data(function)[index];
}

void ReplaceDocDescriptor(PyTypeObject* type, PyGetSetDef* getset) {
    nb::object descriptor = nb::steal(PyDescr_NewGetSet(type, getset));
    if (!descriptor.is_valid()) nb::raise_python_error();
    nb::object dict = nb::steal(PyType_GetDict(type));
    if (PyDict_SetItemString(dict.ptr(), "__doc__", descriptor.ptr()) != 0) nb::raise_python_error();
    PyType_Modified(type);
}

}  // namespace

std::size_t OverloadCount(PyObject* function) noexcept { return static_cast<std::size_t>(Py_SIZE(function)); }

bool HasDoc(PyObject* function, std::size_t index) noexcept {
    return (Overload(function, index).flags & (uint32_t) nb::detail::func_flags::has_doc) != 0;
}

const char* DocText(PyObject* function, std::size_t index) noexcept { return Overload(function, index).doc; }

const char* Name(PyObject* function) noexcept { return Overload(function, 0).name; }

bool IsFunction(nb::handle h) noexcept {
    const auto* internals = nb::detail::internals;
    return h.is_valid() && (Py_TYPE(h.ptr()) == internals->nb_func || Py_TYPE(h.ptr()) == internals->nb_method);
}

PyObject* BoundFunction(PyObject* bound_method) noexcept {
    return (PyObject*) ((nb::detail::nb_bound_method*) bound_method)->func;
}

void ReplaceDocLookup(getattrofunc function_getattro, getattrofunc bound_method_getattro, PyGetSetDef* function_doc,
                      PyGetSetDef* bound_method_doc) {
    if (runtime_function_getattro != nullptr) return;
    auto* internals = nb::detail::internals;
    runtime_function_getattro = internals->nb_func->tp_getattro;
    runtime_method_getattro = internals->nb_method->tp_getattro;
    runtime_bound_method_getattro = internals->nb_bound_method->tp_getattro;
    internals->nb_func->tp_getattro = function_getattro;
    internals->nb_method->tp_getattro = function_getattro;
    internals->nb_bound_method->tp_getattro = bound_method_getattro;
    ReplaceDocDescriptor(internals->nb_func, function_doc);
    ReplaceDocDescriptor(internals->nb_method, function_doc);
    ReplaceDocDescriptor(internals->nb_bound_method, bound_method_doc);
}

getattrofunc RuntimeGetattro(PyObject* function) noexcept {
    return Py_TYPE(function) == nb::detail::internals->nb_method ? runtime_method_getattro : runtime_function_getattro;
}

getattrofunc RuntimeBoundMethodGetattro() noexcept { return runtime_bound_method_getattro; }

}  // namespace orvane::function_objects
