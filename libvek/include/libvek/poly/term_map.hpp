// The term map of a polynomial: Symbols -> coefficient, kept in insertion order, and the
// coefficient zero rule that every insertion, merge, scaling and division applies.
//
// Layout: a map of one entry holds it in place, with no allocation and no index: a polynomial of
// one term (a variable, a constant), the commonest kind, is a fixed-size value, copied without a
// trip to the allocator and read without a second memory access. A second key moves the entry
// into the indexed layout: a dense vector of (Symbols, coefficient) entries, the iteration order,
// plus an open-addressing index table (linear probing, power-of-two size, load at most 0.8). A
// slot is one 64-bit word: the high 32 bits of the key's hash and, below them, the entry index
// plus one (0 = empty). The home slot of a hash is taken from its top bits, so the table can be
// rebuilt from the slots alone, and the stored hash bits filter out most key comparisons. A large
// table is advised onto huge pages: its probes land anywhere, and 4 KiB pages would miss the TLB
// on nearly every one. Erasing an entry moves the last entry into its place (swap-with-last) and
// closes the probe gap by backward shifting, so there are no tombstones. An indexed map keeps its
// layout until it is emptied whole (moved from, taken, or assigned); a copy of one entry is held
// in place. A map that never held a key on the heap (more than four ids) frees its entries in one
// call, without a destructor call per entry.
#pragma once

#include <atomic>
#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "libvek/poly/symbols.hpp"
#include "libvek/runtime/huge_pages.hpp"
#include "libvek/runtime/mi_allocator.hpp"

namespace libvek {

// One term of a polynomial: its variable ids and its coefficient.
using Term = std::pair<Symbols, double>;

}  // namespace libvek

namespace libvek::detail {

inline constexpr double ZeroTolerance = 1e-10;

// The closed band [-1e-10, 1e-10]; NaN never counts as zero.
constexpr bool IsZeroCoefficient(double c) noexcept { return c <= ZeroTolerance && c + ZeroTolerance >= 0; }

// x and y within 1e-10 of each other, in the sense used by equality tests.
constexpr bool NearlyEqual(double x, double y) noexcept { return y <= x + ZeroTolerance && x <= y + ZeroTolerance; }

class TermMap;

// The registry of term maps' compact images (term_map_image.hpp), as far as the map needs it.
class TermMapImages {
public:
    // The handle of a map evaluated once since it last changed, which has no image yet.
    static constexpr std::uint32_t Wanted = UINT32_MAX;
    // Frees the image of a handle (nothing for 0 and Wanted).
    static void Drop(std::uint32_t handle) noexcept;
    static std::atomic<std::uint32_t>& Handle(const TermMap& map) noexcept;
};

class TermMap {
public:
    using value_type = Term;
    using EntryVector = MiVector<Term>;
    using iterator = Term*;
    using const_iterator = const Term*;

    static constexpr double MaxLoadFactor = 0.8;
    // Entry indexes are stored plus one in 32 bits.
    static constexpr std::uint64_t MaxEntries = 0xfffffffeULL;

