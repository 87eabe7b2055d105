// Worker loop (polling briefly before it sleeps), queueing and (re)start of the worker pool, and
// the helper tasks of the parallel-for layer.
#include "libvek/runtime/thread_pool.hpp"

#include <sched.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <vector>

#include "libvek/runtime/parallel_for.hpp"

namespace libvek {

namespace detail {

std::uint64_t HardwareConcurrency() noexcept {
    const int n = get_nprocs();
    return n > 0 ? static_cast<std::uint64_t>(n) : 1;
}

std::uint64_t RunnableProcessors() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return HardwareConcurrency();
    return static_cast<std::uint64_t>(std::max(1, CPU_COUNT(&set)));
}

bool IsPoolWorker() noexcept { return tls_worker_pool != nullptr && tls_worker_pool == RunningGlobalThreadPool(); }

void QueueHelpers(const std::shared_ptr<ChunkClaims>& claims, std::uint64_t helpers) noexcept {
    try {
        ThreadPool& pool = GlobalThreadPool();
        // The caller takes a processor itself: a helper more than the others can run at once
        // would only wait for one, holding up the chunk it claimed meanwhile.
        const std::uint64_t count = std::min({helpers, pool.thread_count(), RunnableProcessors() - 1});
        std::vector<ThreadPool::Task> tasks;
        tasks.reserve(count);
        for (std::uint64_t i = 0; i < count; ++i) tasks.emplace_back([claims] { claims->Help(); });
        pool.detach_batch(std::move(tasks));
    } catch (...) {
        // Without helpers the caller claims every chunk.
    }
}

std::uint64_t ParallelChunks(bool empty, std::uint64_t length, std::uint64_t chunk_count) noexcept {
    if (empty || chunk_count < 2 || IsPoolWorker()) return 1;
    return std::max<std::uint64_t>(1, std::min(chunk_count, length));
}

void RunChunks(std::uint64_t chunks, void* body, void (*run)(void* body, std::uint64_t chunk)) {
    if (chunks < 2) {
        run(body, 0);
        return;
    }
    // The pool chunks store their failures; the helpers reach the body through this frame, which
    // outlives every claimed chunk.
    struct PoolChunks {
        void* body;
        void (*run)(void*, std::uint64_t);
        std::vector<std::exception_ptr> failures;
    };
    const std::uint64_t n = chunks - 1;
    PoolChunks pool{body, run, std::vector<std::exception_ptr>(n)};
    auto claims = std::make_shared<ChunkClaims>();
    claims->count = n;
    claims->unfinished.store(n, std::memory_order_relaxed);
    claims->body = &pool;
    claims->run = [](void* chunks_body, std::uint64_t k) {
        auto& own = *static_cast<PoolChunks*>(chunks_body);
        try {
            own.run(own.body, k);
        } catch (...) {
            own.failures[k] = std::current_exception();
        }
    };
    QueueHelpers(claims, n);

    std::exception_ptr own_failure;
    try {
        run(body, n);
    } catch (...) {
        own_failure = std::current_exception();
    }
    claims->Help();
    claims->WaitFinished();
    if (own_failure) std::rethrow_exception(own_failure);
    for (const std::exception_ptr& failure : pool.failures)
        if (failure) std::rethrow_exception(failure);
}

}  // namespace detail

ThreadPool::ThreadPool(std::uint64_t thread_count) { create_threads(thread_count); }

ThreadPool::~ThreadPool() {
    try {
        wait();
    } catch (...) {
    }
    // Tasks still queued are dropped with the queue.
    stop_threads();
}

void ThreadPool::reset(std::uint64_t thread_count) {
    wait();
    create_threads(thread_count);
}

void ThreadPool::stop_threads() noexcept {
    if (!threads_) return;
    {
        std::lock_guard lock(queue_mutex_);
        stopping_.store(true, std::memory_order_relaxed);
    }
    task_available_.notify_all();
    // Joined last started first.
    for (auto i = thread_count(); i-- > 0;)
        if (threads_[i].joinable()) threads_[i].join();
    threads_.reset();
    std::lock_guard lock(queue_mutex_);
    stopping_.store(false, std::memory_order_relaxed);
}

