// The SIGINT guard of the polling calls and the cooperative cancellation of their workers.
#include "libvek/runtime/polling.hpp"

#include <cerrno>
#include <csignal>
#include <ctime>

#include <sys/socket.h>
#include <unistd.h>

namespace libvek::detail {

namespace {

thread_local PollingCancellation* tls_cancellation = nullptr;

using SignalHandler = void (*)(int);

struct SigintState {
    std::mutex mutex;
    int use_count = 0;
    SignalHandler saved = SIG_DFL;
    std::atomic<bool> interrupted{false};
};
static_assert(std::atomic<bool>::is_always_lock_free, "the SIGINT handler writes the flag");

SigintState& Sigint() {
    static SigintState state;
    return state;
}

// Async-signal-safe: one lock-free store.
extern "C" void OnSigint(int) { Sigint().interrupted.store(true, std::memory_order_release); }

}  // namespace

PollingCancellation::~PollingCancellation() {
    if (socket_ >= 0) ::close(socket_);
}

void PollingCancellation::Cancel() noexcept {
    std::lock_guard lock(mutex_);
    cancelled_.store(true, std::memory_order_release);
    // Ends a connect in progress as well as a blocked read or write.
    if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
    wake_.notify_all();
}

bool PollingCancellation::WaitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return wake_.wait_until(lock, deadline, [this] { return cancelled(); });
}

void PollingCancellation::AttachSocket(int fd) noexcept {
    std::lock_guard lock(mutex_);
    if (socket_ >= 0) ::close(socket_);
    socket_ = ::dup(fd);
    // A socket made after the cancellation is shut down as soon as it exists.
    if (socket_ >= 0 && cancelled()) ::shutdown(socket_, SHUT_RDWR);
}

void PollingCancellation::DetachSocket() noexcept {
    std::lock_guard lock(mutex_);
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
}

PollingCancellation* CurrentCancellation() noexcept { return tls_cancellation; }

void ThrowIfCancelled() {
    if (tls_cancellation != nullptr && tls_cancellation->cancelled()) throw PollingCancelled();
}

void SleepFor(std::chrono::nanoseconds duration) {
    if (PollingCancellation* cancellation = tls_cancellation) {
        if (cancellation->WaitUntil(std::chrono::steady_clock::now() + duration)) throw PollingCancelled();
        return;
    }
    if (duration <= std::chrono::nanoseconds::zero()) return;
    timespec remaining{static_cast<time_t>(duration.count() / 1'000'000'000), static_cast<long>(duration.count() % 1'000'000'000)};
    while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

SigintGuard::SigintGuard() {
    SigintState& state = Sigint();
    std::lock_guard lock(state.mutex);
    if (state.use_count == 0) state.saved = std::signal(SIGINT, OnSigint);
    ++state.use_count;
}

SigintGuard::~SigintGuard() {
    SigintState& state = Sigint();
    std::lock_guard lock(state.mutex);
    if (--state.use_count == 0) {
        state.interrupted.store(false, std::memory_order_release);
        if (state.saved != SIG_ERR) std::signal(SIGINT, state.saved);
    }
}

bool SigintGuard::Interrupted() noexcept { return Sigint().interrupted.load(std::memory_order_acquire); }

int SigintGuard::UseCount() {
    SigintState& state = Sigint();
    std::lock_guard lock(state.mutex);
    return state.use_count;
}

namespace {
struct PollingWaitHookState {
    std::mutex mutex;
    PollingWaitHook hook;
};
PollingWaitHookState& WaitHook() {
    static PollingWaitHookState state;
    return state;
}
}  // namespace

void SetPollingWaitHook(PollingWaitHook hook) {
    PollingWaitHookState& state = WaitHook();
    std::lock_guard lock(state.mutex);
    state.hook = std::move(hook);
}

std::chrono::nanoseconds AdjustPollingWait(std::chrono::nanoseconds duration) {
    PollingWaitHookState& state = WaitHook();
    std::lock_guard lock(state.mutex);
    return state.hook ? state.hook(duration) : duration;
}

void Pause(std::chrono::nanoseconds duration) { SleepFor(AdjustPollingWait(duration)); }

namespace {
std::atomic<PendingInterruptCheck> pending_interrupt_check = nullptr;
}  // namespace

void SetPendingInterruptCheck(PendingInterruptCheck check) noexcept {
    pending_interrupt_check.store(check, std::memory_order_release);
}

void ThrowPendingInterrupt() {
    if (const PendingInterruptCheck check = pending_interrupt_check.load(std::memory_order_acquire)) check();
}

void ForwardQueuedOutput(std::exception_ptr& failure) noexcept {
    if (failure) return;
    try {
        FlushQueuedOutput();
    } catch (...) {
        failure = std::current_exception();
    }
}

PollingWorkerScope::PollingWorkerScope(PollingCancellation* cancellation) noexcept { tls_cancellation = cancellation; }

PollingWorkerScope::~PollingWorkerScope() { tls_cancellation = nullptr; }

}  // namespace libvek::detail

namespace libvek {

void PollingWait(std::chrono::nanoseconds duration) {
    const std::chrono::nanoseconds wait = detail::AdjustPollingWait(duration);
    if (wait <= std::chrono::nanoseconds::zero()) return;
    Polling([wait] { detail::SleepFor(wait); });
}

}  // namespace libvek
