// Enum values from their names, for arguments that take a member or its name: the core's
// case-insensitive match (libvek/runtime/enum_names.hpp), under the module's namespace; and the
// text forms of the Python enumerations.
#pragma once

#include <string>

#include <fmt/format.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "libvek/runtime/enum_names.hpp"

namespace orvane {

using libvek::EnumArg;
using libvek::EnumFromString;
using libvek::EnumOf;

// __str__ (the member name, "Unary") and __repr__ (with the type name, "IntegerEncodingMethod.Unary")
// of an enumeration, from its formatter.
template <class E>
void DefEnumTextForms(nanobind::enum_<E>& cls) {
    cls.def("__str__", [](E value) { return fmt::format("{}", value); })
        .def("__repr__", [](E value) { return fmt::format("{:r}", value); });
}

}  // namespace orvane
