// The parallel-for layer: splitting, inline runs, results in chunk order and failure order.
#include "libvek/runtime/parallel_for.hpp"

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sched.h>

#include <gtest/gtest.h>

namespace {

using libvek::ParallelFor;
using Range = std::pair<std::uint64_t, std::uint64_t>;

// Each call returns its own bounds, and ParallelFor hands the results back in chunk order, so the
// vector shows exactly how the range was split.
std::vector<Range> Calls(std::uint64_t first, std::uint64_t last, std::uint64_t chunks) {
    return ParallelFor(first, last, chunks, [](std::uint64_t b, std::uint64_t e) { return Range{b, e}; });
}

// The chunks of [0, 10) cut in four, and the thread that ran each.
std::pair<std::vector<Range>, std::vector<std::thread::id>> CallsAndRunners() {
    std::mutex mutex;
    std::vector<std::thread::id> runners;
    // The literals are ints, so the index type is named explicitly to match the body's parameters.
    auto calls = ParallelFor<std::uint64_t>(0, 10, 4, [&](std::uint64_t b, std::uint64_t e) {
        std::lock_guard lock(mutex);
        runners.push_back(std::this_thread::get_id());
        return Range{b, e};
    });
    // The ranges are in chunk order but the thread ids are in order of arrival, so equal positions
    // in the two vectors need not belong together.
    return {std::move(calls), std::move(runners)};
}

// Ten indices in four chunks give sizes 3, 2, 2 and 3; the last one, [7, 10), is the caller's own.
TEST(ParallelFor, SplitsCallerShareLast) {
    EXPECT_EQ(Calls(0, 10, 4), (std::vector<Range>{{0, 3}, {3, 5}, {5, 7}, {7, 10}}));
}

TEST(ParallelFor, RunsInlineForTrivialSplits) {
    // An empty range still calls the body once, with equal bounds, so a body must cope with having
    // no indices.
    EXPECT_EQ(Calls(5, 5, 8), (std::vector<Range>{{5, 5}}));
    // Zero chunks is accepted and acts like one.
    EXPECT_EQ(Calls(0, 10, 0), (std::vector<Range>{{0, 10}}));
    EXPECT_EQ(Calls(0, 10, 1), (std::vector<Range>{{0, 10}}));
    EXPECT_EQ(Calls(3, 4, 8), (std::vector<Range>{{3, 4}}));
}

TEST(ParallelFor, OneIndexPerChunkWhenChunksExceedRange) {
    EXPECT_EQ(Calls(0, 3, 10), (std::vector<Range>{{0, 1}, {1, 2}, {2, 3}}));
}

TEST(ParallelFor, CoversRangeExactlyOnce) {
    for (std::uint32_t chunks : {2u, 3u, 7u, 16u}) {
        std::vector<std::atomic<int>> hits(1000);
        ParallelFor(0u, 1000u, chunks, [&](std::uint32_t b, std::uint32_t e) {
            for (auto i = b; i < e; ++i) ++hits[i];
        });
        // A gap in the split would leave a 0 and an overlap a 2. Of the chunk counts, 3, 7 and 16
        // don't divide 1000 evenly.
        for (auto& h : hits) ASSERT_EQ(h.load(), 1);
    }
}

TEST(ParallelFor, InsidePoolWorkerRunsInline) {
    auto& pool = libvek::GlobalThreadPool();
    auto calls = pool.submit([] { return Calls(0, 100, 8); }).get();
    EXPECT_EQ(calls, (std::vector<Range>{{0, 100}}));
}

TEST(ParallelFor, FirstFailedChunkWinsAfterAllFinish) {
    std::atomic<int> finished = 0;
    try {
        ParallelFor(0, 8, 4, [&](int b, int) {
            // The chunks begin at 0, 2, 4 and 6. Two pool chunks fail, and the error of the lower
            // one is reported, whichever was thrown first in time.
            if (b == 0 || b == 2) throw std::runtime_error("chunk " + std::to_string(b));
            ++finished;
        });
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "chunk 0");
    }
    EXPECT_EQ(finished.load(), 2);  // the third pool chunk and the caller's share
}

