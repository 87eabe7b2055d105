// The process-wide pool of worker threads on which every parallel computation runs.
//
// Work arrives in batches of index-range chunks; each chunk reports its result (or its
// exception) through a future. Workers mark themselves in a thread-local so that nested
// parallel work can run inline instead of queueing behind itself. A worker that finds the queue
// empty polls it for a few microseconds before it sleeps: parallel sections that follow each
// other closely then start without a wake-up, and an idle pool still uses no processor time.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "libvek/runtime/unique_function.hpp"

namespace libvek {

class ThreadPool;

// The one pool of the process, started when the library is loaded. A process made by fork()
// has none of its parent's worker threads: there the first use starts a new pool of the same
// size.
ThreadPool& GlobalThreadPool();

// Makes the calling thread's C++ exception state now. The runtime makes it on a thread's first
// use of exceptions, from the heap, and the loader ends the process when that allocation fails,
// so a thread whose first exception could be a bad_alloc in an exhausted address space calls
// this while memory is there (every worker and polling thread does, and the module at import).
void TouchExceptionState() noexcept;

namespace detail {

// The pool this thread works for, or null on any thread that is not a pool worker.
inline thread_local const ThreadPool* tls_worker_pool = nullptr;

// The global pool when it is running, without starting one: null in a forked child before its
// first use.
const ThreadPool* RunningGlobalThreadPool() noexcept;

// True on a worker thread of the global pool: parallel layers run their work inline there.
bool IsPoolWorker() noexcept;

// `get_nprocs()`, or 1 when it reports 0.
std::uint64_t HardwareConcurrency() noexcept;

// The processors this process may run on now (sched_getaffinity, at least 1; the hardware count
// when it cannot tell). The pool keeps its size whatever they are; the helpers a pass queues
// follow them, since on fewer processors than workers a woken helper takes a processor from a
// thread that has work.
std::uint64_t RunnableProcessors() noexcept;

// Where chunk k of n begins when [first, first + length) is cut into n chunks, the first
// length % n of them one index longer.
template <class Index>
Index ChunkStart(Index first, std::uint64_t length, std::uint64_t n, std::uint64_t k) noexcept {
    return first + static_cast<Index>(k * (length / n) + std::min(k, length % n));
}

// How long an idle worker polls the queue, and a waiting caller its chunks, before sleeping.
inline constexpr std::chrono::microseconds SpinLimit{50};

// A hint to the processor inside a polling loop.
inline void CpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Polls `ready` for at most `limit` (the clock is read every 64 polls); whether it came true.
template <class Ready>
bool SpinUntil(std::chrono::nanoseconds limit, Ready&& ready) {
    const auto start = std::chrono::steady_clock::now();
    for (std::uint32_t k = 1;; ++k) {
        if (ready()) return true;
        CpuRelax();
        if (k % 64 == 0 && std::chrono::steady_clock::now() - start >= limit) return ready();
    }
}

}  // namespace detail

class ThreadPool {
public:
    using Task = detail::UniqueFunction;

    // One chunk of a batch: the shared chunk function and the index range it runs on.
    template <class Index, class F>
    struct Chunk {
        std::shared_ptr<F> function;
        Index begin;
        Index end;
    };

    explicit ThreadPool(std::uint64_t thread_count);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Waits until idle, then replaces every worker by `thread_count` new ones (0: hardware count).
    // Only for threads that are not workers of this pool.
    void reset(std::uint64_t thread_count);

    // Blocks until no task is queued or running. Only for threads that are not workers of this pool.
    void wait();

    std::uint64_t thread_count() const noexcept { return thread_count_.load(std::memory_order_relaxed); }

    // Appends tasks to the queue under one lock; they report through whatever they own. All or
    // nothing: when the queue cannot grow, the tasks of the batch already appended are taken back
    // (destroyed unrun) before the error propagates.
    void detach_batch(std::vector<Task>&& tasks);

    // Splits [first, last) into `chunk_count` chunks (0: one per worker, never more than indexes),
    // the first (last - first) % n of them one index longer, and returns their futures in order.
    template <class Index, class F>
    auto submit_chunks(Index first, Index last, F&& function, std::uint64_t chunk_count = 0)
        -> std::vector<std::future<std::invoke_result_t<std::decay_t<F>&, Index, Index>>>;

    // One task and one future per chunk, all queued at once.
    template <class Index, class F>
    auto submit_batch(const std::vector<Chunk<Index, F>>& chunks)
        -> std::vector<std::future<std::invoke_result_t<F&, Index, Index>>>;

