// Chunks of about equal work: their bounds, and the parallel pass over them.
#include "libvek/runtime/work_balance.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using libvek::ParallelForByWork;
using libvek::WorkBalancedBounds;

std::vector<std::uint64_t> Prefix(const std::vector<std::uint64_t>& work) {
    std::vector<std::uint64_t> prefix(work.size() + 1, 0);
    for (std::size_t k = 0; k < work.size(); ++k) prefix[k + 1] = prefix[k] + work[k];
    return prefix;
}

TEST(WorkBalancedBounds, HeavyItemsAtTheEndGetChunksOfTheirOwn) {
    // 12 light items, then 4 heavy ones holding almost all the work.
    std::vector<std::uint64_t> work(12, 1);
    work.insert(work.end(), 4, 100);
    EXPECT_EQ(WorkBalancedBounds(Prefix(work), 4), (std::vector<std::size_t>{0, 13, 14, 15, 16}));
}

TEST(WorkBalancedBounds, EvenWorkSplitsByCount) {
    EXPECT_EQ(WorkBalancedBounds(Prefix(std::vector<std::uint64_t>(8, 3)), 4),
              (std::vector<std::size_t>{0, 2, 4, 6, 8}));
}

TEST(WorkBalancedBounds, NoItemsOrNoWork) {
    EXPECT_EQ(WorkBalancedBounds(std::vector<std::uint64_t>{}, 3), (std::vector<std::size_t>{0, 0, 0, 0}));
    EXPECT_EQ(WorkBalancedBounds(Prefix({0, 0, 0}), 2), (std::vector<std::size_t>{0, 0, 3}));
    EXPECT_EQ(WorkBalancedBounds(Prefix({5}), 0), (std::vector<std::size_t>{0, 1}));
}

TEST(ParallelForByWork, CoversEveryItemOnce) {
    std::vector<std::uint64_t> work(1000, 1);
    for (std::size_t k = 900; k < 1000; ++k) work[k] = 50;
    std::vector<std::atomic<int>> seen(work.size());
    ParallelForByWork(Prefix(work), 8, [&](std::size_t first, std::size_t last) {
        ASSERT_LT(first, last);
        for (std::size_t k = first; k < last; ++k) seen[k].fetch_add(1);
    });
    for (const auto& count : seen) EXPECT_EQ(count.load(), 1);
}

// One chunk (or none asked for) is one call over every item, on the calling thread; no items, no call.
TEST(ParallelForByWork, OneChunkIsOneCallOnTheCallingThread) {
    for (const std::uint64_t chunks : {std::uint64_t{0}, std::uint64_t{1}}) {
        for (const std::size_t items : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
            std::vector<std::pair<std::size_t, std::size_t>> calls;
            const std::thread::id caller = std::this_thread::get_id();
            ParallelForByWork(Prefix(std::vector<std::uint64_t>(items, 2)), chunks, [&](std::size_t first, std::size_t last) {
                EXPECT_EQ(std::this_thread::get_id(), caller);
                calls.emplace_back(first, last);
            });
            const std::vector<std::pair<std::size_t, std::size_t>> expected =
                items == 0 ? std::vector<std::pair<std::size_t, std::size_t>>{}
                           : std::vector<std::pair<std::size_t, std::size_t>>{{0, items}};
            EXPECT_EQ(calls, expected) << chunks << " chunks, " << items << " items";
        }
    }
}

// An item of a whole chunk's work or more is called alone on the calling thread, so that its own
// parallel passes reach the pool; the light items around it are still all covered once.
TEST(ParallelForByWork, AHeavyItemRunsAloneOnTheCallingThread) {
    std::vector<std::uint64_t> work(200, 1);
    work[0] = 10000;
    work[150] = 5000;
    std::vector<std::atomic<int>> seen(work.size());
    std::mutex lock;
    std::vector<std::pair<std::size_t, std::thread::id>> alone;
    ParallelForByWork(Prefix(work), 8, [&](std::size_t first, std::size_t last) {
        for (std::size_t k = first; k < last; ++k) seen[k].fetch_add(1);
        if (first == 0 || first == 150) {
            std::lock_guard guard(lock);
            alone.emplace_back(first, std::this_thread::get_id());
            EXPECT_EQ(last, first + 1);
        }
    });
    for (const auto& count : seen) EXPECT_EQ(count.load(), 1);
    ASSERT_EQ(alone.size(), 2u);
    for (const auto& [item, thread] : alone) EXPECT_EQ(thread, std::this_thread::get_id()) << item;
}

}  // namespace