TEST(ParallelFor, CallerFailureWinsOverChunks) {
    std::atomic<int> finished = 0;
    try {
        ParallelFor(0, 8, 4, [&](int b, int) {
            if (b == 0) throw std::runtime_error("pool");
            // The chunk beginning at 6 is the caller's share. Its error is preferred to that of
            // chunk 0, while the chunks at 2 and 4 still finish.
            if (b == 6) throw std::runtime_error("caller");
            ++finished;
        });
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "caller");
    }
    EXPECT_EQ(finished.load(), 2);
}

// With every worker busy the caller claims the pool chunks itself: the loop finishes on the
// calling thread, with the usual chunks and results, and the helpers that reach a worker later
// find nothing left.
TEST(ParallelFor, CallerRunsChunksThatNoWorkerBegins) {
    auto& pool = libvek::GlobalThreadPool();
    std::promise<void> release;
    // A shared future lets every blocker hold a copy and wait for the same single release.
    std::shared_future<void> released = release.get_future().share();
    std::atomic<std::uint64_t> blocked = 0;
    std::vector<std::future<void>> blockers;
    for (std::uint64_t i = 0; i < pool.thread_count(); ++i) {
        blockers.push_back(pool.submit([&blocked, released] {
            ++blocked;
            released.wait();
        }));
    }
    while (blocked.load() < pool.thread_count()) std::this_thread::yield();

    const auto caller = std::this_thread::get_id();
    // Every worker has counted itself in and is held by a blocker, so no other thread can take a
    // chunk.
    const auto [calls, runners] = CallsAndRunners();
    EXPECT_EQ(calls, (std::vector<Range>{{0, 3}, {3, 5}, {5, 7}, {7, 10}}));
    EXPECT_EQ(runners, std::vector<std::thread::id>(4, caller));

    // Must come after the loop above, since a released worker could have claimed one of its
    // chunks.
    release.set_value();
    for (auto& blocker : blockers) blocker.get();
    // Lets the leftover helpers run out before the pool is used again below.
    pool.wait();
    EXPECT_EQ(Calls(0, 10, 4), (std::vector<Range>{{0, 3}, {3, 5}, {5, 7}, {7, 10}}));
}

// A process that may run on one processor queues no helper (a woken worker would only wait for
// the caller's processor): every chunk runs on the calling thread, with the usual chunks.
TEST(ParallelFor, HelpersFollowTheRunnableProcessors) {
    cpu_set_t held;
    ASSERT_EQ(sched_getaffinity(0, sizeof(held), &held), 0);
    // Looks for the lowest processor the thread may use, as processor 0 need not be in its mask.
    int first = 0;
    while (!CPU_ISSET(first, &held)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    // Process id 0 means the calling thread, so pool workers that already exist keep their own
    // masks.
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    EXPECT_EQ(libvek::detail::RunnableProcessors(), 1u);
    const auto caller = std::this_thread::get_id();
    const auto [calls, runners] = CallsAndRunners();
    // The original mask goes back before the results are checked. The check made under the narrow
    // mask is an EXPECT, which does not return early and skip this.
    ASSERT_EQ(sched_setaffinity(0, sizeof(held), &held), 0);
    EXPECT_EQ(calls, (std::vector<Range>{{0, 3}, {3, 5}, {5, 7}, {7, 10}}));
    EXPECT_EQ(runners, std::vector<std::thread::id>(4, caller));
    // The count follows the restored mask, so it is not fixed at the first value read.
    EXPECT_EQ(libvek::detail::RunnableProcessors(), static_cast<std::uint64_t>(CPU_COUNT(&held)));
}

TEST(ParallelFor, StandardChunkCount) {
    using libvek::StandardChunkCount;
    using libvek::detail::UsableThreads;
    EXPECT_EQ(StandardChunkCount(4096), 1u);
    if (UsableThreads() >= 2) {
        EXPECT_EQ(StandardChunkCount(8192), 2u);
        // The huge range is limited by the usable threads and by 16: 8 threads give 8 chunks, 32
        // give 16.
        EXPECT_EQ(StandardChunkCount(1u << 30), std::min<std::uint64_t>(UsableThreads(), 16));
    }
    // On a pool worker the answer is 1 even for a huge range, in line with loops there running
    // inline.
    EXPECT_EQ(libvek::GlobalThreadPool().submit([] { return StandardChunkCount(1u << 30); }).get(), 1u);
}

}  // namespace
