// Enum values from their names: an ASCII case-insensitive match of the whole string against the
// names registered for the enum in Python.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nanobind/nanobind.h>

#include "libvek/runtime/ascii.hpp"

namespace orvane {

namespace detail {
using libvek::detail::EqualsIgnoringAsciiCase;
}  // namespace detail

// Looks the name up among the members of the enum's Python class; throws std::invalid_argument
// "conversion from string {} to enum type {} failed" when none matches.
template <class E>
E EnumFromString(const std::string& text) {
    nanobind::handle type = nanobind::type<E>();
    nanobind::dict members = nanobind::borrow<nanobind::dict>(type.attr("__members__").attr("copy")());
    for (auto [name, value] : members) {
        if (detail::EqualsIgnoringAsciiCase(nanobind::str(name).c_str(), text)) return nanobind::cast<E>(value);
    }
    throw std::invalid_argument(fmt::format("conversion from string {} to enum type {} failed", text,
                                            nanobind::str(type.attr("__name__")).c_str()));
}

}  // namespace orvane
