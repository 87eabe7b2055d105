// The registry of decision variables that polynomials share: one record per variable (id, type,
// optional bounds), the tables from which variable names are derived, and the text form of a
// variable.
//
// Polynomials refer to variables only by id and share the allocator that issued them. Ids are
// dense and handed out in creation order; records, name groups and names are never removed.
// The allocator has no lock: one thread adds variables at a time, while worker threads of
// parallel polynomial code only read records and the variable count.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>
#include <fmt/format.h>

#include "libvek/runtime/enum_names.hpp"
#include "libvek/runtime/position_iterator.hpp"
#include "libvek/runtime/pod_vector.hpp"

namespace libvek {

// A variable id: the variable's position in its allocator's record list.
using IndexType = std::uint32_t;

enum class VariableType : std::uint32_t { Binary = 0, Ising = 1, Integer = 2, Real = 3 };

inline constexpr std::size_t VariableTypeCount = 4;

// Text names indexed by the enumeration's value.
inline constexpr std::array<std::string_view, VariableTypeCount> VariableTypeNames{"Binary", "Ising", "Integer",
                                                                                   "Real"};

constexpr std::string_view VariableTypeName(VariableType type) noexcept {
    return VariableTypeNames[static_cast<std::size_t>(type)];
}

template <>
struct EnumNames<VariableType> {
    static constexpr std::string_view type_name = "VariableType";
    static constexpr std::array<std::pair<std::string_view, VariableType>, VariableTypeCount> members{{
        {"Binary", VariableType::Binary},
        {"Ising", VariableType::Ising},
        {"Integer", VariableType::Integer},
        {"Real", VariableType::Real},
    }};
};

// Which side a bound is on.
enum class BoundSide : bool { Lower, Upper };

// A bound that may be absent, read and written as std::optional<double> is, in the eight bytes of
// its value: a bound is never NaN, so NaN stands for "no bound". A conversion copies one record per
// variable into a new allocator (and appends as many partners), so the record's size is paid per
// variable, in fresh pages, twice.
class OptionalBound {
public:
    constexpr OptionalBound() noexcept = default;
    constexpr OptionalBound(std::nullopt_t) noexcept {}
    constexpr OptionalBound(double value) noexcept : value_(value) {}
    constexpr OptionalBound(const std::optional<double>& value) noexcept : value_(value ? *value : Absent) {}

    constexpr OptionalBound& operator=(std::nullopt_t) noexcept {
        value_ = Absent;
        return *this;
    }
    constexpr OptionalBound& operator=(double value) noexcept {
        value_ = value;
        return *this;
    }

    constexpr bool has_value() const noexcept { return value_ == value_; }
    constexpr explicit operator bool() const noexcept { return has_value(); }
    // Only an engaged bound is read.
    constexpr const double& operator*() const noexcept { return value_; }
    constexpr double value_or(double otherwise) const noexcept { return has_value() ? value_ : otherwise; }
    constexpr void reset() noexcept { value_ = Absent; }
    constexpr operator std::optional<double>() const noexcept {
        return has_value() ? std::optional<double>(value_) : std::nullopt;
    }

    friend constexpr bool operator==(const OptionalBound& a, const OptionalBound& b) noexcept {
        return a.has_value() == b.has_value() && (!a.has_value() || a.value_ == b.value_);
    }
    friend constexpr bool operator==(const OptionalBound& a, std::nullopt_t) noexcept { return !a.has_value(); }
    friend constexpr bool operator==(const OptionalBound& a, double b) noexcept { return a.value_ == b; }
    // Beside std::optional's own comparison with a value, which would take the bound for a value.
    friend constexpr bool operator==(const OptionalBound& a, const std::optional<double>& b) noexcept {
        return a == OptionalBound(b);
    }

private:
    static constexpr double Absent = std::numeric_limits<double>::quiet_NaN();
    double value_ = Absent;
};

// One variable. Invariants: bounds are engaged only on Integer and Real variables, engaged bounds
// are finite, and lower_bound <= upper_bound when both are engaged.
struct VariableRecord {
    IndexType id = 0;
    VariableType type = VariableType::Binary;
    OptionalBound lower_bound;
    OptionalBound upper_bound;

