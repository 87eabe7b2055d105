// Substitution over a table read once: for each replaced variable, the terms that replace it (one
// constant term for a number), copied once out of the caller's mapping, so that the chunks of a
// large polynomial and the elements of an array read it from every thread. Variables are found by
// a dense slot array when the allocator is small enough for the work, else by a hash map.
//
// The public lists are mappings read in their own order (a Python dict as it iterates), handed
// over without a hash map in between.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "libvek/poly/poly.hpp"
#include "libvek/poly/value_table.hpp"
#include "libvek/poly/variable_allocator.hpp"
#include "libvek/runtime/mi_allocator.hpp"

namespace libvek {

// One item of a mapping to numbers.
struct VariableValue {
    IndexType id;
    double value;
};

// One item of a mapping to polynomials: `poly` (borrowed for the call), or the number when it is
// null.
struct VariableReplacement {
    IndexType id;
    double number;
    const Poly* poly;
};

// SubstituteValues over a list: a later item for the same variable replaces the earlier one.
Poly SubstituteValueList(const Poly& poly, std::span<const VariableValue> values);

// Substitute over a list: a polynomial replaces an earlier item for the same variable, a number
// only takes a variable that no earlier item took (as a mapping filled by insert-or-assign for
// polynomials and try-emplace for numbers keeps them).
Poly SubstituteList(const Poly& poly, std::span<const VariableReplacement> replacements,
                    std::shared_ptr<VariableAllocator> allocator = {});

}  // namespace libvek

namespace libvek::detail {

class SubstitutionTable {
public:
    // One replacement: the terms [first, last) of Terms(), or of LinearTerms() in a table that
    // holds those.
    struct Entry {
        std::uint64_t first;
        std::uint64_t last;
        std::int32_t degree;     // the largest degree of its terms (0 for a number)
        bool warn;               // a number outside its variable's domain, warned at every use
        bool other_allocator;    // a polynomial of another allocator than the result's
    };

    // Numbers for the variables of `owner` (the allocator of the polynomials substituted, which
    // is also the result's). `work` is the number of terms that will be read, for the choice of
    // lookup.
    SubstitutionTable(const ValueTable& values, const std::shared_ptr<VariableAllocator>& owner, std::uint64_t work);
    SubstitutionTable(std::span<const VariableValue> values, const std::shared_ptr<VariableAllocator>& owner,
                      std::uint64_t work);
    // Polynomials, for a result over `allocator`.
    SubstitutionTable(const PolyTable& polys, const std::shared_ptr<VariableAllocator>& allocator, std::uint64_t work);
    SubstitutionTable(std::span<const VariableReplacement> replacements,
                      const std::shared_ptr<VariableAllocator>& allocator, std::uint64_t work);

