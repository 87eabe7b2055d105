// Substitution over a table read once: the table's construction, the expansion of each term into
// a PolyBuilder (in chunks on the pool when the result is a sparse form), and the substitution of
// numbers, whose result keeps the order of a term-by-term merge.
#include "libvek/poly/substitution_table.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>

#include <boost/container/small_vector.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "libvek/poly/evaluate.hpp"
#include "libvek/poly/expanded_term_merge.hpp"
#include "libvek/poly/poly_builder.hpp"
#include "libvek/poly/product.hpp"
#include "libvek/runtime/huge_pages.hpp"
#include "libvek/runtime/parallel_for.hpp"
#include "libvek/runtime/work_balance.hpp"

namespace libvek::detail {
namespace {

// Results expected below this many terms, and not in the sparse form, skip the builder.
constexpr std::uint64_t SmallResultTerms = 256;

// A dense slot array costs 4 bytes per variable of the allocator: worth it while the allocator is
// not much larger than the terms read and the entries made.
bool UseDenseSlots(const std::shared_ptr<VariableAllocator>& allocator, std::uint64_t work, std::size_t entries) {
    return allocator && allocator->records.size() <= 4 * (work + entries) + 4096;
}

// Sets the bit of `id` in a bit array that several threads write.
void SetSharedBit(std::vector<std::uint64_t>& bits, IndexType id) noexcept {
    std::atomic_ref<std::uint64_t>(bits[id / 64]).fetch_or(std::uint64_t{1} << (id % 64), std::memory_order_relaxed);
}

std::int32_t LargestDegree(const Poly& p) {
    std::int32_t degree = 0;
    p.ForEachTerm([&](const Symbols& ids, double) { degree = std::max(degree, static_cast<std::int32_t>(ids.size())); });
    return degree;
}

}  // namespace

namespace {

std::vector<VariableValue> ListOf(const ValueTable& values) {
    std::vector<VariableValue> list;
    list.reserve(values.size());
    for (const auto& [id, x] : values) list.push_back(VariableValue{id, x});
    return list;
}

}  // namespace

SubstitutionTable::SubstitutionTable(const ValueTable& values, const std::shared_ptr<VariableAllocator>& owner,
                                     std::uint64_t work)
    : SubstitutionTable(std::span<const VariableValue>(ListOf(values)), owner, work) {}

SubstitutionTable::SubstitutionTable(std::span<const VariableValue> values,
                                     const std::shared_ptr<VariableAllocator>& owner, std::uint64_t work)
    : allocator_(owner), numbers_only_(true) {
    const std::size_t known = owner ? owner->records.size() : 0;
    const bool all_known =
        known != 0 && std::all_of(values.begin(), values.end(), [&](const VariableValue& v) { return v.id < known; });
    if (all_known && UseDenseSlots(owner, work, values.size())) {
        SetDenseNumbers(values);
        return;
    }
    entries_.reserve(values.size());
    terms_.reserve(values.size());
    numbers_.reserve(values.size());
    for (const VariableValue& item : values) SetNumber(item.id, item.value);
}

SubstitutionTable::SubstitutionTable(const PolyTable& polys, const std::shared_ptr<VariableAllocator>& allocator,
                                     std::uint64_t work)
    : allocator_(allocator), dense_(UseDenseSlots(allocator, work, polys.size())) {
    entries_.reserve(polys.size());
    if (dense_) slots_.assign(allocator->records.size(), 0);
    for (const auto& [id, p] : polys) AddPoly(id, p);
}

SubstitutionTable::SubstitutionTable(std::span<const VariableReplacement> replacements,
                                     const std::shared_ptr<VariableAllocator>& allocator, std::uint64_t work)
    : allocator_(allocator), dense_(UseDenseSlots(allocator, work, replacements.size())) {
    if (dense_) {
        slots_.assign(allocator->records.size(), 0);
        const std::size_t known = slots_.size();
        if (replacements.size() < 0xffffffffULL &&
            std::all_of(replacements.begin(), replacements.end(),
                        [&](const VariableReplacement& item) { return item.id < known; })) {
            AddInIdOrder(replacements);
            return;
        }
    }
    entries_.reserve(replacements.size());
    terms_.reserve(replacements.size());
    // The polynomials of a large mapping lie anywhere in memory: each, and then its terms, is
    // fetched a few items ahead.
    constexpr std::size_t Ahead = 8;
    for (std::size_t k = 0; k < replacements.size(); ++k) {
        if (k + 2 * Ahead < replacements.size() && replacements[k + 2 * Ahead].poly != nullptr) {
            __builtin_prefetch(replacements[k + 2 * Ahead].poly);
            __builtin_prefetch(reinterpret_cast<const char*>(replacements[k + 2 * Ahead].poly) + 64);
        }
        if (k + Ahead < replacements.size()) {
            const Poly* ahead = replacements[k + Ahead].poly;
            if (ahead != nullptr && !ahead->sparse_form && !ahead->terms.empty())
                __builtin_prefetch(ahead->terms.Entries().data());
            if (dense_ && replacements[k + Ahead].id < slots_.size())
                __builtin_prefetch(slots_.data() + replacements[k + Ahead].id);
        }
        const VariableReplacement& item = replacements[k];
        if (item.poly != nullptr) {
            AddPoly(item.id, *item.poly);
            continue;
        }
        if (SlotOf(item.id) != 0) continue;
        // The number as a constant polynomial: no term when it counts as zero.
        const std::uint64_t first = terms_.size();
        if (!IsZeroCoefficient(item.number)) terms_.emplace_back(Symbols(), item.number);
        entries_.push_back(Entry{first, terms_.size(), 0, false, false});
        Index(item.id, entries_.size());
    }
}

// The items of a list whose ids the allocator all knows, by the list's rules, stored in the order
// of the ids: the expansion meets ids mostly in ascending runs (a chain, the rows of a matrix), and
// reads the entries and their terms in that order instead of jumping about in the mapping's. The
// polynomials are read in the list's order, which is mostly the order they were made in and lie
// in memory, and their terms written to their places by id:
//   1. the slots name the item each id takes (index + 1);
//   2. each item that an id takes counts its terms (items in ranges on the pool);
//   3. the ids, in ranges on the pool, give their items' entries and first terms in id order;
//   4. each such item copies its terms to their places and makes its entry (items in ranges).
void SubstitutionTable::AddInIdOrder(std::span<const VariableReplacement> replacements) {
    const std::uint64_t n = replacements.size();
    const std::uint64_t V = slots_.size();
    constexpr std::uint64_t Ahead = 16;
    // Step 1 in chunks on the pool: the first item to reach an id takes it, and an item that finds
    // it taken marks the id as given twice; those ids are then settled by the list's rules in a
    // pass in order.
    std::vector<std::uint64_t> twice(V / 64 + 1, 0);
    auto take_first = [&](std::uint64_t first, std::uint64_t last) {
        bool found = false;
        for (std::uint64_t k = first; k < last; ++k) {
            if (k + Ahead < last) __builtin_prefetch(slots_.data() + replacements[k + Ahead].id, 1);
            const IndexType id = replacements[k].id;
            std::uint32_t free_slot = 0;
            if (std::atomic_ref<std::uint32_t>(slots_[id]).compare_exchange_strong(
                    free_slot, static_cast<std::uint32_t>(k + 1), std::memory_order_relaxed))
                continue;
            SetSharedBit(twice, id);
            found = true;
        }
        return found;
    };
    const auto found_twice = ParallelFor<std::uint64_t>(0, n, StandardChunkCount(4 * n), take_first);
    if (std::find(found_twice.begin(), found_twice.end(), true) != found_twice.end()) {
        for (const VariableReplacement& item : replacements)
            if (TestBit(twice, item.id)) slots_[item.id] = 0;
        for (std::uint64_t k = 0; k < n; ++k) {
            const VariableReplacement& item = replacements[k];
            if (!TestBit(twice, item.id)) continue;
            std::uint32_t& slot = slots_[item.id];
            if (item.poly != nullptr || slot == 0) slot = static_cast<std::uint32_t>(k + 1);
        }
    }
    // By item: its term count, then its first term; and its entry, Unused for an item that no id
    // takes.
    constexpr std::uint32_t Unused = ~std::uint32_t{0};
    MiVector<std::uint64_t> terms_of(n);
    MiVector<std::uint32_t> entry_of(n);
    const std::uint64_t item_chunks = StandardChunkCount(4 * n);
    ParallelFor<std::uint64_t>(0, n, item_chunks, [&](std::uint64_t first, std::uint64_t last) {
        for (std::uint64_t k = first; k < last; ++k) {
            if (k + Ahead < last) {
                __builtin_prefetch(slots_.data() + replacements[k + Ahead].id);
                if (replacements[k + Ahead].poly != nullptr) __builtin_prefetch(replacements[k + Ahead].poly);
            }
            const VariableReplacement& item = replacements[k];
            entry_of[k] = Unused;
            if (slots_[item.id] != k + 1) {
                terms_of[k] = 0;
            } else if (item.poly != nullptr) {
                terms_of[k] = item.poly->size();
            } else {
                // The number as a constant polynomial: no term when it counts as zero.
                terms_of[k] = IsZeroCoefficient(item.number) ? 0 : 1;
            }
        }
    });
    struct Count {
        std::uint64_t entries = 0;
        std::uint64_t terms = 0;
    };
    const std::uint64_t id_chunks = StandardChunkCount(V + n);
    const std::uint64_t span = (V + id_chunks - 1) / id_chunks;
    std::vector<Count> starts(id_chunks + 1);
    // Calls visit(id, item) for the ids of range c that take an item.
    auto for_each_taken = [&](std::uint64_t c, auto&& visit) {
        const std::uint64_t end = std::min(V, (c + 1) * span);
        for (std::uint64_t id = c * span; id < end; ++id) {
            if (id + Ahead < end && slots_[id + Ahead] != 0) __builtin_prefetch(terms_of.data() + slots_[id + Ahead] - 1);
            if (slots_[id] != 0) visit(id, slots_[id] - 1);
        }
    };
    ParallelFor<std::uint64_t>(0, id_chunks, id_chunks, [&](std::uint64_t c_begin, std::uint64_t c_end) {
        for (std::uint64_t c = c_begin; c < c_end; ++c) {
            Count count;
            for_each_taken(c, [&](std::uint64_t, std::uint64_t k) {
                ++count.entries;
                count.terms += terms_of[k];
            });
            starts[c + 1] = count;
        }
    });
    for (std::uint64_t c = 0; c < id_chunks; ++c) {
        starts[c + 1].entries += starts[c].entries;
        starts[c + 1].terms += starts[c].terms;
    }
    ParallelFor<std::uint64_t>(0, id_chunks, id_chunks, [&](std::uint64_t c_begin, std::uint64_t c_end) {
        for (std::uint64_t c = c_begin; c < c_end; ++c) {
            Count next = starts[c];
            for_each_taken(c, [&](std::uint64_t id, std::uint64_t k) {
                entry_of[k] = static_cast<std::uint32_t>(next.entries);
                const std::uint64_t count = terms_of[k];
                terms_of[k] = next.terms;
                next.terms += count;
                slots_[id] = static_cast<std::uint32_t>(++next.entries);
            });
        }
    });
    // Hundreds of megabytes for a large mapping, freshly mapped: their pages are faulted on the
    // pool, not one by one here.
    ResizeWithPagesFaultedOnPool(entries_, starts[id_chunks].entries);
    // Step 4 writes the terms as LinearTerms while every replacement has degree at most 1 (the
    // common large mapping), else as Terms: first as LinearTerms, and again as Terms where a
    // chunk finds a replacement of higher degree.
    std::atomic<bool> beyond_linear{false};
    auto copy_items = [&](auto linear, std::uint64_t first, std::uint64_t last) {
        for (std::uint64_t k = first; k < last; ++k) {
            if (k + Ahead < last) {
                if (const Poly* ahead = replacements[k + Ahead].poly; ahead != nullptr) {
                    __builtin_prefetch(ahead);
                    __builtin_prefetch(reinterpret_cast<const char*>(ahead) + 64);
                }
                if (entry_of[k + Ahead] != Unused) {
                    if constexpr (decltype(linear)::value) {
                        __builtin_prefetch(linear_terms_.data() + terms_of[k + Ahead], 1);
                    } else {
                        __builtin_prefetch(terms_.data() + terms_of[k + Ahead], 1);
                    }
                    __builtin_prefetch(entries_.data() + entry_of[k + Ahead], 1);
                }
            }
            if (k + Ahead / 2 < last) {
                const Poly* ahead = replacements[k + Ahead / 2].poly;
                if (ahead != nullptr && !ahead->sparse_form && !ahead->terms.empty())
                    __builtin_prefetch(ahead->terms.Entries().data());
            }
            if (entry_of[k] == Unused) continue;
            const VariableReplacement& item = replacements[k];
            const std::uint64_t first_term = terms_of[k];
            std::uint64_t written = first_term;
            std::int32_t degree = 0;
            bool other = false;
            if (item.poly != nullptr) {
                const Poly& p = *item.poly;
                other = p.allocator && allocator_ && p.allocator != allocator_;
                p.ForEachTerm([&](const Symbols& ids, double x) {
                    degree = std::max(degree, static_cast<std::int32_t>(ids.size()));
                    if constexpr (decltype(linear)::value) {
                        linear_terms_.data()[written++] = LinearTerm{ids.empty() ? NoVariable : ids[0], x};
                    } else {
                        // The places hold default terms, which own nothing: each is made anew over
                        // its place, without reading it first.
                        std::construct_at(terms_.data() + written++, ids, x);
                    }
                });
                if (decltype(linear)::value && degree > 1) return false;
            } else if (!IsZeroCoefficient(item.number)) {
                if constexpr (decltype(linear)::value) {
                    linear_terms_.data()[written++] = LinearTerm{NoVariable, item.number};
                } else {
                    std::construct_at(terms_.data() + written++, Symbols(), item.number);
                }
            }
            entries_[entry_of[k]] = Entry{first_term, written, degree, false, other};
        }
        return true;
    };
    ResizeWithPagesFaultedOnPool(linear_terms_, starts[id_chunks].terms);
    ParallelFor<std::uint64_t>(0, n, item_chunks, [&](std::uint64_t first, std::uint64_t last) {
        if (beyond_linear.load(std::memory_order_relaxed) || !copy_items(std::true_type{}, first, last))
            beyond_linear.store(true, std::memory_order_relaxed);
    });
    holds_linear_terms_ = !beyond_linear.load();
    if (holds_linear_terms_) return;
    linear_terms_ = {};
    ResizeWithPagesFaultedOnPool(terms_, starts[id_chunks].terms);
    ParallelFor<std::uint64_t>(0, n, item_chunks,
                               [&](std::uint64_t first, std::uint64_t last) { copy_items(std::false_type{}, first, last); });
}

// The numbers of ids that the allocator knows, by id; a later number for an id replaces the
// earlier. On the pool: the ids' numbers start at 1; every item sets its id's bit, and the item
// that set it writes its number and checks its domain, while an item that finds the bit set marks
// its id as given twice; those ids then take their last items' numbers in a pass in the list's
// order. One chunk of items takes plain bit operations instead of locked ones.
void SubstitutionTable::SetDenseNumbers(std::span<const VariableValue> values) {
    const std::size_t count = allocator_->records.size();
    const std::size_t n = values.size();
    dense_numbers_ = true;
    has_number_.assign(count / 64 + 1, 0);
    warn_bits_.assign(count / 64 + 1, 0);
    number_by_id_.resize(count);
    std::vector<std::uint64_t> twice(count / 64 + 1, 0);
    const RecordList& records = allocator_->records;
    // Binary and Ising variables have no bounds: in the allocator's prefix of one of those types a
    // value of the domain needs no record.
    const std::size_t uniform = allocator_->UniformPrefix();
    const VariableType uniform_type = records[0].type;
    const double low = uniform_type == VariableType::Binary  ? 0.0
                       : uniform_type == VariableType::Ising ? -1.0
                                                             : 1.0;
    const std::size_t plain_ids =
        uniform_type == VariableType::Binary || uniform_type == VariableType::Ising ? uniform : 0;
    auto in_domain = [&](IndexType id, double x) {
        if (id < plain_ids && (x == low || x == 1.0)) return true;
        return IsValueInDomain(records[id], x);
    };

    const std::uint64_t id_chunks = StandardChunkCount(count);
    ParallelFor<std::uint64_t>(0, count, id_chunks, [&](std::uint64_t first, std::uint64_t last) {
        std::fill(number_by_id_.data() + first, number_by_id_.data() + last, 1.0);
    });

    struct ChunkCount {
        std::uint64_t numbers = 0;
        bool warns = false;
        bool twice = false;
    };
    // A large mapping meets its ids in random order: each is fetched a few items ahead.
    constexpr std::size_t Ahead = 16;
    const std::uint64_t item_chunks = StandardChunkCount(4 * n);
    auto set_numbers = [&](auto shared, std::size_t first, std::size_t last) {
        auto set_bit = [&](std::vector<std::uint64_t>& bits, IndexType id) {
            const std::uint64_t bit = std::uint64_t{1} << (id % 64);
            if constexpr (decltype(shared)::value) {
                return (std::atomic_ref<std::uint64_t>(bits[id / 64]).fetch_or(bit, std::memory_order_relaxed) & bit) != 0;
            } else {
                const bool was = (bits[id / 64] & bit) != 0;
                bits[id / 64] |= bit;
                return was;
            }
        };
        ChunkCount chunk;
        for (std::size_t k = first; k < last; ++k) {
            if (k + Ahead < last) {
                __builtin_prefetch(number_by_id_.data() + values[k + Ahead].id, 1);
                __builtin_prefetch(has_number_.data() + values[k + Ahead].id / 64, 1);
            }
            const auto [id, x] = values[k];
            if (set_bit(has_number_, id)) {
                set_bit(twice, id);
                chunk.twice = true;
                continue;
            }
            number_by_id_[id] = x;
            ++chunk.numbers;
            if (in_domain(id, x)) continue;
            set_bit(warn_bits_, id);
            chunk.warns = true;
        }
        return chunk;
    };
    const auto counts = item_chunks == 1
                            ? std::vector<ChunkCount>{set_numbers(std::false_type{}, 0, n)}
                            : ParallelFor<std::size_t>(0, n, item_chunks, [&](std::size_t first, std::size_t last) {
                                  return set_numbers(std::true_type{}, first, last);
                              });
    bool any_twice = false;
    for (const ChunkCount& chunk : counts) {
        number_count_ += chunk.numbers;
        warns_ = warns_ || chunk.warns;
        any_twice = any_twice || chunk.twice;
    }
    if (!any_twice) return;
    // Every number given warns the table, the replaced ones too; an id's bit of warning is its
    // last number's.
    for (const auto [id, x] : values) {
        if (!TestBit(twice, id)) continue;
        number_by_id_[id] = x;
        const std::uint64_t bit = std::uint64_t{1} << (id % 64);
        if (in_domain(id, x)) {
            warn_bits_[id / 64] &= ~bit;
        } else {
            warn_bits_[id / 64] |= bit;
            warns_ = true;
        }
    }
}

// A number for `id`; a second number for the same id replaces the first.
void SubstitutionTable::SetNumber(IndexType id, double x) {
    const bool known = allocator_ && id < allocator_->records.size();
    const bool warn = known && !IsValueInDomain(allocator_->records[id], x);
    warns_ = warns_ || warn;
    if (const std::uint32_t slot = SlotOf(id); slot != 0) {
        Entry& entry = entries_[slot - 1];
        entry.warn = warn;
        terms_[entry.first].second = x;
        numbers_[slot - 1] = x;
    } else {
        entries_.push_back(Entry{terms_.size(), terms_.size() + 1, 0, warn, false});
        terms_.emplace_back(Symbols(), x);
        numbers_.push_back(x);
        Index(id, entries_.size());
    }
}

// The terms of `p` for `id`; a later polynomial for the same id replaces the earlier.
void SubstitutionTable::AddPoly(IndexType id, const Poly& p) {
    const bool other = p.allocator && allocator_ && p.allocator != allocator_;
    const std::uint64_t first = terms_.size();
    p.ForEachTerm([&](const Symbols& ids, double c) { terms_.emplace_back(ids, c); });
    const Entry entry{first, terms_.size(), LargestDegree(p), false, other};
    if (const std::uint32_t slot = SlotOf(id); slot != 0) {
        entries_[slot - 1] = entry;
        return;
    }
    entries_.push_back(entry);
    Index(id, entries_.size());
}

SubstitutionTable::Bounds SubstitutionTable::ReplacementBounds() const noexcept {
    Bounds bounds;
    for (const Entry& entry : entries_) {
        bounds.terms = std::max(bounds.terms, entry.last - entry.first);
        bounds.degree = std::max(bounds.degree, entry.degree);
    }
    return bounds;
}

std::uint32_t SubstitutionTable::HashedSlotOf(IndexType id) const noexcept {
    const auto found = hashed_.find(id);
    return found == hashed_.end() ? 0 : found->second;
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

// A term's coefficient times the numbers of its replaced variables, in id order, with a warning
// at every use of a number outside its variable's domain; `remaining` gets the ids that stay.
double ReduceNumberTerm(const Symbols& ids, double c, const SubstitutionTable& table, Symbols& remaining) {
    remaining.clear();
    for (const IndexType id : ids) {
        const double* v = table.FindNumber(id);
        if (v == nullptr) {
            remaining.push_back(id);
            continue;
        }
        if (table.Warns() && table.WarnsAt(id)) {
            boost::unordered_flat_set<IndexType> fresh;
            WarnSubstitutionOutOfBounds(fresh, table.Allocator(), id, *v);
        }
        c *= *v;
    }
    return c;
}

// The packed key (row << 32 | column, `none` for no variable) of a term of at most two ids (i <= j,
// `none` for an absent one) reduced by a dense table of numbers, which multiplies c by their
// numbers in id order, without a branch on which ids stay (as good as random): 1 stands for an id
// that stays. Every id given is below the table's DenseNumberCount.
[[gnu::always_inline]] inline std::uint64_t ReduceByDenseNumbers(const SubstitutionTable& table, IndexType i, IndexType j, IndexType none,
                                   double& c) noexcept {
    const bool fixed_i = i == none || table.HasNumber(i);
    const bool fixed_j = j == none || table.HasNumber(j);
    if (i != none) c *= table.NumberOrOne(i);
    if (j != none) c *= table.NumberOrOne(j);
    // row = fixed_i ? (fixed_j ? none : j) : i, column = fixed_i || fixed_j ? none : j, by masks.
    const IndexType mask_i = IndexType{0} - IndexType{fixed_i};
    const IndexType mask_j = IndexType{0} - IndexType{fixed_j};
    const IndexType second = (j & ~mask_j) | (none & mask_j);
    const IndexType row = (i & ~mask_i) | (second & mask_i);
    const IndexType column = (j & ~(mask_i | mask_j)) | (none & (mask_i | mask_j));
    return PackKey(row, column);
}

// Up to this many terms, the merge runs on a short list before the map is made.
constexpr std::size_t FewTerms = 8;

// Each term reduced (ReduceNumberTerm) and added into the result's term map one term at a time:
// equal terms merge under the zero rule in the order they are met. A polynomial of a few terms
// (the element of many an array) merges on a short list by the map's rule (a term counting as zero
// skipped, a new key appended, a sum counting as zero erasing its key, the last entry moving into
// its place), and the map is made once from what stays: one entry needs no index table, so such a
// result costs one allocation.
//
// Over a dense table of numbers and without warnings, a few terms of at most two ids each are
// reduced to packed keys and merged on the keys; the Symbols are made for the entries that stay.
class FewShortNumberTerms {
public:
    // Reduces and merges the terms; false when a term has more than two ids (or an id the table
    // does not reach).
    bool Merge(const Poly& poly, const SubstitutionTable& table) {
        bool short_terms = true;
        const std::size_t known = table.DenseNumberCount();
        // Inlined into the walk: an element's few terms would each pay a call.
        poly.ForEachTermIn(0, poly.size(), [&](std::span<const IndexType> ids, double c) __attribute__((always_inline)) {
            if (ids.size() > 2 || (!ids.empty() && ids.back() >= known)) {
                short_terms = false;
                return;
            }
            const IndexType i = ids.empty() ? None : ids[0];
            const IndexType j = ids.size() < 2 ? None : ids[1];
            const std::uint64_t key = ReduceByDenseNumbers(table, i, j, None, c);
            if (IsZeroCoefficient(c)) return;
            std::size_t k = 0;
            while (k < count_ && keys_[k] != key) ++k;
            if (k == count_) {
                keys_[count_] = key;
                values_[count_++] = c;
                return;
            }
            const double sum = values_[k] + c;
            if (!IsZeroCoefficient(sum)) {
                values_[k] = sum;
                return;
            }
            if (k != --count_) {
                keys_[k] = keys_[count_];
                values_[k] = values_[count_];
            }
        });
        return short_terms;
    }

    // The map of the merged terms.
    Poly Build(const Poly& poly) const {
        Poly result;
        result.allocator = poly.allocator;
        if (count_ > 1) result.terms.reserve(count_);
        for (std::size_t k = 0; k < count_; ++k) {
            const auto row = static_cast<IndexType>(keys_[k] >> 32);
            const auto column = static_cast<IndexType>(keys_[k]);
            if (row == None) {
                result.terms.EmplaceUnique(Symbols(), values_[k], 0);
            } else if (column == None) {
                result.terms.EmplaceUnique(Symbols::One(row), values_[k], HashSingle(row));
            } else {
                result.terms.EmplaceUnique(Symbols::Two(row, column), values_[k], HashPair(row, column));
            }
        }
        return result;
    }

private:
    static constexpr IndexType None = ~IndexType{0};
    std::uint64_t keys_[FewTerms];
    double values_[FewTerms];
    std::size_t count_ = 0;
};

Poly MergeNumberTermsInOrder(const Poly& poly, const SubstitutionTable& table) {
    if (poly.size() <= FewTerms && table.HoldsDenseNumbers() && !table.Warns()) {
        FewShortNumberTerms few;
        if (few.Merge(poly, table)) return few.Build(poly);
    }
    Poly result;
    result.allocator = poly.allocator;
    Symbols remaining;
    if (poly.size() > FewTerms) {
        result.terms.reserve(poly.size());
        poly.ForEachTerm([&](const Symbols& ids, double c) {
            c = ReduceNumberTerm(ids, c, table, remaining);
            result.terms.Merge(Symbols::FromSorted(remaining.data(), remaining.size()), c);
        });
        return result;
    }
    std::array<Term, FewTerms> merged;
    std::size_t count = 0;
    poly.ForEachTerm([&](const Symbols& ids, double c) {
        c = ReduceNumberTerm(ids, c, table, remaining);
        if (IsZeroCoefficient(c)) return;
        std::size_t k = 0;
        while (k < count && !(merged[k].first == remaining)) ++k;
        if (k == count) {
            merged[count++] = Term(Symbols::FromSorted(remaining.data(), remaining.size()), c);
            return;
        }
        const double sum = merged[k].second + c;
        if (!IsZeroCoefficient(sum)) {
            merged[k].second = sum;
            return;
        }
        if (k != --count) merged[k] = std::move(merged[count]);
    });
    if (count > 1) result.terms.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint64_t hash = SymbolsHash{}(merged[k].first);
        result.terms.EmplaceUnique(std::move(merged[k].first), merged[k].second, hash);
    }
    return result;
}

// From this many terms on, numbers are substituted by the parallel passes below.
constexpr std::uint64_t ParallelNumberTerms = 8192;

// The length of each of `slices` slices of n items (the last may be shorter).
std::uint64_t SliceLength(std::uint64_t n, std::uint64_t slices) noexcept { return (n + slices - 1) / slices; }

// Fills a term map with entries whose keys all differ, `heap` telling whether a key lives on the
// heap. A large map's slots lie anywhere in memory, and a claim of a slot by compare-and-swap
// waits for its line each time, prefetched or not. So the entries are grouped by range of home
// slots (the top bits of the hash), in input order, by a count and a scatter of their slot words
// on the pool, and each range's slots are written by one task with plain stores while the range
// stays in cache; an entry whose probe run would leave its range is placed after, on this thread.
// Any order of placement gives a valid index, and this one is the same from run to run.
void AssignByHomeRange(TermMap& terms, TermMap::EntryVector&& entries, const std::uint64_t* hashes, bool heap) {
    constexpr std::uint64_t High = 0xffffffff00000000ULL;
    constexpr std::uint64_t MaxRanges = 4096;
    const std::uint64_t n = entries.size();
    terms.AssignWritten(std::move(entries), [&](Term*, TermMap::WrittenIndex& index) {
        const std::uint64_t slots = index.SlotCount();
        const std::uint64_t ranges =
            std::clamp<std::uint64_t>(slots / expanded_terms::IndexRangeSlots, 1, MaxRanges);
        if (ranges == 1) {
            for (std::uint64_t k = 0; k < n; ++k) index.Place(hashes[k], k);
            return heap;
        }
        // A range is the top bits of the hash, as a home is (both powers of two).
        const int range_shift = 64 - std::countr_zero(ranges);
        const std::uint64_t range_slots = slots / ranges;
        // The slot word of entry k: its hash's top half and k (n < 2^32).
        MiVector<std::uint64_t> grouped;
        ResizeOnHugePages(grouped, n);
        const std::vector<std::uint64_t> starts = PartitionStable(
            n, ranges, StandardChunkCount(n),
            [&](std::uint64_t first, std::uint64_t last, auto&& f) {
                for (std::uint64_t k = first; k < last; ++k) f((hashes[k] & High) | k, 0.0);
            },
            [&](std::uint64_t word) { return std::pair(word >> range_shift, word); },
            [&](std::uint64_t position, std::uint64_t word, double) { grouped[position] = word; });
        std::vector<std::vector<std::uint64_t>> leftovers = ParallelFor<std::uint64_t>(
            0, ranges, std::min(ranges, StandardChunkCount(n)), [&](std::uint64_t first, std::uint64_t last) {
                std::vector<std::uint64_t> left;
                for (std::uint64_t range = first; range < last; ++range) {
                    const std::size_t limit = (range + 1) * range_slots;
                    for (std::uint64_t k = starts[range]; k < starts[range + 1]; ++k) {
                        const std::uint64_t word = grouped[k];
                        if (!index.PlaceBefore(word & High, static_cast<std::uint32_t>(word), limit)) left.push_back(word);
                    }
                }
                return left;
            });
        for (const std::vector<std::uint64_t>& left : leftovers)
            for (const std::uint64_t word : left) index.Place(word & High, static_cast<std::uint32_t>(word));
        return heap;
    });
}

// The merge of the sequential walk rebuilt from flat arrays. The walk adds each reduced term into
// a term map: a term counting as zero is skipped, a new key is appended, an existing key takes the
// sum, and a sum counting as zero erases the key, the last entry moving into its place. Which
// entries survive, and their sums, depend only on each key's own terms in input order; the order
// of the entries depends on when keys are appended and erased. So:
//   1. every term is reduced on the pool to a packed key (row << 32 | column, V for "no
//      variable", as the builder packs them; a term that keeps more than two ids: its first id
//      and the column Wide, its ids read again from the term) and its coefficient;
//   2. a product whose two ids both stay keeps the key of its term, which no other term of a
//      polynomial of degree at most 2 reduces to: it appends where it stands. Every other term
//      (a linear term or a constant, and with terms of degree 3 or more every term) is placed by
//      bucket of rows, in input order (a counting pass, a prefix sum and a scatter);
//   3. the buckets are merged on the pool, each key by the walk's rule in input order, marking
//      the term that appends a key and the term that erases one (with the position of the term
//      whose append it undoes);
//   4. the surviving appends, in input order, are the map's order when nothing was erased;
//      otherwise the appends and erasures are replayed in input order on positions alone;
//   5. the entries are made on the pool and the map indexed once.
class NumberMerge {
public:
    NumberMerge(const Poly& poly, const SubstitutionTable& table, IndexType variable_count)
        : poly_(poly),
          table_(table),
          V_(variable_count),
          n_(poly.size()),
          chunks_(StandardChunkCount(n_)),
          dense_(table.HoldsDenseNumbers() && variable_count <= table.DenseNumberCount()) {}

