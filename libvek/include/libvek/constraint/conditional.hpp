// libvek::Conditional: what a constraint asks for, a left-hand-side polynomial in one relation
// (==, <=, >=, <, >, or between two bounds) to one or two numbers. Immutable once a Constraint
// holds it. Also the test whether a value of the left side satisfies the relation, the value of
// the left side at mapped variable values, and the text forms ("{}" plain, "{:l}" LaTeX).
#pragma once

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "libvek/poly/poly.hpp"
#include "libvek/poly/value_table.hpp"

namespace libvek {

// Invariant: lower <= bound for BW; `lower` is 0.0 and unused for every other kind.
struct Conditional {
    enum class Kind : std::uint8_t { EQ = 0, LE = 1, GE = 2, LT = 3, GT = 4, BW = 5 };

    Poly left;
    Kind kind = Kind::EQ;
    double lower = 0.0;
    double bound = 0.0;

    // Throws std::invalid_argument for BW with lower > bound; NaN bounds pass.
    Conditional(const Poly& left_, Kind kind_, double lower_, double bound_);
    Conditional(Poly&& left_, Kind kind_, double lower_, double bound_);

    // No term of the left side has two or more variables.
    bool IsLinear() const noexcept;

    // Whether the left side's value y satisfies the relation, with the tolerance 1e-10 (strict
    // relations hold only beyond it); a NaN y satisfies nothing.
    bool HoldsAt(double y) const noexcept;

    // The left side at the mapped values. A variable that is missing or mapped to NaN throws
    // std::invalid_argument "Variable {} is not found in the map"; a value outside its variable's
    // domain is used and warned about once per variable.
    double EvaluateAt(const ValueTable& values) const;
};

// "EQ", "LE", "GE", "LT", "GT", "BW".
std::string_view KindName(Conditional::Kind kind) noexcept;

namespace detail {
inline constexpr const char* InvalidBwBoundsMessage =
    "invalid bounds for operator BW; leftmost must be smaller than or equal to right";
}  // namespace detail

}  // namespace libvek

// Spec: any run of the letters l and r, the last deciding (l: LaTeX, r or none: plain).
template <>
struct fmt::formatter<libvek::Conditional> {
    bool latex = false;

    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        for (; it != ctx.end() && *it != '}'; ++it) {
            if (*it == 'l') {
                latex = true;
            } else if (*it == 'r') {
                latex = false;
            } else {
                throw fmt::format_error("invalid format");
            }
        }
        return it;
    }

    fmt::format_context::iterator format(const libvek::Conditional& conditional, fmt::format_context& ctx) const;
};