    // The entry of a variable, or null when it stays.
    const Entry* Find(IndexType id) const noexcept {
        const std::uint32_t slot = SlotOf(id);
        return slot == 0 ? nullptr : &entries_[slot - 1];
    }
    // Whether a reader that meets ids in no order should ask for what it reads ahead: a dense
    // table of numbers, or a dense lookup with entries, of LookAheadSlots ids or more (a smaller
    // table stays in cache, and the hints would only cost their instructions).
    static constexpr std::size_t LookAheadSlots = std::size_t{1} << 16;
    bool WorthLookingAhead() const noexcept {
        return dense_numbers_ ? number_by_id_.size() >= LookAheadSlots
                              : dense_ && !entries_.empty() && slots_.size() >= LookAheadSlots;
    }
    // Its hints, in steps that each read what the step before asked for: the slot of an id, then
    // its entry, then the entry's first term. Without a branch on whether the id has an entry (as
    // good as random): an id without one asks for the first entry. Inlined first, since the
    // compiler drops a call not inlined yet that does nothing but hint.
    [[gnu::always_inline]] void PrefetchSlot(IndexType id) const noexcept {
        // The address is only a hint: for an id the slots do not reach it names no slot.
        const auto base = reinterpret_cast<std::uintptr_t>(slots_.data());
        __builtin_prefetch(reinterpret_cast<const void*>(base + std::uintptr_t{id} * sizeof(std::uint32_t)));
    }
    [[gnu::always_inline]] void PrefetchEntry(IndexType id) const noexcept {
        __builtin_prefetch(entries_.data() + EntryOrFirst(id));
    }
    [[gnu::always_inline]] void PrefetchEntryTerms(IndexType id) const noexcept {
        const std::uint64_t first = entries_[EntryOrFirst(id)].first;
        if (holds_linear_terms_) {
            __builtin_prefetch(linear_terms_.data() + first);
        } else {
            __builtin_prefetch(terms_.data() + first);
        }
    }
    // In a table of numbers: the number of a variable, or null when it stays.
    const double* FindNumber(IndexType id) const noexcept {
        if (dense_numbers_) {
            if (id >= number_by_id_.size() || !TestBit(has_number_, id)) return nullptr;
            return &number_by_id_[id];
        }
        const auto found = hashed_.find(id);
        return found == hashed_.end() ? nullptr : &numbers_[found->second - 1];
    }
    // A hint: brings the number of a variable towards the cache in a dense table of numbers (its
    // bits stay in cache, the numbers of a large one do not). The address is only a hint, so it is
    // formed without a test, which the compiler would drop together with the hint: in another
    // table, or for an id the table does not reach, it names no number.
    void PrefetchNumber(IndexType id) const noexcept {
        const auto base = reinterpret_cast<std::uintptr_t>(number_by_id_.data());
        __builtin_prefetch(reinterpret_cast<const void*>(base + std::uintptr_t{id} * sizeof(double)));
    }
    // The same hint for the first two ids of a term (the ids of a longer term are met unasked).
    // Written without a loop and inlined first: the compiler drops a loop, or a call not inlined
    // yet, that does nothing but hint.
    [[gnu::always_inline]] void PrefetchNumbers(std::span<const IndexType> ids) const noexcept {
        if (!ids.empty()) PrefetchNumber(ids[0]);
        if (ids.size() > 1) PrefetchNumber(ids[1]);
    }
    // The hint for the variables of an element of an array, in a dense table of numbers: of its
    // one term held in place, or of the first two terms of a term map (whose entries the caller
    // has asked for before); nothing for a sparse form or another table.
    [[gnu::always_inline]] void PrefetchNumbersOf(const Poly& poly) const noexcept {
        if (!dense_numbers_ || poly.sparse_form) return;
        if (const Term* entry = poly.terms.InPlaceEntry(); entry != nullptr) {
            PrefetchNumbers(entry->first);
            return;
        }
        if (poly.terms.size() < 2) return;
        const Term* entries = poly.terms.Entries().data();
        PrefetchNumbers(entries[0].first);
        PrefetchNumbers(entries[1].first);
    }
    // In a dense table of numbers (HoldsDenseNumbers), for an id below DenseNumberCount: whether
    // the variable has a number, and its number, 1 for a variable that stays (so that a product
    // over a term's ids needs no test).
    bool HasNumber(IndexType id) const noexcept { return TestBit(has_number_, id); }
    double NumberOrOne(IndexType id) const noexcept { return number_by_id_[id]; }
    bool HoldsDenseNumbers() const noexcept { return dense_numbers_; }
    std::size_t DenseNumberCount() const noexcept { return number_by_id_.size(); }
    // In a table of numbers: whether the number of a variable it holds lies outside the variable's
    // domain.
    bool WarnsAt(IndexType id) const noexcept {
        return dense_numbers_ ? TestBit(warn_bits_, id) : Find(id)->warn;
    }
    // A term of a replacement of degree at most 1: its variable, NoVariable for the constant.
    struct LinearTerm {
        IndexType id;
        double coefficient;
    };
    static constexpr IndexType NoVariable = ~IndexType{0};
    // A large mapping of replacements of degree at most 1 only (numbers, 1 - x, other variables,
    // short linear sums) holds their terms as LinearTerms, half the bytes of a Term, and no Terms;
    // every other table holds Terms.
    bool HoldsLinearTerms() const noexcept { return holds_linear_terms_; }
    std::span<const Term> Terms() const noexcept { return {terms_.data(), terms_.size()}; }
    std::span<const LinearTerm> LinearTerms() const noexcept { return {linear_terms_.data(), linear_terms_.size()}; }
    // The most terms of one replacement and the largest degree of a replacement (0 and 0 without
    // any).
    struct Bounds {
        std::uint64_t terms = 0;
        std::int32_t degree = 0;
    };
    Bounds ReplacementBounds() const noexcept;
    bool Empty() const noexcept { return entries_.empty() && number_count_ == 0; }
    // Whether some entry warns: substitution then keeps to one thread, which keeps the warnings'
    // order.
    bool Warns() const noexcept { return warns_; }
    const std::shared_ptr<VariableAllocator>& Allocator() const noexcept { return allocator_; }
    // Whether the table replaces variables by numbers (each entry one constant term, the number
    // itself, kept whatever its size).
    bool HoldsNumbers() const noexcept { return numbers_only_; }

private:
    // Entry index + 1 of a variable, 0 for none.
    // The dense lookup inline (the expansion's loops call it for every id they meet), the hash
    // map's out of line.
    std::uint32_t SlotOf(IndexType id) const noexcept {
        if (dense_) return id < slots_.size() ? slots_[id] : 0;
        return HashedSlotOf(id);
    }
    std::uint32_t HashedSlotOf(IndexType id) const noexcept;
    // For the hints (WorthLookingAhead): the entry index of an id, 0 for none.
    std::uint32_t EntryOrFirst(IndexType id) const noexcept {
        const std::uint32_t slot = id < slots_.size() ? slots_[id] : 0;
        return slot - (slot != 0);
    }
    static bool TestBit(const std::vector<std::uint64_t>& bits, IndexType id) noexcept {
        return ((bits[id / 64] >> (id % 64)) & 1) != 0;
    }
    void Index(IndexType id, std::size_t slot);
    void SetDenseNumbers(std::span<const VariableValue> values);
    void SetNumber(IndexType id, double x);
    void AddPoly(IndexType id, const Poly& p);
    void AddInIdOrder(std::span<const VariableReplacement> replacements);

