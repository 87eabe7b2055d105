// Per-solve lists seen as one flat list through an index of (solve, position) pairs: the shape
// in which a result keeps its solutions, the intermediate and physical values of each solution
// and the chain-break fractions, so that sorting and filtering move index pairs, never elements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace libvek {

// (solve number, position within that solve).
using FlatPosition = std::pair<std::uint64_t, std::uint64_t>;
using FlatIndex = std::vector<FlatPosition>;

// One shared, never-changing vector of elements per solve.
template <class E>
using PerSolveLists = std::vector<std::shared_ptr<std::vector<E>>>;

// A cursor over one index vector of a list: the element at `position`, up to `end`. It holds the
// index vector by address and rereads its size at every step, so it never reads past the storage
// even when the owner rewrites that vector; it keeps walking the vector it started on.
template <class E>
struct FlatCursor {
    const PerSolveLists<E>* lists = nullptr;
    const FlatIndex* index = nullptr;
    std::size_t position = 0;
    std::size_t end = 0;

    bool AtEnd() const noexcept { return position >= end || position >= index->size(); }
    // The element under the cursor, then one step on. Only when !AtEnd().
    const E& Next() {
        const auto& [solve, at] = (*index)[position++];
        return (*(*lists)[solve])[at];
    }
};

inline constexpr const char* kIndexOutOfRangeMessage = "Index out of range";
inline constexpr const char* kListIndexOutOfRangeMessage = "list index out of range";

// The element that a Python index (negative: from the end) names in a list of `size` entries;
// std::out_of_range "list index out of range" outside -size .. size-1.
std::size_t NormalizeListIndex(std::int64_t key, std::size_t size);

// Every (list, position) pair, list-major.
template <class E>
FlatIndex FullIndexOf(const PerSolveLists<E>& lists) {
    FlatIndex index;
    std::size_t total = 0;
    for (const auto& list : lists) total += list->size();
    index.reserve(total);
    for (std::uint64_t i = 0; i < lists.size(); ++i)
        for (std::uint64_t j = 0; j < lists[i]->size(); ++j) index.emplace_back(i, j);
    return index;
}

class SolutionListView;

// The per-solve lists of one kind of per-solution data of a result. Until the owning result
// aligns it (CopyIndexFrom), the flat list is every element, list-major; afterwards it is the
// elements of the result's active solution index, in that order.
template <class E>
class FlattenableList {
public:
    FlattenableList() = default;
    explicit FlattenableList(PerSolveLists<E>&& lists) : lists_(std::move(lists)), full_index_(FullIndexOf(lists_)) {}

    const PerSolveLists<E>& Lists() const noexcept { return lists_; }
    const FlatIndex& ActiveIndex() const noexcept { return selected_index_ ? *selected_index_ : full_index_; }
    bool HasSelection() const noexcept { return selected_index_.has_value(); }

    std::size_t size() const noexcept { return ActiveIndex().size(); }
    const E& operator[](std::size_t k) const {
        const auto& [solve, at] = ActiveIndex()[k];
        return (*lists_[solve])[at];
    }
    FlatCursor<E> Cursor() const noexcept { return {&lists_, &ActiveIndex(), 0, ActiveIndex().size()}; }

    // Makes the active index a copy of the solution list's active index. Refuses a list of
    // another shape with std::runtime_error "number solves mismatch" or "solutions size mismatch"
    // before changing anything.
    void CopyIndexFrom(const SolutionListView& solutions);

    // The list of one solve alone; std::out_of_range "Index out of range" past the last list.
    FlattenableList SplitSolve(std::size_t solve) const {
        if (solve >= lists_.size()) throw std::out_of_range(kIndexOutOfRangeMessage);
        return FlattenableList(PerSolveLists<E>{lists_[solve]});
    }

private:
    PerSolveLists<E> lists_;
    FlatIndex full_index_;
    // When present, a copy of the owning result's active solution index.
    std::optional<FlatIndex> selected_index_;
};

}  // namespace libvek
