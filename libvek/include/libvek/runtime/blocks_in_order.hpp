// Blocks made on the pool and read in order by one task as they are made, for sums whose order
// is fixed (a running sum in storage order) over work that every thread can share; and the
// variant where that task works the blocks from the front itself while the others make them
// from the back.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "libvek/runtime/parallel_for.hpp"
#include "libvek/runtime/thread_pool.hpp"

namespace libvek {

// Runs `make(b)` for every block b in [0, blocks) on `tasks` tasks of the pool, the blocks claimed
// in order, while the last task calls `read(b)` for each block in order once `made(b)` tells that
// it is written (`make` publishes that with a release store, `made` reads it with an acquire
// load). The reading task makes any block that no task has claimed yet itself, so it never waits
// on a task that has not begun. `tasks` is at least 2.
template <class Make, class Made, class Read>
void MakeBlocksReadInOrder(std::uint64_t tasks, std::uint64_t blocks, Make&& make, Made&& made, Read&& read) {
    std::atomic<std::uint64_t> claimed{0};
    auto read_all = [&] {
        for (std::uint64_t b = 0; b < blocks; ++b) {
            while (!made(b)) {
                const std::uint64_t next = claimed.fetch_add(1, std::memory_order_relaxed);
                if (next < blocks) {
                    make(next);
                } else {
                    while (!made(b)) detail::CpuRelax();
                }
            }
            read(b);
        }
    };
    ParallelFor<std::uint64_t>(0, tasks, tasks, [&](std::uint64_t first_task, std::uint64_t end_task) {
        for (std::uint64_t task = first_task; task < end_task; ++task) {
            if (task + 1 == tasks) {
                read_all();
            } else {
                for (std::uint64_t b; (b = claimed.fetch_add(1, std::memory_order_relaxed)) < blocks;) make(b);
            }
        }
    });
}

// Calls `own(b)` on the calling task for the blocks of [0, blocks) it takes from the front, in
// order, while up to `tasks - 1` tasks of the pool run `make(b)` for blocks they take from the
// back, in descending order; once the two ends meet the calling task calls `read(b)` for each
// block made by another task, in order, as `made(b)` tells that it is written (a release store
// in `make`, an acquire load in `made`). Every block is taken once, so the calling task sees
// the blocks in order, its own straight from the terms: a block that only the calling task
// reads never goes through memory, and where no helper starts it takes every block itself.
template <class Own, class Make, class Made, class Read>
void OwnBlocksFromFrontMakeFromBack(std::uint64_t tasks, std::uint64_t blocks, Own&& own, Make&& make, Made&& made,
                                    Read&& read) {
    // The next block from the front in the high half, one past the next from the back in the low.
    std::atomic<std::uint64_t> ends{blocks};
    auto take = [&ends](bool front) -> std::optional<std::uint64_t> {
        std::uint64_t seen = ends.load(std::memory_order_relaxed);
        for (;;) {
            const std::uint64_t first = seen >> 32;
            const std::uint64_t last = seen & 0xffffffffu;
            if (first >= last) return std::nullopt;
            const std::uint64_t next = front ? seen + (std::uint64_t{1} << 32) : seen - 1;
            if (ends.compare_exchange_weak(seen, next, std::memory_order_relaxed)) return front ? first : last - 1;
        }
    };
    auto front_task = [&] {
        std::uint64_t b = 0;
        for (std::optional<std::uint64_t> taken; (taken = take(true)); b = *taken + 1) own(*taken);
        for (; b < blocks; ++b) {
            while (!made(b)) detail::CpuRelax();
            read(b);
        }
    };
    if (tasks < 2 || blocks < 2 || blocks > 0xffffffffu) {
        for (std::uint64_t b = 0; b < blocks; ++b) own(b);
        return;
    }
    ParallelFor<std::uint64_t>(0, tasks, tasks, [&](std::uint64_t first_task, std::uint64_t end_task) {
        for (std::uint64_t task = first_task; task < end_task; ++task) {
            if (task + 1 == tasks) {
                front_task();
            } else {
                for (std::optional<std::uint64_t> taken; (taken = take(false));) make(*taken);
            }
        }
    });
}

}  // namespace libvek
