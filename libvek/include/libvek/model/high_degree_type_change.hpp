// The Binary/Ising change of a polynomial of degree above 2 on the worker pool, without the term
// walk's insertion of every expanded term into a term map.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "libvek/model/variable_type_change.hpp"
#include "libvek/poly/poly.hpp"

namespace libvek::detail {

// The term walk's result for a term-map polynomial of degree 3 to 8, of at least 256 terms, whose
// variables are each of type `from` (replaced) or of type `to` without a partner (kept): the same
// terms in the same stored order, with the same coefficient bits.
//   - scale(k, picked): the coefficient of the subset with `picked` of a term's k replaced
//     variables, for a term of coefficient 1 (a signed power of two, so that c * |scale| negated
//     by its sign is the walk's coefficient for c, bit for bit);
//   - partner_of(id): the partner of a replaced variable, asked once per replaced variable in the
//     order in which the walk first needs them (so its ids and images are the walk's).
// Nothing, before any partner is asked for, for any other polynomial.
std::optional<Poly> ChangeHighDegree(const Poly& p, VariableType from, VariableType to,
                                     const VariableTypeImages& partners,
                                     const std::function<double(std::uint32_t, std::uint32_t)>& scale,
                                     const std::function<IndexType(IndexType)>& partner_of);

}  // namespace libvek::detail
