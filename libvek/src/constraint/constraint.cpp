// Constraint: construction with its feasibility warning, weight and caches, satisfaction tests,
// equality, the bounds form of the Python constructor, and list copies.
#include "libvek/constraint/constraint.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "libvek/constraint/penalty.hpp"
#include "libvek/constraint/range.hpp"
#include "libvek/runtime/logging.hpp"

namespace libvek {
namespace {

// Ties a shared relation to a penalty polynomial, a weight and a threshold. Construction records
// the left side's value range and warns if the relation cannot hold within it. A penalty is either
// supplied or planned by PenaltyLocked on first request, and held_ tells which form penalty_
// currently has. The const methods fill the penalty and the caches as needed, so cache_mutex_
// guards both. Planned squares and retargeted penalties are shared between constraints and have
// locks of their own, which are taken while the constraint's lock is held.
std::shared_ptr<const Conditional> Share(Conditional&& conditional) {
    return std::make_shared<const Conditional>(std::move(conditional));
}

double DefaultThreshold(PenaltyFormulation formulation) noexcept { return IsRelaxation(formulation) ? 1.0 : 0.0; }

// Whether the relation can hold for no value in [min, max] (plain comparisons; NaN never counts).
bool ExcludedBy(const Conditional& conditional, double min, double max) noexcept {
    const double v = conditional.bound;
    switch (conditional.kind) {
        case Conditional::Kind::EQ:
            return v < min || v > max;
        case Conditional::Kind::LE:
            return v < min;
        case Conditional::Kind::GE:
            return v > max;
        case Conditional::Kind::LT:
            // A strict relation cannot use the end of the range itself: over 0 to 3, LT 0 is
            // excluded, while LE 0 can still hold at 0.
            return v <= min;
        case Conditional::Kind::GT:
            return v >= max;
        case Conditional::Kind::BW:
            return conditional.lower > max || v < min;
    }
    return false;
}

bool IsUnit(double c) noexcept { return c + detail::ZeroTolerance >= 1.0 && c <= 1.0 + detail::ZeroTolerance; }

// Recognises a plain sum of binary variables with unit coefficients, plus constants. For x0 + x2 +
// 3 it gives the ids 0 and 2 and the constant 3; for 2 x0 it gives an empty summary.
Constraint::LeftVariableSummary SummariseLeft(const Poly& left) {
    Constraint::LeftVariableSummary summary;
    const VariableAllocator* allocator = left.allocator.get();
    bool binary_sum = true;
    left.ForEachTerm([&](const Symbols& ids, double c) {
        // The walk goes on after a term that doesn't fit, so the remaining terms are skipped one
        // by one.
        if (!binary_sum) return;
        if (ids.empty()) {
            summary.constant_term += c;
        } else if (ids.size() == 1 && detail::VariableTypeOf(allocator, ids[0]) == VariableType::Binary && IsUnit(c)) {
            summary.variable_ids.push_back(ids[0]);
        } else {
            binary_sum = false;
        }
    });
    // Returns a fresh summary so that ids and constants gathered before the misfit don't leak out.
    // A polynomial without variables is not counted as a sum either.
    if (!binary_sum || summary.variable_ids.empty()) return {};
    // Sorting makes the summary independent of the order in which the terms were visited.
    std::sort(summary.variable_ids.begin(), summary.variable_ids.end());
    summary.is_binary_sum = true;
    return summary;
}

}  // namespace

// Makes the copy on the first call and returns the same one afterwards. The copy is needed because
// the source polynomial is shared and const, while the allocator has to be replaced.
std::shared_ptr<const Poly> RetargetedPenalty::Get() const {
    const std::lock_guard lock(mutex_);
    if (!made_) {
        // A square's terms not made yet are made for the copy alone.
        const std::shared_ptr<const Poly> held = square_ ? square_->MadeTerms() : terms_;
        auto made = std::make_shared<Poly>(held ? Poly(*held)
                                                : detail::ExpandSquarePenalty(source_->LeftTerms(), square_->Square()));
        made->allocator = allocator_;
        made_ = std::move(made);
    }
    return made_;
}

std::shared_ptr<const Poly> RetargetedPenalty::Made() const {
    const std::lock_guard lock(mutex_);
    return made_;
}

// Gives the square and its left side only while nobody has expanded it, neither in the shared
// square nor in this object's copy. The second member is a bare pointer that owns nothing, so the
// user must see that source_ outlives it.
std::pair<std::shared_ptr<const PlannedSquarePenalty>, const Poly*> RetargetedPenalty::UnreadSquare() const {
    if (!square_ || square_->MadeTerms()) return {};
    const std::lock_guard lock(mutex_);
    if (made_) return {};
    return {square_, &source_->LeftTerms()};
}

std::shared_ptr<const Poly> PlannedSquarePenalty::Terms(const Poly& left) const {
    const std::lock_guard lock(mutex_);
    // The first call's left side decides the terms, and later calls ignore theirs. Callers must
    // therefore pass the same left side each time until the terms are released.
    if (!terms_) terms_ = std::make_shared<const Poly>(detail::ExpandSquarePenalty(left, square_));
    return terms_;
}

std::shared_ptr<const Poly> PlannedSquarePenalty::MadeTerms() const {
    const std::lock_guard lock(mutex_);
    return terms_;
}

void PlannedSquarePenalty::ReleaseTerms() const {
    // Declared before the lock so that it is destroyed after it: the polynomial may then be freed
    // with the mutex already unlocked. A later call to Terms expands the square again.
    std::shared_ptr<const Poly> released;
    const std::lock_guard lock(mutex_);
    released.swap(terms_);
}

void PlannedSquarePenalty::KeepTerms(Poly&& terms) const {
    auto made = std::make_shared<const Poly>(std::move(terms));
    const std::lock_guard lock(mutex_);
    // Terms that are already there win, so readers who hold them and later callers share one
    // polynomial.
    if (!terms_) terms_ = std::move(made);
}

// The range estimate reads conditional_, so that member must be declared ahead of left_min_max_ in
// the class. The penalty is copied and counts as held even if it is zero, so none is planned for
// this constraint.
Constraint::Constraint(Conditional&& conditional, const Poly& penalty, const std::string& label, double threshold)
    : conditional_(Share(std::move(conditional))),
      left_min_max_(detail::EstimateRange(conditional_->Left())),
      penalty_(std::make_shared<const Poly>(penalty)),
      threshold_(threshold),
      label_(label),
      held_(Held::Poly) {
    CheckFeasibility();
}

Constraint::Constraint(Conditional&& conditional, std::shared_ptr<const Poly> penalty, const std::string& label,
                       PenaltyFormulation formulation, std::optional<double> threshold)
    : conditional_(Share(std::move(conditional))),
      left_min_max_(detail::EstimateRange(conditional_->Left())),
      penalty_(std::move(penalty)),
      threshold_(threshold.value_or(DefaultThreshold(formulation))),
      label_(label),
      formulation_(formulation),
      held_(penalty_ ? Held::Poly : Held::None) {
    // With a null penalty held_ is None here, which leaves the choice of penalty to PenaltyLocked.
    CheckFeasibility();
}

// Takes the range from the caller, who may know a better one than the estimate, as DomainWall
// does.
Constraint::Constraint(Conditional&& conditional, const ValueRange& left_min_max, std::shared_ptr<const Poly> penalty,
                       const std::string& label, std::optional<double> threshold)
    : conditional_(Share(std::move(conditional))),
      left_min_max_(left_min_max),
      penalty_(std::move(penalty)),
      threshold_(threshold.value_or(0.0)),
      label_(label),
      held_(penalty_ ? Held::Poly : Held::None) {
    CheckFeasibility();
}

Constraint::Constraint(Conditional&& conditional, const ValueRange& left_min_max,
                       std::shared_ptr<const RetargetedPenalty> penalty, const std::string& label, double threshold)
    : conditional_(Share(std::move(conditional))),
      left_min_max_(left_min_max),
      penalty_(std::move(penalty)),
      threshold_(threshold),
      label_(label),
      held_(penalty_ ? Held::Retargeted : Held::None) {
    CheckFeasibility();
}

Constraint::Constraint(const Constraint& other)
    : conditional_(other.conditional_),
      left_min_max_(other.left_min_max_),
      weight_(other.weight_),
      threshold_(other.threshold_),
      label_(other.label_),
      formulation_(other.formulation_) {
    // Another thread may be filling the source's penalty, so penalty_ and held_ are read under one
    // lock and stay a matching pair.
    const std::lock_guard lock(other.cache_mutex_);
    penalty_ = other.penalty_;
    held_ = other.held_;
    // The copy gets a Caches object of its own, so dropping a cached value in one constraint
    // leaves the other's in place.
    if (other.caches_) caches_ = std::make_unique<Caches>(*other.caches_);
}

// The source's penalty_ is empty after the move, so its held_ is reset to agree. Its conditional_
// is empty too, so methods that read the relation must not be called on it.
Constraint::Constraint(Constraint&& other) noexcept
    : conditional_(std::move(other.conditional_)),
      left_min_max_(other.left_min_max_),
      penalty_(std::move(other.penalty_)),
      caches_(std::move(other.caches_)),
      weight_(other.weight_),
      threshold_(other.threshold_),
      label_(std::move(other.label_)),
      formulation_(other.formulation_),
      held_(std::exchange(other.held_, Held::None)) {}

// An impossible relation brings only a warning, and construction goes on. Without a known range
// nothing is checked.
void Constraint::CheckFeasibility() const {
    if (!left_min_max_) return;
    const auto [min, max] = *left_min_max_;
    if (!ExcludedBy(*conditional_, min, max)) return;
    Warn(fmt::format("infeasible constraint {}: The possible left-hand-side value is {} <= LHS <= {}, and the penalty "
                     "function will be 0 if generated",
                     *conditional_, ShortestDoubleText(min), ShortestDoubleText(max)));
}

// The caller must hold cache_mutex_. The object is made on first need, so a constraint that caches
// nothing carries just an empty pointer.
Constraint::Caches& Constraint::CachesLocked() const {
    if (!caches_) caches_ = std::make_unique<Caches>();
    return *caches_;
}

void Constraint::SetWeight(double w) {
    if (w < 0.0) throw std::invalid_argument(detail::NegativeWeightMessage);
    const std::lock_guard lock(cache_mutex_);
    // A weight within the tolerance of the present one is ignored, and the old weight and its
    // cached polynomial stay.
    if (w + detail::ZeroTolerance >= weight_ && weight_ + detail::ZeroTolerance >= w) return;
    weight_ = w;
    // Only the weighted polynomial depends on the weight; the penalty and the summary of the left
    // side remain valid.
    if (caches_) caches_->weighted_penalty.reset();
}

// The caller must hold cache_mutex_. Whatever is planned is put into held_ and penalty_, so
// planning happens on the first request and later ones take a branch of the switch.
std::shared_ptr<const Poly> Constraint::PenaltyLocked() const {
    switch (held_) {
        case Held::Poly:
            return HeldPoly();
        case Held::Retargeted:
            return HeldRetargeted()->Get();
        case Held::Square:
            return HeldSquare()->Terms(conditional_->Left());
        case Held::None:
            break;
    }
    detail::PenaltyPlan plan = detail::PlanPenalty(*this);
    if (plan.penalty) {
        auto penalty = std::make_shared<const Poly>(std::move(*plan.penalty));
        Hold(Held::Poly, penalty);
        return penalty;
    }
    // Kept before the terms are made: the plan may have issued an auxiliary variable.
    auto square = std::make_shared<const PlannedSquarePenalty>(plan.square);
    // If the expansion below throws, the plan stays held, and the next call expands the same
    // square instead of planning another.
    Hold(Held::Square, square);
    return square->Terms(conditional_->Left());
}

std::shared_ptr<const Poly> Constraint::PenaltyTerms() const {
    const std::lock_guard lock(cache_mutex_);
    if (held_ == Held::Retargeted) {
        const std::shared_ptr<const RetargetedPenalty> retargeted = HeldRetargeted();
        std::shared_ptr<const Poly> made = retargeted->Made();
        // Reading the terms must not force a retargeted copy, so Get is avoided and the terms are
        // returned as they are. Ask PenaltyAllocator for the allocator that applies, not the
        // returned polynomial.
        return made ? made : retargeted->Terms();
    }
    return PenaltyLocked();
}

std::shared_ptr<VariableAllocator> Constraint::PenaltyAllocator() const {
    {
        // The inner block ends this lock before PenaltyTerms below takes the same mutex; holding
        // it until then would lock it twice in one thread.
        const std::lock_guard lock(cache_mutex_);
        if (held_ == Held::Retargeted) return HeldRetargeted()->Allocator();
        // A square's terms are over its left side's allocator: read without making them.
        if (held_ == Held::Square) return conditional_->LeftAllocator();
    }
    return PenaltyTerms()->allocator;
}

std::shared_ptr<const Poly> Constraint::Penalty() const {
    const std::lock_guard lock(cache_mutex_);
    return PenaltyLocked();
}

std::shared_ptr<const Poly> Constraint::WeightedPenalty() const {
    const std::lock_guard lock(cache_mutex_);
    if (caches_ && caches_->weighted_penalty) return caches_->weighted_penalty;
    std::shared_ptr<const Poly> penalty = PenaltyLocked();
    std::shared_ptr<const Poly>& weighted = CachesLocked().weighted_penalty;
    // At factor 1 the cache holds the penalty itself, with no copy. A weight of 2.5 makes a scaled
    // copy, which is kept until SetWeight drops it.
    if (const double factor = PenaltyFactor(); factor == 1.0) {
        weighted = std::move(penalty);
    } else {
        weighted = std::make_shared<Poly>(ScaledCopy(*penalty, factor));
    }
    return weighted;
}

// Weights within the tolerance of 1 become exactly 1.0, which makes the exact comparison in
// WeightedPenalty dependable.
double Constraint::PenaltyFactor() const noexcept {
    return weight_ <= 1.0 + detail::ZeroTolerance && weight_ + detail::ZeroTolerance >= 1.0 ? 1.0 : weight_;
}

bool Constraint::HasPenalty() const {
    const std::lock_guard lock(cache_mutex_);
    // True for a square that is not expanded yet as well. False means that nothing has been
    // supplied or planned so far.
    return held_ != Held::None;
}

// Stores a penalty made elsewhere, unless one is already held, in which case the new one is
// dropped. If a square is given, its terms are kept inside the planned square, so they can be
// released and expanded again later.
void Constraint::KeepPenalty(Poly&& penalty, const std::optional<SquarePenalty>& square) const {
    if (square) {
        auto planned = std::make_shared<PlannedSquarePenalty>(*square);
        planned->KeepTerms(std::move(penalty));
        const std::lock_guard lock(cache_mutex_);
        if (held_ == Held::None) Hold(Held::Square, std::move(planned));
        return;
    }
    auto made = std::make_shared<const Poly>(std::move(penalty));
    const std::lock_guard lock(cache_mutex_);
    if (held_ == Held::None) Hold(Held::Poly, std::move(made));
}

void Constraint::KeepSquarePenalty(const SquarePenalty& square) const {
    auto planned = std::make_shared<const PlannedSquarePenalty>(square);
    const std::lock_guard lock(cache_mutex_);
    if (held_ == Held::None) Hold(Held::Square, std::move(planned));
}

// The empty pair means that there is no square left to expand. Otherwise the pointer refers to the
// conditional's left side and is valid only while that conditional lives.
std::pair<std::shared_ptr<const PlannedSquarePenalty>, const Poly*> Constraint::UnexpandedSquare() const {
    const std::lock_guard lock(cache_mutex_);
    if (held_ == Held::Retargeted) return HeldRetargeted()->UnreadSquare();
    if (held_ != Held::Square) return {};
    std::shared_ptr<const PlannedSquarePenalty> square = HeldSquare();
    if (square->MadeTerms()) return {};
    return {std::move(square), &conditional_->Left()};
}

std::shared_ptr<const PlannedSquarePenalty> Constraint::PlannedSquare() const {
    const std::lock_guard lock(cache_mutex_);
    // Null for a retargeted penalty too, even if a square lies behind it.
    return held_ == Held::Square ? HeldSquare() : nullptr;
}

// An LE constraint with a known range, a formulation that is no relaxation and no penalty gives
// true, and gives false once its penalty is held. The lock is released inside HasPenalty, so
// another thread can make the answer out of date.
bool Constraint::MayIssueAuxiliaryVariable() const {
    return !HasPenalty() && conditional_->kind != Conditional::Kind::EQ && left_min_max_.has_value() &&
           !IsRelaxation(formulation_);
}

// The reference points into the caches and outlasts the lock. That works because SetWeight resets
// only the weighted polynomial and leaves the summary in place.
const Constraint::LeftVariableSummary& Constraint::LeftVariables() const {
    const std::lock_guard lock(cache_mutex_);
    std::shared_ptr<const LeftVariableSummary>& summary = CachesLocked().left_variables;
    if (!summary) summary = std::make_shared<const LeftVariableSummary>(SummariseLeft(conditional_->Left()));
    return *summary;
}

bool Constraint::IsSatisfied(const Values& values) const {
    CheckValuesAllocator(values, conditional_->Left());
    return conditional_->HoldsAt(EvaluatePolyAt(conditional_->Left(), values, std::nullopt));
}

bool Constraint::IsSatisfied(const ValueTable& values, const std::shared_ptr<VariableAllocator>& allocator) const {
    const auto& own = conditional_->LeftAllocator();
    // The allocators are compared only if both are present; a missing one on either side skips the
    // check.
    if (allocator && own && allocator != own) throw std::invalid_argument(DifferentAllocatorMessage);
    return conditional_->HoldsAt(conditional_->EvaluateAt(values));
}

bool Constraint::operator==(const Constraint& other) const {
    // Also keeps the lock below from taking the same mutex twice.
    if (this == &other) return true;
    // Relations are compared by identity, not content: copies share theirs, while two constraints
    // built separately from equal parts are unequal.
    if (conditional_ != other.conditional_) return false;
    if (left_min_max_.has_value() != other.left_min_max_.has_value()) return false;
    if (left_min_max_ && (left_min_max_->first != other.left_min_max_->first ||
                          left_min_max_->second != other.left_min_max_->second))
        return false;
    // Takes both mutexes together, so two threads comparing the same pair in opposite order cannot
    // block each other.
    const std::scoped_lock lock(cache_mutex_, other.cache_mutex_);
    // Two constraints that share a retargeted penalty or a planned square share whatever it makes.
    static const Caches none;
    const Caches& own = caches_ ? *caches_ : none;
    const Caches& theirs = other.caches_ ? *other.caches_ : none;
    return held_ == other.held_ && penalty_ == other.penalty_ && own.weighted_penalty == theirs.weighted_penalty &&
           weight_ == other.weight_ && threshold_ == other.threshold_ && label_ == other.label_ &&
           formulation_ == other.formulation_ &&
           (own.left_variables == nullptr || theirs.left_variables == nullptr
                ? own.left_variables == theirs.left_variables
                : *own.left_variables == *theirs.left_variables);
}

// Chooses the kind from the bounds present: 2 and 2 give EQ 2, 2 and 5 give BW, and a lower bound
// alone gives GE. That single bound goes into the bound field, because HoldsAt reads lower for BW
// alone. Bounds in the wrong order throw in the Conditional constructor.
Constraint ConstraintFromBounds(const Poly& left, std::optional<double> lower, std::optional<double> upper,
                                const Poly& penalty, const std::string& label, double threshold) {
    using Kind = Conditional::Kind;
    if (!lower && !upper) throw std::invalid_argument(detail::NoBoundMessage);
    if (!lower) return Constraint(Conditional(left, Kind::LE, 0.0, *upper), penalty, label, threshold);
    if (!upper) return Constraint(Conditional(left, Kind::GE, 0.0, *lower), penalty, label, threshold);
    if (detail::NearlyEqual(*lower, *upper)) {
        return Constraint(Conditional(left, Kind::EQ, 0.0, *lower), penalty, label, threshold);
    }
    return Constraint(Conditional(left, Kind::BW, *lower, *upper), penalty, label, threshold);
}

ConstraintList CopyConstraints(std::span<const std::shared_ptr<Constraint>> constraints) {
    ConstraintList copies;
    copies.reserve(constraints.size());
    // Each copy is a new Constraint that still shares the relation and the penalty held so far, so
    // setting a copy's weight leaves the original alone. The pointers must not be null.
    for (const auto& constraint : constraints) copies.push_back(std::make_shared<Constraint>(*constraint));
    return copies;
}

}  // namespace libvek
