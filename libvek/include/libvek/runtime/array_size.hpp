// The element count of an array shape, refused when it does not fit a 64-bit size.
#pragma once

#include <cstddef>
#include <limits>
#include <span>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace libvek {

// The number of elements of a shape: 1 for no axes, 0 when an extent is 0 (multiplied left to
// right, so a zero after an overflowing prefix does not hide the overflow).
inline std::size_t CheckedArraySize(std::span<const std::size_t> shape) {
    std::size_t n = 1;
    for (std::size_t e : shape) {
        if (e == 0) {
            n = 0;
            continue;
        }
        if (n != 0 && e > std::numeric_limits<std::size_t>::max() / n) {
            throw std::overflow_error(fmt::format("array size overflow: the product of the shape {} exceeds the maximum size {}",
                                                  fmt::join(shape, ", "), std::numeric_limits<std::size_t>::max()));
        }
        n *= e;
    }
    return n;
}
inline std::size_t CheckedArraySize(const std::vector<std::size_t>& shape) {
    return CheckedArraySize(std::span<const std::size_t>(shape));
}

}  // namespace libvek
