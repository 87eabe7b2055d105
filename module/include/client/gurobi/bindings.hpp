// The pieces of the Python face of GurobiClient that its registration (module/client/gurobi/)
// spreads over a few sources: the members of its nested classes, and the time values they share.
#pragma once

#include <nanobind/nanobind.h>

#include "libvek/client/gurobi/parameters.hpp"
#include "libvek/client/gurobi/result.hpp"

namespace orvane {

// The properties and text forms of GurobiClient.Parameters.
void BindGurobiParameters(nanobind::class_<libvek::GurobiClientParameters>& cls);

// The members of GurobiClient.Result.OptimizationStatusCode, then the properties and text forms
// of GurobiClient.Result.
void BindGurobiResult(nanobind::class_<libvek::GurobiClientResult>& cls, nanobind::enum_<gurobi::OptimizationStatusCode>& status);

// A datetime.timedelta of `seconds` (days, seconds and microseconds each cut toward zero, then
// normalised by Python); OverflowError beyond timedelta's range.
nanobind::object SecondsToTimedelta(double seconds);

}  // namespace orvane
