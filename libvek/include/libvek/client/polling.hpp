// Polling: one blocking step of a service call (a request with its retries, a wait for a remote
// job) runs on a worker thread of its own while the calling (interpreter's) thread wakes every
// 16 ms to forward the log messages and warnings that the worker queued and to watch for Ctrl-C.
//
// Ctrl-C abandons the call: the caller throws KeyboardInterrupt at once, and the worker is asked
// to stop cooperatively. Its waits end, the socket of its request in flight is shut down, and
// request code checks the flag between steps; the worker then unwinds with PollingCancelled and
// ends by itself. The worker owns the callable and everything it holds, so a callable must hold
// by value (or shared ownership) whatever it uses: the caller's locals are gone once the caller
// has thrown.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

#include "libvek/runtime/logging.hpp"

namespace libvek {

// Ctrl-C during a polling call. The module raises it in Python as KeyboardInterrupt.
class KeyboardInterrupt : public std::runtime_error {
public:
    KeyboardInterrupt() : std::runtime_error("KeyboardInterrupt") {}
};

namespace detail {

// Unwinds a worker whose polling call was abandoned. Deliberately not a runtime_error: request
// code that handles runtime errors must not swallow it.
class PollingCancelled : public std::exception {
public:
    const char* what() const noexcept override { return "polling call cancelled"; }
};

// The stop request of one polling call, shared by the caller and its worker.
class PollingCancellation {
public:
    PollingCancellation() = default;
    PollingCancellation(const PollingCancellation&) = delete;
    PollingCancellation& operator=(const PollingCancellation&) = delete;
    ~PollingCancellation();

    bool cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }

    // From the caller: sets the flag, shuts down the attached socket and wakes the waits. Never
    // blocks for longer than the worker holds the mutex (which it never does while blocking).
    void Cancel() noexcept;

    // On the worker: waits until the deadline or the cancellation; true when cancelled.
    bool WaitUntil(std::chrono::steady_clock::time_point deadline);

    // On the worker: the socket of the request now in flight (a new one replaces the previous),
    // and the end of that request. The socket is kept as a duplicate descriptor of our own, so a
    // late Cancel never touches a descriptor number that the HTTP library has closed and the
    // process has given to another file.
    void AttachSocket(int fd) noexcept;
    void DetachSocket() noexcept;

private:
    std::atomic<bool> cancelled_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    int socket_ = -1;
};

// The cancellation of the polling call that this thread is the worker of, or null.
PollingCancellation* CurrentCancellation() noexcept;

// Throws PollingCancelled on a worker whose call was abandoned.
void ThrowIfCancelled();

// Sleeps for the whole duration, resuming after signals. On a polling worker the sleep ends with
// PollingCancelled as soon as the call is abandoned.
void SleepFor(std::chrono::nanoseconds duration);

// The process-wide SIGINT state of the polling calls: while at least one call runs, the
// module's handler replaces the previous one and only sets the interrupted flag; the last call
// to leave clears the flag and puts the previous handler back.
class SigintGuard {
public:
    SigintGuard();
    ~SigintGuard();
    SigintGuard(const SigintGuard&) = delete;
    SigintGuard& operator=(const SigintGuard&) = delete;

    static bool Interrupted() noexcept;
    // Number of polling calls in progress.
    static int UseCount();
};

// Makes `cancellation` this thread's current one for the life of the scope.
class PollingWorkerScope {
public:
    explicit PollingWorkerScope(PollingCancellation* cancellation) noexcept;
    ~PollingWorkerScope();
    PollingWorkerScope(const PollingWorkerScope&) = delete;
    PollingWorkerScope& operator=(const PollingWorkerScope&) = delete;
};

inline constexpr std::chrono::milliseconds kPollingSlice{16};

}  // namespace detail

// Runs `callable` (no arguments) on a new thread and returns its result on this thread, or
// rethrows what it threw. Every 16 ms the queued log output is flushed; Ctrl-C abandons the
// worker and throws KeyboardInterrupt.
template <class F>
std::invoke_result_t<F&> Polling(F callable) {
    using R = std::invoke_result_t<F&>;
    detail::SigintGuard guard;
    auto cancellation = std::make_shared<detail::PollingCancellation>();
    std::promise<R> promise;
    std::future<R> future = promise.get_future();
    std::thread worker([callable = std::move(callable), promise = std::move(promise), cancellation]() mutable {
        detail::PollingWorkerScope scope(cancellation.get());
        try {
            if constexpr (std::is_void_v<R>) {
                callable();
                promise.set_value();
            } else {
                promise.set_value(callable());
            }
        } catch (...) {
            promise.set_exception(std::current_exception());
        }
    });
    for (;;) {
        if (detail::SigintGuard::Interrupted()) {
            cancellation->Cancel();
            worker.detach();
            detail::FlushQueuedOutput();
            throw KeyboardInterrupt();
        }
        if (future.wait_for(detail::kPollingSlice) == std::future_status::ready) {
            worker.join();
            detail::FlushQueuedOutput();
            return future.get();
        }
        detail::FlushQueuedOutput();
    }
}

// Waits for the duration in a polling call of its own: the pause between two requests of a
// service job, during which Ctrl-C raises KeyboardInterrupt at once.
inline void PollingSleep(std::chrono::nanoseconds duration) {
    Polling([duration] { detail::SleepFor(duration); });
}

}  // namespace libvek
