// The translation of polynomials into a Gurobi model: one column per variable id (column i is
// variable i), one or two rows per constraint that Gurobi takes as it is, and the objective's
// linear coefficients, constant and quadratic terms.
#pragma once

#include <cstdint>

#include "libvek/client/gurobi/gurobi.hpp"
#include "libvek/client/gurobi/lib_gurobi.hpp"
#include "libvek/constraint/constraint.hpp"
#include "libvek/constraint/range.hpp"
#include "libvek/poly/poly.hpp"
#include "libvek/poly/variable_allocator.hpp"

namespace libvek::detail {

inline constexpr const char* ObjectiveDegreeTooHigh = "the degree of the objective polynomial is too high to solve";

// Binary, integer and real variables up to degree 2, no Ising variable: what a Gurobi model takes.
bool WithinGurobiDegrees(const DegreeProfile& degrees) noexcept;

// Columns 0 .. count - 1 with the bounds of their records (infinite when a record has none) and
// the types 'B' (Binary, Ising), 'I' (Integer), 'C' (Real); nothing for count 0.
void AddGurobiVariables(gurobi::Model& model, const VariableAllocator& allocator, std::uint32_t count);

// The rows of one constraint whose left side is at most quadratic: right-hand sides are the bound
// less the left side's constant; a strict relation moves the bound by 1 when both sides take only
// integer values, else by 1e-10; a quadratic equality is two rows ("<", ">") for libraries older
// than 9.5. Throws std::invalid_argument "constraint must be quadratic" for a term of degree 3.
void AddGurobiConstraint(gurobi::Model& model, const Constraint& constraint, const gurobi::Version& version);

// The model objective: "Obj" per linear term, "ObjCon" for the constant, and the quadratic terms
// in one call. Throws std::out_of_range "Poly must be quadratic" at a term of degree 3.
void SetGurobiObjective(gurobi::Model& model, const Poly& objective);

}  // namespace libvek::detail
