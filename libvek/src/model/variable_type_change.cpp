// The rewrites between Binary and Ising variables. Both walk the terms in storage order, move
// the replaced ids of a term to its back (the two-scan partition) and add one term per subset of
// them; partners are resolved in the order the subsets first need them, which fixes the ids of
// new partners.
//
// A large sparse form whose result only the renumbering reads is rewritten without the walk,
// on the worker pool, straight into a sparse form: each term of the walk's result gets the
// coefficient that the walk's term-map merges would give it, summed in the same order.
#include "libvek/model/variable_type_change.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/unordered/unordered_flat_map.hpp>
#include <fmt/format.h>

#include "libvek/model/high_degree_type_change.hpp"
#include "libvek/model/remap.hpp"
#include "libvek/poly/evaluate.hpp"
#include "libvek/poly/poly_builder.hpp"
#include "libvek/poly/product.hpp"
#include "libvek/runtime/bit_count.hpp"
#include "libvek/runtime/blocks_in_order.hpp"
#include "libvek/runtime/huge_pages.hpp"
#include "libvek/runtime/parallel_for.hpp"
#include "libvek/runtime/work_balance.hpp"

namespace libvek::detail {
namespace {

constexpr std::uint32_t MaxChangedVariables = 63;

// 2^n exactly, for n <= MaxChangedVariables; inline, where std::ldexp is a library call per term.
constexpr double PowerOfTwo(std::uint32_t n) noexcept { return static_cast<double>(std::uint64_t{1} << n); }

// The coefficient of the subset with p of the k replaced variables of a term of coefficient c.
struct SubsetCoefficient {
    bool to_binary = false;

    double operator()(double c, std::uint32_t k, std::uint32_t p) const noexcept {
        if (to_binary) {
            // c * others * (2q_0 - 1) ... (2q_{k-1} - 1): a subset of p partners has c * 2^p * (-1)^(k-p).
            const double value = c * PowerOfTwo(p);
            return (k - p) % 2 == 1 ? -value : value;
        }
        // c * others * (s_0 + 1)/2 ... (s_{k-1} + 1)/2: every subset has c / 2^k.
        return c / PowerOfTwo(k);
    }
};

// SubsetCoefficient for terms of at most two replaced variables, as one multiplication by a
// factor read from a table: each factor is a power of two or its negative, so the product is
// SubsetCoefficient's bit for bit. The passes over the terms are then compiled once for both
// directions, with no branch per term on the direction.
struct QuadCoefficient {
    double factors[3][3] = {};

    explicit QuadCoefficient(SubsetCoefficient subset) noexcept {
        for (std::uint32_t k = 0; k < 3; ++k)
            for (std::uint32_t p = 0; p <= k; ++p) factors[k][p] = subset(1.0, k, p);
    }
    double operator()(double c, std::uint32_t k, std::uint32_t p) const noexcept { return c * factors[k][p]; }
};

// SubsetCoefficient of a direction known when compiling, for the fused pass: the compiler then
// folds equal coefficients of a term into one (every subset's, from Binary), and their magnitudes.
template <bool ToBinary>
struct FixedSubsetCoefficient {
    double operator()(double c, std::uint32_t k, std::uint32_t p) const noexcept {
        return SubsetCoefficient{ToBinary}(c, k, p);
    }
};

// The size from which the renumbering builds the sparse form whatever the variable count.
constexpr std::uint64_t SparseResultTerms = SparseTermCap;
// The widest id range, per term, that the quadratic change's tables by id cover: a table entry
// costs a few nanoseconds, a term of the walk a few hundred.
constexpr std::uint64_t MaxSpanPerTerm = 16;

// Whether the renumbering after the final switch builds the sparse form of a large polynomial,
// which it does for at most MaxSparseVariables variables. It keeps only the variables in use: each
// replaced variable gives its place to one partner and is used no more, so it keeps no more than
// the model used before the switch (`kept_variables`, when the caller counted them), nor more than
// the allocator holds at any point of the switch (bounding the count as if every variable gained
// a new partner sent models of more than half that many variables down the walk, at several times
// the cost per term). The allocator alone would also hold every variable that earlier
// conversions of the model left there.
bool RenumberedAsSparseForm(const VariableAllocator& allocator, std::uint64_t kept_variables) noexcept {
    return std::min<std::uint64_t>(allocator.records.size(), kept_variables) <= MaxSparseVariables;
}

IndexType PartnerOf(IndexType id, VariableType partner_type, PartnerTable& forward, PartnerTable& backward,
                    VariableAllocator& allocator) {
    if (const IndexType found = forward.Find(id); found != NoPartner) return found;
    const IndexType partner = allocator.AppendVariables(partner_type, 1);
    forward.Cover(id, id + 1);
    forward[id] = partner;
    backward.Cover(partner, partner + 1);
    backward[partner] = id;
    return partner;
}

// The image of a replaced variable: factor * partner + constant (neither counts as zero), its two
// terms in the order the monomial scaled and shifted would store them.
constexpr std::size_t ImageTerms = 2;
inline void WriteImage(IndexType partner, double factor, double constant, IndexType* ids, double* coefficients) {
    ids[0] = partner;
    coefficients[0] = factor;
    ids[1] = ImageTable::ConstantTerm;
    coefficients[1] = constant;
}

// images[ids[k]] = the image over partner_of(k), for every k in order (the ids all different),
// written flat on the pool.
template <class PartnerOfK>
void RecordImages(ImageTable& images, std::span<const IndexType> ids, PartnerOfK&& partner_of,
                  const std::shared_ptr<VariableAllocator>& allocator, double factor, double constant) {
    images.AppendLinearImages(ids, ImageTerms, allocator, [&](std::size_t k, IndexType* image_ids, double* coefficients) {
        WriteImage(partner_of(k), factor, constant, image_ids, coefficients);
    });
}

// The term map's merge of c into one entry: a coefficient in the zero band is skipped, a sum in
// the zero band removes the entry. The common case, a held entry to which c adds outside the band,
// is one branch that is nearly always taken; the rest is written without branches, since the signs
// of the coefficients are random and a branch on them would be mispredicted every other term.
// |c| <= ZeroTolerance is the zero band of IsZeroCoefficient.
inline void MergeInto(double& sum, std::uint8_t& held, double c) noexcept {
    const double added = sum + c;
    if (held != 0 && !(std::fabs(c) <= ZeroTolerance) && !(std::fabs(added) <= ZeroTolerance)) [[likely]] {
        sum = added;
        return;
    }
    const double merged = held != 0 ? added : c;
    const bool skipped = std::fabs(c) <= ZeroTolerance;
    const bool kept = !(std::fabs(merged) <= ZeroTolerance);
    sum = skipped ? sum : merged;
    held = skipped ? held : static_cast<std::uint8_t>(kept);
}

// MergeInto of value_of(k) for k in [first, last), in order. A block in which the entry is held,
// no value and no running sum falls into the zero band is a plain running sum, whose chain is
// only the additions; a block that meets the band is merged again one value at a time.
template <class ValueOf>
void MergeRun(double& sum, std::uint8_t& held, std::uint64_t first, std::uint64_t last, ValueOf&& value_of) noexcept {
    constexpr std::uint64_t Block = 64;
    for (std::uint64_t k = first; k < last;) {
        const std::uint64_t end = std::min(last, k + Block);
        if (held != 0) {
            double running = sum;
            bool outside = true;
            for (std::uint64_t j = k; j < end; ++j) {
                const double c = value_of(j);
                running += c;
                outside = outside & !(std::fabs(c) <= ZeroTolerance) & !(std::fabs(running) <= ZeroTolerance);
            }
            if (outside) {
                sum = running;
                k = end;
                continue;
            }
        }
        for (; k < end; ++k) MergeInto(sum, held, value_of(k));
    }
}

// On a pass's body over the terms: its calls per term (the reader's loop, the callbacks that say
// what a term adds) are inlined into one loop, which the compiler would otherwise leave as calls.
#define LIBVEK_FLATTEN __attribute__((flatten))

// Chunks of a pass over `items` that cost a few nanoseconds each: one per 2^16 items. A pass on
// the pool costs tens of microseconds before any work is done (far more on a loaded machine), so
// a polynomial of up to about 10^5 terms is changed on the calling thread, in fused passes.
inline std::uint64_t PassChunks(std::uint64_t items) noexcept { return StandardChunkCount(items / 16); }

// Frees the storage of a vector (assigning {} would only clear it).
template <class Vector>
void Release(Vector& vector) noexcept {
    Vector().swap(vector);
}

// The ids first + k, k < count, written on the pool.
MiPodVector<IndexType> IdsOfRun(IndexType first, std::uint64_t count) {
    MiPodVector<IndexType> ids;
    ids.resize(count);
    IndexType* data = ids.data();
    ParallelFor<std::uint64_t>(0, count, PassChunks(count), [data, first](std::uint64_t low, std::uint64_t high) {
        for (std::uint64_t k = low; k < high; ++k) data[k] = first + static_cast<IndexType>(k);
    });
    return ids;
}

// RecordImages of the ids first_id + k over the partners first_partner + k, k < count, made here:
// held by their rule, with nothing written per image, where the table can keep them so.
void RecordImagesOfMadeRun(ImageTable& images, IndexType first_id, std::uint64_t count, IndexType first_partner,
                           const std::shared_ptr<VariableAllocator>& allocator, double factor, double constant) {
    if (count == 0 || images.AppendCompactRun(first_id, count, first_partner, allocator, {factor, constant})) return;
    const MiPodVector<IndexType> ids = IdsOfRun(first_id, count);
    RecordImages(
        images, std::span<const IndexType>(ids.data(), ids.size()),
        [first_partner](std::size_t k) { return first_partner + static_cast<IndexType>(k); }, allocator, factor,
        constant);
}

// RecordImages over the partners first_partner + k, made here in the order of `ids`: held by their
// rule when the ids run up by one, with nothing written per image.
void RecordImagesOfMadePartners(ImageTable& images, std::span<const IndexType> ids, IndexType first_partner,
                                const std::shared_ptr<VariableAllocator>& allocator, double factor, double constant) {
    if (KeysRunUpByOne(ids) && images.AppendCompactRun(ids[0], ids.size(), first_partner, allocator, {factor, constant}))
        return;
    RecordImages(
        images, ids, [first_partner](std::size_t k) { return first_partner + static_cast<IndexType>(k); }, allocator,
        factor, constant);
}

// The roles of the variables in a type change: replaced by a partner, kept as they are, or refused
// (of another type, or of the target type with a partner, whose terms could meet partners): a
// polynomial with a refused variable takes the walk.
enum class ChangeRole : std::uint8_t { Replaced, Kept, Refused };

// One bit per role, for the set of roles a pass has met.
constexpr std::uint8_t RoleBit(ChangeRole role) noexcept { return static_cast<std::uint8_t>(1u << static_cast<unsigned>(role)); }

// The walk's terms of each term of a polynomial of degree at most 2, from the roles of its ids (a
// table by id from `low`), `marker` standing for "no variable". A pass copies it, so that its
// fields stay in registers while the pass writes its tables. In each branch the count of replaced
// ids is known, so that each coefficient is one multiplication.
struct QuadTermExpansion {
    const ChangeRole* role;
    IndexType low;
    IndexType marker;
    QuadCoefficient coefficient;
    // Set once a pass has found every id the terms use replaced: the roles are not read again.
    bool every_replaced = false;

    ChangeRole RoleOf(IndexType id) const noexcept { return role[id - low]; }
    bool Replaced(IndexType id) const noexcept { return every_replaced || RoleOf(id) == ChangeRole::Replaced; }

    // A product r c (r < c), given whether r and c are replaced: product(value) for its product
    // over the partners, linear_r(value) and linear_c(value) for what it adds to the linear terms
    // of r and c (a partner's, by its variable), constant(value) for what it adds to the constant,
    // in the order the walk merges them.
    template <class Product, class LinearR, class LinearC, class Constant>
    [[gnu::always_inline]] void ExpandProduct(double v, bool rr, bool rc, Product&& product, LinearR&& linear_r,
                                              LinearC&& linear_c, Constant&& constant) const {
        if (rr && rc) {
            constant(coefficient(v, 2, 0));
            linear_r(coefficient(v, 2, 1));
            linear_c(coefficient(v, 2, 1));
            product(coefficient(v, 2, 2));
        } else if (rr) {
            linear_c(coefficient(v, 1, 0));
            product(coefficient(v, 1, 1));
        } else if (rc) {
            linear_r(coefficient(v, 1, 0));
            product(coefficient(v, 1, 1));
        } else {
            product(v);
        }
    }
    // A linear term, given whether its id is replaced: linear(value) for its own, constant(value)
    // for what it adds to the constant.
    template <class Linear, class Constant>
    [[gnu::always_inline]] void ExpandLinear(double v, bool replaced, Linear&& linear, Constant&& constant) const {
        if (replaced) {
            constant(coefficient(v, 1, 0));
            linear(coefficient(v, 1, 1));
        } else {
            linear(v);
        }
    }
    // Any term (row, column): product(value), linear(id, value) and constant(value) as above.
    template <class Product, class Linear, class Constant>
    [[gnu::always_inline]] void Expand(IndexType r, IndexType c, double v, Product&& product, Linear&& linear,
                                       Constant&& constant) const {
        if (r == marker) {
            if (c == marker) {
                constant(v);
            } else {
                ExpandLinear(v, Replaced(c), [&](double value) { linear(c, value); }, constant);
            }
            return;
        }
        ExpandProduct(
            v, Replaced(r), Replaced(c), product, [&](double value) { linear(r, value); },
            [&](double value) { linear(c, value); }, constant);
    }
};

// A callback of QuadTermExpansion that takes nothing.
inline constexpr auto Ignore = [](auto&&...) noexcept {};

// A polynomial of degree at most 2 read in storage order as (row, column, value), `marker` standing
// for "no variable" as in the sparse form: a sparse form is read in place, by its rows, and so is
// a term map, by its entries, on the pool too. Packed keys written for the passes that read the
// terms cost a pass of their own that writes 16 bytes a term (on fresh pages), where the passes
// that read the entries in place (one over the terms, one or two of the placement) read 16 more
// bytes a term each; and a form read in place is read 4 bytes of column per term.
struct QuadTermReader {
    const QuadCsr* form = nullptr;
    // A term map read in place, or nullptr for a form.
    const Term* entries = nullptr;
    // A form's values.
    const double* values = nullptr;
    IndexType marker = 0;
    // Every id of the terms lies in [low, high), high <= marker (low == high without ids): the
    // tables by id cover that range only.
    IndexType low = 0;
    IndexType high = 0;
    std::uint64_t count = 0;
    // A term map read in place over the run of replaced ids from id 0, its range and fit not read:
    // terms of more than two ids, squares and ids past the run may remain, and the first pass over
    // the terms finds them.
    bool unchecked = false;

    std::uint64_t size() const noexcept { return count; }

    // For a term map read in place: calls f(t, row, column, value) for the terms t in [first,
    // last), in storage order; a term of more than two ids or a square clears `fits`, and is read
    // as a linear term of its first id, so that it reads the tables by id only where they exist.
    // With StopPastMarker (for an unchecked reader, the only one that can hold such an id), stops
    // before the first term with an id at or past the marker; returns where it stopped, `last`
    // when it read every term.
    template <bool StopPastMarker, class F>
    std::uint64_t ForEntries(std::uint64_t first, std::uint64_t last, bool& fits, F&& f) const {
        bool all_fit = true;
        std::uint64_t t = first;
        for (; t < last; ++t) {
            const Symbols& key = entries[t].first;
            const IndexType* ids = key.data();
            const double v = entries[t].second;
            const std::size_t n = key.size();
            if (n == 2) {
                if (StopPastMarker && ids[1] >= marker) [[unlikely]]
                    break;
                all_fit = all_fit & (ids[0] != ids[1]);
                f(t, ids[0], ids[1], v);
            } else {
                if (StopPastMarker && n != 0 && ids[n - 1] >= marker) [[unlikely]]
                    break;
                all_fit = all_fit & (n < 2);
                f(t, marker, n == 0 ? marker : ids[0], v);
            }
        }
        fits = fits && all_fit;
        return t;
    }

    // Calls f(t, row, column, value) for the terms t in [first, last), in storage order (a value
    // that f does not use is not read).
    template <class F>
    void ForRange(std::uint64_t first, std::uint64_t last, F&& f) const {
        if (first >= last) return;
        if (entries != nullptr) {
            bool fits = true;
            ForEntries<false>(first, last, fits, f);
            return;
        }
        const std::uint64_t* offsets = form->row_offsets.data();
        const IndexType* rows = form->row_variables.data();
        const IndexType* columns = form->column_variables.data();
        const double* entries = values;
        // The row that holds term `first`: the last one that starts at or before it.
        const std::size_t rows_count = form->row_variables.size();
        auto i = static_cast<std::size_t>(std::upper_bound(offsets, offsets + rows_count, first) - offsets) - 1;
        for (std::uint64_t t = first; t < last; ++i) {
            const IndexType r = rows[i];
            const std::uint64_t end = std::min(last, offsets[i + 1]);
            for (; t < end; ++t) f(t, r, columns[t], entries[t]);
        }
    }

    // For a form: calls f(row, first, end) for each row's part [first, end) of the terms [first,
    // last), in order, the no-variable row's too.
    template <class F>
    void ForRows(std::uint64_t first, std::uint64_t last, F&& f) const {
        if (first >= last) return;
        const std::uint64_t* offsets = form->row_offsets.data();
        const IndexType* rows = form->row_variables.data();
        const std::size_t rows_count = form->row_variables.size();
        auto i = static_cast<std::size_t>(std::upper_bound(offsets, offsets + rows_count, first) - offsets) - 1;
        for (std::uint64_t t = first; t < last; ++i) {
            const std::uint64_t end = std::min(last, offsets[i + 1]);
            f(rows[i], t, end);
            t = end;
        }
    }
};

// False when the first entries of the walk over `form` already meet an id before a smaller one
// that occurs (the row ids, which all occur, are the witnesses); true when they do not show it.
// Ids in random order fail within a few entries; forms that pass pay for only the first entries.
bool MaybeMetInAscendingOrder(const QuadCsr& form) noexcept {
    constexpr std::uint64_t ProbedEntries = 4096;
    const IndexType* rows = form.row_variables.data();
    const std::size_t row_count = form.row_variables.size() - 1;
    std::size_t next_row = 0;  // the first row id above every id met
    bool any = false;
    IndexType largest = 0;
    auto meet = [&](IndexType id) {
        if (any && id <= largest) return true;
        any = true;
        largest = id;
        const bool skips = next_row < row_count && rows[next_row] < id;
        while (next_row < row_count && rows[next_row] <= id) ++next_row;
        return !skips;
    };
    std::uint64_t probed = 0;
    for (std::size_t i = 0; i < row_count && probed < ProbedEntries; ++i) {
        if (!meet(rows[i])) return false;
        for (std::uint64_t k = form.row_offsets[i]; k < form.row_offsets[i + 1] && probed < ProbedEntries; ++k, ++probed)
            if (!meet(form.column_variables[k])) return false;
    }
    return true;
}

// Runs sum_ids(low, high) for each of `tasks` id ranges, [low, high) = range(t), and
// sum_constant() beside them, on the worker pool; one range runs on the calling thread as
// sum_all(low, high), which sums the constant with the ids, where waking a worker for the constant
// alone would cost more than summing it.
template <class Range, class SumIds, class SumConstant, class SumAll>
void SumByIdRanges(std::uint64_t tasks, Range&& range, SumIds&& sum_ids, SumConstant&& sum_constant, SumAll&& sum_all) {
    if (tasks <= 1) {
        const auto [low, high] = range(0);
        sum_all(low, high);
        return;
    }
    ParallelFor<std::uint64_t>(0, tasks + 1, tasks + 1, [&](std::uint64_t first, std::uint64_t last) {
        for (std::uint64_t t = first; t < last; ++t) {
            if (t == tasks) {
                sum_constant();
                continue;
            }
            const auto [low, high] = range(t);
            sum_ids(low, high);
        }
    });
}

// The first of a row's entries [a, b) whose column is at or above `low` (b when none is): its
// columns ascend.
inline std::uint64_t FirstColumnFrom(const IndexType* columns, std::uint64_t a, std::uint64_t b, IndexType low) noexcept {
    if (columns[a] >= low) return a;
    return static_cast<std::uint64_t>(std::lower_bound(columns + a, columns + b, low) - columns);
}

// Products per row, on average, from which ChangeSparseForm takes a form.
constexpr std::uint64_t LongRow = 32;

// Below this many terms ChangeQuadratic reads a polynomial in one chunk on the calling thread,
// whatever the count of threads (PassChunks is then 1).
constexpr std::uint64_t OneChunkTerms = std::uint64_t{1} << 17;

// Marks an id that a ranked pass has not needed yet.
constexpr IndexType NoSlot = std::numeric_limits<IndexType>::max();

// The ids of a sparse form in the order the walk over its terms first meets them (a row's variable
// at its first term, then each column, the linear terms last): slot[id] (for each id below the
// marker) is its place in that order, NoSlot for an id that no term uses, and `order` lists them.
// Chunks of rows each mark the ids they meet in a bitset of their own and list them in the order
// they first meet them; the lists are then merged in chunk order, each id kept where it is first
// listed, at a cost that follows the lists (a few times the ids), not the terms.
// A walk on the calling thread first meets the rows that hold the first FirstRowsProducts products
// (two rows at least, the row of linear terms never) and asks go_on(rows met) whether to walk the
// rest: false leaves it there and returns false, `slot` and `order` holding only the ids those
// rows meet.
constexpr std::uint64_t FirstRowsProducts = 4096;
template <class GoOn>
bool SlotsInMetOrder(const QuadCsr& form, MiPodVector<IndexType>& slot, std::vector<IndexType>& order, GoOn&& go_on) {
    const IndexType V = form.no_variable;
    const std::size_t rows = form.row_variables.size() - 1;
    const std::uint64_t entries = form.size();
    const IndexType* row_variables = form.row_variables.data();
    const std::uint64_t* row_offsets = form.row_offsets.data();
    const IndexType* columns = form.column_variables.data();
    slot.resize(V);
    std::fill(slot.begin(), slot.end(), NoSlot);
    order.clear();
    order.reserve(V);
    const std::uint64_t chunks =
        std::min<std::uint64_t>(PassChunks(entries), std::max<std::uint64_t>(1, entries / (8 * std::uint64_t{V} + 1)));
    // Row i of the items is the form's row i, the linear terms' row included (its variable is the
    // marker, met by no one). A row with the columns of the row before it (the rows of a dense
    // block) meets no column that row did not, and only its variable is met.
    auto walk = [&](std::size_t first, std::size_t last, auto&& meet) {
        for (std::size_t i = first; i < last; ++i) {
            if (i < rows) meet(row_variables[i]);
            const std::uint64_t begin = row_offsets[i];
            const std::uint64_t end = row_offsets[i + 1];
            if (i > first && end - begin == begin - row_offsets[i - 1] &&
                std::equal(columns + begin, columns + end, columns + row_offsets[i - 1]))
                continue;
            for (std::uint64_t k = begin; k < end; ++k) meet(columns[k]);
        }
    };
    IndexType* slots = slot.data();
    if (chunks == 1) {
        IndexType met = 0;
        order.resize(V);
        IndexType* listed = order.data();
        auto meet = [&](IndexType id) {
            if (id == V) return;
            if (slots[id] == NoSlot) [[unlikely]] {
                slots[id] = met;
                listed[met++] = id;
            }
        };
        std::size_t first_rows = std::min<std::size_t>(2, rows);
        while (first_rows < rows && row_offsets[first_rows] < FirstRowsProducts) ++first_rows;
        walk(0, first_rows, meet);
        const bool whole = go_on(first_rows);
        if (whole) walk(first_rows, rows + 1, meet);
        order.resize(met);
        return whole;
    }
    const std::vector<std::size_t> bounds =
        WorkBalancedBounds(std::span<const std::uint64_t>(row_offsets, rows + 2), chunks);
    const std::uint64_t words = (std::uint64_t{V} + 63) / 64 + 1;  // the marker has a bit too
    std::vector<MiPodVector<IndexType>> lists(chunks);
    ParallelFor<std::uint64_t>(0, chunks, chunks, [&](std::uint64_t c0, std::uint64_t c1) {
        std::vector<std::uint64_t> seen(words);
        for (std::uint64_t c = c0; c < c1; ++c) {
            std::fill(seen.begin(), seen.end(), 0);
            const std::size_t first = bounds[c];
            const std::size_t last = bounds[c + 1];
            MiPodVector<IndexType>& list = lists[c];
            list.resize(std::min<std::uint64_t>(V, row_offsets[last] - row_offsets[first] + (last - first)) + 1);
            IndexType* listed = list.data();
            std::uint64_t n = 0;
            std::uint64_t* bits = seen.data();
            walk(first, last, [&](IndexType id) {
                const std::uint64_t bit = std::uint64_t{1} << (id % 64);
                std::uint64_t& word = bits[id / 64];
                listed[n] = id;
                n += (word & bit) == 0;
                word |= bit;
            });
            list.resize(n);
        }
    });
    IndexType met = 0;
    for (const MiPodVector<IndexType>& list : lists) {
        for (const IndexType id : list) {
            if (id == V || slots[id] != NoSlot) continue;
            slots[id] = met++;
            order.push_back(id);
        }
    }
    return true;
}

void SlotsInMetOrder(const QuadCsr& form, MiPodVector<IndexType>& slot, std::vector<IndexType>& order) {
    SlotsInMetOrder(form, slot, order, [](std::size_t) { return true; });
}

// Defined with the other placements below.
template <class ResultOf>
void WriteRowsFromStarts(QuadCsr& form, std::span<const std::uint64_t> row_start, std::uint64_t slots,
                         ResultOf&& result_of);

// The pairs of slots that a sparse form's products take, as bits by row of the result: row s (the
// products whose smaller slot is s) has a bit for each larger slot t, bit t - s - 1 of its words,
// and starts on a word of its own, so that tasks that own different rows never write one word.
// Once every bit is set, Rank gives each word the count of bits before it, and a product's place
// in the result (rows in slot order, each row's columns ascending) is that count plus the bits
// below its own in its word: every product is written where it belongs, with no count per row
// before and no sort after. Made only where the pairs of slots are few against the products
// (close to dense products), at most a quarter of a word per product.
class SlotPairRanks {
public:
    static std::optional<SlotPairRanks> For(std::uint64_t slots, std::uint64_t products) {
        SlotPairRanks ranks;
        ranks.row_word_.resize(slots + 1);
        std::uint64_t words = 0;
        for (std::uint64_t s = 0; s < slots; ++s) {
            ranks.row_word_[s] = words;
            words += (slots - 1 - s + 63) / 64;
            if (4 * words > products) return std::nullopt;
        }
        ranks.row_word_[slots] = words;
        ranks.words_.resize(words);
        std::fill(ranks.words_.begin(), ranks.words_.end(), Word{});
        return ranks;
    }

    // The bit of the pair (lo, hi), lo < hi.
    void Set(IndexType lo, IndexType hi) noexcept {
        const std::uint64_t j = hi - lo - 1;
        words_[row_word_[lo] + (j >> 6)].bits |= std::uint64_t{1} << (j & 63);
    }

    // Counts the bits before each word, and their total.
    void Rank() noexcept {
        std::uint64_t total = 0;
        for (Word& word : words_) {
            word.before = total;
            total += static_cast<std::uint64_t>(CountBits(word.bits));
        }
        total_ = total;
    }

    // The place of the pair (lo, hi) among all pairs, once ranked.
    std::uint64_t Place(IndexType lo, IndexType hi) const noexcept {
        const std::uint64_t j = hi - lo - 1;
        const Word& word = words_[row_word_[lo] + (j >> 6)];
        return word.before + static_cast<std::uint64_t>(CountBits(word.bits & ((std::uint64_t{1} << (j & 63)) - 1)));
    }

    // The place of row s's first pair, once ranked (the total for s = slots).
    std::uint64_t RowStart(std::uint64_t s) const noexcept {
        return row_word_[s] < words_.size() ? words_[row_word_[s]].before : total_;
    }

private:
    struct Word {
        std::uint64_t bits = 0;
        std::uint64_t before = 0;
    };

