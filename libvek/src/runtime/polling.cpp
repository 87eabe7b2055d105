// The SIGINT guard of the polling calls and the cooperative cancellation of their workers.
#include "libvek/runtime/polling.hpp"

#include <cerrno>
#include <csignal>
#include <ctime>

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace libvek {

namespace {

thread_local detail::PollingCancellation* tls_cancellation = nullptr;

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

// The handler that a library installed for itself while it works, which OnSigintPassedOn hands
// every SIGINT on to after noting it; set before OnSigintPassedOn is installed (see Reclaim).
using SignalAction = void (*)(int, siginfo_t*, void*);
std::atomic<SignalHandler> passed_on_handler{nullptr};
std::atomic<SignalAction> passed_on_action{nullptr};
static_assert(std::atomic<SignalHandler>::is_always_lock_free && std::atomic<SignalAction>::is_always_lock_free,
              "the SIGINT handler reads the handler it passes on to");

extern "C" void OnSigintPassedOn(int signal, siginfo_t* info, void* context) {
    OnSigint(signal);
    if (const SignalAction action = passed_on_action.load(std::memory_order_acquire)) {
        action(signal, info, context);
    } else if (const SignalHandler handler = passed_on_handler.load(std::memory_order_acquire)) {
        handler(signal);
    }
}

}  // namespace

namespace detail {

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

}  // namespace detail

void SleepFor(std::chrono::nanoseconds duration) {
    if (detail::PollingCancellation* cancellation = tls_cancellation) {
        if (cancellation->WaitUntil(std::chrono::steady_clock::now() + duration)) throw detail::PollingCancelled();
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

namespace {

bool WithInfo(const struct sigaction& action) { return (action.sa_flags & SA_SIGINFO) != 0; }

bool SameDisposition(const struct sigaction& a, const struct sigaction& b) {
    if (WithInfo(a) != WithInfo(b)) return false;
    return WithInfo(a) ? a.sa_sigaction == b.sa_sigaction : a.sa_handler == b.sa_handler;
}

bool IsOurs(const struct sigaction& action) {
    return WithInfo(action) ? action.sa_sigaction == OnSigintPassedOn : action.sa_handler == OnSigint;
}

// What takes the place of `found` (not ours), with the interrupt noted where `found` shows one.
struct sigaction ReclaimedFrom(const struct sigaction& found, std::atomic<bool>& interrupted) {
    struct sigaction ours {};
    sigemptyset(&ours.sa_mask);
    if (!WithInfo(found) && (found.sa_handler == SIG_DFL || found.sa_handler == SIG_IGN)) {
        // Nothing to pass on to. Gurobi's handler resets the default once it has taken a SIGINT:
        // a Ctrl-C that came before the handler was taken over.
        if (found.sa_handler == SIG_DFL) interrupted.store(true, std::memory_order_release);
        ours.sa_handler = OnSigint;
        ours.sa_flags = SA_RESTART;
        return ours;
    }
    // The library's handler keeps its part: it alone may know how to stop its work (Gurobi's ends
    // a tuning run, which GRBterminate does not). Ours notes the interrupt first, so that the
    // call ends with KeyboardInterrupt instead of returning what the stopped work left.
    passed_on_action.store(WithInfo(found) ? found.sa_sigaction : nullptr, std::memory_order_release);
    passed_on_handler.store(WithInfo(found) ? nullptr : found.sa_handler, std::memory_order_release);
    ours.sa_sigaction = OnSigintPassedOn;
    ours.sa_flags = SA_SIGINFO | SA_RESTART;
    return ours;
}

}  // namespace

void SigintGuard::Reclaim() noexcept {
    SigintState& state = Sigint();
    std::lock_guard lock(state.mutex);
    if (state.use_count == 0) return;
    struct sigaction expected {};
    if (::sigaction(SIGINT, nullptr, &expected) != 0) return;
    // Each change swaps the disposition in one call and looks at what it replaced: when the work
    // changed it after it was read (its handler took a SIGINT and reset the default, or the work
    // ended and put ours back), what the work left is dealt with in turn, not overwritten unseen.
    struct sigaction found = expected;
    for (;;) {
        if (IsOurs(found) && SameDisposition(found, expected)) return;
        const struct sigaction wanted = IsOurs(found) ? found : ReclaimedFrom(found, state.interrupted);
        struct sigaction replaced {};
        if (::sigaction(SIGINT, &wanted, &replaced) != 0) return;
        if (SameDisposition(replaced, expected)) return;
        found = replaced;
        expected = wanted;
    }
}

namespace detail {

SigintKeeper::SigintKeeper()
    : thread_([this] {
          // Signals go to the other threads.
          sigset_t all;
          sigfillset(&all);
          pthread_sigmask(SIG_BLOCK, &all, nullptr);
          std::unique_lock lock(mutex_);
          while (!done_) {
              SigintGuard::Reclaim();
              wake_.wait_for(lock, std::chrono::milliseconds(1));
          }
      }) {}

SigintKeeper::~SigintKeeper() {
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

}  // namespace detail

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

namespace detail {

std::chrono::nanoseconds AdjustPollingWait(std::chrono::nanoseconds duration) {
    PollingWaitHookState& state = WaitHook();
    std::lock_guard lock(state.mutex);
    return state.hook ? state.hook(duration) : duration;
}

void Pause(std::chrono::nanoseconds duration) { SleepFor(AdjustPollingWait(duration)); }

namespace {
std::atomic<PendingInterruptCheck> pending_interrupt_check = nullptr;
}  // namespace

}  // namespace detail

void SetPendingInterruptCheck(PendingInterruptCheck check) noexcept {
    detail::pending_interrupt_check.store(check, std::memory_order_release);
}

}  // namespace libvek

namespace libvek::detail {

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
    Polling([wait] { SleepFor(wait); });
}

}  // namespace libvek
