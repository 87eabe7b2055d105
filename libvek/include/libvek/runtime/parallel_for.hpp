// The parallel-for layer: runs a body over an index range in chunks on the worker pool, with
// the calling thread taking the last share itself, and collects chunk results and failures.
//
// Inside a pool worker everything runs inline, so a task never waits for another task of the
// same pool. The chunks are fixed before any runs; pool workers and, once its own share is done,
// the caller claim them one at a time, so a chunk that no worker has reached yet costs no
// wake-up, and the results do not depend on which thread ran which chunk.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "libvek/runtime/settings.hpp"
#include "libvek/runtime/thread_pool.hpp"

namespace libvek {

namespace detail {

// Threads a parallel operation may use: 1 on a pool worker, otherwise the smaller of the pool
// size and the thread limit (they differ while a parallel solve has resized the pool).
inline std::uint64_t UsableThreads() noexcept {
    if (IsPoolWorker()) return 1;
    return std::min(GlobalThreadPool().thread_count(), ThreadLimit().load(std::memory_order_relaxed));
}

// Waits for every future in order; results and stored exceptions are ignored.
template <class T>
void WaitAll(std::vector<std::future<T>>& futures) {
    for (auto& future : futures) {
        if (!future.valid()) throw std::future_error(std::future_errc::no_state);
        future.wait();
    }
}

// Waits for every future; rethrows the first stored exception in vector order once all are
// ready, otherwise returns the results in order. The shared states are released.
template <class T>
auto GetAll(std::vector<std::future<T>>& futures) {
    WaitAll(futures);
    std::exception_ptr first_failure;
    if constexpr (std::is_void_v<T>) {
        for (auto& future : futures) {
            try {
                future.get();
            } catch (...) {
                if (!first_failure) first_failure = std::current_exception();
            }
        }
        if (first_failure) std::rethrow_exception(first_failure);
    } else {
        std::vector<T> results;
        results.reserve(futures.size());
        for (auto& future : futures) {
            try {
                results.push_back(future.get());
            } catch (...) {
                if (!first_failure) first_failure = std::current_exception();
            }
        }
        if (first_failure) std::rethrow_exception(first_failure);
        return results;
    }
}

}  // namespace detail

// About one chunk per 4096 items of work, at most one per usable thread and at most 16; work
// goes parallel only from 8192 items on.
inline std::uint64_t StandardChunkCount(std::uint64_t work) noexcept {
    const std::uint64_t threads = detail::UsableThreads();
    if (threads < 2 || work <= 4096) return 1;
    return std::min<std::uint64_t>({threads, work / 4096, 16});
}

namespace detail {

// What the helper tasks of one ParallelFor share with its caller. It lives on the heap, owned by
// the caller and every helper, because a helper may start only after the caller has returned:
// such a helper finds no chunk left and touches nothing else. `run` may be called, and `body`
// used, only for a claimed chunk, which keeps the caller waiting until it is finished.
struct ChunkClaims {
    std::atomic<std::uint64_t> next{0};
    std::atomic<std::uint64_t> unfinished{0};
    std::uint64_t count = 0;
    void (*run)(void* body, std::uint64_t chunk) = nullptr;
    void* body = nullptr;

    // Claims and runs chunks until none is left; `run` reports nothing, it stores.
    void Help() {
        for (;;) {
            const std::uint64_t k = next.fetch_add(1, std::memory_order_relaxed);
            if (k >= count) return;
            run(body, k);
            if (unfinished.fetch_sub(1, std::memory_order_acq_rel) == 1) unfinished.notify_all();
        }
    }

