// Variable records and their bound rules, the allocator's naming tables and the text form of a
// variable.
#include "libvek/poly/variable_allocator.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <boost/container/small_vector.hpp>

#include "libvek/runtime/array_size.hpp"
#include "libvek/runtime/huge_pages.hpp"
#include "libvek/runtime/logging.hpp"
#include "libvek/runtime/parallel_for.hpp"

namespace libvek {
namespace {

constexpr std::size_t TypeIndex(VariableType type) noexcept { return static_cast<std::size_t>(type); }

std::string_view SideName(BoundSide side) noexcept { return side == BoundSide::Lower ? "lower" : "upper"; }

// A record of `type` with the bounds set in their order (lower first); throws the bound errors
// without anything having been added to an allocator.
VariableRecord BoundedRecord(IndexType id, VariableType type, std::optional<double> lower,
                             std::optional<double> upper) {
    VariableRecord record{.id = id, .type = type};
    record.SetLowerBound(lower);
    record.SetUpperBound(upper);
    return record;
}

// Room for `added` more records. The capacity grows at least geometrically: a conversion appends
// a few variables at a time, once per encoded variable or reduced term, and an exact reserve
// would copy the whole registry on every such call.
void ReserveRecords(detail::RecordList& records, std::size_t added) {
    const std::size_t needed = records.StoredCount() + added;
    if (needed <= records.capacity()) return;
    records.reserve(std::max(needed, 2 * records.capacity()));
}

}  // namespace

std::string ShortestDoubleText(double value) {
    char text[32];
    auto [end, error] = std::to_chars(std::begin(text), std::end(text), value);
    return std::string(text, end);
}

namespace detail {

namespace {

// The head of every record list; the records follow it, 16-byte aligned.
struct RecordBlock {
    std::size_t mapped;  // the mapping's length, or 0 for a block on the heap
    std::size_t bytes;   // the room for records of a heap block
};
constexpr std::size_t RecordBlockHead = 16;
static_assert(sizeof(RecordBlock) == RecordBlockHead);

RecordBlock* BlockOf(void* records) noexcept {
    return reinterpret_cast<RecordBlock*>(static_cast<char*>(records) - RecordBlockHead);
}
void* RecordsOf(void* block) noexcept { return static_cast<char*>(block) + RecordBlockHead; }

// The mapping of the last large list freed, kept for the next one: a conversion's renumbered
// allocator is as large as its model's variables, and each one on fresh pages paid the kernel's
// clearing of every page (more than writing the records), while the list freed by the previous
// conversion's result has its pages already in place. Its pages are given back to the kernel
// lazily (MADV_FREE), so the spare costs memory only until the kernel needs it; a failed mapping
// drops the spare and tries again.
class SpareMapping {
public:
    // A mapping of at least `length` bytes (its length in `length`), or nullptr.
    void* Take(std::size_t& length) noexcept {
        std::lock_guard lock(mutex_);
        if (data_ == nullptr || length_ < length) return nullptr;
        length = length_;
        return std::exchange(data_, nullptr);
    }
    // Keeps the mapping, unmapping the one kept before.
    void Keep(void* data, std::size_t length) noexcept {
        const auto begin = reinterpret_cast<std::uintptr_t>(data);
        const std::uintptr_t first = (begin + HugePageBytes - 1) & ~(std::uintptr_t{HugePageBytes} - 1);
        const std::uintptr_t last = (begin + length) & ~(std::uintptr_t{HugePageBytes} - 1);
        // Whole huge pages only, which the kernel frees without splitting them.
        if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_FREE);
        std::lock_guard lock(mutex_);
        if (data_ != nullptr) munmap(data_, length_);
        data_ = data;
        length_ = length;
    }
    // Unmaps the spare; false when there was none.
    bool Drop() noexcept {
        std::lock_guard lock(mutex_);
        if (data_ == nullptr) return false;
        munmap(std::exchange(data_, nullptr), length_);
        return true;
    }

private:
    std::mutex mutex_;
    void* data_ = nullptr;
    std::size_t length_ = 0;
};

SpareMapping& Spare() noexcept {
    // Never destroyed: lists may be freed while the process exits.
    static SpareMapping* spare = new SpareMapping;
    return *spare;
}

// A fresh mapping of at least `length` bytes advised for huge pages (its length in `length`),
// or MAP_FAILED.
void* MapRecords(std::size_t& length) noexcept {
    if (void* reused = Spare().Take(length)) return reused;
    void* mapped = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED && Spare().Drop())
        mapped = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return MAP_FAILED;
    // Advice only: a failure changes nothing that is read.
    madvise(mapped, length, MADV_HUGEPAGE);
    return mapped;
}

}  // namespace

