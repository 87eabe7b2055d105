// The term map of a polynomial: Symbols -> coefficient, kept in insertion order, and the
// coefficient zero rule that every insertion, merge, scaling and division applies.
//
// Layout: a dense vector of (Symbols, coefficient) entries, the iteration order, plus an
// open-addressing index table (linear probing, power-of-two size, load at most 0.8). A slot is
// one 64-bit word: the high 32 bits of the key's hash and, below them, the entry index plus one
// (0 = empty). The home slot of a hash is taken from its top bits, so the table can be rebuilt
// from the slots alone, and the stored hash bits filter out most key comparisons. A large table
// is advised onto huge pages: its probes land anywhere, and 4 KiB pages would miss the TLB on
// nearly every one. Erasing an entry moves the last entry into its place (swap-with-last) and
// closes the probe gap by backward shifting, so there are no tombstones. A map that never held a key on the heap (more
// than four ids) frees its entries in one call, without a destructor call per entry. A map that
// went from empty to one entry has no index table until the next insertion: a polynomial of one
// term (a variable, a constant), the commonest kind, costs one allocation instead of two.
#pragma once

#include <atomic>
#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>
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

class TermMap {
public:
    using value_type = Term;
    using EntryVector = MiVector<Term>;
    using iterator = EntryVector::iterator;
    using const_iterator = EntryVector::const_iterator;

    static constexpr double MaxLoadFactor = 0.8;
    // Entry indexes are stored plus one in 32 bits.
    static constexpr std::uint64_t MaxEntries = 0xfffffffeULL;

    TermMap() = default;
    TermMap(const TermMap&) = default;
    TermMap& operator=(const TermMap&) = default;
    TermMap(TermMap&& other) noexcept
        : entries_(std::move(other.entries_)),
          slots_(std::move(other.slots_)),
          shift_(other.shift_),
          heap_keys_(other.heap_keys_) {
        other.Reset();
    }
    TermMap& operator=(TermMap&& other) noexcept {
        if (this != &other) {
            entries_ = std::move(other.entries_);
            slots_ = std::move(other.slots_);
            shift_ = other.shift_;
            heap_keys_ = other.heap_keys_;
            other.Reset();
        }
        return *this;
    }
    ~TermMap() {
        if (heap_keys_ || entries_.capacity() == 0) return;
        // No entry owns anything: the storage goes back without a pass over the entries. The
        // member is replaced by an empty vector, undestroyed, so only the empty one is destroyed.
        Term* storage = entries_.data();
        const std::size_t capacity = entries_.capacity();
        ::new (static_cast<void*>(&entries_)) EntryVector();
        entries_.get_allocator().deallocate(storage, capacity);
    }

    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    std::size_t bucket_count() const noexcept { return slots_.size(); }

    // Entries in iteration order. Keys must not be changed through the mutable iterators or
    // references (the map relies on their hashes and on knowing whether one lives on the heap).
    iterator begin() noexcept { return entries_.begin(); }
    iterator end() noexcept { return entries_.end(); }
    const_iterator begin() const noexcept { return entries_.begin(); }
    const_iterator end() const noexcept { return entries_.end(); }
    Term& operator[](std::size_t index) noexcept { return entries_[index]; }
    const Term& operator[](std::size_t index) const noexcept { return entries_[index]; }
    const EntryVector& Entries() const noexcept { return entries_; }

    // Hands the entries out (keys can then be moved) and leaves the map empty.
    EntryVector TakeEntries() noexcept {
        EntryVector taken = std::move(entries_);
        Reset();
        return taken;
    }

    void clear() noexcept {
        entries_.clear();
        std::fill(slots_.begin(), slots_.end(), 0);
        heap_keys_ = false;
    }

    // Room for n entries without rebuilding the index table.
    void reserve(std::size_t n) {
        if (n > MaxEntries) throw std::length_error("term map size overflow");
        entries_.reserve(n);
        if (n > Capacity()) Rehash(SlotCountFor(n));
    }