    // The result, or nothing when a term holds an id the allocator does not know: the walk then
    // serves.
    std::optional<Poly> Run() {
        if (!Reduce()) return std::nullopt;
        MergeByBucket();
        Poly result;
        result.allocator = poly_.allocator;
        MakeEntries(result);
        return result;
    }

private:
    enum Event : std::uint8_t { None = 0, Append = 1, Erase = 2 };
    static constexpr std::uint64_t DroppedKey = ~std::uint64_t{0};
    // The column of a wide key (a term that keeps more than two ids): no id or V reaches it.
    static constexpr IndexType Wide = ~IndexType{0};
    // How many terms ahead the numbers of a term are asked for.
    static constexpr std::uint64_t NumbersAhead = 16;
    // How many placed terms ahead a bucket's merge asks for their keys and terms.
    static constexpr std::uint64_t KeysAhead = 8;

    // Stores the reduced term t and lists it, unless it is dropped or a product (which appends
    // where it stands while products stand), at `listed` in the list of terms to merge, which a
    // chunk fills from its first term's place on: without a branch on which kind it is.
    [[gnu::always_inline]] void Note(std::uint64_t t, std::uint64_t key, double c, std::uint64_t& listed) {
        const bool zero = (c <= ZeroTolerance) & (c + ZeroTolerance >= 0);
        key |= std::uint64_t{0} - std::uint64_t{zero};  // DroppedKey
        keys_[t] = key;
        values_[t] = c;
        const bool product = !zero & (static_cast<IndexType>(key) != V_);
        events_[t] = product ? Append : None;
        merged_rows_[listed] = (key >> 32 << 32) | t;
        merged_values_[listed] = c;
        listed += !zero & !product;
    }

