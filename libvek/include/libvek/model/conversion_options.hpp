// The choices that steer a model conversion: how Integer and Real variables become Binary ones,
// how terms above an accepted degree are reduced, and the multiplier of the penalties that the
// reduction by substitution adds. Each enumeration is named by its members (EnumFromString) and
// formats as "{}" (member name) or "{:r}" ("<enum>.<member>").
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "libvek/runtime/enum_names.hpp"

namespace libvek {

enum class IntegerEncodingMethod : std::uint8_t { Unary = 0, Linear = 1, Binary = 2, Default = 3 };

// The family in bits 8 and up (Random: 0x100), the number of Binary variables per Real variable
// in the low byte.
enum class RealEncodingMethod : std::uint32_t { Random4 = 0x104, Random8 = 0x108, Random16 = 0x110, Random32 = 0x120 };

// Any value other than IshikawaKZFD reduces by substitution.
enum class QuadratizationMethod : std::int32_t { IshikawaKZFD = 0, Substitute = 1 };

struct ConversionOptions {
    IntegerEncodingMethod integer_encoding_method = IntegerEncodingMethod::Default;
    RealEncodingMethod real_encoding_method = RealEncodingMethod::Random16;
    QuadratizationMethod quadratization_method = QuadratizationMethod::Substitute;
    double substitution_multiplier = 1.0;
};

template <>
struct EnumNames<IntegerEncodingMethod> {
    static constexpr std::string_view type_name = "IntegerEncodingMethod";
    static constexpr std::array<std::pair<std::string_view, IntegerEncodingMethod>, 4> members{{
        {"Unary", IntegerEncodingMethod::Unary},
        {"Linear", IntegerEncodingMethod::Linear},
        {"Binary", IntegerEncodingMethod::Binary},
        {"Default", IntegerEncodingMethod::Default},
    }};
};

template <>
struct EnumNames<RealEncodingMethod> {
    static constexpr std::string_view type_name = "RealEncodingMethod";
    static constexpr std::array<std::pair<std::string_view, RealEncodingMethod>, 4> members{{
        {"Random4", RealEncodingMethod::Random4},
        {"Random8", RealEncodingMethod::Random8},
        {"Random16", RealEncodingMethod::Random16},
        {"Random32", RealEncodingMethod::Random32},
    }};
};

// The deprecated Python aliases (ISHIKAWA_KZFD, SUBSTITUTION) are not names of the enumeration.
template <>
struct EnumNames<QuadratizationMethod> {
    static constexpr std::string_view type_name = "QuadratizationMethod";
    static constexpr std::array<std::pair<std::string_view, QuadratizationMethod>, 2> members{{
        {"IshikawaKZFD", QuadratizationMethod::IshikawaKZFD},
        {"Substitute", QuadratizationMethod::Substitute},
    }};
};

}  // namespace libvek

template <>
struct fmt::formatter<libvek::IntegerEncodingMethod> : libvek::detail::EnumNameFormatter<libvek::IntegerEncodingMethod> {};
template <>
struct fmt::formatter<libvek::RealEncodingMethod> : libvek::detail::EnumNameFormatter<libvek::RealEncodingMethod> {};
template <>
struct fmt::formatter<libvek::QuadratizationMethod> : libvek::detail::EnumNameFormatter<libvek::QuadratizationMethod> {};
