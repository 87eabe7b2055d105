// The Binary/Ising change of a polynomial of degree above 2 on the worker pool, without the term
// walk's insertion of every expanded term into a term map.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "libvek/model/variable_type_change.hpp"
#include "libvek/poly/poly.hpp"

namespace libvek::detail {

// The term walk's result for a term-map polynomial of degree 3 to 8, of at least 256 terms, whose
// variables are each of type `from` (replaced) or of type `to` without a partner (kept): the same
// terms in the same stored order, with the same coefficient bits.
//   - scale(k, picked): the coefficient of the subset with `picked` of a term's k replaced
//     variables, for a term of coefficient 1 (a signed power of two, so that c * |scale| negated
//     by its sign is the walk's coefficient for c, bit for bit);
//   - partners_of(order, out): out[k] = the partner of the replaced variable order[k], the
//     replaced variables in the order in which the walk first needs them (so that partners made
//     and images recorded in that order are the walk's); called once.
// Nothing, before any partner is asked for, for any other polynomial.
std::optional<Poly> ChangeHighDegree(const Poly& p, VariableType from, VariableType to,
                                     const VariableTypeImages& partners,
                                     const std::function<double(std::uint32_t, std::uint32_t)>& scale,
                                     const std::function<void(std::span<const IndexType>, std::span<IndexType>)>& partners_of);

// out[k] = the partner of type `to` of the replaced variable order[k] (the ids all different),
// found, or made after the last variable in the order of `order` (in one call to the allocator),
// as asking for each in turn would make them.
void FindOrMakePartners(std::span<const IndexType> order, VariableType to, VariableTypeImages& partners,
                        VariableAllocator& allocator, std::span<IndexType> out);

}  // namespace libvek::detail