    std::vector<std::uint64_t> row_word_;
    MiPodVector<Word> words_;
    std::uint64_t total_ = 0;
};

// The products of `form` over the slots of their ids (slot[id]), each coefficient(value, 2, 2),
// written at their places in `changed` (its column and value arrays holding room for them, its
// no_variable set) by the ranks of their pairs, whose bits are all set; then its rows.
void PlaceRankedProducts(const QuadCsr& form, const IndexType* slot, std::uint64_t slots, IndexType base,
                         QuadCoefficient coefficient, const SlotPairRanks& ranks, QuadCsr& changed) {
    const std::size_t rows = form.row_variables.size() - 1;
    const std::uint64_t products = form.row_offsets[rows];
    const std::uint64_t chunks = StandardChunkCount(products / 4);
    const std::vector<std::size_t> bounds =
        WorkBalancedBounds(std::span<const std::uint64_t>(form.row_offsets.data(), rows + 1), chunks);
    ParallelFor<std::uint64_t>(0, bounds.size() - 1, bounds.size() - 1, [&](std::uint64_t c0, std::uint64_t c1) LIBVEK_FLATTEN {
        // Plain pointers: the stores of the products must not make the compiler reload the form.
        const IndexType* slot_of = slot;
        const IndexType* row_ids = form.row_variables.data();
        const std::uint64_t* offsets = form.row_offsets.data();
        const IndexType* columns = form.column_variables.data();
        const double* values = form.values.data();
        IndexType* out_columns = changed.column_variables.data();
        double* out_values = changed.values.data();
        const double factor = coefficient(1.0, 2, 2);
        const IndexType first = base;
        for (std::size_t i = bounds[c0]; i < bounds[c1]; ++i) {
            const IndexType own = slot_of[row_ids[i]];
            for (std::uint64_t k = offsets[i]; k < offsets[i + 1]; ++k) {
                const IndexType other = slot_of[columns[k]];
                const IndexType lo = std::min(own, other);
                const IndexType hi = std::max(own, other);
                const std::uint64_t at = ranks.Place(lo, hi);
                out_columns[at] = first + hi;
                out_values[at] = values[k] * factor;
            }
        }
    });
    std::vector<std::uint64_t> row_start(slots + 1);
    for (std::uint64_t s = 0; s <= slots; ++s) row_start[s] = ranks.RowStart(s);
    WriteRowsFromStarts(changed, row_start, slots, [base](IndexType s) { return base + s; });
}

// Defined with the other placements below.
bool PlaceRenamedProducts(const QuadCsr& form, const IndexType* slot, std::uint64_t slots, IndexType base,
                          QuadCoefficient coefficient, QuadCsr& changed);

// The walk's result, built as a sparse form, for a sparse form over variables of type `from` only,
// none of them paired yet, with at least SparseResultTerms products in rows of LongRow products or
// more on average, none of which falls into the zero band once rewritten. The partners are made in
// the order the walk first meets their variables, and the linear terms and the constant are the
// walk's sums (each id's terms come in storage order whatever the partners' order). Where each
// variable is met after every smaller one, as in x @ Q @ x, the partners ascend with their
// variables and the products keep their places; otherwise (the products of two arrays, x @ Q @ y,
// meet every y before x[1]) the renamed products are placed by their new rows
// (PlaceRenamedProducts). Nothing, with nothing changed, for any other polynomial, and for a form
// of fewer than OneChunkTerms entries met out of order from its first entries whose first rows
// are not mostly moved in tiles, which ChangeQuadratic's fused pass changes at less cost.
//
// Why the order of the terms may differ from the walk's: after the final switch no variable of
// the replaced type is left in any polynomial, and each new partner has a larger id than its
// variable, so the renumbering compacts (it never keeps the allocator as it is) and builds the
// sparse form of every polynomial of SparseResultTerms or more terms (ChangeType checks that it
// keeps few enough variables for it).
std::optional<Poly> ChangeSparseForm(const Poly& p, VariableType from, VariableType to, VariableTypeImages& partners,
                                     ImageTable& images, double factor, double constant, QuadCoefficient coefficient) {
    const QuadCsr& form = *p.sparse_form;
    VariableAllocator& allocator = *p.allocator;
    const IndexType V = form.no_variable;
    const std::size_t rows = form.row_variables.size() - 1;  // the last row holds the linear terms
    const std::uint64_t products = form.row_offsets[rows];
    const std::uint64_t entries = form.size();
    // Tables by id cost no more than the terms. Each task below reads every row before its ids (a
    // search per row), which pays where rows are long; ChangeQuadratic takes forms of short rows
    // at less cost per term.
    if (products < SparseResultTerms || V > entries || products < LongRow * rows) return std::nullopt;
    const IndexType* columns = form.column_variables.data();
    const double* values = form.values.data();
    // The linear terms, ids ascending; the constant, if any, after them or just before them.
    const std::uint64_t linear_begin = form.LinearBegin();
    const std::uint64_t linear_end = form.LinearEnd();

    // The ids that occur, in ascending order, and each one's slot: its place in the order the walk
    // first meets them (a row's variable at its first term, then each column). A form the probe
    // finds may be met in ascending order is checked against the ascending list, which stops at
    // the first id out of order; any other form is walked once for its order.
    std::vector<IndexType> ascending;
    std::vector<IndexType> met_order;
    MiPodVector<IndexType> slot;
    auto replaceable = [&](IndexType id) { return VariableTypeOf(&allocator, id) == from && !partners.HasPartner(id); };
    bool keep_places = MaybeMetInAscendingOrder(form);
    if (keep_places) {
        std::vector<std::uint8_t> occurs(V, 0);
        MarkUsedVariables(occurs, form);
        for (IndexType id = 0; id < V; ++id) {
            if (occurs[id] == 0) continue;
            if (!replaceable(id)) return std::nullopt;
            ascending.push_back(id);
        }
        if (ascending.empty()) return std::nullopt;
        std::size_t met = 0;
        auto meet = [&](IndexType id) {
            if (id == ascending[met]) {
                ++met;
                return true;
            }
            return id < ascending[met];
        };
        for (std::size_t i = 0; i <= rows && met < ascending.size() && keep_places; ++i) {
            if (i < rows && !meet(form.row_variables[i])) keep_places = false;
            for (std::uint64_t k = form.row_offsets[i]; k < form.row_offsets[i + 1] && met < ascending.size() && keep_places;
                 ++k)
                if (columns[k] != V && !meet(columns[k])) keep_places = false;
        }
        if (keep_places) {
            slot.resize(V);
            for (std::size_t k = 0; k < ascending.size(); ++k) slot[ascending[k]] = static_cast<IndexType>(k);
        } else {
            SlotsInMetOrder(form, slot, met_order);
        }
    } else {
        // Such a form of one chunk is changed at less cost by ChangeQuadratic's fused pass, which
        // reads each product once, where the tasks here read about half of them twice, besides
        // the constant's own pass and the rest of this walk (the whole conversion on two cores:
        // 43 000 close to dense products in random pieces, 0.60 -> 0.48 ms; random pairs of two
        // arrays, 78 000 of them, 1.5 -> 1.15 ms); at 430 000 of them this pass is the faster, on
        // one thread too. Only rows that move all their products and have the columns of the row
        // before them (the rows of x @ Q @ y after the first) are placed here at less cost, a tile
        // of them at a time (PlaceRenamedProducts), where the fused pass writes each of their
        // products into another row's line (twice the time at 10^5 products): the walk's first
        // rows tell, and it stops there when they are not mostly such rows.
        auto tiled = [&](std::size_t met_rows) {
            if (entries >= OneChunkTerms) return true;
            const std::uint64_t* offsets = form.row_offsets.data();
            std::uint64_t moved = 0;
            for (std::size_t i = 1; i < met_rows; ++i) {
                const std::uint64_t a = offsets[i];
                const std::uint64_t b = offsets[i + 1];
                const IndexType own = slot[form.row_variables[i]];
                const bool moves_all = std::all_of(columns + a, columns + b, [&](IndexType c) { return slot[c] < own; });
                if (moves_all && b - a == a - offsets[i - 1] && std::equal(columns + a, columns + b, columns + offsets[i - 1]))
                    moved += b - a;
            }
            const std::uint64_t probed = offsets[met_rows] - offsets[1];
            return 2 * moved >= probed && probed != 0;
        };
        if (!SlotsInMetOrder(form, slot, met_order, tiled)) return std::nullopt;
        for (IndexType id = 0; id < V; ++id) {
            if (slot[id] == NoSlot) continue;
            if (!replaceable(id)) return std::nullopt;
            ascending.push_back(id);
        }
        if (ascending.empty()) return std::nullopt;
    }
    assert(keep_places || met_order.size() == ascending.size());
    const std::vector<IndexType>& order = keep_places ? ascending : met_order;

    // The partners the walk would make: the next ids, in the order it meets their variables.
    const auto first_partner = static_cast<IndexType>(allocator.records.size());

    // Sums by id. A task owns the ids [low, high): it reads every row before high for the products
    // with a column it owns, then the rows it owns whole, in storage order, so each id takes its
    // terms in the walk's order. One more task sums the constant; where the products keep their
    // places, the others also write the rewritten products of their rows.
    std::vector<double> sums(V, 0.0);
    std::vector<std::uint8_t> held(V, 0);
    double constant_sum = 0.0;
    std::uint8_t constant_held = 0;
    auto changed = std::make_shared<QuadCsr>();
    // Room for every product, every linear term and the constant.
    changed->column_variables.resize(products + order.size() + 1);
    changed->values.resize(products + order.size() + 1);
    IndexType* changed_columns = changed->column_variables.data();
    double* changed_values = changed->values.data();
    std::atomic<bool> vanishes{false};
    const std::uint64_t tasks = std::min<std::uint64_t>(StandardChunkCount(entries), ascending.size());
    // Products placed by their new rows are placed by the ranks of their pairs of slots where those
    // are few (close to dense products); the pass over the sums sets their bits, each task those of
    // the pairs whose smaller slot is the slot of an id it owns (it reads every such product).
    // Rows whose products mostly move to the rows of their columns (x @ Q @ y, whose rows of y
    // keep none) are left to PlaceRenamedProducts, which writes a tile of rows with the same
    // columns into each row at once, where ranks would write every product into another row's
    // line; a few rows spread over the form, read up to 64 products each, tell.
    auto mostly_kept = [&] {
        constexpr std::size_t ProbedRows = 64;
        std::uint64_t kept = 0;
        std::uint64_t probed = 0;
        for (std::size_t t = 0; t < std::min(rows, ProbedRows); ++t) {
            const std::size_t i = t * rows / std::min(rows, ProbedRows);
            const IndexType own = slot[form.row_variables[i]];
            const std::uint64_t end = std::min(form.row_offsets[i + 1], form.row_offsets[i] + 64);
            for (std::uint64_t k = form.row_offsets[i]; k < end; ++k, ++probed) kept += slot[columns[k]] > own;
        }
        return 2 * kept >= probed;
    };
    std::optional<SlotPairRanks> ranks;
    if (!keep_places && mostly_kept()) ranks = SlotPairRanks::For(order.size(), products);
    auto merge_ids = [&](IndexType low, IndexType high) {
        // Plain pointers: the stores into the sums must not make the compiler reload the form.
        const IndexType* row_variables = form.row_variables.data();
        const std::uint64_t* row_offsets = form.row_offsets.data();
        const IndexType* slots = slot.data();
        const IndexType* form_columns = columns;
        const double* form_values = values;
        const QuadCoefficient rewrite = coefficient;
        const IndexType base = first_partner;
        double* id_sums = sums.data();
        std::uint8_t* id_held = held.data();
        const auto row_end = static_cast<std::size_t>(std::lower_bound(row_variables, row_variables + rows, high) -
                                                      row_variables);
        bool zero = false;
        for (std::size_t i = 0; i < row_end; ++i) {
            const IndexType r = row_variables[i];
            const std::uint64_t a = row_offsets[i];
            const std::uint64_t b = row_offsets[i + 1];
            if (r >= low) {
                MergeRun(id_sums[r], id_held[r], a, b, [&](std::uint64_t k) { return rewrite(form_values[k], 2, 1); });
                // Products placed by their new rows are rewritten, and checked, as they are placed.
                if (keep_places) {
                    for (std::uint64_t k = a; k < b; ++k) {
                        const double product = rewrite(form_values[k], 2, 2);
                        changed_columns[k] = base + slots[form_columns[k]];
                        changed_values[k] = product;
                        zero = zero | (std::fabs(product) <= ZeroTolerance);
                    }
                }
            }
            if (form_columns[b - 1] < low) continue;
            std::uint64_t k = FirstColumnFrom(form_columns, a, b, low);
            for (; k < b; ++k) {
                const IndexType c = form_columns[k];
                if (c >= high) break;
                MergeInto(id_sums[c], id_held[c], rewrite(form_values[k], 2, 1));
            }
        }
        if (zero) vanishes.store(true, std::memory_order_relaxed);
        const IndexType* linear_last = form_columns + linear_end;
        for (auto k = static_cast<std::uint64_t>(std::lower_bound(form_columns + linear_begin, linear_last, low) - form_columns);
             k < linear_end; ++k) {
            const IndexType c = form_columns[k];
            if (c >= high) break;
            MergeInto(id_sums[c], id_held[c], rewrite(form_values[k], 1, 1));
        }
    };
    auto merge_constant = [&] {
        double sum = 0.0;
        std::uint8_t sum_held = 0;
        MergeRun(sum, sum_held, 0, products, [&](std::uint64_t k) { return coefficient(values[k], 2, 0); });
        MergeRun(sum, sum_held, products, entries,
                 [&](std::uint64_t k) { return columns[k] == V ? values[k] : coefficient(values[k], 1, 0); });
        constant_sum = sum;
        constant_held = sum_held;
    };
    // The same sums as plain running sums in the same order, and the constant with them where one
    // range holds every id (its terms are then read once): each is the merge's when no value and
    // no running sum falls into the zero band, which the least magnitude met tells, and then every
    // id of the range holds its sum. False otherwise, the range's sums (and the constant) to be
    // merged again. A product's values are its value times powers of two, so the least of their
    // magnitudes is the least value's times the least factor, and a value is checked once.
    auto add_ids = [&](IndexType low, IndexType high, auto with_constant, auto with_ranks) LIBVEK_FLATTEN {
        constexpr bool Ranked = decltype(with_ranks)::value;
        const IndexType* row_variables = form.row_variables.data();
        const std::uint64_t* row_offsets = form.row_offsets.data();
        const IndexType* form_columns = columns;
        const double* form_values = values;
        const IndexType* slots = slot.data();
        SlotPairRanks* pairs = Ranked ? &*ranks : nullptr;
        double* id_sums = sums.data();
        const double to_linear = coefficient(1.0, 2, 1);
        const double to_constant = coefficient(1.0, 2, 0);
        const auto row_end = static_cast<std::size_t>(std::lower_bound(row_variables, row_variables + rows, high) -
                                                      row_variables);
        // The least magnitudes, each of its own chain: one chain of all of them waited for each
        // minimum in turn, several per product.
        double least_value = std::numeric_limits<double>::infinity();
        double least = std::numeric_limits<double>::infinity();
        double least_row = std::numeric_limits<double>::infinity();
        double least_column = std::numeric_limits<double>::infinity();
        double least_constant = std::numeric_limits<double>::infinity();
        double constant_run = 0.0;
        for (std::size_t i = 0; i < row_end; ++i) {
            const IndexType r = row_variables[i];
            const std::uint64_t a = row_offsets[i];
            const std::uint64_t b = row_offsets[i + 1];
            // The end of the row's columns below high (they ascend).
            const std::uint64_t owned_end = form_columns[b - 1] < high ? b : FirstColumnFrom(form_columns, a, b, high);
            const IndexType own = Ranked ? slots[r] : 0;
            if (r >= low) {
                double row_run = id_sums[r];
                std::uint64_t k = a;
                for (; k < owned_end; ++k) {
                    const double v = form_values[k];
                    const double x = v * to_linear;
                    double& column_sum = id_sums[form_columns[k]];
                    row_run += x;
                    const double column_run = column_sum + x;
                    column_sum = column_run;
                    least_value = std::min(least_value, std::fabs(v));
                    least_row = std::min(least_row, std::fabs(row_run));
                    least_column = std::min(least_column, std::fabs(column_run));
                    if constexpr (with_constant) {
                        constant_run += v * to_constant;
                        least_constant = std::min(least_constant, std::fabs(constant_run));
                    }
                    // Both ids are owned here: the pair is this task's whichever slot is smaller.
                    if constexpr (Ranked) {
                        const IndexType other = slots[form_columns[k]];
                        pairs->Set(std::min(own, other), std::max(own, other));
                    }
                }
                for (; k < b; ++k) {
                    const double v = form_values[k];
                    row_run += v * to_linear;
                    least_value = std::min(least_value, std::fabs(v));
                    least_row = std::min(least_row, std::fabs(row_run));
                    if constexpr (with_constant) {
                        constant_run += v * to_constant;
                        least_constant = std::min(least_constant, std::fabs(constant_run));
                    }
                    // The column's owner, a later task, sets the pair when its slot is the smaller.
                    if constexpr (Ranked) {
                        const IndexType other = slots[form_columns[k]];
                        if (own < other) pairs->Set(own, other);
                    }
                }
                id_sums[r] = row_run;
                if (keep_places) {
                    const double to_product = coefficient(1.0, 2, 2);
                    const IndexType base = first_partner;
                    for (std::uint64_t j = a; j < b; ++j) {
                        changed_columns[j] = base + slots[form_columns[j]];
                        changed_values[j] = form_values[j] * to_product;
                    }
                }
                continue;
            }
            // A row before the range (none with the constant, whose range holds every id).
            if (form_columns[b - 1] < low) continue;
            std::uint64_t k = FirstColumnFrom(form_columns, a, b, low);
            for (; k < owned_end; ++k) {
                const double v = form_values[k];
                double& column_sum = id_sums[form_columns[k]];
                const double column_run = column_sum + v * to_linear;
                column_sum = column_run;
                least_value = std::min(least_value, std::fabs(v));
                least_column = std::min(least_column, std::fabs(column_run));
                // The row's owner, an earlier task, sets the pair when its slot is the smaller.
                if constexpr (Ranked) {
                    const IndexType other = slots[form_columns[k]];
                    if (other < own) pairs->Set(other, own);
                }
            }
        }
        least = std::min({least_row, least_column, least_constant});
        double least_factor = std::fabs(to_linear);
        if (with_constant) least_factor = std::min(least_factor, std::fabs(to_constant));
        if (keep_places || Ranked) {
            const double to_product = std::fabs(coefficient(1.0, 2, 2));
            least_factor = std::min(least_factor, to_product);
            // Every product's value is read by the task that owns its row; the ranked placement
            // writes them with no check of its own.
            if (Ranked && least_value * to_product <= ZeroTolerance) vanishes.store(true, std::memory_order_relaxed);
        }
        // The constant term, where it comes first in its row (it comes last otherwise).
        if constexpr (with_constant) {
            if (form.constant_first) {
                const double v = form_values[products];
                constant_run += v;
                least = std::min(least, std::min(std::fabs(v), std::fabs(constant_run)));
            }
        }
        const IndexType* linear_first = form_columns + linear_begin;
        for (auto k = static_cast<std::uint64_t>(std::lower_bound(linear_first, form_columns + entries, low) - form_columns);
             k < entries; ++k) {
            const IndexType c = form_columns[k];
            const double v = form_values[k];
            if (c >= high) {
                if constexpr (!with_constant) break;
                // The constant term, last.
                constant_run += v;
                least = std::min(least, std::min(std::fabs(v), std::fabs(constant_run)));
                continue;
            }
            const double x = coefficient(v, 1, 1);
            const double column_run = id_sums[c] + x;
            id_sums[c] = column_run;
            least = std::min(least, std::min(std::fabs(x), std::fabs(column_run)));
            if constexpr (with_constant) {
                const double y = coefficient(v, 1, 0);
                constant_run += y;
                least = std::min(least, std::min(std::fabs(y), std::fabs(constant_run)));
            }
        }
        if (least <= ZeroTolerance || least_value * least_factor <= ZeroTolerance) return false;
        const auto first = std::lower_bound(ascending.begin(), ascending.end(), low);
        const auto last = std::lower_bound(first, ascending.end(), high);
        for (auto id = first; id != last; ++id) held[*id] = 1;
        if constexpr (with_constant) {
            constant_sum = constant_run;
            constant_held = 1;
        }
        return true;
    };
    auto add_ids_of = [&](IndexType low, IndexType high, auto with_constant) {
        return ranks ? add_ids(low, high, with_constant, std::true_type{})
                     : add_ids(low, high, with_constant, std::false_type{});
    };
    auto sum_ids = [&](IndexType low, IndexType high) {
        if (add_ids_of(low, high, std::false_type{})) return;
        std::fill(sums.begin() + low, sums.begin() + high, 0.0);
        merge_ids(low, high);
    };
    auto sum_all = [&](IndexType low, IndexType high) {
        if (add_ids_of(low, high, std::true_type{})) return;
        std::fill(sums.begin() + low, sums.begin() + high, 0.0);
        merge_ids(low, high);
        merge_constant();
    };
    SumByIdRanges(
        tasks,
        [&](std::uint64_t t) {
            return std::pair{ascending[t * ascending.size() / tasks],
                             t + 1 == tasks ? V : ascending[(t + 1) * ascending.size() / tasks]};
        },
        sum_ids, merge_constant, sum_all);
    if (vanishes.load()) return std::nullopt;
    const IndexType W = first_partner + static_cast<IndexType>(order.size());
    changed->no_variable = W;
    if (ranks) {
        ranks->Rank();
        PlaceRankedProducts(form, slot.data(), order.size(), first_partner, coefficient, *ranks, *changed);
    } else if (!keep_places &&
               !PlaceRenamedProducts(form, slot.data(), order.size(), first_partner, coefficient, *changed)) {
        return std::nullopt;
    }

    // The partners, made and recorded in the order the walk needs them.
    [[maybe_unused]] const IndexType made = allocator.AppendVariables(to, order.size());
    assert(made == first_partner);
    assert(allocator.records.size() == W);
    partners.AddPairs(order, first_partner, to);
    RecordImagesOfMadePartners(images, order, first_partner, p.allocator, factor, constant);

    std::uint64_t linear = 0;
    for (const IndexType id : order) linear += held[id];
    const std::uint64_t size = products + linear + constant_held;
    if (keep_places) {
        changed->row_variables.resize(rows + 1);
        changed->row_offsets.resize(rows + 2);
        for (std::size_t i = 0; i < rows; ++i) {
            changed->row_variables[i] = first_partner + slot[form.row_variables[i]];
            changed->row_offsets[i] = form.row_offsets[i];
        }
    }
    const std::size_t result_rows = changed->row_variables.size() - 1;
    changed->row_variables[result_rows] = W;
    changed->row_offsets[result_rows] = products;
    changed->row_offsets[result_rows + 1] = size;
    std::uint64_t position = products;
    for (const IndexType id : order) {
        if (held[id] == 0) continue;
        changed_columns[position] = first_partner + slot[id];
        changed_values[position++] = sums[id];
    }
    if (constant_held != 0) {
        changed_columns[position] = W;
        changed_values[position] = constant_sum;
    }
    changed->column_variables.resize(size);
    changed->values.resize(size);
    Poly result;
    result.allocator = p.allocator;
    result.sparse_form = std::move(changed);
    return result;
}

// The reader of p, or nothing when a term has more than two variables or is a square. With a
// `replaced_run` (not 0), a term map read on the calling thread is read unchecked over the ids
// [0, replaced_run): tables that span them cost no more than the terms, and no pass reads the
// terms for their range alone. `known_ids`, when the caller has it, is the range of a term map's
// ids, read with its degree profile, so that this pass need not read it again.
std::optional<QuadTermReader> ReadQuadTerms(const Poly& p, IndexType replaced_run, const QuadIdRange* known_ids) {
    QuadTermReader flat;
    const std::uint64_t size = p.size();
    flat.count = size;
    if (p.sparse_form) {
        const QuadCsr& form = *p.sparse_form;
        flat.form = &form;
        flat.marker = form.no_variable;
        flat.values = form.values.data();
        // The smallest id is the first row's or the first linear term's, and the marker bounds the
        // others; a form made in an allocator far larger than its own ids has its range read off
        // its rows, so that no table spans the variables between.
        const std::size_t rows = form.row_variables.size() - 1;
        const std::uint64_t linear = form.LinearBegin();
        IndexType low = flat.marker;
        if (rows > 0) low = form.row_variables[0];
        if (linear < form.LinearEnd()) low = std::min(low, form.column_variables[linear]);
        flat.low = low;
        flat.high = flat.marker;
        if (flat.high - flat.low > size) {
            const IdRange range = UsedIdRange(PolyValRefVariant(std::in_place_index<1>, std::cref(p)));
            flat.low = range.Empty() ? flat.marker : range.first;
            flat.high = range.Empty() ? flat.marker : range.end;
        }
        return flat;
    }
    const Term* entries = p.terms.Entries().data();
    // The marker is one past the largest id of the terms, not the allocator's variable count: the
    // tables by id end there, and the variables that earlier conversions left in the allocator
    // would make every conversion of the same model cost more than the one before.
    // This pass also finds the terms that do not fit (more than two ids, or a square).
    const std::uint64_t chunks = PassChunks(size);
    if (replaced_run != 0 && chunks == 1) {
        flat.entries = entries;
        flat.marker = replaced_run;
        flat.high = flat.marker;
        flat.unchecked = true;
        return flat;
    }
    auto id_range = [&](std::uint64_t first, std::uint64_t last) {
        IdRange range;
        bool ok = true;
        for (std::uint64_t t = first; t < last; ++t) {
            const Symbols& key = entries[t].first;
            const IndexType* ids = key.data();
            const std::size_t n = key.size();
            if (n == 0) continue;
            ok = ok & (n < 2 || (n == 2 && ids[0] != ids[1]));
            range = range.Union(IdRange{ids[0], ids[n - 1] + 1});
        }
        return std::pair{range, ok};
    };
    if (known_ids != nullptr) {
        flat.marker = known_ids->high;
        flat.low = known_ids->low;
    } else {
        IdRange range;
        bool fits = true;
        for (const auto& [part, ok] : ParallelFor<std::uint64_t>(0, size, chunks, id_range)) {
            range = range.Union(part);
            fits = fits && ok;
        }
        if (!fits) return std::nullopt;
        flat.marker = range.Empty() ? 0 : range.end;
        flat.low = range.Empty() ? 0 : range.first;
    }
    flat.high = flat.marker;
    flat.entries = entries;
    return flat;
}

// What the fused pass of a change on the calling thread leaves, for a polynomial whose ids are all
// replaced: slot[id - low] is the id's place in the order of need (NoSlot for an id no term
// needs), listed_ids that order; sums[id - low] the sum by id, keys and key_values the products
// over their slots (when written), `kept` of them outside the zero band; `fits` false when an
// unchecked term map holds a term the change cannot take, `within` false when it holds an id past
// its run of replaced ids, where the pass stopped (in either case the rest is meaningless).
// With `run`, the ids were first needed in ascending order from run_first, `listed` of them: the
// slot of id run_first + s is s, and neither the slots nor the list were written, nor any sum
// outside the run (every sum of the run was).
// With `linear_values` (a term map whose needs may run up), the leading linear terms that extend
// the run of needs (and constants among them) write their linear terms straight into the result's
// arrays, slot s's value at linear_values[s] and its id, column_base + s, at linear_columns[s], as
// the sums of a run would hold them; `linear_written` tells that every term was such, when the
// arrays hold every linear term and no sum was written. Otherwise the sums of those terms were
// moved into `sums` where the terms that follow read them.
struct EveryReplacedScan {
    IndexType* slot = nullptr;
    IndexType* listed_ids = nullptr;
    std::uint64_t listed = 0;
    double* sums = nullptr;
    std::uint64_t* keys = nullptr;
    double* key_values = nullptr;
    std::uint64_t kept = 0;
    double constant_sum = 0.0;
    bool fits = true;
    bool within = true;
    bool run = true;
    IndexType run_first = 0;
    double* linear_values = nullptr;
    IndexType* linear_columns = nullptr;
    IndexType column_base = 0;
    bool linear_written = false;
    // Set when every linear term written and the constant's sum are finite (false tells nothing).
    bool linear_finite = false;
};

// Writes out the needs of a fused pass that were a run (run_first + s for s < count, each at slot
// s) once an id breaks it: the slots and the list over the span [low, low + span), every other
// slot NoSlot, and a zero sum for every id outside the run, as the pass then reads them.
[[gnu::noinline]] void WriteOutSlotRun(IndexType run_first, std::uint64_t count, IndexType low, IndexType span,
                                       IndexType* slot, IndexType* listed_ids, double* sums) {
    const std::uint64_t a = run_first - low;
    std::fill(slot, slot + span, NoSlot);
    for (std::uint64_t s = 0; s < count; ++s) {
        slot[a + s] = static_cast<IndexType>(s);
        listed_ids[s] = run_first + static_cast<IndexType>(s);
    }
    std::fill(sums, sums + a, 0.0);
    std::fill(sums + a + count, sums + span, 0.0);
}

// The fused pass on the calling thread where every id of the terms is replaced (a model of one
// type): no role is read, an id gets its slot by a branch where it is first needed (ids are first
// needed far less often than they are met, so the branch is rarely taken and no pass waits on the
// count of ids listed), and the sums are plain running sums from zero. A plain sum is the term
// map's merge whenever no value it adds and no running sum falls into the zero band, where the
// merge always takes its common branch; the pass returns false when one did, and the caller then
// merges the sums again one value at a time.
template <bool WriteKeys, bool TryRun, class Coefficient>
LIBVEK_FLATTEN bool ScanEveryReplaced(const QuadTermReader& terms, Coefficient coefficient, EveryReplacedScan& out) {
    const IndexType low = terms.low;
    const IndexType marker = terms.marker;
    const IndexType span = terms.high - low;
    IndexType* slot = out.slot;
    IndexType* listed_ids = out.listed_ids;
    double* sums = out.sums;
    std::uint64_t* keys = out.keys;
    double* key_values = out.key_values;
    std::uint64_t listed = 0;
    std::uint64_t kept = 0;
    double constant_sum = 0.0;
    // The smallest magnitude of every value added and every running sum: one of them fell into the
    // zero band when it lies in the band (a NaN never does, as in_band tells, and std::min keeps
    // the running minimum over it), at two instructions a value where a test and an or take four.
    double smallest = std::numeric_limits<double>::infinity();
    auto note = [&smallest](double x) { smallest = std::min(smallest, std::fabs(x)); };
    // What a term adds to the constant has the least magnitude of the values it adds (its
    // coefficient times 1, against 2 and 4, to Binary; the same value for each, to Ising), so the
    // others need no note.
    // With TryRun, while the ids first needed run up by one (a model met in ascending id), an id's
    // slot is its place in the run, told by one comparison: no slot or list entry is written, and a
    // sum is zeroed where its id is first needed. The first id that breaks the run writes it out.
    bool in_run = TryRun;
    IndexType run_first = 0;
    auto need = [&](IndexType id) {
        if (TryRun && in_run) [[likely]] {
            const IndexType in_run_at = id - run_first;
            if (in_run_at < listed) return in_run_at;
            if (in_run_at == listed || listed == 0) {
                run_first = listed == 0 ? id : run_first;
                sums[id - low] = 0.0;
                return static_cast<IndexType>(listed++);
            }
            WriteOutSlotRun(run_first, listed, low, span, slot, listed_ids, sums);
            in_run = false;
        }
        IndexType& s = slot[id - low];
        if (s == NoSlot) [[unlikely]] {
            s = static_cast<IndexType>(listed);
            listed_ids[listed++] = id;
        }
        return s;
    };
    auto in_band = [](double x) { return std::fabs(x) <= ZeroTolerance; };
    // A product r c (r < c), r's slot and sum given.
    auto product_term = [&](IndexType slot_r, IndexType slot_c, double& sum_r, IndexType c, double v) {
        const double to_constant = coefficient(v, 2, 0);
        const double to_linear = coefficient(v, 2, 1);
        const double product = coefficient(v, 2, 2);
        constant_sum += to_constant;
        // The new sums are noted from registers: the store to c's sum could alias r's for all
        // the compiler knows, and would have it read r's again.
        const double new_r = sum_r + to_linear;
        sum_r = new_r;
        double& sum_c = sums[c - low];
        const double new_c = sum_c + to_linear;
        sum_c = new_c;
        note(std::min(std::fabs(to_constant),
                      std::min(std::fabs(constant_sum), std::min(std::fabs(new_r), std::fabs(new_c)))));
        if constexpr (WriteKeys) {
            keys[kept] = PackKey(std::min(slot_r, slot_c), std::max(slot_r, slot_c));
            key_values[kept] = product;
        }
        kept += !in_band(product);
    };
    auto linear_term = [&](IndexType c, double v) {
        if (c == marker) {
            constant_sum += v;
            note(std::min(std::fabs(v), std::fabs(constant_sum)));
            return;
        }
        const double to_constant = coefficient(v, 1, 0);
        const double to_linear = coefficient(v, 1, 1);
        need(c);
        constant_sum += to_constant;
        double& sum_c = sums[c - low];
        const double new_c = sum_c + to_linear;
        sum_c = new_c;
        // One minimum on the running one per term: three in a row made the pass wait on them.
        note(std::min(std::fabs(to_constant), std::min(std::fabs(constant_sum), std::fabs(new_c))));
    };
    // The leading terms of a term map that are constants or linear terms extending the run of needs
    // (a linear objective met in ascending id is all of them): each linear one is a fresh sum, so
    // its value is written where the result keeps them, with its id, and no sum is read or written.
    std::uint64_t start = 0;
    if constexpr (TryRun) {
        if (terms.form == nullptr && out.linear_values != nullptr) {
            const Term* entries = terms.entries;
            const std::uint64_t count = terms.size();
            double* values = out.linear_values;
            IndexType* columns = out.linear_columns;
            const IndexType base = out.column_base;
            // The least and the largest magnitude of the linear terms written. What a term adds to
            // the constant is its linear term times a power of two (1/2 of it to Binary), so the
            // least bounds those too; a NaN shows in the constant's sum, which it turns into NaN.
            double least = std::numeric_limits<double>::infinity();
            double largest = 0.0;
            auto write_linear = [&](double v) {
                // The sum of a fresh id: 0.0 plus the term's value, which lies outside the zero band
                // (the map holds none inside), so it is that value, bit for bit.
                const double to_linear = coefficient(v, 1, 1);
                constant_sum += coefficient(v, 1, 0);
                values[listed] = to_linear;
                columns[listed] = base + static_cast<IndexType>(listed);
                const double magnitude = std::fabs(to_linear);
                least = std::min(least, magnitude);
                largest = std::max(largest, magnitude);
                note(std::fabs(constant_sum));
                ++listed;
            };
            // The id that extends the run (any id before the first).
            IndexType next = 0;
            bool any = false;
            while (start < count) {
                const Symbols& key = entries[start].first;
                const double v = entries[start].second;
                const std::size_t n = key.size();
                if (n == 0) {
                    constant_sum += v;
                    note(std::min(std::fabs(v), std::fabs(constant_sum)));
                    ++start;
                    continue;
                }
                if (n != 1) break;
                const IndexType id = key.data()[0];
                if ((id != next && any) || id >= marker) break;
                if (!any) [[unlikely]] {
                    any = true;
                    run_first = id;
                }
                write_linear(v);
                next = id + 1;
                ++start;
                // The terms that follow it in the common shape (one id held in place, one past the
                // id before), told by two comparisons a term; the run stops below the marker.
                const std::uint64_t stop = start + std::min<std::uint64_t>(count - start, marker - next);
                auto one_id = [](const Symbols& ids) { return KeyShape(ids) == InlineKeyShape(1); };
                // Two terms a turn, their values, magnitudes and running sums held as pairs, so
                // that a term costs about half the instructions and the constant's chain of
                // additions (in storage order, as one at a time adds them) sets the pace. Each
                // lane keeps its least and largest magnitude; a NaN in a lane loses what the lane
                // kept before it, but it also turns the constant's sum into NaN for good, which
                // the sums' check below then takes for a sum in the zero band.
                if (stop - start >= 2) {
                    using Pair = double __attribute__((vector_size(16)));
                    using PairBits = std::uint64_t __attribute__((vector_size(16)));
                    using IdPair = IndexType __attribute__((vector_size(8)));
                    const double linear_factor = coefficient(1.0, 1, 1);
                    const double constant_factor = coefficient(1.0, 1, 0);
                    const Pair to_linear_factor = {linear_factor, linear_factor};
                    const Pair to_constant_factor = {constant_factor, constant_factor};
                    const PairBits magnitude_bits = {~(std::uint64_t{1} << 63), ~(std::uint64_t{1} << 63)};
                    auto magnitude = [magnitude_bits](Pair x) {
                        return reinterpret_cast<Pair>(reinterpret_cast<PairBits>(x) & magnitude_bits);
                    };
                    constexpr double Infinite = std::numeric_limits<double>::infinity();
                    Pair least_pair = {Infinite, Infinite};
                    Pair largest_pair = {0.0, 0.0};
                    Pair smallest_pair = {Infinite, Infinite};
                    const IndexType first_column = base + static_cast<IndexType>(listed);
                    IdPair column_pair = {first_column, first_column + 1};
                    for (; stop - start >= 2; start += 2) {
                        const Term& a = entries[start];
                        const Term& b = entries[start + 1];
                        if (!one_id(a.first) || !one_id(b.first)) break;
                        if (!a.first.IsInline() || !b.first.IsInline()) __builtin_unreachable();
                        if (a.first.data()[0] != next || b.first.data()[0] != next + 1) break;
                        const Pair v = {a.second, b.second};
                        const Pair to_linear = v * to_linear_factor;
                        const Pair to_constant = v * to_constant_factor;
                        std::memcpy(values + listed, &to_linear, sizeof(Pair));
                        std::memcpy(columns + listed, &column_pair, sizeof(IdPair));
                        column_pair += 2;
                        const double first_sum = constant_sum + to_constant[0];
                        constant_sum = first_sum + to_constant[1];
                        const Pair m = magnitude(to_linear);
                        least_pair = least_pair < m ? least_pair : m;
                        largest_pair = largest_pair > m ? largest_pair : m;
                        const Pair sums = magnitude(Pair{first_sum, constant_sum});
                        smallest_pair = smallest_pair < sums ? smallest_pair : sums;
                        listed += 2;
                        next += 2;
                    }
                    for (int lane = 0; lane < 2; ++lane) {
                        least = std::min(least, least_pair[lane]);
                        largest = std::max(largest, largest_pair[lane]);
                        note(smallest_pair[lane]);
                    }
                }
                for (; start < stop; ++start) {
                    const Symbols& ids = entries[start].first;
                    if (!one_id(ids)) break;
                    if (!ids.IsInline()) __builtin_unreachable();
                    if (ids.data()[0] != next) break;
                    write_linear(entries[start].second);
                    ++next;
                }
            }
            // What the terms add to the constant lies outside the band when their linear terms
            // do, by that power of two.
            const double to_constant = std::fabs(coefficient(1.0, 1, 0) / coefficient(1.0, 1, 1));
            if (listed != 0) note(least * to_constant);
            if (std::isnan(constant_sum)) note(0.0);
            out.linear_finite = std::isfinite(constant_sum) && largest <= std::numeric_limits<double>::max();
            if (start == count) {
                out.linear_written = true;
                out.listed = listed;
                out.kept = 0;
                out.constant_sum = constant_sum;
                out.run = true;
                out.run_first = run_first;
                return !in_band(smallest);
            }
            // The terms that follow read the sums of the run.
            if (listed != 0) std::copy(values, values + listed, sums + (run_first - low));
        }
    }
    if (terms.form == nullptr) {
        // A term map, read in place on the calling thread.
        const std::uint64_t read =
            terms.ForEntries<true>(start, terms.size(), out.fits, [&](std::uint64_t, IndexType r, IndexType c, double v) {
                if (r == marker) {
                    linear_term(c, v);
                    return;
                }
                // Both ids are needed before a sum is read: a need may write sums out.
                const IndexType slot_r = need(r);
                const IndexType slot_c = need(c);
                product_term(slot_r, slot_c, sums[r - low], c, v);
            });
        out.within = read == terms.size();
    } else {
        // A row's id is needed at its first term, and its sum is kept in a register over the row
        // (its columns are larger ids).
        const IndexType* columns = terms.form->column_variables.data();
        const double* values = terms.values;
        terms.ForRows(0, terms.size(), [&](IndexType r, std::uint64_t begin, std::uint64_t end) {
            if (r == marker) {
                for (std::uint64_t k = begin; k < end; ++k) linear_term(columns[k], values[k]);
                return;
            }
            const IndexType slot_r = need(r);
            double sum_r = sums[r - low];
            for (std::uint64_t k = begin; k < end; ++k) {
                // A need that writes the run out zeroes no sum of the run, which holds r.
                const IndexType slot_c = need(columns[k]);
                product_term(slot_r, slot_c, sum_r, columns[k], values[k]);
            }
            sums[r - low] = sum_r;
        });
    }
    out.listed = listed;
    out.kept = kept;
    out.constant_sum = constant_sum;
    out.run = TryRun && in_run;
    out.run_first = run_first;
    return !in_band(smallest);
}

// Whether the first terms need their ids in ascending order, each id one past the last (a model
// met in ascending id): the fused scan then follows the run of needs, and otherwise fills its
// tables first.
bool FirstNeedsRunUp(const QuadTermReader& terms) {
    constexpr std::uint64_t Probed = 256;
    bool run = true;
    bool any = false;
    IndexType first = 0;
    IndexType next = 0;
    auto need = [&](IndexType id) {
        if (!any) {
            any = true;
            first = id;
            next = id + 1;
        } else if (id == next) {
            ++next;
        } else if (id < first || id > next) {
            run = false;
        }
    };
    terms.ForRange(0, std::min(terms.size(), Probed), [&](std::uint64_t, IndexType r, IndexType c, double) {
        if (r != terms.marker) need(r);
        if (c != terms.marker) need(c);
    });
    return run;
}

// A row's columns may spread over at most this many columns per entry to be placed through a
// table by column: the table (8 bytes and a bit a column) then stays within a few times the row.
inline constexpr std::uint64_t TableRowSpanPerEntry = 16;

// What SortRowByColumn reuses from row to row: the pairs of a sorted row, and the table of a row
// placed by column (a bit per column of its span, and the value at each column present).
struct RowSortScratch {
    std::vector<std::pair<IndexType, double>> pairs;
    std::vector<std::uint64_t> present;
    std::vector<double> by_column;
};

// Sorts the entries [0, n) of a row (its columns and values, side by side, the columns all
// different) by column. Products read in an order that follows the rows leave most rows sorted
// already, which a scan finds; the rest are sorted by insertion after their sorted start up to a
// short row's length, where a sort call would cost more than the sorting. A longer row whose
// columns span few enough columns (a dense row met in random order) is placed by column through a
// table, linear in its entries, and read back in column order; only the rest are comparison-sorted.
inline void SortRowByColumn(IndexType* columns, double* values, std::uint64_t n, RowSortScratch& scratch) {
    std::uint64_t sorted = 1;
    while (sorted < n && columns[sorted - 1] < columns[sorted]) ++sorted;
    if (sorted >= n) return;
    if (n <= ShortRowEntries) {
        InsertionSortRow(columns, values, sorted, n);
        return;
    }
    const auto [low, high] = std::minmax_element(columns, columns + n);
    const IndexType first = *low;
    const std::uint64_t span = std::uint64_t{*high} - first + 1;
    if (span <= TableRowSpanPerEntry * n) {
        const std::uint64_t words = (span + 63) / 64;
        scratch.present.assign(words, 0);
        scratch.by_column.resize(span);
        std::uint64_t* present = scratch.present.data();
        double* by_column = scratch.by_column.data();
        for (std::uint64_t k = 0; k < n; ++k) {
            const std::uint64_t c = columns[k] - first;
            present[c >> 6] |= std::uint64_t{1} << (c & 63);
            by_column[c] = values[k];
        }
        std::uint64_t k = 0;
        for (std::uint64_t w = 0; w < words; ++w) {
            for (std::uint64_t bits = present[w]; bits != 0; bits &= bits - 1) {
                const std::uint64_t c = (w << 6) | static_cast<std::uint64_t>(std::countr_zero(bits));
                columns[k] = static_cast<IndexType>(first + c);
                values[k++] = by_column[c];
            }
        }
        assert(k == n);
        return;
    }
    std::vector<std::pair<IndexType, double>>& pairs = scratch.pairs;
    pairs.resize(n);
    for (std::uint64_t k = 0; k < n; ++k) pairs[k] = {columns[k], values[k]};
    std::sort(pairs.begin(), pairs.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    for (std::uint64_t k = 0; k < n; ++k) std::tie(columns[k], values[k]) = pairs[k];
}

// The end of `form`'s rows once its `rows` rows of `products` products are written: the row of
// linear terms after them, and the end of that row.
void EndProductRows(QuadCsr& form, std::uint64_t rows, std::uint64_t products) {
    form.row_variables[rows] = form.no_variable;
    form.row_offsets[rows] = products;
    form.row_offsets[rows + 1] = form.values.size();
}

// Closes `form` once its products lie in their rows, row_start[s] being the first of slot s's
// (slots + 1 entries, the last the count of products): the rows that hold any, then the
// no-variable row over the entries after them. Ranges of slots count their rows, then write them
// at the count of rows before them, on the pool.
template <class ResultOf>
void WriteRowsFromStarts(QuadCsr& form, std::span<const std::uint64_t> row_start, std::uint64_t slots,
                         ResultOf&& result_of) {
    const std::uint64_t products = row_start[slots];
    const std::uint64_t* starts = row_start.data();
    const std::uint64_t rows = CountThenWrite(
        slots, PassChunks(slots),
        [&](std::uint64_t low, std::uint64_t high) {
            std::uint64_t rows_here = 0;
            for (std::uint64_t s = low; s < high; ++s) rows_here += starts[s + 1] != starts[s];
            return rows_here;
        },
        [&](std::uint64_t low, std::uint64_t high, std::uint64_t i) {
            IndexType* row_ids = form.row_variables.data();
            std::uint64_t* row_offsets = form.row_offsets.data();
            for (std::uint64_t s = low; s < high; ++s) {
                if (starts[s + 1] == starts[s]) continue;
                row_ids[i] = result_of(static_cast<IndexType>(s));
                row_offsets[i++] = starts[s];
            }
        },
        [&](std::uint64_t all_rows) {
            form.row_variables.resize(all_rows + 1);
            form.row_offsets.resize(all_rows + 2);
        });
    EndProductRows(form, rows, products);
}

// Products that fill most of the pairs of their slots (close to dense products, met in any
// order) may be placed through a table over row and column: this many cells at most per product.
inline constexpr std::uint64_t TableCellsPerProduct = 2;

// PlaceProductsByRow through a table of a cell per pair of slots (row < column, rows after one
// another): each chunk of items writes its products' values into their cells (no two products
// share one, and a placed value lies outside the zero band, so a zero cell holds none) and counts
// them by row; then the rows are read back in column order, each task over rows of about equal
// cells, with no count pass before the writes and no sort. False, with nothing written, when the
// pairs of slots far outnumber the products.
template <class ReadProducts, class ResultOf>
bool PlaceProductsThroughTable(QuadCsr& form, std::uint64_t items, std::uint64_t products, std::uint64_t slots,
                               std::uint64_t chunks, ReadProducts&& read_products, ResultOf&& result_of) {
    const std::uint64_t cells = slots * (slots - 1) / 2;
    if (slots < 2 || cells > TableCellsPerProduct * products) return false;
    // Row r's cells start at row_cells[r]: its columns r + 1 ... slots - 1.
    std::vector<std::uint64_t> row_cells(slots + 1);
    for (std::uint64_t r = 0; r <= slots; ++r) row_cells[r] = r * (2 * slots - r - 1) / 2;
    MiPodVector<double> table;
    table.resize(cells);
    double* cell = table.data();
    ParallelFor<std::uint64_t>(0, cells, StandardChunkCount(cells / 4), [&](std::uint64_t first, std::uint64_t last) {
        std::fill(cell + first, cell + last, 0.0);
    });
    std::vector<std::uint64_t> counts(chunks * slots, 0);
    auto chunk_begin = [&](std::uint64_t c) { return c * items / chunks; };
    ParallelFor<std::uint64_t>(0, chunks, chunks, [&](std::uint64_t first, std::uint64_t last) LIBVEK_FLATTEN {
        for (std::uint64_t c = first; c < last; ++c) {
            std::uint64_t* count = counts.data() + c * slots;
            const std::uint64_t* starts = row_cells.data();
            read_products(chunk_begin(c), chunk_begin(c + 1), [&](IndexType row, IndexType column, double value) {
                cell[starts[row] + (column - row - 1)] = value;
                ++count[row];
            });
        }
    });
    std::vector<std::uint64_t> row_start(slots + 1, 0);
    std::uint64_t placed = 0;
    for (std::uint64_t s = 0; s < slots; ++s) {
        row_start[s] = placed;
        for (std::uint64_t c = 0; c < chunks; ++c) placed += counts[c * slots + s];
    }
    row_start[slots] = placed;
    assert(placed == products);
    Release(counts);
    IndexType* columns = form.column_variables.data();
    double* values = form.values.data();
    // Each row reads its cells and writes its products; the cells and products of a row are its work.
    std::vector<std::uint64_t> work(slots + 1);
    for (std::uint64_t s = 0; s <= slots; ++s) work[s] = row_cells[s] + row_start[s];
    ParallelForByWork(work, StandardChunkCount(cells / 4), [&](std::size_t first, std::size_t last) {
        for (std::size_t r = first; r < last; ++r) {
            const double* row = cell + row_cells[r];
            std::uint64_t k = row_start[r];
            const std::uint64_t end = row_start[r + 1];
            // Each cell is written at the row's next place and kept when it holds a product: no
            // branch per cell, whose outcome would follow the random gaps of the row.
            for (std::uint64_t c = r + 1; k < end; ++c) {
                const double v = row[c - r - 1];
                columns[k] = result_of(static_cast<IndexType>(c));
                values[k] = v;
                k += v != 0.0;
            }
        }
    });
    Release(table);
    WriteRowsFromStarts(form, row_start, slots, result_of);
    return true;
}

// The rows a chunk of products meets, for PlaceProductsByRowWindows: the slots [low, low +
// counts.size()), and the chunk's count of products in each, then its cursor there. The window
// grows as rows outside it come, with as much room again beyond them, up to a limit, past which
// it no longer fits and takes no more rows.
struct RowWindow {
    std::uint64_t low = 0;
    std::vector<std::uint64_t> counts;
    bool fits = true;

    void Count(IndexType row, std::uint64_t slots, std::uint64_t limit) {
        const std::uint64_t k = row - low;
        if (k >= counts.size()) [[unlikely]] {
            if (!Widen(row, slots, limit)) return;
            ++counts[row - low];
            return;
        }
        ++counts[k];
    }

    [[gnu::noinline]] bool Widen(std::uint64_t row, std::uint64_t slots, std::uint64_t limit) {
        if (!fits) return false;
        const bool empty = counts.empty();
        const std::uint64_t high = low + counts.size();
        const std::uint64_t needed_low = empty ? row : std::min(low, row);
        const std::uint64_t needed_high = empty ? row + 1 : std::max(high, row + 1);
        if (needed_high - needed_low > limit) {
            fits = false;
            Release(counts);
            return false;
        }
        const std::uint64_t room = std::min(std::max<std::uint64_t>(64, counts.size()), limit - (needed_high - needed_low));
        std::uint64_t new_low = needed_low;
        std::uint64_t new_high = needed_high;
        if (!empty && row < low) new_low -= std::min(new_low, room);
        if (empty || row >= high) new_high = std::min(slots, new_high + room);
        std::vector<std::uint64_t> widened(new_high - new_low, 0);
        std::copy(counts.begin(), counts.end(), widened.begin() + static_cast<std::ptrdiff_t>(empty ? 0 : low - new_low));
        counts.swap(widened);
        low = new_low;
        return true;
    }
};

// The most rows a chunk's window may span in PlaceProductsByRowWindows: the chunks' cursors by slot
// (8 bytes each) together stay within a core's cache or hardly more than the slots, and no more
// than the products.
inline std::uint64_t RowWindowLimit(std::uint64_t products, std::uint64_t slots, std::uint64_t chunks) noexcept {
    constexpr std::uint64_t MaxRowCursors = std::uint64_t{1} << 16;
    return std::max<std::uint64_t>(1, std::min(products, std::max(MaxRowCursors, 2 * slots)) / chunks);
}

// PlaceProductsByRow where each chunk of items meets the rows of a window of slots, and the
// chunks' windows together hold no more cursors than products, and either few enough to stay in
// a core's cache (few slots, as in close to dense products) or hardly more than the slots (rows
// that follow their items, as blocks and chains met one after another give them): each chunk
// counts its products by row over its window and places them, with their ids, at its own cursor
// in each row, so one scatter lays out every row, with no grouping by block first; then each row
// is sorted (result_of keeps the order of the slots, so sorting the ids sorts the slots). False,
// with nothing written, when a chunk's window grows past its share: products in random order
// over many slots find it within their first items.
template <class ReadProducts, class ResultOf>
bool PlaceProductsByRowWindows(QuadCsr& form, std::uint64_t items, std::uint64_t products, std::uint64_t slots,
                               std::uint64_t chunks, ReadProducts&& read_products, ResultOf&& result_of) {
    // A chunk counts its items in parts of this many, and gives up between two of them.
    constexpr std::uint64_t CountedItems = std::uint64_t{1} << 12;
    const std::uint64_t window_limit = RowWindowLimit(products, slots, chunks);
    std::vector<RowWindow> windows(chunks);
    auto chunk_begin = [&](std::uint64_t c) { return c * items / chunks; };
    std::atomic<bool> too_wide{false};
    ParallelFor<std::uint64_t>(0, chunks, chunks, [&](std::uint64_t first, std::uint64_t last) LIBVEK_FLATTEN {
        for (std::uint64_t c = first; c < last; ++c) {
            RowWindow& window = windows[c];
            const std::uint64_t end = chunk_begin(c + 1);
            for (std::uint64_t part = chunk_begin(c); part < end && window.fits; part += CountedItems) {
                if (too_wide.load(std::memory_order_relaxed)) return;
                read_products(part, std::min(end, part + CountedItems),
                              [&](IndexType row, IndexType, double) { window.Count(row, slots, window_limit); });
            }
            if (!window.fits) too_wide.store(true, std::memory_order_relaxed);
        }
    });
    if (too_wide.load(std::memory_order_relaxed)) return false;
    // Each row's count, then its start; each chunk's count in a row becomes its place there
    // relative to the row's start, the chunks in order. Ranges of slots each sum their rows'
    // counts over the windows, then turn them into starts from the count of products before them,
    // on the pool.
    MiPodVector<std::uint64_t> row_start;
    row_start.resize(slots + 1);
    std::uint64_t* total = row_start.data();
    total[slots] = CountThenWrite(
        slots, PassChunks(slots),
        [&](std::uint64_t a, std::uint64_t b) {
            std::fill(total + a, total + b, 0);
            for (RowWindow& window : windows) {
                const std::uint64_t low = std::max(a, window.low);
                const std::uint64_t high = std::min(b, window.low + window.counts.size());
                std::uint64_t* counts = window.counts.data();
                for (std::uint64_t s = low; s < high; ++s) total[s] += std::exchange(counts[s - window.low], total[s]);
            }
            std::uint64_t placed = 0;
            for (std::uint64_t s = a; s < b; ++s) placed += total[s];
            return placed;
        },
        [&](std::uint64_t a, std::uint64_t b, std::uint64_t placed) {
            for (std::uint64_t s = a; s < b; ++s) placed += std::exchange(total[s], placed);
        });
    assert(row_start[slots] == products);
    IndexType* columns = form.column_variables.data();
    double* values = form.values.data();
    ParallelFor<std::uint64_t>(0, chunks, chunks, [&](std::uint64_t first, std::uint64_t last) LIBVEK_FLATTEN {
        for (std::uint64_t c = first; c < last; ++c) {
            const std::uint64_t low = windows[c].low;
            std::uint64_t* cursor = windows[c].counts.data();
            for (std::uint64_t k = 0; k < windows[c].counts.size(); ++k) cursor[k] += row_start[low + k];
            read_products(chunk_begin(c), chunk_begin(c + 1), [&](IndexType row, IndexType column, double value) {
                const std::uint64_t position = cursor[row - low]++;
                columns[position] = result_of(column);
                values[position] = value;
            });
        }
    });
    Release(windows);
    ParallelForByWork(row_start, chunks, [&](std::size_t first, std::size_t last) {
        RowSortScratch scratch;
        for (std::size_t s = first; s < last; ++s) {
            const std::uint64_t n = row_start[s + 1] - row_start[s];
            if (n > 1) SortRowByColumn(columns + row_start[s], values + row_start[s], n, scratch);
        }
    });
    WriteRowsFromStarts(form, row_start, slots, result_of);
    return true;
}

// What a chunk's products, ascending by key (row << 32 | column), tell of their rows: the first and
// last key, how many there are, and how many rows they start (a product whose row differs from the
// one before it, its first included).
struct ChunkKeyOrder {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint64_t count = 0;
    std::uint64_t rows = 0;
};

// Where each chunk of products ascending by key writes in a form: its first product's place and its
// first row's, and whether that row goes on from the chunk before.
struct AscendingChunkPlaces {
    std::vector<std::uint64_t> product_before;
    std::vector<std::uint64_t> row_before;
    std::vector<std::uint8_t> continued;
    std::uint64_t rows = 0;
};

// The places of chunks whose products each ascend by key (`order`), with `form`'s rows sized for
// them; nothing, with nothing written, where a chunk's first key does not come after the last key
// before it, or the chunks do not hold `products` products between them.
std::optional<AscendingChunkPlaces> JoinAscendingChunks(QuadCsr& form, std::span<const ChunkKeyOrder> order,
                                                        std::uint64_t products) {
    const std::size_t chunks = order.size();
    AscendingChunkPlaces places;
    places.product_before.assign(chunks + 1, 0);
    places.row_before.assign(chunks + 1, 0);
    places.continued.assign(chunks, 0);
    bool any = false;
    std::uint64_t last_key = 0;
    for (std::size_t c = 0; c < chunks; ++c) {
        std::uint64_t rows = 0;
        if (order[c].count != 0) {
            if (any && order[c].first <= last_key) return std::nullopt;
            places.continued[c] = any && (order[c].first >> 32) == (last_key >> 32);
            rows = order[c].rows - places.continued[c];
            any = true;
            last_key = order[c].last;
        }
        places.product_before[c + 1] = places.product_before[c] + order[c].count;
        places.row_before[c + 1] = places.row_before[c] + rows;
    }
    if (places.product_before[chunks] != products) return std::nullopt;
    places.rows = places.row_before[chunks];
    form.row_variables.resize(places.rows + 1);
    form.row_offsets.resize(places.rows + 2);
    return places;
}

// PlaceProductsByRow where the products, read in the order of their items, ascend by (row,
// column) throughout, as rows of slots given in the order the terms first need them show (a star
// whose hub is needed second, blocks added from the last to the first): they are then the rows in
// their final order, and each chunk of items writes its products and the rows it starts at its
// place (the products and rows of the chunks before it), with no count by slot and no sort. Each
// chunk first reads its products for their order and rows, in parts, and every chunk stops after
// the part where one meets a descent: products in another order cost a few parts. False, with
// nothing written, for products in any other order.
template <class ReadProducts, class ResultOf>
bool PlaceAscendingProducts(QuadCsr& form, std::uint64_t items, std::uint64_t products, std::uint64_t chunks,
                            ReadProducts&& read_products, ResultOf&& result_of) {
    constexpr std::uint64_t CheckedItems = std::uint64_t{1} << 12;
    std::vector<ChunkKeyOrder> scanned(chunks);
    auto chunk_begin = [&](std::uint64_t c) { return c * items / chunks; };
    std::atomic<bool> descends{false};
    ParallelFor<std::uint64_t>(0, chunks, chunks, [&](std::uint64_t first, std::uint64_t last) LIBVEK_FLATTEN {
        for (std::uint64_t c = first; c < last; ++c) {
            ChunkKeyOrder order;
            bool ascending = true;
            const std::uint64_t end = chunk_begin(c + 1);
            for (std::uint64_t part = chunk_begin(c); part < end && ascending; part += CheckedItems) {
                if (descends.load(std::memory_order_relaxed)) return;
                read_products(part, std::min(end, part + CheckedItems), [&](IndexType row, IndexType column, double) {
                    const std::uint64_t key = PackKey(row, column);
                    // A key is never 0 (its column is above its row).
                    ascending = ascending && key > order.last;
                    order.rows += order.count == 0 || (key >> 32) != (order.last >> 32);
                    order.first = order.count == 0 ? key : order.first;
                    order.last = key;
                    ++order.count;
                });
            }
            if (!ascending) {
                descends.store(true, std::memory_order_relaxed);
                return;
            }
            scanned[c] = order;
        }
    });
    if (descends.load(std::memory_order_relaxed)) return false;
    const std::optional<AscendingChunkPlaces> places = JoinAscendingChunks(form, scanned, products);
    if (!places) return false;
    IndexType* columns = form.column_variables.data();
    double* placed = form.values.data();
    IndexType* row_ids = form.row_variables.data();
    std::uint64_t* row_starts = form.row_offsets.data();
    ParallelFor<std::uint64_t>(0, chunks, chunks, [&](std::uint64_t first, std::uint64_t last) LIBVEK_FLATTEN {
        for (std::uint64_t c = first; c < last; ++c) {
            std::uint64_t at = places->product_before[c];
            std::uint64_t i = places->row_before[c];
            const bool continued = places->continued[c] != 0;
            IndexType previous_row = continued ? static_cast<IndexType>(scanned[c].first >> 32) : IndexType{0};
            bool in_row = continued;
            read_products(chunk_begin(c), chunk_begin(c + 1), [&](IndexType row, IndexType column, double value) {
                if (!in_row || row != previous_row) {
                    in_row = true;
                    previous_row = row;
                    row_ids[i] = result_of(row);
                    row_starts[i++] = at;
                }
                columns[at] = result_of(column);
                placed[at++] = value;
            });
        }
    });
    EndProductRows(form, places->rows, products);
    return true;
}

// How many entries ahead a reader of a sparse form's products asks for the slot of a column, from
// how many slots by id on (4 bytes each): past a core's cache, the columns met at random miss it.
inline constexpr std::uint64_t SlotPrefetchDistance = 32;
inline constexpr std::uint64_t PrefetchedSlotsFrom = std::uint64_t{1} << 18;

// How a reader of products for PlaceProductsByRow finds the slots that it reads at random in a
// table by id (slot_of(table, offset, place)): ReadSlot reads the table; on the placement's two
// reads of the products, KeepSlot reads it and keeps the slot at `place` (the item's place times
// the slots its reader keeps an item, plus which of them), and KeptSlot reads that slot back and
// reads no table, so that no slot is read at random twice.
struct ReadSlot {
    static constexpr bool ReadsTable = true;
    IndexType operator()(const IndexType* table, IndexType offset, std::uint64_t) const noexcept {
        return table[offset];
    }
};
struct KeepSlot {
    static constexpr bool ReadsTable = true;
    IndexType* kept;
    IndexType operator()(const IndexType* table, IndexType offset, std::uint64_t place) const noexcept {
        return kept[place] = table[offset];
    }
};
struct KeptSlot {
    static constexpr bool ReadsTable = false;
    const IndexType* kept;
    IndexType operator()(const IndexType*, IndexType, std::uint64_t place) const noexcept { return kept[place]; }
};

// Fills the rows of `form` (its column and value arrays sized already, its no_variable set) with
// the `products` products that read_products(first, last, product, slot_of) gives for its items
// [first, last) of `items`, calling product(row, column, value) in order, row and column being
// slots below `slots` (row < column, each pair at most once) that result_of turns into ids in the
// same order, and closes it with the no-variable row over the entries after them. The reader
// finds through slot_of (ReadSlot, KeepSlot or KeptSlot) the slots it reads at random, at most
// `kept_slots` an item. Each block of rows (2^shift slots, at most MaxBlockSlots) is counted by
// row, laid out by row, sorted within each row and written with its ids. A few products make one
// block, laid out in place; more are first grouped by block, each chunk of items writing its
// products into its own part of each block, so that no pass needs an atomic counter, and each
// block is laid out in scratch that stays in the core's cache; the blocks are shared out by their
// products (the rows of a result may fill only some of them). The slots cover only the ids the
// result uses, so no table spans the variables between them.
template <class ReadProducts, class ResultOf>
void PlaceProductsByRow(QuadCsr& form, std::uint64_t items, std::uint64_t products, std::uint64_t slots,
                        std::uint32_t kept_slots, ReadProducts&& read_products, ResultOf&& result_of) {
    // About this many products per block, up to this many blocks: a block's scratch (12 bytes a
    // product) stays in the core's cache, and a chunk of items writes to few enough places at once.
    constexpr std::uint64_t BlockProducts = std::uint64_t{1} << 14;
    constexpr std::uint64_t OneBlockProducts = std::uint64_t{1} << 17;
    constexpr std::uint64_t MaxBlocks = 1024;
    // A grouped product keeps its row as an offset in its block, in 2 bytes: blocks of at most
    // this many slots (more blocks than MaxBlocks only past 2^26 slots).
    constexpr std::uint64_t MaxBlockSlots = std::uint64_t{1} << 16;
    // Laying out a product (a store at random, its share of a row's sort) costs several times what
    // reading a term does, so a chunk of 2^14 items pays for a pass on the pool: the products of a
    // change made on the calling thread are still laid out on the pool.
    const std::uint64_t chunks = StandardChunkCount(items / 4);
    // At least four blocks a chunk: a block of a whole chunk's work would run alone on the calling
    // thread (ParallelForByWork).
    const std::uint64_t wanted =
        chunks == 1 && products <= OneBlockProducts
            ? 1
            : std::max(std::clamp<std::uint64_t>(std::max(products / BlockProducts, 4 * chunks), 1, MaxBlocks),
                       (slots + MaxBlockSlots - 1) / MaxBlockSlots);
    const std::uint64_t block_slots = std::max<std::uint64_t>(1, (slots + wanted - 1) / wanted);
    const auto shift = static_cast<std::uint32_t>(std::bit_width(block_slots - 1));
    const std::uint64_t blocks = slots == 0 ? 1 : ((slots - 1) >> shift) + 1;
    IndexType* columns = form.column_variables.data();
    double* values = form.values.data();
    // The other placements read the products as often as they need, from the tables.
    auto read_from_tables = [&](std::uint64_t first, std::uint64_t last, auto&& product) {
        read_products(first, last, product, ReadSlot{});
    };
    if (blocks > 1 && (PlaceAscendingProducts(form, items, products, chunks, read_from_tables, result_of) ||
                       PlaceProductsThroughTable(form, items, products, slots, chunks, read_from_tables, result_of) ||
                       PlaceProductsByRowWindows(form, items, products, slots, chunks, read_from_tables, result_of)))
        return;
    // Per slot: its row's count, then its row's start in its block, then its row's end.
    MiPodVector<std::uint64_t> row_end;
    row_end.resize(slots);
    std::vector<std::uint64_t> block_rows(blocks + 1, 0);
    auto slot_range = [&](std::uint64_t b) {
        const std::uint64_t lo = b << shift;
        return std::pair{lo, std::min<std::uint64_t>(slots, lo + (std::uint64_t{1} << shift))};
    };
    // Block b, whose products for_each(f) gives, laid out in (laid_columns, laid_values) and
    // written from entry `at` of the form.
    struct Scratch {
        MiPodVector<IndexType> columns;
        MiPodVector<double> values;
        RowSortScratch row;
    };
    auto sort_block = [&](std::uint64_t b, std::uint64_t at, auto&& for_each, IndexType* laid_columns,
                          double* laid_values, Scratch& scratch) LIBVEK_FLATTEN {
        const auto [lo, hi] = slot_range(b);
        std::uint64_t* end = row_end.data();
        std::fill(end + lo, end + hi, 0);
        for_each([&](IndexType row, IndexType, double) { ++end[row]; });
        std::uint64_t total = 0;
        std::uint64_t rows = 0;
        for (std::uint64_t s = lo; s < hi; ++s) {
            const std::uint64_t n = end[s];
            end[s] = total;
            total += n;
            rows += n != 0;
        }
        block_rows[b] = rows;
        for_each([&](IndexType row, IndexType column, double value) {
            const std::uint64_t k = end[row]++;
            laid_columns[k] = column;
            laid_values[k] = value;
        });
        std::uint64_t begin = 0;
        for (std::uint64_t s = lo; s < hi && begin < total; ++s) {
            SortRowByColumn(laid_columns + begin, laid_values + begin, end[s] - begin, scratch.row);
            begin = end[s];
        }
        for (std::uint64_t k = 0; k < total; ++k) columns[at + k] = result_of(laid_columns[k]);
        if (laid_values != values + at) std::copy(laid_values, laid_values + total, values + at);
    };

    std::vector<std::uint64_t> block_start{0, products};
    if (blocks == 1) {
        Scratch scratch;
        sort_block(0, 0, [&](auto&& f) { read_products(0, items, f, ReadSlot{}); }, columns, values, scratch);
    } else {
        // Each product's row as its offset in its block.
        MiPodVector<std::uint16_t> row_in_block;
        row_in_block.resize(products);
        // The count keeps the slots its reader reads at random (a column's slot lies at random in
        // a table of the result's variables) at their items' places, and the writes read them
        // back from there: no slot is read at random twice, and a sparse form, whose rows come in
        // the order of their ids, keeps only its columns' slots.
        MiPodVector<IndexType> kept;
        kept.resize(items * kept_slots);
        const std::uint64_t in_block = (std::uint64_t{1} << shift) - 1;
        block_start = PartitionStable(
            items, blocks, chunks,
            [&](std::uint64_t first, std::uint64_t last, auto&& product) {
                read_products(
                    first, last,
                    [&](IndexType row, IndexType column, double value) { product(PackKey(row, column), value); },
                    KeepSlot{kept.data()});
            },
            [&](std::uint64_t first, std::uint64_t last, auto&& product) {
                read_products(
                    first, last,
                    [&](IndexType row, IndexType column, double value) { product(PackKey(row, column), value); },
                    KeptSlot{kept.data()});
            },
            [&](std::uint64_t key) { return std::pair{(key >> 32) >> shift, key}; },
            [&](std::uint64_t position, std::uint64_t key, double value) {
                row_in_block[position] = static_cast<std::uint16_t>((key >> 32) & in_block);
                columns[position] = static_cast<IndexType>(key);
                values[position] = value;
            });
        Release(kept);
        assert(block_start[blocks] == products);
        ParallelForByWork(block_start, chunks, [&](std::size_t first, std::size_t last) {
            Scratch scratch;
            for (std::uint64_t b = first; b < last; ++b) {
                const std::uint64_t a = block_start[b];
                const std::uint64_t e = block_start[b + 1];
                if (a == e) continue;
                const auto lo = static_cast<IndexType>(b << shift);
                auto for_each = [&](auto&& f) {
                    for (std::uint64_t k = a; k < e; ++k) f(lo + row_in_block[k], columns[k], values[k]);
                };
                scratch.columns.resize(e - a);
                scratch.values.resize(e - a);
                sort_block(b, a, for_each, scratch.columns.data(), scratch.values.data(), scratch);
            }
        });
    }

    // The rows, each block's at the count of rows before it.
    std::uint64_t rows = 0;
    for (std::uint64_t b = 0; b <= blocks; ++b) rows += std::exchange(block_rows[b], rows);
    form.row_variables.resize(rows + 1);
    form.row_offsets.resize(rows + 2);
    auto write_rows = [&](std::size_t first, std::size_t last) {
        for (std::uint64_t b = first; b < last; ++b) {
            if (block_start[b] == block_start[b + 1]) continue;
            const auto [lo, hi] = slot_range(b);
            std::uint64_t i = block_rows[b];
            std::uint64_t begin = 0;
            for (std::uint64_t s = lo; s < hi; ++s) {
                if (row_end[s] == begin) continue;
                form.row_variables[i] = result_of(static_cast<IndexType>(s));
                form.row_offsets[i++] = block_start[b] + begin;
                begin = row_end[s];
            }
        }
    };
    if (blocks == 1) {
        write_rows(0, 1);
    } else {
        ParallelForByWork(block_start, chunks, write_rows);
    }
    EndProductRows(form, rows, products);
}

// 1 when v is not finite (its exponent bits all set, as FormValuesFinite tells), else 0: ORed over
// the values a pass writes into a result, with no branch, so that the check of the result reads no
// value again.
inline std::uint64_t NotFiniteBit(double v) noexcept {
    constexpr std::uint64_t Exponent = std::uint64_t{0x7ff} << 52;
    return (std::bit_cast<std::uint64_t>(v) & Exponent) == Exponent ? 1 : 0;
}

// Copies `n` values and tells whether each is finite: the OR of NotFiniteBit over the copy, which
// the compiler vectorises with it.
inline bool CopyFiniteValues(const double* __restrict from, double* __restrict to, std::uint64_t n) noexcept {
    std::uint64_t not_finite = 0;
    for (std::uint64_t k = 0; k < n; ++k) {
        const double v = from[k];
        to[k] = v;
        not_finite |= NotFiniteBit(v);
    }
    return not_finite == 0;
}

// PlaceProductsByRow of the products keys[k] (row slot << 32 | column slot) whose columns come in
// ascending order within each row, as dense blocks and chains give them, met along their rows or
// along their columns: each row is counted, then each product is written at its row's cursor,
// which leaves every row sorted, in two passes on the calling thread. With `finite`, whether
// every value placed is finite is written there, told as the values are written (where the
// caller knows the rest of the result finite, and the check of the result then reads none).
// False for products in another order, whose rows and columns the caller then writes whole (a
// column out of order is found where it stands, so products in random order cost a few keys).
// Compiled apart from its caller: inlined there, its loops read their pointers and bounds back
// from the stack at every product.
template <class ResultOf>
[[gnu::noinline]] bool PlaceProductsInColumnOrder(QuadCsr& form, const std::uint64_t* keys, const double* values,
                                std::uint64_t products, std::uint64_t slots, ResultOf&& result_of, bool* finite) {
    // Per slot: the last column its row has met (a column slot is above its row's, so never 0),
    // and its row's count, then its cursor.
    struct RowState {
        IndexType last_column = 0;
        IndexType count = 0;
    };
    if (products == 0 || products > std::numeric_limits<IndexType>::max()) return false;
    // Keys that ascend throughout (blocks met along their rows, one after another) are the rows in
    // their final order already: they are written where they stand, in one pass with no count by
    // row (there are at most `slots` rows). Keys in any other order stop it at their first descent,
    // and the count by row below writes every entry again.
    {
        form.row_variables.resize(std::min<std::uint64_t>(slots, products) + 1);
        form.row_offsets.resize(std::min<std::uint64_t>(slots, products) + 2);
        IndexType* columns = form.column_variables.data();
        IndexType* row_ids = form.row_variables.data();
        std::uint64_t* row_starts = form.row_offsets.data();
        std::uint64_t rows = 0;
        std::uint64_t previous = 0;
        std::uint64_t k = 0;
        for (; k < products; ++k) {
            const std::uint64_t key = keys[k];
            if (k != 0 && key <= previous) [[unlikely]]
                break;
            if (k == 0 || (key >> 32) != (previous >> 32)) [[unlikely]] {
                row_ids[rows] = result_of(static_cast<IndexType>(key >> 32));
                row_starts[rows++] = k;
            }
            columns[k] = result_of(static_cast<IndexType>(key));
            previous = key;
        }
        if (k == products) {
            if (finite != nullptr) {
                *finite = CopyFiniteValues(values, form.values.data(), products);
            } else {
                std::copy(values, values + products, form.values.data());
            }
            form.row_variables.resize(rows + 1);
            form.row_offsets.resize(rows + 2);
            EndProductRows(form, rows, products);
            return true;
        }
    }
    std::vector<RowState> state(slots);
    for (std::uint64_t k = 0; k < products; ++k) {
        const auto column = static_cast<IndexType>(keys[k]);
        RowState& row = state[keys[k] >> 32];
        if (column <= row.last_column) return false;
        row.last_column = column;
        ++row.count;
    }
    std::uint64_t rows = 0;
    for (const RowState& row : state) rows += row.count != 0;
    form.row_variables.resize(rows + 1);
    form.row_offsets.resize(rows + 2);
    IndexType start = 0;
    std::uint64_t i = 0;
    for (std::uint64_t s = 0; s < slots; ++s) {
        if (state[s].count == 0) continue;
        form.row_variables[i] = result_of(static_cast<IndexType>(s));
        form.row_offsets[i++] = start;
        start += std::exchange(state[s].count, start);
    }
    IndexType* columns = form.column_variables.data();
    double* placed = form.values.data();
    auto place = [&](auto tell_finite) {
        std::uint64_t not_finite = 0;
        for (std::uint64_t k = 0; k < products; ++k) {
            const IndexType position = state[keys[k] >> 32].count++;
            columns[position] = result_of(static_cast<IndexType>(keys[k]));
            placed[position] = values[k];
            if constexpr (decltype(tell_finite)::value) not_finite |= NotFiniteBit(values[k]);
        }
        return not_finite == 0;
    };
    if (finite != nullptr) {
        *finite = place(std::true_type{});
    } else {
        place(std::false_type{});
    }
    EndProductRows(form, rows, products);
    return true;
}

// The products that the chunks of the pool's scan wrote over their ids (chunk c's `kept[c]` of
// them from keys + begin(c)), laid out in `form` when their keys ascend throughout, the slots
// ascending with the ids (slot[offset], the caller's check): the keys are then the rows in their
// final order, as PlaceProductsInColumnOrder finds them on one thread, and each chunk writes its
// products and the rows it starts at its place (the products and rows of the chunks before it) in
// one pass on the pool, first touching what it writes. Each chunk first reads its keys for their
// order and rows, and stops at the first that descends: keys in another order cost a few reads.
// False, with nothing written, for keys in any other order.
template <class Begin, class ResultOf>
bool PlaceAscendingKeysOnPool(QuadCsr& form, const std::uint64_t* keys, const double* values,
                              std::span<const std::uint64_t> kept, Begin&& begin, const IndexType* slot,
                              std::uint64_t products, ResultOf&& result_of) {
    const std::uint64_t chunks = kept.size();
    std::vector<ChunkKeyOrder> scanned(chunks);
    std::vector<std::uint8_t> ascending(chunks, 1);
    ParallelFor<std::uint64_t>(0, chunks, chunks, [&](std::uint64_t first, std::uint64_t last) {
        for (std::uint64_t c = first; c < last; ++c) {
            const std::uint64_t* chunk_keys = keys + begin(c);
            const std::uint64_t n = kept[c];
            if (n == 0) continue;
            ChunkKeyOrder order{chunk_keys[0], chunk_keys[0], n, 1};
            for (std::uint64_t k = 1; k < n; ++k) {
                const std::uint64_t key = chunk_keys[k];
                if (key <= order.last) [[unlikely]] {
                    ascending[c] = 0;
                    break;
                }
                order.rows += (key >> 32) != (order.last >> 32);
                order.last = key;
            }
            scanned[c] = order;
        }
    });
    if (std::find(ascending.begin(), ascending.end(), 0) != ascending.end()) return false;
    const std::optional<AscendingChunkPlaces> places = JoinAscendingChunks(form, scanned, products);
    if (!places) return false;
    IndexType* columns = form.column_variables.data();
    double* placed = form.values.data();
    IndexType* row_ids = form.row_variables.data();
    std::uint64_t* row_starts = form.row_offsets.data();
    ParallelFor<std::uint64_t>(0, chunks, chunks, [&](std::uint64_t first, std::uint64_t last) LIBVEK_FLATTEN {
        for (std::uint64_t c = first; c < last; ++c) {
            const std::uint64_t* chunk_keys = keys + begin(c);
            const double* chunk_values = values + begin(c);
            std::uint64_t at = places->product_before[c];
            std::uint64_t i = places->row_before[c];
            std::uint64_t previous_row =
                places->continued[c] != 0 ? chunk_keys[0] >> 32 : std::numeric_limits<std::uint64_t>::max();
            for (std::uint64_t k = 0; k < kept[c]; ++k, ++at) {
                const std::uint64_t key = chunk_keys[k];
                if ((key >> 32) != previous_row) {
                    previous_row = key >> 32;
                    row_ids[i] = result_of(slot[previous_row]);
                    row_starts[i++] = at;
                }
                columns[at] = result_of(slot[static_cast<IndexType>(key)]);
                placed[at] = chunk_values[k];
            }
        }
    });
    EndProductRows(form, places->rows, products);
    return true;
}

// What terms in the middle of each of `chunks` chunks of a term map tell of its layout, read before
// the pool's scan (away from the chunk's start, where a piece added after another often begins):
// whether every chunk's products ascend by key, whether their rows lie within `window` ids of each
// other, whether the ids of most chunks' terms lie within `width` ids, and whether the products make
// long rows (at least LongRow of them a row, on average over the probed terms).
struct ChunkLayout {
    bool keys_ascend = true;
    bool rows_within_window = true;
    bool ids_within_width = true;
    bool long_rows = true;
};

ChunkLayout ProbeChunkLayout(const QuadTermReader& terms, std::uint64_t chunks, std::uint64_t window,
                             std::uint64_t width) {
    constexpr std::uint64_t ProbedTerms = 1024;
    // The probe of a chunk is read in parts, each telling the width of its own ids.
    constexpr std::uint64_t WidthParts = 4;
    const std::uint64_t T = terms.size();
    const IndexType marker = terms.marker;
    ChunkLayout layout;
    std::uint64_t probed_products = 0;
    std::uint64_t probed_rows = 0;
    std::uint64_t parts_within_width = 0;
    for (std::uint64_t chunk = 0; chunk < chunks; ++chunk) {
        const std::uint64_t begin = chunk * T / chunks;
        const std::uint64_t end = (chunk + 1) * T / chunks;
        const std::uint64_t first = begin + (end - begin) / 2 - std::min((end - begin) / 2, ProbedTerms / 2);
        const std::uint64_t last = std::min(end, first + ProbedTerms);
        std::uint64_t previous = 0;
        IndexType lowest_row = marker;
        IndexType highest_row = 0;
        for (std::uint64_t part = 0; part < WidthParts; ++part) {
            IndexType lowest = marker;
            IndexType highest = 0;
            terms.ForRange(first + part * (last - first) / WidthParts, first + (part + 1) * (last - first) / WidthParts,
                           [&](std::uint64_t, IndexType r, IndexType c, double) {
                               if (c == marker) return;
                               lowest = std::min(lowest, r == marker ? c : r);
                               highest = std::max(highest, c);
                               if (r == marker) return;
                               const std::uint64_t key = PackKey(r, c);
                               layout.keys_ascend = layout.keys_ascend && key > previous;
                               ++probed_products;
                               // A key is never 0 (its column is above its row): `previous` is 0 at
                               // a chunk's first.
                               probed_rows += previous == 0 || (key >> 32) != (previous >> 32);
                               previous = key;
                               lowest_row = std::min(lowest_row, r);
                               highest_row = std::max(highest_row, r);
                           });
            parts_within_width += lowest == marker || std::uint64_t{highest} - lowest < width;
        }
        layout.rows_within_window =
            layout.rows_within_window && (lowest_row == marker || std::uint64_t{highest_row} - lowest_row < window);
    }
    // A probe that meets the end of one piece and the start of the next (arrays summed one after
    // another, each its products and then its linear terms) spans both, though the chunk's terms
    // stay close together on either side: three parts in four suffice (ids met at random fail in
    // every part), and the count of the parts' reach after the scan still has the contributions
    // scattered where the owners would read the terms too often.
    layout.ids_within_width = 4 * parts_within_width >= 3 * WidthParts * chunks;
    layout.long_rows = probed_rows * LongRow <= probed_products;
    return layout;
}

// Whether the placement of a term map's products, changed on the pool, reads them in their terms'
// order twice, which pays for the scan writing them over their ids (a pass that reads 16 bytes a
// product where the terms take 32 and a branch on their length): keys that ascend
// (PlaceAscendingKeysOnPool reads them for their order, then writes them) or rows that follow the
// terms (PlaceProductsByRowWindows counts, then writes), as products amid each chunk show them.
// Products that fill most pairs of ids are placed through a table, reading them once, and rows in
// no order (ids met at random) are grouped by blocks of rows, where writing the keys cost more
// than reading them saved (and 16 bytes a term of memory at the scan's peak).
bool ProductsReadTwiceInTermOrder(const ChunkLayout& layout, std::uint64_t span, std::uint64_t terms) {
    if (layout.keys_ascend) return true;
    const bool through_table = span >= 2 && span * (span - 1) / 2 <= TableCellsPerProduct * terms;
    return layout.rows_within_window && !through_table;
}

// The products of `form` over the slots of their ids (slot[id], a place in the order of the
// result's ids base + slot), each coefficient(value, 2, 2), laid out by the rows of the result in
// `changed` (whose column and value arrays hold room for them; its no_variable set): false, with
// `changed` unfinished, when one of them falls into the zero band. The rows of the form are
// gathered in the order of their slots, and each chunk of them counts, then writes, the products
// that each row of the result takes from it at its own cursor in that row: a product goes to the
// row of its smaller slot, either the slot of its own row (a kept product, the row's part that
// comes first, since no row of a smaller slot writes there) or the slot of its column (a product
// of a row of a larger slot, which come in ascending order). So every row of the result is sorted
// unless its kept products are not (their columns' slots need not ascend along the row) or its
// kept and moved parts overlap; only such rows are sorted.
bool PlaceRenamedProducts(const QuadCsr& form, const IndexType* slot, std::uint64_t slots, IndexType base,
                          QuadCoefficient coefficient, QuadCsr& changed) {
    const std::size_t rows = form.row_variables.size() - 1;
    const std::uint64_t products = form.row_offsets[rows];
    const IndexType* row_variables = form.row_variables.data();
    const std::uint64_t* row_offsets = form.row_offsets.data();
    const IndexType* columns = form.column_variables.data();
    const double* values = form.values.data();
    // The rows in the order of their slots, with the products before each.
    constexpr auto NoRow = std::numeric_limits<std::size_t>::max();
    std::vector<std::size_t> gathered;
    std::vector<std::uint64_t> gathered_before;
    {
        std::vector<std::size_t> row_at(slots, NoRow);
        for (std::size_t i = 0; i < rows; ++i) row_at[slot[row_variables[i]]] = i;
        gathered.reserve(rows);
        gathered_before.reserve(rows + 1);
        gathered_before.push_back(0);
        for (const std::size_t i : row_at) {
            if (i == NoRow) continue;
            gathered.push_back(i);
            gathered_before.push_back(gathered_before.back() + (row_offsets[i + 1] - row_offsets[i]));
        }
    }
    // A cursor per slot for each chunk: no more of them than an eighth of the products.
    const std::uint64_t chunks = std::max<std::uint64_t>(
        1, std::min<std::uint64_t>(StandardChunkCount(products / 4), products / (8 * slots + 1)));
    const std::vector<std::size_t> bounds = WorkBalancedBounds(gathered_before, chunks);
    MiPodVector<std::uint64_t> cursors;
    cursors.resize(chunks * slots);
    // Per slot: the products its own row keeps, and whether their columns' slots do not ascend.
    MiPodVector<std::uint64_t> kept_count;
    kept_count.resize(slots);
    std::vector<std::uint8_t> unsorted(slots, 0);
    std::fill(kept_count.begin(), kept_count.end(), 0);
    // Per gathered row: the rows of the run of moved rows with its columns that it starts (0 for
    // a row inside a run, 1 for any other row).
    MiPodVector<std::uint32_t> run_rows;
    run_rows.resize(gathered.size());
    // The passes read plain pointers held in registers: a store of a count or a product could
    // alias anything reached through the captures, which the loops would read again after it.
    const std::size_t* gathered_rows = gathered.data();
    auto count_chunk = [&](std::uint64_t c) LIBVEK_FLATTEN {
        const IndexType* slot_of = slot;
        const IndexType* row_ids = row_variables;
        const std::uint64_t* offsets = row_offsets;
        const IndexType* form_columns = columns;
        const std::size_t* order = gathered_rows;
        std::uint64_t* kept_counts = kept_count.data();
        std::uint8_t* descending = unsorted.data();
        std::uint64_t* count = cursors.data() + c * slots;
        std::uint32_t* runs = run_rows.data();
        std::fill(count, count + slots, 0);
        const std::size_t g_end = bounds[c + 1];
        // The rows after a row that moves all its products, with the same columns (a dense
        // block), move all theirs too, their slots being larger: they are counted with it, once
        // per column for the whole run.
        std::size_t run_start = g_end;
        std::uint64_t run_begin = 0;
        std::uint64_t run_length = 0;
        auto close_run = [&] {
            if (run_start == g_end) return;
            const std::uint32_t extra = runs[run_start] - 1;
            if (extra != 0)
                for (std::uint64_t k = run_begin; k < run_begin + run_length; ++k) count[slot_of[form_columns[k]]] += extra;
            run_start = g_end;
        };
        for (std::size_t g = bounds[c]; g < g_end; ++g) {
            const std::size_t i = order[g];
            const IndexType own = slot_of[row_ids[i]];
            if (run_start != g_end && offsets[i + 1] - offsets[i] == run_length &&
                std::equal(form_columns + run_begin, form_columns + run_begin + run_length, form_columns + offsets[i])) {
                ++runs[run_start];
                runs[g] = 0;
                kept_counts[own] = 0;
                descending[own] = 0;
                continue;
            }
            close_run();
            runs[g] = 1;
            std::uint64_t kept = 0;
            IndexType last = own;
            bool descends = false;
            const std::uint64_t end = offsets[i + 1];
            for (std::uint64_t k = offsets[i]; k < end; ++k) {
                const IndexType s = slot_of[form_columns[k]];
                const bool keeps = s > own;
                count[s] += !keeps;
                kept += keeps;
                descends = descends | (keeps & (s < last));
                last = keeps ? s : last;
            }
            count[own] += kept;
            kept_counts[own] = kept;
            descending[own] = descends;
            if (kept == 0) {
                run_start = g;
                run_begin = offsets[i];
                run_length = end - run_begin;
            }
        }
        close_run();
    };
    // A row that keeps all its products or none (as the rows of x @ Q @ y do) is written by a loop
    // of its own, with no cursor per product, or no choice per product. The smallest magnitude
    // of the products tells whether one fell into the zero band.
    std::vector<double> smallest(chunks, 0.0);
    constexpr std::size_t MaxTileRows = 32;
    auto write_chunk = [&](std::uint64_t c) LIBVEK_FLATTEN {
        const IndexType* slot_of = slot;
        const IndexType* row_ids = row_variables;
        const std::uint64_t* offsets = row_offsets;
        const IndexType* form_columns = columns;
        const double* form_values = values;
        const std::size_t* order = gathered_rows;
        const std::uint64_t* kept_counts = kept_count.data();
        const std::uint32_t* runs = run_rows.data();
        const double factor = coefficient(1.0, 2, 2);
        std::uint64_t* cursor = cursors.data() + c * slots;
        IndexType* out_columns = changed.column_variables.data();
        double* out_values = changed.values.data();
        const IndexType first = base;
        double least = std::numeric_limits<double>::infinity();
        const std::size_t g_end = bounds[c + 1];
        for (std::size_t g = bounds[c]; g < g_end; ++g) {
            const std::size_t i = order[g];
            const IndexType own = slot_of[row_ids[i]];
            const std::uint64_t begin = offsets[i];
            const std::uint64_t end = offsets[i + 1];
            const std::uint64_t kept = kept_counts[own];
            if (kept == end - begin) {
                const std::uint64_t at = cursor[own] - begin;
                for (std::uint64_t k = begin; k < end; ++k) {
                    const double value = form_values[k] * factor;
                    least = std::min(least, std::fabs(value));
                    out_columns[at + k] = first + slot_of[form_columns[k]];
                    out_values[at + k] = value;
                }
                cursor[own] += kept;
                continue;
            }
            if (kept == 0) {
                // The rows of its run are written with it, a tile at a time: each row of the
                // result then takes the tile's products side by side, in one line, rather than
                // one product from each row at a place of its own (a store to another page each).
                const std::uint64_t n = end - begin;
                const std::size_t run = runs[g];
                if (run == 1) {
                    const IndexType column = first + own;
                    for (std::uint64_t k = begin; k < end; ++k) {
                        const double value = form_values[k] * factor;
                        least = std::min(least, std::fabs(value));
                        const std::uint64_t position = cursor[slot_of[form_columns[k]]]++;
                        out_columns[position] = column;
                        out_values[position] = value;
                    }
                    continue;
                }
                for (std::size_t tile_first = 0; tile_first < run; tile_first += MaxTileRows) {
                    const std::size_t tile = std::min(MaxTileRows, run - tile_first);
                    IndexType tile_columns[MaxTileRows];
                    const double* tile_values[MaxTileRows];
                    for (std::size_t t = 0; t < tile; ++t) {
                        const std::size_t row = order[g + tile_first + t];
                        tile_columns[t] = first + slot_of[row_ids[row]];
                        tile_values[t] = form_values + offsets[row];
                    }
                    for (std::uint64_t j = 0; j < n; ++j) {
                        std::uint64_t& row_cursor = cursor[slot_of[form_columns[begin + j]]];
                        const std::uint64_t position = row_cursor;
                        row_cursor = position + tile;
                        std::copy_n(tile_columns, tile, out_columns + position);
                        double* out = out_values + position;
                        for (std::size_t t = 0; t < tile; ++t) {
                            const double value = tile_values[t][j] * factor;
                            least = std::min(least, std::fabs(value));
                            out[t] = value;
                        }
                    }
                }
                g += run - 1;
                continue;
            }
            std::uint64_t at = cursor[own];
            for (std::uint64_t k = begin; k < end; ++k) {
                const IndexType s = slot_of[form_columns[k]];
                const double value = form_values[k] * factor;
                least = std::min(least, std::fabs(value));
                const bool keeps = s > own;
                const std::uint64_t moved = cursor[s];
                cursor[s] = moved + !keeps;
                const std::uint64_t position = keeps ? at : moved;
                at += keeps;
                out_columns[position] = first + (keeps ? s : own);
                out_values[position] = value;
            }
            cursor[own] = at;
        }
        smallest[c] = least;
    };
    auto for_chunks = [&](auto&& f) {
        ParallelFor<std::uint64_t>(0, chunks, chunks, [&](std::uint64_t first, std::uint64_t last) {
            for (std::uint64_t c = first; c < last; ++c) f(c);
        });
    };
    for_chunks(count_chunk);
    // Each slot's row starts after the rows of smaller slots, each chunk's part after those of the
    // chunks before it.
    std::vector<std::uint64_t> row_start(slots + 1);
    std::uint64_t total = 0;
    for (std::uint64_t s = 0; s < slots; ++s) {
        row_start[s] = total;
        for (std::uint64_t c = 0; c < chunks; ++c) total += std::exchange(cursors[c * slots + s], total);
    }
    row_start[slots] = total;
    assert(total == products);
    for_chunks(write_chunk);
    Release(cursors);
    if (std::any_of(smallest.begin(), smallest.end(), [](double x) { return x <= ZeroTolerance; })) return false;
    IndexType* out_columns = changed.column_variables.data();
    double* out_values = changed.values.data();
    ParallelForByWork(row_start, chunks, [&](std::size_t first, std::size_t last) {
        RowSortScratch scratch;
        for (std::size_t s = first; s < last; ++s) {
            const std::uint64_t begin = row_start[s];
            const std::uint64_t n = row_start[s + 1] - begin;
            const std::uint64_t kept = kept_count[s];
            const bool overlap = kept != 0 && kept < n && out_columns[begin + kept - 1] > out_columns[begin + kept];
            if (unsorted[s] != 0 || overlap) SortRowByColumn(out_columns + begin, out_values + begin, n, scratch);
        }
    });
    // The rows that hold products, then the no-variable row, which the caller writes again once
    // it knows the linear terms.
    WriteRowsFromStarts(changed, row_start, slots, [base](IndexType s) { return base + s; });
    return true;
}

// Whether every id of [low, low + span) is of type `from` and has no partner, so that its role is
// Replaced: read off the records' types alone, in blocks with no branch per record, where the
// roles by id would look up each id's partners too.
bool EveryIdReplaceable(const VariableAllocator& allocator, IndexType low, IndexType span, VariableType from,
                        const VariableTypeImages& partners) {
    if (span == 0) return true;
    if (std::uint64_t{low} + span > allocator.records.size() || partners.MayHavePartnerIn(low, low + span)) return false;
    // A model's own variables, all of one type, are read once for all its conversions.
    if (allocator.records[0].type == from && std::uint64_t{low} + span <= allocator.UniformPrefix()) return true;
    // The ids in each of the allocator's runs share its type.
    const std::span<const VariableRecord> written = allocator.records.Written();
    const std::uint64_t high = std::uint64_t{low} + span;
    if (high > written.size()) {
        for (const detail::RecordList::Part& part : allocator.records.Parts()) {
            if (part.begin >= high || part.end <= low) continue;
            if (part.IsRun()) {
                if (part.type != from) return false;
                continue;
            }
            for (std::uint64_t k = std::max<std::uint64_t>(part.begin, low); k < std::min<std::uint64_t>(part.end, high); ++k)
                if (allocator.records[k].type != from) return false;
        }
        if (low >= written.size()) return true;
        span = static_cast<IndexType>(written.size() - low);
    }
    const VariableRecord* records = written.data() + low;
    for (const std::uint8_t part : ParallelFor<IndexType>(0, span, PassChunks(span), [&](IndexType first, IndexType last) {
             std::uint8_t every = 1;
             for (IndexType k = first; k < last; ++k) every &= static_cast<std::uint8_t>(records[k].type == from);
             return every;
         }))
        if (part == 0) return false;
    return true;
}

// The linear terms of a change in ascending id of the result, which is the order of the slots:
// for each slot s whose id (source[s]) holds a sum, result_of(s) and the sum, written from
// `columns` and `values` on. With `every_held` each id of `source` holds one, so slot s writes
// the s-th term and no pass counts them first. The slots meet their ids' sums at random (the
// order of need of ids met in no order): past a core's cache, each pass asks for the sum (and the
// mark) of the slot SlotPrefetchDistance ahead.
template <class ResultOf>
void WriteLinearTerms(std::span<const IndexType> source, IndexType low, const double* sums, const std::uint8_t* held,
                      bool every_held, IndexType* columns, double* values,
                      ResultOf&& result_of) {
    const std::size_t S = source.size();
    if (S == 0) return;
    auto write = [&](auto prefetch) {
        constexpr bool Prefetch = decltype(prefetch)::value;
        // The id of the slot SlotPrefetchDistance after s, as an offset from `low`.
        auto ahead = [&](std::size_t s) { return source[std::min(s + SlotPrefetchDistance, S - 1)] - low; };
        if (every_held) {
            ParallelFor<std::size_t>(0, S, PassChunks(S), [&](std::size_t first, std::size_t last) {
                const IndexType* ids = source.data();
                const double* id_sums = sums;
                for (std::size_t s = first; s < last; ++s) {
                    if constexpr (Prefetch) __builtin_prefetch(id_sums + ahead(s));
                    columns[s] = result_of(static_cast<IndexType>(s));
                    values[s] = id_sums[ids[s] - low];
                }
            });
            return;
        }
        CountThenWrite(
            S, PassChunks(S),
            [&](std::size_t first, std::size_t last) {
                std::uint64_t count = 0;
                for (std::size_t s = first; s < last; ++s) {
                    if constexpr (Prefetch) __builtin_prefetch(held + ahead(s));
                    count += held[source[s] - low];
                }
                return count;
            },
            [&](std::size_t first, std::size_t last, std::uint64_t before) {
                std::uint64_t position = before;
                for (std::size_t s = first; s < last; ++s) {
                    if constexpr (Prefetch) {
                        const IndexType next = ahead(s);
                        __builtin_prefetch(held + next);
                        __builtin_prefetch(sums + next);
                    }
                    const IndexType id = source[s];
                    if (held[id - low] == 0) continue;
                    columns[position] = result_of(static_cast<IndexType>(s));
                    values[position++] = sums[id - low];
                }
            });
    };
    if (S >= PrefetchedSlotsFrom) {
        write(std::true_type{});
    } else {
        write(std::false_type{});
    }
}

// A vector of n zeros, written on the pool.
template <class T>
void ZeroFilled(MiPodVector<T>& vector, std::uint64_t n) {
    vector.resize(n);
    T* data = vector.data();
    ParallelFor<std::uint64_t>(0, n, PassChunks(n), [data](std::uint64_t first, std::uint64_t last) {
        std::fill(data + first, data + last, T{});
    });
}

// The replaced ids a chunk of terms needs, while they are a run: first, first + 1, ... in the
// order the chunk first needs them (ids met in ascending order, as a model built in order meets
// them). Such a chunk writes neither its list of first needs nor its set of them; `whole` is
// false once an id broke the run, which wrote both out (WriteOutNeedRun) for the chunk to go on.
// A chunk of a term map often opens amid a piece that began in the chunk before (a block met
// along its columns needs 17, 29, 18, ... where the chunk starts), and the run then holds the ids
// of its opening in any order: the first `written` of its list are in place, in the order the
// chunk first needs them, and `opening_high` is the highest id that the opening needed out of
// turn (the first id where none was). Such a run goes on the order of needs before it wherever
// the ids up to opening_high are needed already.
struct FirstNeedRun {
    IndexType first = 0;
    std::uint64_t count = 0;
    bool whole = true;
    std::uint64_t written = 0;
    IndexType opening_high = 0;
};

// What a term that is not a product adds to the constant, for a chunk of terms whose products'
// parts are read back from the products: its place among them is after `products_before` of them.
struct ConstantOfTerm {
    std::uint64_t products_before = 0;
    double value = 0.0;
};

// The terms at the start of a chunk whose ids may fill its run in any order (OpeningOfChunk): a
// piece of a few hundred terms that the chunk before began ends within them.
constexpr std::uint64_t OpeningTerms = 2048;

// Writes a chunk's run of first needs (the ids run_first + k, k < count, ids from `low`) as its
// list, past the first `written` entries already in place, and its set of `words` words, which
// it zeroes first.
[[gnu::noinline]] void WriteOutNeedRun(IndexType run_first, std::uint64_t count, IndexType low, IndexType* listed_ids,
                                       std::uint64_t* needed, std::uint64_t words, std::uint64_t written = 0) {
    std::fill(needed, needed + words, std::uint64_t{0});
    for (std::uint64_t k = written; k < count; ++k) listed_ids[k] = run_first + static_cast<IndexType>(k);
    const std::uint64_t a = run_first - low;
    const std::uint64_t b = a + count;
    for (std::uint64_t w = a / 64; w * 64 < b; ++w) {
        const std::uint64_t from = std::max(a, w * 64) - w * 64;
        const std::uint64_t to = std::min(b, w * 64 + 64) - w * 64;
        const std::uint64_t ones = to - from == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << (to - from)) - 1) << from;
        needed[w] |= ones;
    }
}

// Ids [0, span) (offsets from the lowest) cut into `count` runs of about equal length, one per
// task, where runs of 2^k ids left the last task a short run or none: an id's run is a
// multiplication and a shift.
struct IdBuckets {
    std::uint64_t scale = 0;
    std::uint64_t count = 0;

