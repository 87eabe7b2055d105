// Log and warn functions, their pending queues and output turns, the default outputs and the
// trace switch.
#include "libvek/runtime/logging.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "libvek/runtime/runtime_state.hpp"

namespace libvek {
namespace detail {
namespace {

// The lowest level the default log output prints.
constexpr LogLevel DefaultLogThreshold = LogLevel::Warning;

constexpr const char* kOutputInUse = "the output is in use and cannot be replaced from this thread";

std::atomic<BlockingWait> blocking_wait = nullptr;

// How many output turns (of either kind) the calling thread holds. A thread that holds one never
// waits for another: two threads each holding one turn and waiting for the other's would wait
// for ever.
thread_local int held_turns = 0;

// One kind of output: its queue, its output and whose turn it is, all under `mutex`.
template <class Kind>
struct OutputChannel {
    std::mutex& mutex;
    std::deque<std::pair<Kind, std::string>>& queue;
    std::function<bool(Kind, const std::string&)>& output;
    OutputTurn& turn;
};

OutputChannel<LogLevel> LogChannel() { return {LogMutex(), PendingLogs(), LoggingOutput(), LogTurn()}; }
OutputChannel<WarnCategory> WarningChannel() {
    return {WarningMutex(), PendingWarnings(), WarningOutput(), WarningTurn()};
}

// Blocks until `turn` is free and claims it for the calling thread; `lock` is held on entry and
// on return. The installed wait may decline (false, nothing waited for, `lock` still held): the
// thread then queues its message for the turn's holder. When it waits, it may let go of the
// interpreter lock around `block`, which returns with the mutex released, so that the
// interpreter lock is never taken back while the mutex is held.
bool WaitForTurn(OutputTurn& turn, std::unique_lock<std::mutex>& lock) {
    struct Wait {
        OutputTurn& turn;
        std::unique_lock<std::mutex>& lock;
        std::thread::id self;
    } wait{turn, lock, std::this_thread::get_id()};
    const auto block = [](void* context) {
        auto& w = *static_cast<Wait*>(context);
        w.turn.released.wait(w.lock, [&] { return w.turn.holder == std::thread::id(); });
        w.turn.holder = w.self;
        w.lock.unlock();
    };
    if (auto installed = blocking_wait.load(std::memory_order_acquire)) {
        if (!installed(block, &wait)) return false;
    } else {
        block(&wait);
    }
    lock.lock();
    return true;
}

// Takes the channel's turn for the calling thread (`lock` held). False when the thread already
// holds it (an output logging or warning again), or when another thread holds it and this one
// holds the other kind's turn or may not wait: then the message is queued, and the current
// holder emits it before it gives the turn up.
template <class Kind>
bool TakeTurn(OutputChannel<Kind>& channel, std::unique_lock<std::mutex>& lock) {
    const auto self = std::this_thread::get_id();
    OutputTurn& turn = channel.turn;
    if (turn.holder == self) return false;
    if (turn.holder == std::thread::id()) {
        turn.holder = self;
    } else if (held_turns > 0 || !WaitForTurn(turn, lock)) {
        return false;
    }
    ++held_turns;
    return true;
}

// Gives a taken turn back on every way out, also when an output throws.
template <class Kind>
class TurnGuard {
public:
    TurnGuard(OutputChannel<Kind>& channel, std::unique_lock<std::mutex>& lock) : channel_(channel), lock_(lock) {}
    TurnGuard(const TurnGuard&) = delete;
    TurnGuard& operator=(const TurnGuard&) = delete;
    ~TurnGuard() {
        if (!lock_.owns_lock()) lock_.lock();
        channel_.turn.holder = std::thread::id();
        --held_turns;
        channel_.turn.released.notify_all();
    }

private:
    OutputChannel<Kind>& channel_;
    std::unique_lock<std::mutex>& lock_;
};

// Calls the output with the mutex released (the caller holds the turn, so nobody else calls it
// or replaces it meanwhile); `lock` is held again on return, also when the output throws.
template <class Kind>
bool Emit(OutputChannel<Kind>& channel, std::unique_lock<std::mutex>& lock, Kind kind, const std::string& text) {
    lock.unlock();
    bool handled;
    try {
        handled = channel.output(kind, text);
    } catch (...) {
        lock.lock();
        throw;
    }
    lock.lock();
    return handled;
}

// Re-offers queued items in order until the queue is empty (true) or the output refuses one
// (false; it stays at the front). Items queued meanwhile are emitted too. An item whose output
// throws is gone: offered again it would fail every later flush the same way.
template <class Kind>
bool FlushPending(OutputChannel<Kind>& channel, std::unique_lock<std::mutex>& lock) {
    while (!channel.queue.empty()) {
        auto [kind, text] = std::move(channel.queue.front());
        channel.queue.pop_front();
        // Only the holder of the turn takes items off the queue, so the front is still free.
        if (!Emit(channel, lock, kind, text)) {
            channel.queue.emplace_front(kind, std::move(text));
            return false;
        }
    }
    return true;
}

// The common body of Log and the warn functions.
template <class Kind>
bool Offer(OutputChannel<Kind> channel, Kind kind, std::string text) {
    std::unique_lock lock(channel.mutex);
    if (!TakeTurn(channel, lock)) {
        channel.queue.emplace_back(kind, std::move(text));
        return false;
    }
    TurnGuard guard(channel, lock);
    // A new message never overtakes an older queued one.
    if (!FlushPending(channel, lock) || !Emit(channel, lock, kind, text)) {
        channel.queue.emplace_back(kind, std::move(text));
        return false;
    }
    // What the output logged or warned on this thread, and what other threads left in the queue
    // meanwhile, comes out after this message and before the call returns.
    FlushPending(channel, lock);
    return true;
}

template <class Kind>
bool FlushChannel(OutputChannel<Kind> channel) {
    std::unique_lock lock(channel.mutex);
    // Busy: the holder of the turn empties the queue before it gives the turn up.
    if (!TakeTurn(channel, lock)) return channel.queue.empty();
    TurnGuard guard(channel, lock);
    return FlushPending(channel, lock);
}

template <class Kind, class Output>
void ReplaceOutput(OutputChannel<Kind> channel, Output output) {
    Output previous;  // destroyed after the mutex is released
    std::unique_lock lock(channel.mutex);
    if (!TakeTurn(channel, lock)) throw std::logic_error(kOutputInUse);
    TurnGuard guard(channel, lock);
    previous = std::exchange(channel.output, std::move(output));
}

template <class Kind>
void FreeTurnOfOtherThreads(OutputChannel<Kind> channel) noexcept {
    if (channel.turn.holder != std::this_thread::get_id()) channel.turn.holder = std::thread::id();
    // Threads that waited in the parent do not exist here; start from a fresh condition variable.
    ::new (static_cast<void*>(&channel.turn.released)) std::condition_variable();
}

}  // namespace

bool DefaultLoggingOutput(LogLevel level, const std::string& text) {
    if (level < DefaultLogThreshold) return true;
    const char* format;
    switch (level) {
        case LogLevel::Debug: format = "[DEBUG]: {}\n"; break;
        case LogLevel::Info: format = "[INFO]: {}\n"; break;
        case LogLevel::Warning: format = "[WARNING]: {}\n"; break;
        case LogLevel::Error: format = "[ERROR]: {}\n"; break;
        default: format = "[CRITICAL]: {}\n"; break;
    }
    fmt::print(stdout, fmt::runtime(format), text);
    std::fflush(stdout);
    return true;
}

bool DefaultWarningOutput(WarnCategory category, const std::string& text) {
    const char* format;
    switch (category) {
        case WarnCategory::Deprecation: format = "DeprecationWarning: {}\n"; break;
        case WarnCategory::Future: format = "FutureWarning: {}\n"; break;
        case WarnCategory::PendingDeprecation: format = "PendingDeprecationWarning: {}\n"; break;
        default: format = "WARNING: {}\n"; break;
    }
    fmt::print(stderr, fmt::runtime(format), text);
    return true;
}

void BlockWithoutInterpreterLock(void (*block)(void* context), void* context) {
    const BlockingWait installed = blocking_wait.load(std::memory_order_acquire);
    if (installed == nullptr || !installed(block, context)) block(context);
}

void PrepareOutputForFork() noexcept {
    LogMutex().lock();
    WarningMutex().lock();
}

void ResumeOutputAfterFork(bool in_child) noexcept {
    if (in_child) {
        FreeTurnOfOtherThreads(LogChannel());
        FreeTurnOfOtherThreads(WarningChannel());
    }
    WarningMutex().unlock();
    LogMutex().unlock();
}

}  // namespace detail

bool Log(LogLevel level, std::string text) { return detail::Offer(detail::LogChannel(), level, std::move(text)); }

bool Warn(std::string text) { return detail::Offer(detail::WarningChannel(), WarnCategory::Warning, std::move(text)); }
bool WarnDeprecation(std::string text) {
    return detail::Offer(detail::WarningChannel(), WarnCategory::Deprecation, std::move(text));
}
bool WarnFuture(std::string text) {
    return detail::Offer(detail::WarningChannel(), WarnCategory::Future, std::move(text));
}

void SetLoggingOutput(LoggingOutputFunction output) { detail::ReplaceOutput(detail::LogChannel(), std::move(output)); }

void SetWarningOutput(WarningOutputFunction output) {
    detail::ReplaceOutput(detail::WarningChannel(), std::move(output));
}

bool FlushQueuedOutput() {
    const bool logs_empty = detail::FlushChannel(detail::LogChannel());
    // Always, even when the log queue could not be emptied.
    const bool warnings_empty = detail::FlushChannel(detail::WarningChannel());
    return logs_empty && warnings_empty;
}

void SetBlockingWait(BlockingWait wait) noexcept { detail::blocking_wait.store(wait, std::memory_order_release); }

bool PolyTraceEnabled() noexcept {
    static const bool enabled = [] {
        const char* value = std::getenv("ORVANE_TRACE_POLY");
        if (value == nullptr || value[0] == '\0') return false;
        if (value[1] == '\0') return value[0] != '0';
        return true;
    }();
    return enabled;
}

void TraceLeaveSparseForm(std::uint64_t term_count, std::source_location where) {
    if (!PolyTraceEnabled()) return;
    Log(LogLevel::Debug, fmt::format("Poly left the sparse form ({} terms) from {}:{} in {}", term_count,
                                     where.file_name(), where.line(), where.function_name()));
}

}  // namespace libvek
