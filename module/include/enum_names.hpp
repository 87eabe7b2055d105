// Enum values from their names, for arguments that take a member or its name: the core's
// case-insensitive match (libvek/runtime/enum_names.hpp), under the module's namespace.
#pragma once

#include "libvek/runtime/enum_names.hpp"

namespace orvane {

using libvek::EnumArg;
using libvek::EnumFromString;
using libvek::EnumOf;

}  // namespace orvane
