// The Python text forms of clients and of the records they expose: `__str__` (the compact JSON),
// `__repr__` (the display name with that JSON in parentheses) and `_repr_pretty_` (the pretty
// JSON laid out for IPython's printer), all with secrets masked by the type's formatter.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "docstring.hpp"

namespace orvane {

// The body of every `_repr_pretty_`: hands the lines of the pretty JSON text (less the root
// braces and `indent` leading characters each) to the printer inside one group opened by
// "{name}({" and closed by "})"; with the cycle flag, "{name}(...)".
void ReprPrettyJson(nanobind::handle printer, bool cycle, std::string_view json, std::size_t indent, std::string_view name);

struct TextFormDocs {
    nanobind::docstring str;
    nanobind::docstring repr;
    nanobind::docstring repr_pretty;
};

// Registers the three text forms of a class whose C++ type has a JsonTextFormatter.
template <class T, class... Options>
void DefJsonTextForms(nanobind::class_<T, Options...>& cls, std::string display_name, const TextFormDocs& docs = {}) {
    cls.def("__str__", [](const T& self) { return fmt::format("{}", self); }, Doc(docs.str));
    cls.def("__repr__", [display_name](const T& self) { return fmt::format("{}({})", display_name, self); }, Doc(docs.repr));
    cls.def(
        "_repr_pretty_",
        [display_name](const T& self, nanobind::handle printer, bool cycle) {
            ReprPrettyJson(printer, cycle, fmt::format("{:p}", self), 4, display_name);
        },
        nanobind::arg("p"), nanobind::arg("cycle"), Doc(docs.repr_pretty));
}

}  // namespace orvane
