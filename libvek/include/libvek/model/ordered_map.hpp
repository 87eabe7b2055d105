// A hash map that iterates in insertion order: the entries live in one vector, a flat hash index
// finds them by key. The conversion's tables (images, id maps, substitutions) are read back in
// the order in which they were made, which a flat hash map alone does not keep.
#pragma once

#include <cassert>
#include <cstddef>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

namespace libvek::detail {

// Invariant: index_[entries_[k].first] == k for every k, and index_ has no other key. Entries are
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

    bool Contains(const K& key) const { return index_.contains(key); }

    const V* Find(const K& key) const {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &entries_[it->second].second;
    }
    V* Find(const K& key) {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &entries_[it->second].second;
    }

    // Inserts unless the key is present (an existing entry stays); true when inserted.
    bool TryEmplace(const K& key, V value) {
        auto [it, inserted] = index_.try_emplace(key, entries_.size());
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
            [[maybe_unused]] const bool inserted = index_.try_emplace(entries_[k].first, k).second;
            assert(inserted);
        }
    }

    // Inserts, or replaces the value of an existing entry in its place.
    V& InsertOrAssign(const K& key, V value) {
        auto [it, inserted] = index_.try_emplace(key, entries_.size());
        if (inserted) return entries_.emplace_back(key, std::move(value)).second;
        V& slot = entries_[it->second].second;
        slot = std::move(value);
        return slot;
    }

private:
    std::vector<value_type> entries_;
    boost::unordered_flat_map<K, std::size_t> index_;
};

}  // namespace libvek::detail
