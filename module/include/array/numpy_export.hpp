// Handing arrays to numpy without a copy: the storage moves into a heap object owned by a
// capsule, and the numpy array keeps the capsule alive.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include <nanobind/ndarray.h>

#include "libvek/array/poly_array.hpp"

namespace orvane {

using Float64Array = nanobind::ndarray<nanobind::numpy, double>;
using BoolArray = nanobind::ndarray<nanobind::numpy, bool>;

// A writable float64 array of `shape` over `values` (row-major, taken over); an axis of extent 1
// has stride 0.
Float64Array ToNumpyArray(std::vector<double>&& values, std::span<const std::size_t> shape);

// A writable bool array over the elements of a row-major array (its buffer is shared).
BoolArray ToNumpyArray(libvek::SharedArray<bool>&& array);

}  // namespace orvane
