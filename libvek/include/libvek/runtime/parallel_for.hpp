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
    // The work is told first: most calls are for a few terms, and the thread count costs a
    // thread-local read and the pool's guards.
    if (work <= 4096) return 1;
    const std::uint64_t threads = detail::UsableThreads();
    if (threads < 2) return 1;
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

// How many chunks ParallelFor runs over `length` indexes: 1 (inline, on the calling thread) for
// an empty range, a request of fewer than two, or a pool worker; else at most one per index.
std::uint64_t ParallelChunks(bool empty, std::uint64_t length, std::uint64_t chunk_count) noexcept;

// Runs run(body, k) for every chunk k in [0, chunks): the last on the calling thread, the others
// on the pool (and on the caller once its own is done), and returns when all have returned. One
// chunk runs inline, its failure propagating as it is. Otherwise every chunk runs even when
// another fails; then the caller's failure, else the first failed chunk's, propagates. The
// machinery of every ParallelFor, compiled once: a pass pays one indirect call per chunk.
void RunChunks(std::uint64_t chunks, void* body, void (*run)(void* body, std::uint64_t chunk));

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
    const std::uint64_t length = first < last ? static_cast<std::uint64_t>(last - first) : 0;
    const std::uint64_t c = detail::ParallelChunks(!(first < last), length, chunk_count);
    // Chunk k < c - 1 is a pool chunk, cut by ChunkStart as ThreadPool::submit_chunks cuts its own;
    // chunk c - 1 is the caller's share. One chunk is the whole range.
    const std::uint64_t n = c - 1;
    const Index split = c < 2 ? first : first + static_cast<Index>(length * n / c);
    const auto pool_length = static_cast<std::uint64_t>(split - first);
    auto range = [&](std::uint64_t k) {
        if (k == n) return std::pair<Index, Index>(split, last);
        const Index begin = detail::ChunkStart(first, pool_length, n, k);
        return std::pair<Index, Index>(begin, k + 1 == n ? split : detail::ChunkStart(first, pool_length, n, k + 1));
    };
    if constexpr (std::is_void_v<R>) {
        auto run_chunk = [&](std::uint64_t k) {
            const auto [begin, end] = range(k);
            f(begin, end);
        };
        using RunChunk = decltype(run_chunk);
        detail::RunChunks(c, &run_chunk, [](void* body, std::uint64_t k) { (*static_cast<RunChunk*>(body))(k); });
    } else {
        std::vector<std::optional<R>> slots(c);
        auto run_chunk = [&](std::uint64_t k) {
            const auto [begin, end] = range(k);
            slots[k].emplace(f(begin, end));
        };
        using RunChunk = decltype(run_chunk);
        detail::RunChunks(c, &run_chunk, [](void* body, std::uint64_t k) { (*static_cast<RunChunk*>(body))(k); });
        std::vector<R> results;
        results.reserve(c);
        for (std::optional<R>& slot : slots) results.push_back(std::move(*slot));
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