    // Set or clear a bound (negative infinity clears the lower bound, positive infinity the
    // upper); throws std::invalid_argument and keeps the previous bound when the value is refused.
    // Binary and Ising records never store a bound: they only check it with CheckDomainBound.
    void SetLowerBound(std::optional<double> value);
    void SetUpperBound(std::optional<double> value);

    // For a Binary or Ising record: accepts a finite bound that excludes none of the type's two
    // values, throws std::invalid_argument for one that excludes one or both.
    void CheckDomainBound(BoundSide side, double value) const;
};
static_assert(sizeof(VariableRecord) == 24 && std::is_trivially_copyable_v<VariableRecord>);

// The shortest decimal text that reads back to the same double ("2", "0.5", "-1", "1e+20").
std::string ShortestDoubleText(double value);

namespace detail {

// A run of consecutive ids named by a base name plus an index: scalars (empty shape) carry their
// flat index, array elements their row-major multi-index over `shape`.
struct NameGroup {
    std::size_t first = 0;        // first id of the run
    std::size_t count = 0;        // ids in the run
    std::size_t first_index = 0;  // flat name index of the first id
    std::string name;
    std::vector<std::size_t> shape;
};

// The most variables one allocator holds: ids are 32-bit, and the sparse quadratic form uses the
// variable count itself as its "no variable" id, so the count must fit 32 bits too.
inline constexpr std::size_t MaxVariableCount = std::numeric_limits<IndexType>::max();

// Throws std::overflow_error unless `added` more variables fit after `current` ones.
void CheckVariableCapacity(std::size_t current, std::size_t added);

// The storage of an allocator's records. A large list is a mapping of its own, advised for huge
// pages as a whole and grown by mremap, which moves its pages instead of copying them: a
// conversion appends records to an allocator that may hold many millions, and a copy costs the
// whole allocator and holds the old and the new list at once. (The C library's realloc copies
// a block whose pages were advised in part, as the advice splits its mapping.) A small list
// stays on the C library's heap.
struct RecordStorage {
    // Lists from this size on are mapped.
    static constexpr std::size_t MappedBytes = std::size_t{8} << 20;
    static void* Realloc(void* p, std::size_t bytes) noexcept;
    static void Free(void* p) noexcept;
};

// A resize leaves the new records unwritten, for a pass on the pool to write each once.
using RecordVector = PodVector<VariableRecord, RecordStorage>;

// An allocator's records: a prefix of written records (id k at place k), then parts that are
// either runs, which only their rule holds (consecutive ids of one type without bounds, as the
// partners of a type change are; each record made when it is read), or blocks of records written
// after the prefix's. A conversion appends as many partners as its model has variables, and
// written out they cost 24 bytes a variable of fresh pages, which the kernel clears first.
// Reading by index is safe on any thread. A reference to a record of a run, and a resize, write
// every record out first (on the thread that adds variables); each record is written out at most
// once. Invariant: parts_ holds at most MaxParts parts, in id order, each non-empty, the first
// beginning at the prefix's end; a written part's records lie at [offset, offset + its length) of
// written_, after the prefix and the written parts before it.
class RecordList {
public:
    static constexpr std::size_t RunPart = std::numeric_limits<std::size_t>::max();
    // Ids [begin, end): a run of `type` (offset RunPart), or records written at `offset` on.
    struct Part {
        std::size_t begin = 0;
        std::size_t end = 0;
        VariableType type = VariableType::Binary;
        std::size_t offset = RunPart;

        bool IsRun() const noexcept { return offset == RunPart; }
    };

    using const_iterator = PositionIterator<RecordList, VariableRecord>;

    std::size_t size() const noexcept { return parts_.empty() ? prefix_ : parts_.back().end; }
    bool empty() const noexcept { return size() == 0; }