    const Term* Find(const Symbols& key) const noexcept { return Find(key, SymbolsHash{}(key)); }
    const Term* Find(const Symbols& key, std::uint64_t hash) const noexcept {
        if (entries_.empty()) return nullptr;
        if (slots_.empty()) return entries_[0].first == key ? &entries_[0] : nullptr;
        const std::size_t slot = Lookup(key, hash);
        return slots_[slot] == 0 ? nullptr : &entries_[EntryOf(slots_[slot])];
    }
    Term* Find(const Symbols& key) noexcept { return const_cast<Term*>(std::as_const(*this).Find(key)); }

    // Index of the entry of key, or size() when absent.
    std::size_t IndexOf(const Symbols& key) const noexcept {
        const Term* found = Find(key);
        return found == nullptr ? size() : static_cast<std::size_t>(found - entries_.data());
    }

    // Find-or-insert with a hash computed beforehand; returns the entry and whether it is new.
    // On failure (allocation, overflow) the map is as it was.
    template <class Key>
    std::pair<Term*, bool> TryEmplace(Key&& key, double value, std::uint64_t hash) {
        if (!GrowForOneMore()) {
            AppendUnindexed(std::forward<Key>(key), value);
            return {&entries_.back(), true};
        }
        const std::size_t slot = Lookup(key, hash);
        if (slots_[slot] != 0) return {&entries_[EntryOf(slots_[slot])], false};
        entries_.emplace_back(std::forward<Key>(key), value);
        NoteKey(entries_.back().first);
        slots_[slot] = MakeSlot(hash, entries_.size() - 1);
        return {&entries_.back(), true};
    }

    // Inserts a key known to be absent (the caller's guarantee), without comparing keys.
    template <class Key>
    void EmplaceUnique(Key&& key, double value, std::uint64_t hash) {
        if (!GrowForOneMore()) {
            AppendUnindexed(std::forward<Key>(key), value);
            return;
        }
        EmplaceUniqueInRoom(std::forward<Key>(key), value, hash);
    }

    // Whether `more` entries fit without growing the entry vector or the index table.
    bool HasRoomFor(std::size_t more) const noexcept {
        return entries_.size() + more <= entries_.capacity() && entries_.size() + more <= Capacity();
    }
    // EmplaceUnique once HasRoomFor has answered true for this entry (EmplaceUnique calls it with
    // room in the index alone: the entry vector may still grow).
    template <class Key>
    void EmplaceUniqueInRoom(Key&& key, double value, std::uint64_t hash) {
        assert(entries_.size() < Capacity());
        const std::size_t mask = slots_.size() - 1;
        std::size_t pos = Home(hash);
        while (slots_[pos] != 0) pos = (pos + 1) & mask;
        entries_.emplace_back(std::forward<Key>(key), value);
        NoteKey(entries_.back().first);
        slots_[pos] = MakeSlot(hash, entries_.size() - 1);
    }

    // A copy of `source` with every coefficient multiplied by `factor`, the entries in the same
    // order; false, with this map unchanged, when a product counts as zero (scaling in place then
    // erases it, which reorders the entries). The index table is copied as it stands: keys and
    // their positions are the same.
    bool AssignScaled(const TermMap& source, double factor) {
        EntryVector scaled;
        scaled.reserve(source.entries_.size());
        for (const Term& entry : source.entries_) {
            const double c = entry.second * factor;
            if (IsZeroCoefficient(c)) return false;
            scaled.emplace_back(entry.first, c);
        }
        SlotVector slots = source.slots_;
        entries_ = std::move(scaled);
        slots_ = std::move(slots);
        shift_ = source.shift_;
        heap_keys_ = source.heap_keys_;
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
        Reset();
        return false;
    }

    // The merge rule: a coefficient that counts as zero is skipped; a new key is inserted; an
    // existing coefficient takes the sum, and the entry is erased when the sum counts as zero.
    template <class Key>
    void Merge(Key&& key, double c, std::uint64_t hash) {
        if (IsZeroCoefficient(c)) return;
        if (!GrowForOneMore()) {
            AppendUnindexed(std::forward<Key>(key), c);
            return;
        }
        const std::size_t slot = Lookup(key, hash);
        if (slots_[slot] == 0) {
            entries_.emplace_back(std::forward<Key>(key), c);
            NoteKey(entries_.back().first);
            slots_[slot] = MakeSlot(hash, entries_.size() - 1);
            return;
        }
        const std::size_t index = EntryOf(slots_[slot]);
        const double sum = entries_[index].second + c;
        if (IsZeroCoefficient(sum)) {
            EraseSlot(slot, index);
        } else {
            entries_[index].second = sum;
        }
    }
    template <class Key>
    void Merge(Key&& key, double c) {
        const std::uint64_t hash = SymbolsHash{}(key);
        Merge(std::forward<Key>(key), c, hash);
    }

