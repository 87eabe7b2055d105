// Enum values from their names, for arguments that take a member or its name: the core's
// case-insensitive match (libvek/runtime/enum_names.hpp), under the module's namespace.
#pragma once

#include <string>
#include <variant>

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

}  // namespace orvane
