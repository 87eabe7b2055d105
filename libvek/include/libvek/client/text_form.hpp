// The text forms of clients and of the records they expose: their JSON object with every secret
// masked, written compact ("{}") or pretty ("{:p}"), and the names of client enums.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>

#include "libvek/client/json.hpp"

namespace libvek {

// Keys whose values are secrets: shown as "***" (unless null or empty). A client that writes a
// secret under a further key adds it here.
inline constexpr std::array<std::string_view, 1> kSensitiveKeys = {"token"};

// Keys whose values are URLs that may carry a password: only the password is shown as "***".
inline constexpr std::array<std::string_view, 2> kUrlKeys = {"proxy", "url"};

// Masks the secrets of an object in place, at any depth (objects in arrays included). A masked
// value is not descended into; nothing is removed. A value that is not an object is left alone.
void MaskSensitiveValues(libvek::json::writer::value& value);

// The format spec of the text-form formatters: empty, or the one letter; anything else is the
// format error "invalid format". `set` tells whether the letter was given.
template <char Letter>
struct OneLetterSpec {
    bool set = false;

    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == Letter) {
            set = true;
            ++it;
        }
        if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format");
        return it;
    }
};

// The formatter of a record or client type T for which `ToJson(const T&)` (found by ADL)
// returns its JSON object: "{}" writes the masked object compactly, "{:p}" pretty, each with the
// write flags `Flags` besides.
//
// Clients and their parameters keep the plain flags: a setting that is not finite fails their
// text forms, as it is what the client would send.
template <class T, libvek::json::writer::write_flag Flags = libvek::json::writer::write_flag::compact>
struct JsonTextFormatter : OneLetterSpec<'p'> {
    auto format(const T& object, fmt::format_context& ctx) const {
        libvek::json::writer::value root = ToJson(object);
        MaskSensitiveValues(root);
        const libvek::json::json_string text =
            libvek::json::writer::write(root, this->set ? Flags | libvek::json::writer::write_flag::pretty : Flags);
        return std::copy(text.data(), text.data() + text.size(), ctx.out());
    }
};

// The formatter of a record that a solver or service reported: its text forms show every value
// the solver may legitimately report, infinite bounds and points along an unbounded ray included,
// so reals that are not finite are written Infinity, -Infinity and NaN. Durations, which no
// solver reports as infinite, are written with `libvek::json::writer::finite_real` and still fail.
template <class T>
using ResultTextFormatter = JsonTextFormatter<T, libvek::json::writer::write_flag::allow_inf_and_nan>;

// The formatter of a client enum: "{}" writes the member name, "{:r}" "Type.Member"; a value
// that is no member writes the empty name.
template <libvek::json::named_enum E>
struct EnumTextFormatter : OneLetterSpec<'r'> {
    auto format(E value, fmt::format_context& ctx) const {
        std::string_view name;
        for (const auto& [member_name, member] : libvek::json::enum_traits<E>::members) {
            if (member == value) name = member_name;
        }
        if (this->set) return fmt::format_to(ctx.out(), "{}.{}", libvek::json::enum_traits<E>::name, name);
        return std::copy(name.begin(), name.end(), ctx.out());
    }
};

}  // namespace libvek
