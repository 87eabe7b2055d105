// What a solver accepts: per variable type, the highest degree of a term holding a variable of
// that type, separately in the objective, in equality constraints and in the constraints of every
// other relation. Degrees run from Zero (no such term) to HighOrder (5 and above).
//
// Text forms: "{}" writes {"objective": {Binary: Quadratic, ...}, "equality_constraints": ...},
// "{:r}" the same with "VariableType.Binary: Degree.Quadratic" items inside "AcceptableDegrees(...)".
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "libvek/poly/variable_allocator.hpp"
#include "libvek/runtime/enum_names.hpp"

namespace libvek {

enum class Degree : std::int32_t { Zero = 0, Linear = 1, Quadratic = 2, Cubic = 3, Quartic = 4, HighOrder = 5 };

// Indexed by VariableType.
using DegreeTable = std::array<Degree, VariableTypeCount>;

// A plain value; a default-constructed one accepts nothing but constants.
struct AcceptableDegrees {
    DegreeTable objective{};
    DegreeTable equality_constraints{};
    DegreeTable inequality_constraints{};
};

template <>
struct EnumNames<Degree> {
    static constexpr std::string_view type_name = "Degree";
    static constexpr std::array<std::pair<std::string_view, Degree>, 6> members{{
        {"Zero", Degree::Zero},
        {"Linear", Degree::Linear},
        {"Quadratic", Degree::Quadratic},
        {"Cubic", Degree::Cubic},
        {"Quartic", Degree::Quartic},
        {"HighOrder", Degree::HighOrder},
    }};
};

}  // namespace libvek

template <>
struct fmt::formatter<libvek::Degree> : libvek::detail::EnumNameFormatter<libvek::Degree> {};

template <>
struct fmt::formatter<libvek::AcceptableDegrees> : libvek::detail::DeveloperFormatSpec {
    fmt::format_context::iterator format(const libvek::AcceptableDegrees& degrees, fmt::format_context& ctx) const;
};
