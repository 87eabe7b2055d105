// Numeric array operands from Python: the binding runtime's array argument viewed in place as a
// `NumArrayVariant`, with the checks on lanes, device and element type.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <vector>

#include <nanobind/ndarray.h>

#include "libvek/array/num_array.hpp"

namespace orvane {

inline constexpr const char* kNotCpuScalar = "incompatible with tensor of vectorized types or not cpu types";

// Read-only arrays (broadcast views among them) are accepted wherever an array is read.
using NdArray = nanobind::ndarray<nanobind::ro>;
using BoolNdArray = nanobind::ndarray<nanobind::ro, bool>;

// A view of an imported array whose elements are of type T, read in place through its strides;
// refuses vector lanes and memory that is not on the CPU.
template <class T, class Array>
libvek::NumArray<T> ViewOfNdArray(const Array& array) {
    if (array.dtype().lanes != 1 || array.device_type() != nanobind::device::cpu::value)
        throw std::invalid_argument(kNotCpuScalar);
    std::vector<std::size_t> shape(array.ndim());
    std::vector<std::ptrdiff_t> strides(array.ndim());
    for (std::size_t j = 0; j < array.ndim(); ++j) {
        shape[j] = array.shape(j);
        strides[j] = static_cast<std::ptrdiff_t>(array.stride(j));
    }
    // data() already includes the byte offset.
    return libvek::NumArray<T>(static_cast<const T*>(array.data()), std::move(shape), std::move(strides));
}

libvek::NumArrayVariant StridedViewOfNdArray(const NdArray& array);
libvek::NumArray<bool> StridedViewOfBoolNdArray(const BoolNdArray& array);

}  // namespace orvane