    // Reduces terms [first, last) with number(id, c) multiplying c by an id's number and telling
    // whether it has one; false when a term keeps an id the allocator does not know. Sets `high`
    // when a term has more than two ids.
    template <class Number>
    bool ReduceRange(std::uint64_t first, std::uint64_t last, bool& high, std::uint64_t& listed, Number&& number) {
        std::uint64_t t = first;
        bool refuse = false;
        // The terms meet their variables in no order, and a large table's numbers are not in
        // cache: the numbers of a term's variables are asked for from memory NumbersAhead terms
        // before its turn. In the sparse form a row's variable is the same for all its terms, so
        // only the column's is asked for.
        const IndexType* columns = poly_.sparse_form ? poly_.sparse_form->column_variables.data() : nullptr;
        poly_.ForEachTermIn(first, last, [&](std::span<const IndexType> ids, double c) {
            const std::uint64_t ahead = std::min(t + NumbersAhead, last - 1);
            if (columns != nullptr) {
                table_.PrefetchNumber(columns[ahead]);
            } else {
                table_.PrefetchNumbers(poly_.terms[ahead].first);
            }
            // The ids that stay, without a branch on each id (which stays is as good as random).
            IndexType kept[3] = {V_, V_, V_};
            std::size_t count = 0;
            for (const IndexType id : ids) {
                kept[std::min<std::size_t>(count, 2)] = id;
                count += number(id, c) ? 0 : 1;
                refuse = refuse || id >= V_;
            }
            high = high || ids.size() > 2;
            kept[std::min<std::size_t>(count, 2)] = V_;
            // One kept id is the row of a linear term: its column is V. A term that keeps more
            // than two ids is a wide key, its first id the row: its ids are read again from the
            // term where they are needed (KeptIds).
            if (count > 2) kept[1] = Wide;
            Note(t, PackKey(kept[0], kept[1]), c, listed);
            ++t;
        });
        return !refuse;
    }