    IdBuckets(std::uint64_t span, std::uint64_t tasks) noexcept
        : scale((tasks << 32) / span), count(Of(span - 1) + 1) {}
    std::uint64_t Of(std::uint64_t offset) const noexcept { return (offset * scale) >> 32; }
    // The first offset of run b (b <= count): the smallest whose run is b or later.
    std::uint64_t Low(std::uint64_t b) const noexcept { return ((b << 32) + scale - 1) / scale; }
};

// What one chunk of terms adds to the linear terms, by bucket of ids, in storage order: written
// by the pass over the terms into blocks of the chunk's own storage, each bucket's blocks listed
// in the order they filled, so that no pass counts the contributions before they are written and
// the terms are read once for them. A term adds at most two.
class ScatteredLinear {
public:
    static constexpr std::uint64_t BlockSize = 1024;
    // One bucket per task, and at most one task per chunk of a pass.
    static constexpr std::uint64_t MaxBuckets = 16;

    // Room for `most` contributions into `buckets` buckets (at most MaxBuckets).
    void Prepare(std::uint64_t most, std::uint64_t buckets) {
        assert(buckets <= MaxBuckets);
        const std::uint64_t capacity = ((most + BlockSize - 1) / BlockSize + buckets) * BlockSize;
        ids_.resize(capacity);
        values_.resize(capacity);
        blocks_.assign(buckets, {});
        at_.assign(buckets, 0);
    }

