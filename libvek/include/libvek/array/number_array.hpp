// The one reading of numbers handed in from outside: an element of any of the eleven accepted
// element types becomes the double that every operation with polynomials uses, and a numeric
// array of any element type is seen through one type-erased view, `NumberArray`.
//
// The reading rules: signed and unsigned integers by their value (64-bit ones rounded to the
// nearest double, unsigned ones never negative), bool as 0 or 1 with any nonzero byte true,
// float64 unchanged, float32 widened exactly.
//
// Code that works on numbers element by element (the element-wise operators, products with
// numeric arrays, conversions) takes a `NumberArray` and reads each element with `At`, so it is
// compiled once instead of once per element type.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "libvek/array/num_array.hpp"
#include "libvek/array/strided_view.hpp"

namespace libvek {

// The element types, in the order of the alternatives of `NumArrayVariant`.
enum class NumberKind : std::uint8_t { Int64, Int32, Int16, Int8, UInt64, UInt32, UInt16, UInt8, Bool, Float64, Float32 };

template <class T>
concept NumericElement =
    std::same_as<T, std::int64_t> || std::same_as<T, std::int32_t> || std::same_as<T, std::int16_t> ||
    std::same_as<T, std::int8_t> || std::same_as<T, std::uint64_t> || std::same_as<T, std::uint32_t> ||
    std::same_as<T, std::uint16_t> || std::same_as<T, std::uint8_t> || std::same_as<T, bool> ||
    std::same_as<T, double> || std::same_as<T, float>;

// The value of a number held in a variable of its own type (a bool there is 0 or 1).
template <NumericElement T>
constexpr double NumberValue(T x) noexcept {
    return static_cast<double>(x);
}

// The truth of a bool element in memory: any nonzero byte. Reading the byte (not the bool)
// keeps memory that holds other values, such as reinterpreted integers, well defined.
inline bool TruthOf(const bool& element) noexcept {
    unsigned char byte;
    std::memcpy(&byte, &element, 1);
    return byte != 0;
}

// The value of the element of the given kind stored at `p`.
inline double ReadNumber(NumberKind kind, const std::byte* p) noexcept {
    auto load = [p]<class T>(std::type_identity<T>) {
        T x;
        std::memcpy(&x, p, sizeof(T));
        return NumberValue(x);
    };
    switch (kind) {
        case NumberKind::Int64: return load(std::type_identity<std::int64_t>{});
        case NumberKind::Int32: return load(std::type_identity<std::int32_t>{});
        case NumberKind::Int16: return load(std::type_identity<std::int16_t>{});
        case NumberKind::Int8: return load(std::type_identity<std::int8_t>{});
        case NumberKind::UInt64: return load(std::type_identity<std::uint64_t>{});
        case NumberKind::UInt32: return load(std::type_identity<std::uint32_t>{});
        case NumberKind::UInt16: return load(std::type_identity<std::uint16_t>{});
        case NumberKind::UInt8: return load(std::type_identity<std::uint8_t>{});
        case NumberKind::Bool: return TruthOf(*reinterpret_cast<const bool*>(p)) ? 1.0 : 0.0;
        case NumberKind::Float64: return load(std::type_identity<double>{});
        case NumberKind::Float32: return load(std::type_identity<float>{});
    }
    return 0.0;
}

template <NumericElement T>
constexpr NumberKind NumberKindOf() noexcept {
    if constexpr (std::same_as<T, std::int64_t>) return NumberKind::Int64;
    else if constexpr (std::same_as<T, std::int32_t>) return NumberKind::Int32;
    else if constexpr (std::same_as<T, std::int16_t>) return NumberKind::Int16;
    else if constexpr (std::same_as<T, std::int8_t>) return NumberKind::Int8;
    else if constexpr (std::same_as<T, std::uint64_t>) return NumberKind::UInt64;
    else if constexpr (std::same_as<T, std::uint32_t>) return NumberKind::UInt32;
    else if constexpr (std::same_as<T, std::uint16_t>) return NumberKind::UInt16;
    else if constexpr (std::same_as<T, std::uint8_t>) return NumberKind::UInt8;
    else if constexpr (std::same_as<T, bool>) return NumberKind::Bool;
    else if constexpr (std::same_as<T, double>) return NumberKind::Float64;
    else return NumberKind::Float32;
}

inline std::size_t NumberWidth(NumberKind kind) noexcept {
    switch (kind) {
        case NumberKind::Int64: case NumberKind::UInt64: case NumberKind::Float64: return 8;
        case NumberKind::Int32: case NumberKind::UInt32: case NumberKind::Float32: return 4;
        case NumberKind::Int16: case NumberKind::UInt16: return 2;
        default: return 1;
    }
}

// A read-only strided view of numbers of one kind, elements addressed by offsets in elements
// (as for every strided view here). It owns nothing: the numbers must outlive it.
class NumberArray {
public:
    NumberArray() = default;
    NumberArray(const void* data, NumberKind kind, std::vector<std::size_t> shape, std::vector<std::ptrdiff_t> strides)
        : view_(static_cast<const std::byte*>(data), std::move(shape), std::move(strides)),
          kind_(kind),
          width_(static_cast<std::ptrdiff_t>(NumberWidth(kind))) {}

    template <NumericElement T>
    explicit NumberArray(const StridedView<const T>& view)
        : NumberArray(view.data(), NumberKindOf<T>(), view.shape(), view.strides()) {}
    template <NumericElement T>
    explicit NumberArray(const StridedView<T>& view)
        : NumberArray(view.data(), NumberKindOf<T>(), view.shape(), view.strides()) {}

    // One number as a 0-dimensional array; `x` must outlive the view.
    static NumberArray Scalar(const double& x) { return NumberArray(&x, NumberKind::Float64, {}, {}); }

    const std::vector<std::size_t>& shape() const noexcept { return view_.shape(); }
    const std::vector<std::ptrdiff_t>& strides() const noexcept { return view_.strides(); }
    std::size_t size() const noexcept { return view_.size(); }
    std::size_t dimension() const noexcept { return view_.dimension(); }
    NumberKind kind() const noexcept { return kind_; }

    // The number at an element offset from the element at index (0, ..., 0).
    double At(std::ptrdiff_t offset) const noexcept { return ReadNumber(kind_, view_.data() + offset * width_); }

    // Calls f(flat_index, value) for the elements at row-major positions [begin, end).
    template <class F>
    void ForEachInRange(std::size_t begin, std::size_t end, F&& f) const {
        const std::byte* base = view_.data();
        view_.ForEachInRange(begin, end, [&](std::size_t i, const std::byte& element) {
            f(i, At(&element - base));
        });
    }

private:
    // Strides in elements of the kind, over bytes; only offsets are taken from it.
    StridedView<const std::byte> view_;
    NumberKind kind_ = NumberKind::Float64;
    std::ptrdiff_t width_ = 8;
};

// The view of whichever alternative the variant holds.
inline NumberArray ToNumberArray(const NumArrayVariant& array) {
    return std::visit([](const auto& view) { return NumberArray(view); }, array);
}

}  // namespace libvek