    // Erases the entry at `index`; the last entry moves into its place.
    void EraseAt(std::size_t index) {
        assert(index < entries_.size());
        if (slots_.empty()) {
            entries_.pop_back();  // the only entry
            return;
        }
        const std::size_t slot = SlotOfEntry(index, SymbolsHash{}(entries_[index].first));
        EraseSlot(slot, index);
    }
    void erase(iterator it) { EraseAt(static_cast<std::size_t>(it - entries_.begin())); }

    // A hint: brings the home slot of `hash` towards the cache. Only meaningful with entries.
    void PrefetchHome(std::uint64_t hash) const noexcept {
        if (!slots_.empty()) __builtin_prefetch(slots_.data() + (hash >> shift_));
    }

    friend bool operator==(const TermMap&, const TermMap&) = delete;

private:
    using SlotVector = MiVector<std::uint64_t>;
    static constexpr std::size_t MinSlots = 8;

    static std::uint64_t MakeSlot(std::uint64_t hash, std::size_t index) noexcept {
        return (hash & 0xffffffff00000000ULL) | (static_cast<std::uint64_t>(index) + 1);
    }
    static std::size_t EntryOf(std::uint64_t slot) noexcept { return static_cast<std::uint32_t>(slot) - 1; }

    std::size_t Capacity() const noexcept {
        return static_cast<std::size_t>(static_cast<double>(slots_.size()) * MaxLoadFactor);
    }
    static std::size_t SlotCountFor(std::size_t n) {
        std::size_t slots = MinSlots;
        while (static_cast<double>(slots) * MaxLoadFactor < static_cast<double>(n)) slots *= 2;
        return slots;
    }
    std::size_t Home(std::uint64_t hash) const noexcept { return static_cast<std::size_t>(hash >> shift_); }
    std::size_t HomeOfSlot(std::uint64_t slot) const noexcept { return Home(slot & 0xffffffff00000000ULL); }

    void Reset() noexcept {
        entries_ = EntryVector();
        slots_ = SlotVector();
        shift_ = 64;
        heap_keys_ = false;
    }