    // What a pass adds through, over one chunk's terms: the storage and each bucket's next place
    // held by the pass itself (in registers and on its stack), so that no store of a
    // contribution has the pass read them back from the object; Close gives the places back.
    class Writer {
    public:
        explicit Writer(ScatteredLinear& into) noexcept
            : into_(&into), ids_(into.ids_.data()), values_(into.values_.data()) {
            std::copy(into.at_.begin(), into.at_.end(), at_);
        }

        [[gnu::always_inline]] void Add(std::uint64_t bucket, IndexType id, double value) {
            // A bucket's next place is at a block's start only before its first block and once
            // its last block is full.
            std::uint64_t k = at_[bucket];
            if (k % BlockSize == 0) [[unlikely]]
                k = into_->StartBlock(bucket);
            at_[bucket] = k + 1;
            ids_[k] = id;
            values_[k] = value;
        }

        void Close() noexcept { std::copy(at_, at_ + into_->at_.size(), into_->at_.begin()); }

    private:
        ScatteredLinear* into_;
        IndexType* ids_;
        double* values_;
        std::uint64_t at_[MaxBuckets] = {};
    };

    // Calls f(id, value) for the contributions to `bucket`, in the order they were added.
    template <class F>
    void ForEach(std::uint64_t bucket, F&& f) const {
        if (bucket >= blocks_.size()) return;
        const std::vector<std::uint32_t>& blocks = blocks_[bucket];
        for (std::size_t k = 0; k < blocks.size(); ++k) {
            const std::uint64_t first = std::uint64_t{blocks[k]} * BlockSize;
            const std::uint64_t last = k + 1 == blocks.size() ? at_[bucket] : first + BlockSize;
            const IndexType* ids = ids_.data();
            const double* values = values_.data();
            for (std::uint64_t i = first; i < last; ++i) f(ids[i], values[i]);
        }
    }

private:
    // The first place of a new block for `bucket`.
    [[gnu::noinline]] std::uint64_t StartBlock(std::uint64_t bucket) {
        blocks_[bucket].push_back(static_cast<std::uint32_t>(next_block_));
        return next_block_++ * BlockSize;
    }

