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

// Adds the product term of a and b with coefficient c to a sink (a buffer, or a builder that is
// not buffered). Terms of degree at most one go through the variable-product fast paths, which
// apply the same type rules as MultiplySymbols without building a key.
template <class Sink>
inline void AddProductTerm(Sink& sink, const Symbols& a, const Symbols& b, double c, const Poly& types) {
    const auto na = a.size();
    const auto nb = b.size();
    if (na <= 1 && nb <= 1) {
        if (na == 1 && nb == 1) {
            sink.AddVariableProduct(a[0], b[0], c);
        } else if (na == 1) {
            sink.AddLinearTerm(a[0], c);
        } else if (nb == 1) {
            sink.AddLinearTerm(b[0], c);
        } else {
            sink.AddConstant(c);
        }
        return;
    }
    // A buffer's AddTerm, or the term-map insertion of a builder that is not buffered.
    sink.AddTerm(MultiplySymbols(a, b, types), c);
}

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

// Square(g + shift), the same terms in the same order: a short linear term map's is made from its
// terms and the shift as the sum would hold them, without the sum itself.
Poly SquareOfShifted(const Poly& g, double shift);

}  // namespace libvek::detail
