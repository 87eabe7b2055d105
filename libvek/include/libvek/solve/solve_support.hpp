// What the solve entries of the service clients share: the checks of a model that reaches a
// client as the user gave it (a trivial model, degrees beyond the solver's, polynomials of
// different variable allocators), and the log line of one failed solve among several.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "libvek/constraint/constraint.hpp"
#include "libvek/constraint/range.hpp"
#include "libvek/poly/poly.hpp"

namespace libvek {

// No variable in the objective (`IsNumber`), and every constraint certainly satisfied: nothing to
// solve.
bool IsTrivialModel(const Poly& objective, std::span<const std::shared_ptr<Constraint>> constraints);

}  // namespace libvek

namespace libvek::detail {

// The constraint holds for every value of its left side: the left side's range is known and lies
// within the relation (EQ within 1e-10 of the value at both ends; strict relations strictly).
bool IsCertainlySatisfied(const Constraint& constraint);

// No variable type occurs in a term of more variables than its limit (indexed by VariableType;
// the degree of a term counts at most 5).
bool WithinDegrees(const Poly& poly, const DegreeProfile& limits);

// Every constraint's left side that has a variable allocator has the objective's (or, when the
// objective has none, that of the first such left side); std::invalid_argument otherwise.
void CheckOneAllocator(const Poly& objective, std::span<const std::shared_ptr<Constraint>> constraints);

// Logs "solve {index}: RuntimeError: {text}" at error level, for a solve that failed while the
// others go on.
void LogSolveFailure(std::uint64_t index, std::string_view text);

}  // namespace libvek::detail