    MiPodVector<IndexType> ids_;
    MiPodVector<double> values_;
    std::vector<std::vector<std::uint32_t>> blocks_;
    // By bucket: the next place in its last block.
    boost::container::small_vector<std::uint64_t, MaxBuckets> at_;
    std::uint64_t next_block_ = 0;
};

// The range of ids that a part of a chunk's terms meets (IdsOfPart::Terms of them after the parts
// before it, from the chunk's first term), for the owners of the buckets of ids, which read again
// the parts that reach their bucket: from the products that the scan wrote over their ids where
// each of the part's terms wrote one (it holds products alone, none in the zero band), and
// otherwise from the terms.
struct IdsOfPart {
    static constexpr std::uint64_t Terms = 4096;
    IndexType low = std::numeric_limits<IndexType>::max();
    // The largest id met: below `low` when none was.
    IndexType high = 0;
    // The place among the products written of the part's first product (of the next one written,
    // when the part has none), and whether each of its terms wrote one.
    std::uint64_t first_product = 0;
    bool products_only = false;

    [[gnu::always_inline]] void Meet(IndexType id) noexcept {
        low = std::min(low, id);
        high = std::max(high, id);
    }
    bool Empty() const noexcept { return high < low; }
};

// The largest magnitude of a term's value whose products' linear parts RowRuns has read back from
// the products: a power of two scales it exactly (it neither overflows nor leaves the normal
// numbers).
inline constexpr double MostReadBackValue = 0x1p1000;

// The runs of a chunk's terms where a term map's products ascend by key in long rows (dense
// products met along their rows), for the owners of the buckets of ids, which read again in
// storage order the runs of their rows whole and, of every run, the entries whose columns lie in
// their bucket: no contribution is scattered. A run is a row's products, read from the products
// that the scan writes over their ids, or linear terms, read from the terms; its columns ascend.
// Its record is `buckets + 2` entries: its row (the marker for linear terms), its first entry,
// the first entry of each bucket's columns after bucket 0's, and its end, as places among the
// products written (a product run) or the terms (a run of linear terms). A chunk whose runs
// outnumber what long rows make (one per LongRow / 2 terms) records no more, and its
// contributions are scattered after the scan.
class RowRuns {
public:
    void Prepare(std::uint64_t terms, std::uint64_t buckets, IndexType marker) {
        buckets_ = buckets;
        marker_ = marker;
        most_ = terms / (LongRow / 2) + 4;
        records_.reserve(std::min<std::uint64_t>(most_, 1024) * (buckets + 2));
    }

    // The term at `term` (a product that would be written at `product`), of row r (the marker for
    // a linear term) and column c, whose bucket is b.
    [[gnu::always_inline]] void Meet(std::uint64_t term, std::uint64_t product, IndexType r, IndexType c,
                                     std::uint64_t b) {
        if (r != row_ || c <= column_) [[unlikely]]
            Start(term, product, r);
        column_ = c;
        if (b > bucket_) [[unlikely]]
            Cut(r == marker_ ? term : product, b);
    }
    // A term that adds to no linear term (the constant): the run before it ends there.
    void Skip(std::uint64_t term, std::uint64_t product) {
        End(term, product);
        row_ = NoRow;
    }
    // Closes the open run before the term at `term` (the end of the chunk's terms, or the first
    // term after the run), `product` being the place of the next product written.
    void End(std::uint64_t term, std::uint64_t product) {
        if (!open_) return;
        const std::uint64_t end = row_ == marker_ ? term : product;
        for (; bucket_ < buckets_; ++bucket_) records_.push_back(end);
        open_ = false;
    }
    // A value whose products' linear parts could not be read back from the product alone (past
    // the range where a power of two scales it exactly): the runs are given up.
    void GiveUp() {
        fits_ = false;
        open_ = false;
        Release(records_);
        bucket_ = buckets_;
    }
    bool Fits() const noexcept { return fits_; }

    // Calls f(row, cuts) for each run in order, cuts[b] the first of its entries whose column lies
    // in bucket b or after it (cuts[0] its first, cuts[buckets] its end).
    template <class F>
    void ForEach(F&& f) const {
        const std::uint64_t* record = records_.data();
        const std::uint64_t* end = record + records_.size();
        for (; record != end; record += buckets_ + 2) f(static_cast<IndexType>(record[0]), record + 1);
    }

private:
    static constexpr IndexType NoRow = std::numeric_limits<IndexType>::max();

    [[gnu::noinline]] void Start(std::uint64_t term, std::uint64_t product, IndexType r) {
        End(term, product);
        row_ = r;
        if (!fits_ || runs_ == most_) {
            GiveUp();
            return;
        }
        ++runs_;
        records_.push_back(r);
        records_.push_back(r == marker_ ? term : product);
        bucket_ = 0;
        open_ = true;
    }
    [[gnu::noinline]] void Cut(std::uint64_t t, std::uint64_t b) {
        for (; bucket_ < b; ++bucket_) records_.push_back(t);
    }

