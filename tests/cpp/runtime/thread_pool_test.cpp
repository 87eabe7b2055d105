// The worker pool: chunking, failure delivery, waiting, resizing and use after fork().
#include "libvek/runtime/thread_pool.hpp"

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <stdexcept>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Range = std::pair<std::uint64_t, std::uint64_t>;

std::vector<Range> ChunksOf(libvek::ThreadPool& pool, std::uint64_t first, std::uint64_t last, std::uint64_t count) {
    auto futures = pool.submit_chunks(first, last, [](std::uint64_t b, std::uint64_t e) { return Range{b, e}; }, count);
    std::vector<Range> out;
    for (auto& f : futures) out.push_back(f.get());
    return out;
}

TEST(ThreadPool, EmptyRangeQueuesNothing) {
    libvek::ThreadPool pool(2);
    EXPECT_TRUE(ChunksOf(pool, 5, 5, 3).empty());
    EXPECT_TRUE(ChunksOf(pool, 7, 5, 3).empty());
}

TEST(ThreadPool, SplitsLongerChunksFirst) {
    libvek::ThreadPool pool(3);
    const std::vector<Range> expected{{0, 3}, {3, 6}, {6, 8}, {8, 10}};
    EXPECT_EQ(ChunksOf(pool, 0, 10, 4), expected);
}

TEST(ThreadPool, ChunkCountIsCappedByRangeAndDefaultsToThreads) {
    libvek::ThreadPool pool(3);
    EXPECT_EQ(ChunksOf(pool, 10, 13, 8), (std::vector<Range>{{10, 11}, {11, 12}, {12, 13}}));
    EXPECT_EQ(ChunksOf(pool, 0, 9, 0).size(), 3u);
    EXPECT_EQ(ChunksOf(pool, 0, 2, 0).size(), 2u);
}

TEST(ThreadPool, FailureReachesOnlyItsChunkAndPoolKeepsWorking) {
    libvek::ThreadPool pool(2);
    auto futures = pool.submit_chunks(0u, 4u, [](unsigned b, unsigned) {
        if (b == 2) throw std::runtime_error("chunk failed");
        return b;
    }, 4);
    EXPECT_EQ(futures[0].get(), 0u);
    EXPECT_EQ(futures[1].get(), 1u);
    EXPECT_THROW(futures[2].get(), std::runtime_error);
    EXPECT_EQ(futures[3].get(), 3u);
    EXPECT_EQ(pool.submit([] { return 42; }).get(), 42);
}

TEST(ThreadPool, WaitAndResetReplaceWorkers) {
    libvek::ThreadPool pool(2);
    pool.wait();  // idle: returns at once
    std::atomic<int> sum = 0;
    auto futures = pool.submit_chunks(0, 100, [&](int b, int e) {
        for (int i = b; i < e; ++i) sum += i;
    });
    pool.wait();
    EXPECT_EQ(sum.load(), 4950);
    pool.reset(5);
    EXPECT_EQ(pool.thread_count(), 5u);
    pool.wait();
    pool.reset(0);
    EXPECT_EQ(pool.thread_count(), libvek::detail::HardwareConcurrency());
}

TEST(ThreadPool, WorkersKnowTheirPool) {
    auto& pool = libvek::GlobalThreadPool();
    EXPECT_FALSE(libvek::detail::IsPoolWorker());
    EXPECT_TRUE(pool.submit([] { return libvek::detail::IsPoolWorker(); }).get());
    libvek::ThreadPool other(1);
    EXPECT_FALSE(other.submit([] { return libvek::detail::IsPoolWorker(); }).get());
}

// Whether `count` tasks run at the same time: each waits (at most 5 s) until all have started.
// The pool must wake one sleeping worker per task for this to hold.
bool AllRunTogether(libvek::ThreadPool& pool, int count, bool one_batch) {
    auto started = std::make_shared<std::atomic<int>>(0);
    auto meet = [started, count] {
        started->fetch_add(1);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (started->load() < count && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        return started->load() >= count;
    };
    std::vector<std::future<bool>> futures;
    if (one_batch) {
        futures = pool.submit_chunks(0, count, [meet](int, int) { return meet(); }, static_cast<std::uint64_t>(count));
    } else {
        for (int i = 0; i < count; ++i) futures.push_back(pool.submit(meet));
    }
    bool all = true;
    for (auto& f : futures) all = f.get() && all;
    return all;
}

// Sleeping workers are woken one per queued task, for a batch as for tasks queued one by one
// while earlier wake-ups are still on their way.
TEST(ThreadPool, EveryQueuedTaskWakesASleepingWorker) {
    libvek::ThreadPool pool(8);
    for (const bool one_batch : {true, false}) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // every worker asleep
        EXPECT_TRUE(AllRunTogether(pool, 8, one_batch));
    }
}

// A pool grown far beyond the processor count (as parallel_solve grows it) runs its tasks and
// shrinks back.
TEST(ThreadPool, GrowsToManyWorkersAndBack) {
    libvek::ThreadPool pool(2);
    pool.reset(1000);
    EXPECT_EQ(pool.thread_count(), 1000u);
    std::atomic<int> sum = 0;
    for (int i = 0; i < 100; ++i) pool.submit([&sum, i] { sum += i; }).get();
    EXPECT_EQ(sum.load(), 4950);
    EXPECT_TRUE(AllRunTogether(pool, 64, false));
    pool.reset(2);
    EXPECT_EQ(pool.thread_count(), 2u);
    EXPECT_EQ(ChunksOf(pool, 0, 8, 4).size(), 4u);
}

double ProcessCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Idle workers poll the queue only for a few microseconds: a pool without work sleeps, and the
// process uses almost no processor time while it waits.
TEST(ThreadPool, IdlePoolUsesNoProcessorTime) {
    libvek::ThreadPool pool(4);
    for (int i = 0; i < 20; ++i) {
        auto futures = pool.submit_chunks(0, 4, [](int, int) {});
        for (auto& f : futures) f.get();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double before = ProcessCpuSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LT(ProcessCpuSeconds() - before, 0.03);
    // Work that arrives later still wakes the sleeping workers.
    EXPECT_EQ(ChunksOf(pool, 0, 8, 4).size(), 4u);
}

// The child of fork() has none of the parent's workers: its global pool starts anew, of the same
// size, on first use, and can be resized there.
TEST(ThreadPool, GlobalPoolWorksInAForkedChild) {
#ifdef ORVANE_SANITIZE
    // The child can inherit AddressSanitizer's allocator lock held by a parent thread that was
    // allocating at the fork, and then waits on it for ever: not a fault of the pool.
    GTEST_SKIP() << "AddressSanitizer's allocator cannot follow a fork of a multi-threaded process";
#endif
    auto& parent_pool = libvek::GlobalThreadPool();
    const auto size = parent_pool.thread_count();
    parent_pool.submit([] {}).get();
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        alarm(30);  // a hang ends the child with SIGALRM
        auto& pool = libvek::GlobalThreadPool();
        bool ok = pool.thread_count() == size && ChunksOf(pool, 0, 10, 4).size() == 4;
        pool.reset(2);
        ok = ok && pool.thread_count() == 2 && ChunksOf(pool, 0, 10, 4).size() == 4;
        ok = ok && pool.submit([] { return libvek::detail::IsPoolWorker(); }).get();
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(parent_pool.thread_count(), size);
    EXPECT_EQ(ChunksOf(parent_pool, 0, 10, 4).size(), 4u);
}

}  // namespace
