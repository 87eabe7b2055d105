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
//
// PollingWithStop is the form for work that runs in the caller's own memory and that the caller
// can ask to stop (a solver optimising a model the caller owns): Ctrl-C asks the work to stop and
// waits for the worker to end before KeyboardInterrupt is thrown, so the callable may use the
// caller's locals by reference.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <condition_variable>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

#include "libvek/runtime/logging.hpp"
#include "libvek/runtime/thread_pool.hpp"

namespace libvek {

// Ctrl-C during a polling call. The module raises it in Python as KeyboardInterrupt.
class KeyboardInterrupt : public std::runtime_error {
public:
    KeyboardInterrupt() : std::runtime_error("KeyboardInterrupt") {}
};

// How a polling call learns of a Ctrl-C that arrived before it began, while no polling call
// watched for one (the interpreter noted it and would raise it at its next chance): the module
// installs a check that throws it (KeyboardInterrupt), or whatever else a pending signal handler
// raises; without an installed check nothing is pending.
using PendingInterruptCheck = void (*)();
void SetPendingInterruptCheck(PendingInterruptCheck check) noexcept;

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

    // While a polling call runs, puts the module's handler back in place if other code replaced
    // it. A library may install its own handler while it works (Gurobi does, as it optimises and
    // as it tunes): that handler takes the Ctrl-C, stops the work and lets it end as if it had
    // finished, and the polling call would never see the interrupt. The module's handler then
    // notes the interrupt and hands the signal on to the library's, which still stops the work.
    // A Ctrl-C that reached the library's handler before it was taken back shows as the default
    // disposition, which that handler puts in place once it has taken a SIGINT (and which no
    // other handler of a running call leaves): it is noted as an interrupt as well.
    static void Reclaim() noexcept;
};

// For the test hooks: maps each duration that PollingWait or Pause is asked for to the duration it
// waits (to record the waits of a job loop and the pauses of the retries, and to shorten them); an
// empty function restores the plain waits.
using PollingWaitHook = std::function<std::chrono::nanoseconds(std::chrono::nanoseconds)>;
void SetPollingWaitHook(PollingWaitHook hook);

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

// A pause of the request code (the pause before a retry, the back-off after 429 Too Many
// Requests): SleepFor the duration that the wait hook makes of `duration`.
void Pause(std::chrono::nanoseconds duration);

// Makes `cancellation` this thread's current one for the life of the scope.
class PollingWorkerScope {
public:
    explicit PollingWorkerScope(PollingCancellation* cancellation) noexcept;
    ~PollingWorkerScope();
    PollingWorkerScope(const PollingWorkerScope&) = delete;
    PollingWorkerScope& operator=(const PollingWorkerScope&) = delete;
};

inline constexpr std::chrono::milliseconds kPollingSlice{16};

// What the installed wait hook makes of `duration`; the duration itself without a hook.
std::chrono::nanoseconds AdjustPollingWait(std::chrono::nanoseconds duration);

// Runs the installed pending-interrupt check, if any.
void ThrowPendingInterrupt();

// Forwards the queued output on the calling thread unless an earlier forwarding failed; keeps the
// first error that an output raised in `failure` instead of letting it escape.
void ForwardQueuedOutput(std::exception_ptr& failure) noexcept;

// Waits one slice for the worker's outcome without the interpreter lock, so that other Python
// threads run meanwhile and the worker may take the lock itself (a library that calls back into
// Python); true when the outcome is ready. Each slice first reclaims SIGINT, before the lock is
// waited for, so that a handler the work installed keeps it for one slice at most.
template <class R>
bool WaitForSlice(std::future<R>& future) {
    bool ready = false;
    BlockWithoutInterpreterLock([&] {
        SigintGuard::Reclaim();
        ready = future.wait_for(kPollingSlice) == std::future_status::ready;
    });
    return ready;
}

