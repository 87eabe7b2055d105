// A polynomial with one number of any of the eleven element types, in either order: the
// element operations of the element-wise operators. The number is read as `NumberValue` says,
// then added as a constant term or used as a factor or divisor; the coefficient zero rule of
// `Poly` decides what stays (adding a number within 1e-10 of zero changes nothing, scaling by
// one empties the polynomial but keeps its allocator). The polynomial is never changed.
#pragma once

#include "libvek/array/number_array.hpp"
#include "libvek/poly/poly.hpp"

namespace libvek {

template <NumericElement T>
Poly operator+(const Poly& p, T x) {
    Poly r(p);
    r += NumberValue(x);
    return r;
}
template <NumericElement T>
Poly operator+(T x, const Poly& p) {
    return p + x;
}

// The number is negated as a double, so no integer overflows (-2^63 subtracts as +2^63).
template <NumericElement T>
Poly operator-(const Poly& p, T x) {
    Poly r(p);
    r += -NumberValue(x);
    return r;
}
template <NumericElement T>
Poly operator-(T x, const Poly& p) {
    Poly r = -p;
    r += NumberValue(x);
    return r;
}

template <NumericElement T>
Poly operator*(const Poly& p, T x) {
    return ScaledCopy(p, NumberValue(x));
}
template <NumericElement T>
Poly operator*(T x, const Poly& p) {
    return p * x;
}

// No divisor is refused: a zero gives infinite coefficients, as IEEE division does.
template <NumericElement T>
    requires(!std::same_as<T, double>)
Poly operator/(const Poly& p, T x) {
    return p / NumberValue(x);
}

}  // namespace libvek
