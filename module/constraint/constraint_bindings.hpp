// The parts of the constraint registration (`BindConstraint`), called in this order: the enum
// `PenaltyFormulation` and the class `Constraint`, the class `ConstraintList`, and the module
// functions that build constraints.
#pragma once

#include <nanobind/nanobind.h>

namespace orvane {

void BindConstraintClass(nanobind::module_& m);
void BindConstraintListClass(nanobind::module_& m);
void BindConstraintFunctions(nanobind::module_& m);

}  // namespace orvane
