// PolyValRefVariant, the polynomial handle of every conversion step: a polynomial held by value
// (one that a step made) or a reference to one owned elsewhere (the user's objective, a
// constraint's left side or cached penalty). A conversion starts with references and replaces a
// handle by a value only when a step changes its polynomial.
#pragma once

#include <functional>
#include <utility>
#include <variant>

#include "libvek/poly/poly.hpp"

namespace libvek {

using PolyValRefVariant = std::variant<Poly, std::reference_wrapper<const Poly>>;

namespace detail {

// The polynomial behind the handle; std::bad_variant_access for a valueless handle.
inline const Poly& PolyOf(const PolyValRefVariant& handle) {
    return std::visit([](const auto& held) -> const Poly& { return held; }, handle);
}

// The polynomial, moved out when held by value, copied when a reference (the copy shares the
// sparse form).
inline Poly TakePoly(PolyValRefVariant& handle) {
    if (auto* value = std::get_if<Poly>(&handle)) return std::move(*value);
    return Poly(std::get<std::reference_wrapper<const Poly>>(handle).get());
}

}  // namespace detail
}  // namespace libvek
