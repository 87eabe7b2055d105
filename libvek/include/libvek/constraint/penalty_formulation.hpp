// PenaltyFormulation: how the penalty of an inequality is made from its target interval
// a <= f <= b. Default, IntegerVariable and RealVariable are exact (they may issue one auxiliary
// variable); the last three are relaxations. Text form "{}" gives the member name, "{:r}"
// "PenaltyFormulation.<name>".
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "libvek/runtime/enum_names.hpp"

namespace libvek {

enum class PenaltyFormulation : std::uint8_t {
    Default = 0,
    IntegerVariable = 1,
    RealVariable = 2,
    Relaxation = 3,
    LinearRelaxation = 4,
    QuadraticRelaxation = 5,
};

constexpr bool IsRelaxation(PenaltyFormulation formulation) noexcept {
    return formulation == PenaltyFormulation::Relaxation || formulation == PenaltyFormulation::LinearRelaxation ||
           formulation == PenaltyFormulation::QuadraticRelaxation;
}

template <>
struct EnumNames<PenaltyFormulation> {
    static constexpr std::string_view type_name = "PenaltyFormulation";
    static constexpr std::array<std::pair<std::string_view, PenaltyFormulation>, 6> members{{
        {"Default", PenaltyFormulation::Default},
        {"IntegerVariable", PenaltyFormulation::IntegerVariable},
        {"RealVariable", PenaltyFormulation::RealVariable},
        {"Relaxation", PenaltyFormulation::Relaxation},
        {"LinearRelaxation", PenaltyFormulation::LinearRelaxation},
        {"QuadraticRelaxation", PenaltyFormulation::QuadraticRelaxation},
    }};
};

}  // namespace libvek

template <>
struct fmt::formatter<libvek::PenaltyFormulation> : libvek::detail::EnumNameFormatter<libvek::PenaltyFormulation> {};