    [[gnu::always_inline]] void ReduceShort(std::uint64_t t, IndexType i, IndexType j, double c, std::uint64_t& listed) {
        const std::uint64_t key = ReduceByDenseNumbers(table_, i, j, V_, c);
        Note(t, key, c, listed);
    }

    // Terms [first, last) over a dense table of numbers; false as ReduceRange. A term map's terms
    // of more than two ids take ReduceRange; a sparse form is read row by row, its row's variable
    // once for all the row's terms.
    bool ReduceDense(std::uint64_t first, std::uint64_t last, bool& high, std::uint64_t& listed) {
        auto number = [&](IndexType id, double& c) {
            if (id >= V_) return false;
            c *= table_.NumberOrOne(id);
            return table_.HasNumber(id);
        };
        if (poly_.sparse_form) {
            const QuadCsr& form = *poly_.sparse_form;
            if (form.no_variable > V_) return false;
            const IndexType none = form.no_variable;
            const IndexType* columns = form.column_variables.data();
            const double* values = form.values.data();
            std::size_t row = static_cast<std::size_t>(
                                  std::upper_bound(form.row_offsets.begin(), form.row_offsets.end(), first) -
                                  form.row_offsets.begin()) -
                              1;
            const bool ask = table_.WorthLookingAhead();
            for (std::uint64_t t = first; t < last; ++row) {
                const IndexType r = form.row_variables[row] == none ? V_ : form.row_variables[row];
                for (const std::uint64_t end = std::min<std::uint64_t>(last, form.row_offsets[row + 1]); t < end; ++t) {
                    // The rows come in id order, their columns in none: only a column's number is
                    // asked for ahead (as ReduceRange asks).
                    if (ask) table_.PrefetchNumber(columns[std::min(t + NumbersAhead, last - 1)]);
                    const IndexType column = columns[t] == none ? V_ : columns[t];
                    // The upper triangle: a real row's columns lie above it.
                    ReduceShort(t, std::min(r, column), std::max(r, column), values[t], listed);
                }
            }
            return true;
        }
        const Term* terms = poly_.terms.Entries().data();
        IndexType largest = 0;
        const bool ask = table_.WorthLookingAhead();
        for (std::uint64_t t = first; t < last; ++t) {
            if (ask) table_.PrefetchNumbers(terms[std::min(t + NumbersAhead, last - 1)].first);
            const Symbols& ids = terms[t].first;
            const IndexType* id = ids.data();
            switch (ids.size()) {
                case 0:
                    ReduceShort(t, V_, V_, terms[t].second, listed);
                    break;
                case 1:
                    largest = std::max(largest, id[0]);
                    ReduceShort(t, id[0], V_, terms[t].second, listed);
                    break;
                case 2:
                    largest = std::max(largest, id[1]);
                    ReduceShort(t, id[0], id[1], terms[t].second, listed);
                    break;
                default:
                    if (!ReduceRange(t, t + 1, high, listed, number)) return false;
                    break;
            }
        }
        return largest < V_;
    }

    // The first term of chunk c of the reduction.
    std::uint64_t ChunkFirst(std::uint64_t c) const noexcept { return c * n_ / chunks_; }

    bool Reduce() {
        // Freshly mapped at 10^7 terms, and read at random by the merge: on huge pages.
        ResizeOnHugePages(keys_, n_);
        ResizeOnHugePages(values_, n_);
        ResizeOnHugePages(events_, n_);
        ResizeOnHugePages(merged_rows_, n_);
        ResizeOnHugePages(merged_values_, n_);
        listed_.assign(chunks_, 0);
        std::atomic<bool> refused{false};
        std::atomic<bool> high{false};
        ParallelFor<std::uint64_t>(0, chunks_, chunks_, [&](std::uint64_t c_begin, std::uint64_t c_end) {
            for (std::uint64_t c = c_begin; c < c_end; ++c) {
                const std::uint64_t first = ChunkFirst(c);
                const std::uint64_t last = ChunkFirst(c + 1);
                bool chunk_high = false;
                std::uint64_t listed = first;
                const bool reduced =
                    dense_ ? ReduceDense(first, last, chunk_high, listed)
                          : ReduceRange(first, last, chunk_high, listed, [&](IndexType id, double& x) {
                                const double* v = table_.FindNumber(id);
                                if (v != nullptr) x *= *v;
                                return v != nullptr;
                            });
                listed_[c] = listed - first;
                if (!reduced) refused.store(true, std::memory_order_relaxed);
                if (chunk_high) high.store(true, std::memory_order_relaxed);
            }
        });
        if (refused.load()) return false;
        if (high.load()) ListEveryTerm();
        return true;
    }

    // With a term of more than two ids, a product may meet a reduced term of more ids: every term
    // that is not dropped is merged (a rare case, listed again in a pass with a branch per term).
    void ListEveryTerm() {
        products_stand_ = false;
        ParallelFor<std::uint64_t>(0, chunks_, chunks_, [&](std::uint64_t c_begin, std::uint64_t c_end) {
            for (std::uint64_t c = c_begin; c < c_end; ++c) {
                std::uint64_t listed = ChunkFirst(c);
                for (std::uint64_t t = ChunkFirst(c); t < ChunkFirst(c + 1); ++t) {
                    events_[t] = None;
                    if (keys_[t] == DroppedKey) continue;
                    merged_rows_[listed] = (keys_[t] >> 32 << 32) | t;
                    merged_values_[listed++] = values_[t];
                }
                listed_[c] = listed - ChunkFirst(c);
            }
        });
    }

    // The ids that a term of a wide key keeps, in its order (ascending).
    Symbols KeptIds(std::uint64_t t) const {
        const Symbols& ids = poly_.terms.Entries()[t].first;
        Symbols kept;
        kept.Reserve(ids.size());
        for (const IndexType id : ids) {
            if (!(dense_ ? table_.HasNumber(id) : table_.FindNumber(id) != nullptr)) kept.push_back(id);
        }
        return kept;
    }

    // One key while it merges: the term that appended it and its running sum.
    struct KeyState {
        std::uint32_t appended = 0;
        bool present = false;
        double sum = 0.0;
    };

    // The walk's rule for the term t of value c on a key, with selects rather than branches on
    // whether the key is present (as good as random); an erasure, which is rare, branches.
    void MergeTerm(KeyState& state, std::uint32_t t, double c, bool& erased) {
        const bool present = state.present;
        const double sum = present ? state.sum + c : c;
        const bool erase = present & (sum <= ZeroTolerance) & (sum + ZeroTolerance >= 0);
        events_[t] = present ? (erase ? Erase : None) : Append;
        if (erase) {
            erased_append_[t] = state.appended;
            erased = true;
        }
        state.appended = present ? state.appended : t;
        state.sum = sum;
        state.present = !erase;
    }

