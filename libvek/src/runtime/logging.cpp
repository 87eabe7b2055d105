// Log and warn functions, their pending queues, the default outputs and the trace switch.
#include "libvek/runtime/logging.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "libvek/runtime/runtime_state.hpp"

namespace libvek {
namespace detail {
namespace {

// The lowest level the default log output prints.
constexpr LogLevel DefaultLogThreshold = LogLevel::Warning;

std::atomic<ContendedLockWait> contended_lock_wait = nullptr;

// Takes `mutex`; when another thread holds it, blocks through the installed wait (which lets go
// of the interpreter lock) instead of blocking with whatever the caller holds.
std::unique_lock<std::mutex> LockOutput(std::mutex& mutex) {
    std::unique_lock lock(mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        if (auto wait = contended_lock_wait.load(std::memory_order_acquire)) {
            wait(lock);
        } else {
            lock.lock();
        }
    }
    return lock;
}

template <class Queue, class Output>
bool FlushPending(Queue& queue, Output& output) {
    while (!queue.empty()) {
        auto& [kind, text] = queue.front();
        if (!output(kind, std::string(text))) return false;
        queue.pop_front();
    }
    return true;
}

bool FlushPendingLogs() { return FlushPending(PendingLogs(), LoggingOutput()); }
bool FlushPendingWarnings() { return FlushPending(PendingWarnings(), WarningOutput()); }

bool OfferWarning(WarnCategory category, std::string&& text) {
    if (FlushPendingWarnings() && WarningOutput()(category, std::string(text))) return true;
    PendingWarnings().emplace_back(category, std::move(text));
    return false;
}

bool WarnWithCategory(WarnCategory category, std::string text) {
    auto lock = LockOutput(WarningMutex());
    std::string local = std::move(text);
    return OfferWarning(category, std::move(local));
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

bool FlushQueuedOutput() {
    bool logs_empty, warnings_empty;
    {
        auto lock = LockOutput(LogMutex());
        logs_empty = FlushPendingLogs();
    }
    {
        auto lock = LockOutput(WarningMutex());
        warnings_empty = FlushPendingWarnings();
    }
    return logs_empty && warnings_empty;
}

void SetContendedLockWait(ContendedLockWait wait) noexcept {
    contended_lock_wait.store(wait, std::memory_order_release);
}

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

}  // namespace detail

bool Log(LogLevel level, std::string text) {
    using namespace detail;
    auto lock = LockOutput(LogMutex());
    // A new message never overtakes an older queued one.
    if (FlushPendingLogs() && LoggingOutput()(level, std::string(text))) return true;
    PendingLogs().emplace_back(level, std::move(text));
    return false;
}

bool Warn(std::string text) { return detail::WarnWithCategory(WarnCategory::Warning, std::move(text)); }
bool WarnDeprecation(std::string text) {
    return detail::WarnWithCategory(WarnCategory::Deprecation, std::move(text));
}
bool WarnFuture(std::string text) { return detail::WarnWithCategory(WarnCategory::Future, std::move(text)); }

void SetLoggingOutput(LoggingOutputFunction output) {
    LoggingOutputFunction previous;
    auto lock = detail::LockOutput(detail::LogMutex());
    previous = std::exchange(detail::LoggingOutput(), std::move(output));
}

void SetWarningOutput(WarningOutputFunction output) {
    WarningOutputFunction previous;
    auto lock = detail::LockOutput(detail::WarningMutex());
    previous = std::exchange(detail::WarningOutput(), std::move(output));
}

}  // namespace libvek
