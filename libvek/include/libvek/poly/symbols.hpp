// The key of a polynomial term: the ascending variable ids whose product the term is, stored as
// a small vector with four inline slots, and its hash.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <new>
#include <span>
#include <stdexcept>
#include <utility>

#include "libvek/runtime/mi_allocator.hpp"

namespace libvek {

// A variable id: the variable's position in its allocator's record list.
using IndexType = std::uint32_t;

// Invariant kept by every producer: ids ascending; an id repeats (adjacent) only for Integer and
// Real variables, where the repetition is a power. The storage is inline exactly while the
// capacity is at most 4; an inline Symbols has capacity 4.
class Symbols {
public:
    using value_type = IndexType;
    using size_type = std::uint32_t;
    using iterator = IndexType*;
    using const_iterator = const IndexType*;

    static constexpr size_type InlineCapacity = 4;

    Symbols() noexcept : inline_{}, size_(0), capacity_(InlineCapacity) {}

    // The ids are copied and then sorted ascending.
    Symbols(std::initializer_list<IndexType> ids) : Symbols(std::span<const IndexType>(ids.begin(), ids.size())) {}
    explicit Symbols(std::span<const IndexType> ids) : Symbols() {
        AssignUnsorted(ids.data(), ids.size());
        std::sort(begin(), end());
    }

    // For producers whose ids are already ascending: no sort.
    static Symbols FromSorted(const IndexType* ids, std::size_t count) {
        Symbols s;
        s.AssignUnsorted(ids, count);
        assert(std::is_sorted(s.begin(), s.end()));
        return s;
    }
    static Symbols One(IndexType id) noexcept {
        Symbols s;
        s.inline_[0] = id;
        s.size_ = 1;
        return s;
    }
    // i <= j is the caller's guarantee.
    static Symbols Two(IndexType i, IndexType j) noexcept {
        assert(i <= j);
        Symbols s;
        s.inline_[0] = i;
        s.inline_[1] = j;
        s.size_ = 2;
        return s;
    }

