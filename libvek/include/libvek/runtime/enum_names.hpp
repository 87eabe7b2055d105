// Enum members by name: every enum that Python code may name by a string specialises EnumNames
// with its type name and its members. EnumFromString matches the whole string against the member
// names with ASCII letters compared without regard to case; EnumNameFormatter writes a member as
// its name ("{}") or as "<type>.<name>" ("{:r}").
#pragma once

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "libvek/runtime/ascii.hpp"

namespace libvek {

// Specialised per enum:
//   static constexpr std::string_view type_name;                       // for the message
//   static constexpr std::array<std::pair<std::string_view, E>, N> members;
template <class E>
struct EnumNames;

// The member of that name, or nothing. Allocates nothing.
template <class E>
constexpr std::optional<E> MatchEnumName(std::string_view text) noexcept {
    for (const auto& [name, value] : EnumNames<E>::members) {
        if (name.size() == text.size() && detail::EqualsIgnoringAsciiCase(name, text)) return value;
    }
    return std::nullopt;
}

// The member of that name; std::invalid_argument "conversion from string {} to enum type {}
// failed" (the text as given) when no member has it.
template <class E>
E EnumFromString(std::string_view text) {
    if (const auto value = MatchEnumName<E>(text)) return *value;
    throw std::invalid_argument(
        fmt::format("conversion from string {} to enum type {} failed", text, EnumNames<E>::type_name));
}

// A value given as a member or as a member's name (Python arguments that take either).
template <class E>
using EnumArg = std::variant<std::string, E>;

// The member; a name is matched by EnumFromString (std::invalid_argument when none has it).
template <class E>
E EnumOf(const EnumArg<E>& arg) {
    if (const auto* name = std::get_if<std::string>(&arg)) return EnumFromString<E>(*name);
    return std::get<E>(arg);
}

// The name of a member, or the empty text for a value that is none.
template <class E>
constexpr std::string_view EnumMemberName(E value) noexcept {
    for (const auto& [name, member] : EnumNames<E>::members) {
        if (member == value) return name;
    }
    return {};
}

namespace detail {

// "{}" for the plain form, "{:r}" for the developer form.
struct DeveloperFormatSpec {
    bool developer = false;
    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == 'r') {
            developer = true;
            ++it;
        }
        if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format");
        return it;
    }
};

template <class E>
struct EnumNameFormatter : DeveloperFormatSpec {
    template <class FormatContext>
    auto format(E value, FormatContext& ctx) const {
        const std::string_view name = EnumMemberName(value);
        if (developer) return fmt::format_to(ctx.out(), "{}.{}", EnumNames<E>::type_name, name);
        return fmt::format_to(ctx.out(), "{}", name);
    }
};

}  // namespace detail

}  // namespace libvek