void* RecordStorage::Realloc(void* p, std::size_t bytes) noexcept {
    RecordBlock* block = p != nullptr ? BlockOf(p) : nullptr;
    if (bytes > std::numeric_limits<std::size_t>::max() / 2) return nullptr;
    if (bytes < MappedBytes && (block == nullptr || block->mapped == 0)) {
        void* fresh = std::realloc(block, RecordBlockHead + bytes);
        if (fresh == nullptr) return nullptr;
        *static_cast<RecordBlock*>(fresh) = RecordBlock{.mapped = 0, .bytes = bytes};
        return RecordsOf(fresh);
    }
    std::size_t length = (RecordBlockHead + bytes + HugePageBytes - 1) & ~(HugePageBytes - 1);
    if (block != nullptr && block->mapped != 0) {
        if (length <= block->mapped) return p;
        // The grown part joins the same mapping, and so its advice.
        void* moved = mremap(block, block->mapped, length, MREMAP_MAYMOVE);
        if (moved == MAP_FAILED && Spare().Drop()) moved = mremap(block, block->mapped, length, MREMAP_MAYMOVE);
        if (moved == MAP_FAILED) return nullptr;
        static_cast<RecordBlock*>(moved)->mapped = length;
        return RecordsOf(moved);
    }
    void* mapped = MapRecords(length);
    if (mapped == MAP_FAILED) return nullptr;
    if (block != nullptr) {
        std::memcpy(RecordsOf(mapped), p, block->bytes);
        std::free(block);
    }
    *static_cast<RecordBlock*>(mapped) = RecordBlock{.mapped = length, .bytes = bytes};
    return RecordsOf(mapped);
}

void RecordStorage::Free(void* p) noexcept {
    if (p == nullptr) return;
    RecordBlock* block = BlockOf(p);
    if (block->mapped != 0) {
        Spare().Keep(block, block->mapped);
    } else {
        std::free(block);
    }
}

const VariableRecord RecordList::at(std::size_t k) const {
    if (k >= size()) throw std::out_of_range("RecordList::at: index out of range");
    return (*this)[k];
}

const RecordList::Part& RecordList::PartOf(std::size_t k) const noexcept {
    const auto after = std::upper_bound(parts_.begin(), parts_.end(), k,
                                        [](std::size_t id, const Part& part) { return id < part.begin; });
    return *std::prev(after);
}

void RecordList::AppendRun(VariableType type, std::size_t count) {
    if (count == 0) return;
    if (!parts_.empty() && parts_.back().IsRun() && parts_.back().type == type) {
        parts_.back().end += count;
        return;
    }
    if (parts_.size() == MaxParts) WriteOutParts();
    const std::size_t first = size();
    parts_.push_back(Part{.begin = first, .end = first + count, .type = type});
}

VariableRecord* RecordList::AppendWritten(std::size_t count) {
    const std::size_t at = written_.size();
    if (count == 0) return written_.data() + at;
    // The capacity grows at least geometrically, as for records appended one by one.
    if (at + count > written_.capacity()) written_.reserve(std::max(at + count, 2 * written_.capacity()));
    if (parts_.empty()) {
        written_.resize(at + count);
        prefix_ += count;
        return written_.data() + at;
    }
    if (parts_.size() == MaxParts) {
        WriteOutParts();
        return AppendWritten(count);
    }
    written_.resize(at + count);
    const std::size_t first = size();
    Part& last = parts_.back();
    if (!last.IsRun() && last.offset + (last.end - last.begin) == at) {
        last.end += count;
    } else {
        parts_.push_back(Part{.begin = first, .end = first + count, .offset = at});
    }
    return written_.data() + at;
}

VariableRecord& RecordList::Expanded(std::size_t k) {
    if (k >= prefix_) {
        const Part& part = PartOf(k);
        if (!part.IsRun()) return written_[part.offset + (k - part.begin)];
        WriteOutParts();
    }
    return written_[k];
}

