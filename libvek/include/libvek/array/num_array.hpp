// Read-only views of numeric arrays handed in from outside (numpy arrays), one alternative per
// accepted element type. Operations between polynomial arrays and numeric arrays dispatch on the
// variant, with one instantiation per element type.
#pragma once

#include <cstdint>
#include <variant>

#include "libvek/array/strided_view.hpp"

namespace libvek {

template <class T>
using NumArray = StridedView<const T>;

// The element types in their fixed order; every family with one member per element type
// follows it.
using NumArrayVariant =
    std::variant<NumArray<std::int64_t>, NumArray<std::int32_t>, NumArray<std::int16_t>, NumArray<std::int8_t>,
                 NumArray<std::uint64_t>, NumArray<std::uint32_t>, NumArray<std::uint16_t>, NumArray<std::uint8_t>,
                 NumArray<bool>, NumArray<double>, NumArray<float>>;

}  // namespace libvek
