// The product of polynomials: term-list products under the rules of the variable types, the
// product of two polynomials, the square (pairs i <= j only) and integer powers. Large products
// are split into chunks on the worker pool, one builder buffer per chunk.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "libvek/poly/poly.hpp"
#include "libvek/poly/symbols.hpp"

namespace libvek::detail {

// The variable list of the product of two terms: x * x is x for Binary, 1 for Ising, x x for
// Integer and Real (and for variables the allocator does not know).
Symbols MultiplySymbols(const Symbols& x, const Symbols& y, const Poly& types);

// The terms of a polynomial as one contiguous array: the term map's own entries, or the decoded
// entries of a sparse form. Refers to the polynomial, which must outlive it.
class ContiguousTerms {
public:
    explicit ContiguousTerms(const Poly& p);
    std::span<const Term> Terms() const noexcept { return terms_; }

private:
    std::vector<Term> decoded_;
    std::span<const Term> terms_;
};

// Number of chunks of a product of `expected` terms with the given degree sum and left term count,
// and of a square of n terms with the given degree.
std::uint64_t ProductTaskCount(std::uint64_t expected, std::int32_t degree_sum, std::uint64_t left_terms);
std::uint64_t SquareTaskCount(std::uint64_t n, std::int32_t degree);

}  // namespace libvek::detail
