// A length of time in seconds from Python: a datetime.timedelta, or a float (or float subclass)
// of seconds; ints are not taken. The timedelta's days, seconds and microseconds are summed in
// double, so that even timedelta.max converts (the binding runtime's own duration conversion
// overflows its integer microseconds there).
#pragma once

#include <nanobind/nanobind.h>

namespace orvane {

struct SecondsArg {
    double value = 0.0;
};

}  // namespace orvane

namespace nanobind::detail {

template <>
struct type_caster<orvane::SecondsArg> {
    NB_TYPE_CASTER(orvane::SecondsArg, const_name("datetime.timedelta | float"))

    bool from_python(handle src, uint8_t, cleanup_list*) noexcept {
        if (PyFloat_Check(src.ptr())) {
            value.value = PyFloat_AsDouble(src.ptr());
            return true;
        }
        try {
            const object timedelta = module_::import_("datetime").attr("timedelta");
            const int is_timedelta = PyObject_IsInstance(src.ptr(), timedelta.ptr());
            if (is_timedelta <= 0) {
                PyErr_Clear();
                return false;
            }
            const double days = cast<double>(src.attr("days"));
            const double seconds = cast<double>(src.attr("seconds"));
            const double microseconds = cast<double>(src.attr("microseconds"));
            value.value = (days * 86400.0 + seconds) + microseconds / 1e6;
            return true;
        } catch (...) {
            PyErr_Clear();
            return false;
        }
    }

    static handle from_cpp(orvane::SecondsArg seconds, rv_policy, cleanup_list*) noexcept {
        try {
            return module_::import_("datetime").attr("timedelta")(arg("seconds") = seconds.value).release();
        } catch (python_error& e) {
            e.restore();
            return handle();
        }
    }
};

}  // namespace nanobind::detail
