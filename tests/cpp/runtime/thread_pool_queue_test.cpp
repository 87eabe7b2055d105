// The worker pool when its queue cannot grow: a batch is queued whole or not at all. This test
// executable replaces the global allocator so that one allocation on the submitting thread fails.
#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "libvek/runtime/thread_pool.hpp"

namespace {
// Allocations on this thread that still succeed before one fails; negative: none fails.
thread_local int allocations_before_failure = -1;
}  // namespace

void* operator new(std::size_t size) {
    if (allocations_before_failure == 0) {
        allocations_before_failure = -1;
        throw std::bad_alloc();
    }
    if (allocations_before_failure > 0) --allocations_before_failure;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

TEST(ThreadPoolQueue, BatchThatCannotBeQueuedIsTakenBack) {
    libvek::ThreadPool pool(2);
    std::atomic<int> ran = 0;
    std::vector<libvek::ThreadPool::Task> tasks;
    for (int i = 0; i < 1000; ++i) tasks.emplace_back([&ran] { ++ran; });
    // The queue grows by blocks of a few dozen tasks: a few blocks go in before the failure.
    allocations_before_failure = 3;
    EXPECT_THROW(pool.detach_batch(std::move(tasks)), std::bad_alloc);
    allocations_before_failure = -1;
    pool.wait();
    EXPECT_EQ(ran.load(), 0);

    std::vector<libvek::ThreadPool::Task> more;
    for (int i = 0; i < 100; ++i) more.emplace_back([&ran] { ++ran; });
    pool.detach_batch(std::move(more));
    pool.wait();
    EXPECT_EQ(ran.load(), 100);
}

}  // namespace