    // Returns once every chunk has finished: polls briefly, then sleeps.
    void WaitFinished() {
        if (SpinUntil(SpinLimit, [&] { return unfinished.load(std::memory_order_acquire) == 0; })) return;
        for (std::uint64_t left; (left = unfinished.load(std::memory_order_acquire)) != 0;) unfinished.wait(left);
    }
};

// Queues up to `helpers` tasks that help with `claims`; none when the queue cannot take them (the
// caller then runs every chunk itself).
void QueueHelpers(const std::shared_ptr<ChunkClaims>& claims, std::uint64_t helpers) noexcept;

}  // namespace detail

// Calls f(begin, end) on disjoint sub-ranges covering [first, last) and returns when all have
// returned. With c chunks the pool runs c - 1 of them and the caller the last share (the caller
// also takes pool chunks that no worker has begun once its share is done); the first
// (split - first) % (c - 1) pool chunks are one index longer, as ThreadPool::submit_chunks cuts
// them. When f returns a value, the values come back in chunk order (pool chunks first, the
// caller's last). Every chunk runs even when another fails; then the caller's failure, else the
// first failed chunk's, propagates. No chunk is still running when this returns or throws, so f
// may refer to the caller's locals.
template <class Index, class F>
auto ParallelFor(Index first, Index last, std::uint64_t chunk_count, F&& f) {
    using R = std::invoke_result_t<F&, Index, Index>;
    auto inline_call = [&]() {
        if constexpr (std::is_void_v<R>) {
            f(first, last);
        } else {
            std::vector<R> results;
            results.push_back(f(first, last));
            return results;
        }
    };
    if (!(first < last) || chunk_count < 2 || detail::IsPoolWorker()) return inline_call();
    const std::uint64_t length = static_cast<std::uint64_t>(last - first);
    const std::uint64_t c = std::min(chunk_count, length);
    if (c < 2) return inline_call();
    const Index split = first + static_cast<Index>(length * (c - 1) / c);

    // The pool chunks, cut by ChunkStart as ThreadPool::submit_chunks cuts its own.
    const std::uint64_t n = c - 1;
    const auto pool_length = static_cast<std::uint64_t>(split - first);
    auto chunk_begin = [&](std::uint64_t k) { return detail::ChunkStart(first, pool_length, n, k); };

    using Slot = std::conditional_t<std::is_void_v<R>, char, std::optional<R>>;
    std::vector<Slot> slots(n);
    std::vector<std::exception_ptr> failures(n);
    auto run_chunk = [&](std::uint64_t k) {
        const Index begin = chunk_begin(k);
        const Index end = k + 1 == n ? split : chunk_begin(k + 1);
        try {
            if constexpr (std::is_void_v<R>) {
                f(begin, end);
            } else {
                slots[k].emplace(f(begin, end));
            }
        } catch (...) {
            failures[k] = std::current_exception();
        }
    };
    using RunChunk = decltype(run_chunk);
    auto claims = std::make_shared<detail::ChunkClaims>();
    claims->count = n;
    claims->unfinished.store(n, std::memory_order_relaxed);
    claims->body = &run_chunk;
    claims->run = [](void* body, std::uint64_t k) { (*static_cast<RunChunk*>(body))(k); };
    detail::QueueHelpers(claims, n);

    std::exception_ptr own_failure;
    Slot own{};
    try {
        if constexpr (std::is_void_v<R>) {
            f(split, last);
        } else {
            own.emplace(f(split, last));
        }
    } catch (...) {
        own_failure = std::current_exception();
    }
    claims->Help();
    claims->WaitFinished();
    if (own_failure) std::rethrow_exception(own_failure);
    for (const std::exception_ptr& failure : failures)
        if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<R>) {
        std::vector<R> results;
        results.reserve(c);
        for (Slot& slot : slots) results.push_back(std::move(*slot));
        results.push_back(std::move(*own));
        return results;
    }
}

// Runs fill(part) for every part in [0, parts), a part per chunk of ParallelFor: the runner that
// TermMap::AssignUnique fills its index table with.
inline constexpr auto RunPartsOnPool = [](std::uint64_t parts, auto&& fill) {
    ParallelFor<std::uint64_t>(0, parts, parts, [&](std::uint64_t first, std::uint64_t last) {
        for (std::uint64_t part = first; part < last; ++part) fill(part);
    });
};

}  // namespace libvek
