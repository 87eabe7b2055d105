// detail::RecordMutex: the lock of the small records a constraint keeps (its caches, a planned
// square, a retargeted penalty). A model holds one of each per constraint, and std::mutex takes 40
// bytes where this takes 4: a word that is 0 when free, 1 when held and 2 when held with waiters,
// which a waiter sleeps on (std::atomic wait, a futex on Linux). Lockable, so std::lock_guard and
// std::scoped_lock take it; not recursive.
#pragma once

#include <atomic>
#include <cstdint>

namespace libvek::detail {

class RecordMutex {
public:
    RecordMutex() noexcept = default;
    RecordMutex(const RecordMutex&) = delete;
    RecordMutex& operator=(const RecordMutex&) = delete;

    void lock() noexcept {
        std::uint32_t expected = 0;
        if (state_.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
        // Marked as waited on before sleeping, so that the holder's unlock wakes a sleeper.
        while (state_.exchange(2, std::memory_order_acquire) != 0) state_.wait(2, std::memory_order_relaxed);
    }
    bool try_lock() noexcept {
        std::uint32_t expected = 0;
        return state_.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed);
    }
    void unlock() noexcept {
        if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
    }

private:
    std::atomic<std::uint32_t> state_{0};
};

}  // namespace libvek::detail
