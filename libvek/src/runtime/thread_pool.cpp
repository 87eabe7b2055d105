// Worker loop (polling briefly before it sleeps), queueing and (re)start of the worker pool, and
// the helper tasks of the parallel-for layer.
#include "libvek/runtime/thread_pool.hpp"

#include <sys/sysinfo.h>

#include "libvek/runtime/parallel_for.hpp"

namespace libvek {

namespace detail {

std::uint64_t HardwareConcurrency() noexcept {
    const int n = get_nprocs();
    return n > 0 ? static_cast<std::uint64_t>(n) : 1;
}

bool IsPoolWorker() noexcept { return tls_worker_pool != nullptr && tls_worker_pool == RunningGlobalThreadPool(); }

void QueueHelpers(const std::shared_ptr<ChunkClaims>& claims, std::uint64_t helpers) noexcept {
    try {
        ThreadPool& pool = GlobalThreadPool();
        const std::uint64_t count = std::min(helpers, pool.thread_count());
        std::vector<ThreadPool::Task> tasks;
        tasks.reserve(count);
        for (std::uint64_t i = 0; i < count; ++i) tasks.emplace_back([claims] { claims->Help(); });
        pool.detach_batch(std::move(tasks));
    } catch (...) {
        // Without helpers the caller claims every chunk.
    }
}

}  // namespace detail

ThreadPool::ThreadPool(std::uint64_t thread_count) { create_threads(thread_count); }

ThreadPool::~ThreadPool() {
    try {
        wait();
    } catch (...) {
    }
    // Stop and join last started first; tasks still queued are dropped with the queue.
    if (threads_) {
        for (auto i = thread_count(); i-- > 0;) threads_[i] = std::jthread();
    }
}

void ThreadPool::reset(std::uint64_t thread_count) {
    wait();
    create_threads(thread_count);
}

void ThreadPool::create_threads(std::uint64_t thread_count) {
    const std::uint64_t old_count = this->thread_count();
    const std::uint64_t n = thread_count != 0 ? thread_count : detail::HardwareConcurrency();
    if (threads_) {
        for (auto i = old_count; i-- > 0;) threads_[i] = std::jthread();
    }
    // Until the new workers run, the pool has none (so it stays consistent if this fails).
    thread_count_.store(0, std::memory_order_relaxed);
    threads_ = std::make_unique<std::jthread[]>(n);
    {
        std::lock_guard lock(queue_mutex_);
        running_ = n;
    }
    for (std::uint64_t i = 0; i < n; ++i) {
        try {
            threads_[i] = std::jthread([this, i](std::stop_token stop) { worker(std::move(stop), i); });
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
    bool wake;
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
        // A worker sleeps only on an empty queue, and the push that made it non-empty woke them
        // all; polling workers see the count.
        wake = before == 0 && sleeping_ != 0;
    }
    if (wake) task_available_.notify_all();
}

void ThreadPool::worker(std::stop_token stop, std::uint64_t) {
    detail::tls_worker_pool = this;
    for (;;) {
        Task task;
        {
            std::unique_lock lock(queue_mutex_);
            --running_;
            if (running_ == 0 && waiting_ && queue_.empty()) all_done_.notify_all();
            if (queue_.empty() && !stop.stop_requested()) {
                lock.unlock();
                detail::SpinUntil(detail::SpinLimit, [&] {
                    return queued_.load(std::memory_order_relaxed) != 0 || stop.stop_requested();
                });
                lock.lock();
            }
            ++sleeping_;
            task_available_.wait(lock, stop, [this] { return !queue_.empty(); });
            --sleeping_;
            if (stop.stop_requested()) break;
            task = std::move(queue_.front());
            queue_.pop_front();
            queued_.store(queue_.size(), std::memory_order_relaxed);
            ++running_;
        }
        try {
            task();
        } catch (...) {
        }
    }
    detail::tls_worker_pool = nullptr;
}

}  // namespace libvek
