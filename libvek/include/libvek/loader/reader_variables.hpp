// What the LP and QPLIB readers share to make variables and their bounds: unnamed variables
// under the allocator's default scalar names, and the constraints that stand for the bounds of
// a Binary variable, whose record holds none.
#pragma once

#include <memory>
#include <vector>

#include "libvek/constraint/constraint.hpp"
#include "libvek/poly/poly.hpp"
#include "libvek/poly/variable_allocator.hpp"

namespace libvek::loader {

// A new unnamed variable of the type, named by the type's scalar name and counter ("q_0"); no
// bound is set.
Poly NewScalarVariable(const std::shared_ptr<VariableAllocator>& allocator, VariableType type);

// Whether a bound of a Binary or Ising variable excludes one of its values (false without a
// bound); std::invalid_argument for a NaN bound.
bool IsRestrictiveBound(VariableType type, bool has_bound, bool is_lower, double value);

// The constraints (none, one or two, unlabelled, formulation Default) that keep `variable`
// within the restrictive ones of the given bounds.
std::vector<std::shared_ptr<Constraint>> MakeBoundConstraints(const Poly& variable, bool has_lower, bool has_upper,
                                                              double lower, double upper);

}  // namespace libvek::loader
