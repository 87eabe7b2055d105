// The parts of the model registration (`BindModel`), called in this order: the conversion
// enumerations `IntegerEncodingMethod`, `RealEncodingMethod`, `QuadratizationMethod` and `Degree`
// with the class `AcceptableDegrees`, then the class `Model`.
#pragma once

#include <nanobind/nanobind.h>

namespace orvane {

void BindConversionOptions(nanobind::module_& m);
void BindModelClass(nanobind::module_& m);

}  // namespace orvane