    std::vector<std::uint64_t> records_;
    std::uint64_t buckets_ = 0;
    IndexType marker_ = 0;
    std::uint64_t most_ = 0;
    std::uint64_t runs_ = 0;
    IndexType row_ = NoRow;
    IndexType column_ = NoRow;
    // The last bucket whose first term the open run has recorded (buckets_ with no run open).
    std::uint64_t bucket_ = 0;
    bool open_ = false;
    bool fits_ = true;
};

// The linear terms and the constant of a polynomial changed on the pool whose terms are linear
// terms of ascending ids, each one past the one before from the smallest, with at most the
// constant among them (a linear objective met in ascending id), every id replaced: slot k of the
// result is id low + k, whose partner is column_base + k. Such a polynomial is a term map or a
// sparse form of the no-variable row alone (`a @ x + 3`).
struct LinearRunOnPool {
    MiVector<IndexType> columns;
    MiVector<double> values;
    double constant_sum = 0.0;
    std::uint8_t constant_held = 0;
    // Set when every value of the result is finite (false tells nothing).
    bool finite = false;
};

// LinearRunOnPool of `terms` (a term map or a form of one row read in place over [low, high),
// every id replaced), or nothing when its terms are not such, or a linear term falls into the zero
// band. A form's columns ascend, so it is such when it holds as many linear terms as its range
// has ids, its constant (if any) last, as the map it stands for holds them. The terms are
// read in blocks, which the pool's tasks claim in order: each checks its terms as it writes each
// one's linear term and partner at its slot (any id lies in the range, so a block whose terms are
// not a run writes only slots of the range). Each id then holds one value, 0.0 plus it, which is
// the value. One task adds up the constant, the walk's merge in storage order of what each term
// adds to it, block after block as they are written (making any block that no task has claimed
// yet itself, so it never waits on a task that has not begun), and checks that each block's run
// follows the one before. It reads a linear term's part of the constant back from its linear
// term, times a power of two (1 to Ising, -1/2 to Binary), exactly, unless the linear term
// overflowed, which the finiteness check of the result refuses whatever the constant. The pass
// writes 12 bytes a term, where the general one writes what each term adds to the constant and
// reads the terms again for the sums by id.
std::optional<LinearRunOnPool> ReadLinearRunOnPool(const QuadTermReader& terms, QuadCoefficient coefficient,
                                                   IndexType column_base, std::uint64_t tasks) {
    const std::uint64_t count = terms.size();
    const IndexType low = terms.low;
    const std::uint64_t span = std::uint64_t{terms.high} - low;
    const Term* entries = terms.entries;
    const QuadCsr* form = terms.form;
    // Every id once, and at most the constant besides.
    if (span == 0 || (span != count && span + 1 != count)) return std::nullopt;
    // A form's linear terms, [0, span) when it is a run; the constant, if any, at span.
    const IndexType* form_columns = nullptr;
    if (form != nullptr) {
        if (form->row_variables.size() != 1) return std::nullopt;
        form_columns = form->column_variables.data();
        const bool has_constant = form_columns[count - 1] == terms.marker;
        if (count - (has_constant ? 1 : 0) != span) return std::nullopt;
    } else {
        // Terms of another shape usually show at the start of a chunk (or of the whole map), where
        // a piece added after another begins: a few are read there before any table is made.
        constexpr std::uint64_t Probed = 16;
        for (std::uint64_t c = 0; c < tasks; ++c) {
            const std::uint64_t first = c * count / tasks;
            for (std::uint64_t t = first; t < std::min(count, first + Probed); ++t)
                if (entries[t].first.size() > 1) return std::nullopt;
        }
    }
    constexpr std::uint64_t Block = std::uint64_t{1} << 16;
    const std::uint64_t blocks = (count + Block - 1) / Block;
    constexpr std::uint64_t NoConstant = std::numeric_limits<std::uint64_t>::max();
    struct BlockRun {
        bool fits = true;
        bool any = false;
        IndexType first = 0;
        IndexType end = 0;
        std::uint64_t constant_at = NoConstant;
        // The largest magnitude of its linear terms (a NaN shows in the constant's sum).
        double largest = 0.0;
    };
    LinearRunOnPool run;
    run.columns.resize(span + 1);
    run.values.resize(span + 1);
    IndexType* columns = run.columns.data();
    double* values = run.values.data();
    std::vector<BlockRun> parts(blocks);
    const auto written = std::make_unique<std::atomic<std::uint8_t>[]>(blocks);
    auto read_block = [&](std::uint64_t b) LIBVEK_FLATTEN {
        BlockRun part;
        // Held in locals: through the captured references every store would have the loop read
        // the arrays' places again.
        const Term* const block_terms = entries;
        double* const block_values = values;
        IndexType* const block_columns = columns;
        const double linear_factor = coefficient.factors[1][1];
        const IndexType base = column_base;
        const IndexType first_id = low;
        const IndexType end_id = terms.high;
        IndexType next = 0;
        double smallest = std::numeric_limits<double>::infinity();
        double largest = 0.0;
        auto write = [&](IndexType id, double v) {
            const IndexType k = id - first_id;
            const double value = v * linear_factor;
            block_values[k] = value;
            block_columns[k] = base + k;
            const double magnitude = std::fabs(value);
            smallest = std::min(smallest, magnitude);
            largest = std::max(largest, magnitude);
        };
        std::uint64_t t = b * Block;
        const std::uint64_t last = std::min(count, t + Block);
        if (form_columns != nullptr) {
            // A form's block is its slots, and the constant after the last of them.
            const double* const form_values = terms.values;
            const std::uint64_t linear_last = std::min<std::uint64_t>(last, span);
            for (std::uint64_t k = t; k < linear_last; ++k) write(first_id + static_cast<IndexType>(k), form_values[k]);
            part.any = linear_last > t;
            part.first = first_id + static_cast<IndexType>(t);
            next = first_id + static_cast<IndexType>(linear_last);
            if (last > span) part.constant_at = span;
            t = last;
        }
        while (t < last) {
            const Symbols& key = block_terms[t].first;
            const std::size_t n = key.size();
            if (n == 0) {
                part.constant_at = t++;
                continue;
            }
            const IndexType id = key.data()[0];
            // An id outside the range (a guessed one) is no run of it.
            if (n != 1 || (part.any && id != next) || id - first_id >= span) {
                part.fits = false;
                break;
            }
            if (!part.any) [[unlikely]] {
                part.any = true;
                part.first = id;
            }
            write(id, block_terms[t].second);
            next = id + 1;
            ++t;
            // The terms that follow it in the common shape (one id held in place, one past the id
            // before), told by two comparisons a term; the run stops below the range's end.
            const std::uint64_t stop = t + std::min<std::uint64_t>(last - t, end_id - next);
            for (; t < stop; ++t) {
                const Symbols& ids = block_terms[t].first;
                if (KeyShape(ids) != InlineKeyShape(1)) break;
                if (!ids.IsInline()) __builtin_unreachable();
                if (ids.data()[0] != next) break;
                write(next, block_terms[t].second);
                ++next;
            }
        }
        part.end = next;
        part.largest = largest;
        part.fits = part.fits && !(smallest <= ZeroTolerance);
        parts[b] = part;
        written[b].store(1, std::memory_order_release);
    };
    // What term t adds to the constant, the constant's own value aside: slot k's linear term times
    // the ratio of the two coefficients.
    const double to_constant = coefficient.factors[1][0] / coefficient.factors[1][1];
    bool fits = true;
    std::uint64_t shift = 0;
    IndexType expected = low;
    auto made = [&](std::uint64_t b) { return written[b].load(std::memory_order_acquire) != 0; };
    auto add_block = [&](std::uint64_t b) {
        const BlockRun& part = parts[b];
        fits = fits && part.fits && (!part.any || part.first == expected);
        // Only the slots of blocks that follow each other are read; the others' work is lost.
        if (!fits) return;
        if (part.any) expected = part.end;
        const std::uint64_t first = b * Block;
        const std::uint64_t last = std::min(count, first + Block);
        auto add = [&](std::uint64_t a, std::uint64_t z) {
            // A plain running sum first: the merge's whenever no value and no running sum falls
            // into the zero band (from an entry not held yet too, since 0.0 plus a value outside
            // the band is that value), told by the least magnitude of them all, one minimum a
            // term where the merge's tests take several.
            const double* parts_of = values;
            const std::uint64_t off = shift;
            double running = run.constant_sum;
            double least = std::numeric_limits<double>::infinity();
            for (std::uint64_t t = a; t < z; ++t) {
                const double c = parts_of[t - off] * to_constant;
                running += c;
                least = std::min(least, std::min(std::fabs(c), std::fabs(running)));
            }
            if (!(least <= ZeroTolerance)) {
                run.constant_sum = running;
                run.constant_held |= static_cast<std::uint8_t>(z > a);
                return;
            }
            MergeRun(run.constant_sum, run.constant_held, a, z, [&](std::uint64_t t) { return parts_of[t - off] * to_constant; });
        };
        if (part.constant_at == NoConstant) {
            add(first, last);
        } else {
            add(first, part.constant_at);
            MergeInto(run.constant_sum, run.constant_held,
                      form_columns != nullptr ? terms.values[part.constant_at] : entries[part.constant_at].second);
            shift = 1;
            add(part.constant_at + 1, last);
        }
    };
    if (tasks <= 1) {
        // Work for one chunk: waking the pool would cost more than the reading.
        for (std::uint64_t b = 0; b < blocks; ++b) {
            read_block(b);
            add_block(b);
        }
    } else {
        // The reading task gains nothing from more tasks than run at once: a task that has claimed
        // a block and waits for a processor holds the reader up.
        MakeBlocksReadInOrder(std::max<std::uint64_t>(2, std::min(tasks, RunnableProcessors())), blocks, read_block,
                              made, add_block);
    }
    fits = fits && expected == terms.high;
    if (!fits) return std::nullopt;
    run.finite = std::isfinite(run.constant_sum) && std::all_of(parts.begin(), parts.end(), [](const BlockRun& part) {
                     return part.largest <= std::numeric_limits<double>::max();
                 });
    return run;
}

// The walk's result for any polynomial of degree at most 2 whose result only the renumbering
// reads, built as a sparse form from the flat reading of the polynomial:
//   - one pass over the terms lists the replaced ids in the order of their first need (their first
//     term in storage order, the smaller id first within a term, as the partition leaves them),
//     which fixes the order in which partners are found or made, so ids and images are the walk's;
//   - the linear terms and the constant are the walk's term-map merges, summed by id in storage
//     order: on one thread in that same pass; on the pool, each task owns a bucket of ids and
//     merges the contributions that the chunks of terms scattered into its bucket, in storage
//     order, then those of the rows of a sparse form that it owns (read in place), while one more
//     task sums the constant from what the pass over the terms wrote for it, term by term;
//   - every product of the result comes from one product of p (partners are new variables, so no
//     two meet), over the ranks of the result's ids (slots): where they ascend with the old ids, a
//     sparse form's products keep their places; otherwise they are placed by row
//     (PlaceProductsByRow). On one thread, with every partner made here and no kept variable, a
//     slot is the place of its id in the order of need, known when the pass first needs it, and
//     the pass writes each product over its slots for the placement.
// Nothing, with nothing changed, for a polynomial with a variable of another type, a kept variable
// that has a partner (its terms could meet partners), a term of degree 3 or more or a square, or
// a result of fewer than `least_terms` terms (SparseResultTerms, or the terms from which the
// renumbering builds the sparse form over the variables it keeps at most: it would keep the walk's
// order below); ChangeType checks that the renumbering builds the sparse form at all.
std::optional<Poly> ChangeQuadratic(const Poly& p, VariableType from, VariableType to, VariableTypeImages& partners,
                                    ImageTable& images, double factor, double constant, QuadCoefficient coefficient,
                                    const QuadIdRange* known_ids, bool unchecked_run = true,
                                    std::uint64_t least_terms = SparseResultTerms) {
    VariableAllocator& allocator = *p.allocator;
    if (p.size() < least_terms) return std::nullopt;
    // Roles by id: one pass over the allocator's records in order, where a role by the terms would
    // read a record at random per term. It also tells which roles occur, and whether a replaced id
    // has a partner already.
    constexpr std::uint8_t Paired = 1u << 3;
    MiPodVector<ChangeRole> roles;
    // Set when the roles are all Replaced and no table holds them: nothing reads one then.
    bool roles_unwritten = false;
    auto read_roles = [&](IndexType low, IndexType span) {
        roles_unwritten = false;
        if (EveryIdReplaceable(allocator, low, span, from, partners)) {
            // The passes then take the roles as Replaced without reading them, on the pool too (no
            // id is paired or kept, so the expansion reads none after the scan either).
            Release(roles);
            roles_unwritten = true;
            return span == 0 ? std::uint8_t{0} : RoleBit(ChangeRole::Replaced);
        }
        roles.resize(span);
        std::uint8_t in_span = 0;
        for (const std::uint8_t part : ParallelFor<IndexType>(0, span, PassChunks(span), [&](IndexType first, IndexType last) {
                 std::uint8_t found = 0;
                 for (IndexType k = first; k < last; ++k) {
                     const IndexType id = low + k;
                     const VariableType type = VariableTypeOf(&allocator, id);
                     const bool has_partner = partners.HasPartner(id);
                     roles[k] = type == from                   ? ChangeRole::Replaced
                                : type == to && !has_partner ? ChangeRole::Kept
                                                             : ChangeRole::Refused;
                     found |= RoleBit(roles[k]) | (type == from && has_partner ? Paired : 0);
                 }
                 return found;
             }))
            in_span |= part;
        return in_span;
    };
    // The tables by id span the polynomial's range: one whose ids lie in clusters far apart (a
    // penalty over a model's variables and auxiliaries made after many others in the allocator)
    // takes the term walk, whose cost follows its terms alone.
    auto spans_far_more_than_terms = [&p](const QuadTermReader& reader) {
        return std::uint64_t{reader.high - reader.low} > MaxSpanPerTerm * p.size();
    };
    // A term map changed on the calling thread is read unchecked over the run of replaced ids from
    // id 0 (a model of one type, whatever variables earlier conversions appended after it), read
    // up to as many records as terms, when a few terms spread over the map lie in it: the fused
    // scan then finds the terms the change cannot take, and stops at the first id past the run,
    // after which the change starts again over the polynomial's own range.
    IndexType replaced_run = 0;
    if (unchecked_run && !p.sparse_form && PassChunks(p.size()) == 1) {
        // The allocator knows its prefix of one type, so a model converted again reads no record.
        if (!allocator.records.empty() && allocator.records[0].type == from) {
            replaced_run = static_cast<IndexType>(std::min<std::uint64_t>(allocator.UniformPrefix(), p.size()));
            if (partners.MayHavePartnerIn(0, replaced_run)) {
                IndexType unpaired = 0;
                while (unpaired < replaced_run && !partners.HasPartner(unpaired)) ++unpaired;
                replaced_run = unpaired;
            }
        }
        constexpr std::uint64_t Probes = 256;
        const Term* entries = p.terms.Entries().data();
        for (std::uint64_t k = 1; k <= Probes && replaced_run != 0; ++k) {
            const Symbols& key = entries[k * p.size() / Probes - 1].first;
            if (!key.empty() && key.back() >= replaced_run) replaced_run = 0;
        }
    }
    std::optional<QuadTermReader> reader = ReadQuadTerms(p, replaced_run, known_ids);
    if (!reader || spans_far_more_than_terms(*reader)) return std::nullopt;
    // A guessed range is confirmed by the scan of an unchecked reader, or on the pool by the linear
    // run or (from id 0) the scan; any other reader would trust it.
    const bool guessed = known_ids != nullptr && known_ids->guessed;
    if (guessed && !reader->unchecked && PassChunks(p.size()) == 1) throw UnconfirmedObjectiveGuess{};
    std::uint8_t roles_in_span = RoleBit(ChangeRole::Replaced);
    if (reader->unchecked) {
        // Every id of the run is replaced and has no partner, and only the scan on the calling
        // thread reads the terms: no role table is made.
        Release(roles);
        roles_unwritten = true;
    } else {
        roles_in_span = read_roles(reader->low, reader->high - reader->low);
    }
    const QuadTermReader& terms = *reader;
    const std::uint64_t T = terms.size();
    const IndexType M = terms.marker;
    const IndexType low = terms.low;
    const IndexType span = terms.high - low;
    if (span == 0) return std::nullopt;
    const QuadCsr* form = terms.form;
    const bool by_rows = form != nullptr;
    const ChangeRole* role = roles.data();
    const bool any_paired = (roles_in_span & Paired) != 0;
    QuadTermExpansion expansion{role, low, M, coefficient};
    expansion.every_replaced = roles_unwritten;

    // Sums by id (linear terms of partners, by their variable, and of kept variables) and the
    // constant. On the pool each task owns a bucket of ids (IdBuckets, one bucket per task):
    // the owner of a sparse form's row merges what the row adds to the ids of its own bucket, and
    // everything else is scattered by the chunk of terms that holds it into its own part of the
    // bucket it goes to. A term map's terms are all scattered.
    const std::uint64_t chunks = PassChunks(T);
    const std::uint64_t tasks = std::min<std::uint64_t>(chunks, span);
    const IdBuckets id_buckets(span, tasks);
    const std::uint64_t buckets = id_buckets.count;
    // A single chunk merges the sums as it reads the terms, from zero; on the pool no pass reads
    // them before the owners of the buckets, which zero their own ids as they start.
    MiPodVector<double> sums;
    MiPodVector<std::uint8_t> held;
    double constant_sum = 0.0;
    std::uint8_t constant_held = 0;

    // The slots of the result's ids: slot_of(id) for each id the terms use, and by slot, the id it
    // stands for (source) and the id of the result. With every partner made here and no kept
    // variable, a slot is the place of its id in the order of need (by_need); otherwise the slots
    // are the result's ids sorted.
    const bool by_need = !any_paired && (roles_in_span & RoleBit(ChangeRole::Kept)) == 0;
    const bool ranked = by_need && chunks == 1;
    // A ranked model of one type takes ScanEveryReplaced, whose list says which ids hold a sum:
    // `held` is made only where a sum met the zero band.
    const bool every_replaced_scan = ranked && roles_in_span == RoleBit(ChangeRole::Replaced);
    if (!every_replaced_scan && chunks == 1) ZeroFilled(held, span);
    // Following a run of needs, ScanEveryReplaced zeroes a sum where it first needs its id, and
    // writes its slots only once its needs stop being a run.
    const bool scan_tries_run = every_replaced_scan && FirstNeedsRunUp(terms);
    if (scan_tries_run) {
        sums.resize(span);
    } else if (chunks == 1) {
        ZeroFilled(sums, span);
    }
    MiPodVector<IndexType> slots;
    slots.resize(span);
    // Only a ranked pass reads a slot before it is given (NoSlot marks an id not needed yet);
    // otherwise every id the terms use gets its slot before any slot is read.
    if (ranked && !scan_tries_run) {
        ParallelFor<IndexType>(0, span, PassChunks(span), [&](IndexType first, IndexType last) {
            std::fill(slots.data() + first, slots.data() + last, NoSlot);
        });
    }
    // The products over their slots (packed) and coefficients, written by a ranked pass unless the
    // form looks met in ascending order, whose products will keep their places.
    const bool keys_by_scan = ranked && !(by_rows && MaybeMetInAscendingOrder(*form));
    MiPodVector<std::uint64_t> ranked_keys;
    MiPodVector<double> ranked_values;
    if (keys_by_scan) {
        ranked_keys.resize(T + 1);
        ranked_values.resize(T + 1);
    }
    // On the pool, a term map's products over their ids (offsets from `low`) and coefficients,
    // each chunk's from the place of its first term on, written by the scan where the placement
    // reads them twice: reading and expanding the terms again cost twice as much (a term is 32
    // bytes and a branch on its length), once per pass over them.
    // A term map of one type whose chunks each meet ids close together (blocks added one after
    // another, chains, bands met in order) has the owners of the buckets read what each term adds
    // to their ids from the terms themselves, only from the parts of the chunks whose ids reach
    // their bucket: no contribution is scattered (12 bytes written and read again, twice a
    // product). Each part of a chunk's terms records the range of ids it met; where the parts
    // reach over more buckets than the terms amid each chunk showed, the contributions are
    // scattered after the scan after all.
    const bool every_replaced_on_pool = chunks > 1 && !by_rows && roles_in_span == RoleBit(ChangeRole::Replaced);
    // A linear objective met in ascending id: its linear terms are written where the result keeps
    // them, with no other pass over the terms. A form of the no-variable row alone takes it on
    // one chunk too, where the fused pass would read it through its rows.
    const bool linear_form = by_rows && form->row_variables.size() == 1 && roles_in_span == RoleBit(ChangeRole::Replaced);
    if ((every_replaced_on_pool || linear_form) && !any_paired) {
        const auto first_made = static_cast<IndexType>(allocator.records.size());
        if (std::optional<LinearRunOnPool> run = ReadLinearRunOnPool(terms, coefficient, first_made, chunks)) {
            const std::uint64_t size = span + run->constant_held;
            [[maybe_unused]] const IndexType made = allocator.AppendVariables(to, span);
            assert(made == first_made);
            RecordImagesOfMadeRun(images, low, span, first_made, p.allocator, factor, constant);
            partners.AddRunPairsLater(low, span, first_made, to);
            const auto W = static_cast<IndexType>(allocator.records.size());
            auto changed = std::make_shared<QuadCsr>();
            changed->no_variable = W;
            changed->column_variables = std::move(run->columns);
            changed->values = std::move(run->values);
            changed->column_variables.resize(size);
            changed->values.resize(size);
            if (run->constant_held != 0) {
                changed->column_variables[size - 1] = W;
                changed->values[size - 1] = run->constant_sum;
            }
            changed->row_variables.assign(1, W);
            changed->row_offsets.assign({0, size});
            // The finiteness check of the result then reads no value.
            if (run->finite) changed->finite_values.Set(FiniteValuesRecord::State::Finite);
            Poly result;
            result.allocator = p.allocator;
            result.sparse_form = std::move(changed);
            return result;
        }
    }
    // On the pool the scan confirms a guessed range from id 0 (it reads each term up to the marker);
    // only the linear run confirms one from a later id.
    if (guessed && chunks > 1 && known_ids->low != 0) throw UnconfirmedObjectiveGuess{};
    const ChunkLayout layout =
        chunks > 1 && !by_rows ? ProbeChunkLayout(terms, chunks, RowWindowLimit(T, span, chunks), span / buckets)
                               : ChunkLayout{};
    bool sums_from_terms = every_replaced_on_pool && layout.ids_within_width;
    // Products that ascend by key in long rows (a dense model met along its rows) have the owners
    // read the runs of the rows instead (RowRuns), from the products the scan writes over their
    // ids: a part of such terms reaches every bucket.
    const bool keys_on_pool = chunks > 1 && !by_rows && ProductsReadTwiceInTermOrder(layout, span, T);
    bool sums_from_runs = every_replaced_on_pool && !sums_from_terms && keys_on_pool && layout.keys_ascend && layout.long_rows;
    MiPodVector<std::uint64_t> pool_keys;
    MiPodVector<double> pool_values;
    if (keys_on_pool) {
        ResizeOnHugePages(pool_keys, T);
        ResizeOnHugePages(pool_values, T);
    }

    // One pass over the terms in fixed chunks: the products that stay outside the zero band, and
    // the replaced ids each chunk needs, in a bitset of its own (a table of first needs by id would
    // have the threads write the same places at random) and listed in the order the chunk first
    // needs them. A single chunk also merges the sums, and a ranked one gives each id its slot as
    // it first needs it; with more chunks, each writes what it adds to the sums of each bucket
    // that the bucket's owner would not read. Each chunk's set ends in a cache line of spare
    // words, so that no two chunks write one line.
    const std::uint64_t words = ranked ? 0 : (std::uint64_t{span} + 63) / 64 + 8;
    // A chunk's set is zeroed only once its ids stop being a run (FirstNeedRun).
    MiPodVector<std::uint64_t> needs;
    needs.resize(chunks * words);
    std::vector<FirstNeedRun> need_runs(chunks);
    auto chunk_begin = [&](std::uint64_t k) { return k * T / chunks; };
    std::vector<MiPodVector<IndexType>> lists(chunks);
    std::vector<std::uint64_t> kept_products(chunks, 0);
    std::vector<std::uint8_t> roles_met(chunks, 0);
    // Set for each chunk of a term map whose terms all fit below the marker.
    std::vector<std::uint8_t> confirmed(chunks, 1);
    std::vector<ScatteredLinear> scattered(chunks > 1 ? chunks : 0);
    // On the pool, what each term adds to the constant, at its place (zero for nothing, which the
    // merge skips as it would skip no term): one task then sums it in storage order, a plain
    // running sum over flat values, where reading and expanding every term again on one thread
    // took longer than all the other tasks of the pass.
    // Where the scan writes a term map's products over their ids with every id replaced, a
    // product's part of the constant is its product's value times a power of two, bit for bit
    // below MostReadBackValue (a product left out lies in the zero band, as then does its part,
    // which the merge skips): nothing is written a product, and each chunk lists only its other
    // terms' parts, each with the count of products kept before it, so that the constant's task
    // reads the chunk's products and those parts in storage order (8 bytes a term neither
    // written nor read again). A chunk with a product past that range is read again from its terms.
    const bool constant_from_products = keys_on_pool && roles_in_span == RoleBit(ChangeRole::Replaced);
    // A sparse form of one type holds every term's part in place: a product's is its value times
    // the factor of no partner, a linear term's likewise and the constant's its value, the same
    // multiplication the scan would make, so the scan leaves the constant alone and its task reads
    // the parts from the form's columns and values in storage order (12 bytes a term read, where
    // the scan wrote 8 on fresh pages that the task read again).
    const bool constant_from_form = by_rows && roles_in_span == RoleBit(ChangeRole::Replaced);
    MiPodVector<double> constant_parts;
    if (chunks > 1 && !constant_from_products && !constant_from_form) constant_parts.resize(T);
    std::vector<std::vector<ConstantOfTerm>> other_constants(constant_from_products ? chunks : 0);
    std::vector<std::uint8_t> constant_reads_back(constant_from_products ? chunks : 0, 1);
    // On the pool, the first chunk's plain running sum of what its terms add to the constant, from
    // 0.0, and whether no value and no running sum of it fell into the zero band: then that sum is
    // the merge of the chunk's parts and starts the constant's sum, which reads those parts no more
    // (the chain of additions runs beside the scan's own work).
    struct PlainConstant {
        double sum = 0.0;
        bool outside_band = false;
        bool any = false;
    };
    PlainConstant first_chunk_constant;
    // With every id of the span replaced (a model of one type), `every_replaced` reads no role.
    // With sums_from_terms, the range of ids that each part of a chunk's terms meets.
    std::vector<std::vector<IdsOfPart>> part_ids(sums_from_terms ? chunks : 0);
    // With sums_from_runs, the runs of each chunk's terms.
    std::vector<RowRuns> row_runs(sums_from_runs ? chunks : 0);
    auto scan_chunk = [&](std::uint64_t chunk, auto fused, auto with_slots, auto every_replaced,
                          auto from_terms) LIBVEK_FLATTEN {
        constexpr bool Fused = decltype(fused)::value;
        constexpr bool Ranked = decltype(with_slots)::value;
        constexpr bool Every = decltype(every_replaced)::value;
        // Where the owners of the buckets read the linear terms' contributions: scattered by the
        // pass (0), or read again from the terms, by parts (1) or by runs of rows (2).
        constexpr int Source = decltype(from_terms)::value;
        constexpr bool FromTerms = Source != 0;
        constexpr bool ByParts = Source == 1;
        constexpr bool ByRuns = Source == 2;
        static_assert(!FromTerms || (Every && !Fused));
        const QuadTermExpansion terms_of = expansion;
        const IndexType first_id = low;
        const IndexType marker = M;
        std::uint64_t* needed = needs.data() + chunk * words;
        IndexType* slot = slots.data();
        // Each term needs at most two ids, and each id is listed once: every need writes the slot
        // after the list, which grows without a branch per need.
        MiPodVector<IndexType>& list = lists[chunk];
        const std::uint64_t first = chunk_begin(chunk);
        const std::uint64_t last = chunk_begin(chunk + 1);
        list.resize(std::min<std::uint64_t>(span, 2 * (last - first)) + 1);
        IndexType* listed_ids = list.data();
        std::uint64_t listed = 0;
        bool in_run = true;
        IndexType run_first = 0;
        // A term map's chunk on the pool opens with OpeningTerms terms whose ids may come out of
        // turn: the run then widens to cover them, `out_of_turn` set and `opening_high` the
        // highest id that widened it upwards (or the run's first id before any widening).
        bool opening = !Fused && !by_rows;
        bool out_of_turn = false;
        IndexType opening_high = 0;
        std::uint64_t run_written = 0;
        std::uint8_t met = 0;
        IdsOfPart part;
        part.first_product = first;
        std::uint64_t part_end = first + IdsOfPart::Terms;
        std::vector<IdsOfPart>* parts = ByParts ? &part_ids[chunk] : nullptr;
        if constexpr (ByParts) parts->reserve((last - first) / IdsOfPart::Terms + 1);
        RowRuns* runs = ByRuns ? &row_runs[chunk] : nullptr;
        if constexpr (ByRuns) runs->Prepare(last - first, buckets, marker);
        // The role of an id a term uses; for a replaced one, its need (and, ranked, its slot).
        auto see = [&](IndexType id, bool& replaced) {
            if constexpr (ByParts) part.Meet(id);
            const ChangeRole id_role = Every ? ChangeRole::Replaced : terms_of.RoleOf(id);
            met |= RoleBit(id_role);
            replaced = id_role == ChangeRole::Replaced;
            const IndexType k = id - first_id;
            // Unranked, an id is given as its offset, which the pool's keys hold.
            IndexType given = Ranked ? 0 : k;
            if (!replaced) return given;
            if constexpr (Ranked) {
                listed_ids[listed] = id;
                const IndexType s = slot[k];
                const bool fresh = s == NoSlot;
                given = fresh ? static_cast<IndexType>(listed) : s;
                slot[k] = given;
                listed += fresh;
            } else {
                // While the ids needed are a run, an id is needed already when it lies in it, and
                // first needed when it extends it.
                if (in_run) [[likely]] {
                    if (std::uint64_t{id - run_first} < listed) return given;
                    if (id == run_first + listed || listed == 0) {
                        run_first = listed == 0 ? id : run_first;
                        ++listed;
                        return given;
                    }
                    if (opening) {
                        if (!out_of_turn) opening_high = run_first;
                        out_of_turn = true;
                        if (id > run_first) {
                            opening_high = id;
                            listed = std::uint64_t{id - run_first} + 1;
                        } else {
                            listed += run_first - id;
                            run_first = id;
                        }
                        return given;
                    }
                    WriteOutNeedRun(run_first, listed, first_id, listed_ids, needed, words, run_written);
                    in_run = false;
                }
                listed_ids[listed] = id;
                std::uint64_t& bits = needed[k / 64];
                const std::uint64_t bit = std::uint64_t{1} << (k % 64);
                listed += (bits & bit) == 0;
                bits |= bit;
            }
            return given;
        };
        std::uint64_t kept = 0;
        std::uint64_t* keys = ranked_keys.data();
        double* key_values = ranked_values.data();
        std::uint64_t* chunk_keys = keys_on_pool ? pool_keys.data() + first : nullptr;
        double* chunk_values = keys_on_pool ? pool_values.data() + first : nullptr;
        // Whether every product written over its ids gives back its part of the constant.
        bool reads_back = true;
        auto product = [&](double value, IndexType slot_r, IndexType slot_c) {
            const std::uint64_t outside = !(std::fabs(value) <= ZeroTolerance);
            if (Ranked && keys_by_scan) {
                keys[kept] = PackKey(std::min(slot_r, slot_c), std::max(slot_r, slot_c));
                key_values[kept] = value;
            }
            if (!Fused && keys_on_pool) {
                // Over the ids of a term of the map, the row's is the smaller.
                chunk_keys[kept] = PackKey(slot_r, slot_c);
                chunk_values[kept] = value;
                reads_back = reads_back & (std::fabs(value) < MostReadBackValue);
            }
            kept += outside;
        };
        double* id_sums = sums.data();
        std::uint8_t* id_held = held.data();
        const IdBuckets bucket_of = id_buckets;
        if constexpr (!Fused && !FromTerms) scattered[chunk].Prepare(2 * (last - first), buckets);
        std::optional<ScatteredLinear::Writer> scatter;
        if constexpr (!Fused && !FromTerms) scatter.emplace(scattered[chunk]);
        // What a term adds to id's linear term, where the owner of id's bucket would not read it.
        auto add_linear = [&](IndexType id, double value, bool read_by_its_owner) {
            if constexpr (Fused) {
                MergeInto(id_sums[id - first_id], id_held[id - first_id], value);
            } else if (!FromTerms && !read_by_its_owner) {
                scatter->Add(bucket_of.Of(id - first_id), id, value);
            }
        };
        double sum = constant_sum;
        std::uint8_t sum_held = constant_held;
        // On the pool, each term writes what it adds to the constant at its place, or zero.
        double* constant_at = Fused ? nullptr : constant_parts.data();
        double* this_term = nullptr;
        const bool parts_by_term = !constant_from_products && !constant_from_form;
        std::vector<ConstantOfTerm>* others = constant_from_products ? &other_constants[chunk] : nullptr;
        // Room for a part per term, only the pages of those written faulted in: grown by doubling,
        // the list of a chunk of linear terms was copied about twice over.
        if (others != nullptr) others->reserve(last - first);
        auto begin_term = [&](std::uint64_t t) {
            if constexpr (ByParts) {
                if (t == part_end) [[unlikely]] {
                    part.products_only = first + kept - part.first_product == IdsOfPart::Terms;
                    parts->push_back(std::exchange(part, IdsOfPart{}));
                    part.first_product = first + kept;
                    part_end += IdsOfPart::Terms;
                }
            }
            if constexpr (!Fused) {
                if (parts_by_term) {
                    this_term = constant_at + t;
                    *this_term = 0.0;
                }
            }
        };
        double plain_sum = 0.0;
        bool plain_outside = true;
        bool plain_any = false;
        // What a term adds to the constant; `of_product` for a product's part, which the
        // constant's task may read back from the product.
        auto add_constant_of = [&](double value, bool of_product) LIBVEK_FLATTEN {
            if constexpr (Fused) {
                MergeInto(sum, sum_held, value);
            } else if (!constant_from_form) {
                if (parts_by_term) {
                    *this_term = value;
                } else if (!of_product && others != nullptr) {
                    others->push_back(ConstantOfTerm{kept, value});
                }
                plain_sum += value;
                plain_outside = plain_outside & !(std::fabs(value) <= ZeroTolerance) & !(std::fabs(plain_sum) <= ZeroTolerance);
                plain_any = true;
            }
        };
        auto add_constant = [&](double value) { add_constant_of(value, false); };
        auto add_product_constant = [&](double value) { add_constant_of(value, true); };
        auto linear_term = [&](IndexType c, double v) {
            if (c == marker) {
                add_constant(v);
                return;
            }
            bool rc = false;
            see(c, rc);
            terms_of.ExpandLinear(v, rc, [&](double value) { add_linear(c, value, by_rows); }, add_constant);
        };
        if (by_rows) {
            // A row's id is needed at its first term and merges what the row adds to it in a
            // register; its columns follow.
            const IndexType* columns = form->column_variables.data();
            const double* values = form->values.data();
            terms.ForRows(first, last, [&](IndexType r, std::uint64_t begin, std::uint64_t end) {
                if (r == marker) {
                    for (std::uint64_t k = begin; k < end; ++k) {
                        begin_term(k);
                        linear_term(columns[k], values[k]);
                    }
                    return;
                }
                bool rr = false;
                const IndexType slot_r = see(r, rr);
                // Only a single chunk reads the sums as it goes.
                double row_sum = Fused ? id_sums[r - first_id] : 0.0;
                std::uint8_t row_held = Fused ? id_held[r - first_id] : std::uint8_t{0};
                const std::uint64_t row_bucket = bucket_of.Of(r - first_id);
                for (std::uint64_t k = begin; k < end; ++k) {
                    begin_term(k);
                    const IndexType c = columns[k];
                    bool rc = false;
                    const IndexType slot_c = see(c, rc);
                    terms_of.ExpandProduct(
                        values[k], rr, rc, [&](double value) { product(value, slot_r, slot_c); },
                        [&](double value) {
                            if constexpr (Fused) MergeInto(row_sum, row_held, value);
                        },
                        [&](double value) { add_linear(c, value, bucket_of.Of(c - first_id) == row_bucket); },
                        add_product_constant);
                }
                if constexpr (Fused) {
                    id_sums[r - first_id] = row_sum;
                    id_held[r - first_id] = row_held;
                }
            });
        } else {
            // Read up to the first id past the marker, which only a guessed range can leave.
            bool fits = true;
            auto read_term = [&](std::uint64_t t, IndexType r, IndexType c, double v) {
                begin_term(t);
                if constexpr (ByRuns) {
                    if (c == marker) {
                        runs->Skip(t, first + kept);
                    } else {
                        runs->Meet(t, first + kept, r, c, bucket_of.Of(c - first_id));
                    }
                    if (!(std::fabs(v) < MostReadBackValue)) [[unlikely]]
                        runs->GiveUp();
                }
                if (r == marker) {
                    linear_term(c, v);
                    return;
                }
                bool rr = false;
                bool rc = false;
                const IndexType slot_r = see(r, rr);
                const IndexType slot_c = see(c, rc);
                terms_of.ExpandProduct(
                    v, rr, rc, [&](double value) { product(value, slot_r, slot_c); },
                    [&](double value) { add_linear(r, value, false); }, [&](double value) { add_linear(c, value, false); },
                    add_product_constant);
            };
            const std::uint64_t opening_end = std::min(last, first + (opening ? OpeningTerms : 0));
            std::uint64_t read = terms.ForEntries<true>(first, opening_end, fits, read_term);
            opening = false;
            if (out_of_turn) {
                // The run covers the ids of the opening only if they fill it: they are read again
                // for their list, in the order they were first needed, and their set.
                std::fill(needed, needed + words, std::uint64_t{0});
                std::uint64_t distinct = 0;
                auto need = [&](IndexType id) {
                    if (id == marker || (!Every && terms_of.RoleOf(id) != ChangeRole::Replaced)) return;
                    const IndexType k = id - first_id;
                    std::uint64_t& bits = needed[k / 64];
                    const std::uint64_t bit = std::uint64_t{1} << (k % 64);
                    listed_ids[distinct] = id;
                    distinct += (bits & bit) == 0;
                    bits |= bit;
                };
                bool opening_fits = true;
                terms.ForEntries<true>(first, read, opening_fits, [&](std::uint64_t, IndexType r, IndexType c, double) {
                    need(r);
                    need(c);
                });
                if (distinct == listed) {
                    run_written = distinct;
                } else {
                    in_run = false;
                    listed = distinct;
                }
            }
            if (read == opening_end && opening_end < last) read = terms.ForEntries<true>(opening_end, last, fits, read_term);
            confirmed[chunk] = fits && read == last;
        }
        if constexpr (ByParts) {
            part.products_only = first + kept - part.first_product == last - (part_end - IdsOfPart::Terms);
            parts->push_back(part);
        }
        if constexpr (ByRuns) runs->End(last, first + kept);
        if constexpr (!Fused && !FromTerms) scatter->Close();
        list.resize(listed);
        if constexpr (!Ranked)
            need_runs[chunk] = FirstNeedRun{run_first, listed, in_run, run_written, out_of_turn ? opening_high : run_first};
        kept_products[chunk] = kept;
        if (constant_from_products) constant_reads_back[chunk] = reads_back;
        roles_met[chunk] = met;
        if constexpr (Fused) {
            constant_sum = sum;
            constant_held = sum_held;
        } else if (chunk == 0) {
            first_chunk_constant = PlainConstant{plain_sum, plain_outside, plain_any};
        }
    };
    // An unchecked reader has every id of its range replaced: only this scan checks its terms.
    assert(!terms.unchecked || (ranked && roles_in_span == RoleBit(ChangeRole::Replaced)));
    // Set when each listed id holds its sum and no other id does, as the plain sums leave them;
    // `held` is then left unmarked, since the list says the same.
    bool every_listed_held = false;
    // Set when the fused scan's needs stayed a run: scan_run_first + s, s < scan_listed.
    bool scan_run = false;
    IndexType scan_run_first = 0;
    std::uint64_t scan_listed = 0;
    // A term map that starts with linear terms and whose needs may run up (a linear objective met in
    // ascending id) has the scan write its linear terms where the result keeps them: with every term
    // such, no sum is written and none is copied.
    MiVector<IndexType> linear_columns;
    MiVector<double> linear_values;
    bool linear_written = false;
    // Set when the scan has seen every value of such a result finite.
    bool linear_finite = false;
    if (every_replaced_scan) {
        MiPodVector<IndexType>& list = lists[0];
        list.resize(span);
        EveryReplacedScan scan{slots.data(), list.data(), 0, sums.data(), ranked_keys.data(), ranked_values.data()};
        if (scan_tries_run && !by_rows && T != 0 && terms.entries[0].first.size() <= 1) {
            linear_columns.resize(T + 1);
            linear_values.resize(T + 1);
            scan.linear_columns = linear_columns.data();
            scan.linear_values = linear_values.data();
            scan.column_base = static_cast<IndexType>(allocator.records.size());
        }
        auto scan_terms = [&](auto fixed) {
            if (scan_tries_run)
                return keys_by_scan ? ScanEveryReplaced<true, true>(terms, fixed, scan)
                                    : ScanEveryReplaced<false, true>(terms, fixed, scan);
            return keys_by_scan ? ScanEveryReplaced<true, false>(terms, fixed, scan)
                                : ScanEveryReplaced<false, false>(terms, fixed, scan);
        };
        const bool plain = from == VariableType::Ising ? scan_terms(FixedSubsetCoefficient<true>{})
                                                       : scan_terms(FixedSubsetCoefficient<false>{});
        if (!scan.fits) return std::nullopt;
        if (!scan.within)
            return ChangeQuadratic(p, from, to, partners, images, factor, constant, coefficient, known_ids, false);
        list.resize(scan.listed);
        linear_written = scan.linear_written && plain;
        linear_finite = linear_written && scan.linear_finite;
        if (!linear_written) {
            Release(linear_columns);
            Release(linear_values);
        }
        scan_run = scan.run && scan.listed > 0;
        scan_run_first = scan.run_first;
        scan_listed = scan.listed;
        kept_products[0] = scan.kept;
        roles_met[0] = scan.listed > 0 ? RoleBit(ChangeRole::Replaced) : 0;
        if (plain) {
            // Each listed id took a value outside the band and kept its sum outside it, and every
            // term adds to the constant: the list is what `held` would mark, so nothing reads it.
            constant_sum = scan.constant_sum;
            constant_held = 1;
            every_listed_held = true;
        } else {
            std::fill(sums.begin(), sums.end(), 0.0);
            ZeroFilled(held, span);
            terms.ForRange(0, T, [&](std::uint64_t, IndexType r, IndexType c, double v) {
                expansion.Expand(
                    r, c, v, Ignore, [&](IndexType id, double value) { MergeInto(sums[id - low], held[id - low], value); },
                    [&](double value) { MergeInto(constant_sum, constant_held, value); });
            });
        }
    } else if (ranked) {
        scan_chunk(0, std::true_type{}, std::true_type{}, std::false_type{}, std::false_type{});
    } else if (chunks == 1) {
        scan_chunk(0, std::true_type{}, std::false_type{}, std::false_type{}, std::false_type{});
    } else {
        ParallelFor<std::uint64_t>(0, chunks, chunks, [&](std::uint64_t first, std::uint64_t last) {
            for (std::uint64_t chunk = first; chunk < last; ++chunk) {
                if (sums_from_terms) {
                    scan_chunk(chunk, std::false_type{}, std::false_type{}, std::true_type{}, std::true_type{});
                } else if (sums_from_runs) {
                    scan_chunk(chunk, std::false_type{}, std::false_type{}, std::true_type{},
                               std::integral_constant<int, 2>{});
                } else if (roles_in_span == RoleBit(ChangeRole::Replaced)) {
                    scan_chunk(chunk, std::false_type{}, std::false_type{}, std::true_type{}, std::false_type{});
                } else {
                    scan_chunk(chunk, std::false_type{}, std::false_type{}, std::false_type{}, std::false_type{});
                }
            }
        });
    }
    // Nothing is changed yet: a guessed range that some term leaves, or a term the change cannot
    // take, sends the conversion back to its planning.
    if (guessed && std::find(confirmed.begin(), confirmed.end(), 0) != confirmed.end()) throw UnconfirmedObjectiveGuess{};
    std::uint8_t met = 0;
    for (const std::uint8_t part : roles_met) met |= part;
    if ((met & RoleBit(ChangeRole::Refused)) != 0) return std::nullopt;
    // What the terms [first, last) of a term map of one type add to the linear terms, in storage
    // order, as the scan expands them: f(id, value).
    auto contributions = [&](std::uint64_t first, std::uint64_t last, auto&& f) LIBVEK_FLATTEN {
        const QuadTermExpansion terms_of = expansion;
        const IndexType marker = M;
        terms.ForRange(first, last, [&](std::uint64_t, IndexType r, IndexType c, double v) {
            if (r == marker) {
                if (c != marker) f(c, terms_of.coefficient(v, 1, 1));
                return;
            }
            const double value = terms_of.coefficient(v, 2, 1);
            f(r, value);
            f(c, value);
        });
    };
    // The contributions scattered by chunk after the scan, as the scan would have, where the
    // owners would read too many terms again.
    auto scatter_after_scan = [&] {
        ParallelFor<std::uint64_t>(0, chunks, chunks, [&](std::uint64_t first, std::uint64_t last) {
            const IdBuckets bucket_of = id_buckets;
            for (std::uint64_t chunk = first; chunk < last; ++chunk) {
                scattered[chunk].Prepare(2 * (chunk_begin(chunk + 1) - chunk_begin(chunk)), buckets);
                ScatteredLinear::Writer scatter(scattered[chunk]);
                contributions(chunk_begin(chunk), chunk_begin(chunk + 1), [&](IndexType id, double value) {
                    scatter.Add(bucket_of.Of(id - low), id, value);
                });
                scatter.Close();
            }
        });
    };
    if (sums_from_runs && !std::all_of(row_runs.begin(), row_runs.end(), [](const RowRuns& runs) { return runs.Fits(); })) {
        // Runs shorter than the terms probed showed.
        sums_from_runs = false;
        Release(row_runs);
        scatter_after_scan();
    }
    if (sums_from_terms) {
        // Each part is read again by the owner of every bucket its ids reach: where that would read
        // the terms more than twice in all (ids that spread out past the terms probed), the
        // contributions are scattered by chunk after all.
        std::uint64_t read_again = 0;
        for (std::uint64_t chunk = 0; chunk < chunks; ++chunk) {
            const std::vector<IdsOfPart>& parts = part_ids[chunk];
            for (std::size_t j = 0; j < parts.size(); ++j) {
                if (parts[j].Empty()) continue;
                const std::uint64_t first = chunk_begin(chunk) + j * IdsOfPart::Terms;
                const std::uint64_t n = std::min(chunk_begin(chunk + 1), first + IdsOfPart::Terms) - first;
                read_again += (id_buckets.Of(parts[j].high - low) - id_buckets.Of(parts[j].low - low) + 1) * n;
            }
        }
        if (read_again > 2 * T) {
            sums_from_terms = false;
            Release(part_ids);
            scatter_after_scan();
        }
    }
    // Kept ids that no term uses take no place in the result.
    const bool kept_met = (met & RoleBit(ChangeRole::Kept)) != 0;
    std::uint64_t products = 0;
    for (const std::uint64_t part : kept_products) products += part;
    expansion.every_replaced = by_need;

    // The order of first needs is the run of ids need_low + k, k < need_count, when every chunk's
    // needs were a run and each run starts among the ids needed before it (ids met in ascending
    // order): no list is then joined. Otherwise the chunks whose needs stayed a run write them out.
    bool order_run = !ranked || scan_run;
    IndexType need_low = scan_run ? scan_run_first : 0;
    std::uint64_t need_count = scan_run ? scan_listed : 0;
    if (!ranked) {
        std::uint64_t need_end = 0;
        for (const FirstNeedRun& run : need_runs) {
            if (!run.whole) {
                order_run = false;
                break;
            }
            if (run.count == 0) continue;
            if (need_count == 0) {
                if (run.opening_high != run.first) {
                    order_run = false;
                    break;
                }
                need_low = run.first;
            } else if (run.first < need_low || run.opening_high > need_end) {
                order_run = false;
                break;
            }
            need_end = std::max<std::uint64_t>(need_end, std::uint64_t{run.first} + run.count);
            need_count = need_end - need_low;
        }
        if (!order_run) {
            ParallelFor<std::uint64_t>(0, chunks, chunks, [&](std::uint64_t first, std::uint64_t last) {
                for (std::uint64_t chunk = first; chunk < last; ++chunk) {
                    const FirstNeedRun& run = need_runs[chunk];
                    if (run.whole)
                        WriteOutNeedRun(run.first, run.count, low, lists[chunk].data(), needs.data() + chunk * words,
                                        words, run.written);
                }
            });
        }
    }
    const auto first_made = static_cast<IndexType>(allocator.records.size());
    // On the pool, with the ids needed in ascending order and each partner made for its id, the
    // linear terms are the sums of the run in its order: the owners of the buckets merge them in
    // their places in the result and write their ids there, and no pass writes them afterwards
    // (unless a sum fell into the zero band, when they are moved out and written as otherwise).
    bool linear_in_result = order_run && by_need && chunks > 1;
    // On the calling thread, with the ids needed in ascending order and every sum held, the sums of
    // the run are the linear terms in their order: they are copied as they stand, and no list of
    // the run is written.
    const bool linear_by_slot = scan_run && every_listed_held;
    auto changed = std::make_shared<QuadCsr>();
    if (linear_written) {
        changed->column_variables = std::move(linear_columns);
        changed->values = std::move(linear_values);
    }
    // The sums by id from sums_first, sums_count of them (and whether each is held).
    double* sums_at = sums.data();
    std::uint8_t* held_at = held.data();
    IndexType sums_first = low;
    std::uint64_t sums_count = span;
    if (linear_in_result) {
        changed->column_variables.resize(products + need_count + 1);
        changed->values.resize(products + need_count + 1);
        held.resize(need_count);
        sums_at = changed->values.data() + products;
        held_at = held.data();
        sums_first = need_low;
        sums_count = need_count;
    } else if (chunks > 1) {
        sums.resize(span);
        held.resize(span);
        sums_at = sums.data();
        held_at = held.data();
    }
    std::uint64_t linear = 0;

    // Set when every linear term the result holds is known finite, as the copy of a run's sums on
    // the calling thread finds it; with the products and the constant known finite too, the result
    // is marked so that its check reads no value.
    bool linear_seen_finite = false;
    // Set when every product the result holds is known finite before it is placed.
    bool products_known_finite = false;
    if (chunks > 1) {
        std::vector<std::uint64_t> held_in_bucket(buckets, 0);
        // Whether every sum a bucket's owner holds is finite, found as it counts them.
        std::vector<std::uint8_t> finite_in_bucket(buckets, 0);
        // What was scattered into a bucket comes from terms before those of the rows its owner
        // reads, and a form's linear terms come last. The owner zeroes its sums first, and counts
        // those it holds at the end.
        auto sum_bucket = [&](std::uint64_t b) LIBVEK_FLATTEN {
            const QuadTermExpansion terms_of = expansion;
            const IndexType first_id = sums_first;
            double* id_sums = sums_at;
            std::uint8_t* id_held = held_at;
            const std::uint64_t own_low = std::max<std::uint64_t>(std::uint64_t{low} + id_buckets.Low(b), first_id);
            const std::uint64_t own_high = std::max(
                own_low, std::min<std::uint64_t>(std::uint64_t{low} + id_buckets.Low(b + 1), std::uint64_t{first_id} + sums_count));
            // The owner's sums and marks, zeroed before each read of its contributions.
            auto clear_own = [&] {
                std::fill(id_sums + (own_low - first_id), id_sums + (own_high - first_id), 0.0);
                std::fill(id_held + (own_low - first_id), id_held + (own_high - first_id), std::uint8_t{0});
            };
            clear_own();
            auto merge = [&](IndexType id, double value) {
                MergeInto(id_sums[id - first_id], id_held[id - first_id], value);
            };
            auto finish = [&] {
                std::uint64_t count = 0;
                std::uint64_t not_finite = 0;
                for (std::uint64_t k = own_low - first_id; k < own_high - first_id; ++k) {
                    count += id_held[k];
                    not_finite |= NotFiniteBit(id_sums[k]);
                }
                held_in_bucket[b] = count;
                finite_in_bucket[b] = not_finite == 0;
                if (!linear_in_result) return;
                IndexType* columns = changed->column_variables.data() + products;
                const IndexType base = first_made;
                for (std::uint64_t k = own_low - first_id; k < own_high - first_id; ++k)
                    columns[k] = base + static_cast<IndexType>(k);
            };
            // The contributions are added as plain running sums, each id marked held, noting whether
            // a value or a running sum met the zero band, and only then is the bucket merged again
            // one value at a time (a plain sum is the merge's whenever the merge keeps to its
            // common branch).
            bool inside = false;
            auto add_plain = [&](IndexType id, double value) {
                double& sum = id_sums[id - first_id];
                sum += value;
                id_held[id - first_id] = 1;
                inside = inside | (std::fabs(value) <= ZeroTolerance) | (std::fabs(sum) <= ZeroTolerance);
            };
            if (!by_rows) {
                // A term map's contributions are all scattered, or read again from the parts of
                // the terms whose ids reach the bucket.
                // Parts read from their products, where the scan wrote them, until a product's
                // value does not read back.
                bool parts_from_products = keys_on_pool;
                bool products_read_back = true;
                // f(id, value) for each contribution in order; row_run(id, values, first, last,
                // scale) for the contributions values[k] * scale, k in [first, last), of a row's
                // run to its own id, one after another.
                auto for_each_contribution = [&](auto&& f, auto&& row_run) LIBVEK_FLATTEN {
                    const std::uint64_t bucket_low = std::uint64_t{low} + id_buckets.Low(b);
                    const std::uint64_t bucket_high = std::uint64_t{low} + id_buckets.Low(b + 1);
                    if (sums_from_runs) {
                        // A product's linear part is its product's value times a power of two
                        // (bit for bit, below MostReadBackValue), and a product that the scan
                        // left out lies in the zero band, as then does its linear part, which
                        // the merge skips. A run of a row in the bucket adds to it at every
                        // product, before what its columns in the bucket take (other ids, so the
                        // order of each id's terms is kept).
                        const IndexType marker = M;
                        const IndexType first_offset = low;
                        const double to_linear = expansion.coefficient(1.0, 2, 1) / expansion.coefficient(1.0, 2, 2);
                        assert(std::fabs(to_linear) <= 1.0);
                        const double to_single = expansion.coefficient(1.0, 1, 1);
                        const std::uint64_t* keys = pool_keys.data();
                        const double* values = pool_values.data();
                        const std::uint64_t run_end = buckets;
                        for (const RowRuns& runs : row_runs) {
                            runs.ForEach([&](IndexType row, const std::uint64_t* cuts) {
                                if (row == marker) {
                                    terms.ForRange(cuts[b], cuts[b + 1], [&](std::uint64_t, IndexType, IndexType c, double v) {
                                        f(c, v * to_single);
                                    });
                                    return;
                                }
                                if (row >= bucket_low && row < bucket_high) row_run(row, values, cuts[0], cuts[run_end], to_linear);
                                const std::uint64_t own_end = cuts[b + 1];
                                for (std::uint64_t k = cuts[b]; k < own_end; ++k)
                                    f(first_offset + static_cast<IndexType>(keys[k]), values[k] * to_linear);
                            });
                        }
                        return;
                    }
                    if (!sums_from_terms) {
                        for (const ScatteredLinear& chunk_part : scattered) chunk_part.ForEach(b, f);
                        return;
                    }
                    // A part of products alone is read from its products, 16 bytes a product where
                    // its terms take 32 and a branch on their length: a product's linear parts are
                    // its value times a power of two, bit for bit, as for the runs above, unless
                    // the value overflowed (from Ising, four times the term's), which reads the
                    // bucket's parts from their terms again.
                    const double to_linear = expansion.coefficient(1.0, 2, 1) / expansion.coefficient(1.0, 2, 2);
                    assert(std::fabs(to_linear) <= 1.0);
                    const std::uint64_t* keys = pool_keys.data();
                    const double* values = pool_values.data();
                    const IndexType first_offset = low;
                    for (std::uint64_t chunk = 0; chunk < chunks; ++chunk) {
                        const std::vector<IdsOfPart>& parts = part_ids[chunk];
                        for (std::size_t j = 0; j < parts.size(); ++j) {
                            if (parts[j].Empty() || parts[j].low >= bucket_high || parts[j].high < bucket_low) continue;
                            if (parts_from_products && parts[j].products_only) {
                                const std::uint64_t end = j + 1 < parts.size() ? parts[j + 1].first_product
                                                                               : chunk_begin(chunk) + kept_products[chunk];
                                // A part within the bucket (the common case) reads no bounds.
                                auto read = [&](auto within) {
                                    bool finite = true;
                                    for (std::uint64_t k = parts[j].first_product; k < end; ++k) {
                                        const IndexType r = first_offset + static_cast<IndexType>(keys[k] >> 32);
                                        const IndexType c = first_offset + static_cast<IndexType>(keys[k]);
                                        finite = finite & (std::fabs(values[k]) <= std::numeric_limits<double>::max());
                                        const double value = values[k] * to_linear;
                                        if (decltype(within)::value || (r >= bucket_low && r < bucket_high)) f(r, value);
                                        if (decltype(within)::value || (c >= bucket_low && c < bucket_high)) f(c, value);
                                    }
                                    products_read_back = products_read_back && finite;
                                };
                                if (parts[j].low >= bucket_low && parts[j].high < bucket_high) {
                                    read(std::true_type{});
                                } else {
                                    read(std::false_type{});
                                }
                                continue;
                            }
                            const std::uint64_t first = chunk_begin(chunk) + j * IdsOfPart::Terms;
                            contributions(first, std::min(chunk_begin(chunk + 1), first + IdsOfPart::Terms),
                                          [&](IndexType id, double value) {
                                              if (id >= bucket_low && id < bucket_high) f(id, value);
                                          });
                        }
                    }
                };
                // A row's run adds to one sum: held in a register over the run, the same additions
                // in the same order, where a store of the sum and of its mark per product (the
                // mark may alias the sum) made each addition wait on the one before through memory.
                auto add_plain_run = [&](IndexType id, const double* run_values, std::uint64_t first, std::uint64_t last,
                                         double scale) {
                    if (first >= last) return;
                    double sum = id_sums[id - first_id];
                    bool met_band = false;
                    for (std::uint64_t k = first; k < last; ++k) {
                        const double value = run_values[k] * scale;
                        sum += value;
                        met_band = met_band | (std::fabs(value) <= ZeroTolerance) | (std::fabs(sum) <= ZeroTolerance);
                    }
                    id_sums[id - first_id] = sum;
                    id_held[id - first_id] = 1;
                    inside = inside | met_band;
                };
                auto merge_run = [&](IndexType id, const double* run_values, std::uint64_t first, std::uint64_t last,
                                     double scale) {
                    for (std::uint64_t k = first; k < last; ++k) merge(id, run_values[k] * scale);
                };
                for_each_contribution(add_plain, add_plain_run);
                if (!products_read_back) {
                    clear_own();
                    inside = false;
                    parts_from_products = false;
                    products_read_back = true;
                    for_each_contribution(add_plain, add_plain_run);
                }
                if (inside) {
                    clear_own();
                    for_each_contribution(merge, merge_run);
                }
                finish();
                return;
            }
            // A form's: what was scattered into the bucket, then what the rows the owner reads add
            // to its ids, then the form's linear terms.
            const auto lo = static_cast<IndexType>(low + id_buckets.Low(b));
            const auto hi = static_cast<IndexType>(std::min<std::uint64_t>(terms.high, low + id_buckets.Low(b + 1)));
            const IndexType* row_ids = form->row_variables.data();
            const std::uint64_t* offsets = form->row_offsets.data();
            const std::size_t rows = form->row_variables.size() - 1;
            const auto row_first = static_cast<std::size_t>(std::lower_bound(row_ids, row_ids + rows, lo) - row_ids);
            const auto row_last = static_cast<std::size_t>(std::lower_bound(row_ids, row_ids + rows, hi) - row_ids);
            const IndexType* columns = form->column_variables.data();
            const IndexType* linear_first = columns + form->LinearBegin();
            const IndexType* linear_last = columns + form->LinearEnd();
            const auto linear_begin = static_cast<std::uint64_t>(std::lower_bound(linear_first, linear_last, lo) - columns);
            const auto linear_end = static_cast<std::uint64_t>(std::lower_bound(linear_first, linear_last, hi) - columns);
            auto for_each_contribution = [&](auto&& f) LIBVEK_FLATTEN {
                for (const ScatteredLinear& chunk_part : scattered) chunk_part.ForEach(b, f);
                auto read_terms = [&](std::uint64_t first, std::uint64_t last) {
                    terms.ForRange(first, last, [&](std::uint64_t, IndexType r, IndexType c, double v) {
                        terms_of.Expand(
                            r, c, v, Ignore,
                            [&](IndexType id, double value) {
                                if (id < hi) f(id, value);
                            },
                            Ignore);
                    });
                };
                read_terms(offsets[row_first], offsets[row_last]);
                read_terms(linear_begin, linear_end);
            };
            // The plain sums hold a row's own sum in a register through the row: no other term adds
            // to its id meanwhile (its columns lie above it, and the rows before it are read).
            auto add_plain_by_rows = [&](auto every_replaced) LIBVEK_FLATTEN {
                constexpr bool Every = decltype(every_replaced)::value;
                auto replaced = [&](IndexType id) { return Every || terms_of.Replaced(id); };
                for (const ScatteredLinear& chunk_part : scattered) chunk_part.ForEach(b, add_plain);
                const IndexType* form_columns = columns;
                const double* form_values = form->values.data();
                const IndexType first_sum = first_id;
                const IndexType end_id = hi;
                bool met_band = false;
                for (std::size_t i = row_first; i < row_last; ++i) {
                    const IndexType r = row_ids[i];
                    const bool rr = replaced(r);
                    double row_run = id_sums[r - first_sum];
                    bool row_added = false;
                    for (std::uint64_t k = offsets[i]; k < offsets[i + 1]; ++k) {
                        const IndexType c = form_columns[k];
                        terms_of.ExpandProduct(
                            form_values[k], rr, replaced(c), Ignore,
                            [&](double value) {
                                row_run += value;
                                row_added = true;
                                met_band = met_band | (std::fabs(value) <= ZeroTolerance) |
                                           (std::fabs(row_run) <= ZeroTolerance);
                            },
                            [&](double value) {
                                if (c < end_id) add_plain(c, value);
                            },
                            Ignore);
                    }
                    if (row_added) {
                        id_sums[r - first_sum] = row_run;
                        id_held[r - first_sum] = 1;
                    }
                }
                inside = inside | met_band;
                terms.ForRange(linear_begin, linear_end, [&](std::uint64_t, IndexType r, IndexType c, double v) {
                    terms_of.Expand(r, c, v, Ignore, add_plain, Ignore);
                });
            };
            if (terms_of.every_replaced) {
                add_plain_by_rows(std::true_type{});
            } else {
                add_plain_by_rows(std::false_type{});
            }
            if (inside) {
                clear_own();
                for_each_contribution(merge);
            }
            finish();
        };
        // Set when the constant's task read every product of a form and found each finite.
        bool form_products_finite = false;
        auto sum_constant = [&] {
            double sum = 0.0;
            std::uint8_t sum_held = 0;
            std::uint64_t from = 0;
            std::uint64_t from_chunk = 0;
            if (first_chunk_constant.outside_band && !constant_from_form) {
                sum = first_chunk_constant.sum;
                sum_held = first_chunk_constant.any;
                from = chunk_begin(1);
                from_chunk = 1;
            }
            if (constant_from_form) {
                const IndexType* columns = form->column_variables.data();
                const double* values = form->values.data();
                const IndexType marker = M;
                const double product_factor = expansion.coefficient(1.0, 2, 0);
                const double linear_factor = expansion.coefficient(1.0, 1, 0);
                // Each product of the result is its value times this: the task, whose pace its chain
                // of additions sets, also tells whether they are all finite.
                const double product_scale = expansion.coefficient(1.0, 2, 2);
                std::uint64_t not_finite = 0;
                // The no-variable row comes last.
                const std::uint64_t products_end = form->row_offsets[form->row_variables.size() - 1];
                MergeRun(sum, sum_held, from, products_end, [&](std::uint64_t t) {
                    not_finite |= NotFiniteBit(values[t] * product_scale);
                    return values[t] * product_factor;
                });
                form_products_finite = from == 0 && not_finite == 0;
                MergeRun(sum, sum_held, std::max(from, products_end), T, [&](std::uint64_t t) {
                    return columns[t] == marker ? values[t] : values[t] * linear_factor;
                });
            } else if (!constant_from_products) {
                const double* parts = constant_parts.data();
                MergeRun(sum, sum_held, from, T, [&](std::uint64_t t) { return parts[t]; });
            } else {
                // Each chunk's kept products, its other terms' parts at their places among them.
                const double to_constant = expansion.coefficient(1.0, 2, 0) / expansion.coefficient(1.0, 2, 2);
                const double* values = pool_values.data();
                auto product_part = [&](std::uint64_t k) { return values[k] * to_constant; };
                for (std::uint64_t chunk = from_chunk; chunk < chunks; ++chunk) {
                    const std::uint64_t begin = chunk_begin(chunk);
                    if (constant_reads_back[chunk] == 0) {
                        terms.ForRange(begin, chunk_begin(chunk + 1), [&](std::uint64_t, IndexType r, IndexType c, double v) {
                            expansion.Expand(r, c, v, Ignore, Ignore, [&](double value) { MergeInto(sum, sum_held, value); });
                        });
                        continue;
                    }
                    std::uint64_t k = begin;
                    for (const ConstantOfTerm& other : other_constants[chunk]) {
                        MergeRun(sum, sum_held, k, begin + other.products_before, product_part);
                        k = begin + other.products_before;
                        MergeInto(sum, sum_held, other.value);
                    }
                    MergeRun(sum, sum_held, k, begin + kept_products[chunk], product_part);
                }
            }
            constant_sum = sum;
            constant_held = sum_held;
        };
        // The constant first, so that it starts first.
        ParallelFor<std::uint64_t>(0, buckets + 1, buckets + 1, [&](std::uint64_t first, std::uint64_t last) {
            for (std::uint64_t task = first; task < last; ++task) {
                if (task == 0) {
                    sum_constant();
                } else {
                    sum_bucket(task - 1);
                }
            }
        });
        Release(constant_parts);
        Release(other_constants);
        Release(scattered);
        Release(part_ids);
        Release(row_runs);
        for (const std::uint64_t count : held_in_bucket) linear += count;
        // Where the scan found every product it wrote below MostReadBackValue, or the constant's
        // task every product of a form finite, the result's products are finite, and with its
        // linear terms and constant finite too, the check of the result reads no value.
        if (form_products_finite ||
            (constant_from_products &&
             std::all_of(constant_reads_back.begin(), constant_reads_back.end(), [](std::uint8_t f) { return f != 0; }))) {
            products_known_finite = true;
            linear_seen_finite =
                std::all_of(finite_in_bucket.begin(), finite_in_bucket.end(), [](std::uint8_t f) { return f != 0; });
        }
    } else {
        linear = every_listed_held ? std::uint64_t{lists[0].size()}
                                   : static_cast<std::uint64_t>(std::count(held.data(), held.data() + held.size(), 1));
    }
    const std::uint64_t size = products + linear + constant_held;
    if (size < least_terms) return std::nullopt;
    if (linear_in_result && linear != need_count) {
        // A sum fell into the zero band: the sums go to a table by id, and the terms are written
        // from it below.
        MiPodVector<double> table;
        MiPodVector<std::uint8_t> table_held;
        table.resize(span);
        table_held.resize(span);
        std::copy(sums_at, sums_at + need_count, table.data() + (need_low - low));
        std::copy(held.data(), held.data() + need_count, table_held.data() + (need_low - low));
        sums = std::move(table);
        held = std::move(table_held);
        linear_in_result = false;
    }

    // The replaced ids in the order of their first need (the smaller replaced id of a term
    // first): each id stays only in the set of the first chunk that needs it; each chunk keeps
    // those of its list, in the order its terms need them, and the lists follow each other in
    // chunk order.
    // A run of needs is listed only where a later step reads a list.
    MiPodVector<IndexType> order;
    if (order_run) {
        if (!linear_in_result && !linear_by_slot) order = IdsOfRun(need_low, need_count);
    } else if (chunks == 1) {
        order = std::move(lists[0]);
    } else {
        KeepFirstSliceBits(needs, chunks, words);
        ParallelFor<std::uint64_t>(0, chunks, chunks, [&](std::uint64_t first, std::uint64_t last) {
            for (std::uint64_t chunk = first; chunk < last; ++chunk) {
                const std::uint64_t* needed = needs.data() + chunk * words;
                MiPodVector<IndexType>& list = lists[chunk];
                std::uint64_t kept = 0;
                for (std::uint64_t k = 0; k < list.size(); ++k) {
                    const IndexType id = list[k];
                    list[kept] = id;
                    kept += (needed[(id - low) / 64] >> ((id - low) % 64)) & 1;
                }
                list.resize(kept);
            }
        });
        // Each chunk's list goes to its place in the order, on the pool.
        std::vector<std::size_t> list_start(chunks + 1, 0);
        for (std::uint64_t chunk = 0; chunk < chunks; ++chunk) list_start[chunk + 1] = list_start[chunk] + lists[chunk].size();
        order.resize(list_start[chunks]);
        ParallelFor<std::uint64_t>(0, chunks, chunks, [&](std::uint64_t first, std::uint64_t last) {
            for (std::uint64_t chunk = first; chunk < last; ++chunk)
                std::copy(lists[chunk].begin(), lists[chunk].end(), order.data() + list_start[chunk]);
        });
    }
    Release(needs);
    Release(lists);

    // Partners: found, or made in order after the last variable, as the walk makes them.
    const std::uint64_t needed = linear_in_result || linear_by_slot ? need_count : order.size();
    MiPodVector<IndexType> found;
    if (any_paired) {
        found.resize(order.size());
        FindOrMakePartners(std::span<const IndexType>(order.data(), order.size()), to, partners, allocator,
                           std::span<IndexType>(found.data(), found.size()));
    } else if (needed != 0) {
        [[maybe_unused]] const IndexType made = allocator.AppendVariables(to, needed);
        assert(made == first_made);
        // In the order of need, the ids become the slots' sources below, and are paired once
        // those are read.
        if (!by_need) partners.AddPairs(std::span<const IndexType>(order.data(), order.size()), first_made, to);
    }
    auto partner_of = [&](std::size_t k) { return any_paired ? found[k] : first_made + static_cast<IndexType>(k); };
    if (any_paired) {
        RecordImages(images, std::span<const IndexType>(order.data(), order.size()), partner_of, p.allocator, factor,
                     constant);
    } else if (order_run) {
        RecordImagesOfMadeRun(images, need_low, need_count, first_made, p.allocator, factor, constant);
    } else {
        RecordImagesOfMadePartners(images, std::span<const IndexType>(order.data(), order.size()), first_made,
                                   p.allocator, factor, constant);
    }
    const auto W = static_cast<IndexType>(allocator.records.size());

    MiPodVector<IndexType> source;
    MiPodVector<IndexType> result_ids;
    if (by_need) {
        // A run's slots are its ids' places in it, read only by the products.
        if (order_run && products > 0) {
            IndexType* run_slots = slots.data() + (need_low - low);
            ParallelFor<std::size_t>(0, need_count, PassChunks(need_count), [run_slots](std::size_t first, std::size_t last) {
                for (std::size_t k = first; k < last; ++k) run_slots[k] = static_cast<IndexType>(k);
            });
        } else if (!ranked && !order_run) {
            ParallelFor<std::size_t>(0, order.size(), PassChunks(order.size()), [&](std::size_t first, std::size_t last) {
                for (std::size_t k = first; k < last; ++k) slots[order[k] - low] = static_cast<IndexType>(k);
            });
        }
        source = std::move(order);
    } else {
        // (result id, id), sorted by the result's id: partners and kept ids that the terms use.
        std::vector<std::pair<IndexType, IndexType>> ranks;
        ranks.reserve(order.size());
        for (std::size_t k = 0; k < order.size(); ++k) ranks.emplace_back(partner_of(k), order[k]);
        if (kept_met) {
            for (IndexType k = 0; k < span; ++k)
                if (role[k] == ChangeRole::Kept) ranks.emplace_back(low + k, low + k);
        }
        std::sort(ranks.begin(), ranks.end());
        source.resize(ranks.size());
        result_ids.resize(ranks.size());
        for (std::size_t s = 0; s < ranks.size(); ++s) {
            std::tie(result_ids[s], source[s]) = ranks[s];
            slots[source[s] - low] = static_cast<IndexType>(s);
        }
        Release(order);
    }
    Release(found);
    const std::uint64_t S = linear_in_result || linear_by_slot ? need_count : source.size();
    auto result_of = [&](IndexType s) { return by_need ? first_made + s : result_ids[s]; };

    // Every held sum belongs to an id of the source (a replaced id the terms need, or a kept one):
    // when they are as many, each id of the source holds its sum, and no pass counts them first.
    const bool every_source_held = every_listed_held || linear == S;
    changed->no_variable = W;
    changed->column_variables.resize(size);
    changed->values.resize(size);
    IndexType* columns = changed->column_variables.data();
    double* changed_values = changed->values.data();
    if (linear_in_result) {
        // Written by the owners of the buckets.
    } else if (linear_written) {
        // Written by the scan.
    } else if (linear_by_slot) {
        const double* run_sums = sums.data() + (need_low - low);
        IndexType* linear_columns = columns + products;
        double* linear_values = changed_values + products;
        const auto parts =
            ParallelFor<std::uint64_t>(0, S, PassChunks(S), [=, base = first_made](std::uint64_t first, std::uint64_t last) {
                for (std::uint64_t s = first; s < last; ++s) linear_columns[s] = base + static_cast<IndexType>(s);
                return static_cast<std::uint8_t>(CopyFiniteValues(run_sums + first, linear_values + first, last - first));
            });
        linear_seen_finite = std::all_of(parts.begin(), parts.end(), [](std::uint8_t f) { return f != 0; });
    } else if (by_need) {
        // The result's ids follow the first partner made, given by value so that the loops hold
        // it in a register.
        WriteLinearTerms(std::span<const IndexType>(source.data(), S), low, sums.data(), held.data(), every_source_held,
                         columns + products, changed_values + products,
                         [base = first_made](IndexType s) { return base + s; });
    } else {
        WriteLinearTerms(std::span<const IndexType>(source.data(), S), low, sums.data(), held.data(), every_source_held,
                         columns + products, changed_values + products, result_of);
    }
    if (constant_held != 0) {
        columns[size - 1] = W;
        changed_values[size - 1] = constant_sum;
    }
    // The finiteness check of the result then reads no value.
    if (linear_finite) changed->finite_values.Set(FiniteValuesRecord::State::Finite);
    // The placement in column order below then tells whether the products are finite too (an OR
    // per product costs more than the check's pass over the values where nothing else is known).
    linear_seen_finite = linear_seen_finite && (constant_held == 0 || std::isfinite(constant_sum));
    bool products_finite = products == 0 || products_known_finite;
    // The sums are written: released before the products take their room.
    Release(sums);
    Release(held);

    // Where the slots ascend with the ids, a sparse form's products keep their places (unless one
    // falls into the zero band).
    const bool in_place = by_rows && products == form->row_offsets[form->row_variables.size() - 1] &&
                          ((by_need && order_run) || std::is_sorted(source.begin(), source.end()));
    // Keys of the pool's scan over ids are in the order of their slots when the slots ascend with
    // the ids.
    const bool pool_keys_in_slot_order =
        keys_on_pool && products != 0 && ((by_need && order_run) || std::is_sorted(source.begin(), source.end()));
    if (by_need && order_run) {
        partners.AddRunPairsLater(need_low, need_count, first_made, to);
        Release(source);
    } else if (by_need && !any_paired) {
        partners.AddPairsLater(std::move(source), first_made, to);
    } else {
        Release(source);
    }
    if (in_place) {
        const std::size_t rows = form->row_variables.size() - 1;
        changed->row_variables.resize(rows + 1);
        changed->row_offsets.resize(rows + 2);
        ParallelFor<std::size_t>(0, rows, PassChunks(rows), [&](std::size_t first, std::size_t last) {
            for (std::size_t i = first; i < last; ++i) {
                changed->row_variables[i] = result_of(slots[form->row_variables[i] - low]);
                changed->row_offsets[i] = form->row_offsets[i];
            }
        });
        ParallelFor<std::uint64_t>(0, products, PassChunks(products), [&](std::uint64_t first, std::uint64_t last) LIBVEK_FLATTEN {
            const QuadTermExpansion terms_of = expansion;
            const IndexType* slot = slots.data();
            const IndexType first_id = low;
            const IndexType* form_columns = form->column_variables.data();
            const double* form_values = form->values.data();
            if (by_need) {
                // Every id is replaced.
                const IndexType base = first_made;
                for (std::uint64_t t = first; t < last; ++t) {
                    columns[t] = base + slot[form_columns[t] - first_id];
                    changed_values[t] = coefficient(form_values[t], 2, 2);
                }
                return;
            }
            terms.ForRange(first, last, [&](std::uint64_t t, IndexType r, IndexType c, double v) {
                columns[t] = result_of(slot[c - first_id]);
                terms_of.Expand(r, c, v, [&](double value) { changed_values[t] = value; }, Ignore, Ignore);
            });
        });
        changed->row_variables[rows] = W;
        changed->row_offsets[rows] = products;
        changed->row_offsets[rows + 1] = size;
    } else if (products == 0) {
        // Linear terms and the constant alone: the no-variable row is the form, and no table by
        // slot is laid out for rows that none of the terms has.
        changed->row_variables.assign(1, W);
        changed->row_offsets.assign({0, size});
    } else if (
        // Keys of the scan are over slots in the order of need, whose result ids follow the first
        // partner made: given by value, so that the placement's loops hold it in a register (one
        // captured by reference is read again after every store of an id).
        (!keys_by_scan || !PlaceProductsInColumnOrder(*changed, ranked_keys.data(), ranked_values.data(), products, S,
                                                      [base = first_made](IndexType s) { return base + s; },
                                                      linear_seen_finite ? &products_finite : nullptr)) &&
        (!pool_keys_in_slot_order ||
         !(by_need ? PlaceAscendingKeysOnPool(*changed, pool_keys.data(), pool_values.data(), kept_products,
                                              chunk_begin, slots.data(), products,
                                              [base = first_made](IndexType s) { return base + s; })
                   : PlaceAscendingKeysOnPool(*changed, pool_keys.data(), pool_values.data(), kept_products,
                                              chunk_begin, slots.data(), products, result_of)))) {
        // The products that the scan wrote over their slots, or else those of the terms: one reader
        // for both, branching per call rather than per product, so that the placement is compiled
        // once.
        // The reader keeps a column's slot, or for terms read in any order both slots, between the
        // placement's two reads (slot_of).
        auto read_products = [&](std::uint64_t first, std::uint64_t last, auto&& product, auto slot_of) LIBVEK_FLATTEN {
            if (keys_by_scan) {
                for (std::uint64_t k = first; k < last; ++k)
                    product(static_cast<IndexType>(ranked_keys[k] >> 32), static_cast<IndexType>(ranked_keys[k]),
                            ranked_values[k]);
                return;
            }
            if (keys_on_pool) {
                // Items are terms, and chunk c of the scan wrote its products over ids from the
                // place of its first term on: the items of a chunk past its products hold none.
                const IndexType* slot = slots.data();
                std::uint64_t c = std::min(chunks - 1, first * chunks / T);
                while (c > 0 && chunk_begin(c) > first) --c;
                while (chunk_begin(c + 1) <= first) ++c;
                for (; c < chunks && chunk_begin(c) < last; ++c) {
                    const std::uint64_t end = std::min(last, chunk_begin(c) + kept_products[c]);
                    for (std::uint64_t k = std::max(first, chunk_begin(c)); k < end; ++k) {
                        const IndexType a = slot_of(slot, static_cast<IndexType>(pool_keys[k] >> 32), 2 * k);
                        const IndexType b = slot_of(slot, static_cast<IndexType>(pool_keys[k]), 2 * k + 1);
                        product(std::min(a, b), std::max(a, b), pool_values[k]);
                    }
                }
                return;
            }
            const QuadTermExpansion terms_of = expansion;
            const IndexType* slot = slots.data();
            const IndexType first_id = low;
            const IndexType marker = M;
            auto place = [&](IndexType a, IndexType b, double value) {
                if (std::fabs(value) <= ZeroTolerance) return;
                product(std::min(a, b), std::max(a, b), value);
            };
            // With every id replaced (a model of one type), no role is read per product.
            auto read_terms = [&](auto every_replaced) {
                constexpr bool Every = decltype(every_replaced)::value;
                auto replaced = [&](IndexType id) { return Every || terms_of.Replaced(id); };
                if (!by_rows) {
                    terms.ForRange(first, last, [&](std::uint64_t t, IndexType r, IndexType c, double v) {
                        if (r == marker) return;
                        terms_of.ExpandProduct(
                            v, replaced(r), replaced(c),
                            [&](double value) {
                                place(slot_of(slot, r - first_id, 2 * t), slot_of(slot, c - first_id, 2 * t + 1), value);
                            },
                            Ignore, Ignore, Ignore);
                    });
                    return;
                }
                const IndexType* columns = form->column_variables.data();
                const double* values = form->values.data();
                // The constant's column (the marker) may lie past the slots.
                const std::uint64_t last_entry = form->column_variables.size() - 1;
                const IndexType last_slot = span - 1;
                auto read_rows = [&](auto prefetch) {
                    terms.ForRows(first, last, [&](IndexType r, std::uint64_t begin, std::uint64_t end) {
                        if (r == marker) return;
                        const bool rr = replaced(r);
                        const IndexType slot_r = slot[r - first_id];
                        for (std::uint64_t k = begin; k < end; ++k) {
                            const IndexType c = columns[k];
                            if constexpr (decltype(prefetch)::value && std::remove_cvref_t<decltype(slot_of)>::ReadsTable) {
                                const IndexType ahead = columns[std::min(k + SlotPrefetchDistance, last_entry)] - first_id;
                                __builtin_prefetch(slot + std::min(ahead, last_slot));
                            }
                            terms_of.ExpandProduct(
                                values[k], rr, replaced(c),
                                [&](double value) { place(slot_r, slot_of(slot, c - first_id, k), value); }, Ignore,
                                Ignore, Ignore);
                        }
                    });
                };
                if (span >= PrefetchedSlotsFrom) {
                    read_rows(std::true_type{});
                } else {
                    read_rows(std::false_type{});
                }
            };
            if (terms_of.every_replaced) {
                read_terms(std::true_type{});
            } else {
                read_terms(std::false_type{});
            }
        };
        // The scan's keys are slots already; a form's rows come in the order of their ids.
        const std::uint32_t kept_slots = keys_by_scan ? 0 : by_rows ? 1 : 2;
        // Over slots in the order of need, the result's ids follow the first partner made, given by
        // value (as above).
        if (by_need) {
            PlaceProductsByRow(*changed, keys_by_scan ? products : T, products, S, kept_slots, read_products,
                               [base = first_made](IndexType s) { return base + s; });
        } else {
            PlaceProductsByRow(*changed, keys_by_scan ? products : T, products, S, kept_slots, read_products, result_of);
        }
    }
    if (products_finite && linear_seen_finite) changed->finite_values.Set(FiniteValuesRecord::State::Finite);
    Poly result;
    result.allocator = p.allocator;
    result.sparse_form = std::move(changed);
    return result;
}

// Rewrites every term over the partners of its variables of type `from`.
PolyValRefVariant ChangeType(const PolyValRefVariant& handle, VariableType from, VariableType to,
                             VariableTypeImages& partners, ImageTable& images, TypeChangeUse use,
                             std::uint64_t kept_variables, const QuadIdRange* known_ids, bool short_as_sparse_form,
                             std::source_location location) {
    const Poly& p = PolyOf(handle);
    if (!p.allocator) return PolyValRefVariant(std::in_place_index<0>, p);
    // Before any pass reads the tables, on the pool too.
    partners.WritePendingPairs();
    const std::shared_ptr<VariableAllocator>& allocator = p.allocator;
    const bool to_binary = from == VariableType::Ising;
    const SubsetCoefficient coefficient{to_binary};
    const double factor = to_binary ? 2.0 : 0.5;
    const double constant = to_binary ? -1.0 : 0.5;
    // Only the quadratic change confirms a guessed range.
    const bool guessed = known_ids != nullptr && known_ids->guessed;
    if (guessed && (p.sparse_form || use != TypeChangeUse::Renumbered || !RenumberedAsSparseForm(*allocator, kept_variables)))
        throw UnconfirmedObjectiveGuess{};
    if (use == TypeChangeUse::Renumbered && RenumberedAsSparseForm(*allocator, kept_variables)) {
        std::optional<Poly> changed;
        const QuadCoefficient quad_coefficient(coefficient);
        if (p.sparse_form) changed = ChangeSparseForm(p, from, to, partners, images, factor, constant, quad_coefficient);
        if (!changed) {
            // A range read of a term map is no range of its sparse form.
            const QuadIdRange* known = p.sparse_form ? nullptr : known_ids;
            // A result of fewer terms than the renumbering builds the sparse form from is left to
            // the walk, which keeps the map's order.
            const std::uint64_t kept = std::min<std::uint64_t>(allocator->records.size(), kept_variables);
            // The stage that found so gave the bound it found as kept_variables, which no partner
            // made since has changed (the allocator only grows past it).
            const std::uint64_t least_terms =
                short_as_sparse_form || ShortPolyChangedAsSparseForm(p, from, kept, false) ? MinSparseTerms(kept)
                                                                                            : SparseResultTerms;
            changed = ChangeQuadratic(p, from, to, partners, images, factor, constant, quad_coefficient, known, true,
                                      least_terms);
        }
        if (changed) return PolyValRefVariant(std::in_place_index<0>, std::move(*changed));
        if (guessed) throw UnconfirmedObjectiveGuess{};
    }

    // Each replaced variable looks up its partner and writes its image once per call.
    boost::unordered_flat_map<IndexType, IndexType> resolved;
    auto partner = [&](IndexType id) {
        if (auto it = resolved.find(id); it != resolved.end()) return it->second;
        const IndexType q = to_binary ? partners.BinaryPartnerOf(id, *allocator) : partners.IsingPartnerOf(id, *allocator);
        resolved.emplace(id, q);
        IndexType image_ids[ImageTerms];
        double coefficients[ImageTerms];
        WriteImage(q, factor, constant, image_ids, coefficients);
        images.InsertOrAssignLinear(id, allocator, image_ids, coefficients);
        return q;
    };
    std::optional<Poly> high_degree = ChangeHighDegree(
        p, from, to, partners, [&](std::uint32_t k, std::uint32_t picked) { return coefficient(1.0, k, picked); },
        [&](std::span<const IndexType> order, std::span<IndexType> out) {
            FindOrMakePartners(order, to, partners, *allocator, out);
            RecordImages(images, order, [&](std::size_t k) { return out[k]; }, allocator, factor, constant);
        });
    if (high_degree) return PolyValRefVariant(std::in_place_index<0>, std::move(*high_degree));

    PolyBuilder builder(allocator, location);
    boost::container::small_vector<IndexType, 8> ids;
    boost::container::small_vector<IndexType, 8> mapped;
    std::vector<IndexType> combined;
    p.ForEachTerm([&](const Symbols& term, double c) {
        ids.assign(term.begin(), term.end());
        const auto split = std::partition(ids.begin(), ids.end(),
                                          [&](IndexType id) { return VariableTypeOf(allocator.get(), id) != from; });
        const auto k = static_cast<std::uint32_t>(ids.end() - split);
        if (k == 0) {
            builder.AddGeneralTerm(Symbols(term), c);
            return;
        }
        if (k > MaxChangedVariables) {
            throw std::invalid_argument(fmt::format(fmt::runtime(TooManyVariablesToChangeMessage), k,
                                                    VariableTypeName(from), VariableTypeName(to)));
        }
        const auto others = static_cast<std::size_t>(split - ids.begin());
        mapped.assign(k, 0);
        const std::uint64_t subsets = std::uint64_t{1} << k;
        for (std::uint64_t mask = 0; mask < subsets; ++mask) {
            combined.assign(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(others));
            std::uint32_t picked = 0;
            for (std::uint32_t i = 0; i < k; ++i) {
                if ((mask >> i & 1u) == 0) continue;
                // Masks run upward, so s_i is first needed at mask 2^i.
                if (mask == (std::uint64_t{1} << i)) mapped[i] = partner(split[i]);
                combined.push_back(mapped[i]);
                ++picked;
            }
            std::sort(combined.begin(), combined.end());
            builder.AddGeneralTerm(MultiplySymbols(Symbols::FromSorted(combined.data(), combined.size()), Symbols(), p),
                                   coefficient(c, k, picked));
        }
    });
    return PolyValRefVariant(std::in_place_index<0>, builder.Build());
}

}  // namespace

