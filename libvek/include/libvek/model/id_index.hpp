// Positions by variable id, the index of the conversion's ordered tables (images, id maps). The
// keys of a conversion are mostly dense (every user variable of a chain, the Integer variables of
// an encoding), and a hash insertion per variable cost more than the rest of its entry; so the
// positions are kept in an array by id while the ids stay dense, and in a hash map otherwise.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "libvek/poly/variable_allocator.hpp"
#include "libvek/runtime/release_storage.hpp"

namespace libvek::detail {

// Invariant: the keys of the run (run_first_ + k for k < run_count_, at run_position_ + k) are held
// by that rule alone. Every other key: while dense, by_id_[key] is its position and NoPosition
// elsewhere, hashed_ is empty, and by_id_ is no longer than DenseLength(max(size_, reserved_));
// once hashed (a key too large for that bound arrived), every such key is in hashed_ and by_id_
// is empty. The index only maps keys: the order of the entries is the owner's.
class IdIndex {
public:
    static constexpr std::uint32_t NoPosition = std::numeric_limits<std::uint32_t>::max();

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    bool IsDense() const noexcept { return !is_hashed_; }

    // Room for `n` keys in all; also lets the dense array reach the ids that many keys may span.
    void reserve(std::size_t n) {
        reserved_ = std::max(reserved_, n);
        if (is_hashed_) hashed_.reserve(n);
    }

    std::optional<std::uint32_t> Find(IndexType key) const {
        if (const std::uint64_t k = std::uint64_t{key} - run_first_; k < run_count_)
            return run_position_ + static_cast<std::uint32_t>(k);
        if (!is_hashed_) {
            if (key < by_id_.size() && by_id_[key] != NoPosition) return by_id_[key];
            return std::nullopt;
        }
        auto it = hashed_.find(key);
        if (it == hashed_.end()) return std::nullopt;
        return it->second;
    }
    bool Contains(IndexType key) const { return Find(key).has_value(); }

    // Maps `key` to `position` unless the key is present; true when inserted.
    bool TryEmplace(IndexType key, std::uint32_t position) {
        assert(position != NoPosition);
        if (std::uint64_t{key} - run_first_ < run_count_) return false;
        if (!is_hashed_) {
            if (key >= by_id_.size() && !GrowTo(key)) return TryEmplaceHashed(key, position);
            std::uint32_t& slot = by_id_[key];
            if (slot != NoPosition) return false;
            slot = position;
            ++size_;
            return true;
        }
        return TryEmplaceHashed(key, position);
    }

    // TryEmplace(keys[k], position + k) for each k in order. While dense, the array grows once to
    // the largest key, where it would grow key by key to the same bound, and a key then costs a
    // look at its slot (a conversion indexes the images of every variable it changed).
    void TryEmplaceEach(std::span<const IndexType> keys, std::uint32_t position) {
        if (!is_hashed_ && !keys.empty()) {
            const IndexType largest = *std::max_element(keys.begin(), keys.end());
            if (largest < by_id_.size() || GrowTo(largest)) {
                std::uint32_t* slots = by_id_.data();
                const std::uint64_t run_first = run_first_;
                const std::uint64_t run_count = run_count_;
                std::size_t inserted = 0;
                for (std::size_t k = 0; k < keys.size(); ++k) {
                    const IndexType key = keys[k];
                    if (std::uint64_t{key} - run_first < run_count) continue;
                    std::uint32_t& slot = slots[key];
                    if (slot != NoPosition) continue;
                    slot = position + static_cast<std::uint32_t>(k);
                    ++inserted;
                }
                size_ += inserted;
                return;
            }
        }
        for (std::size_t k = 0; k < keys.size(); ++k) TryEmplace(keys[k], position + static_cast<std::uint32_t>(k));
    }

    // Maps the keys first + k to position + k for k < count, none of them present: held by that
    // rule where the index holds no run yet or the keys continue its run (a type change's run of
    // keys costs nothing per key), else written while the index is dense and they fit its bound
    // (one pass over the array); false, with nothing changed, otherwise.
    bool TryEmplaceRun(IndexType first, std::size_t count, std::uint32_t position) {
        if (count == 0) return true;
        if (run_count_ == 0) {
            run_first_ = first;
            run_position_ = position;
        }
        if (std::uint64_t{first} == run_first_ + run_count_ && std::uint64_t{position} == run_position_ + run_count_) {
            run_count_ += count;
            size_ += count;
            return true;
        }
        if (is_hashed_) return false;
        const std::size_t end = std::size_t{first} + count;
        if (end > by_id_.size() && !GrowTo(static_cast<IndexType>(end - 1))) return false;
        std::uint32_t* slots = by_id_.data() + first;
        for (std::size_t k = 0; k < count; ++k) {
            assert(slots[k] == NoPosition);
            slots[k] = position + static_cast<std::uint32_t>(k);
        }
        size_ += count;
        return true;
    }

    // Frees both tables as well.
    void clear() noexcept {
        ReleaseStorage(by_id_);
        ReleaseStorage(hashed_);
        run_first_ = 0;
        run_count_ = 0;
        run_position_ = 0;
        is_hashed_ = false;
        size_ = 0;
        reserved_ = 0;
    }

private:
    // The longest dense array for `keys` keys: a few slots per key, so that a table of scattered
    // ids (a few Integer variables among many) costs no more than its hash map would.
    static std::size_t DenseLength(std::size_t keys) noexcept { return 4 * keys + 1024; }

    // Lengthens the dense array to hold `key`; false (and nothing changed) when the key lies
    // beyond the dense bound.
    bool GrowTo(IndexType key) {
        const std::size_t bound = DenseLength(std::max(size_ + 1, reserved_));
        if (std::size_t{key} >= bound) return false;
        // Geometric growth within the bound, at least to the reserved keys' span.
        const std::size_t wanted = std::max({std::size_t{key} + 1, 2 * by_id_.size(), std::min(reserved_, bound)});
        by_id_.resize(std::min(wanted, bound), NoPosition);
        return true;
    }

    bool TryEmplaceHashed(IndexType key, std::uint32_t position) {
        if (!is_hashed_) {
            hashed_.reserve(std::max(reserved_, size_ + 1));
            for (std::size_t id = 0; id < by_id_.size(); ++id)
                if (by_id_[id] != NoPosition) hashed_.emplace(static_cast<IndexType>(id), by_id_[id]);
            ReleaseStorage(by_id_);
            is_hashed_ = true;
        }
        const bool inserted = hashed_.try_emplace(key, position).second;
        size_ += inserted ? 1 : 0;
        return inserted;
    }

    std::vector<std::uint32_t> by_id_;
    boost::unordered_flat_map<IndexType, std::uint32_t> hashed_;
    std::uint64_t run_first_ = 0;
    std::uint64_t run_count_ = 0;
    std::uint32_t run_position_ = 0;
    bool is_hashed_ = false;
    std::size_t size_ = 0;
    std::size_t reserved_ = 0;
};

}  // namespace libvek::detail
