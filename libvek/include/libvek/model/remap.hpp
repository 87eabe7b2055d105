// Renumbering after a conversion: the variables that the converted polynomials still use move to
// a new, compact allocator, and the polynomials follow them. Also the composition of the mapping
// accumulated by a conversion with the table of the stage just run, which keeps the mapping equal
// to the current expression of every user variable.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "libvek/model/intermediate_mapping.hpp"
#include "libvek/model/poly_handle.hpp"
#include "libvek/poly/poly.hpp"
#include "libvek/poly/variable_allocator.hpp"

namespace libvek::detail {

// The polynomial over `allocator` with every id replaced through `ids` (then sorted), the
// coefficients unchanged; std::out_of_range for an id the map lacks.
Poly RemapImpl(const Poly& poly, const std::shared_ptr<VariableAllocator>& allocator, const IdMap& ids);
PolyValRefVariant RemapImpl(const PolyValRefVariant& poly, const std::shared_ptr<VariableAllocator>& allocator,
                            const IdMap& ids);
// The same; a held sparse form that nothing else shares gives its coefficients to the result.
PolyValRefVariant RemapImpl(PolyValRefVariant&& poly, const std::shared_ptr<VariableAllocator>& allocator,
                            const IdMap& ids);

// The ids [first, end) that hold every variable id of a polynomial; empty (first >= end) for a
// constant.
struct IdRange {
    IndexType first = std::numeric_limits<IndexType>::max();
    IndexType end = 0;

    bool Empty() const noexcept { return first >= end; }
    std::size_t Size() const noexcept { return Empty() ? 0 : end - first; }
    IdRange Union(const IdRange& other) const noexcept {
        return {std::min(first, other.first), std::max(end, other.end)};
    }
};
IdRange UsedIdRange(const PolyValRefVariant& poly);

// In a dense table of new ids by old id: the old id has no new one.
inline constexpr IndexType NoNewId = std::numeric_limits<IndexType>::max();

// Old id -> new id of a renumbering, by old id from `first`: a dense table, new_ids[id - first]
// (NoNewId: none), or, for a range that keeps each of its `count` ids, id - first with no table at
// all, or the kept ids in ascending order, each renumbered to its rank; an id outside the range
// has none. The renumbering's tables cover the range of ids its polynomials use, not the ids
// below it that earlier conversions left in the allocator, so that a conversion costs its model
// and not the allocator; a range far wider than the model's ids (a model's penalties make their
// variables after all those of the allocator) takes the ranks.
struct NewIdTable {
    std::span<const IndexType> ids;  // empty for a shift
    IndexType first = 0;
    std::size_t count = 0;
    bool ranks = false;  // ids holds the kept ids, not a new id by old id

    static NewIdTable Dense(std::span<const IndexType> ids, IndexType first) noexcept {
        return NewIdTable{ids, first, ids.size()};
    }
    static NewIdTable Shift(IndexType first, std::size_t count) noexcept { return NewIdTable{{}, first, count}; }
    // `kept` ascends and is not empty.
    static NewIdTable Ranks(std::span<const IndexType> kept) noexcept {
        return NewIdTable{kept, kept.front(), std::size_t{kept.back()} - kept.front() + 1, true};
    }

