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
// returns its JSON object: "{}" writes the masked object compactly, "{:p}" pretty.
template <class T>
struct JsonTextFormatter : OneLetterSpec<'p'> {
    auto format(const T& object, fmt::format_context& ctx) const {
        libvek::json::writer::value root = ToJson(object);
        MaskSensitiveValues(root);
        const libvek::json::json_string text =
            libvek::json::writer::write(root, this->set ? libvek::json::writer::write_flag::pretty : libvek::json::writer::write_flag::compact);
        return std::copy(text.data(), text.data() + text.size(), ctx.out());
    }
};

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