void RecordList::WriteOutParts() {
    const std::size_t count = size();
    if (count > written_.capacity()) written_.reserve(std::max(count, 2 * written_.capacity()));
    written_.resize(count);
    VariableRecord* list = written_.data();
    // The written parts move up to their ids, the last first: a part's ids lie past the places
    // of every part before it, so no move reaches a place not yet moved.
    for (auto part = parts_.rbegin(); part != parts_.rend(); ++part)
        if (!part->IsRun()) std::memmove(list + part->begin, list + part->offset, (part->end - part->begin) * sizeof(VariableRecord));
    // A large list lies on pages advised for 2 MiB (see RecordStorage): the records, on fresh
    // pages, fault in by 2 MiB as the pool writes them.
    for (const Part& part : parts_) {
        if (!part.IsRun()) continue;
        const VariableType type = part.type;
        ParallelFor<std::size_t>(part.begin, part.end, StandardChunkCount(part.end - part.begin),
                                 [&](std::size_t low, std::size_t high) {
                                     for (std::size_t k = low; k < high; ++k)
                                         list[k] = VariableRecord{.id = static_cast<IndexType>(k), .type = type};
                                 });
    }
    parts_.clear();
    prefix_ = count;
}

void CheckVariableCapacity(std::size_t current, std::size_t added) {
    if (current > MaxVariableCount || added > MaxVariableCount - current) {
        throw std::overflow_error(
            fmt::format("too many variables: adding {} variables to the {} of this allocator exceeds the maximum "
                        "of {} variables",
                        added, current, MaxVariableCount));
    }
}

void AppendVariableText(fmt::memory_buffer& out, const VariableAllocator& allocator, IndexType id) {
    const VariableRecord& record = allocator.records.at(id);
    auto it = std::back_inserter(out);
    fmt::format_to(it, "{{name: {}, id: {}, type: {}", allocator.GetName(id), id, VariableTypeName(record.type));
    if (record.type == VariableType::Integer || record.type == VariableType::Real) {
        fmt::format_to(it, ", lower_bound: {}, upper_bound: {}",
                       record.lower_bound ? ShortestDoubleText(*record.lower_bound) : "-inf",
                       record.upper_bound ? ShortestDoubleText(*record.upper_bound) : "inf");
    }
    out.push_back('}');
}

void WarnSubstitutionOutOfBounds(boost::unordered_flat_set<IndexType>& warned,
                                 const std::shared_ptr<VariableAllocator>& allocator, IndexType id, double value) {
    if (!warned.insert(id).second) return;
    std::string name = allocator ? allocator->GetName(id) : std::string();
    Warn(fmt::format("Substituting variable {} with {} is out of bounds.", name, ShortestDoubleText(value)));
}

}  // namespace detail

// ---- VariableRecord ----

void VariableRecord::SetLowerBound(std::optional<double> value) {
    if (!value) {
        lower_bound.reset();
        return;
    }
    const double x = *value;
    if (std::isnan(x)) throw std::invalid_argument("the lower bound must be a finite value or None");
    if (std::isinf(x)) {
        if (x < 0) {
            lower_bound.reset();
            return;
        }
        throw std::invalid_argument("the lower bound must not be positive infinity, which leaves no value");
    }
    if (type == VariableType::Binary || type == VariableType::Ising) {
        CheckDomainBound(BoundSide::Lower, x);
        return;
    }
    if (upper_bound && x > *upper_bound)
        throw std::invalid_argument("the lower bound must be less than or equal to the upper bound");
    lower_bound = x;
}

void VariableRecord::SetUpperBound(std::optional<double> value) {
    if (!value) {
        upper_bound.reset();
        return;
    }
    const double x = *value;
    if (std::isnan(x)) throw std::invalid_argument("the upper bound must be a finite value or None");
    if (std::isinf(x)) {
        if (x > 0) {
            upper_bound.reset();
            return;
        }
        throw std::invalid_argument("the upper bound must not be negative infinity, which leaves no value");
    }
    if (type == VariableType::Binary || type == VariableType::Ising) {
        CheckDomainBound(BoundSide::Upper, x);
        return;
    }
    if (lower_bound && x < *lower_bound)
        throw std::invalid_argument("the upper bound must be greater than or equal to the lower bound");
    upper_bound = x;
}