void ThreadPool::create_threads(std::uint64_t thread_count) {
    const std::uint64_t n = thread_count != 0 ? thread_count : detail::HardwareConcurrency();
    stop_threads();
    // Until the new workers run, the pool has none (so it stays consistent if this fails).
    thread_count_.store(0, std::memory_order_relaxed);
    threads_ = std::make_unique<std::thread[]>(n);
    {
        std::lock_guard lock(queue_mutex_);
        running_ = n;
    }
    for (std::uint64_t i = 0; i < n; ++i) {
        try {
            threads_[i] = std::thread([this, i] { worker(i); });
        } catch (...) {
            // Out of threads or memory: the pool goes on with the workers that started. Those that
            // did not will never report idle, so they leave `running` (else `wait` never returns).
            std::lock_guard lock(queue_mutex_);
            running_ -= n - i;
            thread_count_.store(i, std::memory_order_relaxed);
            if (running_ == 0 && waiting_ && queue_.empty()) all_done_.notify_all();
            throw;
        }
    }
    thread_count_.store(n, std::memory_order_relaxed);
}

void ThreadPool::wait() {
    std::unique_lock lock(queue_mutex_);
    waiting_ = true;
    all_done_.wait(lock, [this] { return running_ == 0 && queue_.empty(); });
    waiting_ = false;
}

void ThreadPool::detach_batch(std::vector<Task>&& tasks) {
    if (tasks.empty()) return;
    std::uint64_t wake;
    {
        std::lock_guard lock(queue_mutex_);
        const std::size_t before = queue_.size();
        try {
            for (auto& task : tasks) queue_.push_back(std::move(task));
        } catch (...) {
            // The queue could not grow: withdraw the part of the batch already queued (no worker
            // took any of it, the lock is held), since its tasks refer to data of a submitter that
            // is about to unwind. Their promises break; the submitter drops the futures.
            while (queue_.size() > before) queue_.pop_back();
            throw;
        }
        queued_.store(queue_.size(), std::memory_order_release);
        // One wake-up per task, never more than there are sleepers: waking every sleeper for
        // each batch costs the pool size per batch, which a pool grown to one thread per case
        // pays once per case. A sleeper that was woken for an earlier task and has not run yet
        // still counts, so at worst a task waits for a worker that is already on its way; a
        // woken worker takes tasks until the queue is empty, so none is left behind. Polling
        // workers see the count.
        wake = std::min<std::uint64_t>(tasks.size(), sleeping_);
    }
    for (std::uint64_t i = 0; i < wake; ++i) task_available_.notify_one();
}

void TouchExceptionState() noexcept {
    // uncaught_exceptions() is declared pure: its result is stored for the call to stay.
    volatile int uncaught = std::uncaught_exceptions();
    static_cast<void>(uncaught);
}

void ThreadPool::worker(std::uint64_t) {
    detail::tls_worker_pool = this;
    TouchExceptionState();
    // Only a worker that has just run a task polls before it sleeps: a pool started with
    // thousands of workers (a parallel solve of as many cases) would otherwise poll once per
    // worker for nothing.
    bool polls = false;
    for (;;) {
        Task task;
        {
            std::unique_lock lock(queue_mutex_);
            --running_;
            if (running_ == 0 && waiting_ && queue_.empty()) all_done_.notify_all();
            const auto stopping = [this] { return stopping_.load(std::memory_order_relaxed); };
            if (polls && queue_.empty() && !stopping()) {
                lock.unlock();
                detail::SpinUntil(detail::SpinLimit,
                                  [&] { return queued_.load(std::memory_order_relaxed) != 0 || stopping(); });
                lock.lock();
            }
            ++sleeping_;
            task_available_.wait(lock, [&] { return !queue_.empty() || stopping(); });
            --sleeping_;
            if (stopping()) break;
            task = std::move(queue_.front());
            queue_.pop_front();
            queued_.store(queue_.size(), std::memory_order_relaxed);
            ++running_;
            polls = true;
        }
        try {
            task();
        } catch (...) {
        }
    }
    detail::tls_worker_pool = nullptr;
}

}  // namespace libvek
