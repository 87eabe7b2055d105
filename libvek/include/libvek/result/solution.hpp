// One solution of a solve (the user's values, objective, feasibility, time) and the view that
// shows the solutions of every solve of a result as one flat list, sortable and filterable to the
// feasible ones without moving a solution: both indices of (solve, position) pairs persist, and
// sorting reorders the full index in place and refills the feasible one to the same length, so
// a cursor into either stays valid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "libvek/poly/values.hpp"
#include "libvek/result/flattenable_list.hpp"

namespace libvek {

struct Solution {
    Values values;
    double objective = 0.0;
    bool feasible = false;
    double time = 0.0;  // milliseconds
};

inline constexpr const char* kNoSolutionMessage = "result has no solution";
inline constexpr const char* kNoFeasibleSolutionMessage = "result has no feasible solution";

// Invariants: `full_index_` holds every (solve, position) pair once; `feasible_index_` is the
// feasible pairs of `full_index_` in its order; `cached_best_`, when set, was found for the
// current order and filter.
class SolutionListView {
public:
    SolutionListView() = default;
    // Sorted feasible first, then by ascending objective, when `sort_solution` is set.
    SolutionListView(PerSolveLists<Solution>&& lists, bool filter_solution, bool sort_solution);

    const PerSolveLists<Solution>& Lists() const noexcept { return solution_lists_; }
    std::size_t NumSolves() const noexcept { return solution_lists_.size(); }
    bool FilterSolution() const noexcept { return filter_solution_; }
    bool Sorted() const noexcept { return sorted_; }
    const FlatIndex& FullIndex() const noexcept { return full_index_; }
    // The feasible index while filtering, else the full one.
    const FlatIndex& ActiveIndex() const noexcept { return filter_solution_ ? feasible_index_ : full_index_; }

    std::size_t size() const noexcept { return ActiveIndex().size(); }
    const Solution& operator[](std::size_t k) const { return At(ActiveIndex()[k]); }
    const Solution& At(const FlatPosition& position) const { return (*solution_lists_[position.first])[position.second]; }
    FlatCursor<Solution> Cursor() const noexcept { return {&solution_lists_, &ActiveIndex(), 0, ActiveIndex().size()}; }

    // Sorts once; does nothing when already sorted.
    void Sort();
    // Switches between the feasible and the full index; does nothing when the flag is unchanged.
    void SetFilter(bool on);
    // The feasible solution with the smallest objective in the active index (the first entry once
    // sorted), remembered until the order or the filter changes. std::runtime_error
    // kNoSolutionMessage or kNoFeasibleSolutionMessage when the active index is empty.
    const Solution& Best();

    // The view of one solve alone, with this view's filter and sorted flags as its options.
    SolutionListView SplitSolve(std::size_t solve) const;

private:
    void SortFullIndex();
    void RefillFeasibleIndex();

    PerSolveLists<Solution> solution_lists_;
    bool filter_solution_ = true;
    bool sorted_ = false;
    FlatIndex full_index_;
    FlatIndex feasible_index_;
    std::optional<FlatPosition> cached_best_;
};

template <class E>
void FlattenableList<E>::CopyIndexFrom(const SolutionListView& solutions) {
    const auto& solves = solutions.Lists();
    if (lists_.size() != solves.size()) throw std::runtime_error("number solves mismatch");
    for (std::size_t i = 0; i < lists_.size(); ++i)
        if (lists_[i]->size() != solves[i]->size()) throw std::runtime_error("solutions size mismatch");
    if (selected_index_) {
        *selected_index_ = solutions.ActiveIndex();
    } else {
        selected_index_.emplace(solutions.ActiveIndex());
    }
}

}  // namespace libvek
