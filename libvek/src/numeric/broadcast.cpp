// numpy broadcasting of two shapes.
#include "libvek/numeric/broadcast.hpp"

#include <algorithm>
#include <utility>

#include <xtensor/xexception.hpp>

namespace libvek {

// Lines shapes up at their last dimension and stretches lengths of 1, reporting a clash as nullopt
// or, through BroadcastShapes, as an exception; BroadcastStrides then gives the strides for
// reading one operand at the wider rank. Shapes {3, 1} and {4} give {3, 4}, while {3} and {4}
// clash.
std::optional<std::vector<std::size_t>> TryBroadcastShapes(std::initializer_list<std::span<const std::size_t>> shapes) {
    std::size_t n = 0;
    for (const auto& operand : shapes) n = std::max(n, operand.size());
    std::vector<std::size_t> shape(n, 1);
    for (const auto& operand : shapes) {
        const std::size_t shift = n - operand.size();
        for (std::size_t j = operand.size(); j-- > 0;) {
            std::size_t& entry = shape[shift + j];
            const std::size_t extent = operand[j];
            // A length of 0 replaces 1 too and afterwards accepts only 0 or 1, so {1} with {0}
            // gives {0}.
            if (entry == 1) {
                entry = extent;
            } else if (extent != 1 && extent != entry) {
                return std::nullopt;
            }
        }
    }
    return shape;
}

std::vector<std::size_t> BroadcastShapes(std::span<const std::size_t> a, std::span<const std::size_t> b) {
    auto shape = TryBroadcastShapes({a, b});
    if (!shape) throw xt::broadcast_error("Incompatible dimension of arrays, compile in DEBUG for more info");
    return std::move(*shape);
}

namespace detail {

std::vector<std::ptrdiff_t> BroadcastStrides(std::span<const std::size_t> shape, std::span<const std::ptrdiff_t> strides,
                                             std::size_t n) {
    // Stride 0 makes added and length-1 dimensions reread one element. n must be at least
    // shape.size(), or shift wraps around.
    std::vector<std::ptrdiff_t> result(n, 0);
    const std::size_t shift = n - shape.size();
    for (std::size_t j = 0; j < shape.size(); ++j) result[shift + j] = shape[j] == 1 ? 0 : strides[j];
    return result;
}

}  // namespace detail
}  // namespace libvek