    // A single task whose result or exception comes back through the future.
    template <class F>
    auto submit(F&& function) -> std::future<std::invoke_result_t<std::decay_t<F>&>>;

private:
    void create_threads(std::uint64_t thread_count);
    // Stops and joins every worker: one flag and one broadcast for all of them, so the cost stays
    // linear in the pool size (a stop per thread would wake every sleeper once per thread).
    void stop_threads() noexcept;
    void worker(std::uint64_t index);

    template <class Index, class F>
    static Task make_chunk_task(const Chunk<Index, F>& chunk,
                                std::promise<std::invoke_result_t<F&, Index, Index>>& promise_out,
                                std::future<std::invoke_result_t<F&, Index, Index>>& future_out);

    template <class R, class Call>
    static void run_chunk_task(std::promise<R>& promise, Call&& call);

    // Invariant: `running` counts workers that are not idle (polling or sleeping); `sleeping`
    // those blocked on `task_available_`; `queue` is FIFO and `queued_` its length. The fields
    // below the mutex up to `sleeping_` are guarded by it; `queued_` and `stopping_` are written
    // under it and read without it by polling workers.
    std::mutex queue_mutex_;
    std::condition_variable task_available_;
    std::condition_variable all_done_;
    std::deque<Task> queue_;
    std::uint64_t running_ = 0;
    std::uint64_t sleeping_ = 0;
    std::atomic<std::uint64_t> queued_ = 0;
    std::atomic<bool> stopping_ = false;
    std::atomic<std::uint64_t> thread_count_ = 0;
    std::unique_ptr<std::thread[]> threads_;
    bool waiting_ = false;
};

// ---------------------------------------------------------------------------------------------

template <class R, class Call>
void ThreadPool::run_chunk_task(std::promise<R>& promise, Call&& call) {
    try {
        if constexpr (std::is_void_v<R>) {
            call();
            promise.set_value();
        } else {
            promise.set_value(call());
        }
    } catch (...) {
        try {
            promise.set_exception(std::current_exception());
        } catch (...) {
        }
    }
}

template <class Index, class F>
ThreadPool::Task ThreadPool::make_chunk_task(const Chunk<Index, F>& chunk,
                                             std::promise<std::invoke_result_t<F&, Index, Index>>& promise,
                                             std::future<std::invoke_result_t<F&, Index, Index>>& future) {
    using R = std::invoke_result_t<F&, Index, Index>;
    future = promise.get_future();
    return Task([function = chunk.function, begin = chunk.begin, end = chunk.end,
                 promise = std::move(promise)]() mutable {
        run_chunk_task<R>(promise, [&] { return (*function)(begin, end); });
    });
}

template <class Index, class F>
auto ThreadPool::submit_batch(const std::vector<Chunk<Index, F>>& chunks)
    -> std::vector<std::future<std::invoke_result_t<F&, Index, Index>>> {
    using R = std::invoke_result_t<F&, Index, Index>;
    std::vector<std::future<R>> futures(chunks.size());
    std::vector<Task> tasks;
    tasks.reserve(chunks.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        std::promise<R> promise;
        tasks.push_back(make_chunk_task(chunks[i], promise, futures[i]));
    }
    detach_batch(std::move(tasks));
    return futures;
}

template <class Index, class F>
auto ThreadPool::submit_chunks(Index first, Index last, F&& function, std::uint64_t chunk_count)
    -> std::vector<std::future<std::invoke_result_t<std::decay_t<F>&, Index, Index>>> {
    using Fn = std::decay_t<F>;
    if (!(first < last)) return {};
    auto shared = std::make_shared<Fn>(std::forward<F>(function));
    const auto length = static_cast<std::uint64_t>(last - first);
    std::uint64_t n = chunk_count != 0 ? chunk_count : thread_count();
    n = std::max<std::uint64_t>(1, std::min(n, length));
    std::vector<Chunk<Index, Fn>> chunks;
    chunks.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        const Index begin = detail::ChunkStart(first, length, n, i);
        const Index end = i + 1 == n ? last : detail::ChunkStart(first, length, n, i + 1);
        chunks.push_back({shared, begin, end});
    }
    return submit_batch(chunks);
}

template <class F>
auto ThreadPool::submit(F&& function) -> std::future<std::invoke_result_t<std::decay_t<F>&>> {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    std::promise<R> promise;
    auto future = promise.get_future();
    std::vector<Task> tasks;
    tasks.emplace_back([function = std::forward<F>(function), promise = std::move(promise)]() mutable {
        run_chunk_task<R>(promise, function);
    });
    detach_batch(std::move(tasks));
    return future;
}

}  // namespace libvek