    // AssignUnique; with CompareKeys, false when a key equals one already placed.
    template <bool CompareKeys, class Run>
    bool AssignFromParts(EntryVector&& entries, const std::uint64_t* hashes, std::uint64_t parts, Run& run) {
        Reset();
        const std::size_t n = entries.size();
        if (n > MaxEntries) throw std::length_error("term map size overflow");
        if (n != 0) Rehash(SlotCountFor(n));
        entries_ = std::move(entries);
        std::uint64_t* slots = slots_.data();
        const std::size_t mask = slots_.size() - 1;
        std::atomic<bool> heap_keys{false};
        std::atomic<bool> repeated{false};
        run(parts, [&](std::uint64_t part) {
            const std::size_t first = part * n / parts;
            const std::size_t last = (part + 1) * n / parts;
            bool heap = false;
            for (std::size_t i = first; i < last; ++i) {
                heap = heap || !entries_[i].first.IsInline();
                const std::uint64_t slot = MakeSlot(hashes[i], i);
                for (std::size_t pos = Home(hashes[i]);; pos = (pos + 1) & mask) {
                    std::uint64_t held = 0;
                    if (std::atomic_ref<std::uint64_t>(slots[pos]).compare_exchange_strong(held, slot,
                                                                                           std::memory_order_relaxed))
                        break;
                    // Every entry is in place before any part runs, so a claimed slot's key can be read.
                    if constexpr (CompareKeys) {
                        if (((held ^ slot) & 0xffffffff00000000ULL) == 0 &&
                            entries_[EntryOf(held)].first == entries_[i].first) {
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

    // Remembers a stored key that keeps its ids on the heap.
    void NoteKey(const Symbols& key) noexcept { heap_keys_ = heap_keys_ || !key.IsInline(); }

    // Room in the index for one more entry; false when the map is empty and has no index, where
    // the entry goes in without one (AppendUnindexed).
    bool GrowForOneMore() {
        if (entries_.size() < Capacity()) return true;
        if (entries_.empty() && slots_.empty()) return false;
        if (entries_.size() >= MaxEntries) throw std::length_error("term map size overflow");
        Rehash(slots_.empty() ? MinSlots : slots_.size() * 2);
        return true;
    }

    // The first entry of a map without an index.
    template <class Key>
    void AppendUnindexed(Key&& key, double value) {
        assert(entries_.empty() && slots_.empty());
        entries_.emplace_back(std::forward<Key>(key), value);
        NoteKey(entries_.back().first);
    }

    // Rebuilds the index table with `count` slots (a power of two) from the stored hash bits, or
    // from the key of the one entry a map without an index may hold.
    void Rehash(std::size_t count) {
        SlotVector fresh(count);
        AdviseHugePages(fresh.data(), count * sizeof(std::uint64_t));
        std::memset(fresh.data(), 0, count * sizeof(std::uint64_t));
        const int bits = std::countr_zero(count);
        const unsigned new_shift = 64u - static_cast<unsigned>(bits);
        const std::size_t mask = count - 1;
        const auto place = [&](std::uint64_t slot) {
            std::size_t pos = static_cast<std::size_t>((slot & 0xffffffff00000000ULL) >> new_shift);
            while (fresh[pos] != 0) pos = (pos + 1) & mask;
            fresh[pos] = slot;
        };
        if (slots_.empty()) {
            assert(entries_.size() <= 1);
            if (!entries_.empty()) place(MakeSlot(SymbolsHash{}(entries_[0].first), 0));
        }
        for (const std::uint64_t slot : slots_) {
            if (slot != 0) place(slot);
        }
        slots_ = std::move(fresh);
        shift_ = new_shift;
    }

    // The slot holding key, or the empty slot where it would go.
    template <class Key>
    std::size_t Lookup(const Key& key, std::uint64_t hash) const noexcept {
        assert(!slots_.empty());
        const std::size_t mask = slots_.size() - 1;
        const std::uint64_t high = hash & 0xffffffff00000000ULL;
        std::size_t pos = Home(hash);
        for (;;) {
            const std::uint64_t slot = slots_[pos];
            if (slot == 0) return pos;
            if ((slot & 0xffffffff00000000ULL) == high && entries_[EntryOf(slot)].first == key) return pos;
            pos = (pos + 1) & mask;
        }
    }

    std::size_t SlotOfEntry(std::size_t index, std::uint64_t hash) const noexcept {
        const std::size_t mask = slots_.size() - 1;
        std::size_t pos = Home(hash);
        while (EntryOf(slots_[pos]) != index || slots_[pos] == 0) pos = (pos + 1) & mask;
        return pos;
    }

    // Empties `slot` (which refers to entry `index`), closes the probe gap, then moves the last
    // entry into the freed position.
    void EraseSlot(std::size_t slot, std::size_t index) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t hole = slot;
        std::size_t next = slot;
        for (;;) {
            next = (next + 1) & mask;
            const std::uint64_t moving = slots_[next];
            if (moving == 0) break;
            const std::size_t home = HomeOfSlot(moving);
            // The entry at `next` may fill the hole unless its home lies cyclically in (hole, next].
            const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
            if (stays) continue;
            slots_[hole] = moving;
            hole = next;
        }
        slots_[hole] = 0;
        const std::size_t last = entries_.size() - 1;
        if (index != last) {
            const std::size_t last_slot = SlotOfEntry(last, SymbolsHash{}(entries_[last].first));
            entries_[index] = std::move(entries_[last]);
            slots_[last_slot] = (slots_[last_slot] & 0xffffffff00000000ULL) | (static_cast<std::uint64_t>(index) + 1);
        }
        entries_.pop_back();
    }

    EntryVector entries_;
    // Empty only while there is at most one entry.
    SlotVector slots_;
    unsigned shift_ = 64;  // 64 - log2(slot count); 64 while there are no slots
    // Whether a key on the heap may be stored (then the entries are destroyed one by one). Set by
    // every insertion of such a key, copied with the entries, cleared only when they all go.
    bool heap_keys_ = false;
};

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
