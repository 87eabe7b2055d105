// Chunks of about equal work over items whose work differs, for the parallel passes over lists
// of polynomials or constraints where a few large items follow many small ones.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "libvek/runtime/parallel_for.hpp"

namespace libvek {

// Turns counts[s * buckets + b] (the items of slice s that go to bucket b) into each slice's first
// place in each bucket, buckets after one another and slices in order within a bucket, so that a
// scatter by slices keeps every bucket's items in input order. Returns the buckets' starts (one
// more than the buckets).
inline std::vector<std::uint64_t> SliceCursorsFromCounts(std::vector<std::uint64_t>& counts, std::uint64_t slices,
                                                         std::uint64_t buckets) {
    std::vector<std::uint64_t> starts(buckets + 1);
    std::uint64_t total = 0;
    for (std::uint64_t b = 0; b < buckets; ++b) {
        starts[b] = total;
        for (std::uint64_t s = 0; s < slices; ++s) {
            const std::uint64_t count = counts[s * buckets + b];
            counts[s * buckets + b] = total;
            total += count;
        }
    }
    starts[buckets] = total;
    return starts;
}

// Bit sets by slice over the same ids (`sets[s * words + w]`, slices in input order): leaves each
// bit only in the first slice's set that has it, so that each slice listing its remaining bits as
// its items meet them, the lists in slice order, lists every id once in the order first met.
inline void KeepFirstSliceBits(std::span<std::uint64_t> sets, std::uint64_t slices, std::uint64_t words) {
    ParallelFor<std::uint64_t>(0, words, StandardChunkCount(words * slices), [&](std::uint64_t first, std::uint64_t last) {
        for (std::uint64_t w = first; w < last; ++w) {
            std::uint64_t earlier = 0;
            for (std::uint64_t s = 0; s < slices; ++s) {
                std::uint64_t& bits = sets[s * words + w];
                bits &= ~earlier;
                earlier |= bits;
            }
        }
    });
}

// Groups n items by bucket over `slices` slices of the input, keeping input order within each
// bucket: count_read(first, last, f) and write_read(first, last, f) each call f(key, value) for
// items [first, last) in order, the same keys and values (the first for the count, the second
// for the writes, so that a reader may keep what its first read found), sort(key) gives the
// item's bucket and the key to store, and place(position, stored key, value) stores it. The
// slices are counted, then written, in parallel, each at its own cursor per bucket. Returns the
// buckets' starts (one more than the buckets).
template <class CountRead, class WriteRead, class Sort, class Place>
std::vector<std::uint64_t> PartitionStable(std::uint64_t n, std::uint64_t buckets, std::uint64_t slices,
                                           CountRead&& count_read, WriteRead&& write_read, Sort&& sort, Place&& place) {
    const std::uint64_t slice = slices == 0 ? 0 : (n + slices - 1) / slices;
    std::vector<std::uint64_t> cursors(slices * buckets, 0);
    ParallelFor<std::uint64_t>(0, slices, slices, [&](std::uint64_t s_begin, std::uint64_t s_end) {
        for (std::uint64_t s = s_begin; s < s_end; ++s) {
            std::uint64_t* counts = cursors.data() + s * buckets;
            count_read(s * slice, std::min(n, (s + 1) * slice),
                       [&](std::uint64_t key, double) { ++counts[sort(key).first]; });
        }
    });
    std::vector<std::uint64_t> starts = SliceCursorsFromCounts(cursors, slices, buckets);
    ParallelFor<std::uint64_t>(0, slices, slices, [&](std::uint64_t s_begin, std::uint64_t s_end) {
        for (std::uint64_t s = s_begin; s < s_end; ++s) {
            std::uint64_t* cursor = cursors.data() + s * buckets;
            write_read(s * slice, std::min(n, (s + 1) * slice), [&](std::uint64_t key, double value) {
                const auto [bucket, stored] = sort(key);
                place(cursor[bucket]++, stored, value);
            });
        }
    });
    return starts;
}

// PartitionStable where one reader gives the items for both the count and the writes.
template <class Read, class Sort, class Place>
std::vector<std::uint64_t> PartitionStable(std::uint64_t n, std::uint64_t buckets, std::uint64_t slices, Read&& read,
                                           Sort&& sort, Place&& place) {
    return PartitionStable(n, buckets, slices, read, read, std::forward<Sort>(sort), std::forward<Place>(place));
}

// What CountThenWrite does between the count and the write when told nothing.
struct NothingBeforeWrite {
    void operator()(std::uint64_t) const noexcept {}
};

// Items [0, n) in `chunks` ranges of about equal length, counted, then written, on the pool:
// count(low, high) gives how many outputs the items [low, high) make, sized(total) is told the
// count of all outputs before any is written (to size the output), and write(low, high, before)
// writes them from `before`, the outputs of the ranges before it, so that the outputs follow the
// items' order. Returns the count of all outputs.
template <class Count, class Write, class Sized = NothingBeforeWrite>
std::uint64_t CountThenWrite(std::uint64_t n, std::uint64_t chunks, Count&& count, Write&& write,
                             Sized&& sized = Sized{}) {
    // One range (a few items: a constraint's ids) is counted and written here, with no table.
    if (chunks == 1) {
        const std::uint64_t total = count(std::uint64_t{0}, n);
        sized(total);
        write(std::uint64_t{0}, n, std::uint64_t{0});
        return total;
    }
    auto range = [&](std::uint64_t c) { return std::pair{c * n / chunks, (c + 1) * n / chunks}; };
    std::vector<std::uint64_t> before(chunks + 1, 0);
    ParallelFor<std::uint64_t>(0, chunks, chunks, [&](std::uint64_t first, std::uint64_t last) {
        for (std::uint64_t c = first; c < last; ++c) {
            const auto [low, high] = range(c);
            before[c + 1] = count(low, high);
        }
    });
    for (std::uint64_t c = 0; c < chunks; ++c) before[c + 1] += before[c];
    sized(before[chunks]);
    ParallelFor<std::uint64_t>(0, chunks, chunks, [&](std::uint64_t first, std::uint64_t last) {
        for (std::uint64_t c = first; c < last; ++c) {
            const auto [low, high] = range(c);
            write(low, high, before[c]);
        }
    });
    return before[chunks];
}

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
// count) does not leave the pool idle while the caller works through it. An item of a whole
// range's work or more is called alone, on the calling thread, before the others: there its own
// parallel passes still reach the pool, which they would not from a pool worker (nested passes
// run inline).
template <class F>
void ParallelForByWork(std::span<const std::uint64_t> prefix_work, std::uint64_t chunk_count, F&& f) {
    // One chunk is every item on the calling thread, with no bounds or ranges to make: the many
    // small passes of a small model's conversion cost their items alone.
    if (chunk_count <= 1) {
        if (prefix_work.size() > 1) f(std::size_t{0}, prefix_work.size() - 1);
        return;
    }
    const std::vector<std::size_t> bounds = WorkBalancedBounds(prefix_work, chunk_count);
    const std::uint64_t chunks = bounds.size() - 1;
    const std::uint64_t total = prefix_work.empty() ? 0 : prefix_work.back();
    auto heavy = [&](std::size_t k) {
        return chunks > 1 && total > 0 && (prefix_work[k + 1] - prefix_work[k]) * chunks >= total;
    };
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    for (std::uint64_t c = 0; c < chunks; ++c) {
        std::size_t begin = bounds[c];
        for (std::size_t k = bounds[c]; k < bounds[c + 1]; ++k) {
            if (!heavy(k)) continue;
            if (begin < k) ranges.emplace_back(begin, k);
            f(k, k + 1);
            begin = k + 1;
        }
        if (begin < bounds[c + 1]) ranges.emplace_back(begin, bounds[c + 1]);
    }
    ParallelFor<std::size_t>(0, ranges.size(), ranges.size(), [&](std::size_t first, std::size_t last) {
        for (std::size_t r = first; r < last; ++r) f(ranges[r].first, ranges[r].second);
    });
}

}  // namespace libvek
