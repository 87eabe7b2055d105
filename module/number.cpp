// The number rule shared by the operators of the polynomial classes.
#include "number.hpp"

namespace orvane {

PyObject* NumpyScalarType() noexcept {
    static PyObject* cached = nullptr;  // kept for the life of the process
    if (cached) return cached;
    static PyObject* numpy_name = PyUnicode_InternFromString("numpy");
    if (!numpy_name) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject* numpy = PyImport_GetModule(numpy_name);
    if (!numpy) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject* generic = PyObject_GetAttrString(numpy, "generic");
    Py_DECREF(numpy);
    if (!generic) {
        PyErr_Clear();
        return nullptr;
    }
    if (!PyType_Check(generic)) {
        Py_DECREF(generic);
        return nullptr;
    }
    cached = generic;
    return cached;
}

namespace {

// A conversion that reports failure as -1 with an error set; the error is cleared.
template <double (*Convert)(PyObject*)>
bool Converted(PyObject* src, double& out) noexcept {
    const double value = Convert(src);
    if (value == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    out = value;
    return true;
}

}  // namespace

std::optional<double> FloatOf(PyObject* src) noexcept {
    if (PyFloat_Check(src)) return PyFloat_AS_DOUBLE(src);
    double value;
    // An exact int converts without the temporary float object that float() would make.
    const bool converted = PyLong_CheckExact(src) ? Converted<PyLong_AsDouble>(src, value)
                                                  : Converted<PyFloat_AsDouble>(src, value);
    if (!converted) return std::nullopt;
    return value;
}

bool LoadNumber(PyObject* src, bool convert, double& out) noexcept {
    if (PyFloat_Check(src)) {
        out = PyFloat_AS_DOUBLE(src);
        return true;
    }
    if (PyLong_Check(src)) return Converted<PyLong_AsDouble>(src, out);
    if (PyObject* generic = NumpyScalarType(); generic && PyObject_TypeCheck(src, (PyTypeObject*) generic))
        return Converted<PyFloat_AsDouble>(src, out);
    if (convert) return Converted<PyFloat_AsDouble>(src, out);
    return false;
}

}  // namespace orvane
