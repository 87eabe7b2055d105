// Read-only questions about a polynomial's terms.
#include "libvek/poly/poly_queries.hpp"

#include <boost/unordered/unordered_flat_set.hpp>

namespace libvek {

bool IsNumber(const Poly& p) noexcept { return p.IsConstant(); }

bool IsLinear(const Poly& p) noexcept {
    // The sparse form keeps constant and linear terms in its one row of the no-variable marker.
    if (p.sparse_form) return p.sparse_form->row_variables.size() <= 1;
    for (const auto& [key, c] : p.terms) {
        if (key.size() >= 2) return false;
    }
    return true;
}

bool IsQuadratic(const Poly& p) noexcept {
    if (p.sparse_form) return true;
    for (const auto& [key, c] : p.terms) {
        if (key.size() >= 3) return false;
    }
    return true;
}

namespace detail {

std::vector<const VariableRecord*> CollectVariableIds(const Poly& p) {
    boost::unordered_flat_set<IndexType> seen;
    seen.reserve(2 * p.size());
    std::vector<const VariableRecord*> records;
    records.reserve(p.size());
    p.ForEachTerm([&](const Symbols& key, double) {
        for (IndexType id : key) {
            if (seen.insert(id).second) records.push_back(&p.allocator->records[id]);
        }
    });
    return records;
}

}  // namespace detail
}  // namespace libvek