    bool Empty() const noexcept { return count == 0; }
    bool IsShift() const noexcept { return ids.empty(); }
    IndexType operator[](IndexType id) const noexcept {
        const IndexType k = id - first;  // an id below the range wraps past its end
        if (k >= count) return NoNewId;
        if (ids.empty()) return k;
        if (!ranks) return ids[k];
        const auto it = std::lower_bound(ids.begin(), ids.end(), id);
        return *it == id ? static_cast<IndexType>(it - ids.begin()) : NoNewId;
    }
};

// The same through a dense table of new ids by old id from `first`: new_ids[id - first] (NoNewId:
// none; an id outside the table has none); a held sparse form that nothing else shares gives its
// coefficients to the result.
PolyValRefVariant RemapImpl(PolyValRefVariant&& poly, const std::shared_ptr<VariableAllocator>& allocator,
                            std::span<const IndexType> new_ids, IndexType first = 0);
// The same through the new ids of `new_ids`; `range`, when given, is UsedIdRange(poly), read
// already by the caller.
PolyValRefVariant RemapImpl(PolyValRefVariant&& poly, const std::shared_ptr<VariableAllocator>& allocator,
                            NewIdTable new_ids, std::optional<IdRange> range = std::nullopt);

// poly = RemapImpl(poly, allocator, new_ids) of a constraint's short polynomial: a term map of a
// few dozen terms of at most two ids each is renamed on the calling thread, the same terms in the
// same order, into the polynomial's own place when it holds one; any other polynomial goes
// through RemapImpl.
void RemapShortPoly(PolyValRefVariant& poly, const std::shared_ptr<VariableAllocator>& allocator, NewIdTable new_ids);

// The same terms (term map copied, sparse form shared) over another allocator.
Poly RebindAllocator(const Poly& poly, const std::shared_ptr<VariableAllocator>& allocator);
PolyValRefVariant RebindAllocatorVariant(const PolyValRefVariant& poly,
                                         const std::shared_ptr<VariableAllocator>& allocator);

// Sets used[id - first] for every variable id of the polynomial (one entry per id of a range
// from `first` that holds them all).
void MarkUsedVariables(std::vector<std::uint8_t>& used, const PolyValRefVariant& poly, IndexType first = 0);
// The same for a sparse form, its rows and columns read on the worker pool.
void MarkUsedVariables(std::vector<std::uint8_t>& used, const QuadCsr& form, IndexType first = 0);
// Whether a sparse form uses every id of `range` (which holds its ids), told without a pass over
// its entries: by its linear terms when they hold every id (as after a type change), or by its
// rows and the few columns outside them where its real rows are consecutive ids (a band); false
// otherwise (only its marks can tell then).
bool UsesEveryId(const QuadCsr& form, IdRange range);

// A full copy: records, names and per-type counters.
std::shared_ptr<VariableAllocator> CopyAllocator(const VariableAllocator& allocator);
// The flagged variables only, numbered from 0 in ascending old id, each with its type, bounds
// and name; the default names, scalar names and counters carry over so that new variables
// continue the old numbering. With `ids`, old id -> new id is recorded there.
std::shared_ptr<VariableAllocator> CompactAllocator(const VariableAllocator& allocator,
                                                    std::span<const std::uint8_t> used, IdMap* ids);
// The same, with old id -> new id recorded in a dense table by old id (NoNewId for a variable
// left out), without an id map. Here used[k] flags the id first + k and new_ids[k] is its new
// id: the table covers the flags' ids only (those of the allocator), and ids outside them are
// left out.
std::shared_ptr<VariableAllocator> CompactAllocator(const VariableAllocator& allocator,
                                                    std::span<const std::uint8_t> used, std::vector<IndexType>& new_ids,
                                                    IndexType first = 0);
// The same for the variables `kept` (ascending ids the allocator holds): kept[k] becomes k.
std::shared_ptr<VariableAllocator> CompactAllocator(const VariableAllocator& allocator, std::span<const IndexType> kept);
// The `count` variables from `first`, all kept: numbered from 0 in ascending old id (old id
// first + k becomes k), without a table of new ids or flags.
std::shared_ptr<VariableAllocator> RangeAllocator(const VariableAllocator& allocator, std::size_t count,
                                                  IndexType first);
// For flags that are set exactly for the first k variables: those k variables (ids stay).
inline std::shared_ptr<VariableAllocator> PrefixAllocator(const VariableAllocator& allocator,
                                                          std::span<const std::uint8_t> used) {
    return CompactAllocator(allocator, used, nullptr);
}

// The polynomial renumbered by the stage table `stage` onto `allocator` when the table gives a
// new id to every one of its variables, otherwise nothing.
std::optional<Poly> TryRemap(const Poly& poly, const MappingTable& stage,
                             const std::shared_ptr<VariableAllocator>& allocator);
// The polynomial with every variable replaced as `stage` says, over `allocator`; a term holding a
// variable that has no place after the stage disappears.
Poly ComposeImage(const Poly& poly, const MappingTable& stage, const std::shared_ptr<VariableAllocator>& allocator);

// The accumulated table `accumulated` carried through the table `stage`, with `allocator` the
// allocator of the state after the stage; with `filter`, only keys below `kept` stay.
MappingTable ComposeMappingTables(const MappingTable& accumulated, const MappingTable& stage,
                                  const std::shared_ptr<VariableAllocator>& allocator, std::uint64_t kept, bool filter);
// The same; the images of `accumulated` are released as they are carried, so the old and the
// new images never all exist at once. `accumulated` is left with its keys and empty images. With
// `new_ids`, a renumbering stage's new ids are read from that dense table by old id from `first`
// (new_ids[id - first]; NoNewId or an id outside the table: none), and `stage.ids` need hold only
// the entries that the result keeps.
MappingTable ComposeMappingTables(MappingTable&& accumulated, const MappingTable& stage,
                                  const std::shared_ptr<VariableAllocator>& allocator, std::uint64_t kept, bool filter,
                                  std::span<const IndexType> new_ids = {}, IndexType first = 0);
// The same with the renumbering stage's new ids read from `new_ids`.
MappingTable ComposeMappingTables(MappingTable&& accumulated, const MappingTable& stage,
                                  const std::shared_ptr<VariableAllocator>& allocator, std::uint64_t kept, bool filter,
                                  NewIdTable new_ids);

}  // namespace libvek::detail
