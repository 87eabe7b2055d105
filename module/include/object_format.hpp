// Python objects in {fmt} messages: "{}" writes the object's str(), "{:r}" its repr(). A Python
// error raised by str() or repr() (or by encoding the text as UTF-8) propagates as
// nanobind::python_error, so no message is built.
#pragma once

#include <string_view>

#include <fmt/format.h>
#include <nanobind/nanobind.h>

template <>
struct fmt::formatter<nanobind::handle> {
    bool repr = false;

    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it == ctx.end() || *it == '}') return it;
        if (*it != 'r') throw fmt::format_error("invalid format");
        repr = true;
        ++it;
        if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format");
        return it;
    }

    fmt::format_context::iterator format(nanobind::handle object, fmt::format_context& ctx) const {
        PyObject* text = repr ? PyObject_Repr(object.ptr()) : PyObject_Str(object.ptr());
        if (!text) nanobind::raise_python_error();
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(text, &size);
        if (!data) {
            Py_DECREF(text);
            nanobind::raise_python_error();
        }
        auto out = std::copy(data, data + size, ctx.out());
        Py_DECREF(text);
        return out;
    }
};

template <>
struct fmt::formatter<nanobind::object> : fmt::formatter<nanobind::handle> {};
