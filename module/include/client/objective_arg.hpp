// The objective argument of the clients' own `solve` methods: a `Poly`, used as it is, or a
// `Matrix`, turned into its polynomial (with a warning when its first variable id is not 0,
// which leaves unused ids below it in the request).
#pragma once

#include <nanobind/nanobind.h>

#include "libvek/poly/poly.hpp"

namespace orvane {

inline constexpr const char* kMatrixFirstIdNotZero =
    "the first variable id in the matrix is not 0, which may cause an inefficiency in the solver.";

// The polynomial of a `Poly` or `Matrix` argument; anything else leaves the overload
// (nanobind::next_overload).
libvek::Poly ObjectivePoly(nanobind::handle objective);

// Calls f(const Poly&) with the polynomial of the argument: a `Poly` itself, without a copy, or
// the polynomial of a `Matrix`, which lives for the call.
template <class F>
decltype(auto) WithObjective(nanobind::handle objective, F&& f) {
    if (nanobind::isinstance<libvek::Poly>(objective)) return f(nanobind::cast<const libvek::Poly&>(objective));
    const libvek::Poly poly = ObjectivePoly(objective);
    return f(poly);
}

}  // namespace orvane