void VariableRecord::CheckDomainBound(BoundSide side, double value) const {
    if (type != VariableType::Binary && type != VariableType::Ising) return;
    const bool binary = type == VariableType::Binary;
    const double low = binary ? 0.0 : -1.0;
    const std::string domain = fmt::format("{{{}, {}}}", low, 1);
    // How many of the two values the bound keeps.
    const int kept = side == BoundSide::Lower ? int(value <= 1.0) + int(value <= low)
                                              : int(value >= 1.0) + int(value >= low);
    if (kept == 2) return;
    const std::string bound = ShortestDoubleText(value);
    if (kept == 1) {
        throw std::invalid_argument(fmt::format(
            "{} {} variable takes {} and cannot carry the {} bound {}. Add a constraint with `equal_to` to fix the "
            "value, or use an Integer variable",
            binary ? "A" : "An", VariableTypeName(type), domain, SideName(side), bound));
    }
    throw std::invalid_argument(fmt::format(
        "The {} bound {} leaves no value for {} {} variable, which takes {}. Give a variable of another type, or "
        "drop the bound",
        SideName(side), bound, binary ? "a" : "an", VariableTypeName(type), domain));
}

// ---- VariableAllocator ----

IndexType VariableAllocator::NewVariable(VariableType type) {
    detail::CheckVariableCapacity(records.size(), 1);
    const auto id = static_cast<IndexType>(records.size());
    // The run's rule gives its record.
    records.AppendRun(type, 1);
    return id;
}

IndexType VariableAllocator::AddVariable(VariableType type, double lower, double upper) {
    // Refused before the name tables move, so a full allocator changes nothing.
    detail::CheckVariableCapacity(records.size(), 1);
    std::string name = ScalarName(type);
    const std::size_t index = scalar_counters[TypeIndex(type)]++;
    const auto id = static_cast<IndexType>(records.size());
    // A refused bound leaves the record list unchanged; the counter stays advanced.
    records.push_back(BoundedRecord(id, type, lower, upper));
    RecordNames(id, 1, index, std::move(name));
    return id;
}

IndexType VariableAllocator::AppendVariables(VariableType type, std::uint64_t count) {
    const auto first = static_cast<IndexType>(records.size());
    if (count == 0) return first;
    detail::CheckVariableCapacity(records.size(), static_cast<std::size_t>(count));
    std::string name = ScalarName(type);
    std::uint32_t& counter = scalar_counters[TypeIndex(type)];
    const std::size_t first_index = counter;
    counter += static_cast<std::uint32_t>(count);
    // Held by their rule: no record is written (see RecordList).
    records.AppendRun(type, static_cast<std::size_t>(count));
    RecordNames(first, static_cast<std::size_t>(count), first_index, std::move(name));
    return first;
}

std::size_t VariableAllocator::UniformPrefix() const {
    // The parts continue a written prefix of one type while they hold its type: a run by its
    // type, a written part by its records (few: those appended after a run).
    if (records.empty()) return 0;
    const std::span<const VariableRecord> written = records.Written();
    const VariableType type = records[0].type;
    std::size_t length = written.empty() ? 0 : WrittenUniformPrefix();
    if (length < written.size()) return length;
    for (const detail::RecordList::Part& part : records.Parts()) {
        if (part.IsRun()) {
            if (part.type != type) return length;
            length = part.end;
            continue;
        }
        for (const VariableRecord& record : records.RecordsOf(part)) {
            if (record.type != type) return length;
            ++length;
        }
    }
    return length;
}

std::size_t VariableAllocator::WrittenUniformPrefix() const {
    const std::span<const VariableRecord> written = records.Written();
    const std::size_t size = written.size();
    const VariableRecord* list = written.data();
    const VariableType type = list[0].type;
    UniformPrefixRead& read = uniform_prefix_;
    if (read.type != type || size < read.checked) read = UniformPrefixRead{.type = type};
    if (read.length < read.checked || read.checked == size) {
        read.checked = size;
        return read.length;
    }
    // The records appended since: each chunk reads blocks without a branch per record and stops
    // at its first block that holds another type; the prefix ends at the first such record (a
    // chunk without one answers the size).
    constexpr std::size_t Block = 1024;
    const std::size_t from = read.checked;
    const std::size_t unread = size - from;
    const auto ends = ParallelFor<std::size_t>(from, size, StandardChunkCount(unread), [&](std::size_t first, std::size_t last) {
        for (std::size_t low = first; low < last; low += Block) {
            const std::size_t high = std::min(last, low + Block);
            bool same = true;
            for (std::size_t i = low; i < high; ++i) same = same & (list[i].type == type);
            if (same) continue;
            for (std::size_t i = low;; ++i)
                if (list[i].type != type) return i;
        }
        return size;
    });
    read.length = *std::min_element(ends.begin(), ends.end());
    read.checked = size;
    return read.length;
}

