// The broadcasting selection kernels of `where`.
#include "libvek/numeric/where.hpp"

#include <optional>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace libvek {
namespace {

// The numpy broadcast of the shapes, aligned from the last axis; nothing when they are
// incompatible. An extent 1 yields to any other (1 against 0 gives 0).
std::optional<std::vector<std::size_t>> BroadcastShape(std::initializer_list<std::span<const std::size_t>> shapes) {
    std::size_t n = 0;
    for (const auto& shape : shapes) n = std::max(n, shape.size());
    std::vector<std::optional<std::size_t>> common(n);
    for (const auto& shape : shapes) {
        for (std::size_t j = 0; j < shape.size(); ++j) {
            auto& entry = common[n - shape.size() + j];
            const std::size_t extent = shape[j];
            if (!entry || *entry == 1) {
                entry = extent;
            } else if (extent != 1 && extent != *entry) {
                return std::nullopt;
            }
        }
    }
    std::vector<std::size_t> result(n);
    for (std::size_t j = 0; j < n; ++j) result[j] = *common[j];  // every entry is met by the longest shape
    return result;
}

// The operand's strides over the common shape: 0 along a missing leading axis and along an axis
// of extent 1 (views already carry 0 there).
template <class Array>
std::vector<std::ptrdiff_t> BroadcastStrides(const Array& array, std::size_t n) {
    std::vector<std::ptrdiff_t> strides(n, 0);
    const std::size_t k = array.dimension();
    for (std::size_t j = 0; j < k; ++j) strides[n - k + j] = array.shape()[j] == 1 ? 0 : array.strides()[j];
    return strides;
}

Poly ElementAt(const PolyArray& array, std::ptrdiff_t offset) { return array.data()[offset]; }
Poly ElementAt(const SharedArray<double>& array, std::ptrdiff_t offset) { return Poly(array.data()[offset]); }

template <class Condition, class X, class Y>
PolyArray WhereImpl(const Condition& condition, const X& x, const Y& y) {
    auto shape = BroadcastShape({condition.shape(), x.shape(), y.shape()});
    if (!shape) {
        throw std::invalid_argument(fmt::format("operands could not be broadcast together with shapes {} {} {} ",
                                                FormatShape(condition.shape()), FormatShape(x.shape()),
                                                FormatShape(y.shape())));
    }
    const std::size_t n = shape->size();
    const auto c_strides = BroadcastStrides(condition, n);
    const auto x_strides = BroadcastStrides(x, n);
    const auto y_strides = BroadcastStrides(y, n);

    PolyArray result = CreatePolyArray(*shape);
    Poly* out = result.data();
    const std::size_t count = result.size();
    std::vector<std::size_t> index(n, 0);
    std::ptrdiff_t c_offset = 0, x_offset = 0, y_offset = 0;
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = condition.data()[c_offset] ? ElementAt(x, x_offset) : ElementAt(y, y_offset);
        for (std::size_t j = n; j-- > 0;) {
            c_offset += c_strides[j];
            x_offset += x_strides[j];
            y_offset += y_strides[j];
            if (++index[j] < (*shape)[j]) break;
            const auto extent = static_cast<std::ptrdiff_t>((*shape)[j]);
            c_offset -= c_strides[j] * extent;
            x_offset -= x_strides[j] * extent;
            y_offset -= y_strides[j] * extent;
            index[j] = 0;
        }
    }
    return result;
}

}  // namespace

SharedArray<double> CreateDoubleArray(const NumArrayVariant& array) {
    return std::visit(
        [](const auto& view) {
            SharedArray<double> result = CreateOwnedArray<double>(view.shape());
            double* out = result.data();
            view.ForEachInRange(0, view.size(), [&](std::size_t i, const auto& v) { out[i] = static_cast<double>(v); });
            return result;
        },
        array);
}

std::string FormatShape(std::span<const std::size_t> shape) {
    if (shape.empty()) return "()";
    if (shape.size() == 1) return fmt::format("({},)", shape[0]);
    return fmt::format("({})", fmt::join(shape, ","));
}

PolyArray Where(const WhereConditionVariant& condition, const WhereOperandVariant& x, const WhereOperandVariant& y) {
    return std::visit([](const auto& c, const auto& a, const auto& b) { return WhereImpl(c, a, b); }, condition, x, y);
}

}  // namespace libvek
