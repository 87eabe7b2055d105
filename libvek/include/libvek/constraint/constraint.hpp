// libvek::Constraint: one shared, immutable Conditional with what the rest of the system attaches
// to it: the estimated range of the left side, the penalty polynomial (given, or generated on
// first use), the weighted penalty, the weight, a threshold, a label, the penalty formulation and
// the summary of the left side that solver clients read. Constraints are always held through
// std::shared_ptr; a copy shares the Conditional and both penalty caches and copies the rest.
//
// Also ConstraintList (the ordered list of shared constraints that Python lists, models and
// clients hold) and the text forms of both: "{}" plain, "{:r}" representation, "{:l}" LaTeX.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "libvek/constraint/conditional.hpp"
#include "libvek/constraint/penalty_formulation.hpp"
#include "libvek/constraint/record_mutex.hpp"
#include "libvek/poly/evaluate.hpp"
#include "libvek/poly/poly.hpp"
#include "libvek/poly/values.hpp"

namespace libvek {

// (min, max) of the values a left side can take; empty when it cannot be estimated. Never NaN
// when present, unless a caller gave it so.
using ValueRange = std::optional<std::pair<double, double>>;

// The generated penalty of a constraint whose penalty is a square of its left side, kept as the
// plan that expands it: scale * (g + shift)^2 + linear * (g + shift), g the left side less the
// auxiliary variable when one was issued. A few numbers where the terms take about the square of
// the left side's length.
struct SquarePenalty {
    std::optional<IndexType> auxiliary;
    double shift = 0.0;
    double scale = 1.0;
    double linear = 0.0;
};

// A planned square shared by a constraint and its copies: its terms are made once, when first
// read, for all of them.
class PlannedSquarePenalty {
public:
    explicit PlannedSquarePenalty(const SquarePenalty& square) : square_(square) {}

    const SquarePenalty& Square() const noexcept { return square_; }
    // The terms, made from the constraint's left side `left` when there are none.
    std::shared_ptr<const Poly> Terms(const Poly& left) const;
    // The terms if they are made; null otherwise.
    std::shared_ptr<const Poly> MadeTerms() const;
    // Keeps `terms`, made elsewhere from the square, unless some are there already.
    void KeepTerms(Poly&& terms) const;
    // Lets go of the terms (made again when read); whoever holds them keeps them.
    void ReleaseTerms() const;

private:
    SquarePenalty square_;
    mutable std::shared_ptr<const Poly> terms_;
    mutable detail::RecordMutex mutex_;
};

// A penalty given as the terms of a polynomial over another allocator that numbers the variables
// the same (a converted constraint whose ids the conversion kept): the polynomial over `allocator`
// is made only when asked for, once for every constraint that shares this object, so a converted
// model holds no second copy of its source's penalties until someone reads them. The terms may be
// those of a planned square of the source's left side, themselves made only when read.
class RetargetedPenalty {
public:
    RetargetedPenalty(std::shared_ptr<const Poly> terms, std::shared_ptr<VariableAllocator> allocator)
        : terms_(std::move(terms)), allocator_(std::move(allocator)) {}
    RetargetedPenalty(std::shared_ptr<const Conditional> source, std::shared_ptr<const PlannedSquarePenalty> square,
                      std::shared_ptr<VariableAllocator> allocator)
        : source_(std::move(source)), square_(std::move(square)), allocator_(std::move(allocator)) {}

    // The polynomial whose terms the penalty has (over its own allocator).
    std::shared_ptr<const Poly> Terms() const { return square_ ? square_->Terms(source_->LeftTerms()) : terms_; }
    const std::shared_ptr<VariableAllocator>& Allocator() const noexcept { return allocator_; }
    // The penalty itself: the terms over `Allocator()`.
    std::shared_ptr<const Poly> Get() const;
    // The penalty if some copy has made it; null otherwise.
    std::shared_ptr<const Poly> Made() const;
    // The planned square and the left side it squares (over its own allocator), while neither the
    // penalty nor the square's terms have been made; null otherwise.
    std::pair<std::shared_ptr<const PlannedSquarePenalty>, const Poly*> UnreadSquare() const;

private:
    std::shared_ptr<const Poly> terms_;
    std::shared_ptr<const Conditional> source_;
    std::shared_ptr<const PlannedSquarePenalty> square_;
    std::shared_ptr<VariableAllocator> allocator_;
    mutable std::shared_ptr<const Poly> made_;
    mutable detail::RecordMutex mutex_;
};

// Invariants: the Conditional never changes; `weight_` is never negative (NaN aside); the
// penalty and the caches (`penalty_` with `held_`, `caches_`) are written only under
// `cache_mutex_`, so several threads may ask for them at once: each is filled once and shared by
// all askers. `penalty_` is what `held_` names: a given or generated polynomial, a given penalty
// made only when asked for (a RetargetedPenalty, which keeps the polynomial it makes), or a
// generated square of the left side (a PlannedSquarePenalty, which keeps its terms once read); it
// stands for the penalty wherever penalties are compared by identity, and is set at most once
// after construction, from None. The weighted penalty is dropped whenever the weight changes by
// more than 1e-10. A model holds many records, most of which never ask for the weighted penalty
// or the summary of the left side: those two live behind one pointer, made on first use.
class Constraint {
public:
    // What a solver client that takes one-hot groups reads of the left side: when every
    // non-constant term is a single Binary variable with coefficient 1 (and there is at least
    // one), the constant and the ascending variable ids with is_binary_sum set; otherwise
    // constant 0, no ids, false.
    struct LeftVariableSummary {
        double constant_term = 0.0;
        std::vector<IndexType> variable_ids;
        bool is_binary_sum = false;

