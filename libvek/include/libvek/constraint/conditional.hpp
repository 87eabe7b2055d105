// libvek::Conditional: what a constraint asks for, a left-hand-side polynomial in one relation
// (==, <=, >=, <, >, or between two bounds) to one or two numbers. Immutable once a Constraint
// holds it; a converted constraint may share its source's left side. Also the test whether a
// value of the left side satisfies the relation, the value of the left side at mapped variable
// values, and the text forms ("{}" plain, "{:l}" LaTeX).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "libvek/constraint/record_mutex.hpp"
#include "libvek/poly/poly.hpp"
#include "libvek/poly/value_table.hpp"

namespace libvek {

namespace detail {

// A left side that has the terms of another polynomial, whose ids mean the same variables over
// another allocator (a converted constraint whose ids the conversion kept): what a Conditional
// takes to make the polynomial over `allocator` once, when first asked for, so that a converted
// model holds no second copy of its source's left sides until someone reads them.
class SharedLeftSide {
public:
    SharedLeftSide(std::shared_ptr<const Poly> terms, std::shared_ptr<VariableAllocator> allocator)
        : terms_(std::move(terms)), allocator_(std::move(allocator)) {}

    const std::shared_ptr<const Poly>& Terms() const noexcept { return terms_; }
    const std::shared_ptr<VariableAllocator>& Allocator() const noexcept { return allocator_; }

private:
    std::shared_ptr<const Poly> terms_;
    std::shared_ptr<VariableAllocator> allocator_;
};

}  // namespace detail

// Invariant: lower <= bound for BW; `lower` is 0.0 and unused for every other kind.
struct Conditional {
    enum class Kind : std::uint8_t { EQ = 0, LE = 1, GE = 2, LT = 3, GT = 4, BW = 5 };

    Kind kind = Kind::EQ;
    double lower = 0.0;
    double bound = 0.0;

    // Throws std::invalid_argument for BW with lower > bound; NaN bounds pass.
    Conditional(const Poly& left, Kind kind_, double lower_, double bound_);
    Conditional(Poly&& left, Kind kind_, double lower_, double bound_);
    // The same with a shared left side.
    Conditional(std::shared_ptr<const detail::SharedLeftSide> left, Kind kind_, double lower_, double bound_);

    Conditional(const Conditional& other);
    Conditional(Conditional&& other) noexcept;
    Conditional& operator=(const Conditional& other);
    Conditional& operator=(Conditional&& other) noexcept;
    ~Conditional() = default;

    // The left-hand side (for a shared one, made on first call; the reference stays valid as long
    // as the Conditional lives).
    const Poly& Left() const {
        if (shared_terms_ && !made_.load(std::memory_order_acquire)) MakeSharedLeft();
        return left_;
    }
    // A polynomial with the terms of the left side in its order, without making a shared one:
    // Left() itself, or the polynomial a shared left side reads (over another allocator that
    // numbers the variables the same).
    const Poly& LeftTerms() const noexcept { return shared_terms_ ? *shared_terms_ : left_; }
    // The allocator of Left().
    const std::shared_ptr<VariableAllocator>& LeftAllocator() const noexcept { return left_.allocator; }

    // No term of the left side has two or more variables.
    bool IsLinear() const noexcept;

    // Whether the left side's value y satisfies the relation, with the tolerance 1e-10 (strict
    // relations hold only beyond it); a NaN y satisfies nothing.
    bool HoldsAt(double y) const noexcept;

    // The left side at the mapped values. A variable that is missing or mapped to NaN throws
    // std::invalid_argument "Variable {} is not found in the map"; a value outside its variable's
    // domain is used and warned about once per variable.
    double EvaluateAt(const ValueTable& values) const;

private:
    void MakeSharedLeft() const;
    void Assign(const Conditional& other);

    // A shared left side is held in place of a record of its own (a converted model holds one per
    // constraint): `shared_terms_` is the polynomial it reads, `left_` holds its allocator from
    // the start and its terms once `made_` (set once, under `made_mutex_`, and never cleared).
    mutable Poly left_;
    std::shared_ptr<const Poly> shared_terms_;
    mutable std::atomic<bool> made_{false};
    mutable detail::RecordMutex made_mutex_;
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
