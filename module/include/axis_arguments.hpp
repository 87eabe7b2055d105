// Axis arguments of the Python axis sums: tuples of ints, and the hand-over of a reduced array
// (a 0-dimensional result reaches Python as its single polynomial).
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "libvek/poly/poly_array.hpp"

namespace orvane {

// The items of a tuple as ints, or nothing when one of them is not an integer.
inline std::optional<std::vector<int>> TupleToInts(const nanobind::tuple& tuple) {
    std::vector<int> ints;
    ints.reserve(tuple.size());
    for (nanobind::handle item : tuple) {
        int value = 0;
        if (!nanobind::try_cast(item, value, /*convert=*/true)) return std::nullopt;
        ints.push_back(value);
    }
    return ints;
}

inline nanobind::object ReducedToPython(libvek::PolyArray&& reduced) {
    if (reduced.dimension() == 0) return nanobind::cast(std::move(*reduced.data()));
    return nanobind::cast(std::move(reduced));
}

}  // namespace orvane
