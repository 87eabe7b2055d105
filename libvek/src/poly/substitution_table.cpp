// Substitution over a table read once: the table's construction, and the expansion of each term
// into a PolyBuilder, in chunks on the pool when the result is a sparse form.
#include "libvek/poly/substitution_table.hpp"

#include <algorithm>
#include <span>
#include <stdexcept>

#include <boost/container/small_vector.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "libvek/poly/evaluate.hpp"
#include "libvek/poly/poly_builder.hpp"
#include "libvek/poly/product.hpp"
#include "libvek/runtime/parallel_for.hpp"

namespace libvek::detail {
namespace {

// Results expected below this many terms, and not in the sparse form, skip the builder.
constexpr std::uint64_t SmallResultTerms = 256;

// A dense slot array costs 4 bytes per variable of the allocator: worth it while the allocator is
// not much larger than the terms read and the entries made.
bool UseDenseSlots(const std::shared_ptr<VariableAllocator>& allocator, std::uint64_t work, std::size_t entries) {
    return allocator && allocator->records.size() <= 4 * (work + entries) + 4096;
}

std::int32_t LargestDegree(const Poly& p) {
    std::int32_t degree = 0;
    p.ForEachTerm([&](const Symbols& ids, double) { degree = std::max(degree, static_cast<std::int32_t>(ids.size())); });
    return degree;
}

}  // namespace

SubstitutionTable::SubstitutionTable(const ValueTable& values, const std::shared_ptr<VariableAllocator>& owner,
                                     std::uint64_t work)
    : allocator_(owner), dense_(UseDenseSlots(owner, work, values.size())), numbers_(true) {
    entries_.reserve(values.size());
    terms_.reserve(values.size());
    if (dense_) slots_.assign(owner->records.size(), 0);
    for (const auto& [id, x] : values) {
        const bool known = owner && id < owner->records.size();
        const bool warn = known && !IsValueInDomain(owner->records[id], x);
        warns_ = warns_ || warn;
        entries_.push_back(Entry{terms_.size(), terms_.size() + 1, 0, warn, false});
        terms_.emplace_back(Symbols(), x);
        Index(id, entries_.size());
    }
}

SubstitutionTable::SubstitutionTable(const PolyTable& polys, const std::shared_ptr<VariableAllocator>& allocator,
                                     std::uint64_t work)
    : allocator_(allocator), dense_(UseDenseSlots(allocator, work, polys.size())) {
    entries_.reserve(polys.size());
    if (dense_) slots_.assign(allocator->records.size(), 0);
    for (const auto& [id, p] : polys) {
        const bool other = p.allocator && allocator && p.allocator != allocator;
        const std::uint64_t first = terms_.size();
        p.ForEachTerm([&](const Symbols& ids, double c) { terms_.emplace_back(ids, c); });
        entries_.push_back(Entry{first, terms_.size(), LargestDegree(p), false, other});
        Index(id, entries_.size());
    }
}

void SubstitutionTable::Index(IndexType id, std::size_t slot) {
    if (dense_ && id < slots_.size()) {
        slots_[id] = static_cast<std::uint32_t>(slot);
        return;
    }
    if (dense_) {
        // An id the allocator does not know: no polynomial of it holds the variable, but the
        // table still answers for it.
        dense_ = false;
        for (std::size_t k = 0; k < slots_.size(); ++k) {
            if (slots_[k] != 0) hashed_.emplace(static_cast<IndexType>(k), slots_[k]);
        }
        slots_ = {};
    }
    hashed_.emplace(id, static_cast<std::uint32_t>(slot));
}

namespace {

// Each term's coefficient times the numbers of its replaced variables (a warning at every use of
// a number outside its variable's domain), added into the result's term map one term at a time:
// equal terms merge under the zero rule in the order they are met.
Poly SubstituteNumbers(const Poly& poly, const SubstitutionTable& table) {
    Poly result;
    result.allocator = poly.allocator;
    const std::span<const Term> numbers(table.Terms());
    Symbols remaining;
    poly.ForEachTerm([&](const Symbols& ids, double c) {
        remaining.clear();
        for (const IndexType id : ids) {
            const SubstitutionTable::Entry* entry = table.Find(id);
            if (entry == nullptr) {
                remaining.push_back(id);
                continue;
            }
            const double v = numbers[entry->first].second;
            if (entry->warn) {
                boost::unordered_flat_set<IndexType> fresh;
                WarnSubstitutionOutOfBounds(fresh, table.Allocator(), id, v);
            }
            c *= v;
        }
        result.terms.Merge(Symbols(std::span<const IndexType>(remaining.begin(), remaining.size())), c);
    });
    return result;
}

}  // namespace

Poly SubstituteWithTable(const Poly& poly, const SubstitutionTable& table,
                         const std::shared_ptr<VariableAllocator>& allocator) {
    if (table.HoldsNumbers()) return SubstituteNumbers(poly, table);
    const bool poly_differs = poly.allocator && allocator && poly.allocator != allocator;
    // The first pass checks the allocators of what is used and counts the product terms the
    // expansion generates before equal terms merge, so that the builder can reserve and choose
    // its form up front; it also bounds the degree of the result.
    std::uint64_t expected = 0;
    std::int32_t degree = 0;
    poly.ForEachTerm([&](const Symbols& ids, double) {
        std::uint64_t count = 1;
        std::int32_t term_degree = 0;
        for (const IndexType id : ids) {
            const SubstitutionTable::Entry* entry = table.Find(id);
            if (entry == nullptr) {
                if (poly_differs) throw std::invalid_argument(DifferentAllocatorMessage);
                ++term_degree;
                continue;
            }
            if (entry->other_allocator) throw std::invalid_argument(DifferentAllocatorMessage);
            count = SaturatingMultiply(count, entry->last - entry->first);
            term_degree += entry->degree;
        }
        degree = std::max(degree, term_degree);
        expected = expected + count < expected ? UINT64_MAX : expected + count;
    });

    Poly types;
    types.allocator = allocator;
    const std::span<const Term> replacements(table.Terms());
    // Adds the terms of c · (the term's ids that stay) · (one term of each replacement met, in
    // the order of the ids), the terms of the first replacement changing slowest.
    auto expand = [&](auto& sink, std::span<const IndexType> ids, double c) {
        boost::container::small_vector<const SubstitutionTable::Entry*, 4> factors;
        Symbols remaining;
        for (const IndexType id : ids) {
            const SubstitutionTable::Entry* entry = table.Find(id);
            if (entry == nullptr) {
                remaining.push_back(id);
                continue;
            }
            if (entry->first == entry->last) return;  // a zero replacement zeroes the term
            factors.push_back(entry);
        }
        if (factors.empty()) {
            sink.AddTerm(std::move(remaining), c);
            return;
        }
        boost::container::small_vector<std::uint64_t, 4> picked;
        for (const auto* entry : factors) picked.push_back(entry->first);
        for (;;) {
            Symbols product = remaining;
            double coefficient = c;
            for (std::size_t k = 0; k < factors.size(); ++k) {
                const Term& term = replacements[picked[k]];
                coefficient *= term.second;
                if (product.empty()) {
                    product = term.first;
                } else if (!term.first.empty()) {
                    product = MultiplySymbols(product, term.first, types);
                }
            }
            sink.AddTerm(std::move(product), coefficient);
            // The last replacement's terms change fastest.
            std::size_t k = factors.size();
            while (k > 0) {
                --k;
                if (++picked[k] != factors[k]->last) break;
                picked[k] = factors[k]->first;
                if (k == 0) return;
            }
        }
    };

    // A small result that a builder would keep in its term map is made in place: the elements of
    // arrays are mostly such, and a builder's set-up would cost more than their terms.
    if (expected < SmallResultTerms && BuilderUsesTermMap(allocator.get(), expected)) {
        struct TermMapSink {
            Poly& result;
            void AddTerm(Symbols&& term, double c) {
                if (!IsZeroCoefficient(c)) result.Expression().Merge(std::move(term), c);
            }
        };
        Poly result;
        result.allocator = allocator;
        result.terms.reserve(expected);
        TermMapSink sink{result};
        poly.ForEachTermIn(0, poly.size(), [&](std::span<const IndexType> ids, double c) { expand(sink, ids, c); });
        return result;
    }

    PolyBuilder builder(allocator, expected, std::source_location::current());
    builder.AddExpandedTerms(poly, expected, degree <= 2 && builder.SparseVariableCount().has_value(), expand);
    return builder.Build();
}

}  // namespace libvek::detail
