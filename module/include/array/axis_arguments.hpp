// Axis arguments of the Python axis sums (tuples of ints, see integer_args.hpp) and the
// hand-over of a reduced array (a 0-dimensional result reaches Python as its single polynomial).
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nanobind/nanobind.h>

#include "integer_args.hpp"
#include "libvek/array/poly_array.hpp"

namespace orvane {

// The axes of a tuple `axis` argument; TypeError "argument {} cannot be interpreted as axes" (the
// tuple's text) when an item is not a 32-bit integer.
inline std::vector<int> AxesOfTuple(const nanobind::tuple& tuple) {
    auto axes = TupleToInts(tuple);
    if (!axes) {
        throw nanobind::type_error(
            fmt::format("argument {} cannot be interpreted as axes", nanobind::str(tuple).c_str()).c_str());
    }
    return std::move(*axes);
}

inline nanobind::object ReducedToPython(libvek::PolyArray&& reduced) {
    if (reduced.dimension() == 0) return nanobind::cast(std::move(*reduced.data()));
    return nanobind::cast(std::move(reduced));
}

}  // namespace orvane
