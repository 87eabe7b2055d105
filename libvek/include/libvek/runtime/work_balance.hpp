// Chunks of about equal work over items whose work differs, for the parallel passes over lists
// of polynomials or constraints where a few large items follow many small ones.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "libvek/runtime/parallel_for.hpp"

namespace libvek {

// Bounds of `chunk_count` consecutive ranges of items [0, n) of about equal work, where
// prefix_work[k] is the work of items [0, k) (n + 1 non-decreasing entries): range c is
// [bounds[c], bounds[c + 1]), possibly empty.
inline std::vector<std::size_t> WorkBalancedBounds(std::span<const std::uint64_t> prefix_work,
                                                   std::uint64_t chunk_count) {
    const std::size_t n = prefix_work.empty() ? 0 : prefix_work.size() - 1;
    const std::uint64_t chunks = std::max<std::uint64_t>(chunk_count, 1);
    std::vector<std::size_t> bounds(chunks + 1, n);
    bounds[0] = 0;
    if (n == 0) return bounds;
    const std::uint64_t total = prefix_work.back();
    for (std::uint64_t c = 1; c < chunks; ++c) {
        const auto at = std::lower_bound(prefix_work.begin(), prefix_work.end(), total * c / chunks);
        bounds[c] = std::max(bounds[c - 1], std::min(n, static_cast<std::size_t>(at - prefix_work.begin())));
    }
    return bounds;
}

// ParallelFor over items whose work differs: f(begin, end) on ranges of about equal work, so that
// a run of heavy items at the end of the list (the caller's own share of a ParallelFor cut by
// count) does not leave the pool idle while the caller works through it.
template <class F>
void ParallelForByWork(std::span<const std::uint64_t> prefix_work, std::uint64_t chunk_count, F&& f) {
    const std::vector<std::size_t> bounds = WorkBalancedBounds(prefix_work, chunk_count);
    const std::uint64_t chunks = bounds.size() - 1;
    ParallelFor<std::uint64_t>(0, chunks, chunks, [&](std::uint64_t first, std::uint64_t last) {
        if (bounds[first] < bounds[last]) f(bounds[first], bounds[last]);
    });
}

}  // namespace libvek
