// The cheap product representations of Einstein summation: unmerged product term lists, flat
// monomial arrays of operands made of single linear terms, and the common allocator check.
#include <stdexcept>
#include <utility>

#include "libvek/numeric/einsum.hpp"
#include "libvek/numeric/elementwise.hpp"
#include "libvek/poly/product.hpp"

namespace libvek {

// Builds a product of polynomials as a plain list of terms in which equal keys may repeat. Assign
// starts the list from one scaled factor, MultiplyBy extends it factor by factor, and AddTerms
// hands the result to a polynomial or a builder buffer. `origin` is a bare pointer to a factor,
// read again by later steps, so that polynomial must outlive the list's use.
void ProductTerms::Assign(const Poly& p, double factor) {
    terms.clear();
    origin = &p;
    if (detail::IsZeroCoefficient(factor)) return;
    terms.reserve(p.size());
    if (p.sparse_form) {
        p.ForEachTerm([&](const Symbols& key, double c) { terms.emplace_back(key, c * factor); });
    } else {
        for (const auto& [key, c] : p.terms) terms.emplace_back(key, c * factor);
    }
}

void ProductTerms::MultiplyBy(const Poly& b, ProductTerms& scratch) {
    if (terms.empty()) return;
    if (b.size() == 0) {
        terms.clear();
        return;
    }
    // A lone constant just scales b: 2 times 3x + y gives 6x and 2y. The constant is copied out
    // first because Assign clears the list, and `origin` moves to b, so no allocator check is
    // needed.
    if (terms.size() == 1 && terms.front().first.empty()) {
        const double c = terms.front().second;
        Assign(b, c);
        return;
    }
    if (b.size() == 1) {
        const detail::Term first = b.FirstTerm();
        if (first.first.empty()) {
            for (auto& term : terms) term.second *= first.second;
            return;
        }
        if (origin->allocator != b.allocator) throw std::invalid_argument(detail::DifferentAllocatorMessage);
        for (auto& [key, c] : terms) {
            key = detail::MultiplySymbols(key, first.first, *origin);
            c *= first.second;
        }
        return;
    }
    if (origin->allocator != b.allocator) throw std::invalid_argument(detail::DifferentAllocatorMessage);
    // `scratch` must be another list, since this one is read while the products are written. (x +
    // y)(x + y) leaves four terms, with xy twice. The swap keeps both buffers for the next factor.
    scratch.terms.clear();
    scratch.origin = origin;
    scratch.terms.reserve(terms.size() * b.size());
    for (const auto& [key, c] : terms) {
        b.ForEachTerm([&](const Symbols& other, double d) {
            scratch.terms.emplace_back(detail::MultiplySymbols(key, other, *origin), c * d);
        });
    }
    terms.swap(scratch.terms);
}

namespace detail {

std::shared_ptr<VariableAllocator> CommonVariableAllocator(const std::vector<PolyArray*>& operands) {
    std::shared_ptr<VariableAllocator> common;
    for (const PolyArray* array : operands) common = CommonVariableAllocator(ViewOf(*array), std::move(common));
    return common;
}

std::optional<std::vector<MonomialArray>> MakeMonomialArrays(const std::vector<PolyArray*>& operands) {
    if (operands.empty() || operands.size() > 2) return std::nullopt;
    std::vector<MonomialArray> arrays;
    arrays.reserve(operands.size());
    for (const PolyArray* array : operands) {
        auto flat = MakeMonomialArray(ViewOf(*array));
        if (!flat) return std::nullopt;
        arrays.push_back(std::move(*flat));
    }
    return arrays;
}

void AddTerms(Poly& target, const ProductTerms& list) {
    if (list.origin != nullptr) target.UnifyAllocator(*list.origin);
    target.AddTerms(list.terms);
}

// Keys are moved out, so the list must be assigned again before reuse.
void AddTerms(PolyBuilder::Buffer& buffer, ProductTerms& list) {
    for (auto& [key, c] : list.terms) buffer.AddTerm(std::move(key), c);
}

}  // namespace detail
}  // namespace libvek
