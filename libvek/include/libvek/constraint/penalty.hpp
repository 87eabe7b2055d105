// Penalty generation: the polynomial that is zero where a constraint's condition holds and
// positive elsewhere (exact formulations), or a normalised relaxation of it, made from the
// relation, the estimated range [min, max] of the left side f, whether f takes only integer
// values, and the constraint's PenaltyFormulation. An inequality under an exact formulation may
// issue one auxiliary Integer or Real variable n with (f - n)^2 as its penalty.
//
// Generation runs in two steps: planning (the target, warnings, failures and the auxiliary
// variable) and the square, which only reads, so that the squares of many constraints run at once
// on the worker pool while their plans, and so their auxiliary ids, follow the constraint order.
// Constraint::Penalty and Constraint::WeightedPenalty cache the results; GenerateWeightedPenalties
// and PreparePenalties fill the caches of many constraints at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "libvek/constraint/constraint.hpp"
#include "libvek/poly/poly.hpp"
#include "libvek/poly/variable_allocator.hpp"

namespace libvek {

// Fills the penalty and weighted-penalty caches of every distinct constraint. Those whose
// generation may append a variable to an allocator are planned first, in order, on the calling
// thread; then every penalty is made on the worker pool once the work (the sum of the squared
// left-side term counts) passes 4096, in chunks of about equal work. No other thread may use the
// constraints' allocators meanwhile. A failed planning stops the planning: the penalties planned
// before it are made and cached, and the failure propagates; else the first failure of a task
// propagates after all tasks have ended.
void GenerateWeightedPenalties(std::span<const std::shared_ptr<Constraint>> constraints);
// The same for the penalty caches alone (the weighted penalties are not made, nor are given
// penalties that are made only when asked for).
void GeneratePenalties(std::span<const std::shared_ptr<Constraint>> constraints);

// The same for the penalty caches alone, where the penalty of a constraint whose left side is
// short and linear is kept as the square it is (its terms made when read, see
// Constraint::UnexpandedSquare).
void PlanPenalties(std::span<const std::shared_ptr<Constraint>> constraints);

// The failure of a planning and the index of its constraint (the constraint count when none).
struct PenaltyFailure {
    std::size_t index = 0;
    std::exception_ptr failure;
};

// Fills the penalty caches of the constraints that have none: every generation is planned in list
// order on the calling thread (so warnings and auxiliary variables come in that order) up to the
// first failure, and the penalties planned are then made on the worker pool as above, the square
// of a short linear left side kept as its plan (as PlanPenalties keeps it). The failure is
// returned, for the caller to raise where its own order reaches that constraint.
PenaltyFailure PreparePenalties(std::span<const Constraint* const> constraints);

namespace detail {

inline constexpr const char* NoRangeMessage =
    "failed to generate penalty: cannot estimate the range of possible values for the LHS of the condition";
inline constexpr const char* NanRangeMessage = "NaN cannot be set to left_min_max";
// With the constraint's condition.
inline constexpr const char* NanRightSideMessage = "the right-hand side of the constraint {} must be a number, not NaN";
// With the constraint's condition and the penalty's value.
inline constexpr const char* ConstantPenaltyWarning =
    "infeasible constraint {}: The penalty function is {} whatever values the variables take, so no assignment "
    "satisfies the constraint";
inline constexpr const char* RealCoefficientsWarning =
    "Inequality constraints for real coefficients polynomials or for real value may not be accurately represented by "
    "integer. Relaxation methods or real value encoding may be useful.";
inline constexpr const char* LinearRelaxationRefusedWarning =
    "the linear relaxation method cannot be used in the penalty creation. The quadratic relaxation method will be "
    "used instead";
inline constexpr const char* InaccurateRelaxationWarning =
    "penalty function will be generated using relaxation method, but the penalty function will probably be inaccurate";
inline constexpr const char* NarrowRangeWarning =
    "the range of the value which LHS of the constraint can take is not large enough and cannot handled by "
    "`PenaltyFormulation.IntegerVariable. The penalty will be 0";

// What the generation of one penalty decided before any square is taken: the penalty itself for
// the shapes that cost no more than a copy of the left side, else the square.
struct PenaltyPlan {
    std::optional<Poly> penalty;
    SquarePenalty square;
};

// Plans the penalty of the constraint's condition: warns, throws and issues the auxiliary variable
// as the generation does.
PenaltyPlan PlanPenalty(const Constraint& constraint);
// The ids [0, count) of `allocator` have type `type` (its uniform prefix, read on the thread that
// plans; ids only ever come after it): the planning reads no record for them.
struct KnownVariableTypes {
    const VariableAllocator* allocator = nullptr;
    std::size_t count = 0;
    VariableType type = VariableType::Binary;
};
PenaltyPlan PlanPenalty(const Constraint& constraint, const KnownVariableTypes& known);
// The penalty a plan describes; reads the constraint and its allocator only.
Poly BuildPenalty(const Constraint& constraint, PenaltyPlan&& plan);
// The terms of a square penalty of the left side `f`; reads `f` and its allocator only.
Poly ExpandSquarePenalty(const Poly& f, const SquarePenalty& square);
// Whether the terms of a square penalty of `f` are a term map of degree at most 2 over `f`'s
// allocator (a linear `f`, too few pairs for the sparse form), and at most how many terms, and at
// least how many, they hold once each is multiplied by `factor` under the zero rule.
struct SquareTermCount {
    bool small_linear = false;
    std::uint64_t most = 0;
    std::uint64_t least = 0;
};
SquareTermCount CountSquareTerms(const Poly& f, const SquarePenalty& square, double factor);
// A term of a square penalty as WriteShortBinarySquare writes it: `size` ids (at most two,
// ascending) and the coefficient.
struct SquareTerm {
    IndexType ids[2];
    std::uint32_t size;
    double value;
};
// Whether WriteShortBinarySquare writes the terms of this square of `f`: a plain (f + shift)^2
// with no auxiliary variable, of a term map of fewer than 16 terms of degree at most 1 whose
// square is a term map (the path of SquareOfShifted that squares into the map directly).
bool WritesShortBinarySquare(const Poly& f, const SquarePenalty& square);
// Writes at `out` the terms of ExpandSquarePenalty(f, square) in the order of that term map and
// with its coefficients bit for bit (the same products, merges, zero rule and erasures), with no
// map made, and returns their count; for a square WritesShortBinarySquare accepts whose left side
// has Binary variables only (the caller knows their types: x_i^2 is taken as x_i). `out` has room
// for ShortBinarySquareRoom(f) terms.
std::size_t ShortBinarySquareRoom(const Poly& f) noexcept;
std::size_t WriteShortBinarySquare(const Poly& f, const SquarePenalty& square, SquareTerm* out);
// The unweighted penalty of the constraint's condition (the cache is not consulted).
Poly GeneratePenalty(const Constraint& constraint);
// The penalty when the range of the left side is unknown (or, for a relaxation, not finite).
Poly GeneratePenaltyWithoutRange(const Constraint& constraint);

// Every coefficient, the constant included, within 1e-10 of an integer.
bool HasIntegerCoefficients(const Poly& p) noexcept;

// Appends one unnamed variable of the type with the bounds (infinities: no bound) to the
// allocator of `f` and returns its monomial.
Poly NewAuxiliaryVariable(const Poly& f, VariableType type, double lower, double upper);

// scale * (g + shift)^2 + linear * (g + shift) for a polynomial g: through the square kernel for
// linear g large enough for the sparse form, else by polynomial arithmetic.
Poly ScaledShiftedSquare(const Poly& g, double shift, double scale, double linear);

}  // namespace detail
}  // namespace libvek
