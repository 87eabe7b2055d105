// The cheap product representations of Einstein summation: unmerged product term lists, flat
// monomial arrays of operands made of single linear terms, and the common allocator check.
#include <stdexcept>

#include "libvek/numeric/einsum.hpp"
#include "libvek/poly/product.hpp"

namespace libvek {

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
    for (const PolyArray* array : operands) {
        array->ForEach([&](const Poly& p) {
            if (!p.allocator) return;
            if (!common) {
                common = p.allocator;
            } else if (common != p.allocator) {
                throw std::invalid_argument(DifferentAllocatorMessage);
            }
        });
    }
    return common;
}

std::optional<std::vector<MonomialArray>> MakeMonomialArrays(const std::vector<PolyArray*>& operands) {
    if (operands.empty() || operands.size() > 2) return std::nullopt;
    std::vector<MonomialArray> arrays;
    arrays.reserve(operands.size());
    for (const PolyArray* array : operands) {
        MonomialArray& flat = arrays.emplace_back();
        flat.strides = PolyArray::RowMajorStrides(array->shape());
        flat.variables.resize(array->size());
        flat.coefficients.resize(array->size());
        bool linear = true;
        std::size_t position = 0;
        array->ForEach([&](const Poly& p) {
            if (!linear) return;
            if (p.sparse_form) {
                const QuadCsr& form = *p.sparse_form;
                if (form.size() != 1 || form.row_variables.front() != form.no_variable ||
                    form.column_variables.front() == form.no_variable) {
                    linear = false;
                    return;
                }
                flat.variables[position] = form.column_variables.front();
                flat.coefficients[position] = form.values.front();
            } else {
                if (p.terms.size() != 1 || p.terms[0].first.size() != 1) {
                    linear = false;
                    return;
                }
                flat.variables[position] = p.terms[0].first[0];
                flat.coefficients[position] = p.terms[0].second;
            }
            ++position;
        });
        if (!linear) return std::nullopt;
    }
    return arrays;
}

void AddTerms(Poly& target, const ProductTerms& list) {
    if (list.origin != nullptr) target.UnifyAllocator(*list.origin);
    target.AddTerms(list.terms);
}

void AddTerms(PolyBuilder::Buffer& buffer, ProductTerms& list) {
    for (auto& [key, c] : list.terms) buffer.AddTerm(std::move(key), c);
}

}  // namespace detail
}  // namespace libvek
