// libvek::Values, the values that a solution gives to the variables of one allocator: a dense
// slot per variable id, where a slot that is not finite means "no value". A record never changes
// once made; the entry sequence that iteration and the text forms need is built lazily, once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "libvek/poly/poly.hpp"
#include "libvek/poly/poly_format.hpp"
#include "libvek/poly/variable_allocator.hpp"

namespace libvek {

namespace detail {
struct PackedValues;
}  // namespace detail

// The present values of a record, (variable id, value), in ascending id. Nothing looks entries
// up by id (lookups index the dense slots), so the entries live in one contiguous vector.
using ValuesMap = std::vector<std::pair<std::uint64_t, double>>;

// The lazy view of a record's entries: each dereference makes a fresh single-variable
// polynomial of the entry's id over the allocator and pairs it with the value. Refers to the
// allocator and the entry vector it was made from, which must outlive it.
class ValuesMapView {
public:
    class iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = std::pair<Poly, double>;
        using difference_type = std::ptrdiff_t;
        using reference = value_type;

        iterator() = default;
        iterator(const ValuesMapView* view, ValuesMap::const_iterator entry) : view_(view), entry_(entry) {}

        value_type operator*() const { return {view_->Key(entry_->first), entry_->second}; }
        // The entry without building its key.
        const ValuesMap::value_type& Entry() const noexcept { return *entry_; }
        iterator& operator++() noexcept {
            ++entry_;
            return *this;
        }
        iterator operator++(int) noexcept {
            iterator old = *this;
            ++entry_;
            return old;
        }
        friend bool operator==(const iterator& a, const iterator& b) noexcept { return a.entry_ == b.entry_; }

    private:
        const ValuesMapView* view_ = nullptr;
        ValuesMap::const_iterator entry_{};
    };

    ValuesMapView(const std::shared_ptr<VariableAllocator>& allocator, const ValuesMap& map) noexcept
        : allocator_(&allocator), map_(&map) {}

    iterator begin() const noexcept { return {this, map_->begin()}; }
    iterator end() const noexcept { return {this, map_->end()}; }
    std::size_t size() const noexcept { return map_->size(); }
    bool empty() const noexcept { return map_->empty(); }

    // The polynomial of variable `id` alone, coefficient 1.
    Poly Key(std::uint64_t id) const { return KeyOf(*allocator_, id); }
    static Poly KeyOf(const std::shared_ptr<VariableAllocator>& allocator, std::uint64_t id) {
        return Poly(allocator, Symbols::One(static_cast<IndexType>(id)));
    }

private:
    const std::shared_ptr<VariableAllocator>* allocator_;
    const ValuesMap* map_;
};

ValuesMapView MakeValuesMapView(const std::shared_ptr<VariableAllocator>& allocator, const ValuesMap& map) noexcept;

// The slot vector of a record, shared by the records made from it: slots never change once
// made, so a copy needs no storage of its own, and a solution whose values are its intermediate
// values unchanged keeps them once. Reads like a const vector.
class ValueSlots {
public:
    // Implicit both ways: a vector becomes the slots, and the slots read as a vector.
    ValueSlots() = default;
    ValueSlots(std::vector<double> slots) : data_(std::make_shared<const std::vector<double>>(std::move(slots))) {}
    ValueSlots(std::initializer_list<double> slots) : ValueSlots(std::vector<double>(slots)) {}

    const std::vector<double>& Vector() const noexcept { return data_ ? *data_ : Empty(); }
    operator const std::vector<double>&() const noexcept { return Vector(); }

    std::size_t size() const noexcept { return Vector().size(); }
    bool empty() const noexcept { return Vector().empty(); }
    const double* data() const noexcept { return Vector().data(); }
    double operator[](std::size_t id) const noexcept { return Vector()[id]; }
    std::vector<double>::const_iterator begin() const noexcept { return Vector().begin(); }
    std::vector<double>::const_iterator end() const noexcept { return Vector().end(); }

    friend bool operator==(const ValueSlots& a, const std::vector<double>& b) { return a.Vector() == b; }

private:
    static const std::vector<double>& Empty() noexcept {
        static const std::vector<double> empty;
        return empty;
    }
    std::shared_ptr<const std::vector<double>> data_;
};

// Invariants: `allocator` and `slots` never change after construction, so the caches never go
// stale; `view_cache` is set only while `map_cache` is. Copies and moves carry no entry caches
// (the view refers to its own record's map); they carry the check of the slots and their
// packing, which depend only on the slots they share and the allocator. The caches are filled
// without a lock: only the interpreter's thread reads entries and evaluates at a record, while
// other threads only make, copy, move and destroy records.
class Values {
public:
    std::shared_ptr<VariableAllocator> allocator;
    ValueSlots slots;