// While work that may install a SIGINT handler of its own runs (the stop form), a thread of its
// own reclaims SIGINT every millisecond: the caller's thread reclaims only between its slices and
// may wait long for the interpreter lock meanwhile (a library that calls Python holds it), and a
// Ctrl-C must not reach the library's handler alone, nor its trace (the default disposition) be
// overwritten when the work ends, before a reclaim has looked.
class SigintKeeper {
public:
    SigintKeeper();
    ~SigintKeeper();
    SigintKeeper(const SigintKeeper&) = delete;
    SigintKeeper& operator=(const SigintKeeper&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

// The body of both polling forms. Without a stop function (`stop` null) Ctrl-C detaches the
// worker; with one, stop() is called on every slice until the worker has ended (a request made
// before the work has begun may be lost), the worker is joined and its outcome dropped. A stop
// that throws changes nothing: the worker still uses the caller's memory, so the wait goes on.
//
// An output that raises while the worker runs (a Python logging filter, a warning filter that
// turns warnings into errors, a Ctrl-C that the interpreter raises inside the logger) must not
// unwind past the running thread: the worker is cancelled as for Ctrl-C and waited for (stop()
// called on every slice for the stop form; a Ctrl-C during that wait detaches the worker of the
// plain form), then the output's error is thrown. Output queued meanwhile stays queued.
template <class F, class Stop>
std::invoke_result_t<F&> RunPolling(F callable, Stop* stop) {
    using R = std::invoke_result_t<F&>;
    ThrowPendingInterrupt();
    SigintGuard guard;
    std::optional<SigintKeeper> keeper;
    if (stop != nullptr) keeper.emplace();
    auto cancellation = std::make_shared<PollingCancellation>();
    std::promise<R> promise;
    std::future<R> future = promise.get_future();
    std::thread worker([callable = std::move(callable), promise = std::move(promise), cancellation]() mutable {
        TouchExceptionState();
        PollingWorkerScope scope(cancellation.get());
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
    // Nothing may leave this function while `worker` is joinable: every way out below joins or
    // detaches it first, and nothing that can throw runs in between.
    std::exception_ptr output_failure;
    bool interrupted = false;
    bool ended = false;
    for (;;) {
        if (SigintGuard::Interrupted()) {
            interrupted = true;
            break;
        }
        if (WaitForSlice(future)) {
            // A Ctrl-C that came as the work ended still ends the call: the library whose own
            // handler the interrupt reached as well may have ended the work because of it. The
            // reclaim waits for one the keeper has in hand.
            ended = true;
            SigintGuard::Reclaim();
            interrupted = SigintGuard::Interrupted();
            break;
        }
        ForwardQueuedOutput(output_failure);
        if (output_failure) break;
    }
    if (!interrupted && !output_failure) {
        worker.join();
        FlushQueuedOutput();
        return future.get();
    }
    cancellation->Cancel();
    if (ended) {
        worker.join();
    } else if (stop == nullptr && interrupted) {
        worker.detach();
    } else {
        for (;;) {
            if (stop != nullptr) {
                try {
                    (*stop)();
                } catch (...) {
                }
            }
            ForwardQueuedOutput(output_failure);
            if (WaitForSlice(future)) break;
            if (stop == nullptr && SigintGuard::Interrupted()) break;
        }
        if (future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            worker.join();
        } else {
            worker.detach();
        }
    }
    // The first failure decides what the caller sees.
    if (interrupted) {
        ForwardQueuedOutput(output_failure);
        throw KeyboardInterrupt();
    }
    std::rethrow_exception(output_failure);
}

struct NoStop {
    void operator()() const noexcept {}
};

}  // namespace detail

// Runs `callable` (no arguments) on a new thread and returns its result on this thread, or
// rethrows what it threw. Every 16 ms the queued log output is flushed; Ctrl-C abandons the
// worker and throws KeyboardInterrupt; an output that raises stops the worker and, once it has
// ended, throws the output's error.
template <class F>
std::invoke_result_t<F&> Polling(F callable) {
    return detail::RunPolling<F, detail::NoStop>(std::move(callable), nullptr);
}

// The same for work that `stop` (no arguments, callable from another thread) can end early: Ctrl-C
// calls stop() until the worker has ended, then throws KeyboardInterrupt. The callable may refer
// to the caller's locals, since the worker never outlives the call.
template <class F, class Stop>
std::invoke_result_t<F&> PollingWithStop(F callable, Stop stop) {
    return detail::RunPolling<F, Stop>(std::move(callable), &stop);
}

// Waits `duration` (nothing when it is not positive) as one polling call: the pause of a job
// loop between two requests, which Ctrl-C ends with KeyboardInterrupt.
void PollingWait(std::chrono::nanoseconds duration);

}  // namespace libvek