    // The record of id `k` < size(), by value: a record of a run is made here. A const value, so
    // that a write to it (which would be lost) does not compile: writes go through Expanded.
    const VariableRecord operator[](std::size_t k) const noexcept {
        if (k < prefix_) return written_[k];
        const Part& part = k >= parts_.back().begin ? parts_.back() : PartOf(k);
        if (part.IsRun()) return VariableRecord{.id = static_cast<IndexType>(k), .type = part.type};
        return written_[part.offset + (k - part.begin)];
    }
    // Throws std::out_of_range for k >= size().
    const VariableRecord at(std::size_t k) const;

    const_iterator begin() const noexcept { return const_iterator(this, 0); }
    const_iterator end() const noexcept { return const_iterator(this, size()); }

    // The written prefix, ids 0 to Written().size() - 1; the parts follow it.
    std::span<const VariableRecord> Written() const noexcept { return {written_.data(), prefix_}; }
    std::span<const Part> Parts() const noexcept { return parts_; }
    // The records of a written part.
    std::span<const VariableRecord> RecordsOf(const Part& part) const noexcept {
        return {written_.data() + part.offset, part.end - part.begin};
    }

    // Appends `count` records of `type` without bounds, ids from size() on, held by their rule.
    void AppendRun(VariableType type, std::size_t count);
    // Appends `count` records, ids from size() on, left unwritten for the caller to write at the
    // place returned (valid until the list changes).
    VariableRecord* AppendWritten(std::size_t count);

    // A record in memory, for a reference that outlives the call or a write: a record of a run
    // writes every record out first (call it on the thread that adds variables).
    VariableRecord& Expanded(std::size_t k);

    void push_back(const VariableRecord& record) {
        if (parts_.empty()) {
            written_.push_back(record);
            ++prefix_;
            return;
        }
        *AppendWritten(1) = record;
    }
    // Room for `n` records in memory.
    void reserve(std::size_t n) { written_.reserve(n); }
    // Records in memory, and room for them.
    std::size_t StoredCount() const noexcept { return written_.size(); }
    // The records in memory, for writing the places that AppendWritten gave.
    VariableRecord* StoredData() noexcept { return written_.data(); }
    std::size_t capacity() const noexcept { return written_.capacity(); }
    // Writes every record out and resizes, the new records left unwritten for the caller.
    void resize(std::size_t n) {
        WriteOut();
        written_.resize(n);
        prefix_ = n;
    }
    // Every record written (the prefix then holds them all), for a pass that writes in place.
    VariableRecord* ExpandedData() {
        WriteOut();
        return written_.data();
    }

    // More parts than this (records of alternating kinds appended one by one) are written out.
    static constexpr std::size_t MaxParts = 64;

private:

    const Part& PartOf(std::size_t k) const noexcept;
    // Writes every part into the prefix.
    void WriteOut() {
        if (!parts_.empty()) WriteOutParts();
    }
    void WriteOutParts();

    RecordVector written_;
    std::size_t prefix_ = 0;
    std::vector<Part> parts_;
};

}  // namespace detail

// The registry; shared by pointer between polynomials, variables and generators, and copyable
// member by member (a model conversion starts its own allocator as a copy).
class VariableAllocator {
public:
    // Indexed by id; its length is the variable count. Records added by resize() are unwritten
    // until the caller writes them.
    detail::RecordList records;
    // Sorted by `first`, since ids are handed out in increasing order; GetName relies on it.
    std::vector<detail::NameGroup> name_groups;
    boost::unordered_flat_map<IndexType, std::string> explicit_names;
    // Each grows by one "'" every time it is taken.
    std::array<std::string, VariableTypeCount> default_names{"q", "s", "n", "x"};
    // Fixed the first time an unnamed scalar of the type is made.
    std::array<std::string, VariableTypeCount> scalar_names;
    std::array<std::uint32_t, VariableTypeCount> scalar_counters{};

    std::size_t VariableCount() const noexcept { return records.size(); }

    // The length of the longest prefix of the records that all have the first record's type (0
    // without records). A model's own variables come first and the partners that its conversions
    // append come after them, so the prefix stops growing once another type is met: it is read
    // once, and afterwards only the records appended since are, until one of another type is.
    std::size_t UniformPrefix() const;