    // Steps 2 and 3, on the chunks' lists of terms to merge (in input order, read as one). Each
    // bucket covers 2^shift rows, about one per 4096 terms (at most 1024), so that a worker's table
    // of keys by row stays in cache; a row's linear key (column V) is merged in that table, the
    // products that do not stand (only with terms of more than two ids) in a hash map of the
    // bucket, and wide keys in a hash map of the bucket by their ids.
    void MergeByBucket() {
        ResizeOnHugePages(erased_append_, n_);
        std::vector<std::uint64_t> list_starts(chunks_ + 1, 0);
        for (std::uint64_t c = 0; c < chunks_; ++c) list_starts[c + 1] = list_starts[c] + listed_[c];
        const std::uint64_t listed = list_starts[chunks_];
        const std::uint64_t R = std::uint64_t{V_} + 1;
        const std::uint64_t wanted = std::clamp<std::uint64_t>(listed / 4096, 1, 1024);
        const int shift = std::bit_width((R + wanted - 1) / wanted - 1);
        const std::uint64_t buckets = ((R - 1) >> shift) + 1;
        // A placed term: its row << 32 | its position, and its value.
        MiVector<std::uint64_t> placed;
        MiVector<double> placed_values;
        ResizeOnHugePages(placed, listed);
        ResizeOnHugePages(placed_values, listed);
        const std::vector<std::uint64_t> starts = PartitionStable(
            listed, buckets, StandardChunkCount(listed),
            [&](std::uint64_t first, std::uint64_t last, auto&& f) {
                auto c = static_cast<std::uint64_t>(std::upper_bound(list_starts.begin(), list_starts.end(), first) -
                                                    list_starts.begin()) -
                         1;
                for (std::uint64_t k = first; k < last; ++c) {
                    const std::uint64_t base = ChunkFirst(c) - list_starts[c];
                    for (const std::uint64_t end = std::min(last, list_starts[c + 1]); k < end; ++k)
                        f(merged_rows_[base + k], merged_values_[base + k]);
                }
            },
            [&](std::uint64_t stored) { return std::pair(stored >> 32 >> shift, stored); },
            [&](std::uint64_t position, std::uint64_t stored, double value) {
                placed[position] = stored;
                placed_values[position] = value;
            });
        merged_rows_ = {};
        merged_values_ = {};
        std::atomic<std::uint64_t> next_bucket{0};
        std::atomic<bool> any_erased{false};
        const std::uint64_t workers = std::min(StandardChunkCount(listed), buckets);
        ParallelFor<std::uint64_t>(0, workers, workers, [&](std::uint64_t, std::uint64_t) {
            std::vector<KeyState> by_row(std::min(R, std::uint64_t{1} << shift));
            boost::unordered_flat_map<std::uint64_t, KeyState> products;
            boost::unordered_flat_map<Symbols, KeyState, SymbolsHash> wide;
            bool erased = false;
            for (;;) {
                const std::uint64_t b = next_bucket.fetch_add(1, std::memory_order_relaxed);
                if (b >= buckets) break;
                const std::uint64_t base = b << shift;
                const std::uint64_t begin = starts[b];
                const std::uint64_t end = starts[b + 1];
                for (std::uint64_t k = begin; k < end; ++k) {
                    const auto t = static_cast<std::uint32_t>(placed[k]);
                    // While products stand, every placed key is a row's linear key (or the constant).
                    if (products_stand_) {
                        MergeTerm(by_row[(placed[k] >> 32) - base], t, placed_values[k], erased);
                        continue;
                    }
                    // Otherwise each term's key, and a wide key's term, lie anywhere: asked for ahead.
                    if (k + KeysAhead < end) {
                        const auto ahead = static_cast<std::uint32_t>(placed[k + KeysAhead]);
                        __builtin_prefetch(&keys_[ahead]);
                        __builtin_prefetch(&poly_.terms.Entries()[ahead]);
                    }
                    const auto column = static_cast<IndexType>(keys_[t]);
                    KeyState& state = column == V_     ? by_row[(placed[k] >> 32) - base]
                                      : column == Wide ? wide[KeptIds(t)]
                                                       : products[keys_[t]];
                    MergeTerm(state, t, placed_values[k], erased);
                }
                for (std::uint64_t k = begin; k < end; ++k) {
                    KeyState& state = by_row[(placed[k] >> 32) - base];
                    if (state.present) values_[state.appended] = state.sum;
                    state = KeyState{};
                }
                for (const auto& [key, state] : products)
                    if (state.present) values_[state.appended] = state.sum;
                products.clear();
                for (const auto& [key, state] : wide)
                    if (state.present) values_[state.appended] = state.sum;
                wide.clear();
            }
            if (erased) any_erased.store(true, std::memory_order_relaxed);
        });
        any_erased_ = any_erased.load();
    }

    // The positions (terms that appended) of the map's entries, in the map's order. The appends
    // and the erasures are listed in input order on the pool. Without erasures the appends are
    // the order. Otherwise the appends between two erasures are copied as a block, and each
    // erasure moves the last entry into the place of the one it erases: an entry still lies where
    // its block put it unless an erasure has moved it, and the few moved ones are kept by rank.
    MiVector<std::uint32_t> EntryOrder() {
        const std::uint64_t slice = SliceLength(n_, chunks_);
        std::vector<std::uint64_t> append_starts(chunks_ + 1, 0);
        std::vector<std::uint64_t> erase_starts(chunks_ + 1, 0);
        ParallelFor<std::uint64_t>(0, chunks_, chunks_, [&](std::uint64_t s_begin, std::uint64_t s_end) {
            for (std::uint64_t s = s_begin; s < s_end; ++s) {
                std::uint64_t appends = 0;
                std::uint64_t erasures = 0;
                for (std::uint64_t t = s * slice, end = std::min(n_, (s + 1) * slice); t < end; ++t) {
                    appends += events_[t] == Append;
                    erasures += events_[t] == Erase;
                }
                append_starts[s + 1] = appends;
                erase_starts[s + 1] = erasures;
            }
        });
        for (std::uint64_t s = 0; s < chunks_; ++s) {
            append_starts[s + 1] += append_starts[s];
            erase_starts[s + 1] += erase_starts[s];
        }
        MiVector<std::uint32_t> appends;
        ResizeOnHugePages(appends, append_starts[chunks_]);
        MiVector<std::uint32_t> erasures(erase_starts[chunks_]);
        ParallelFor<std::uint64_t>(0, chunks_, chunks_, [&](std::uint64_t s_begin, std::uint64_t s_end) {
            for (std::uint64_t s = s_begin; s < s_end; ++s) {
                std::uint64_t append = append_starts[s];
                std::uint64_t erase = erase_starts[s];
                for (std::uint64_t t = s * slice, end = std::min(n_, (s + 1) * slice); t < end; ++t) {
                    if (events_[t] == Append) appends[append++] = static_cast<std::uint32_t>(t);
                    if (events_[t] == Erase) erasures[erase++] = static_cast<std::uint32_t>(t);
                }
            }
        });
        if (erasures.empty()) return appends;

        MiVector<std::uint32_t> order;
        order.reserve(appends.size());
        // Each block of appends: the rank of its first append and the place it was copied to.
        struct Block {
            std::uint64_t rank;
            std::uint64_t place;
        };
        std::vector<Block> blocks;
        constexpr std::uint32_t Unmoved = ~std::uint32_t{0};
        std::vector<std::uint32_t> moved(appends.size(), Unmoved);  // by rank: the place it was moved to
        auto rank_of = [&](std::uint32_t t) {
            return static_cast<std::uint64_t>(std::lower_bound(appends.begin(), appends.end(), t) - appends.begin());
        };
        std::uint64_t copied = 0;
        for (const std::uint32_t t : erasures) {
            const std::uint64_t end = rank_of(t);
            if (end > copied) {
                blocks.push_back(Block{copied, order.size()});
                order.insert(order.end(), appends.begin() + copied, appends.begin() + end);
                copied = end;
            }
            const std::uint64_t rank = rank_of(erased_append_[t]);
            std::uint64_t place = moved[rank];
            if (place == Unmoved) {
                auto before = [](std::uint64_t r, const Block& b) { return r < b.rank; };
                const auto block = std::prev(std::upper_bound(blocks.begin(), blocks.end(), rank, before));
                place = block->place + (rank - block->rank);
            }
            const std::uint32_t last = order.back();
            order[place] = last;
            moved[rank_of(last)] = static_cast<std::uint32_t>(place);
            order.pop_back();
        }
        order.insert(order.end(), appends.begin() + copied, appends.end());
        return order;
    }

    void MakeEntries(Poly& result) {
        const MiVector<std::uint32_t> order = EntryOrder();
        const std::uint64_t count = order.size();
        TermMap::EntryVector entries;
        ResizeWithPagesFaultedOnPool(entries, count);
        MiVector<std::uint64_t> hashes;
        ResizeOnHugePages(hashes, count);
        std::atomic<bool> heap{false};
        ParallelFor<std::uint64_t>(0, count, StandardChunkCount(count), [&](std::uint64_t first, std::uint64_t last) {
            bool chunk_heap = false;
            for (std::uint64_t k = first; k < last; ++k) {
                const std::uint32_t t = order[k];
                const auto row = static_cast<IndexType>(keys_[t] >> 32);
                const auto column = static_cast<IndexType>(keys_[t]);
                Term& entry = entries[k];
                if (row == V_) {
                    hashes[k] = 0;
                } else if (column == Wide) {
                    entry.first = KeptIds(t);
                    hashes[k] = SymbolsHash{}(entry.first);
                    chunk_heap = chunk_heap || !entry.first.IsInline();
                } else if (column == V_) {
                    entry.first = Symbols::One(row);
                    hashes[k] = HashSingle(row);
                } else {
                    entry.first = Symbols::Two(row, column);
                    hashes[k] = HashPair(row, column);
                }
                entry.second = values_[t];
            }
            if (chunk_heap) heap.store(true, std::memory_order_relaxed);
        });
        AssignByHomeRange(result.terms, std::move(entries), hashes.data(), heap.load());
    }

