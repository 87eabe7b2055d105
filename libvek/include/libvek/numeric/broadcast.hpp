// numpy broadcasting of two operands: the common shape, each operand's strides over it, and the
// walk over the positions of the common shape with each operand's element offset.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

namespace libvek {

// Shapes that do not broadcast together.
class BroadcastError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The broadcast of shapes by numpy's rule (see below); nothing when they are incompatible.
std::optional<std::vector<std::size_t>> TryBroadcastShapes(std::initializer_list<std::span<const std::size_t>> shapes);

// The broadcast of two shapes by numpy's rule: aligned at the last axis, as many axes as the
// longer one, an extent 1 yielding to the other (1 against 0 gives 0). Incompatible extents
// throw BroadcastError, which the module reports as "operands could not be broadcast together".
std::vector<std::size_t> BroadcastShapes(std::span<const std::size_t> a, std::span<const std::size_t> b);

namespace detail {

// An operand's element strides over an n-axis broadcast shape: 0 along the leading axes it
// lacks and along its axes of extent 1.
std::vector<std::ptrdiff_t> BroadcastStrides(std::span<const std::size_t> shape, std::span<const std::ptrdiff_t> strides,
                                             std::size_t n);

// Calls f(k, offsets) for the row-major positions k in [begin, end) of `shape`, offsets[i] being
// operand i's element offset there (its strides over `shape` summed over the multi-index).
template <std::size_t N, class F>
void ForEachBroadcastPosition(std::span<const std::size_t> shape, const std::array<std::span<const std::ptrdiff_t>, N>& strides,
                              std::size_t begin, std::size_t end, F&& f) {
    if (begin >= end) return;
    const std::size_t dims = shape.size();
    std::vector<std::size_t> index(dims, 0);
    std::array<std::ptrdiff_t, N> offsets{};
    std::size_t rest = begin;
    for (std::size_t j = dims; j-- > 0;) {
        index[j] = rest % shape[j];
        rest /= shape[j];
        for (std::size_t i = 0; i < N; ++i) offsets[i] += static_cast<std::ptrdiff_t>(index[j]) * strides[i][j];
    }
    for (std::size_t k = begin; k < end; ++k) {
        f(k, offsets);
        for (std::size_t j = dims; j-- > 0;) {
            for (std::size_t i = 0; i < N; ++i) offsets[i] += strides[i][j];
            if (++index[j] < shape[j]) break;
            for (std::size_t i = 0; i < N; ++i) offsets[i] -= strides[i][j] * static_cast<std::ptrdiff_t>(shape[j]);
            index[j] = 0;
        }
    }
}

}  // namespace detail
}  // namespace libvek