        friend bool operator==(const LeftVariableSummary&, const LeftVariableSummary&) = default;
    };

    // A constraint with a given penalty, used as it is (formulation Default).
    Constraint(Conditional&& conditional, const Poly& penalty, const std::string& label, double threshold);
    // A constraint whose penalty (when empty) is generated on first use. Without a threshold,
    // 1.0 for the relaxation formulations and 0.0 otherwise.
    Constraint(Conditional&& conditional, std::shared_ptr<const Poly> penalty, const std::string& label,
               PenaltyFormulation formulation, std::optional<double> threshold = std::nullopt);
    // A constraint whose left-side range is given instead of estimated (formulation Default,
    // threshold 0.0 unless given).
    Constraint(Conditional&& conditional, const ValueRange& left_min_max, std::shared_ptr<const Poly> penalty,
               const std::string& label, std::optional<double> threshold = std::nullopt);
    // The same with a given penalty that is made only when asked for.
    Constraint(Conditional&& conditional, const ValueRange& left_min_max,
               std::shared_ptr<const RetargetedPenalty> penalty, const std::string& label, double threshold);

    Constraint(const Constraint& other);
    Constraint(Constraint&& other) noexcept;
    Constraint& operator=(const Constraint&) = delete;
    Constraint& operator=(Constraint&&) = delete;
    ~Constraint() = default;

    const Conditional& Condition() const noexcept { return *conditional_; }
    const std::shared_ptr<const Conditional>& SharedCondition() const noexcept { return conditional_; }
    const ValueRange& LeftMinMax() const noexcept { return left_min_max_; }
    double Weight() const noexcept { return weight_; }
    double Threshold() const noexcept { return threshold_; }
    const std::string& Label() const noexcept { return label_; }
    PenaltyFormulation Formulation() const noexcept { return formulation_; }

    // Throws std::invalid_argument "penalty weight cannot be set to a negative value" for w < 0;
    // a weight within 1e-10 of the current one changes nothing.
    void SetWeight(double w);
    void SetLabel(const std::string& label) { label_ = label; }

    // The unweighted penalty, generated and stored on first call unless one was given. A failed
    // generation stores nothing, so a later call tries again.
    std::shared_ptr<const Poly> Penalty() const;
    // The penalty times the weight, cached until the weight changes; with a weight within 1e-10
    // of 1 it is the penalty itself.
    std::shared_ptr<const Poly> WeightedPenalty() const;
    // The factor that WeightedPenalty applies: 1 for a weight within 1e-10 of 1, else the weight.
    double PenaltyFactor() const noexcept;
    // The polynomial that holds the penalty's terms, generated as by Penalty() when there is none:
    // the penalty itself, or for a retargeted penalty not yet made the polynomial it reads (over
    // another allocator, with the same ids).
    std::shared_ptr<const Poly> PenaltyTerms() const;
    // The allocator of the penalty (that of PenaltyTerms() unless the penalty is retargeted).
    std::shared_ptr<VariableAllocator> PenaltyAllocator() const;
    // Whether the penalty is already there (given, generated, or planned as a square).
    bool HasPenalty() const;
    // Caches `penalty`, made elsewhere from this constraint's plan, as the generated penalty unless
    // one is there already; `square`: the plan it expands, kept with it.
    void KeepPenalty(Poly&& penalty, const std::optional<SquarePenalty>& square = std::nullopt) const;
    // Caches a planned square as the generated penalty (unless one is there already), its terms
    // made only when read.
    void KeepSquarePenalty(const SquarePenalty& square) const;
    // The planned square whose terms nothing has read yet (its own, or one that a retargeted
    // penalty reads) and the left side it squares; null otherwise.
    std::pair<std::shared_ptr<const PlannedSquarePenalty>, const Poly*> UnexpandedSquare() const;
    // The planned square that the generated penalty is, whether its terms are made or not.
    std::shared_ptr<const PlannedSquarePenalty> PlannedSquare() const;
    // Whether generating the penalty now could append a variable to the left side's allocator
    // (which must then happen on one thread at a time, with no other user of the allocator).
    bool MayIssueAuxiliaryVariable() const;

