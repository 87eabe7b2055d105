// A hash map that iterates in insertion order: the entries live in one vector, a flat hash index
// finds them by key. The conversion's tables (images, id maps, substitutions) are read back in
// the order in which they were made, which a flat hash map alone does not keep. Maps keyed by
// variable id find their entries through an IdIndex (an array by id while the ids are dense).
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "libvek/model/id_index.hpp"

namespace libvek::detail {

// Positions by key in a flat hash map, with the interface of IdIndex.
template <class K>
class HashIndex {
public:
    std::size_t size() const noexcept { return positions_.size(); }
    void reserve(std::size_t n) { positions_.reserve(n); }
    std::optional<std::size_t> Find(const K& key) const {
        auto it = positions_.find(key);
        if (it == positions_.end()) return std::nullopt;
        return it->second;
    }
    bool Contains(const K& key) const { return positions_.contains(key); }
    bool TryEmplace(const K& key, std::size_t position) { return positions_.try_emplace(key, position).second; }

private:
    boost::unordered_flat_map<K, std::size_t> positions_;
};

// Invariant: index_ maps entries_[k].first to k for every k, and has no other key. Entries are
// never removed, so positions stay stable.
template <class K, class V>
class OrderedMap {
public:
    using value_type = std::pair<K, V>;
    using const_iterator = typename std::vector<value_type>::const_iterator;
    using iterator = typename std::vector<value_type>::iterator;

    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    void reserve(std::size_t n) {
        entries_.reserve(n);
        index_.reserve(n);
    }

    const_iterator begin() const noexcept { return entries_.begin(); }
    const_iterator end() const noexcept { return entries_.end(); }
    // Values may be changed through these; keys must not be.
    iterator begin() noexcept { return entries_.begin(); }
    iterator end() noexcept { return entries_.end(); }

    bool Contains(const K& key) const { return index_.Contains(key); }

    const V* Find(const K& key) const {
        const auto k = index_.Find(key);
        return k ? &entries_[*k].second : nullptr;
    }
    V* Find(const K& key) {
        const auto k = index_.Find(key);
        return k ? &entries_[*k].second : nullptr;
    }

    // Inserts unless the key is present (an existing entry stays); true when inserted.
    bool TryEmplace(const K& key, V value) {
        const bool inserted = index_.TryEmplace(key, Position(entries_.size()));
        if (inserted) entries_.emplace_back(key, std::move(value));
        return inserted;
    }

    // Appends entries whose keys are absent and all different (the caller's guarantee), in their
    // order; the entries of an empty map are taken over whole, without moving each value again.
    void AppendUnique(std::vector<value_type>&& more) {
        const std::size_t first = entries_.size();
        index_.reserve(first + more.size());
        if (entries_.empty()) {
            entries_ = std::move(more);
        } else {
            entries_.reserve(first + more.size());
            for (value_type& entry : more) entries_.push_back(std::move(entry));
        }
        for (std::size_t k = first; k < entries_.size(); ++k) {
            [[maybe_unused]] const bool inserted = index_.TryEmplace(entries_[k].first, Position(k));
            assert(inserted);
        }
    }

    // Inserts, or replaces the value of an existing entry in its place.
    V& InsertOrAssign(const K& key, V value) {
        if (const auto k = index_.Find(key)) {
            V& slot = entries_[*k].second;
            slot = std::move(value);
            return slot;
        }
        index_.TryEmplace(key, Position(entries_.size()));
        return entries_.emplace_back(key, std::move(value)).second;
    }

private:
    static constexpr bool kById = std::is_same_v<K, IndexType>;
    using Index = std::conditional_t<kById, IdIndex, HashIndex<K>>;
    // An id map holds at most one entry per 32-bit id, so its positions fit 32 bits.
    static auto Position(std::size_t k) noexcept {
        if constexpr (kById) {
            return static_cast<std::uint32_t>(k);
        } else {
            return k;
        }
    }

    std::vector<value_type> entries_;
    Index index_;
};

}  // namespace libvek::detail