IndexType VariableAllocator::AddVariables(VariableType type, std::string name,
                                          const std::vector<std::size_t>& shape) {
    return AddVariables(type, std::move(name), shape, std::nullopt, std::nullopt);
}

IndexType VariableAllocator::AddVariables(VariableType type, std::string name, const std::vector<std::size_t>& shape,
                                          std::optional<double> lower, std::optional<double> upper) {
    if (shape.empty()) {
        detail::CheckVariableCapacity(records.size(), 1);
        const auto id = static_cast<IndexType>(records.size());
        records.push_back(BoundedRecord(id, type, lower, upper));
        SetName(id, std::move(name));
        return id;
    }
    const auto first = static_cast<IndexType>(records.size());
    const std::size_t count = CheckedArraySize(shape);
    if (count == 0) return first;
    detail::CheckVariableCapacity(records.size(), count);
    // Validated once, before anything is added.
    const VariableRecord model = BoundedRecord(first, type, lower, upper);
    assert(name_groups.empty() || first >= name_groups.back().first + name_groups.back().count);
    ReserveRecords(records, count);
    name_groups.push_back(
        detail::NameGroup{.first = first, .count = count, .first_index = 0, .name = std::move(name), .shape = shape});
    for (std::size_t i = 0; i < count; ++i) {
        VariableRecord record = model;
        record.id = static_cast<IndexType>(first + i);
        records.push_back(record);
    }
    return first;
}

std::string VariableAllocator::TakeDefaultName(VariableType type) {
    std::string& stored = default_names[TypeIndex(type)];
    std::string taken = stored;
    stored.push_back('\'');
    return taken;
}

std::string& VariableAllocator::ScalarName(VariableType type) {
    std::string& name = scalar_names[TypeIndex(type)];
    if (name.empty()) name = TakeDefaultName(type);
    return name;
}

void VariableAllocator::RecordNames(IndexType first, std::size_t count, std::size_t first_index, std::string name) {
    assert(name_groups.empty() || first >= name_groups.back().first + name_groups.back().count);
    if (!name_groups.empty()) {
        detail::NameGroup& last = name_groups.back();
        if (last.shape.empty() && last.name == name && first == last.first + last.count &&
            first_index == last.first_index + last.count) {
            last.count += count;
            return;
        }
    }
    name_groups.push_back(
        detail::NameGroup{.first = first, .count = count, .first_index = first_index, .name = std::move(name)});
}

void VariableAllocator::SetName(IndexType id, std::string name) { explicit_names.try_emplace(id, std::move(name)); }

std::string VariableAllocator::GetName(IndexType id) const {
    if (auto it = explicit_names.find(id); it != explicit_names.end()) return it->second;
    // The last group whose first id is at most `id`.
    auto after =
        std::upper_bound(name_groups.begin(), name_groups.end(), std::size_t{id},
                         [](std::size_t value, const detail::NameGroup& group) { return value < group.first; });
    if (after == name_groups.begin()) return {};
    const detail::NameGroup& group = *std::prev(after);
    if (id >= group.first + group.count) return {};
    return GetArrayElementName(group, id);
}

std::string VariableAllocator::GetArrayElementName(const detail::NameGroup& group, IndexType id) const {
    std::size_t flat = id - group.first + group.first_index;
    if (group.shape.empty()) return FormatElementName(group.name, std::span<const std::size_t>(&flat, 1));
    boost::container::small_vector<std::size_t, 4> indices(group.shape.size());
    for (std::size_t axis = group.shape.size(); axis-- > 0;) {
        indices[axis] = flat % group.shape[axis];
        flat /= group.shape[axis];
    }
    return FormatElementName(group.name, indices);
}

std::string VariableAllocator::FormatElementName(std::string_view name, std::span<const std::size_t> indices) {
    // Written by hand rather than formatted: names are made one per variable, and the formatting
    // engine's setup cost several times the text.
    const bool single_digit = indices.size() == 1 && indices[0] <= 9;
    std::string out(name);
    if (single_digit) {
        out += '_';
        out += static_cast<char>('0' + indices[0]);
        return out;
    }
    out += "_{";
    char digits[20];
    for (std::size_t k = 0; k < indices.size(); ++k) {
        if (k != 0) out += ',';
        out.append(digits, std::to_chars(digits, digits + sizeof digits, indices[k]).ptr);
    }
    out += '}';
    return out;
}

}  // namespace libvek
