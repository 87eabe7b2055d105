// The parallel-for layer: runs a body over an index range in chunks on the worker pool, with
// the calling thread taking the last share itself, and collects chunk results and failures.
//
// Inside a pool worker everything runs inline, so a task never waits for another task of the
// same pool.
#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <future>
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

// Calls f(begin, end) on disjoint sub-ranges covering [first, last) and returns when all have
// returned. With c chunks the pool runs c - 1 of them and the caller the last share. When f
// returns a value, the values come back in chunk order (pool chunks first, the caller's last).
// No chunk is still running when this returns or throws, so f may refer to the caller's locals.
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
    auto futures = GlobalThreadPool().submit_chunks(first, split, f, c - 1);
    if constexpr (std::is_void_v<R>) {
        try {
            f(split, last);
        } catch (...) {
            detail::WaitAll(futures);
            throw;
        }
        detail::GetAll(futures);
    } else {
        std::optional<R> own;
        try {
            own.emplace(f(split, last));
        } catch (...) {
            detail::WaitAll(futures);
            throw;
        }
        auto results = detail::GetAll(futures);
        results.push_back(std::move(*own));
        return results;
    }
}

}  // namespace libvek
