// The penalty-formulation argument of module functions: a `PenaltyFormulation` member or the name
// of one, and how signatures show it.
#pragma once

#include "enum_names.hpp"
#include "libvek/constraint/penalty_formulation.hpp"

namespace orvane {

using FormulationArg = EnumArg<libvek::PenaltyFormulation>;

// The parameter as signatures show it, with its default.
inline constexpr const char* kFormulationParam =
    "penalty_formulation: typing.Literal['Default', 'IntegerVariable', 'RealVariable', 'Relaxation', "
    "'LinearRelaxation', 'QuadraticRelaxation'] | orvane.PenaltyFormulation = PenaltyFormulation.Default";

}  // namespace orvane