    // A copy allocates exactly: up to four ids inline, more on a heap array of exactly that size.
    // Copying an inline key is one fixed-size copy of its slots, kept inline at every copy site;
    // a heap key is copied out of line.
    Symbols(const Symbols& other) : size_(other.size_), capacity_(InlineCapacity) {
        if (other.IsInline()) [[likely]] {
            std::memcpy(inline_, other.inline_, sizeof(inline_));
        } else {
            CopyHeldIds(other);
        }
    }
    Symbols(Symbols&& other) noexcept { TakeFrom(other); }
    Symbols& operator=(const Symbols& other) {
        if (this != &other) {
            Symbols copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    Symbols& operator=(Symbols&& other) noexcept {
        if (this != &other) {
            Release();
            TakeFrom(other);
        }
        return *this;
    }
    ~Symbols() { Release(); }

    size_type size() const noexcept { return size_; }
    size_type capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return size_ == 0; }
    bool IsInline() const noexcept { return capacity_ <= InlineCapacity; }

    IndexType* data() noexcept { return IsInline() ? inline_ : heap_; }
    const IndexType* data() const noexcept { return IsInline() ? inline_ : heap_; }
    iterator begin() noexcept { return data(); }
    iterator end() noexcept { return data() + size_; }
    const_iterator begin() const noexcept { return data(); }
    const_iterator end() const noexcept { return data() + size_; }
    IndexType operator[](std::size_t k) const noexcept { return data()[k]; }
    IndexType& operator[](std::size_t k) noexcept { return data()[k]; }
    IndexType front() const noexcept { return data()[0]; }
    IndexType back() const noexcept { return data()[size_ - 1]; }

    // Room for exactly n ids on the heap (the caller ensures n >= size); capacity never shrinks.
    void Reserve(std::uint64_t n) {
        if (n > 0xffffffffULL) throw std::length_error("SmallVector size overflow");
        if (n <= capacity_) return;
        auto* fresh = static_cast<IndexType*>(detail::MiMalloc(static_cast<std::size_t>(n) * sizeof(IndexType)));
        if (fresh == nullptr) throw std::bad_alloc();
        std::memcpy(fresh, data(), size_ * sizeof(IndexType));
        Release();
        heap_ = fresh;
        capacity_ = static_cast<size_type>(n);
    }

    // Appends without reordering; growth doubles the capacity.
    void push_back(IndexType id) {
        if (size_ == capacity_) Reserve(std::uint64_t{capacity_} * 2);
        data()[size_++] = id;
    }
    // Drops the ids, keeps the storage.
    void clear() noexcept { size_ = 0; }
    // Sets the size to n within the capacity, without touching the storage: ids that growth takes
    // in must have been written through data() first (a producer fills reserved room, then sizes).
    void ResizeWithinCapacity(size_type n) noexcept {
        assert(n <= capacity_);
        size_ = n;
    }

    friend bool operator==(const Symbols& a, const Symbols& b) noexcept {
        return a.size_ == b.size_ && std::memcmp(a.data(), b.data(), a.size_ * sizeof(IndexType)) == 0;
    }
    // Lexicographic order by ids, for sorted text forms.
    friend bool operator<(const Symbols& a, const Symbols& b) noexcept {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    }

private:
    void AssignUnsorted(const IndexType* ids, std::size_t count) {
        if (count > InlineCapacity) Reserve(count);
        if (count != 0) std::memcpy(data(), ids, count * sizeof(IndexType));
        size_ = static_cast<size_type>(count);
    }
    // Takes over the ids of `other` (inline copy or heap pointer) and leaves it empty and inline.
    void TakeFrom(Symbols& other) noexcept {
        size_ = other.size_;
        capacity_ = other.capacity_;
        if (other.IsInline()) {
            std::memcpy(inline_, other.inline_, sizeof(inline_));
        } else {
            heap_ = other.heap_;
        }
        other.size_ = 0;
        other.capacity_ = InlineCapacity;
    }

    [[gnu::always_inline]] void Release() noexcept {
        if (!IsInline()) [[unlikely]]
            FreeHeap(heap_);
    }
    [[gnu::noinline]] static void FreeHeap(IndexType* ids) noexcept { detail::MiFree(ids); }

    // The copy of a heap key: four ids or fewer go inline (the heap array has room for at least
    // five, so all four slots can be read), more to a heap array of exactly their number.
    [[gnu::noinline]] void CopyHeldIds(const Symbols& other) {
        if (other.size_ <= InlineCapacity) {
            std::memcpy(inline_, other.heap_, sizeof(inline_));
            return;
        }
        size_ = 0;
        AssignUnsorted(other.heap_, other.size_);
    }

    union {
        IndexType inline_[InlineCapacity];
        IndexType* heap_;
    };
    size_type size_;
    size_type capacity_;
};

namespace detail {

inline constexpr std::uint64_t HashMultiplier = 0x9e3779b97f4a7c15ULL;
inline constexpr std::uint64_t HashCombineConstant = 0x517cc1b727220a95ULL;

// The 128-bit product with the golden-ratio constant, folded: low half XOR high half.
inline std::uint64_t HashFold(std::uint64_t x) noexcept {
    const unsigned __int128 product = static_cast<unsigned __int128>(x) * HashMultiplier;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

inline std::uint64_t HashCombine(std::uint64_t h, std::uint64_t word) noexcept {
    return h ^ ((h << 6) + (h >> 2) + HashCombineConstant + HashFold(word));
}

// Ids taken two at a time as 64-bit words (first id in the low half); a lone last id fills the
// low half of its word. One id hashes to HashFold(id), two to HashFold(i | j << 32).
inline std::uint64_t HashIds(const IndexType* ids, std::size_t n) noexcept {
    if (n == 0) return 0;
    auto word_at = [ids, n](std::size_t k) {
        const std::uint64_t low = ids[2 * k];
        const std::uint64_t high = 2 * k + 1 < n ? ids[2 * k + 1] : 0;
        return low | (high << 32);
    };
    std::uint64_t h = HashFold(word_at(0));
    const std::size_t words = (n + 1) / 2;
    for (std::size_t k = 1; k < words; ++k) h = HashCombine(h, word_at(k));
    return h;
}

// The hash of the term {i, j} (i <= j), {v} or {} without making a Symbols.
inline std::uint64_t HashPair(IndexType i, IndexType j) noexcept {
    return HashFold(std::uint64_t{i} | (std::uint64_t{j} << 32));
}
inline std::uint64_t HashSingle(IndexType v) noexcept { return HashFold(v); }

}  // namespace detail

// Declared avalanching: hash tables use the value as it is, without mixing it again.
struct SymbolsHash {
    using is_avalanching = void;
    std::uint64_t operator()(const Symbols& s) const noexcept { return detail::HashIds(s.data(), s.size()); }
};

}  // namespace libvek

template <>
struct std::hash<libvek::Symbols> : libvek::SymbolsHash {};
