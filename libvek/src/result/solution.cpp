// Sorting, filtering and the best solution of a result's solution list.
#include "libvek/result/solution.hpp"

#include <algorithm>
#include <stdexcept>

namespace libvek {

std::size_t NormalizeListIndex(std::int64_t key, std::size_t size) {
    const auto n = static_cast<std::int64_t>(size);
    if (key < -n || key >= n) throw std::out_of_range(kListIndexOutOfRangeMessage);
    return static_cast<std::size_t>(key < 0 ? key + n : key);
}

SolutionListView::SolutionListView(PerSolveLists<Solution>&& lists, bool filter_solution, bool sort_solution)
    : solution_lists_(std::move(lists)), filter_solution_(filter_solution), full_index_(FullIndexOf(solution_lists_)) {
    RefillFeasibleIndex();
    if (sort_solution) Sort();
}

void SolutionListView::RefillFeasibleIndex() {
    // Clearing keeps the capacity, and a refill after a sort has the same length, so the storage
    // of the feasible index never moves once built.
    feasible_index_.clear();
    for (const FlatPosition& position : full_index_)
        if (At(position).feasible) feasible_index_.push_back(position);
}

void SolutionListView::SortFullIndex() {
    // Feasible first, then ascending objective. Less-than on doubles keeps the comparison a
    // strict weak order on everything but NaN, where it is still irreflexive and asymmetric,
    // which is all an introsort needs not to run off the range.
    std::sort(full_index_.begin(), full_index_.end(), [this](const FlatPosition& a, const FlatPosition& b) {
        const Solution& x = At(a);
        const Solution& y = At(b);
        if (x.feasible != y.feasible) return x.feasible;
        return x.objective < y.objective;
    });
}

void SolutionListView::Sort() {
    if (sorted_) return;
    SortFullIndex();
    RefillFeasibleIndex();
    sorted_ = true;
    cached_best_.reset();
}

void SolutionListView::SetFilter(bool on) {
    if (on == filter_solution_) return;
    filter_solution_ = on;
    cached_best_.reset();
}

const Solution& SolutionListView::Best() {
    if (cached_best_) return At(*cached_best_);
    const FlatIndex& index = ActiveIndex();
    if (index.empty()) throw std::runtime_error(full_index_.empty() ? kNoSolutionMessage : kNoFeasibleSolutionMessage);
    FlatPosition best = index.front();
    if (!sorted_) {
        for (std::size_t k = 1; k < index.size(); ++k) {
            const Solution& candidate = At(index[k]);
            const Solution& current = At(best);
            // Ties, and any comparison with NaN, keep the earlier entry.
            const bool better = candidate.feasible == current.feasible ? current.objective > candidate.objective
                                                                        : candidate.feasible;
            if (better) best = index[k];
        }
    }
    cached_best_ = best;
    return At(best);
}

SolutionListView SolutionListView::SplitSolve(std::size_t solve) const {
    if (solve >= solution_lists_.size()) throw std::out_of_range(kIndexOutOfRangeMessage);
    return SolutionListView(PerSolveLists<Solution>{solution_lists_[solve]}, filter_solution_, sorted_);
}

}  // namespace libvek
