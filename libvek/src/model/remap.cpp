// Renumbering onto a compact allocator, and the composition of mapping tables.
#include "libvek/model/remap.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <limits>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "libvek/poly/poly_builder.hpp"
#include "libvek/poly/product.hpp"
#include "libvek/runtime/huge_pages.hpp"
#include "libvek/runtime/parallel_for.hpp"

namespace libvek::detail {
namespace {

// The polynomial over `allocator` with each id replaced by new_id(id) and the ids sorted. The
// renumbering is one to one, so a product of two different variables stays one and takes the
// builder's typed path, which stores it as the general path would (a square keeps the general
// path, which never reduces it by type).
template <class NewId>
Poly RemapWith(const Poly& poly, const std::shared_ptr<VariableAllocator>& allocator, NewId&& new_id) {
    PolyBuilder builder(allocator, poly.size(), std::source_location::current());
    boost::container::small_vector<IndexType, 8> ids;
    poly.ForEachTerm([&](const Symbols& term, double c) {
        switch (term.size()) {
            case 1:
                builder.AddLinearTerm(new_id(term[0]), c);
                return;
            case 2: {
                if (term[0] == term[1]) break;
                // new_id may read its answers in order: the first id is asked first.
                const IndexType first = new_id(term[0]);
                builder.AddVariableProduct(first, new_id(term[1]), c);
                return;
            }
            default:
                break;
        }
        ids.clear();
        for (IndexType id : term) ids.push_back(new_id(id));
        std::sort(ids.begin(), ids.end());
        builder.AddGeneralTerm(Symbols::FromSorted(ids.data(), ids.size()), c);
    });
    return builder.Build();
}

// RemapWith of a term map, made on the pool, for new_id_of(id) that answers NoNewId for none. The
// renumbering is one to one, so no two terms meet: where the builder ends on its term map (it
// declines the sparse form, or a term of degree three or more makes it leave it), it holds the
// same terms in the same order, each key renamed and re-sorted, the coefficients as they were.
// The keys are renamed in chunks into the result's entry array and its index is filled from parts
// on the pool (a short map's on the calling thread, which still spares the builder's look-up per
// term). Nothing (RemapWith then decides, and reports) for a builder that would keep the sparse
// form, or a term that has no new id, counts as zero or meets another.
template <class NewIdOf>
std::optional<Poly> RemapTermMapOnPool(const Poly& poly, const std::shared_ptr<VariableAllocator>& allocator,
                                       NewIdOf&& new_id_of) {
    const TermMap& source = poly.terms;
    const std::uint64_t size = source.size();
    const std::uint64_t chunks = StandardChunkCount(size);
    if (poly.sparse_form) return std::nullopt;
    // The builder's choice of the sparse form; the first term of degree three or more (found
    // early in a polynomial of such terms) makes it leave it.
    const std::uint64_t K = allocator ? allocator->records.size() : 0;
    const bool sparse = K >= 1 && K <= MaxSparseVariables && size >= MinSparseTerms(K);
    if (sparse && std::none_of(source.begin(), source.end(), [](const Term& term) { return term.first.size() > 2; }))
        return std::nullopt;
    TermMap::EntryVector terms;
    ResizeOnHugePages(terms, size);
    MiVector<std::uint64_t> hashes;
    ResizeOnHugePages(hashes, size);
    std::atomic<bool> renamed{true};
    ParallelFor<std::uint64_t>(0, size, chunks, [&](std::uint64_t first, std::uint64_t last) {
        boost::container::small_vector<IndexType, 8> ids;
        for (std::uint64_t k = first; k < last; ++k) {
            const auto& [key, c] = source[k];
            const std::uint32_t degree = key.size();
            if (degree <= 2) {
                // Most keys: renamed without the vector and its sort.
                IndexType pair[2] = {0, 0};
                for (std::uint32_t i = 0; i < degree; ++i) pair[i] = new_id_of(key[i]);
                if (IsZeroCoefficient(c) || (degree > 0 && pair[0] == NoNewId) || (degree > 1 && pair[1] == NoNewId)) {
                    renamed.store(false, std::memory_order_relaxed);
                    return;
                }
                if (degree == 2 && pair[1] < pair[0]) std::swap(pair[0], pair[1]);
                terms[k] = Term{degree == 0   ? Symbols()
                                : degree == 1 ? Symbols::One(pair[0])
                                              : Symbols::Two(pair[0], pair[1]),
                                c};
                hashes[k] = HashIds(pair, degree);
                continue;
            }
            ids.resize(degree);
            bool known = !IsZeroCoefficient(c);
            for (std::uint32_t i = 0; i < degree; ++i) {
                ids[i] = new_id_of(key[i]);
                known = known & (ids[i] != NoNewId);
            }
            if (!known) {
                renamed.store(false, std::memory_order_relaxed);
                return;
            }
            std::sort(ids.begin(), ids.end());
            terms[k] = Term{Symbols::FromSorted(ids.data(), degree), c};
            hashes[k] = HashIds(ids.data(), degree);
        }
    });
    if (!renamed.load()) return std::nullopt;
    Poly result;
    result.allocator = allocator;
    if (!result.terms.AssignDistinct(std::move(terms), hashes.data(), chunks, RunPartsOnPool)) return std::nullopt;
    return result;
}

// The ids [first, end) that hold every variable id of a sparse form (empty when it holds none),
// read off the ends of its rows: the smallest is the first row's or the linear row's first
// column, which may lie below it; a real row's columns ascend above its own id, so its last
// column is its largest, and the linear row's ids ascend (the constant left out, first or last).
IdRange FormIdRange(const QuadCsr& form) {
    const std::size_t rows = form.row_variables.size();
    IdRange range;
    if (rows == 0) return range;
    const IndexType* columns = form.column_variables.data();
    const std::uint64_t* offsets = form.row_offsets.data();
    const std::uint64_t linear = form.LinearBegin();
    const std::uint64_t linear_end = form.LinearEnd();
    if (linear < linear_end) range = IdRange{columns[linear], columns[linear_end - 1] + 1};
    if (rows == 1) return range;
    const std::size_t real = rows - 1;
    const auto parts = ParallelFor<std::size_t>(0, real, StandardChunkCount(real), [&](std::size_t low, std::size_t high) {
        IndexType largest = 0;
        for (std::size_t i = low; i < high; ++i) largest = std::max(largest, columns[offsets[i + 1] - 1]);
        return largest;
    });
    return range.Union(IdRange{form.row_variables[0], *std::max_element(parts.begin(), parts.end()) + 1});
}

// The renaming of RemapSparseFormWith once the new ids are known: new_id(old) for every variable
// id of the form (a value of the allocator's count or more for none). With `ordered` the caller
// vouches that every id has a new one and that they ascend as the old ones do (a shift of ids
// that all land below the count: the form's own order is then the renamed one's), so the rows are
// renamed in one pass, with no check.
template <class NewId>
std::optional<Poly> RenameSparseForm(const Poly& poly, const std::shared_ptr<VariableAllocator>& allocator,
                                     NewId&& new_id, bool take, bool ordered) {
    const QuadCsr& form = *poly.sparse_form;
    const std::uint64_t size = form.size();
    const std::uint64_t K = allocator->records.size();
    const IndexType V = form.no_variable;
    static constexpr IndexType Missing = std::numeric_limits<IndexType>::max();
    // The "no variable" id V becomes K.
    auto new_id_of = [&new_id, V, K32 = static_cast<IndexType>(K)](IndexType id) {
        if (id == V) return K32;
        const IndexType to = new_id(id);
        return to < K32 ? to : Missing;
    };

    const std::size_t rows = form.row_variables.size();
    const std::uint64_t chunks = StandardChunkCount(size + rows);
    // Whether rows [first, last) and their columns have new ids that ascend as the old ones do.
    auto in_order = [&](std::size_t first, std::size_t last) {
        const IndexType* columns = form.column_variables.data();
        bool ascending = true;
        // Rows ascend; a chunk compares its first row with the one before.
        IndexType previous_row = first > 0 ? new_id_of(form.row_variables[first - 1]) : 0;
        for (std::size_t i = first; i < last; ++i) {
            const IndexType r = new_id_of(form.row_variables[i]);
            ascending = ascending & (r != Missing) & (i == 0 || r > previous_row);
            previous_row = r;
            // A real row's columns lie above its own id; the last row's start anywhere (after its
            // constant, when that comes first: the renamed form takes it last).
            std::int64_t previous = i + 1 < rows ? std::int64_t{r} : -1;
            const std::uint64_t row_first = form.row_offsets[i] + (i + 1 == rows && form.constant_first ? 1 : 0);
            for (std::uint64_t k = row_first; k < form.row_offsets[i + 1]; ++k) {
                const IndexType c = new_id_of(columns[k]);
                ascending = ascending & (c != Missing) & (std::int64_t{c} > previous);
                previous = c;
            }
        }
        return ascending;
    };
    // Rows [first, last) with their ids renamed into `to`, which may be the form itself. Ordered
    // ids all land below the count, so they are renamed with no check, in a loop without a
    // branch (a shift then vectorises).
    // The columns [begin, end) are renamed with them (the rows' own unless the ids are ordered).
    auto rename = [&](QuadCsr& to, std::size_t first, std::size_t last, std::uint64_t begin, std::uint64_t end) {
        auto rename_with = [&](auto&& renamed_id) {
            for (std::size_t i = first; i < last; ++i) to.row_variables[i] = renamed_id(form.row_variables[i]);
            const IndexType* columns = form.column_variables.data();
            IndexType* renamed = to.column_variables.data();
            if (renamed == columns) {
                // In place through one pointer: two pointers that meet fail the compiler's check
                // for overlap, which then renames one id at a time.
                for (std::uint64_t k = begin; k < end; ++k) renamed[k] = renamed_id(renamed[k]);
                return;
            }
            for (std::uint64_t k = begin; k < end; ++k) renamed[k] = renamed_id(columns[k]);
        };
        if (ordered && new_id(V) == static_cast<IndexType>(K)) {
            // The shift takes "no variable" to K as well (the ids of a form that the renumbering
            // keeps all of): one subtraction an id, with no comparison.
            rename_with([new_id](IndexType id) { return new_id(id); });
        } else if (ordered) {
            // new_id by value: held by reference, its fields could alias the ids stored, and would
            // be read again per id.
            rename_with([new_id, V, K32 = static_cast<IndexType>(K)](IndexType id) { return id == V ? K32 : new_id(id); });
        } else {
            rename_with(new_id_of);
        }
    };

    // A form whose constant comes first stands for the term map of its terms in that order, which
    // the builder makes into a form of its own: the constant last, made by no sum.
    const bool constant_first = form.constant_first;
    auto place_constant_last = [&](QuadCsr& renamed) {
        if (!constant_first) return;
        const auto begin = static_cast<std::ptrdiff_t>(renamed.row_offsets[rows - 1]);
        const auto end = static_cast<std::ptrdiff_t>(renamed.row_offsets[rows]);
        std::rotate(renamed.column_variables.begin() + begin, renamed.column_variables.begin() + begin + 1,
                    renamed.column_variables.begin() + end);
        std::rotate(renamed.values.begin() + begin, renamed.values.begin() + begin + 1, renamed.values.begin() + end);
        renamed.constant_first = false;
        renamed.in_term_order = false;
        renamed.low_degree_sums = 0;
    };

    if (take) {
        // Checked whole first: a form renamed in part could not go back to the builder.
        if (!ordered) {
            const auto parts = ParallelFor<std::size_t>(0, rows, chunks, in_order);
            if (!std::all_of(parts.begin(), parts.end(), [](bool ascending) { return ascending; })) return std::nullopt;
        }
        // The form was made as a mutable object and nothing else holds it; it is shared as const only.
        auto renumbered = std::const_pointer_cast<QuadCsr>(poly.sparse_form);
        // Ordered ids are renamed each on its own, so a form of fewer rows than a pass over its ids
        // takes chunks (a linear objective is one row; an id costs a nanosecond, so a chunk per
        // 2^16 ids) is shared out by position: chunk c takes the c-th share of the rows and the
        // c-th share of the columns, whatever rows they lie in. A form of more rows is shared out
        // by rows.
        const std::uint64_t shares = ordered ? std::min(chunks, StandardChunkCount(size / 16)) : 0;
        if (rows < shares) {
            ParallelFor<std::uint64_t>(0, shares, shares, [&](std::uint64_t first_share, std::uint64_t last_share) {
                for (std::uint64_t c = first_share; c < last_share; ++c)
                    rename(*renumbered, c * rows / shares, (c + 1) * rows / shares, c * size / shares,
                           (c + 1) * size / shares);
            });
        } else {
            ParallelFor<std::size_t>(0, rows, chunks, [&](std::size_t first, std::size_t last) {
                rename(*renumbered, first, last, form.row_offsets[first], form.row_offsets[last]);
            });
        }
        renumbered->no_variable = static_cast<IndexType>(K);
        place_constant_last(*renumbered);
        Poly result;
        result.allocator = allocator;
        result.sparse_form = std::move(renumbered);
        return result;
    }

    auto renumbered = std::make_shared<QuadCsr>();
    renumbered->no_variable = static_cast<IndexType>(K);
    // Every array is written once, by the chunks (rows and their offsets included: a form of many
    // short rows has about as many rows as terms).
    renumbered->row_variables.resize(rows);
    renumbered->row_offsets.resize(rows + 1);
    renumbered->row_offsets[rows] = form.row_offsets[rows];
    renumbered->column_variables.resize(size);
    renumbered->values.resize(size);
    std::atomic<bool> ascending{true};
    ParallelFor<std::size_t>(0, rows, chunks, [&](std::size_t first, std::size_t last) {
        if (!ordered && !in_order(first, last)) {
            ascending.store(false, std::memory_order_relaxed);
            return;
        }
        rename(*renumbered, first, last, form.row_offsets[first], form.row_offsets[last]);
        std::copy(form.row_offsets.begin() + static_cast<std::ptrdiff_t>(first),
                  form.row_offsets.begin() + static_cast<std::ptrdiff_t>(last),
                  renumbered->row_offsets.begin() + static_cast<std::ptrdiff_t>(first));
        std::copy(form.values.begin() + static_cast<std::ptrdiff_t>(form.row_offsets[first]),
                  form.values.begin() + static_cast<std::ptrdiff_t>(form.row_offsets[last]),
                  renumbered->values.begin() + static_cast<std::ptrdiff_t>(form.row_offsets[first]));
    });
    if (!ascending.load()) return std::nullopt;
    place_constant_last(*renumbered);
    Poly result;
    result.allocator = allocator;
    result.sparse_form = std::move(renumbered);
    return result;
}

// RemapWith of a sparse form where its builder takes the sparse form (as PolyBuilder chooses for
// `size` expected terms): new ids that ascend with the old ones leave every row and column in
// its place, so the form with its ids replaced is the one the builder makes of the same terms.
// Nothing for a map that lacks an id or does not ascend (the builder then decides). With `take`
// the form (which nothing else may hold) is renamed in place once the renumbering is known to
// succeed, instead of into fresh arrays of the same sizes.
// The new ids come from table_of(low, end, K): new ids over (at least) the form's range of old
// ids [low, end), a value of K or more for none; nothing when a table would have to be filled at
// more cost than the terms. Only that range costs a table: the ids of a form made late in a
// long-lived allocator (a conversion's partners) start far above 0. `known` is the form's range
// when the caller has read it already.
template <class TableOf>
std::optional<Poly> RemapSparseFormWith(const Poly& poly, const std::shared_ptr<VariableAllocator>& allocator,
                                        TableOf&& table_of, bool take, std::optional<IdRange> known = std::nullopt) {
    const QuadCsr& form = *poly.sparse_form;
    const std::uint64_t size = form.size();
    const std::uint64_t K = allocator ? allocator->records.size() : 0;
    const IndexType V = form.no_variable;
    if (K == 0 || K > MaxSparseVariables || size < MinSparseTerms(K)) return std::nullopt;
    IdRange range = known ? *known : FormIdRange(form);
    if (range.Empty()) range = IdRange{V, V};
    std::vector<IndexType> filled;
    const std::optional<NewIdTable> found = table_of(range.first, range.end, K, filled);
    if (!found) return std::nullopt;
    // The form's ids lie in the table's range: read without a bound, or computed for a shift,
    // which keeps the form's order when every id lands below K.
    const IndexType first = found->first;
    if (found->IsShift()) {
        const bool ordered = range.Empty() || range.end - first <= K;
        return RenameSparseForm(poly, allocator, [first](IndexType id) { return id - first; }, take, ordered);
    }
    return RenameSparseForm(
        poly, allocator, [ids = found->ids.data(), first](IndexType id) { return ids[id - first]; }, take, false);
}

// RemapSparseFormWith with the old -> new ids of an id map (filled from its entries, not by a
// look-up per id), or of a table by old id (read in place when it covers the form's ids).
std::optional<Poly> RemapSparseForm(const Poly& poly, const std::shared_ptr<VariableAllocator>& allocator,
                                    const IdMap& ids, bool take) {
    return RemapSparseFormWith(
        poly, allocator,
        [&](IndexType low, IndexType end, std::uint64_t K, std::vector<IndexType>& table) -> std::optional<NewIdTable> {
            // A table by old id costs no more than the terms.
            if (end - low > poly.size()) return std::nullopt;
            table.assign(end - low, NoNewId);
            for (const auto& [from, to] : ids)
                if (from >= low && from < end && to < K) table[from - low] = to;
            return NewIdTable::Dense(table, low);
        },
        take);
}
std::optional<Poly> RemapSparseForm(const Poly& poly, const std::shared_ptr<VariableAllocator>& allocator,
                                    NewIdTable new_ids, bool take, std::optional<IdRange> known) {
    return RemapSparseFormWith(
        poly, allocator,
        [&](IndexType low, IndexType end, std::uint64_t, std::vector<IndexType>& table) -> std::optional<NewIdTable> {
            // Read in place, it costs nothing by id.
            if (!new_ids.ranks && low >= new_ids.first && end - new_ids.first <= new_ids.count) return new_ids;
            if (end - low > poly.size()) return std::nullopt;
            table.resize(end - low);
            for (IndexType id = low; id < end; ++id) table[id - low] = new_ids[id];
            return NewIdTable::Dense(table, low);
        },
        take, known);
}

// Images up to this size are renumbered without a builder.
constexpr std::size_t SmallImageTerms = 8;

IndexType LookUp(const IdMap& ids, IndexType id) {
    const IndexType* found = ids.Find(id);
    if (found == nullptr) throw std::out_of_range("variable id missing from the id map");
    return *found;
}

// The new id that a stage table gives `id`, if any.
std::optional<IndexType> NewIdOf(const MappingTable& stage, IndexType id) {
    if (stage.identity_count > 0) {
        if (id < stage.identity_count) return id;
        return std::nullopt;
    }
    if (const IndexType* found = stage.ids.Find(id)) return *found;
    return std::nullopt;
}

void CheckSameAllocator(const std::shared_ptr<VariableAllocator>& a, const std::shared_ptr<VariableAllocator>& b) {
    if (a && b && a != b) throw std::invalid_argument(DifferentAllocatorMessage);
}

// Calls f(from, to) for every id entry of a table, the identity range as i -> i, while keep(from).
template <class Keep, class F>
void ForEachIdEntry(const MappingTable& table, Keep&& keep, F&& f) {
    for (const auto& [from, to] : table.ids)
        if (keep(from)) f(from, to);
    for (std::uint64_t i = 0; i < table.identity_count; ++i) {
        if (!keep(i)) break;  // keys ascend, so none after this one is kept either
        f(static_cast<IndexType>(i), static_cast<IndexType>(i));
    }
}

}  // namespace

Poly RemapImpl(const Poly& poly, const std::shared_ptr<VariableAllocator>& allocator, const IdMap& ids) {
    if (poly.sparse_form) {
        if (std::optional<Poly> renumbered = RemapSparseForm(poly, allocator, ids, false)) return std::move(*renumbered);
    }
    if (std::optional<Poly> renumbered = RemapTermMapOnPool(poly, allocator, [&](IndexType id) {
            const IndexType* found = ids.Find(id);
            return found == nullptr ? NoNewId : *found;
        }))
        return std::move(*renumbered);
    return RemapWith(poly, allocator, [&](IndexType id) { return LookUp(ids, id); });
}

PolyValRefVariant RemapImpl(PolyValRefVariant&& poly, const std::shared_ptr<VariableAllocator>& allocator,
                            std::span<const IndexType> new_ids, IndexType first) {
    return RemapImpl(std::move(poly), allocator, NewIdTable::Dense(new_ids, first));
}

PolyValRefVariant RemapImpl(PolyValRefVariant&& poly, const std::shared_ptr<VariableAllocator>& allocator,
                            NewIdTable table, std::optional<IdRange> range) {
    Poly* owned = std::get_if<0>(&poly);
    const Poly& source = PolyOf(poly);
    if (source.sparse_form) {
        const bool take = owned != nullptr && owned->sparse_form.use_count() == 1;
        if (std::optional<Poly> renumbered = RemapSparseForm(source, allocator, table, take, range))
            return PolyValRefVariant(std::in_place_index<0>, std::move(*renumbered));
    }
    if (std::optional<Poly> renumbered = RemapTermMapOnPool(source, allocator, [&](IndexType id) { return table[id]; }))
        return PolyValRefVariant(std::in_place_index<0>, std::move(*renumbered));
    return PolyValRefVariant(std::in_place_index<0>, RemapWith(source, allocator, [&](IndexType id) {
                                 const IndexType to = table[id];
                                 if (to == NoNewId) throw std::out_of_range("variable id missing from the id map");
                                 return to;
                             }));
}

namespace {

// The longest term map that RemapShortPoly renames on the calling thread.
constexpr std::uint64_t ShortRenameTerms = 64;

// RemapTermMapOnPool of a short map whose keys hold at most two ids, on the calling thread: the
// entries are written once and indexed in one part, with no chunks, no pool and no huge-page
// advice, which a model's many small constraints would pay for each polynomial. Nothing where
// that function gives nothing (a builder that keeps the sparse form, a key without a new id, a
// coefficient that counts as zero, two keys that meet), or for a key of more ids: false then,
// `renamed` left empty.
bool RenameShortTermMap(const Poly& poly, const std::shared_ptr<VariableAllocator>& allocator, const NewIdTable& new_ids,
                        TermMap& renamed) {
    const TermMap& source = poly.terms;
    const std::uint64_t size = source.size();
    const std::uint64_t K = allocator ? allocator->records.size() : 0;
    if (K >= 1 && K <= MaxSparseVariables && size >= MinSparseTerms(K)) return false;
    TermMap::EntryVector terms(size);
    std::uint64_t hashes[ShortRenameTerms];
    for (std::uint64_t k = 0; k < size; ++k) {
        const auto& [key, c] = source[k];
        const std::uint32_t degree = key.size();
        if (degree > 2 || IsZeroCoefficient(c)) return false;
        IndexType pair[2] = {0, 0};
        for (std::uint32_t i = 0; i < degree; ++i) {
            pair[i] = new_ids[key[i]];
            if (pair[i] == NoNewId) return false;
        }
        if (degree == 2 && pair[1] < pair[0]) std::swap(pair[0], pair[1]);
        terms[k] = Term{degree == 0 ? Symbols() : degree == 1 ? Symbols::One(pair[0]) : Symbols::Two(pair[0], pair[1]), c};
        hashes[k] = HashIds(pair, degree);
    }
    auto on_this_thread = [](std::uint64_t parts, auto&& fill) {
        for (std::uint64_t part = 0; part < parts; ++part) fill(part);
    };
    return renamed.AssignDistinct(std::move(terms), hashes, 1, on_this_thread);
}

}  // namespace

void RemapShortPoly(PolyValRefVariant& poly, const std::shared_ptr<VariableAllocator>& allocator, NewIdTable new_ids) {
    const Poly& source = PolyOf(poly);
    if (!source.sparse_form && source.terms.size() <= ShortRenameTerms) {
        TermMap renamed;
        if (RenameShortTermMap(source, allocator, new_ids, renamed)) {
            // The renamed map takes the source's place when the polynomial is its own (the source
            // is read through by then), which thousands of constraints would otherwise pay a
            // polynomial's moves for.
            Poly& target = std::holds_alternative<Poly>(poly) ? std::get<0>(poly) : poly.emplace<0>();
            target.terms = std::move(renamed);
            target.allocator = allocator;
            return;
        }
    }
    poly = RemapImpl(std::move(poly), allocator, new_ids);
}

PolyValRefVariant RemapImpl(const PolyValRefVariant& poly, const std::shared_ptr<VariableAllocator>& allocator,
                            const IdMap& ids) {
    return PolyValRefVariant(std::in_place_index<0>, RemapImpl(PolyOf(poly), allocator, ids));
}

PolyValRefVariant RemapImpl(PolyValRefVariant&& poly, const std::shared_ptr<VariableAllocator>& allocator,
                            const IdMap& ids) {
    Poly* owned = std::get_if<0>(&poly);
    if (owned != nullptr && owned->sparse_form && owned->sparse_form.use_count() == 1) {
        if (std::optional<Poly> renumbered = RemapSparseForm(*owned, allocator, ids, true))
            return PolyValRefVariant(std::in_place_index<0>, std::move(*renumbered));
    }
    return RemapImpl(std::as_const(poly), allocator, ids);
}

Poly RebindAllocator(const Poly& poly, const std::shared_ptr<VariableAllocator>& allocator) {
    Poly rebound(poly);
    rebound.allocator = allocator;
    return rebound;
}

PolyValRefVariant RebindAllocatorVariant(const PolyValRefVariant& poly,
                                         const std::shared_ptr<VariableAllocator>& allocator) {
    return PolyValRefVariant(std::in_place_index<0>, RebindAllocator(PolyOf(poly), allocator));
}

void MarkUsedVariables(std::vector<std::uint8_t>& used, const QuadCsr& form, IndexType first) {
    for (IndexType r : form.row_variables)
        if (r != form.no_variable) used[r - first] = 1;
    const IndexType* columns = form.column_variables.data();
    ParallelFor<std::uint64_t>(0, form.size(), StandardChunkCount(form.size()), [&](std::uint64_t low, std::uint64_t high) {
        for (std::uint64_t k = low; k < high; ++k) {
            const IndexType c = columns[k];
            // Read first: most columns are marked already, and a store would write a line that
            // every chunk shares.
            if (c == form.no_variable) continue;
            std::atomic_ref<std::uint8_t> mark(used[c - first]);
            if (mark.load(std::memory_order_relaxed) == 0) mark.store(1, std::memory_order_relaxed);
        }
    });
}

bool UsesEveryId(const QuadCsr& form, IdRange range) {
    if (range.Empty()) return true;
    const std::size_t rows = form.row_variables.size();
    if (rows == 0) return false;
    const IndexType* columns = form.column_variables.data();
    const std::uint64_t* offsets = form.row_offsets.data();
    const IndexType* linear = columns + form.LinearBegin();
    const IndexType* linear_end = columns + form.LinearEnd();
    // The linear terms' ids are distinct and lie in the range: as many as its ids are all of them
    // (as after a type change, which gives every partner of a product a linear term).
    if (static_cast<std::size_t>(linear_end - linear) == range.Size()) return true;
    // The real rows [low, high] when their ids follow each other; else (or with none) the ids
    // are told by the linear row alone.
    const std::size_t real = rows - 1;
    IndexType low = range.end;
    IndexType high = range.end - 1;
    if (real > 0) {
        low = form.row_variables[0];
        high = form.row_variables[real - 1];
        if (high - low + 1 != real) return false;
    }
    // Below the rows only linear terms lie (a real row's columns lie above its id), and their ids
    // ascend: they must be the ids from the range's first one.
    const IndexType* below_end = std::lower_bound(linear, linear_end, low);
    if (static_cast<std::size_t>(below_end - linear) != low - range.first) return false;
    if (high + 1 >= range.end) return true;
    // The ids above the rows: each marked once from the columns above `high`, the linear row's
    // first, then the real rows' from the last (a row's columns ascend, so its last ones), until
    // every one is found.
    const std::size_t above = range.end - 1 - high;
    std::vector<std::uint8_t> found(above, 0);
    std::size_t missing = above;
    auto mark = [&](IndexType id) {
        std::uint8_t& f = found[id - high - 1];
        missing -= f == 0;
        f = 1;
    };
    for (const IndexType* c = std::upper_bound(below_end, linear_end, high); c < linear_end; ++c) mark(*c);
    for (std::size_t i = real; i-- > 0 && missing > 0;)
        for (std::uint64_t k = offsets[i + 1]; k-- > offsets[i] && columns[k] > high;) mark(columns[k]);
    return missing == 0;
}

void MarkUsedVariables(std::vector<std::uint8_t>& used, const PolyValRefVariant& poly, IndexType first) {
    const Poly& p = PolyOf(poly);
    if (p.sparse_form) return MarkUsedVariables(used, *p.sparse_form, first);
    for (const auto& [key, c] : p.terms) {
        const IndexType* ids = key.data();
        switch (key.size()) {
            case 2:
                used[ids[1] - first] = 1;
                [[fallthrough]];
            case 1:
                used[ids[0] - first] = 1;
                [[fallthrough]];
            case 0:
                break;
            default:
                for (std::uint32_t k = 0; k < key.size(); ++k) used[ids[k] - first] = 1;
                break;
        }
    }
}

IdRange UsedIdRange(const PolyValRefVariant& poly) {
    const Poly& p = PolyOf(poly);
    if (p.sparse_form) return FormIdRange(*p.sparse_form);
    // A key's ids are sorted: its first and last bound it. A large map is read in chunks on the
    // pool.
    const Term* entries = p.terms.Entries().data();
    auto range_of = [entries](std::uint64_t first, std::uint64_t last) {
        IdRange range;
        for (std::uint64_t k = first; k < last; ++k) {
            const Symbols& key = entries[k].first;
            if (key.size() == 0) continue;
            range.first = std::min(range.first, key.data()[0]);
            range.end = std::max(range.end, key.data()[key.size() - 1] + 1);
        }
        return range;
    };
    const std::uint64_t count = p.terms.size();
    const std::uint64_t chunks = StandardChunkCount(count);
    if (chunks == 1) return range_of(0, count);
    IdRange range;
    for (const IdRange& part : ParallelFor<std::uint64_t>(0, count, chunks, range_of)) range = range.Union(part);
    return range;
}

std::shared_ptr<VariableAllocator> CopyAllocator(const VariableAllocator& allocator) {
    return std::make_shared<VariableAllocator>(allocator);
}

namespace {

// An allocator with no variables yet that names what it is given as `allocator` would: its default
// and scalar names and their counters.
std::shared_ptr<VariableAllocator> EmptyCompaction(const VariableAllocator& allocator) {
    auto compact = std::make_shared<VariableAllocator>();
    compact->default_names = allocator.default_names;
    compact->scalar_names = allocator.scalar_names;
    compact->scalar_counters = allocator.scalar_counters;
    return compact;
}

// Names the variables of `compact`, the kept variables of `allocator` in ascending old id, as
// they were named there: for_each_run(take) calls take(begin, end) for every run [begin, end) of
// kept old ids from `first` on, in ascending order; record(old id, new id) is called for every
// kept variable.
template <class Record, class ForEachRun>
void CopyNames(const VariableAllocator& allocator, VariableAllocator& compact, IndexType first, Record&& record_id,
               ForEachRun&& for_each_run) {
    // Kept ids of one old group that follow each other form one new group, or extend the last
    // one. Without explicit names, a run of kept ids within a group is taken whole.
    const NameGroup* continued = nullptr;  // the old group of the previous kept id, while it can grow
    IndexType previous = 0;
    IndexType new_id = 0;
    const auto& groups = allocator.name_groups;
    const bool explicit_names = !allocator.explicit_names.empty();
    // The first group whose first id is above i: the ids only grow, so it only moves forward.
    auto after = std::upper_bound(groups.begin(), groups.end(), std::size_t{first},
                                  [](std::size_t id, const NameGroup& group) { return id < group.first; });
    for_each_run([&](std::size_t i, std::size_t run_end) {
        while (i < run_end) {
            const auto old_id = static_cast<IndexType>(i);
            if (explicit_names) {
                if (auto it = allocator.explicit_names.find(old_id); it != allocator.explicit_names.end()) {
                    record_id(old_id, new_id);
                    compact.explicit_names.emplace(new_id++, it->second);
                    continued = nullptr;
                    ++i;
                    continue;
                }
            }
            while (after != groups.end() && after->first <= i) ++after;
            const NameGroup* group = nullptr;
            if (after != groups.begin()) {
                const NameGroup& candidate = *std::prev(after);
                if (i < candidate.first + candidate.count) group = &candidate;
            }
            std::size_t end = i + 1;
            if (!explicit_names) {
                end = group != nullptr ? std::min(run_end, group->first + group->count)
                                       : std::min(run_end, after != groups.end() ? after->first : run_end);
            }
            const std::size_t run = end - i;
            for (std::size_t k = 0; k < run; ++k)
                record_id(static_cast<IndexType>(i + k), static_cast<IndexType>(new_id + k));
            if (group == nullptr) {
                continued = nullptr;
            } else if (continued == group && old_id == previous + 1) {
                compact.name_groups.back().count += run;
            } else {
                compact.name_groups.push_back(NameGroup{.first = new_id,
                                                        .count = run,
                                                        .first_index = group->first_index + (i - group->first),
                                                        .name = group->name,
                                                        .shape = group->shape});
            }
            if (group != nullptr) {
                continued = group;
                previous = static_cast<IndexType>(end - 1);
            }
            new_id += static_cast<IndexType>(run);
            i = end;
        }
    });
}

// CompactAllocator, with record(old id, new id) called for every kept variable in ascending id
// and, when `new_ids` is given (one slot per flag of an old id the allocator holds),
// new_ids[old id - first] written for every such id (NoNewId for a dropped one). used[k] flags
// the old id first + k; only the flagged range is scanned, so a compaction costs the range, not
// the whole allocator. With `every_used` the ids [first, first + *every_used) are all kept and
// no flag is read (`used` may be empty).
template <class Record>
std::shared_ptr<VariableAllocator> CompactAllocatorWith(const VariableAllocator& allocator,
                                                        std::span<const std::uint8_t> used, IndexType first,
                                                        IndexType* new_ids, Record&& record_id,
                                                        std::optional<std::size_t> every_used = std::nullopt) {
    auto compact = EmptyCompaction(allocator);
    const bool all_used = every_used.has_value();

    // The records are copied on the pool, each block of old ids from the new id that the kept
    // variables of the blocks before it give (a count per block first); the copies are the bulk
    // of a compaction, and fresh pages, so they are spread over the threads. The kept records of
    // each of the source's runs stay a run of the compaction, whose blocks are only counted.
    const std::size_t records_after = allocator.records.size() - std::min<std::size_t>(first, allocator.records.size());
    const std::size_t scanned = std::min(records_after, all_used ? *every_used : used.size());
    // The parts of [0, scanned) (ids less `first`): the written prefix's, then each part's of the
    // record list (`source` the place of the record of id first + low, or a run).
    struct Part {
        std::size_t low = 0;
        std::size_t high = 0;
        const VariableRecord* source = nullptr;
        VariableType run_type = VariableType::Binary;
    };
    boost::container::small_vector<Part, 4> parts;
    const std::span<const VariableRecord> prefix = allocator.records.Written();
    const std::size_t split = std::min(scanned, prefix.size() - std::min<std::size_t>(first, prefix.size()));
    if (split > 0) parts.push_back(Part{.low = 0, .high = split, .source = prefix.data() + first});
    for (const RecordList::Part& part : allocator.records.Parts()) {
        const std::size_t low = std::max<std::size_t>(part.begin, first) - first;
        const std::size_t high = std::min<std::size_t>(std::max<std::size_t>(part.end, first) - first, scanned);
        if (low >= high) continue;
        const VariableRecord* source =
            part.IsRun() ? nullptr : allocator.records.RecordsOf(part).data() + (first + low - part.begin);
        parts.push_back(Part{.low = low, .high = high, .source = source, .run_type = part.type});
    }
    struct Block {
        std::size_t low = 0;
        std::size_t high = 0;
        std::size_t part = 0;
    };
    std::vector<Block> block_list;
    for (std::size_t p = 0; p < parts.size(); ++p) {
        const std::size_t length = parts[p].high - parts[p].low;
        const std::uint64_t count = std::max<std::uint64_t>(1, StandardChunkCount(length));
        const std::size_t step = (length + count - 1) / count;
        for (std::size_t low = parts[p].low; low < parts[p].high; low += step)
            block_list.push_back(Block{.low = low, .high = std::min(parts[p].high, low + step), .part = p});
    }
    const std::uint64_t blocks = block_list.size();
    std::vector<std::size_t> kept_before(blocks + 1, 0);
    // With every record kept, a block keeps its length: no flag is read, and no task is woken.
    auto count_kept = [&](std::uint64_t low_block, std::uint64_t high_block) {
        for (std::uint64_t b = low_block; b < high_block; ++b) {
            const auto [low, high, part] = block_list[b];
            std::size_t kept = all_used ? high - low : 0;
            if (!all_used)
                for (std::size_t i = low; i < high; ++i) kept += used[i] != 0;
            kept_before[b + 1] = kept;
        }
    };
    if (all_used) {
        count_kept(0, blocks);
    } else {
        ParallelFor<std::uint64_t>(0, blocks, blocks, count_kept);
    }
    for (std::uint64_t b = 0; b < blocks; ++b) kept_before[b + 1] += kept_before[b];
    // The compaction's parts in the same order: the kept records of a run stay a run, written
    // ones are copied to the places that AppendWritten gives (read once every part is appended).
    // With many parts (the compaction's list could write itself out as it is made) every record
    // is written.
    const bool keep_runs = parts.size() <= RecordList::MaxParts / 2;
    std::vector<std::size_t> part_at(parts.size(), 0);
    std::vector<std::size_t> part_kept(parts.size(), 0);
    for (std::uint64_t b = 0; b < blocks; ++b) part_kept[block_list[b].part] += kept_before[b + 1] - kept_before[b];
    for (std::size_t p = 0; p < parts.size(); ++p) {
        if (parts[p].source == nullptr && keep_runs) {
            compact->records.AppendRun(parts[p].run_type, part_kept[p]);
            continue;
        }
        part_at[p] = compact->records.StoredCount();
        if (p == 0) {
            compact->records.reserve(part_kept[p]);
            AdviseHugePages(compact->records.StoredData(), part_kept[p] * sizeof(VariableRecord));
        }
        compact->records.AppendWritten(part_kept[p]);
    }
    // Where the kept records of each part begin among the compaction's ids.
    std::vector<std::size_t> part_first_kept(parts.size(), 0);
    for (std::uint64_t b = blocks; b-- > 0;) part_first_kept[block_list[b].part] = kept_before[b];
    VariableRecord* const stored = compact->records.StoredData();
    // The kept records of a run that stays a run are not written, and without new ids to write
    // such a block holds no work.
    const bool any_written = new_ids != nullptr || !keep_runs ||
                             std::any_of(parts.begin(), parts.end(), [](const Part& part) { return part.source != nullptr; });
    ParallelFor<std::uint64_t>(0, any_written ? blocks : 0, blocks, [&](std::uint64_t low_block, std::uint64_t high_block) {
        for (std::uint64_t b = low_block; b < high_block; ++b) {
            const auto [low, high, p] = block_list[b];
            // Read through pointers held in registers: the copies' stores could alias the lists'
            // data pointers for all the compiler knows, and would have them read again per record.
            const VariableRecord* source = parts[p].source == nullptr ? nullptr : parts[p].source - parts[p].low;
            VariableRecord* records = stored + part_at[p] - part_first_kept[p];
            auto next = static_cast<IndexType>(kept_before[b]);
            if (all_used) {
                // Every record kept, each at its old place less `first`: no flag read, no branch.
                if (source != nullptr) {
                    for (std::size_t i = low; i < high; ++i) {
                        VariableRecord record = source[i];
                        record.id = static_cast<IndexType>(i);
                        records[i] = record;
                    }
                } else if (!keep_runs) {
                    for (std::size_t i = low; i < high; ++i)
                        records[i] = VariableRecord{.id = static_cast<IndexType>(i), .type = parts[p].run_type};
                }
                if (new_ids != nullptr)
                    for (std::size_t i = low; i < high; ++i) new_ids[i] = static_cast<IndexType>(i);
                continue;
            }
            if (source == nullptr) {
                const VariableType type = parts[p].run_type;
                for (std::size_t i = low; i < high; ++i) {
                    if (used[i] == 0) {
                        if (new_ids != nullptr) new_ids[i] = NoNewId;
                        continue;
                    }
                    if (!keep_runs) records[next] = VariableRecord{.id = next, .type = type};
                    if (new_ids != nullptr) new_ids[i] = next;
                    ++next;
                }
                continue;
            }
            for (std::size_t i = low; i < high; ++i) {
                if (used[i] == 0) {
                    if (new_ids != nullptr) new_ids[i] = NoNewId;
                    continue;
                }
                // The old record keeps the record invariants, so its bounds carry over as they are.
                VariableRecord& record = records[next];
                record = source[i];
                record.id = next;
                if (new_ids != nullptr) new_ids[i] = next;
                ++next;
            }
        }
    });

    CopyNames(allocator, *compact, first, record_id, [&](auto&& take) {
        const std::size_t end_id = first + scanned;
        if (all_used) {
            if (scanned > 0) take(std::size_t{first}, end_id);
            return;
        }
        for (std::size_t i = first; i < end_id;) {
            if (used[i - first] == 0) {
                ++i;
                continue;
            }
            std::size_t end = i + 1;
            while (end < end_id && used[end - first] != 0) ++end;
            take(i, end);
            i = end;
        }
    });
    return compact;
}

}  // namespace

std::shared_ptr<VariableAllocator> CompactAllocator(const VariableAllocator& allocator,
                                                    std::span<const std::uint8_t> used, IdMap* ids) {
    if (ids == nullptr) return CompactAllocatorWith(allocator, used, 0, nullptr, [](IndexType, IndexType) {});
    ids->reserve(allocator.records.size());
    return CompactAllocatorWith(allocator, used, 0, nullptr,
                                [&](IndexType from, IndexType to) { ids->TryEmplace(from, to); });
}

std::shared_ptr<VariableAllocator> CompactAllocator(const VariableAllocator& allocator,
                                                    std::span<const std::uint8_t> used, std::vector<IndexType>& new_ids,
                                                    IndexType first) {
    const std::size_t held = allocator.records.size() - std::min<std::size_t>(first, allocator.records.size());
    new_ids.resize(std::min(held, used.size()));
    return CompactAllocatorWith(allocator, used, first, new_ids.data(), [](IndexType, IndexType) {});
}

std::shared_ptr<VariableAllocator> CompactAllocator(const VariableAllocator& allocator, std::span<const IndexType> kept) {
    assert(std::is_sorted(kept.begin(), kept.end()) && (kept.empty() || kept.back() < allocator.records.size()));
    auto compact = EmptyCompaction(allocator);
    // The kept ids of the source's runs stay runs; the records of the others are copied, the
    // prefix's on the pool.
    const auto split_at = [&](std::size_t id) {
        return static_cast<std::size_t>(std::lower_bound(kept.begin(), kept.end(), id) - kept.begin());
    };
    // With many parts (the compaction's list could write itself out as it is made) every record
    // is written.
    const bool keep_runs = allocator.records.Parts().size() <= RecordList::MaxParts / 2;
    const std::size_t split = keep_runs ? split_at(allocator.records.Written().size()) : kept.size();
    compact->records.reserve(split);
    AdviseHugePages(compact->records.StoredData(), split * sizeof(VariableRecord));
    VariableRecord* records = compact->records.AppendWritten(split);
    ParallelFor<std::size_t>(0, split, StandardChunkCount(split), [&](std::size_t low, std::size_t high) {
        for (std::size_t k = low; k < high; ++k) {
            VariableRecord record = allocator.records[kept[k]];
            record.id = static_cast<IndexType>(k);
            records[k] = record;
        }
    });
    for (const RecordList::Part& part : keep_runs ? allocator.records.Parts() : std::span<const RecordList::Part>()) {
        const std::size_t low = split_at(part.begin);
        const std::size_t high = split_at(part.end);
        if (part.IsRun()) {
            compact->records.AppendRun(part.type, high - low);
            continue;
        }
        VariableRecord* copied = compact->records.AppendWritten(high - low);
        for (std::size_t k = low; k < high; ++k) {
            VariableRecord record = allocator.records[kept[k]];
            record.id = static_cast<IndexType>(k);
            copied[k - low] = record;
        }
    }
    const IndexType first = kept.empty() ? 0 : kept.front();
    CopyNames(allocator, *compact, first, [](IndexType, IndexType) {}, [&](auto&& take) {
        for (std::size_t k = 0; k < kept.size();) {
            std::size_t end = k + 1;
            while (end < kept.size() && kept[end] == kept[end - 1] + 1) ++end;
            take(std::size_t{kept[k]}, std::size_t{kept[end - 1]} + 1);
            k = end;
        }
    });
    return compact;
}

std::shared_ptr<VariableAllocator> RangeAllocator(const VariableAllocator& allocator, std::size_t count,
                                                  IndexType first) {
    return CompactAllocatorWith(allocator, {}, first, nullptr, [](IndexType, IndexType) {}, count);
}

namespace {

// TryRemap with the new id of each variable asked of new_id_of(id) (an optional id).
template <class NewIdOf>
std::optional<Poly> TryRemapWith(const Poly& poly, const MappingTable& stage,
                                 const std::shared_ptr<VariableAllocator>& allocator, NewIdOf&& new_id_of) {
    // The new ids in the order the terms hold them, each looked up once.
    boost::container::small_vector<IndexType, 8> new_ids;
    bool covered = true;
    poly.ForEachTerm([&](const Symbols& ids, double) {
        for (IndexType id : ids) {
            if (const auto new_id = new_id_of(id)) {
                new_ids.push_back(*new_id);
            } else {
                covered = false;
            }
        }
    });
    if (!covered) return std::nullopt;
    if (stage.identity_count > 0) return RebindAllocator(poly, allocator);
    std::size_t next = 0;
    if (!poly.sparse_form && allocator && poly.size() <= SmallImageTerms &&
        poly.size() < MinSparseTerms(allocator->records.size())) {
        // An image of a few terms (a variable's partner or encoding) is renumbered term by term
        // without a builder: the renumbering is one to one, so the terms stay distinct and keep
        // their order, as the term map of the builder (too few terms for its sparse form) would.
        Poly renumbered;
        renumbered.allocator = allocator;
        renumbered.terms.reserve(poly.size());
        for (const auto& [key, c] : poly.terms) {
            const std::size_t degree = key.size();
            if (degree <= 1) {
                Symbols renamed = degree == 0 ? Symbols() : Symbols::One(new_ids[next++]);
                const std::uint64_t hash = SymbolsHash{}(renamed);
                renumbered.terms.EmplaceUnique(std::move(renamed), c, hash);
                continue;
            }
            boost::container::small_vector<IndexType, 8> ids(new_ids.begin() + static_cast<std::ptrdiff_t>(next),
                                                             new_ids.begin() + static_cast<std::ptrdiff_t>(next + degree));
            next += degree;
            std::sort(ids.begin(), ids.end());
            Symbols renamed = Symbols::FromSorted(ids.data(), ids.size());
            const std::uint64_t hash = SymbolsHash{}(renamed);
            renumbered.terms.EmplaceUnique(std::move(renamed), c, hash);
        }
        return renumbered;
    }
    return RemapWith(poly, allocator, [&](IndexType) { return new_ids[next++]; });
}

}  // namespace

std::optional<Poly> TryRemap(const Poly& poly, const MappingTable& stage,
                             const std::shared_ptr<VariableAllocator>& allocator) {
    return TryRemapWith(poly, stage, allocator, [&](IndexType id) { return NewIdOf(stage, id); });
}

namespace {

// ComposeImage with the new id of each variable asked of new_id_of(id) (an optional id).
template <class NewIdOfId>
Poly ComposeImageWith(const Poly& poly, const MappingTable& stage, const std::shared_ptr<VariableAllocator>& allocator,
                      NewIdOfId&& new_id_of) {
    Poly result;
    result.allocator = allocator;
    Poly types;
    types.allocator = allocator;
    std::vector<IndexType> kept;
    poly.ForEachTerm([&](const Symbols& ids, double c) {
        Poly r(c);
        kept.clear();
        for (IndexType o : ids) {
            if (const auto k = stage.images.Position(o)) {
                CheckSameAllocator(stage.images.AllocatorAt(*k), allocator);
                if (stage.images.IsLinearAt(*k)) {
                    r *= stage.images.ImageAt(*k);
                } else {
                    r *= stage.images.PolyAt(*k);
                }
                continue;
            }
            if (const auto new_id = new_id_of(o)) {
                CheckSameAllocator(stage.allocator, allocator);
                kept.push_back(*new_id);
                continue;
            }
            if (poly.allocator == allocator) {
                kept.push_back(o);
                continue;
            }
            // The variable has no place after the stage: the term counts as zero.
            return;
        }
        if (!kept.empty()) {
            std::sort(kept.begin(), kept.end());
            r *= Poly(allocator, MultiplySymbols(Symbols::FromSorted(kept.data(), kept.size()), Symbols(), types));
        }
        result += r;
    });
    return result;
}

}  // namespace

Poly ComposeImage(const Poly& poly, const MappingTable& stage, const std::shared_ptr<VariableAllocator>& allocator) {
    return ComposeImageWith(poly, stage, allocator, [&](IndexType id) { return NewIdOf(stage, id); });
}

namespace {

// The composition; with `consume`, each image of `accumulated` is released once it is carried,
// so that the old and the new images do not all live at once.
MappingTable Compose(MappingTable& accumulated, const MappingTable& stage,
                     const std::shared_ptr<VariableAllocator>& allocator, std::uint64_t kept, bool filter, bool consume,
                     NewIdTable new_ids) {
    auto keep = [&](std::uint64_t id) { return !filter || id < kept; };
    MappingTable result;

    if (accumulated.IsEmpty()) {
        bool all_below = true;
        for (std::size_t k = 0; k < stage.images.size(); ++k) all_below = all_below && keep(stage.images.KeyAt(k));
        for (const auto& [from, to] : stage.ids) all_below = all_below && keep(from);
        all_below = all_below && stage.identity_count <= kept;
        if (!filter || all_below) return stage;
        for (std::size_t k = 0; k < stage.images.size(); ++k)
            if (keep(stage.images.KeyAt(k))) result.images.TryEmplaceCopy(stage.images.KeyAt(k), stage.images, k);
        ForEachIdEntry(stage, keep, [&](IndexType from, IndexType to) { result.ids.TryEmplace(from, to); });
        result.allocator = allocator;
        return result;
    }

    // A renumbering stage (ids only) is read through a dense table by old id over the range of
    // its entries, filled once from them, instead of a hash look-up per variable of every image.
    std::vector<IndexType> dense;
    const bool renumbering =
        !new_ids.Empty() || (stage.images.empty() && stage.identity_count == 0 && !stage.ids.empty());
    if (renumbering && new_ids.Empty()) {
        IdRange range;
        for (const auto& [from, to] : stage.ids) range = range.Union(IdRange{from, from + 1});
        dense.assign(range.Size(), NoNewId);
        for (const auto& [from, to] : stage.ids) dense[from - range.first] = to;
        new_ids = NewIdTable::Dense(dense, range.first);
    }
    auto new_id_of = [&](IndexType id) -> std::optional<IndexType> {
        if (!renumbering) return NewIdOf(stage, id);
        if (const IndexType to = new_ids[id]; to != NoNewId) return to;
        return std::nullopt;
    };

    // Each image is carried through the stage on its own, on the pool, in order. A linear image
    // through a stage without images, whose ids all have a new id, keeps its terms and their
    // order with the ids renamed (as TryRemapWith keeps them for an image of a few terms) and is
    // renamed flat; any other image is carried as a polynomial.
    const bool stage_linear = stage.images.empty();
    const std::uint64_t sparse_from = allocator ? MinSparseTerms(allocator->records.size()) : 0;
    // Whether an image of `count` terms may be renamed flat.
    auto renames_flat = [&](std::size_t count) {
        if (!stage_linear) return false;
        return stage.identity_count > 0 || (allocator && count <= SmallImageTerms && count < sparse_from);
    };
    auto rename = [&](std::span<const IndexType> ids, std::span<IndexType> renamed) {
        if (!renames_flat(ids.size())) return false;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            if (ids[i] == ImageTable::ConstantTerm) {
                renamed[i] = ImageTable::ConstantTerm;
                continue;
            }
            const auto new_id = new_id_of(ids[i]);
            if (!new_id) return false;
            renamed[i] = *new_id;
        }
        return true;
    };
    auto carry = [&](const Poly& image) {
        std::optional<Poly> made;
        if (stage_linear) made = TryRemapWith(image, stage, allocator, new_id_of);
        if (!made) made = ComposeImageWith(image, stage, allocator, new_id_of);
        return std::move(*made);
    };
    // With `consume` and every image kept, the index of `accumulated` moves to the result: the
    // keys it held are then found there (the result's other images so far come from id entries of
    // `accumulated`).
    const std::size_t image_count = accumulated.images.size();
    // A renumbering by a shift renames a variable and the constant (a type change's images) as
    // that shift.
    std::optional<ImageTable::IdShift> pair_shift;
    if (renumbering && new_ids.IsShift() && renames_flat(2)) pair_shift = ImageTable::IdShift{new_ids.first, new_ids.count};
    result.images = accumulated.images.Carried(allocator, consume, keep, rename, carry, pair_shift,
                                               filter ? kept : std::numeric_limits<std::uint64_t>::max());
    const bool index_moved = consume && image_count > 0 && accumulated.images.empty();
    auto contained = [&](IndexType id) {
        return accumulated.Contains(id) || (index_moved && result.images.Contains(id));
    };
    ForEachIdEntry(accumulated, keep, [&](IndexType from, IndexType to) {
        if (const auto new_id = new_id_of(to)) {
            result.ids.TryEmplace(from, *new_id);
            result.allocator = allocator;
        } else if (const auto k = stage.images.Position(to)) {
            CheckSameAllocator(stage.images.AllocatorAt(*k), allocator);
            result.images.TryEmplaceCopy(from, stage.images, *k);
        } else if (allocator == accumulated.allocator) {
            result.ids.TryEmplace(from, to);
            result.allocator = allocator;
        } else {
            Poly empty;
            empty.allocator = allocator;
            result.images.TryEmplace(from, std::move(empty));
        }
    });
    for (std::size_t k = 0; k < stage.images.size(); ++k) {
        const IndexType id = stage.images.KeyAt(k);
        if (keep(id) && !contained(id)) result.images.TryEmplaceCopy(id, stage.images, k);
    }
    ForEachIdEntry(stage, keep, [&](IndexType from, IndexType to) {
        if (contained(from)) return;
        result.ids.TryEmplace(from, to);
        result.allocator = allocator;
    });
    return result;
}

}  // namespace

MappingTable ComposeMappingTables(const MappingTable& accumulated, const MappingTable& stage,
                                  const std::shared_ptr<VariableAllocator>& allocator, std::uint64_t kept, bool filter) {
    // Not consumed, so never written.
    return Compose(const_cast<MappingTable&>(accumulated), stage, allocator, kept, filter, false, NewIdTable{});
}

MappingTable ComposeMappingTables(MappingTable&& accumulated, const MappingTable& stage,
                                  const std::shared_ptr<VariableAllocator>& allocator, std::uint64_t kept, bool filter,
                                  std::span<const IndexType> new_ids, IndexType first) {
    return Compose(accumulated, stage, allocator, kept, filter, true, NewIdTable::Dense(new_ids, first));
}

MappingTable ComposeMappingTables(MappingTable&& accumulated, const MappingTable& stage,
                                  const std::shared_ptr<VariableAllocator>& allocator, std::uint64_t kept, bool filter,
                                  NewIdTable new_ids) {
    return Compose(accumulated, stage, allocator, kept, filter, true, new_ids);
}

}  // namespace libvek::detail
