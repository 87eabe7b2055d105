// The parts of the model registration (`BindModel`), called in this order: the conversion
// enumerations `IntegerEncodingMethod`, `RealEncodingMethod`, `QuadratizationMethod` and `Degree`
// with the class `AcceptableDegrees`, then the class `Model`; and what `Model` and `Matrix` share.
#pragma once

#include <nanobind/nanobind.h>

#include "docstring.hpp"

namespace orvane {

// The record of `_repr_latex_` of Model and Matrix.
inline const nanobind::docstring LatexReprDoc{
    .summary = "Return a LaTeX representation string for rich display in IPython.", .args = {"self"}};

void BindConversionOptions(nanobind::module_& m);
void BindModelClass(nanobind::module_& m);

}  // namespace orvane