    TermMap() noexcept {}
    TermMap(const TermMap& other) { CopyFrom(other); }
    // An empty map (an array's fresh element) copies in place; CopyFrom leaves it empty on failure.
    TermMap& operator=(const TermMap& other) {
        if (this == &other) return *this;
        if (mode_ == Mode::Empty) {
            CopyFrom(other);
        } else {
            TermMap copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    TermMap(TermMap&& other) noexcept { TakeFrom(other); }
    TermMap& operator=(TermMap&& other) noexcept {
        if (this != &other) {
            Release();
            TakeFrom(other);
        }
        return *this;
    }
    ~TermMap() { Release(); }

    std::size_t size() const noexcept {
        return mode_ == Mode::Indexed ? indexed_.entries.size() : static_cast<std::size_t>(mode_);
    }
    bool empty() const noexcept { return size() == 0; }
    // 0 while the map holds its entry in place.
    std::size_t bucket_count() const noexcept { return mode_ == Mode::Indexed ? SlotCount() : 0; }

    // Entries in iteration order. Keys must not be changed through the mutable iterators or
    // references (the map relies on their hashes and on knowing whether one lives on the heap).
    // The entry of a map that holds it in place moves with the map. The mutable ones drop the
    // map's image (a coefficient may be written through them), as every mutator does.
    iterator begin() noexcept {
        DropImage();
        return Data();
    }
    iterator end() noexcept {
        DropImage();
        return Data() + size();
    }
    const_iterator begin() const noexcept { return Data(); }
    const_iterator end() const noexcept { return Data() + size(); }
    Term& operator[](std::size_t index) noexcept {
        DropImage();
        return Data()[index];
    }
    const Term& operator[](std::size_t index) const noexcept { return Data()[index]; }
    std::span<const Term> Entries() const noexcept { return {Data(), size()}; }
    // The entry of a map that holds its one entry in place, else null: the fast path of passes
    // over many small polynomials.
    const Term* InPlaceEntry() const noexcept { return mode_ == Mode::Single ? &single_ : nullptr; }

    // Hands the entries out (keys can then be moved) and leaves the map empty.
    EntryVector TakeEntries() {
        EntryVector taken;
        if (mode_ == Mode::Indexed) {
            taken = std::move(indexed_.entries);
        } else if (mode_ == Mode::Single) {
            taken.reserve(1);
            taken.push_back(std::move(single_));
        }
        Release();
        return taken;
    }

    void clear() noexcept {
        DropImage();
        if (mode_ != Mode::Indexed) {
            Release();
            return;
        }
        indexed_.entries.clear();
        std::memset(indexed_.slots, 0, SlotCount() * sizeof(std::uint64_t));
        heap_keys_ = false;
    }

    // Room for n entries without rebuilding the index table.
    void reserve(std::size_t n) {
        DropImage();
        if (n > MaxEntries) throw std::length_error("term map size overflow");
        if (mode_ != Mode::Indexed) {
            if (n > 1) Index(n);
            return;
        }
        indexed_.entries.reserve(n);
        if (n > Capacity()) Rehash(SlotCountFor(n));
    }

    const Term* Find(const Symbols& key) const noexcept {
        if (mode_ != Mode::Indexed) return FindInPlace(key);
        return Find(key, SymbolsHash{}(key));
    }
    const Term* Find(const Symbols& key, std::uint64_t hash) const noexcept {
        if (mode_ != Mode::Indexed) return FindInPlace(key);
        const std::size_t slot = Lookup(key, hash);
        return indexed_.slots[slot] == 0 ? nullptr : &indexed_.entries[EntryOf(indexed_.slots[slot])];
    }
    Term* Find(const Symbols& key) noexcept {
        DropImage();
        return const_cast<Term*>(std::as_const(*this).Find(key));
    }

    // Index of the entry of key, or size() when absent.
    std::size_t IndexOf(const Symbols& key) const noexcept {
        const Term* found = Find(key);
        return found == nullptr ? size() : static_cast<std::size_t>(found - Data());
    }

    // Find-or-insert with a hash computed beforehand; returns the entry and whether it is new.
    // On failure (allocation, overflow) the map is as it was.
    template <class Key>
    std::pair<Term*, bool> TryEmplace(Key&& key, double value, std::uint64_t hash) {
        DropImage();
        if (mode_ == Mode::Empty) {
            PlaceSingle(std::forward<Key>(key), value);
            return {&single_, true};
        }
        if (mode_ == Mode::Single && single_.first == key) return {&single_, false};
        GrowForOneMore();
        const std::size_t slot = Lookup(key, hash);
        if (indexed_.slots[slot] != 0) return {&indexed_.entries[EntryOf(indexed_.slots[slot])], false};
        AppendAt(slot, std::forward<Key>(key), value, hash);
        return {&indexed_.entries.back(), true};
    }

    // Inserts a key known to be absent (the caller's guarantee), without comparing keys.
    template <class Key>
    void EmplaceUnique(Key&& key, double value, std::uint64_t hash) {
        DropImage();
        if (mode_ == Mode::Empty) {
            PlaceSingle(std::forward<Key>(key), value);
            return;
        }
        GrowForOneMore();
        EmplaceUniqueInRoom(std::forward<Key>(key), value, hash);
    }

    // Whether `more` entries fit without growing the entry vector or the index table (never
    // while the map holds its entry in place).
    bool HasRoomFor(std::size_t more) const noexcept {
        if (mode_ != Mode::Indexed) return false;
        const std::size_t n = indexed_.entries.size() + more;
        return n <= indexed_.entries.capacity() && n <= Capacity();
    }
    // EmplaceUnique once HasRoomFor has answered true for this entry (EmplaceUnique calls it with
    // room in the index alone: the entry vector may still grow).
    template <class Key>
    void EmplaceUniqueInRoom(Key&& key, double value, std::uint64_t hash) {
        DropImage();
        assert(mode_ == Mode::Indexed && indexed_.entries.size() < Capacity());
        const std::size_t mask = SlotCount() - 1;
        std::size_t pos = Home(hash);
        while (indexed_.slots[pos] != 0) pos = (pos + 1) & mask;
        AppendAt(pos, std::forward<Key>(key), value, hash);
    }

    // A copy of `source` with every coefficient multiplied by `factor`, the entries in the same
    // order; false, with this map unchanged, when a product counts as zero (scaling in place then
    // erases it, which reorders the entries). The index table is copied as it stands: keys and
    // their positions are the same.
    bool AssignScaled(const TermMap& source, double factor) {
        if (source.size() <= 1) {
            if (source.empty()) {
                Release();
                return true;
            }
            const Term& entry = source.Data()[0];
            const double c = entry.second * factor;
            if (IsZeroCoefficient(c)) return false;
            Symbols key(entry.first);
            Release();
            PlaceSingle(std::move(key), c);
            return true;
        }
        EntryVector scaled;
        scaled.reserve(source.indexed_.entries.size());
        for (const Term& entry : source.indexed_.entries) {
            const double c = entry.second * factor;
            if (IsZeroCoefficient(c)) return false;
            scaled.emplace_back(entry.first, c);
        }
        std::uint64_t* slots = CopySlots(source);
        const unsigned shift = source.shift_;
        const bool heap_keys = source.heap_keys_;
        Release();
        AdoptIndexed(std::move(scaled), slots, shift, heap_keys);
        return true;
    }

    // Replaces the contents by `entries`, whose keys are all different, in their order; hashes[i] is
    // the hash of entries[i]'s key. The index table is filled by run(parts, fill), which calls
    // fill(part) once for each part in [0, parts), on any threads at once: a part claims its slots
    // by compare-and-swap, and claims in any order give a valid table (no entry is ever erased
    // while it fills, so every probe run stays unbroken).
    template <class Run>
    void AssignUnique(EntryVector&& entries, const std::uint64_t* hashes, std::uint64_t parts, Run&& run) {
        AssignFromParts<false>(std::move(entries), hashes, parts, run);
    }

    // AssignUnique for entries whose keys are expected to differ: false, with the map left empty,
    // when two of them are equal. A part compares its key with every one met on its probe run
    // under the same hash bits, so of two equal keys the one placed second finds the first.
    template <class Run>
    bool AssignDistinct(EntryVector&& entries, const std::uint64_t* hashes, std::uint64_t parts, Run&& run) {
        if (AssignFromParts<true>(std::move(entries), hashes, parts, run)) return true;
        Release();
        return false;
    }

    // The index table of a map whose owner writes the entries and their slots itself
    // (AssignWritten). A key's probe run starts at its home, taken from the top bits of its hash:
    // the table is cut into ranges of slots by those bits, and threads that fill different ranges
    // store to the slots without atomics as long as each probe run stays within its own range.
    class WrittenIndex {
    public:
        std::size_t SlotCount() const noexcept { return count_; }
        std::size_t Home(std::uint64_t hash) const noexcept { return static_cast<std::size_t>(hash >> shift_); }
        void Prefetch(std::uint64_t hash) const noexcept { __builtin_prefetch(slots_ + Home(hash), 1); }
        // The slot of entry `index`, of key hash `hash`, at or after its home and before slot
        // `limit`; false, with nothing stored, when the slots from its home to `limit` are taken.
        bool PlaceBefore(std::uint64_t hash, std::size_t index, std::size_t limit) noexcept {
            for (std::size_t pos = Home(hash); pos < limit; ++pos) {
                if (slots_[pos] == 0) {
                    slots_[pos] = MakeSlot(hash, index);
                    return true;
                }
            }
            return false;
        }
        // The slot of entry `index` wherever its probe run ends (one thread alone).
        void Place(std::uint64_t hash, std::size_t index) noexcept {
            std::size_t pos = Home(hash);
            while (slots_[pos] != 0) pos = (pos + 1) & (count_ - 1);
            slots_[pos] = MakeSlot(hash, index);
        }

    private:
        friend class TermMap;
        std::uint64_t* slots_ = nullptr;
        std::size_t count_ = 0;
        unsigned shift_ = 64;
    };

    // Replaces the contents by `entries`, whose keys will all differ, as fill(data, index) writes
    // them: fill writes every entry at data (the keys and coefficients of the entries as it
    // received them are overwritten) and places each entry's slot in the index, and returns
    // whether a key lives on the heap. One pass over the keys then gives both the entries and the
    // index, where AssignUnique takes a second.
    template <class Fill>
    void AssignWritten(EntryVector&& entries, Fill&& fill) {
        Release();
        const std::size_t n = entries.size();
        if (n > MaxEntries) throw std::length_error("term map size overflow");
        WrittenIndex index;
        index.count_ = SlotCountFor(std::max<std::size_t>(n, 2));
        index.shift_ = 64u - static_cast<unsigned>(std::countr_zero(index.count_));
        index.slots_ = AllocateSlots(index.count_);
        if (n <= 1) {
            fill(entries.data(), index);
            MiFree(index.slots_);
            if (n == 1) PlaceSingle(std::move(entries[0].first), entries[0].second);
            entries = EntryVector();
            return;
        }
        AdoptIndexed(std::move(entries), index.slots_, index.shift_, false);
        heap_keys_ = fill(indexed_.entries.data(), index);
    }

    // The merge rule: a coefficient that counts as zero is skipped; a new key is inserted; an
    // existing coefficient takes the sum, and the entry is erased when the sum counts as zero.
    template <class Key>
    void Merge(Key&& key, double c, std::uint64_t hash) {
        DropImage();
        if (IsZeroCoefficient(c)) return;
        if (mode_ != Mode::Indexed && MergeInPlace(std::forward<Key>(key), c)) return;
        GrowForOneMore();
        const std::size_t slot = Lookup(key, hash);
        if (indexed_.slots[slot] == 0) {
            AppendAt(slot, std::forward<Key>(key), c, hash);
            return;
        }
        const std::size_t index = EntryOf(indexed_.slots[slot]);
        const double sum = indexed_.entries[index].second + c;
        if (IsZeroCoefficient(sum)) {
            EraseSlot(slot, index);
        } else {
            indexed_.entries[index].second = sum;
        }
    }
    // Hashes the key only when the map needs its index for it.
    template <class Key>
    void Merge(Key&& key, double c) {
        DropImage();
        if (IsZeroCoefficient(c)) return;
        if (mode_ != Mode::Indexed && MergeInPlace(std::forward<Key>(key), c)) return;
        const std::uint64_t hash = SymbolsHash{}(key);
        Merge(std::forward<Key>(key), c, hash);
    }

    // Erases the entry at `index`; the last entry moves into its place.
    void EraseAt(std::size_t index) {
        DropImage();
        assert(index < size());
        if (mode_ != Mode::Indexed) {
            Release();  // the only entry
            return;
        }
        const std::size_t slot = SlotOfEntry(index, SymbolsHash{}(indexed_.entries[index].first));
        EraseSlot(slot, index);
    }
    void erase(iterator it) { EraseAt(static_cast<std::size_t>(it - begin())); }

    // A hint: brings the home slot of `hash` towards the cache. Only meaningful with entries.
    void PrefetchHome(std::uint64_t hash) const noexcept {
        if (mode_ == Mode::Indexed) __builtin_prefetch(indexed_.slots + (hash >> shift_));
    }

    friend bool operator==(const TermMap&, const TermMap&) = delete;

private:
    // Four slots (32 bytes) index two or three entries: the slots of a two-term map then come
    // from another size class than its entries (64 bytes), so the entries of maps made one after
    // another lie side by side, and a pass over many small polynomials reads them as one stream
    // instead of every other line.
    static constexpr std::size_t MinSlots = 4;

    // Empty and Single hold their entry count: size() reads it off the mode.
    enum class Mode : std::uint8_t { Empty = 0, Single = 1, Indexed = 2 };

    // The storage of an indexed map: the entries and the slot array (SlotCount() slots).
    struct Indexed {
        EntryVector entries;
        std::uint64_t* slots;
    };

    static std::uint64_t MakeSlot(std::uint64_t hash, std::size_t index) noexcept {
        return (hash & 0xffffffff00000000ULL) | (static_cast<std::uint64_t>(index) + 1);
    }
    static std::size_t EntryOf(std::uint64_t slot) noexcept { return static_cast<std::uint32_t>(slot) - 1; }

    Term* Data() noexcept { return mode_ == Mode::Indexed ? indexed_.entries.data() : &single_; }
    const Term* Data() const noexcept { return mode_ == Mode::Indexed ? indexed_.entries.data() : &single_; }

    std::size_t SlotCount() const noexcept { return std::size_t{1} << (64u - shift_); }
    std::size_t Capacity() const noexcept {
        return static_cast<std::size_t>(static_cast<double>(SlotCount()) * MaxLoadFactor);
    }
    static std::size_t SlotCountFor(std::size_t n) {
        std::size_t slots = MinSlots;
        while (static_cast<double>(slots) * MaxLoadFactor < static_cast<double>(n)) slots *= 2;
        return slots;
    }
    std::size_t Home(std::uint64_t hash) const noexcept { return static_cast<std::size_t>(hash >> shift_); }
    std::size_t HomeOfSlot(std::uint64_t slot) const noexcept { return Home(slot & 0xffffffff00000000ULL); }

    const Term* FindInPlace(const Symbols& key) const noexcept {
        return mode_ == Mode::Single && single_.first == key ? &single_ : nullptr;
    }

    // The merge rule for a map without an index: true when done in place (the first entry, or a
    // sum into the one entry), false when the key needs the index.
    template <class Key>
    bool MergeInPlace(Key&& key, double c) {
        if (mode_ == Mode::Empty) {
            PlaceSingle(std::forward<Key>(key), c);
            return true;
        }
        if (!(single_.first == key)) return false;
        const double sum = single_.second + c;
        if (IsZeroCoefficient(sum)) {
            Release();
        } else {
            single_.second = sum;
        }
        return true;
    }

    template <class Key>
    void PlaceSingle(Key&& key, double value) {
        assert(mode_ == Mode::Empty);
        std::construct_at(&single_, std::forward<Key>(key), value);
        mode_ = Mode::Single;
    }

    static std::uint64_t* AllocateSlots(std::size_t count) {
        const std::size_t bytes = count * sizeof(std::uint64_t);
        auto* slots = static_cast<std::uint64_t*>(MiMalloc(bytes));
        if (slots == nullptr) throw std::bad_alloc();
        AdviseHugePages(slots, bytes);
        std::memset(slots, 0, bytes);
        return slots;
    }
    static std::uint64_t* CopySlots(const TermMap& source) {
        const std::size_t bytes = source.SlotCount() * sizeof(std::uint64_t);
        auto* slots = static_cast<std::uint64_t*>(MiMalloc(bytes));
        if (slots == nullptr) throw std::bad_alloc();
        std::memcpy(slots, source.indexed_.slots, bytes);
        return slots;
    }

    // Takes over entries and an index for them; the map is empty.
    void AdoptIndexed(EntryVector&& entries, std::uint64_t* slots, unsigned shift, bool heap_keys) noexcept {
        assert(mode_ == Mode::Empty);
        std::construct_at(&indexed_, Indexed{std::move(entries), slots});
        shift_ = static_cast<std::uint8_t>(shift);
        heap_keys_ = heap_keys;
        mode_ = Mode::Indexed;
    }

    // Gives an index to a map without one, with room for n entries (at least two); on failure the
    // map is as it was.
    void Index(std::size_t n) {
        assert(mode_ != Mode::Indexed);
        EntryVector entries;
        entries.reserve(n);
        const std::size_t count = SlotCountFor(n);
        std::uint64_t* slots = AllocateSlots(count);
        const unsigned shift = 64u - static_cast<unsigned>(std::countr_zero(count));
        bool heap_keys = false;
        if (mode_ == Mode::Single) {
            const std::uint64_t hash = SymbolsHash{}(single_.first);
            heap_keys = !single_.first.IsInline();
            entries.push_back(std::move(single_));
            slots[static_cast<std::size_t>(hash >> shift)] = MakeSlot(hash, 0);
            Release();
        }
        AdoptIndexed(std::move(entries), slots, shift, heap_keys);
    }

    void CopyFrom(const TermMap& other) {
        assert(mode_ == Mode::Empty);
        const std::size_t n = other.size();
        if (n == 0) return;
        if (n == 1) {
            PlaceSingle(other.Data()[0].first, other.Data()[0].second);
            return;
        }
        EntryVector entries(other.indexed_.entries);
        AdoptIndexed(std::move(entries), CopySlots(other), other.shift_, other.heap_keys_);
    }

    void TakeFrom(TermMap& other) noexcept {
        assert(mode_ == Mode::Empty && image_.load(std::memory_order_relaxed) == 0);
        // The image describes the entries, which move unchanged. No one else reads a map being
        // moved, so the handle moves by plain loads and stores, not a locked exchange (a move of
        // each element of a large array pays for it).
        const std::uint32_t image = other.image_.load(std::memory_order_relaxed);
        if (image != 0) [[unlikely]] {
            other.image_.store(0, std::memory_order_relaxed);
            image_.store(image, std::memory_order_relaxed);
        }
        if (other.mode_ == Mode::Single) {
            std::construct_at(&single_, std::move(other.single_));
            mode_ = Mode::Single;
        } else if (other.mode_ == Mode::Indexed) {
            std::construct_at(&indexed_, std::move(other.indexed_));
            shift_ = other.shift_;
            heap_keys_ = other.heap_keys_;
            mode_ = Mode::Indexed;
            std::destroy_at(&other.indexed_);
            other.mode_ = Mode::Empty;
            other.shift_ = 64;
            other.heap_keys_ = false;
            return;
        }
        other.Release();
    }

    // Destroys the contents; the map is empty.
    void Release() noexcept {
        DropImage();
        if (mode_ == Mode::Single) {
            std::destroy_at(&single_);
        } else if (mode_ == Mode::Indexed) {
            EntryVector& entries = indexed_.entries;
            if (!heap_keys_ && entries.capacity() != 0) {
                // No entry owns anything: the storage goes back without a pass over the entries.
                // The vector is replaced by an empty one, undestroyed, so only the empty one is
                // destroyed.
                Term* storage = entries.data();
                const std::size_t capacity = entries.capacity();
                std::construct_at(&entries);
                entries.get_allocator().deallocate(storage, capacity);
            }
            MiFree(indexed_.slots);
            std::destroy_at(&indexed_);
        }
        mode_ = Mode::Empty;
        shift_ = 64;
        heap_keys_ = false;
    }

    // AssignUnique; with CompareKeys, false when a key equals one already placed.
    template <bool CompareKeys, class Run>
    bool AssignFromParts(EntryVector&& entries, const std::uint64_t* hashes, std::uint64_t parts, Run& run) {
        Release();
        const std::size_t n = entries.size();
        if (n > MaxEntries) throw std::length_error("term map size overflow");
        if (n <= 1) {
            if (n == 1) PlaceSingle(std::move(entries[0].first), entries[0].second);
            entries = EntryVector();
            return true;
        }
        const std::size_t count = SlotCountFor(n);
        std::uint64_t* slots = AllocateSlots(count);
        AdoptIndexed(std::move(entries), slots, 64u - static_cast<unsigned>(std::countr_zero(count)), false);
        const std::size_t mask = count - 1;
        const Term* placed = indexed_.entries.data();
        std::atomic<bool> heap_keys{false};
        std::atomic<bool> repeated{false};
        run(parts, [&](std::uint64_t part) {
            const std::size_t first = part * n / parts;
            const std::size_t last = (part + 1) * n / parts;
            bool heap = false;
            for (std::size_t i = first; i < last; ++i) {
                heap = heap || !placed[i].first.IsInline();
                const std::uint64_t slot = MakeSlot(hashes[i], i);
                for (std::size_t pos = Home(hashes[i]);; pos = (pos + 1) & mask) {
                    std::uint64_t held = 0;
                    if (std::atomic_ref<std::uint64_t>(slots[pos]).compare_exchange_strong(held, slot,
                                                                                           std::memory_order_relaxed))
                        break;
                    // Every entry is in place before any part runs, so a claimed slot's key can be read.
                    if constexpr (CompareKeys) {
                        if (((held ^ slot) & 0xffffffff00000000ULL) == 0 &&
                            placed[EntryOf(held)].first == placed[i].first) {
                            repeated.store(true, std::memory_order_relaxed);
                            break;
                        }
                    }
                }
            }
            if (heap) heap_keys.store(true, std::memory_order_relaxed);
        });
        heap_keys_ = heap_keys.load();
        return !repeated.load();
    }

    // Appends an entry whose slot is `slot` (empty) in an indexed map with room in its index.
    template <class Key>
    void AppendAt(std::size_t slot, Key&& key, double value, std::uint64_t hash) {
        indexed_.entries.emplace_back(std::forward<Key>(key), value);
        heap_keys_ = heap_keys_ || !indexed_.entries.back().first.IsInline();
        indexed_.slots[slot] = MakeSlot(hash, indexed_.entries.size() - 1);
    }

    // Room in the index for one more entry of a map that holds entries: the index a map of one
    // entry lacks, or a table twice the size.
    void GrowForOneMore() {
        if (mode_ != Mode::Indexed) {
            Index(2);
            return;
        }
        if (indexed_.entries.size() < Capacity()) return;
        if (indexed_.entries.size() >= MaxEntries) throw std::length_error("term map size overflow");
        Rehash(SlotCount() * 2);
    }

    // Rebuilds the index table with `count` slots (a power of two) from the stored hash bits.
    void Rehash(std::size_t count) {
        std::uint64_t* fresh = AllocateSlots(count);
        const unsigned new_shift = 64u - static_cast<unsigned>(std::countr_zero(count));
        const std::size_t mask = count - 1;
        const std::uint64_t* old = indexed_.slots;
        const std::size_t old_count = SlotCount();
        for (std::size_t k = 0; k < old_count; ++k) {
            const std::uint64_t slot = old[k];
            if (slot == 0) continue;
            std::size_t pos = static_cast<std::size_t>((slot & 0xffffffff00000000ULL) >> new_shift);
            while (fresh[pos] != 0) pos = (pos + 1) & mask;
            fresh[pos] = slot;
        }
        MiFree(indexed_.slots);
        indexed_.slots = fresh;
        shift_ = static_cast<std::uint8_t>(new_shift);
    }

    // The slot holding key, or the empty slot where it would go.
    template <class Key>
    std::size_t Lookup(const Key& key, std::uint64_t hash) const noexcept {
        assert(mode_ == Mode::Indexed);
        const std::uint64_t* slots = indexed_.slots;
        const std::size_t mask = SlotCount() - 1;
        const std::uint64_t high = hash & 0xffffffff00000000ULL;
        std::size_t pos = Home(hash);
        for (;;) {
            const std::uint64_t slot = slots[pos];
            if (slot == 0) return pos;
            if ((slot & 0xffffffff00000000ULL) == high && indexed_.entries[EntryOf(slot)].first == key) return pos;
            pos = (pos + 1) & mask;
        }
    }

    std::size_t SlotOfEntry(std::size_t index, std::uint64_t hash) const noexcept {
        const std::uint64_t* slots = indexed_.slots;
        const std::size_t mask = SlotCount() - 1;
        std::size_t pos = Home(hash);
        while (EntryOf(slots[pos]) != index || slots[pos] == 0) pos = (pos + 1) & mask;
        return pos;
    }

    // Empties `slot` (which refers to entry `index`), closes the probe gap, then moves the last
    // entry into the freed position.
    void EraseSlot(std::size_t slot, std::size_t index) {
        std::uint64_t* slots = indexed_.slots;
        EntryVector& entries = indexed_.entries;
        const std::size_t mask = SlotCount() - 1;
        std::size_t hole = slot;
        std::size_t next = slot;
        for (;;) {
            next = (next + 1) & mask;
            const std::uint64_t moving = slots[next];
            if (moving == 0) break;
            const std::size_t home = HomeOfSlot(moving);
            // The entry at `next` may fill the hole unless its home lies cyclically in (hole, next].
            const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
            if (stays) continue;
            slots[hole] = moving;
            hole = next;
        }
        slots[hole] = 0;
        const std::size_t last = entries.size() - 1;
        if (index != last) {
            const std::size_t last_slot = SlotOfEntry(last, SymbolsHash{}(entries[last].first));
            entries[index] = std::move(entries[last]);
            slots[last_slot] = (slots[last_slot] & 0xffffffff00000000ULL) | (static_cast<std::uint64_t>(index) + 1);
        }
        entries.pop_back();
    }

    // The one entry of a map without an index (Single), or the entries and index table (Indexed).
    union {
        Term single_;
        Indexed indexed_;
    };
    Mode mode_ = Mode::Empty;
    std::uint8_t shift_ = 64;  // 64 - log2(slot count) while indexed
    // Whether an indexed map may store a key on the heap (then the entries are destroyed one by
    // one). Set by every insertion of such a key, copied with the entries, cleared only when they
    // all go.
    bool heap_keys_ = false;
    // The handle of the map's compact image for evaluation (TermMapImages), 0 for none; it fills
    // padding, so the map is no larger for it. Written by const evaluation, hence atomic.
    mutable std::atomic<std::uint32_t> image_{0};

    friend class TermMapImages;

    // Every member that may write an entry calls this first.
    void DropImage() noexcept {
        if (image_.load(std::memory_order_relaxed) != 0) [[unlikely]]
            TermMapImages::Drop(image_.exchange(0, std::memory_order_relaxed));
    }
};

static_assert(sizeof(TermMap) == 40, "the image handle fills the map's padding");

inline std::atomic<std::uint32_t>& TermMapImages::Handle(const TermMap& map) noexcept { return map.image_; }

// The order of a term map's entries replayed from its appends and erasures alone, for passes that
// merge terms elsewhere and must give the map's order: an append pushes its entry, an erasure
// moves the last entry into the erased one's place, as TermMap's erasure does. Entries are named
// by ids below the count given at construction; Id also holds their positions.
template <class Id, class Order = std::vector<Id>>
class EntryOrderReplay {
public:
    EntryOrderReplay(std::size_t id_count, std::size_t capacity) : place_(id_count) { order_.reserve(capacity); }

    void Append(Id id) {
        place_[id] = static_cast<Id>(order_.size());
        order_.push_back(id);
    }
    void Erase(Id id) {
        const Id hole = place_[id];
        const Id moved = order_.back();
        order_[hole] = moved;
        place_[moved] = hole;
        order_.pop_back();
    }
    // The entries, in the map's order.
    Order Take() && { return std::move(order_); }

private:
    Order order_;
    std::vector<Id> place_;  // by id: its position in order_
};

// The term map of a polynomial.
using PolyMapType = TermMap;

}  // namespace libvek::detail