    // Appends a record with no bounds and no name.
    IndexType NewVariable(VariableType type);

    // One unnamed scalar ("q_0", "q_1", ...) with engaged bounds; infinities mean "no bound".
    IndexType AddVariable(VariableType type, double lower, double upper);

    // `count` unbounded unnamed scalars of the type in one block (one name group continuing the
    // type's scalar counter); returns the first new id, or the variable count when count is 0.
    IndexType AppendVariables(VariableType type, std::uint64_t count);

    // An array of variables named `name` (a single variable named `name` itself when the shape is
    // empty); returns the first id, the others following in row-major order.
    IndexType AddVariables(VariableType type, std::string name, const std::vector<std::size_t>& shape);
    IndexType AddVariables(VariableType type, std::string name, const std::vector<std::size_t>& shape,
                           std::optional<double> lower, std::optional<double> upper);

    // The type's current default name; the stored one gets one more "'".
    std::string TakeDefaultName(VariableType type);

    // The base name of unnamed scalars of the type, taken from the default names on first use.
    std::string& ScalarName(VariableType type);

    // Records that `count` ids from `first` on carry `name` with flat indices from `first_index`;
    // extends the last scalar group when the run continues it.
    void RecordNames(IndexType first, std::size_t count, std::size_t first_index, std::string name);

    // Gives one id an explicit name unless it already has one.
    void SetName(IndexType id, std::string name);

    // The variable's name, or the empty string for a variable without one.
    std::string GetName(IndexType id) const;

    std::string GetArrayElementName(const detail::NameGroup& group, IndexType id) const;

    // "q_0", "q_{10}", "x_{0,2}".
    static std::string FormatElementName(std::string_view name, std::span<const std::size_t> indices);

private:
    // UniformPrefix() over the written records alone (at least one).
    std::size_t WrittenUniformPrefix() const;

    // What WrittenUniformPrefix() has read: the written records [0, checked) were read and the
    // prefix is `length` of them (length < checked once a record of another type was met); `type`
    // is the first record's. Records are only ever appended and their types never change, so it stays
    // true of those records; it is read again from 0 when the list no longer starts with `type`
    // or is shorter than `checked` (a list replaced whole).
    struct UniformPrefixRead {
        std::size_t checked = 0;
        std::size_t length = 0;
        VariableType type = VariableType::Binary;
    };
    mutable UniformPrefixRead uniform_prefix_;
};

// A variable given by its allocator and id, for the text form ("{}" plain, "{:r}" developer).
struct VariableRef {
    const VariableAllocator& allocator;
    IndexType id;
};

namespace detail {

// Warns "Substituting variable {} with {} is out of bounds." once per id: ids already in
// `warned` are skipped, and the id is added to it.
void WarnSubstitutionOutOfBounds(boost::unordered_flat_set<IndexType>& warned,
                                 const std::shared_ptr<VariableAllocator>& allocator, IndexType id, double value);

// Writes the plain text form of a variable: {name: q_0, id: 0, type: Binary}, with the bounds
// of Integer and Real variables.
void AppendVariableText(fmt::memory_buffer& out, const VariableAllocator& allocator, IndexType id);

}  // namespace detail
}  // namespace libvek

template <>
struct fmt::formatter<libvek::VariableType> : libvek::detail::EnumNameFormatter<libvek::VariableType> {};

template <>
struct fmt::formatter<libvek::VariableRef> : libvek::detail::DeveloperFormatSpec {
    template <class FormatContext>
    auto format(const libvek::VariableRef& variable, FormatContext& ctx) const {
        fmt::memory_buffer text;
        libvek::detail::AppendVariableText(text, variable.allocator, variable.id);
        auto out = ctx.out();
        if (developer) out = fmt::format_to(out, "Variable(");
        out = std::copy(text.begin(), text.end(), out);
        if (developer) out = fmt::format_to(out, ")");
        return out;
    }
};
