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
#include <limits>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/unordered/unordered_flat_map.hpp>
#include <fmt/format.h>

#include "libvek/model/high_degree_type_change.hpp"
#include "libvek/model/remap.hpp"
#include "libvek/poly/poly_builder.hpp"
#include "libvek/poly/product.hpp"
#include "libvek/runtime/parallel_for.hpp"
#include "libvek/runtime/work_balance.hpp"

namespace libvek::detail {
namespace {

constexpr std::uint32_t MaxChangedVariables = 63;

// 2^n exactly, for n <= MaxChangedVariables; inline, where std::ldexp is a library call per term.
constexpr double PowerOfTwo(std::uint32_t n) noexcept { return static_cast<double>(std::uint64_t{1} << n); }
// The size from which the renumbering builds the sparse form whatever the variable count.
constexpr std::uint64_t SparseResultTerms = SparseTermCap;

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
// the zero band removes the entry. Written without branches: the signs of the coefficients are
// random, and a branch on them would be mispredicted every other term. |c| <= ZeroTolerance is
// the zero band of IsZeroCoefficient.
inline void MergeInto(double& sum, std::uint8_t& held, double c) noexcept {
    const double merged = held != 0 ? sum + c : c;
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

// Runs sum_ids(low, high) for each of `tasks` id ranges, [low, high) = range(t), and
// sum_constant() beside them, on the worker pool.
template <class Range, class SumIds, class SumConstant>
void SumByIdRanges(std::uint64_t tasks, Range&& range, SumIds&& sum_ids, SumConstant&& sum_constant) {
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

// False when the first entries of the walk over `form` already meet an id before a smaller one
// that occurs (the row ids, which all occur, are the witnesses); true when they do not show it.
// Ids in random order fail within a few entries, before the full check's tables over every id
// are made; forms that pass pay for only the first entries.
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

// The walk's result, built as a sparse form, for a sparse form over variables of type `from` only,
// none of them paired yet, each met in storage order after every smaller one, with at least
// SparseResultTerms products, none of which falls into the zero band once rewritten. Then the
// partners are made in ascending order of their variables (as the walk makes them), the products
// keep their places and the linear terms and the constant are the walk's sums. Nothing, with
// nothing changed, for any other polynomial.
//
// Why the order of the terms may differ from the walk's: after the final switch no variable of
// the replaced type is left in any polynomial, and each new partner has a larger id than its
// variable, so the renumbering compacts (it never keeps the allocator as it is) and builds the
// sparse form of every polynomial of SparseResultTerms or more terms (ChangeType checks that it
// keeps few enough variables for it).
template <class Coefficient>
std::optional<Poly> ChangeSparseForm(const Poly& p, VariableType from, VariableType to, VariableTypeImages& partners,
                                     ImageTable& images, double factor, double constant, Coefficient coefficient) {
    const QuadCsr& form = *p.sparse_form;
    VariableAllocator& allocator = *p.allocator;
    const IndexType V = form.no_variable;
    const std::size_t rows = form.row_variables.size() - 1;  // the last row holds the linear terms
    const std::uint64_t products = form.row_offsets[rows];
    const std::uint64_t entries = form.size();
    // Tables by id cost no more than the terms.
    if (products < SparseResultTerms || V > entries) return std::nullopt;
    const IndexType* columns = form.column_variables.data();
    const double* values = form.values.data();
    if (!MaybeMetInAscendingOrder(form)) return std::nullopt;

    // The ids that occur, in ascending order.
    std::vector<std::uint8_t> occurs(V, 0);
    MarkUsedVariables(occurs, form);
    std::vector<IndexType> order;
    for (IndexType id = 0; id < V; ++id) {
        if (occurs[id] == 0) continue;
        if (VariableTypeOf(&allocator, id) != from || partners.HasPartner(id)) return std::nullopt;
        order.push_back(id);
    }
    if (order.empty()) return std::nullopt;

    // The walk meets a row's variable at its first term, then each column.
    std::size_t met = 0;
    auto meet = [&](IndexType id) {
        if (id == order[met]) {
            ++met;
            return true;
        }
        return id < order[met];
    };
    for (std::size_t i = 0; i <= rows && met < order.size(); ++i) {
        if (i < rows && !meet(form.row_variables[i])) return std::nullopt;
        for (std::uint64_t k = form.row_offsets[i]; k < form.row_offsets[i + 1] && met < order.size(); ++k)
            if (columns[k] != V && !meet(columns[k])) return std::nullopt;
    }

    // The partners the walk would make: the next ids, in ascending order of their variables.
    const auto first_partner = static_cast<IndexType>(allocator.records.size());
    std::vector<IndexType> partner(V, 0);
    for (std::size_t k = 0; k < order.size(); ++k) partner[order[k]] = first_partner + static_cast<IndexType>(k);

    // Sums by id. A task owns the ids [low, high): it reads every row before high for the products
    // with a column it owns, then the rows it owns whole, in storage order, so each id takes its
    // terms in the walk's order. One more task sums the constant; the others also write the
    // rewritten products of their rows.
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
    const std::uint64_t tasks = std::min<std::uint64_t>(StandardChunkCount(entries), order.size());
    auto sum_ids = [&](IndexType low, IndexType high) {
        // Plain pointers: the stores into the sums must not make the compiler reload the form.
        const IndexType* row_variables = form.row_variables.data();
        const std::uint64_t* row_offsets = form.row_offsets.data();
        const IndexType* renumber = partner.data();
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
                MergeRun(id_sums[r], id_held[r], a, b, [&](std::uint64_t k) { return coefficient(values[k], 2, 1); });
                for (std::uint64_t k = a; k < b; ++k) {
                    const double product = coefficient(values[k], 2, 2);
                    changed_columns[k] = renumber[columns[k]];
                    changed_values[k] = product;
                    zero = zero | (std::fabs(product) <= ZeroTolerance);
                }
            }
            if (columns[b - 1] < low) continue;
            std::uint64_t k = columns[a] >= low ? a : static_cast<std::uint64_t>(
                                                          std::lower_bound(columns + a, columns + b, low) - columns);
            for (; k < b; ++k) {
                const IndexType c = columns[k];
                if (c >= high) break;
                MergeInto(id_sums[c], id_held[c], coefficient(values[k], 2, 1));
            }
        }
        if (zero) vanishes.store(true, std::memory_order_relaxed);
        for (auto k = static_cast<std::uint64_t>(std::lower_bound(columns + products, columns + entries, low) - columns);
             k < entries; ++k) {
            const IndexType c = columns[k];
            if (c >= high) break;
            MergeInto(id_sums[c], id_held[c], coefficient(values[k], 1, 1));
        }
    };
    auto sum_constant = [&] {
        double sum = 0.0;
        std::uint8_t sum_held = 0;
        MergeRun(sum, sum_held, 0, products, [&](std::uint64_t k) { return coefficient(values[k], 2, 0); });
        MergeRun(sum, sum_held, products, entries,
                 [&](std::uint64_t k) { return columns[k] == V ? values[k] : coefficient(values[k], 1, 0); });
        constant_sum = sum;
        constant_held = sum_held;
    };
    SumByIdRanges(
        tasks,
        [&](std::uint64_t t) {
            return std::pair{order[t * order.size() / tasks], t + 1 == tasks ? V : order[(t + 1) * order.size() / tasks]};
        },
        sum_ids, sum_constant);
    if (vanishes.load()) return std::nullopt;

    // The partners, made and recorded in the order the walk needs them.
    [[maybe_unused]] const IndexType made = allocator.AppendVariables(to, order.size());
    assert(made == first_partner);
    partners.AddPairs(order, first_partner, to);
    RecordImages(
        images, order, [&](std::size_t k) { return first_partner + static_cast<IndexType>(k); }, p.allocator, factor,
        constant);

    const auto W = static_cast<IndexType>(allocator.records.size());
    changed->no_variable = W;
    std::uint64_t linear = 0;
    for (const IndexType id : order) linear += held[id];
    const std::uint64_t size = products + linear + constant_held;
    changed->row_variables.resize(rows + 1);
    changed->row_offsets.resize(rows + 2);
    for (std::size_t i = 0; i < rows; ++i) {
        changed->row_variables[i] = partner[form.row_variables[i]];
        changed->row_offsets[i] = form.row_offsets[i];
    }
    changed->row_variables[rows] = W;
    changed->row_offsets[rows] = products;
    changed->row_offsets[rows + 1] = size;
    std::uint64_t position = products;
    for (const IndexType id : order) {
        if (held[id] == 0) continue;
        changed_columns[position] = partner[id];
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

// Frees the storage of a vector (assigning {} would only clear it).
template <class Vector>
void Release(Vector& vector) noexcept {
    Vector().swap(vector);
}

// The roles of the variables in a type change: replaced by a partner, kept as they are, or refused
// (of another type, or of the target type with a partner, whose terms could meet partners): a
// polynomial with a refused variable takes the walk.
enum class ChangeRole : std::uint8_t { Replaced, Kept, Refused };

// A polynomial of degree at most 2 read in storage order as (row, column, value), `marker` standing
// for "no variable" as in the sparse form: a sparse form is read in place, by its rows; a term
// map is read once into flat arrays, one packed key per term (smaller id << 32 | larger id) and
// its coefficient. Reading a form in place spares a pass that writes a key per term, and the
// passes over the terms read 4 bytes of column per term instead of 8 of key.
struct QuadTermReader {
    const QuadCsr* form = nullptr;
    MiPodVector<std::uint64_t> keys;
    MiPodVector<double> owned_values;
    const double* values = nullptr;
    IndexType marker = 0;
    std::uint64_t count = 0;

    std::uint64_t size() const noexcept { return count; }

    // Calls f(t, row, column, value) for the terms t in [first, last), in storage order (a value
    // that f does not use is not read).
    template <class F>
    void ForRange(std::uint64_t first, std::uint64_t last, F&& f) const {
        if (first >= last) return;
        if (form == nullptr) {
            for (std::uint64_t t = first; t < last; ++t)
                f(t, static_cast<IndexType>(keys[t] >> 32), static_cast<IndexType>(keys[t]), values[t]);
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

    // Calls f(t, row, column, value) for t = base + offsets[k], k < count, the offsets ascending.
    template <class F>
    void ForPicked(std::uint64_t base, const std::uint32_t* picked, std::uint32_t count, F&& f) const {
        if (form == nullptr) {
            for (std::uint32_t k = 0; k < count; ++k) {
                const std::uint64_t t = base + picked[k];
                f(t, static_cast<IndexType>(keys[t] >> 32), static_cast<IndexType>(keys[t]), values[t]);
            }
            return;
        }
        if (count == 0) return;
        const std::uint64_t* offsets = form->row_offsets.data();
        const std::size_t rows_count = form->row_variables.size();
        auto i = static_cast<std::size_t>(std::upper_bound(offsets, offsets + rows_count, base) - offsets) - 1;
        for (std::uint32_t k = 0; k < count; ++k) {
            const std::uint64_t t = base + picked[k];
            while (offsets[i + 1] <= t) ++i;
            f(t, form->row_variables[i], form->column_variables[t], values[t]);
        }
    }
};

// The reader of p, or nothing when a term has more than two variables or is a square.
std::optional<QuadTermReader> ReadQuadTerms(const Poly& p) {
    QuadTermReader flat;
    const std::uint64_t size = p.size();
    flat.count = size;
    if (p.sparse_form) {
        const QuadCsr& form = *p.sparse_form;
        flat.form = &form;
        flat.marker = form.no_variable;
        flat.values = form.values.data();
        return flat;
    }
    const Term* entries = p.terms.Entries().data();
    // The marker is one past the largest id of the terms, not the allocator's variable count: the
    // tables by id end there, and the variables that earlier conversions left in the allocator
    // would make every conversion of the same model cost more than the one before.
    auto largest_id_end = [&](std::uint64_t first, std::uint64_t last) {
        IndexType end = 0;
        for (std::uint64_t t = first; t < last; ++t) {
            const Symbols& key = entries[t].first;
            if (!key.empty()) end = std::max<IndexType>(end, key.data()[key.size() - 1] + 1);
        }
        return end;
    };
    const auto largest = ParallelFor<std::uint64_t>(0, size, StandardChunkCount(size), largest_id_end);
    flat.marker = *std::max_element(largest.begin(), largest.end());
    flat.keys.resize(size);
    std::uint64_t* keys = flat.keys.data();
    flat.owned_values.resize(size);
    double* values = flat.owned_values.data();
    flat.values = values;
    const IndexType M = flat.marker;
    std::atomic<bool> fits{true};
    ParallelFor<std::uint64_t>(0, size, StandardChunkCount(size), [&](std::uint64_t first, std::uint64_t last) {
        bool ok = true;
        for (std::uint64_t t = first; t < last; ++t) {
            const Symbols& key = entries[t].first;
            const IndexType* ids = key.data();
            switch (key.size()) {
                case 0:
                    keys[t] = PackKey(M, M);
                    break;
                case 1:
                    keys[t] = PackKey(M, ids[0]);
                    break;
                case 2:
                    ok = ok & (ids[0] != ids[1]);
                    keys[t] = PackKey(ids[0], ids[1]);
                    break;
                default:
                    ok = false;
                    break;
            }
            values[t] = entries[t].second;
        }
        if (!ok) fits.store(false, std::memory_order_relaxed);
    });
    if (!fits.load()) return std::nullopt;
    return flat;
}

// Sorts a row's (column, value) entries by column: insertion for the few entries of most rows,
// where a sort call would cost more than the sorting.
inline void SortByColumn(std::pair<IndexType, double>* first, std::pair<IndexType, double>* last) {
    constexpr std::ptrdiff_t FewEntries = 16;
    if (last - first > FewEntries) {
        std::sort(first, last, [](const auto& x, const auto& y) { return x.first < y.first; });
        return;
    }
    for (auto* k = first + 1; k < last; ++k) {
        const std::pair<IndexType, double> entry = *k;
        auto* j = k;
        for (; j > first && (j - 1)->first > entry.first; --j) *j = *(j - 1);
        *j = entry;
    }
}

// Fills the rows of `form` (its column and value arrays sized already, its no_variable set) with
// the `products` products that read_products(first, last, product) gives, calling
// product(PackKey(row, column), value) for those of the terms [first, last) of T in order (row <
// column, each pair at most once), in canonical order, and closes it with the no-variable row
// over the entries after them. The rows are cut into blocks of 2^shift ids, so that no pass needs
// a table over every id nor an atomic counter that the threads pass between them: each chunk of
// terms counts its products per block; the blocks follow each other in the form, each chunk
// writing its products into its own part of each block; then each block orders its products by
// row and column on its own, in scratch that stays in the first cache levels; the blocks are
// shared out by their products, as the rows of a result may fill only some of them.
template <class ReadProducts>
void PlaceProductsByRow(QuadCsr& form, std::uint64_t T, std::uint64_t products, ReadProducts&& read_products) {
    // At least this many products per block, and at most this many blocks: a block's scratch
    // stays in the first cache levels, and a chunk writes to few enough places at once.
    constexpr std::uint64_t BlockProducts = 512;
    constexpr std::uint64_t MaxBlocks = 1024;
    const IndexType W = form.no_variable;
    const std::uint64_t block_products = std::max<std::uint64_t>(BlockProducts, products / MaxBlocks);
    // No more rows per block than there are rows, so that a block's table of rows stays within
    // the ids when the products are few.
    const std::uint64_t rows_per_block = std::clamp<std::uint64_t>(
        std::uint64_t{W} * block_products / std::max<std::uint64_t>(1, products), 1, std::max<IndexType>(1, W));
    const auto shift = static_cast<std::uint32_t>(std::bit_width(rows_per_block - 1));
    const std::uint64_t blocks = (std::uint64_t{W} >> shift) + 1;
    IndexType* columns = form.column_variables.data();
    double* values = form.values.data();
    MiPodVector<IndexType> row_of;
    row_of.resize(products);

    // The products by block, each chunk of terms writing into its own part of each block.
    const std::vector<std::uint64_t> block_start = PartitionStable(
        T, blocks, StandardChunkCount(T), read_products,
        [&](std::uint64_t key) { return std::pair{(key >> 32) >> shift, key}; },
        [&](std::uint64_t position, std::uint64_t key, double value) {
            row_of[position] = static_cast<IndexType>(key >> 32);
            columns[position] = static_cast<IndexType>(key);
            values[position] = value;
        });
    assert(block_start[blocks] == products);

    // Each block by row (counting), then by column within each row; the count of its rows.
    std::vector<std::uint64_t> block_rows(blocks + 1, 0);
    const std::uint64_t rows_of_block = std::uint64_t{1} << shift;
    ParallelForByWork(block_start, StandardChunkCount(products), [&](std::size_t first, std::size_t last) {
        std::vector<std::uint64_t> row_start;
        std::vector<std::pair<IndexType, double>> entries;
        for (std::uint64_t b = first; b < last; ++b) {
            const std::uint64_t a = block_start[b];
            const std::uint64_t e = block_start[b + 1];
            if (a == e) continue;
            const IndexType low = static_cast<IndexType>(b << shift);
            row_start.assign(rows_of_block + 1, 0);
            for (std::uint64_t k = a; k < e; ++k) ++row_start[row_of[k] - low + 1];
            std::uint64_t rows = 0;
            for (std::uint64_t i = 1; i <= rows_of_block; ++i) {
                rows += row_start[i] != 0;
                row_start[i] += row_start[i - 1];
            }
            block_rows[b] = rows;
            entries.resize(e - a);
            for (std::uint64_t k = a; k < e; ++k) entries[row_start[row_of[k] - low]++] = {columns[k], values[k]};
            // row_start[i] is now the end of row low + i.
            std::uint64_t row_begin = 0;
            for (std::uint64_t i = 0; i < rows_of_block && row_begin < e - a; ++i) {
                const std::uint64_t row_end = row_start[i];
                SortByColumn(entries.data() + row_begin, entries.data() + row_end);
                for (std::uint64_t k = row_begin; k < row_end; ++k) {
                    row_of[a + k] = low + static_cast<IndexType>(i);
                    std::tie(columns[a + k], values[a + k]) = entries[k];
                }
                row_begin = row_end;
            }
        }
    });

    // The rows, each block's at the count of rows before it.
    std::uint64_t rows = 0;
    for (std::uint64_t b = 0; b <= blocks; ++b) rows += std::exchange(block_rows[b], rows);
    form.row_variables.resize(rows + 1);
    form.row_offsets.resize(rows + 2);
    ParallelForByWork(block_start, StandardChunkCount(products), [&](std::size_t first, std::size_t last) {
        for (std::uint64_t b = first; b < last; ++b) {
            std::uint64_t i = block_rows[b];
            for (std::uint64_t k = block_start[b]; k < block_start[b + 1]; ++k) {
                if (k != block_start[b] && row_of[k] == row_of[k - 1]) continue;
                form.row_variables[i] = row_of[k];
                form.row_offsets[i++] = k;
            }
        }
    });
    form.row_variables[rows] = W;
    form.row_offsets[rows] = products;
    form.row_offsets[rows + 1] = form.values.size();
}

// Writes the linear terms of a changed polynomial in ascending id of the result: (out[id],
// sums[id]) for every id below M with held[id]; `out` is one to one over those ids, the partners
// made by the change take the ids [first_made, W), after every other. Ids below M are listed
// through a table by result id, the partners made through a table by their place after
// first_made, and the few partners found between M and first_made (made for an earlier
// polynomial of the stage) are sorted; the three ranges follow each other, so no table spans
// the variables between M and first_made, which earlier conversions may have left there.
void WriteLinearTerms(IndexType M, IndexType first_made, IndexType W, std::span<const IndexType> out,
                      std::span<const std::uint8_t> held, std::span<const double> sums, IndexType* columns,
                      double* values) {
    const std::uint64_t slots = std::uint64_t{M} + (W - first_made);
    MiPodVector<IndexType> source;
    source.resize(slots);
    const std::uint64_t chunks = StandardChunkCount(slots);
    ParallelFor<std::uint64_t>(0, slots, chunks, [&](std::uint64_t first, std::uint64_t last) {
        std::fill(source.data() + first, source.data() + last, M);
    });
    const auto between = ParallelFor<IndexType>(0, M, chunks, [&](IndexType first, IndexType last) {
        std::vector<std::pair<IndexType, IndexType>> found;  // (result id, id)
        for (IndexType id = first; id < last; ++id) {
            if (held[id] == 0) continue;
            const IndexType to = out[id];
            if (to < M) {
                source[to] = id;
            } else if (to >= first_made) {
                source[std::uint64_t{M} + (to - first_made)] = id;
            } else {
                found.emplace_back(to, id);
            }
        }
        return found;
    });
    std::vector<std::pair<IndexType, IndexType>> middle;
    for (const auto& part : between) middle.insert(middle.end(), part.begin(), part.end());
    std::sort(middle.begin(), middle.end());
    // The slots of `table`, standing for the ids from first_id on, written from `at`.
    auto write_slots = [&](std::span<const IndexType> table, IndexType first_id, std::uint64_t at) {
        return CountThenWrite(
            table.size(), chunks,
            [&](std::size_t low, std::size_t high) {
                return static_cast<std::uint64_t>(
                    std::count_if(table.begin() + low, table.begin() + high, [M](IndexType id) { return id != M; }));
            },
            [&](std::size_t low, std::size_t high, std::uint64_t before) {
                std::uint64_t position = at + before;
                for (std::size_t slot = low; slot < high; ++slot) {
                    if (table[slot] == M) continue;
                    columns[position] = first_id + static_cast<IndexType>(slot);
                    values[position++] = sums[table[slot]];
                }
            });
    };
    const std::span<const IndexType> slots_of(source.data(), source.size());
    const std::uint64_t below = write_slots(slots_of.first(M), 0, 0);
    for (std::size_t k = 0; k < middle.size(); ++k) {
        columns[below + k] = middle[k].first;
        values[below + k] = sums[middle[k].second];
    }
    write_slots(slots_of.subspan(M), first_made, below + middle.size());
}

// The walk's result for any polynomial of degree at most 2 whose result only the renumbering
// reads, built as a sparse form on the worker pool from the flat reading of the polynomial:
//   - the first need of each replaced variable (its first term in storage order, the smaller id
//     first within a term, as the partition leaves them) fixes the order in which partners are
//     found or made, so ids and images are the walk's;
//   - the linear terms and the constant are the walk's term-map merges, summed by id in storage
//     order: a task owns a range of ids and reads every key for those of its range;
//   - every product of the result comes from one product of p (partners are new variables, so no
//     two meet), and is placed in its row by counting per block of rows, then sorted within the row.
// Nothing, with nothing changed, for a polynomial with a variable of another type, a kept variable
// that has a partner (its terms could meet partners), a term of degree 3 or more or a square, or
// a result of fewer than SparseResultTerms terms (the renumbering would keep the walk's order);
// ChangeType checks that the renumbering builds the sparse form at all.
template <class Coefficient>
std::optional<Poly> ChangeQuadratic(const Poly& p, VariableType from, VariableType to, VariableTypeImages& partners,
                                    ImageTable& images, double factor, double constant, Coefficient coefficient) {
    VariableAllocator& allocator = *p.allocator;
    if (p.size() < SparseResultTerms) return std::nullopt;
    std::optional<QuadTermReader> reader = ReadQuadTerms(p);
    if (!reader) return std::nullopt;
    const QuadTermReader& terms = *reader;
    const std::uint64_t T = terms.size();
    const IndexType M = terms.marker;
    const std::uint64_t chunks = StandardChunkCount(T);

    // Roles by id, for every id: one pass over the allocator's records in order, where a role by
    // the terms would read a record at random per term.
    std::vector<ChangeRole> role(M);
    ParallelFor<IndexType>(0, M, StandardChunkCount(M), [&](IndexType first, IndexType last) {
        for (IndexType id = first; id < last; ++id) {
            const VariableType type = VariableTypeOf(&allocator, id);
            role[id] = type == from                                  ? ChangeRole::Replaced
                       : type == to && !partners.HasPartner(id) ? ChangeRole::Kept
                                                                : ChangeRole::Refused;
        }
    });

    // One pass over the terms in fixed chunks: whether a refused variable occurs, the products that
    // stay outside the zero band, and the replaced ids each chunk needs, in a bitset of its own (a
    // table of first needs by id would have the threads write the same places at random) and
    // listed in the order the chunk first needs them.
    // It also counts, per chunk, the linear contributions to the sums by id of each bucket of
    // 2^shift ids (at most one bucket per task), for the scatter that hands each task its own.
    const std::uint64_t words = (std::uint64_t{M} + 63) / 64;
    std::vector<std::uint64_t> needs(chunks * words, 0);
    auto chunk_begin = [&](std::uint64_t k) { return k * T / chunks; };
    std::vector<MiPodVector<IndexType>> lists(chunks);
    const std::uint64_t tasks = std::max<std::uint64_t>(1, std::min<std::uint64_t>(chunks, M));
    const auto shift = static_cast<std::uint32_t>(
        std::bit_width(std::max<std::uint64_t>(1, (std::uint64_t{M} + tasks - 1) / tasks) - 1));
    const std::uint64_t buckets = M == 0 ? 1 : ((std::uint64_t{M} - 1) >> shift) + 1;
    std::vector<std::uint64_t> bucket_counts(buckets > 1 ? chunks * buckets : 0, 0);
    // emit(id, value) for each linear term of the result that the term adds to (of a partner, by
    // its variable, or of a kept variable), in the order the walk merges them.
    auto contribute = [&](IndexType r, IndexType c, double v, auto&& emit) {
        if (r == M) {
            if (c != M) emit(c, role[c] == ChangeRole::Replaced ? coefficient(v, 1, 1) : v);
            return;
        }
        const bool rr = role[r] == ChangeRole::Replaced;
        const bool rc = role[c] == ChangeRole::Replaced;
        if (rr && rc) {
            emit(r, coefficient(v, 2, 1));
            emit(c, coefficient(v, 2, 1));
        } else if (rr) {
            emit(c, coefficient(v, 1, 0));
        } else if (rc) {
            emit(r, coefficient(v, 1, 0));
        }
    };
    std::atomic<std::uint64_t> products{0};
    std::atomic<bool> fits{true};
    ParallelFor<std::uint64_t>(0, chunks, chunks, [&](std::uint64_t first, std::uint64_t last) {
        for (std::uint64_t chunk = first; chunk < last; ++chunk) {
            std::uint64_t* needed = needs.data() + chunk * words;
            // Each term needs at most two ids, and each id is listed once: every need writes the
            // slot after the list, which grows without a branch per need.
            MiPodVector<IndexType>& list = lists[chunk];
            list.resize(std::min<std::uint64_t>(M, 2 * (chunk_begin(chunk + 1) - chunk_begin(chunk))) + 1);
            std::uint64_t listed = 0;
            auto need = [&](IndexType id) {
                std::uint64_t& bits = needed[id / 64];
                const std::uint64_t bit = std::uint64_t{1} << (id % 64);
                list[listed] = id;
                listed += (bits & bit) == 0;
                bits |= bit;
            };
            std::uint64_t kept = 0;
            bool refused = false;
            std::uint64_t* counts = bucket_counts.data() + chunk * buckets;
            auto count_term = [&](std::uint64_t, IndexType r, IndexType c, double v) {
                if (buckets > 1) contribute(r, c, v, [&](IndexType id, double) { ++counts[id >> shift]; });
                if (r == M) {
                    if (c == M) return;
                    refused = refused | (role[c] == ChangeRole::Refused);
                    if (role[c] == ChangeRole::Replaced) need(c);
                    return;
                }
                refused = (std::uint32_t{refused} | std::uint32_t{role[r] == ChangeRole::Refused} |
                           std::uint32_t{role[c] == ChangeRole::Refused}) != 0;
                const bool rr = role[r] == ChangeRole::Replaced;
                const bool rc = role[c] == ChangeRole::Replaced;
                if (rr) need(r);
                if (rc) need(c);
                const std::uint32_t k = std::uint32_t{rr} + std::uint32_t{rc};
                kept += !(std::fabs(k == 0 ? v : coefficient(v, k, k)) <= ZeroTolerance);
            };
            terms.ForRange(chunk_begin(chunk), chunk_begin(chunk + 1), count_term);
            list.resize(listed);
            products.fetch_add(kept, std::memory_order_relaxed);
            if (refused) fits.store(false, std::memory_order_relaxed);
        }
    });
    if (!fits.load()) return std::nullopt;


    // Sums by id: linear terms of partners (by their variable) and of kept variables, each task
    // merging those of one bucket in storage order; the constant in one more task. With one
    // bucket, the task reads the terms itself; with more, each chunk of terms first scatters its
    // contributions into its own part of each bucket.
    std::vector<double> sums(M, 0.0);
    std::vector<std::uint8_t> held(M, 0);
    double constant_sum = 0.0;
    std::uint8_t constant_held = 0;
    {
        MiPodVector<IndexType> owned_ids;
        MiPodVector<double> owned_values;
        std::vector<std::uint64_t> bucket_start;
        if (buckets > 1) {
            bucket_start = SliceCursorsFromCounts(bucket_counts, chunks, buckets);
            owned_ids.resize(bucket_start[buckets]);
            owned_values.resize(bucket_start[buckets]);
            ParallelFor<std::uint64_t>(0, chunks, chunks, [&](std::uint64_t first, std::uint64_t last) {
                for (std::uint64_t chunk = first; chunk < last; ++chunk) {
                    std::uint64_t* cursor = bucket_counts.data() + chunk * buckets;
                    auto place = [&](IndexType id, double value) {
                        const std::uint64_t k = cursor[id >> shift]++;
                        owned_ids[k] = id;
                        owned_values[k] = value;
                    };
                    auto scatter = [&](std::uint64_t, IndexType r, IndexType c, double v) { contribute(r, c, v, place); };
                    terms.ForRange(chunk_begin(chunk), chunk_begin(chunk + 1), scatter);
                }
            });
        }
        auto merge = [&](IndexType id, double value) { MergeInto(sums[id], held[id], value); };
        auto sum_buckets = [&](std::uint64_t first, std::uint64_t last) {
            if (buckets == 1) {
                terms.ForRange(0, T,
                               [&](std::uint64_t, IndexType r, IndexType c, double v) { contribute(r, c, v, merge); });
                return;
            }
            for (std::uint64_t k = bucket_start[first]; k < bucket_start[last]; ++k)
                merge(owned_ids[k], owned_values[k]);
        };
        auto sum_constant = [&] {
            double sum = 0.0;
            std::uint8_t sum_held = 0;
            terms.ForRange(0, T, [&](std::uint64_t, IndexType r, IndexType c, double v) {
                if (r == M) {
                    if (c == M) {
                        MergeInto(sum, sum_held, v);
                    } else if (role[c] == ChangeRole::Replaced) {
                        MergeInto(sum, sum_held, coefficient(v, 1, 0));
                    }
                } else if (role[r] == ChangeRole::Replaced && role[c] == ChangeRole::Replaced) {
                    MergeInto(sum, sum_held, coefficient(v, 2, 0));
                }
            });
            constant_sum = sum;
            constant_held = sum_held;
        };
        SumByIdRanges(buckets, [](std::uint64_t b) { return std::pair{b, b + 1}; }, sum_buckets, sum_constant);
    }
    std::uint64_t linear = 0;
    for (IndexType id = 0; id < M; ++id) linear += held[id];
    const std::uint64_t size = products.load() + linear + constant_held;
    if (size < SparseResultTerms) return std::nullopt;

    // The replaced ids in the order of their first need (the smaller replaced id of a term
    // first): each id stays only in the set of the first chunk that needs it; each chunk keeps
    // those of its list, in the order its terms need them, and the lists follow each other in
    // chunk order.
    KeepFirstSliceBits(needs, chunks, words);
    ParallelFor<std::uint64_t>(0, chunks, chunks, [&](std::uint64_t first, std::uint64_t last) {
        for (std::uint64_t chunk = first; chunk < last; ++chunk) {
            const std::uint64_t* needed = needs.data() + chunk * words;
            MiPodVector<IndexType>& list = lists[chunk];
            std::uint64_t kept = 0;
            for (std::uint64_t k = 0; k < list.size(); ++k) {
                const IndexType id = list[k];
                list[kept] = id;
                kept += (needed[id / 64] >> (id % 64)) & 1;
            }
            list.resize(kept);
        }
    });
    Release(needs);
    std::vector<IndexType> order;
    std::size_t needed_ids = 0;
    for (const auto& list : lists) needed_ids += list.size();
    order.reserve(needed_ids);
    for (const auto& list : lists) order.insert(order.end(), list.begin(), list.end());
    Release(lists);

    // Partners: found, or made in order after the last variable, as the walk makes them. Ids that
    // occur in no term keep no entry.
    MiPodVector<IndexType> out;
    out.resize(std::size_t{M} + 1);
    ParallelFor<IndexType>(0, M, StandardChunkCount(M), [&](IndexType first, IndexType last) {
        for (IndexType id = first; id < last; ++id) out[id] = role[id] == ChangeRole::Kept ? id : 0;
    });
    const auto first_made = static_cast<IndexType>(allocator.records.size());
    std::vector<IndexType> found(order.size());
    FindOrMakePartners(order, to, partners, allocator, found);
    ParallelFor<std::size_t>(0, order.size(), StandardChunkCount(order.size()), [&](std::size_t first, std::size_t last) {
        for (std::size_t k = first; k < last; ++k) out[order[k]] = found[k];
    });
    RecordImages(images, order, [&](std::size_t k) { return found[k]; }, p.allocator, factor, constant);
    // The lists by need are done with: released before the products take their room.
    Release(order);
    Release(found);
    const auto W = static_cast<IndexType>(allocator.records.size());
    out[M] = W;

    auto changed = std::make_shared<QuadCsr>();
    changed->no_variable = W;
    changed->column_variables.resize(size);
    changed->values.resize(size);
    IndexType* columns = changed->column_variables.data();
    double* changed_values = changed->values.data();
    const std::uint64_t begin = products.load();
    WriteLinearTerms(M, first_made, W, std::span<const IndexType>(out.data(), out.size()), held, sums, columns + begin,
                     changed_values + begin);
    if (constant_held != 0) {
        columns[size - 1] = W;
        changed_values[size - 1] = constant_sum;
    }
    // The sums are written: released before the products take their room.
    Release(sums);
    Release(held);

    // The products placed by row, then sorted within each row.
    auto read_products = [&](std::uint64_t first, std::uint64_t last, auto&& product) {
        terms.ForRange(first, last, [&](std::uint64_t, IndexType r, IndexType c, double v) {
            if (r == M) return;
            const std::uint32_t k =
                std::uint32_t{role[r] == ChangeRole::Replaced} + std::uint32_t{role[c] == ChangeRole::Replaced};
            const double value = k == 0 ? v : coefficient(v, k, k);
            if (std::fabs(value) <= ZeroTolerance) return;
            product(PackKey(std::min(out[r], out[c]), std::max(out[r], out[c])), value);
        });
    };
    PlaceProductsByRow(*changed, T, begin, read_products);
    Poly result;
    result.allocator = p.allocator;
    result.sparse_form = std::move(changed);
    return result;
}

// Rewrites every term over the partners of its variables of type `from`; `coefficient(c, k, p)`
// is the coefficient of the subset with p of the k replaced variables.
template <class Coefficient>
PolyValRefVariant ChangeType(const PolyValRefVariant& handle, VariableType from, VariableType to,
                             VariableTypeImages& partners, ImageTable& images, TypeChangeUse use,
                             std::uint64_t kept_variables, Coefficient coefficient, std::source_location location) {
    const Poly& p = PolyOf(handle);
    if (!p.allocator) return PolyValRefVariant(std::in_place_index<0>, p);
    const std::shared_ptr<VariableAllocator>& allocator = p.allocator;
    const bool to_binary = from == VariableType::Ising;
    const double factor = to_binary ? 2.0 : 0.5;
    const double constant = to_binary ? -1.0 : 0.5;
    if (use == TypeChangeUse::Renumbered && RenumberedAsSparseForm(*allocator, kept_variables)) {
        std::optional<Poly> changed;
        if (p.sparse_form) changed = ChangeSparseForm(p, from, to, partners, images, factor, constant, coefficient);
        if (!changed) changed = ChangeQuadratic(p, from, to, partners, images, factor, constant, coefficient);
        if (changed) return PolyValRefVariant(std::in_place_index<0>, std::move(*changed));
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

void PartnerTable::Cover(IndexType low, IndexType high) {
    assert(low < high);
    if (partner_.empty()) {
        first_ = low;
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
    return PartnerOf(ising, VariableType::Binary, ising_to_binary_, binary_to_ising_, allocator);
}

IndexType VariableTypeImages::IsingPartnerOf(IndexType binary, VariableAllocator& allocator) {
    return PartnerOf(binary, VariableType::Ising, binary_to_ising_, ising_to_binary_, allocator);
}

void VariableTypeImages::AddPairs(std::span<const IndexType> ids, IndexType first, VariableType partner_type) {
    if (ids.empty()) return;
    auto& forward = partner_type == VariableType::Binary ? ising_to_binary_ : binary_to_ising_;
    auto& backward = partner_type == VariableType::Binary ? binary_to_ising_ : ising_to_binary_;
    const auto [smallest, largest] = std::minmax_element(ids.begin(), ids.end());
    forward.Cover(*smallest, *largest + 1);
    backward.Cover(first, first + static_cast<IndexType>(ids.size()));
    // The ids are all different, so the pairs are written on the pool.
    ParallelFor<std::size_t>(0, ids.size(), StandardChunkCount(ids.size()), [&](std::size_t low, std::size_t high) {
        for (std::size_t k = low; k < high; ++k) {
            const IndexType partner = first + static_cast<IndexType>(k);
            forward[ids[k]] = partner;
            backward[partner] = ids[k];
        }
    });
}

PolyValRefVariant IsingToBinaryImpl(const PolyValRefVariant& poly, VariableTypeImages& partners, ImageTable& images,
                                    TypeChangeUse use, std::uint64_t kept_variables) {
    // c * others * (2q_0 - 1) ... (2q_{k-1} - 1): a subset of p partners has c * 2^p * (-1)^(k-p).
    return ChangeType(
        poly, VariableType::Ising, VariableType::Binary, partners, images, use, kept_variables,
        [](double c, std::uint32_t k, std::uint32_t p) {
            const double value = c * PowerOfTwo(p);
            return (k - p) % 2 == 1 ? -value : value;
        },
        std::source_location::current());
}

PolyValRefVariant BinaryToIsingImpl(const PolyValRefVariant& poly, VariableTypeImages& partners, ImageTable& images,
                                    TypeChangeUse use, std::uint64_t kept_variables) {
    // c * others * (s_0 + 1)/2 ... (s_{n-1} + 1)/2: every subset has c / 2^n.
    return ChangeType(
        poly, VariableType::Binary, VariableType::Ising, partners, images, use, kept_variables,
        [](double c, std::uint32_t k, std::uint32_t) { return c / PowerOfTwo(k); },
        std::source_location::current());
}

}  // namespace libvek::detail
