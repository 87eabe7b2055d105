// Numeric array operands from Python: the binding runtime's array argument viewed in place as a
// `NumArrayVariant`, with the checks on lanes, device and element type.
#pragma once

#include <nanobind/ndarray.h>

#include "libvek/numeric/num_array.hpp"

namespace orvane {

// Read-only arrays (broadcast views among them) are accepted wherever an array is read.
using NdArray = nanobind::ndarray<nanobind::ro>;
using BoolNdArray = nanobind::ndarray<nanobind::ro, bool>;

libvek::NumArrayVariant nb_ndarray_to_xtarray(const NdArray& array);
libvek::NumArray<bool> nb_bool_ndarray_to_xtarray(const BoolNdArray& array);

}  // namespace orvane
