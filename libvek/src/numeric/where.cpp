// The broadcasting selection kernels of `where`.
#include "libvek/numeric/where.hpp"

#include <optional>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "libvek/numeric/broadcast.hpp"
#include "libvek/numeric/number_array.hpp"

namespace libvek {
namespace {

// Selects elements from two broadcast operands by a condition. Where resolves the three variants
// to concrete array types, and WhereImpl then settles the common shape, derives strides for each
// operand and fills a fresh array position by position. ElementAt hides whether an operand holds
// polynomials or numbers. The remaining functions convert number arrays to double and format
// shapes for the error text.
Poly ElementAt(const PolyArray& array, std::ptrdiff_t offset) { return array.data()[offset]; }
Poly ElementAt(const SharedArray<double>& array, std::ptrdiff_t offset) { return Poly(array.data()[offset]); }

template <class Condition, class X, class Y>
PolyArray WhereImpl(const Condition& condition, const X& x, const Y& y) {
    auto shape = TryBroadcastShapes({condition.shape(), x.shape(), y.shape()});
    if (!shape) {
        throw std::invalid_argument(fmt::format("operands could not be broadcast together with shapes {} {} {} ",
                                                FormatShape(condition.shape()), FormatShape(x.shape()),
                                                FormatShape(y.shape())));
    }
    const std::size_t n = shape->size();
    // These need the common dimension count, so they come after the shape check. For a scalar
    // condition every stride is 0, and its one value decides all positions.
    const auto c_strides = detail::BroadcastStrides(condition.shape(), condition.strides(), n);
    const auto x_strides = detail::BroadcastStrides(x.shape(), x.strides(), n);
    const auto y_strides = detail::BroadcastStrides(y.shape(), y.strides(), n);

    PolyArray result = CreatePolyArray(*shape);
    Poly* out = result.data();
    // `i` numbers the result's elements, while `offsets` index each operand's own data and may
    // repeat or skip as its strides require.
    detail::ForEachBroadcastPosition<3>(*shape, {c_strides, x_strides, y_strides}, 0, result.size(),
                                        [&](std::size_t i, const auto& offsets) {
                                            out[i] = TruthOf(condition.data()[offsets[0]]) ? ElementAt(x, offsets[1])
                                                                                          : ElementAt(y, offsets[2]);
                                        });
    return result;
}

}  // namespace

SharedArray<double> CreateDoubleArray(const NumArrayVariant& array) {
    // Converting first leaves a single element type to copy, whatever type the variant holds.
    const NumberArray numbers = ToNumberArray(array);
    SharedArray<double> result = CreateOwnedArray<double>(numbers.shape());
    double* out = result.data();
    numbers.ForEachInRange(0, numbers.size(), [&](std::size_t i, double x) { out[i] = x; });
    return result;
}

std::string FormatShape(std::span<const std::size_t> shape) {
    if (shape.empty()) return "()";
    if (shape.size() == 1) return fmt::format("({},)", shape[0]);
    return fmt::format("({})", fmt::join(shape, ","));
}

PolyArray Where(const WhereConditionVariant& condition, const WhereOperandVariant& x, const WhereOperandVariant& y) {
    // The visit instantiates WhereImpl for each combination of alternatives, so a new operand type
    // needs a matching ElementAt overload.
    return std::visit([](const auto& c, const auto& a, const auto& b) { return WhereImpl(c, a, b); }, condition, x, y);
}

}  // namespace libvek
