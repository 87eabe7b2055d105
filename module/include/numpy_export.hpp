// Handing arrays of doubles to numpy without a copy: the buffer moves into a heap object owned by
// a capsule, and the numpy array keeps the capsule alive.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include <nanobind/ndarray.h>

namespace orvane {

using Float64Array = nanobind::ndarray<nanobind::numpy, double>;

// A writable float64 array of `shape` over `values` (row-major, taken over); an axis of extent 1
// has stride 0.
Float64Array ToNumpyArray(std::vector<double>&& values, std::span<const std::size_t> shape);

}  // namespace orvane