    const Poly& poly_;
    const SubstitutionTable& table_;
    const IndexType V_;
    const std::uint64_t n_;
    const std::uint64_t chunks_;
    // Whether the table's numbers are dense over every id of the allocator (HasNumber, NumberOrOne).
    const bool dense_;
    MiVector<std::uint64_t> keys_;    // by term: its reduced key, DroppedKey when skipped
    MiVector<double> values_;         // by term: its reduced coefficient; at an append, the final sum
    // By term; of the enum type rather than a byte, whose stores the compiler would have to
    // assume write any object and reload everything after.
    MiVector<Event> events_;
    MiVector<std::uint32_t> erased_append_;    // by erasing term: the term whose append it undoes
    bool any_erased_ = false;
    bool products_stand_ = true;  // no term has more than two ids
    // By chunk of the reduction, from its first term's place: the terms to merge (row << 32 |
    // position, and value), and how many.
    MiVector<std::uint64_t> merged_rows_;
    MiVector<double> merged_values_;
    std::vector<std::uint64_t> listed_;
};

// Numbers substituted as the walk substitutes them; large polynomials without warnings take the
// parallel passes.
Poly SubstituteNumbers(const Poly& poly, const SubstitutionTable& table) {
    const std::uint64_t n = poly.size();
    const std::uint64_t V = poly.allocator ? poly.allocator->records.size() : 0;
    if (n >= ParallelNumberTerms && n < 0xffffffffULL && !table.Warns() && V != 0 && V < 0xffffffffULL) {
        if (auto result = NumberMerge(poly, table, static_cast<IndexType>(V)).Run()) return std::move(*result);
    }
    return MergeNumberTermsInOrder(poly, table);
}

// The product of two variables, as MultiplySymbols makes it.
Symbols ProductOfTwo(IndexType u, IndexType v, const Poly& types) {
    if (u != v) return Symbols::Two(std::min(u, v), std::max(u, v));
    return MultiplySymbols(Symbols::One(u), Symbols::One(v), types);
}

// The terms of a short expansion handed to a builder's sink (or a term map) as the general
// expansion hands them: Kept is a term none of whose ids is replaced, Pair the product of two
// variables (in either order, possibly the same one).
template <class Sink>
struct SymbolsOut {
    Sink& sink;
    const Poly& types;
    void Kept(std::span<const IndexType> ids, double c) {
        sink.AddTerm(ids.size() == 0   ? Symbols()
                     : ids.size() == 1 ? Symbols::One(ids[0])
                                       : Symbols::Two(ids[0], ids[1]),
                     c);
    }
    void Constant(double c) { sink.AddTerm(Symbols(), c); }
    void Linear(IndexType u, double c) { sink.AddTerm(Symbols::One(u), c); }
    void Pair(IndexType u, IndexType v, double c) { sink.AddTerm(ProductOfTwo(u, v, types), c); }
};

// The same terms written as the packed keys that a builder's buffer in the sparse form appends
// for them (V for "no variable"; x * x by the variable's type), at consecutive places.
struct PackedOut {
    std::uint64_t* keys;
    double* values;
    IndexType V;
    const VariableAllocator* allocator;
    void Put(std::uint64_t key, double c) {
        *keys++ = key;
        *values++ = c;
    }
    void Kept(std::span<const IndexType> ids, double c) {
        Put(ids.size() == 0 ? PackKey(V, V) : ids.size() == 1 ? PackKey(V, ids[0]) : PackKey(ids[0], ids[1]), c);
    }
    void Constant(double c) { Put(PackKey(V, V), c); }
    void Linear(IndexType u, double c) { Put(PackKey(V, u), c); }
    void Pair(IndexType u, IndexType v, double c) { Put(PackedProductKey(allocator, u, v, V), c); }
};

// Whether a term expands by ExpandShortTerm: at most two ids, each replaced by terms of degree
// at most 1 or kept.
bool IsShortTerm(std::span<const IndexType> ids, const SubstitutionTable& table) noexcept {
    if (ids.size() > 2) return false;
    for (const IndexType id : ids) {
        const SubstitutionTable::Entry* entry = table.Find(id);
        if (entry != nullptr && entry->degree > 1) return false;
    }
    return true;
}

// A replacement's term in either store: whether it is the constant, its variable, its coefficient.
bool IsConstantTerm(const Term& term) noexcept { return term.first.empty(); }
bool IsConstantTerm(const SubstitutionTable::LinearTerm& term) noexcept {
    return term.id == SubstitutionTable::NoVariable;
}
IndexType VariableOf(const Term& term) noexcept { return term.first[0]; }
IndexType VariableOf(const SubstitutionTable::LinearTerm& term) noexcept { return term.id; }
double CoefficientOf(const Term& term) noexcept { return term.second; }
double CoefficientOf(const SubstitutionTable::LinearTerm& term) noexcept { return term.coefficient; }

// The expansion of a short term (IsShortTerm), the common case, without the general loop over
// factors: the same terms in the same order (the first replacement's terms changing slowest),
// each coefficient multiplied in the same order. `first` and `second` are the entries of the
// term's ids (null for an id that stays, or for no id), into `terms`.
template <class Out, class T>
[[gnu::always_inline]] inline void ExpandShortTermIn(Out& out, std::span<const IndexType> ids, double c, const T* terms,
                       const SubstitutionTable::Entry* first, const SubstitutionTable::Entry* second) {
    if (first == nullptr && second == nullptr) {
        out.Kept(ids, c);
    } else if (ids.size() == 1) {
        for (std::uint64_t k = first->first; k < first->last; ++k) {
            if (IsConstantTerm(terms[k])) {
                out.Constant(c * CoefficientOf(terms[k]));
            } else {
                out.Linear(VariableOf(terms[k]), c * CoefficientOf(terms[k]));
            }
        }
    } else if (first == nullptr || second == nullptr) {
        const IndexType kept = first == nullptr ? ids[0] : ids[1];
        const SubstitutionTable::Entry* entry = first == nullptr ? second : first;
        for (std::uint64_t k = entry->first; k < entry->last; ++k) {
            if (IsConstantTerm(terms[k])) {
                out.Linear(kept, c * CoefficientOf(terms[k]));
            } else {
                out.Pair(kept, VariableOf(terms[k]), c * CoefficientOf(terms[k]));
            }
        }
    } else {
        for (std::uint64_t i = first->first; i < first->last; ++i) {
            const bool left_constant = IsConstantTerm(terms[i]);
            const double partial = c * CoefficientOf(terms[i]);
            for (std::uint64_t j = second->first; j < second->last; ++j) {
                const bool right_constant = IsConstantTerm(terms[j]);
                const double x = partial * CoefficientOf(terms[j]);
                if (left_constant && right_constant) {
                    out.Constant(x);
                } else if (left_constant || right_constant) {
                    out.Linear(left_constant ? VariableOf(terms[j]) : VariableOf(terms[i]), x);
                } else {
                    out.Pair(VariableOf(terms[i]), VariableOf(terms[j]), x);
                }
            }
        }
    }
}

// ExpandShortTermIn, where a zero replacement zeroes the term. Inlined into the one-pass
// expansion, whose terms would each pay a call.
template <class Out, class T>
[[gnu::always_inline]] inline void ExpandShortTermWith(Out& out, std::span<const IndexType> ids, double c,
                                                       const T* terms, const SubstitutionTable::Entry* first,
                                                       const SubstitutionTable::Entry* second) {
    if ((first != nullptr && first->first == first->last) || (second != nullptr && second->first == second->last))
        return;
    ExpandShortTermIn(out, ids, c, terms, first, second);
}

// ExpandShortTermWith over the table's store.
template <class Out>
void ExpandShortTermOf(Out& out, std::span<const IndexType> ids, double c, const SubstitutionTable& table,
                       const SubstitutionTable::Entry* first, const SubstitutionTable::Entry* second) {
    if (table.HoldsLinearTerms()) {
        ExpandShortTermWith(out, ids, c, table.LinearTerms().data(), first, second);
    } else {
        ExpandShortTermWith(out, ids, c, table.Terms().data(), first, second);
    }
}

// ExpandShortTermOf, the entries looked up.
template <class Out>
void ExpandShortTerm(Out& out, std::span<const IndexType> ids, double c, const SubstitutionTable& table) {
    ExpandShortTermOf(out, ids, c, table, ids.size() > 0 ? table.Find(ids[0]) : nullptr,
                      ids.size() > 1 ? table.Find(ids[1]) : nullptr);
}

// From this many terms on, a counting pass costs more than buffers that grow.
constexpr std::uint64_t OnePassExpansionTerms = 8192;

// Asks for what the expansion of a term reads from the table a few terms before its turn: a
// large table's slots, entries and terms are not in cache, and the terms meet their ids in no
// order. In three steps, each reading what the step before brought: the slot of each id 3 * Step
// terms ahead, its entry 2 * Step ahead, the entry's first term Step ahead. A sparse form's rows
// come in id order, so only its columns are asked for; a term map's first three ids. For a table
// large enough to leave the cache (SubstitutionTable::WorthLookingAhead). A pass that reads only
// the entries (the count) asks for the slots and the entries alone (AtEntries).
class ExpansionLookAhead {
public:
    ExpansionLookAhead(const Poly& poly, const SubstitutionTable& table, std::uint64_t last) noexcept
        : table_(table),
          columns_(poly.sparse_form ? poly.sparse_form->column_variables.data() : nullptr),
          terms_(poly.sparse_form ? nullptr : poly.terms.Entries().data()),
          last_(last) {}

    // Called at term t.
    [[gnu::always_inline]] void At(std::uint64_t t) const noexcept {
        if (t + Step >= last_) return;
        Ask<Terms>(t + Step);
        if (t + 2 * Step >= last_) return;
        Ask<Entry>(t + 2 * Step);
        if (t + 3 * Step < last_) Ask<Slot>(t + 3 * Step);
    }
    [[gnu::always_inline]] void AtEntries(std::uint64_t t) const noexcept {
        if (t + Step >= last_) return;
        Ask<Entry>(t + Step);
        if (t + 2 * Step < last_) Ask<Slot>(t + 2 * Step);
    }

private:
    static constexpr std::uint64_t Step = 8;
    enum Hint { Slot, Entry, Terms };

    template <Hint hint>
    [[gnu::always_inline]] void AskFor(IndexType id) const noexcept {
        if constexpr (hint == Slot) table_.PrefetchSlot(id);
        if constexpr (hint == Entry) table_.PrefetchEntry(id);
        if constexpr (hint == Terms) table_.PrefetchEntryTerms(id);
    }
    template <Hint hint>
    [[gnu::always_inline]] void Ask(std::uint64_t t) const noexcept {
        if (columns_ != nullptr) {
            AskFor<hint>(columns_[t]);
            return;
        }
        const Symbols& ids = terms_[t].first;
        if (!ids.empty()) AskFor<hint>(ids[0]);
        if (ids.size() > 1) AskFor<hint>(ids[1]);
        if (ids.size() > 2) AskFor<hint>(ids[2]);
    }

