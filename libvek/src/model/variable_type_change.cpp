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
// the allocator held before the switch, and so no more than it holds at any point of the switch
// (bounding the count as if every variable gained a new partner sent models of more than half
// that many variables down the walk, at several times the cost per term).
bool RenumberedAsSparseForm(const VariableAllocator& allocator) noexcept {
    return allocator.records.size() <= MaxSparseVariables;
}

// Sets table[id] = value, the table growing (with NoPartner) to hold id.
void SetPartner(std::vector<IndexType>& table, IndexType id, IndexType value) {
    if (id >= table.size()) table.resize(std::size_t{id} + 1, VariableTypeImages::NoPartner);
    table[id] = value;
}

IndexType PartnerOf(IndexType id, VariableType partner_type, std::vector<IndexType>& forward,
                    std::vector<IndexType>& backward, VariableAllocator& allocator) {
    if (id < forward.size() && forward[id] != VariableTypeImages::NoPartner) return forward[id];
    const IndexType partner = allocator.AppendVariables(partner_type, 1);
    SetPartner(forward, id, partner);
    SetPartner(backward, partner, id);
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
// sparse form of every polynomial of SparseResultTerms or more terms.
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

    // The ids that occur, in ascending order.
    std::vector<std::uint8_t> occurs(V, 0);
    MarkUsedVariables(occurs, form);
    std::vector<IndexType> order;
    for (IndexType id = 0; id < V; ++id) {
        if (occurs[id] == 0) continue;
        if (VariableTypeOf(&allocator, id) != from || partners.HasPartner(id)) return std::nullopt;
        order.push_back(id);
    }
    if (order.empty() || !RenumberedAsSparseForm(allocator)) return std::nullopt;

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

// The roles of the variables of a polynomial in a type change.
enum class ChangeRole : std::uint8_t { Absent, Replaced, Kept };

// A polynomial of degree at most 2 read once into flat arrays, in storage order: one packed key
// per term (smaller id << 32 | larger id, `marker` for "no variable", as in the sparse form) and
// its coefficient.
struct FlatQuadTerms {
    MiPodVector<std::uint64_t> keys;
    MiPodVector<double> owned_values;
    const double* values = nullptr;
    IndexType marker = 0;
    std::uint64_t size() const noexcept { return keys.size(); }
};

// The flat reading of p, or nothing when a term has more than two variables or is a square.
std::optional<FlatQuadTerms> ReadFlatQuadTerms(const Poly& p) {
    FlatQuadTerms flat;
    const std::uint64_t size = p.size();
    flat.keys.resize(size);
    std::uint64_t* keys = flat.keys.data();
    if (p.sparse_form) {
        const QuadCsr& form = *p.sparse_form;
        flat.marker = form.no_variable;
        flat.values = form.values.data();
        const std::size_t rows = form.row_variables.size();
        ParallelFor<std::size_t>(0, rows, StandardChunkCount(size), [&](std::size_t first, std::size_t last) {
            for (std::size_t i = first; i < last; ++i) {
                const std::uint64_t row = std::uint64_t{form.row_variables[i]} << 32;
                for (std::uint64_t k = form.row_offsets[i]; k < form.row_offsets[i + 1]; ++k)
                    keys[k] = row | form.column_variables[k];
            }
        });
        return flat;
    }
    flat.marker = static_cast<IndexType>(p.allocator->records.size());
    flat.owned_values.resize(size);
    double* values = flat.owned_values.data();
    flat.values = values;
    const Term* entries = p.terms.Entries().data();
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

// The walk's result for any polynomial of degree at most 2 whose result only the renumbering
// reads, built as a sparse form on the worker pool from the flat reading of the polynomial:
//   - the first need of each replaced variable (its first term in storage order, the smaller id
//     first within a term, as the partition leaves them) fixes the order in which partners are
//     found or made, so ids and images are the walk's;
//   - the linear terms and the constant are the walk's term-map merges, summed by id in storage
//     order: a task owns a range of ids and reads every key for those of its range;
//   - every product of the result comes from one product of p (partners are new variables, so no
//     two meet), and is placed in its row by counting, then sorted within the row.
// Nothing, with nothing changed, for a polynomial with a variable of another type, a kept variable
// that has a partner (its terms could meet partners), a term of degree 3 or more or a square, or
// a result of fewer than SparseResultTerms terms (the renumbering would keep the walk's order).
template <class Coefficient>
std::optional<Poly> ChangeQuadratic(const Poly& p, VariableType from, VariableType to, VariableTypeImages& partners,
                                    ImageTable& images, double factor, double constant, Coefficient coefficient) {
    VariableAllocator& allocator = *p.allocator;
    if (p.size() < SparseResultTerms || !RenumberedAsSparseForm(allocator)) return std::nullopt;
    std::optional<FlatQuadTerms> flat = ReadFlatQuadTerms(p);
    if (!flat) return std::nullopt;
    const std::uint64_t T = flat->size();
    const std::uint64_t* keys = flat->keys.data();
    const double* values = flat->values;
    const IndexType M = flat->marker;
    const std::uint64_t chunks = StandardChunkCount(T);

    // Roles by id.
    std::vector<std::uint8_t> occurs(M, 0);
    ParallelFor<std::uint64_t>(0, T, chunks, [&](std::uint64_t first, std::uint64_t last) {
        auto mark = [&](IndexType id) {
            if (id != M && std::atomic_ref<std::uint8_t>(occurs[id]).load(std::memory_order_relaxed) == 0)
                std::atomic_ref<std::uint8_t>(occurs[id]).store(1, std::memory_order_relaxed);
        };
        for (std::uint64_t t = first; t < last; ++t) {
            mark(static_cast<IndexType>(keys[t] >> 32));
            mark(static_cast<IndexType>(keys[t]));
        }
    });
    std::vector<ChangeRole> role(M, ChangeRole::Absent);
    std::atomic<bool> fits{true};
    ParallelFor<IndexType>(0, M, StandardChunkCount(M), [&](IndexType first, IndexType last) {
        bool ok = true;
        for (IndexType id = first; id < last; ++id) {
            if (occurs[id] == 0) continue;
            const VariableType type = VariableTypeOf(&allocator, id);
            role[id] = type == from ? ChangeRole::Replaced : ChangeRole::Kept;
            ok = ok & (type == from || (type == to && !partners.HasPartner(id)));
        }
        if (!ok) fits.store(false, std::memory_order_relaxed);
    });
    if (!fits.load()) return std::nullopt;
    occurs = {};

    // The first need of each replaced id, as 2 * term + place (0 for the smaller replaced id of
    // the term), and the products that stay outside the zero band.
    constexpr std::uint64_t Unneeded = std::numeric_limits<std::uint64_t>::max();
    std::vector<std::uint64_t> first_need(M, Unneeded);
    std::atomic<std::uint64_t> products{0};
    ParallelFor<std::uint64_t>(0, T, chunks, [&](std::uint64_t first, std::uint64_t last) {
        auto need = [&](IndexType id, std::uint64_t position) {
            std::atomic_ref<std::uint64_t> slot(first_need[id]);
            std::uint64_t seen = slot.load(std::memory_order_relaxed);
            while (position < seen && !slot.compare_exchange_weak(seen, position, std::memory_order_relaxed)) {
            }
        };
        std::uint64_t kept = 0;
        for (std::uint64_t t = first; t < last; ++t) {
            const auto r = static_cast<IndexType>(keys[t] >> 32);
            const auto c = static_cast<IndexType>(keys[t]);
            if (r == M) {
                if (c != M && role[c] == ChangeRole::Replaced) need(c, 2 * t);
                continue;
            }
            const bool rr = role[r] == ChangeRole::Replaced;
            const bool rc = role[c] == ChangeRole::Replaced;
            if (rr) need(r, 2 * t);
            if (rc) need(c, 2 * t + (rr ? 1 : 0));
            const std::uint32_t k = std::uint32_t{rr} + std::uint32_t{rc};
            kept += !(std::fabs(k == 0 ? values[t] : coefficient(values[t], k, k)) <= ZeroTolerance);
        }
        products.fetch_add(kept, std::memory_order_relaxed);
    });

    // Sums by id: linear terms of partners (by their variable) and of kept variables; the
    // constant in one more task.
    std::vector<double> sums(M, 0.0);
    std::vector<std::uint8_t> held(M, 0);
    double constant_sum = 0.0;
    std::uint8_t constant_held = 0;
    const std::uint64_t tasks = std::max<std::uint64_t>(1, std::min<std::uint64_t>(chunks, M));
    auto sum_ids = [&](IndexType low, IndexType high) {
        double* id_sums = sums.data();
        std::uint8_t* id_held = held.data();
        const ChangeRole* roles = role.data();
        auto in = [&](IndexType id) { return id >= low && id < high; };
        for (std::uint64_t t = 0; t < T; ++t) {
            const auto r = static_cast<IndexType>(keys[t] >> 32);
            const auto c = static_cast<IndexType>(keys[t]);
            const bool own_row = in(r);
            const bool own_column = in(c);
            if (!(own_row | own_column)) continue;
            const double v = values[t];
            if (r == M) {
                MergeInto(id_sums[c], id_held[c], roles[c] == ChangeRole::Replaced ? coefficient(v, 1, 1) : v);
                continue;
            }
            const bool rr = roles[r] == ChangeRole::Replaced;
            const bool rc = roles[c] == ChangeRole::Replaced;
            if (rr && rc) {
                if (own_row) MergeInto(id_sums[r], id_held[r], coefficient(v, 2, 1));
                if (own_column) MergeInto(id_sums[c], id_held[c], coefficient(v, 2, 1));
            } else if (rr && own_column) {
                MergeInto(id_sums[c], id_held[c], coefficient(v, 1, 0));
            } else if (rc && own_row) {
                MergeInto(id_sums[r], id_held[r], coefficient(v, 1, 0));
            }
        }
    };
    auto sum_constant = [&] {
        double sum = 0.0;
        std::uint8_t sum_held = 0;
        for (std::uint64_t t = 0; t < T; ++t) {
            const auto r = static_cast<IndexType>(keys[t] >> 32);
            const auto c = static_cast<IndexType>(keys[t]);
            if (r == M) {
                if (c == M) {
                    MergeInto(sum, sum_held, values[t]);
                } else if (role[c] == ChangeRole::Replaced) {
                    MergeInto(sum, sum_held, coefficient(values[t], 1, 0));
                }
            } else if (role[r] == ChangeRole::Replaced && role[c] == ChangeRole::Replaced) {
                MergeInto(sum, sum_held, coefficient(values[t], 2, 0));
            }
        }
        constant_sum = sum;
        constant_held = sum_held;
    };
    SumByIdRanges(
        tasks,
        [&](std::uint64_t t) {
            return std::pair{static_cast<IndexType>(t * M / tasks), static_cast<IndexType>((t + 1) * M / tasks)};
        },
        sum_ids, sum_constant);
    std::uint64_t linear = 0;
    for (IndexType id = 0; id < M; ++id) linear += held[id];
    const std::uint64_t size = products.load() + linear + constant_held;
    if (size < SparseResultTerms) return std::nullopt;

    // The replaced ids in the order of their first need: each need marks its place.
    std::vector<std::uint64_t> needed((2 * T + 63) / 64, 0);
    for (IndexType id = 0; id < M; ++id)
        if (first_need[id] != Unneeded) needed[first_need[id] / 64] |= std::uint64_t{1} << (first_need[id] % 64);
    first_need = {};
    std::vector<IndexType> order;
    for (std::uint64_t w = 0; w < needed.size(); ++w) {
        for (std::uint64_t bits = needed[w]; bits != 0; bits &= bits - 1) {
            const std::uint64_t position = 64 * w + static_cast<std::uint64_t>(std::countr_zero(bits));
            const std::uint64_t key = keys[position / 2];
            const auto r = static_cast<IndexType>(key >> 32);
            const auto c = static_cast<IndexType>(key);
            // The place-0 id is the row when the row is replaced (a linear term's row is M).
            order.push_back(position % 2 == 1 || r == M || role[r] != ChangeRole::Replaced ? c : r);
        }
    }
    needed = {};

    // Partners: found, or made in order after the last variable, as the walk makes them.
    std::vector<IndexType> out(M + 1, 0);
    for (IndexType id = 0; id < M; ++id)
        if (role[id] == ChangeRole::Kept) out[id] = id;
    std::vector<IndexType> unpaired;
    const auto first_partner = static_cast<IndexType>(allocator.records.size());
    IndexType next = first_partner;
    for (const IndexType id : order) {
        if (partners.HasPartner(id)) {
            out[id] = from == VariableType::Ising ? partners.BinaryPartnerOf(id, allocator)
                                                  : partners.IsingPartnerOf(id, allocator);
        } else {
            out[id] = next++;
            unpaired.push_back(id);
        }
    }
    if (!unpaired.empty()) {
        [[maybe_unused]] const IndexType made = allocator.AppendVariables(to, unpaired.size());
        assert(made == first_partner);
        partners.AddPairs(unpaired, first_partner, to);
    }
    RecordImages(images, order, [&](std::size_t k) { return out[order[k]]; }, p.allocator, factor, constant);
    const auto W = static_cast<IndexType>(allocator.records.size());
    out[M] = W;

    // The products placed by row: counted, offset, scattered, then sorted within each row.
    auto changed = std::make_shared<QuadCsr>();
    changed->no_variable = W;
    changed->column_variables.resize(size);
    changed->values.resize(size);
    IndexType* columns = changed->column_variables.data();
    double* changed_values = changed->values.data();
    std::vector<std::uint64_t> row_start(std::uint64_t{W} + 1, 0);
    auto product_of = [&](std::uint64_t t, IndexType& row, IndexType& column, double& value) {
        const auto r = static_cast<IndexType>(keys[t] >> 32);
        if (r == M) return false;
        const auto c = static_cast<IndexType>(keys[t]);
        const std::uint32_t k = std::uint32_t{role[r] == ChangeRole::Replaced} + std::uint32_t{role[c] == ChangeRole::Replaced};
        value = k == 0 ? values[t] : coefficient(values[t], k, k);
        if (std::fabs(value) <= ZeroTolerance) return false;
        row = std::min(out[r], out[c]);
        column = std::max(out[r], out[c]);
        return true;
    };
    ParallelFor<std::uint64_t>(0, T, chunks, [&](std::uint64_t first, std::uint64_t last) {
        IndexType row, column;
        double value;
        for (std::uint64_t t = first; t < last; ++t)
            if (product_of(t, row, column, value))
                std::atomic_ref<std::uint64_t>(row_start[row]).fetch_add(1, std::memory_order_relaxed);
    });
    std::uint64_t rows = 0;
    std::uint64_t offset = 0;
    for (IndexType id = 0; id < W; ++id) {
        const std::uint64_t count = row_start[id];
        rows += count != 0;
        row_start[id] = offset;
        offset += count;
    }
    ParallelFor<std::uint64_t>(0, T, chunks, [&](std::uint64_t first, std::uint64_t last) {
        IndexType row, column;
        double value;
        for (std::uint64_t t = first; t < last; ++t) {
            if (!product_of(t, row, column, value)) continue;
            const std::uint64_t k = std::atomic_ref<std::uint64_t>(row_start[row]).fetch_add(1, std::memory_order_relaxed);
            columns[k] = column;
            changed_values[k] = value;
        }
    });
    // row_start[id] is now the end of row id.
    changed->row_variables.resize(rows + 1);
    changed->row_offsets.resize(rows + 2);
    std::uint64_t i = 0;
    std::uint64_t begin = 0;
    for (IndexType id = 0; id < W; ++id) {
        if (row_start[id] == begin) continue;
        changed->row_variables[i] = id;
        changed->row_offsets[i++] = begin;
        begin = row_start[id];
    }
    row_start = {};
    changed->row_variables[rows] = W;
    changed->row_offsets[rows] = begin;
    changed->row_offsets[rows + 1] = size;
    ParallelFor<std::uint64_t>(0, rows, chunks, [&](std::uint64_t first, std::uint64_t last) {
        std::vector<std::pair<IndexType, double>> entries;
        for (std::uint64_t r = first; r < last; ++r) {
            const std::uint64_t a = changed->row_offsets[r];
            const std::uint64_t b = changed->row_offsets[r + 1];
            if (std::is_sorted(columns + a, columns + b)) continue;
            entries.clear();
            for (std::uint64_t k = a; k < b; ++k) entries.emplace_back(columns[k], changed_values[k]);
            std::sort(entries.begin(), entries.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
            for (std::uint64_t k = a; k < b; ++k) std::tie(columns[k], changed_values[k]) = entries[k - a];
        }
    });

    // The linear terms in ascending id of the result, then the constant.
    std::vector<IndexType> source(W, M);
    for (IndexType id = 0; id < M; ++id)
        if (held[id] != 0) source[out[id]] = id;
    std::uint64_t position = begin;
    for (IndexType id = 0; id < W; ++id) {
        if (source[id] == M) continue;
        columns[position] = id;
        changed_values[position++] = sums[source[id]];
    }
    if (constant_held != 0) {
        columns[position] = W;
        changed_values[position] = constant_sum;
    }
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
                             Coefficient coefficient, std::source_location location) {
    const Poly& p = PolyOf(handle);
    if (!p.allocator) return PolyValRefVariant(std::in_place_index<0>, p);
    const std::shared_ptr<VariableAllocator>& allocator = p.allocator;
    const bool to_binary = from == VariableType::Ising;
    const double factor = to_binary ? 2.0 : 0.5;
    const double constant = to_binary ? -1.0 : 0.5;
    if (use == TypeChangeUse::Renumbered) {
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
    const IndexType largest = *std::max_element(ids.begin(), ids.end());
    if (largest >= forward.size()) forward.resize(std::size_t{largest} + 1, NoPartner);
    const std::size_t last_partner = std::size_t{first} + ids.size();
    if (last_partner > backward.size()) backward.resize(last_partner, NoPartner);
    for (std::size_t k = 0; k < ids.size(); ++k) {
        const IndexType partner = first + static_cast<IndexType>(k);
        forward[ids[k]] = partner;
        backward[partner] = ids[k];
    }
}

PolyValRefVariant IsingToBinaryImpl(const PolyValRefVariant& poly, VariableTypeImages& partners, ImageTable& images,
                                    TypeChangeUse use) {
    // c * others * (2q_0 - 1) ... (2q_{k-1} - 1): a subset of p partners has c * 2^p * (-1)^(k-p).
    return ChangeType(
        poly, VariableType::Ising, VariableType::Binary, partners, images, use,
        [](double c, std::uint32_t k, std::uint32_t p) {
            const double value = c * PowerOfTwo(p);
            return (k - p) % 2 == 1 ? -value : value;
        },
        std::source_location::current());
}

PolyValRefVariant BinaryToIsingImpl(const PolyValRefVariant& poly, VariableTypeImages& partners, ImageTable& images,
                                    TypeChangeUse use) {
    // c * others * (s_0 + 1)/2 ... (s_{n-1} + 1)/2: every subset has c / 2^n.
    return ChangeType(
        poly, VariableType::Binary, VariableType::Ising, partners, images, use,
        [](double c, std::uint32_t k, std::uint32_t) { return c / PowerOfTwo(k); },
        std::source_location::current());
}

}  // namespace libvek::detail
