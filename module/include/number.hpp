// The number operand of the polynomial operators: a double taken from a Python float, int or
// numpy scalar in both passes of overload resolution, and from anything float-convertible only
// in the converting pass. numpy is never imported for this; its scalar base class is found among
// the modules already imported.
#pragma once

#include <optional>

#include <nanobind/nanobind.h>

namespace orvane {

struct NumberOperand {
    double value = 0.0;
    operator double() const noexcept { return value; }
};

// numpy's `generic`, or null while numpy is not imported. Cached once found.
PyObject* NumpyScalarType() noexcept;

// Python's float conversion (a float's own value, else `float(src)`), or nothing with no Python
// error left set.
std::optional<double> FloatOf(PyObject* src) noexcept;

// The number rule; false (with no Python error set) when `src` is refused.
bool LoadNumber(PyObject* src, bool convert, double& out) noexcept;

}  // namespace orvane

namespace nanobind::detail {

template <>
struct type_caster<orvane::NumberOperand> {
    NB_TYPE_CASTER(orvane::NumberOperand, const_name("float"))

    bool from_python(handle src, uint8_t flags, cleanup_list*) noexcept {
        return orvane::LoadNumber(src.ptr(), flags & (uint8_t) cast_flags::convert, value.value);
    }
    static handle from_cpp(orvane::NumberOperand v, rv_policy, cleanup_list*) noexcept {
        return PyFloat_FromDouble(v.value);
    }
};

}  // namespace nanobind::detail