    Values() = default;
    Values(std::shared_ptr<VariableAllocator> allocator_, ValueSlots slots_) noexcept
        : allocator(std::move(allocator_)), slots(std::move(slots_)) {}
    Values(const Values& other) : allocator(other.allocator), slots(other.slots) { TakeSlotCheck(other); }
    Values(Values&& other) noexcept : allocator(std::move(other.allocator)), slots(std::move(other.slots)) {
        TakeSlotCheck(other);
        other.ResetCaches();
    }
    Values& operator=(const Values& other) {
        if (this != &other) {
            ResetCaches();
            allocator = other.allocator;
            slots = other.slots;
            TakeSlotCheck(other);
        }
        return *this;
    }
    Values& operator=(Values&& other) noexcept {
        if (this != &other) {
            ResetCaches();
            TakeSlotCheck(other);
            other.ResetCaches();
            allocator = std::move(other.allocator);
            slots = std::move(other.slots);
        }
        return *this;
    }
    ~Values() = default;

    // The present entries in ascending id, built on first call.
    const ValuesMap& Map() const;
    // The view over Map(), built on first call.
    const ValuesMapView& View() const;

    // Whether `key` is one variable of this record's allocator with a value. Reads the slots only.
    bool Contains(const Poly& key) const noexcept;
    // The value of `key`; std::invalid_argument with the key's plain text when Contains fails.
    double At(const Poly& key) const;
    // The slot of `key` when Contains holds, else nothing.
    std::optional<double> Find(const Poly& key) const noexcept;

    // Whether the slots are the values that full evaluation resolves for every variable of the
    // allocator: the allocator has no more variables than slots, and each slot is a value inside
    // the domain of a Binary or Ising variable (types that store no bounds, so nothing that may
    // change later undoes it; a default never applies). Decided once per allocator size; a solve
    // decides it for each solution on the worker pool.
    bool SlotsAreResolvedValues() const;

    // The slots of the allocator's variables packed one byte a variable (detail::PackValues), or
    // null when they are not resolved values, or not all 0 and 1 or all -1 and 1. Packed once per
    // allocator size, for the evaluation of large polynomials.
    const detail::PackedValues* PackedSlots() const;

    // Whether the caches are filled (for tests of the cache life cycle).
    bool HasMapCache() const noexcept { return map_cache_.has_value(); }
    bool HasViewCache() const noexcept { return view_cache_.has_value(); }

private:
    void ResetCaches() noexcept {
        view_cache_.reset();
        map_cache_.reset();
        resolved_for_records_ = kNotDecided;
        packed_.reset();
        packed_for_records_ = kNotDecided;
    }
    void TakeSlotCheck(const Values& other) noexcept {
        resolved_for_records_ = other.resolved_for_records_;
        slots_are_resolved_ = other.slots_are_resolved_;
        packed_ = other.packed_;
        packed_for_records_ = other.packed_for_records_;
    }
    mutable std::optional<ValuesMap> map_cache_;
    mutable std::optional<ValuesMapView> view_cache_;
    // The allocator size for which SlotsAreResolvedValues was decided, and its answer.
    static constexpr std::size_t kNotDecided = SIZE_MAX;
    mutable std::size_t resolved_for_records_ = kNotDecided;
    mutable bool slots_are_resolved_ = false;
    // The allocator size for which the slots were packed, and the packing (null: not packable).
    mutable std::size_t packed_for_records_ = kNotDecided;
    mutable std::shared_ptr<const detail::PackedValues> packed_;
};

// A record with the separator written between its entries.
struct JoinedValues {
    const Values& values;
    std::string_view separator;
};

inline JoinedValues Join(const Values& values, std::string_view separator) noexcept { return {values, separator}; }

// Throws std::invalid_argument when the record and a polynomial both have an allocator and the
// two are different objects; evaluation refuses such a pair before computing anything.
void CheckValuesAllocator(const Values& values, const Poly& poly);

// EvaluatePoly of the record's slots, reading them as they stand when they are the resolved
// values of the polynomial's allocator (Values::SlotsAreResolvedValues); the same result.
double EvaluatePolyAt(const Poly& poly, const Values& values, std::optional<double> default_value);

}  // namespace libvek

// "{}" and "{:l}" write each entry as "{:l}: {}" (the key in LaTeX form), "{:r}" as "{:r}: {}";
// entries in ascending id, the separator between two. Any other spec is "invalid format".
template <>
struct fmt::formatter<libvek::JoinedValues> {
    bool repr = false;

    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it == ctx.end() || *it == '}') return it;
        if (*it == 'r') {
            repr = true;
        } else if (*it != 'l') {
            throw fmt::format_error("invalid format");
        }
        ++it;
        if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format");
        return it;
    }

    fmt::format_context::iterator format(const libvek::JoinedValues& joined, fmt::format_context& ctx) const;
};

// A record alone is joined by ", ".
template <>
struct fmt::formatter<libvek::Values> : fmt::formatter<libvek::JoinedValues> {
    fmt::format_context::iterator format(const libvek::Values& values, fmt::format_context& ctx) const {
        return fmt::formatter<libvek::JoinedValues>::format(libvek::Join(values, ", "), ctx);
    }
};