// The slots a table takes room for when it is first covered.
constexpr std::size_t MinReservedPartners = 64;

void PartnerTable::Cover(IndexType low, IndexType high) {
    assert(low < high);
    if (partner_.empty()) {
        first_ = low;
        // Partners made one at a time grow the table by one slot each: room for a few dozen
        // first, so that a small model's do not take a reallocation per doubling.
        partner_.reserve(std::max<std::size_t>(high - low, MinReservedPartners));
        partner_.assign(high - low, NoPartner);
        return;
    }
    const std::size_t size = partner_.size();
    if (low < first_) {
        // At least as many slots again below, as far as id 0.
        const IndexType below = std::min<IndexType>(first_, std::max<IndexType>(first_ - low, static_cast<IndexType>(size)));
        std::vector<IndexType> grown;
        grown.reserve(2 * size + below);
        grown.assign(below, NoPartner);
        grown.insert(grown.end(), partner_.begin(), partner_.end());
        partner_ = std::move(grown);
        first_ -= below;
    }
    if (std::size_t{high} - first_ > partner_.size()) partner_.resize(std::size_t{high} - first_, NoPartner);
}

IndexType VariableTypeImages::BinaryPartnerOf(IndexType ising, VariableAllocator& allocator) {
    WritePendingPairs();
    return PartnerOf(ising, VariableType::Binary, ising_to_binary_, binary_to_ising_, allocator);
}

