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
    // Plain pointers, and a loop per row: the calls to f must not make each entry read the form's
    // vectors again, nor test where its row ends.
    const std::uint64_t* offsets = form.row_offsets.data();
    const IndexType* rows = form.row_variables.data();
    const IndexType* columns = form.column_variables.data();
    const double* values = form.values.data();
    const IndexType V = form.no_variable;
    // The row of entry `begin`: the last row whose first entry is at or before it.
    std::size_t row = static_cast<std::size_t>(std::upper_bound(offsets, offsets + form.row_offsets.size(), begin) -
                                               offsets) - 1;
    for (std::uint64_t k = begin; k < end; ++row) {
        const IndexType r = rows[row];
        const std::uint64_t row_end = std::min<std::uint64_t>(end, offsets[row + 1]);
        IndexType ids[2];
        if (r != V) {
            for (; k < row_end; ++k) {
                const IndexType c = columns[k];
                ids[0] = std::min(r, c);
                ids[1] = std::max(r, c);
                f(k, static_cast<const IndexType*>(ids), std::size_t{2}, values[k]);
            }
            continue;
        }
        for (; k < row_end; ++k) {
            const IndexType c = columns[k];
            ids[0] = c;
            f(k, static_cast<const IndexType*>(ids), c != V ? std::size_t{1} : std::size_t{0}, values[k]);
        }
    }
}

}  // namespace libvek::detail