    const SubstitutionTable& table_;
    const IndexType* columns_;
    const Term* terms_;
    std::uint64_t last_;
};

// The short expansion of every term written as packed keys in one pass, each chunk of terms into
// a buffer of its own, for a result in the sparse form over `allocator`'s variables: the buffers,
// in chunk order, hold what the counted placement would write, term for term. The checks of the
// counting pass are made on the way (the same error, whichever term finds it); the buffers are
// empty when some term does not expand by the short kernel, and `terms` is then unset.
std::vector<PolyBuilder::Buffer> ExpandShortTermsToBuffers(const Poly& poly, const SubstitutionTable& table,
                                                           const std::shared_ptr<VariableAllocator>& allocator,
                                                           bool poly_differs, std::optional<std::uint64_t>& terms) {
    const std::uint64_t n = poly.size();
    const auto V = static_cast<IndexType>(allocator->records.size());
    // A chunk's terms in buffers filled one after another: a full one is closed and the next made
    // rather than grown, so that no written term is copied, and no page is faulted twice.
    struct Chunk {
        std::vector<PolyBuilder::Buffer> buffers;
        bool short_terms = true;
    };
    constexpr std::uint64_t DeclineCheckTerms = 4096;
    std::atomic<bool> declined{false};
    // Compiled with and without the hints, which a table that stays in cache does not need, and
    // for each store of the table's terms.
    auto expand_chunk = [&](auto looks_ahead, const auto* store, std::uint64_t first, std::uint64_t last) {
        Chunk chunk;
        // Most terms expand to one or two: the first buffer holds two a term, and each further
        // one as many again.
        const std::uint64_t length = 2 * (last - first) + 16;
        MiPodVector<std::uint64_t>* keys = nullptr;
        MiPodVector<double>* values = nullptr;
        std::uint64_t written = 0;
        auto open_buffer = [&](std::uint64_t at_least) {
            if (keys != nullptr) {
                keys->resize(written);
                values->resize(written);
            }
            PolyBuilder::Buffer& buffer = chunk.buffers.emplace_back(allocator, V, 0);
            keys = &buffer.keys;
            values = &buffer.values;
            keys->resize(std::max(length, at_least));
            values->resize(keys->size());
            written = 0;
        };
        open_buffer(0);
        const ExpansionLookAhead ahead(poly, table, last);
        std::uint64_t t = first;
        // Inlined into the walk, which the hints alone made too large to be.
        auto expand_term = [&](std::span<const IndexType> ids, double c) __attribute__((always_inline)) {
            if constexpr (decltype(looks_ahead)::value) ahead.At(t++);
            if (!chunk.short_terms) return;
            if (ids.size() > 2) {
                chunk.short_terms = false;
                return;
            }
            const SubstitutionTable::Entry* entries[2] = {nullptr, nullptr};
            std::uint64_t count = 1;
            bool short_term = true;
            for (std::size_t k = 0; k < ids.size(); ++k) {
                const SubstitutionTable::Entry* entry = table.Find(ids[k]);
                if (entry == nullptr) {
                    if (poly_differs) throw std::invalid_argument(DifferentAllocatorMessage);
                    continue;
                }
                if (entry->other_allocator) throw std::invalid_argument(DifferentAllocatorMessage);
                count = SaturatingMultiply(count, entry->last - entry->first);
                short_term = short_term && entry->degree <= 1;
                entries[k] = entry;
            }
            if (!short_term) {
                chunk.short_terms = false;
                return;
            }
            if (written + count > keys->size()) open_buffer(count);
            PackedOut out{keys->data() + written, values->data() + written, V, allocator.get()};
            ExpandShortTermWith(out, ids, c, store, entries[0], entries[1]);
            written += count;
        };
        // In blocks, so that the chunks stop soon after one of them meets a term that the short
        // kernel does not expand (a polynomial of higher degree, whose terms the count reads next).
        for (std::uint64_t block = first; block < last; block += DeclineCheckTerms) {
            if (!chunk.short_terms || declined.load(std::memory_order_relaxed)) {
                chunk.short_terms = false;
                break;
            }
            poly.ForEachTermIn(block, std::min(last, block + DeclineCheckTerms), expand_term);
        }
        if (!chunk.short_terms) declined.store(true, std::memory_order_relaxed);
        keys->resize(written);
        values->resize(written);
        return chunk;
    };
    const bool looks_ahead = table.WorthLookingAhead();
    auto expand_in = [&](auto looks, std::uint64_t first, std::uint64_t last) {
        return table.HoldsLinearTerms() ? expand_chunk(looks, table.LinearTerms().data(), first, last)
                                        : expand_chunk(looks, table.Terms().data(), first, last);
    };
    std::vector<Chunk> chunks =
        ParallelFor<std::uint64_t>(0, n, StandardChunkCount(n), [&](std::uint64_t first, std::uint64_t last) {
            return looks_ahead ? expand_in(std::true_type{}, first, last) : expand_in(std::false_type{}, first, last);
        });
    std::vector<PolyBuilder::Buffer> buffers;
    std::uint64_t total = 0;
    std::uint64_t count = 0;
    for (const Chunk& chunk : chunks) {
        if (!chunk.short_terms) return buffers;
        for (const PolyBuilder::Buffer& buffer : chunk.buffers) total += buffer.keys.size();
        count += chunk.buffers.size();
    }
    buffers.reserve(count);
    for (Chunk& chunk : chunks)
        for (PolyBuilder::Buffer& buffer : chunk.buffers) buffers.push_back(std::move(buffer));
    terms = total;
    return buffers;
}

// From this many terms on, a result of degree 3 or more is expanded on the pool.
constexpr std::uint64_t PoolExpansionTerms = 8192;
// Terms of more ids than this take the builder.
constexpr std::uint32_t MaxPoolExpansionIds = 32;

// The ids of the product of a key (its first `size` ids, ascending) and the ids of a term, in
// place, as MultiplySymbols makes it (x * x by the variable's type): the new size. The product
// fits in `key`, whose length bounds the degree.
std::uint32_t MultiplyKeyInPlace(IndexType* key, std::uint32_t size, std::span<const IndexType> ids,
                                 const VariableAllocator* types) {
    if (size == 0) {
        std::copy(ids.begin(), ids.end(), key);
        return static_cast<std::uint32_t>(ids.size());
    }
    IndexType product[expanded_terms::MaxWidth];
    std::uint32_t written = 0;
    std::uint32_t i = 0;
    std::uint32_t j = 0;
    while (i < size || j < ids.size()) {
        const IndexType m = j >= ids.size() || (i < size && key[i] <= ids[j]) ? key[i] : ids[j];
        std::uint32_t occurrences = 0;
        while (i < size && key[i] == m) ++i, ++occurrences;
        while (j < ids.size() && ids[j] == m) ++j, ++occurrences;
        const std::uint32_t copies = occurrences >= 2 ? PowerCopies(VariableTypeOf(types, m), occurrences) : 1;
        for (std::uint32_t k = 0; k < copies; ++k) product[written++] = m;
    }
    std::copy(product, product + written, key);
    return written;
}

// The general expansion of a result of degree 3 to 8 on the pool: each chunk of the counting pass
// expands its terms, in storage order, into flat records (the terms that the walk would add to
// its builder, in the same order and with the same coefficients), and the records are merged by
// the term map's rule as the walk's builder merges them. Nothing when every key keeps at most two
// ids and the builder would take the sparse form: the builder then makes the result.
// `expected_records` (0: the ranges' total) sizes the merge's partitions.
template <std::uint32_t W>
std::optional<Poly> ExpandOnPool(const Poly& poly, const SubstitutionTable& table,
                                 const std::shared_ptr<VariableAllocator>& allocator, bool poly_differs,
                                 std::uint64_t chunks, const std::vector<std::uint64_t>& chunk_generation,
                                 std::uint64_t expected_records) {
    const std::uint64_t n = poly.size();
    const Term* replacements = table.Terms().data();
    const SubstitutionTable::LinearTerm* linear_replacements = table.LinearTerms().data();
    const bool linear = table.HoldsLinearTerms();
    const VariableAllocator* types = allocator.get();
    std::vector<std::uint32_t> widest(chunks, 0);
    auto expand_chunk = [&](auto looks_ahead, std::uint64_t chunk, auto&& emit) {
        const std::uint64_t first = chunk * n / chunks;
        const std::uint64_t last = (chunk + 1) * n / chunks;
        const ExpansionLookAhead ahead(poly, table, last);
        std::uint64_t generation = chunk_generation[chunk];
        std::uint32_t widest_key = 0;
        std::uint64_t t = first;
        poly.ForEachTermIn(first, last, [&](std::span<const IndexType> ids, double c) {
            if constexpr (decltype(looks_ahead)::value) ahead.At(t++);
            const SubstitutionTable::Entry* factors[MaxPoolExpansionIds];
            std::uint64_t picked[MaxPoolExpansionIds];
            IndexType kept[W];
            std::uint32_t factor_count = 0;
            std::uint32_t kept_count = 0;
            bool zero = false;
            // Every id is checked as the count checks it, whether or not a zero replacement zeroes
            // the term (the expansion may run without the count).
            for (const IndexType id : ids) {
                const SubstitutionTable::Entry* entry = table.Find(id);
                if (entry == nullptr) {
                    if (poly_differs) throw std::invalid_argument(DifferentAllocatorMessage);
                    kept[kept_count++] = id;
                    continue;
                }
                if (entry->other_allocator) throw std::invalid_argument(DifferentAllocatorMessage);
                zero = zero || entry->first == entry->last;
                picked[factor_count] = entry->first;
                factors[factor_count++] = entry;
            }
            if (zero) return;
            for (;;) {
                IndexType key[W];
                std::copy(kept, kept + kept_count, key);
                std::uint32_t size = kept_count;
                double coefficient = c;
                for (std::uint32_t k = 0; k < factor_count; ++k) {
                    if (linear) {
                        const SubstitutionTable::LinearTerm& term = linear_replacements[picked[k]];
                        coefficient *= term.coefficient;
                        if (term.id != SubstitutionTable::NoVariable) size = MultiplyKeyInPlace(key, size, {&term.id, 1}, types);
                    } else {
                        const Term& term = replacements[picked[k]];
                        coefficient *= term.second;
                        if (!term.first.empty())
                            size = MultiplyKeyInPlace(key, size, {term.first.data(), term.first.size()}, types);
                    }
                }
                widest_key = std::max(widest_key, size);
                const auto g = static_cast<std::uint32_t>(generation++);
                emit(HashIds(key, size), [&](expanded_terms::Record<W>& record) {
                    for (std::uint32_t k = 0; k < W; ++k) record.ids[k] = k < size ? key[k] : expanded_terms::Padding;
                    record.generation = g;
                    record.value = coefficient;
                });
                // The last replacement's terms change fastest.
                std::uint32_t k = factor_count;
                for (;;) {
                    if (k == 0) return;
                    --k;
                    if (++picked[k] != factors[k]->last) break;
                    picked[k] = factors[k]->first;
                }
            }
        });
        widest[chunk] = widest_key;
    };
    const bool looks_ahead = table.WorthLookingAhead();
    return expanded_terms::Merge<W>(
        allocator, chunks, chunk_generation,
        [&](std::uint64_t chunk, auto&& emit) {
            if (looks_ahead) {
                expand_chunk(std::true_type{}, chunk, emit);
            } else {
                expand_chunk(std::false_type{}, chunk, emit);
            }
        },
        [&] {
            const bool short_keys = std::all_of(widest.begin(), widest.end(), [](std::uint32_t w) { return w <= 2; });
            return !short_keys || !BuilderTakesSparseForm(types, chunk_generation[chunks]);
        },
        expected_records);
}

// ExpandOnPool with keys of room for a result of `degree` (3 to MaxWidth).
std::optional<Poly> ExpandOnPoolOfDegree(std::uint32_t degree, const Poly& poly, const SubstitutionTable& table,
                                         const std::shared_ptr<VariableAllocator>& allocator, bool poly_differs,
                                         std::uint64_t chunks, const std::vector<std::uint64_t>& chunk_generation,
                                         std::uint64_t expected_records = 0) {
    if (degree == 3)
        return ExpandOnPool<3>(poly, table, allocator, poly_differs, chunks, chunk_generation, expected_records);
    if (degree == 4)
        return ExpandOnPool<4>(poly, table, allocator, poly_differs, chunks, chunk_generation, expected_records);
    return ExpandOnPool<expanded_terms::MaxWidth>(poly, table, allocator, poly_differs, chunks, chunk_generation,
                                                  expected_records);
}

// A bounded expansion reserves at most this many records a term on average, and this many in all.
constexpr std::uint64_t MaxBoundedRecordsPerTerm = 8;
constexpr std::uint64_t MaxBoundedRecords = std::uint64_t{1} << 28;
// Terms probed for one whose expansion may keep three ids or more, and for the expansion's size.
constexpr std::uint64_t DegreeProbes = 1024;

// What `probes` terms spread over the polynomial show of its expansion: whether one has degree 3
// or more once substituted, as the count reckons it (a number counts 0, a kept variable 1), and
// the records the whole expansion may be expected to write, reckoned from theirs.
struct ExpansionProbe {
    bool reaches_degree_three = false;
    std::uint64_t expected_records = 0;
};

// Where no probed term reaches degree 3, the count finds out whether the builder makes the result
// before anything is expanded.
ExpansionProbe ProbeExpansion(const Poly& poly, const SubstitutionTable& table, std::uint64_t probes) {
    const std::uint64_t n = poly.size();
    ExpansionProbe probe;
    std::uint64_t records = 0;
    for (std::uint64_t k = 0; k < probes; ++k) {
        const std::uint64_t t = k * n / probes;
        poly.ForEachTermIn(t, t + 1, [&](std::span<const IndexType> ids, double) {
            std::int32_t degree = 0;
            std::uint64_t expanded = 1;
            for (const IndexType id : ids) {
                const SubstitutionTable::Entry* entry = table.Find(id);
                degree += entry == nullptr ? 1 : entry->degree;
                expanded *= entry == nullptr ? 1 : entry->last - entry->first;
            }
            probe.reaches_degree_three = probe.reaches_degree_three || degree >= 3;
            records += expanded;
        });
    }
    // In floating point: the product of the probed records and the terms may pass 2^64.
    if (probes != 0) {
        const double per_term = static_cast<double>(records) / static_cast<double>(probes);
        probe.expected_records = static_cast<std::uint64_t>(per_term * static_cast<double>(n));
    }
    return probe;
}

// The general expansion on the pool with no count before it, for replacements of degree at most 1
// (numbers, 1 - x, other variables, short linear sums): a term of k ids then has degree at most k
// and expands to at most m^k terms, m the most terms of a replacement, so one pass over the terms'
// lengths bounds each chunk's records and the degree, and the count's checks are made as the terms
// expand. Nothing where the bound reserves too much, the degree lies outside 3 to 8, no probed term
// reaches degree 3, or the builder makes the result: the count then runs.
std::optional<Poly> ExpandBoundedOnPool(const Poly& poly, const SubstitutionTable& table,
                                        const std::shared_ptr<VariableAllocator>& allocator, bool poly_differs) {
    const SubstitutionTable::Bounds bounds = table.ReplacementBounds();
    if (bounds.degree > 1 || bounds.terms > MaxBoundedRecordsPerTerm) return std::nullopt;
    const std::uint64_t m = std::max<std::uint64_t>(1, bounds.terms);
    std::array<std::uint64_t, expanded_terms::MaxWidth + 1> records_of{};
    records_of[0] = 1;
    for (std::uint32_t k = 1; k <= expanded_terms::MaxWidth; ++k) records_of[k] = records_of[k - 1] * m;
    const std::uint64_t n = poly.size();
    const std::uint64_t chunks = StandardChunkCount(n);
    struct Bound {
        std::uint64_t records = 0;
        std::uint32_t ids = 0;
    };
    std::vector<Bound> chunk_bounds(chunks);
    ParallelFor<std::uint64_t>(0, chunks, chunks, [&](std::uint64_t c_begin, std::uint64_t c_end) {
        for (std::uint64_t c = c_begin; c < c_end; ++c) {
            Bound bound;
            poly.ForEachTermIn(c * n / chunks, (c + 1) * n / chunks, [&](std::span<const IndexType> ids, double) {
                const auto k = static_cast<std::uint32_t>(ids.size());
                bound.ids = std::max(bound.ids, k);
                bound.records += records_of[std::min(k, expanded_terms::MaxWidth)];
            });
            chunk_bounds[c] = bound;
        }
    });
    std::vector<std::uint64_t> chunk_generation(chunks + 1, 0);
    std::uint32_t degree = 0;
    for (std::uint64_t c = 0; c < chunks; ++c) {
        chunk_generation[c + 1] = chunk_generation[c] + chunk_bounds[c].records;
        degree = std::max(degree, chunk_bounds[c].ids);
    }
    if (degree < 3 || degree > expanded_terms::MaxWidth ||
        chunk_generation[chunks] > std::min(MaxBoundedRecordsPerTerm * n, MaxBoundedRecords))
        return std::nullopt;
    const ExpansionProbe probe = ProbeExpansion(poly, table, std::min(n, DegreeProbes));
    if (!probe.reaches_degree_three) return std::nullopt;
    return ExpandOnPoolOfDegree(degree, poly, table, allocator, poly_differs, chunks, chunk_generation,
                                probe.expected_records);
}

}  // namespace

