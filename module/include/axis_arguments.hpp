// Axis arguments of the Python axis sums (tuples of ints, see integer_args.hpp) and the
// hand-over of a reduced array (a 0-dimensional result reaches Python as its single polynomial).
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "integer_args.hpp"
#include "libvek/poly/poly_array.hpp"

namespace orvane {

inline nanobind::object ReducedToPython(libvek::PolyArray&& reduced) {
    if (reduced.dimension() == 0) return nanobind::cast(std::move(*reduced.data()));
    return nanobind::cast(std::move(reduced));
}

}  // namespace orvane
