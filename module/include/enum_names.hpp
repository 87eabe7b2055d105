// Enum values from their names, for arguments that take a member or its name: the core's
// case-insensitive match (libvek/runtime/enum_names.hpp), under the module's namespace; and the
// text forms of the Python enumerations.
#pragma once

#include <string>
#include <variant>

#include <fmt/format.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "libvek/runtime/enum_names.hpp"

namespace orvane {

using libvek::EnumFromString;

// An argument given as a member or as a member's name.
template <class E>
using EnumArg = std::variant<std::string, E>;

// The member; a name is matched by EnumFromString (std::invalid_argument when none has it).
template <class E>
E EnumOf(const EnumArg<E>& arg) {
    if (const auto* name = std::get_if<std::string>(&arg)) return EnumFromString<E>(*name);
    return std::get<E>(arg);
}

// __str__ (the member name, "Unary") and __repr__ (with the type name, "IntegerEncodingMethod.Unary")
// of an enumeration, from its formatter.
template <class E>
void DefEnumTextForms(nanobind::enum_<E>& cls) {
    cls.def("__str__", [](E value) { return fmt::format("{}", value); })
        .def("__repr__", [](E value) { return fmt::format("{:r}", value); });
}

}  // namespace orvane