Poly SubstituteWithTable(const Poly& poly, const SubstitutionTable& table,
                         const std::shared_ptr<VariableAllocator>& allocator) {
    if (table.HoldsNumbers()) return SubstituteNumbers(poly, table);
    const bool poly_differs = poly.allocator && allocator && poly.allocator != allocator;
    // A large polynomial whose terms all expand by the short kernel into a sparse form (the common
    // case: numbers and linear replacements) is expanded in one pass, without counting first.
    if (poly.size() >= OnePassExpansionTerms && BuilderTakesSparseForm(allocator.get(), poly.size())) {
        std::optional<std::uint64_t> expected;
        std::vector<PolyBuilder::Buffer> buffers = ExpandShortTermsToBuffers(poly, table, allocator, poly_differs, expected);
        if (expected && BuilderTakesSparseForm(allocator.get(), *expected)) {
            PolyBuilder builder(allocator, *expected, std::source_location::current());
            builder.MergeBuffers(std::move(buffers));
            return builder.Build();
        }
    }
    // Replacements of degree at most 1 into a polynomial of degree 3 to 8: the expansion on the pool
    // with no count first.
    if (poly.size() >= PoolExpansionTerms) {
        if (std::optional<Poly> result = ExpandBoundedOnPool(poly, table, allocator, poly_differs))
            return std::move(*result);
    }
    // The first pass checks the allocators of what is used and counts the product terms the
    // expansion generates before equal terms merge, so that the builder can reserve and choose
    // its form up front; it also bounds the degree of the result. It runs in chunks on the pool:
    // every refusal is the same error, whichever term finds it.
    struct Count {
        std::uint64_t expected = 0;
        std::int32_t degree = 0;
        std::uint32_t ids = 0;    // the most ids of a term
        bool short_terms = true;  // every term expands by ExpandShortTerm
    };
    auto add = [](std::uint64_t a, std::uint64_t b) { return a + b < a ? UINT64_MAX : a + b; };
    const bool looks_ahead = table.WorthLookingAhead();
    auto count_range = [&](std::uint64_t first, std::uint64_t last) {
        Count chunk;
        const ExpansionLookAhead ahead(poly, table, last);
        std::uint64_t t = first;
        poly.ForEachTermIn(first, last, [&](std::span<const IndexType> ids, double) {
            if (looks_ahead) ahead.AtEntries(t++);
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
                chunk.short_terms = chunk.short_terms && entry->degree <= 1;
            }
            chunk.short_terms = chunk.short_terms && ids.size() <= 2;
            chunk.ids = std::max<std::uint32_t>(chunk.ids, ids.size());
            chunk.degree = std::max(chunk.degree, term_degree);
            chunk.expected = add(chunk.expected, count);
        });
        return chunk;
    };
    const std::uint64_t n = poly.size();
    const std::uint64_t chunks = StandardChunkCount(n);
    auto chunk_first = [&](std::uint64_t c) { return c * n / chunks; };
    std::vector<Count> counts(chunks);
    ParallelFor<std::uint64_t>(0, chunks, chunks, [&](std::uint64_t c_begin, std::uint64_t c_end) {
        for (std::uint64_t c = c_begin; c < c_end; ++c) counts[c] = count_range(chunk_first(c), chunk_first(c + 1));
    });
    Count total;
    for (const Count& chunk : counts) {
        total.expected = add(total.expected, chunk.expected);
        total.degree = std::max(total.degree, chunk.degree);
        total.ids = std::max(total.ids, chunk.ids);
        total.short_terms = total.short_terms && chunk.short_terms;
    }
    const std::uint64_t expected = total.expected;
    const std::int32_t degree = total.degree;
    if (n >= PoolExpansionTerms && degree >= 3 && degree <= static_cast<std::int32_t>(expanded_terms::MaxWidth) &&
        total.ids <= MaxPoolExpansionIds && expected < expanded_terms::MaxGenerations) {
        std::vector<std::uint64_t> chunk_generation(chunks + 1, 0);
        for (std::uint64_t c = 0; c < chunks; ++c) chunk_generation[c + 1] = chunk_generation[c] + counts[c].expected;
        std::optional<Poly> result = ExpandOnPoolOfDegree(static_cast<std::uint32_t>(degree), poly, table, allocator,
                                                          poly_differs, chunks, chunk_generation);
        if (result) return std::move(*result);
    }

    Poly types;
    types.allocator = allocator;
    const std::span<const Term> replacements(table.Terms());
    const std::span<const SubstitutionTable::LinearTerm> linear_replacements(table.LinearTerms());
    // Adds the terms of c · (the term's ids that stay) · (one term of each replacement met, in
    // the order of the ids), the terms of the first replacement changing slowest.
    auto expand = [&](auto& sink, std::span<const IndexType> ids, double c) {
        if (IsShortTerm(ids, table)) {
            SymbolsOut<std::remove_reference_t<decltype(sink)>> out{sink, types};
            ExpandShortTerm(out, ids, c, table);
            return;
        }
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
                if (table.HoldsLinearTerms()) {
                    const SubstitutionTable::LinearTerm& term = linear_replacements[picked[k]];
                    coefficient *= term.coefficient;
                    if (term.id == SubstitutionTable::NoVariable) continue;
                    product = product.empty() ? Symbols::One(term.id)
                                              : MultiplySymbols(product, Symbols::One(term.id), types);
                    continue;
                }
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
    if (degree <= 2 && total.short_terms && builder.SparseVariableCount()) {
        // Every term expands by the short kernel into packed keys: each chunk writes its terms
        // at the place its count gives, in one buffer, which the builder sums as it would have
        // summed the chunks' buffers in order.
        PolyBuilder::Buffer buffer = builder.MakeBuffer(0);
        buffer.keys.resize(expected);
        buffer.values.resize(expected);
        std::vector<std::uint64_t> starts(chunks + 1, 0);
        for (std::uint64_t c = 0; c < chunks; ++c) starts[c + 1] = starts[c] + counts[c].expected;
        const IndexType V = *builder.SparseVariableCount();
        ParallelFor<std::uint64_t>(0, chunks, chunks, [&](std::uint64_t c_begin, std::uint64_t c_end) {
            for (std::uint64_t c = c_begin; c < c_end; ++c) {
                PackedOut out{buffer.keys.data() + starts[c], buffer.values.data() + starts[c], V, allocator.get()};
                poly.ForEachTermIn(chunk_first(c), chunk_first(c + 1), [&](std::span<const IndexType> ids, double x) {
                    ExpandShortTerm(out, ids, x, table);
                });
            }
        });
        std::vector<PolyBuilder::Buffer> buffers;
        buffers.push_back(std::move(buffer));
        builder.MergeBuffers(std::move(buffers));
        return builder.Build();
    }
    builder.AddExpandedTerms(poly, expected, degree <= 2 && builder.SparseVariableCount().has_value(), expand);
    return builder.Build();
}

}  // namespace libvek::detail

namespace libvek {

Poly SubstituteValueList(const Poly& poly, std::span<const VariableValue> values) {
    if (values.empty()) return poly;
    return detail::SubstituteWithTable(poly, detail::SubstitutionTable(values, poly.allocator, poly.size()),
                                       poly.allocator);
}

Poly SubstituteList(const Poly& poly, std::span<const VariableReplacement> replacements,
                    std::shared_ptr<VariableAllocator> allocator) {
    if (replacements.empty()) return poly;
    if (!allocator) allocator = poly.allocator;
    return detail::SubstituteWithTable(poly, detail::SubstitutionTable(replacements, allocator, poly.size()),
                                       allocator);
}

}  // namespace libvek