    const LeftVariableSummary& LeftVariables() const;

    // Whether the left side at the values satisfies the relation. The record's allocator and the
    // left side's must be the same when both are set (std::invalid_argument otherwise).
    bool IsSatisfied(const Values& values) const;
    // The same for mapped values whose keys belong to `allocator` (empty: none known).
    bool IsSatisfied(const ValueTable& values, const std::shared_ptr<VariableAllocator>& allocator) const;

    // Member-wise: the Conditional and both penalties by identity (a retargeted penalty by its
    // RetargetedPenalty), the rest by value.
    bool operator==(const Constraint& other) const;
    bool operator!=(const Constraint& other) const { return !(*this == other); }

private:
    enum class Held : std::uint8_t { None, Poly, Retargeted, Square };
    struct Caches {
        std::shared_ptr<const Poly> weighted_penalty;
        // Made once and never changed, so copies share it.
        std::shared_ptr<const LeftVariableSummary> left_variables;
    };

    void CheckFeasibility() const;
    std::shared_ptr<const Poly> PenaltyLocked() const;
    std::shared_ptr<const Poly> HeldPoly() const { return std::static_pointer_cast<const Poly>(penalty_); }
    std::shared_ptr<const RetargetedPenalty> HeldRetargeted() const {
        return std::static_pointer_cast<const RetargetedPenalty>(penalty_);
    }
    std::shared_ptr<const PlannedSquarePenalty> HeldSquare() const {
        return std::static_pointer_cast<const PlannedSquarePenalty>(penalty_);
    }
    void Hold(Held held, std::shared_ptr<const void> penalty) const {
        held_ = held;
        penalty_ = std::move(penalty);
    }
    Caches& CachesLocked() const;

    std::shared_ptr<const Conditional> conditional_;
    ValueRange left_min_max_;
    mutable std::shared_ptr<const void> penalty_;
    mutable std::unique_ptr<Caches> caches_;
    double weight_ = 1.0;
    double threshold_ = 0.0;
    std::string label_;
    PenaltyFormulation formulation_ = PenaltyFormulation::Default;
    mutable Held held_ = Held::None;
    mutable detail::RecordMutex cache_mutex_;
};

// The shared constraints of a list, model or client, in order. A type of its own (not a plain
// vector) so that no binding layer mistakes it for a Python list.
class ConstraintList : public std::vector<std::shared_ptr<Constraint>> {
public:
    using std::vector<std::shared_ptr<Constraint>>::vector;
};

// The constructor form of Python's Constraint(left, (lower, upper), penalty, label, threshold):
// only an upper bound gives LE, only a lower one GE, two within 1e-10 EQ (at the lower), two
// others BW. Neither: std::invalid_argument "at least one of lower or upper must not be None".
Constraint ConstraintFromBounds(const Poly& left, std::optional<double> lower, std::optional<double> upper,
                                const Poly& penalty, const std::string& label, double threshold);

// New constraints copied from each of `constraints` (each sharing its source's Conditional and
// penalties), in order.
ConstraintList CopyConstraints(std::span<const std::shared_ptr<Constraint>> constraints);

namespace detail {

inline constexpr const char* NegativeWeightMessage = "penalty weight cannot be set to a negative value";
inline constexpr const char* NoBoundMessage = "at least one of lower or upper must not be None";

// The label escaped for LaTeX text mode: \ # $ % & ~ _ ^ { } each by its escape.
std::string EscapeLatex(std::string_view text);

enum class ConstraintFormatMode : std::uint8_t { Plain, Repr, Latex };

// Empty, "r" or "l"; anything else is "invalid format".
struct ConstraintFormatSpec {
    ConstraintFormatMode mode = ConstraintFormatMode::Plain;

    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it == ctx.end() || *it == '}') return it;
        if (*it == 'r') {
            mode = ConstraintFormatMode::Repr;
        } else if (*it == 'l') {
            mode = ConstraintFormatMode::Latex;
        } else {
            throw fmt::format_error("invalid format");
        }
        ++it;
        if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format");
        return it;
    }
};

}  // namespace detail
}  // namespace libvek

template <>
struct fmt::formatter<libvek::Constraint> : libvek::detail::ConstraintFormatSpec {
    fmt::format_context::iterator format(const libvek::Constraint& constraint, fmt::format_context& ctx) const;
};

// Lists longer than the print options' constraint-list threshold show their first and last
// halves around an ellipsis.
template <>
struct fmt::formatter<libvek::ConstraintList> : libvek::detail::ConstraintFormatSpec {
    fmt::format_context::iterator format(const libvek::ConstraintList& list, fmt::format_context& ctx) const;
};

// A ConstraintList is printed by its own formatter, never as a range.
template <>
struct fmt::is_range<libvek::ConstraintList, char> : std::false_type {};
