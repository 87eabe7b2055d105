// Positional access to the terms of a polynomial, for walks that cut its terms into chunks (one
// per pool task): the terms at positions [begin, end) of its storage order, in either form.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "libvek/poly/poly.hpp"

namespace libvek::detail {

// Calls f(position, ids, count, coefficient) for each term at positions [begin, end) of the
// storage order that ForEachTerm walks; `ids` points at the term's `count` variable ids in
// ascending order and is valid only during the call.
template <class F>
void ForEachTermIn(const Poly& poly, std::uint64_t begin, std::uint64_t end, F&& f) {
    if (!poly.sparse_form) {
        const Term* entries = poly.terms.Entries().data();
        for (std::uint64_t k = begin; k < end; ++k) f(k, entries[k].first.data(), entries[k].first.size(), entries[k].second);
        return;
    }
    const QuadCsr& form = *poly.sparse_form;
    if (begin >= end) return;
    // The row of entry `begin`: the last row whose first entry is at or before it.
    std::size_t row = static_cast<std::size_t>(std::upper_bound(form.row_offsets.begin(), form.row_offsets.end(), begin) -
                                               form.row_offsets.begin()) - 1;
    for (std::uint64_t k = begin; k < end; ++k) {
        while (form.row_offsets[row + 1] <= k) ++row;
        const IndexType r = form.row_variables[row];
        const IndexType c = form.column_variables[k];
        IndexType ids[2];
        std::size_t count = 0;
        if (r != form.no_variable) {
            ids[0] = std::min(r, c);
            ids[1] = std::max(r, c);
            count = 2;
        } else if (c != form.no_variable) {
            ids[0] = c;
            count = 1;
        }
        f(k, static_cast<const IndexType*>(ids), count, form.values[k]);
    }
}

}  // namespace libvek::detail