IndexType VariableTypeImages::IsingPartnerOf(IndexType binary, VariableAllocator& allocator) {
    WritePendingPairs();
    return PartnerOf(binary, VariableType::Ising, binary_to_ising_, ising_to_binary_, allocator);
}

void VariableTypeImages::AddPairsLater(MiPodVector<IndexType>&& ids, IndexType first, VariableType partner_type) {
    WritePendingPairs();
    pending_ids_ = std::move(ids);
    pending_first_ = first;
    pending_type_ = partner_type;
}

void VariableTypeImages::AddRunPairsLater(IndexType first_id, std::uint64_t count, IndexType first,
                                          VariableType partner_type) {
    WritePendingPairs();
    pending_run_id_ = first_id;
    pending_run_count_ = count;
    pending_first_ = first;
    pending_type_ = partner_type;
}

void VariableTypeImages::WritePendingPairs() {
    if (pending_run_count_ != 0) {
        const IndexType first_id = pending_run_id_;
        const std::uint64_t count = pending_run_count_;
        pending_run_count_ = 0;
        AddPairsOf(
            count, [first_id](std::size_t k) { return first_id + static_cast<IndexType>(k); }, first_id,
            first_id + static_cast<IndexType>(count - 1), pending_first_, pending_type_);
    }
    if (pending_ids_.empty()) return;
    MiPodVector<IndexType> ids;
    ids.swap(pending_ids_);
    AddPairs(std::span<const IndexType>(ids.data(), ids.size()), pending_first_, pending_type_);
}

void VariableTypeImages::AddPairs(std::span<const IndexType> ids, IndexType first, VariableType partner_type) {
    WritePendingPairs();
    if (ids.empty()) return;
    const auto [smallest, largest] = std::minmax_element(ids.begin(), ids.end());
    const IndexType* variables = ids.data();
    AddPairsOf(ids.size(), [variables](std::size_t k) { return variables[k]; }, *smallest, *largest, first,
               partner_type);
}

template <class IdOf>
void VariableTypeImages::AddPairsOf(std::uint64_t count, IdOf&& id_of, IndexType smallest, IndexType largest,
                                    IndexType first, VariableType partner_type) {
    auto& forward = partner_type == VariableType::Binary ? ising_to_binary_ : binary_to_ising_;
    auto& backward = partner_type == VariableType::Binary ? binary_to_ising_ : ising_to_binary_;
    forward.Cover(smallest, largest + 1);
    backward.Cover(first, first + static_cast<IndexType>(count));
    // The ids are all different, so the pairs are written on the pool, through the tables' data
    // held in registers (each store of an id could alias a table's own fields).
    IndexType* to_partner = &forward[forward.First()];
    const IndexType forward_first = forward.First();
    IndexType* to_variable = &backward[first];
    ParallelFor<std::size_t>(0, count, StandardChunkCount(count), [=](std::size_t low, std::size_t high) {
        for (std::size_t k = low; k < high; ++k) {
            const IndexType id = id_of(k);
            to_partner[id - forward_first] = first + static_cast<IndexType>(k);
            to_variable[k] = id;
        }
    });
}

bool QuadraticChangeOnCallingThread(std::uint64_t terms) noexcept { return PassChunks(terms) == 1; }

std::optional<std::uint64_t> ShortPolyChangedAsSparseForm(const Poly& p, VariableType from, std::uint64_t kept_variables,
                                                          bool only_polynomial) noexcept {
    if (!p.allocator || p.size() >= SparseResultTerms) return std::nullopt;
    // From Binary a product's coefficient is a quarter of its own.
    const double factor = QuadCoefficient(SubsetCoefficient{from == VariableType::Ising}).factors[2][2];
    std::uint64_t products = 0;
    IndexType low = std::numeric_limits<IndexType>::max();
    IndexType high = 0;
    if (p.sparse_form) {
        // A form's values lie outside the zero band, its ids below its marker.
        const QuadCsr& form = *p.sparse_form;
        const std::size_t rows = form.row_variables.size() - 1;
        products = form.row_offsets[rows];
        const double* values = form.values.data();
        for (std::uint64_t k = 0; k < products; ++k)
            if (IsZeroCoefficient(values[k] * factor)) return std::nullopt;
        low = form.no_variable;
        if (rows > 0) low = form.row_variables[0];
        if (form.LinearBegin() < form.LinearEnd()) low = std::min(low, form.column_variables[form.LinearBegin()]);
        high = form.no_variable;
    } else {
        // The quadratic change probes 256 terms spread over a map.
        const std::uint64_t size = p.size();
        if (size < 256) return std::nullopt;
        // Each linear term has an id of its own, which the renumbering may keep: a map whose
        // other terms fall short of the sparse form's count for those ids is told at once.
        std::uint64_t linear = 0;
        for (const auto& [key, c] : p.terms) {
            const std::size_t n = key.size();
            if (n == 0) continue;
            if (n == 1 && ++linear + MinSparseTerms(linear) + 1 > size) return std::nullopt;
            const IndexType* ids = key.data();
            if (n > 2 || (n == 2 && ids[0] == ids[1])) return std::nullopt;
            low = std::min(low, ids[0]);
            high = std::max(high, ids[n - 1] + 1);
            if (n == 2) {
                if (IsZeroCoefficient(c * factor)) return std::nullopt;
                ++products;
            }
        }
    }
    // The only polynomial with variables leaves the renumbering no more than its ids, each
    // replaced by one partner.
    if (only_polynomial && low < high) kept_variables = std::min<std::uint64_t>(kept_variables, high - low);
    if (kept_variables == 0 || kept_variables > MaxSparseVariables || products < MinSparseTerms(kept_variables))
        return std::nullopt;
    return kept_variables;
}

PolyValRefVariant IsingToBinaryImpl(const PolyValRefVariant& poly, VariableTypeImages& partners, ImageTable& images,
                                    TypeChangeUse use, std::uint64_t kept_variables, const QuadIdRange* known_ids,
                                    bool short_as_sparse_form) {
    return ChangeType(poly, VariableType::Ising, VariableType::Binary, partners, images, use, kept_variables, known_ids,
                      short_as_sparse_form, std::source_location::current());
}

PolyValRefVariant BinaryToIsingImpl(const PolyValRefVariant& poly, VariableTypeImages& partners, ImageTable& images,
                                    TypeChangeUse use, std::uint64_t kept_variables, const QuadIdRange* known_ids,
                                    bool short_as_sparse_form) {
    return ChangeType(poly, VariableType::Binary, VariableType::Ising, partners, images, use, kept_variables, known_ids,
                      short_as_sparse_form, std::source_location::current());
}

}  // namespace libvek::detail
