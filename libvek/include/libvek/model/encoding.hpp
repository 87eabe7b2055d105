// Integer and Real variables written over new Binary variables. Each variable x of the converted
// type is replaced everywhere by its image c + a_1 q_1 + ... + a_n q_n (made once per stage and
// kept in the stage's image map), and every term that holds such variables is multiplied out.
//
// Integer x on [ceil(lower), floor(upper)], range D: Unary (D bits of weight 1), Linear (weights
// 1, 2, ..., n-1 and the rest), Binary (powers of two and the rest) or Default (the method with
// the fewest bits). Real x on [lower, upper]: 4, 8, 16 or 32 bits with random positive weights
// from the module's generator, scaled to sum to upper - lower.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "libvek/model/conversion_options.hpp"
#include "libvek/model/intermediate_mapping.hpp"
#include "libvek/model/poly_handle.hpp"
#include "libvek/model/variable_type_change.hpp"
#include "libvek/poly/poly.hpp"
#include "libvek/poly/variable_allocator.hpp"

namespace libvek::detail {

inline constexpr const char* IntegerInfiniteBoundsMessage =
    "The conversion from Integer variables to Binary variables does not support infinite bounds";
inline constexpr const char* RealInfiniteBoundsMessage =
    "The conversion from Real variables to Binary variables does not support infinite bounds";
// Filled with the variable's name and its bounds as given.
inline constexpr const char* NoIntegerInBoundsMessage =
    "The integer variable {} cannot be encoded: its bounds [{}, {}] contain no integer";

// Each polynomial (in place) with every Integer variable replaced by its encoding; images are
// made (and new variables appended to the polynomials' allocator) for the variables not yet in
// `images`, in the order the polynomials and their terms meet them. With `Renumbered` use (the
// results go only to the renumbering), `kept_variables` bounds the variables that the
// polynomials use before the encoding; a result that the renumbering turns into the sparse form
// is then built as one, whatever the allocator's size.
void IntegerToBinaryAll(std::span<PolyValRefVariant* const> polys, IntegerEncodingMethod method, ImageTable& images,
                        TypeChangeUse use = TypeChangeUse::Ordered,
                        std::uint64_t kept_variables = UnknownKeptVariables);
// The same for Real variables.
void RealToBinaryAll(std::span<PolyValRefVariant* const> polys, RealEncodingMethod method, ImageTable& images,
                     TypeChangeUse use = TypeChangeUse::Ordered, std::uint64_t kept_variables = UnknownKeptVariables);

// The image of an integer in [lower, upper] (both integral, lower <= upper) over new Binary
// variables of `allocator`.
Poly EncodeInteger(double lower, double upper, IntegerEncodingMethod method,
                   const std::shared_ptr<VariableAllocator>& allocator);
// The image of a real number in [lower, upper].
Poly EncodeReal(double lower, double upper, RealEncodingMethod method,
                const std::shared_ptr<VariableAllocator>& allocator);

// One weight of the Real encoding: uniform in [1, 10000], drawn from the module's generator.
std::uint64_t DrawEncodingWeight();

}  // namespace libvek::detail