    std::shared_ptr<VariableAllocator> allocator_;
    std::vector<Entry> entries_;
    std::vector<Term> terms_;
    MiPodVector<LinearTerm> linear_terms_;
    bool holds_linear_terms_ = false;
    std::vector<double> numbers_;       // by entry, in a hashed table of numbers: its number
    // A dense table of numbers holds no entries: the number by id where the id's bit is set, else 1
    // (the bits stay in cache, and a number is one load away), and the ids whose number warns.
    std::vector<std::uint64_t> has_number_;
    std::vector<std::uint64_t> warn_bits_;
    MiVector<double> number_by_id_;
    std::uint64_t number_count_ = 0;
    bool dense_numbers_ = false;
    std::vector<std::uint32_t> slots_;  // by id: entry index + 1, 0 for none (dense lookup)
    boost::unordered_flat_map<IndexType, std::uint32_t> hashed_;
    bool dense_ = false;
    bool warns_ = false;
    bool numbers_only_ = false;
};

// The polynomial with the table's replacements substituted, fully expanded, over `allocator`.
// Polynomials of another allocator than `allocator` are refused with std::invalid_argument where
// they are used: a replacement, and the polynomial itself at a variable that stays. Large results
// of degree at most 2 expand in chunks on the pool. Numbers are substituted as a sum of one-term
// polynomials: each reduced term merges into a term map in the order the terms are met, under the
// zero rule, and the result keeps that map (a large polynomial of degree at most 2 reaches the
// same map through parallel passes).
Poly SubstituteWithTable(const Poly& poly, const SubstitutionTable& table,
                         const std::shared_ptr<VariableAllocator>& allocator);

}  // namespace libvek::detail
