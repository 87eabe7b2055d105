// Blocks made on the pool and read in order by one task as they are made, for sums whose order
// is fixed (a running sum in storage order) over work that every thread can share.
#pragma once

#include <atomic>
#include <cstdint>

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

}  // namespace libvek
