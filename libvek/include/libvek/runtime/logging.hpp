// The one way the core reports to the user: a log function with a level and three warn
// functions with a category, each handing its text to a replaceable output.
//
// Without Python the outputs print to standard output and standard error. The module swaps in
// outputs that reach Python's logger and warnings; those refuse to run on a thread without the
// GIL, and a refused message waits in a FIFO queue until a later call can emit it, so messages
// of one kind always come out in the order they were offered.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <source_location>
#include <string>

namespace libvek {

enum class LogLevel : std::uint8_t { Debug = 0, Info = 1, Warning = 2, Error = 3, Critical = 4 };
enum class WarnCategory : std::uint8_t { Warning = 0, Deprecation = 1, Future = 2, PendingDeprecation = 3 };

// An output returns true when it handled the message (printed, passed on or filtered out),
// false when the message must wait in the queue.
using LoggingOutputFunction = std::function<bool(LogLevel, const std::string&)>;
using WarningOutputFunction = std::function<bool(WarnCategory, const std::string&)>;

// Each returns whether the message was emitted at once.
bool Log(LogLevel level, std::string text);
bool Warn(std::string text);
bool WarnDeprecation(std::string text);
bool WarnFuture(std::string text);

// Replace the outputs (under their mutexes); the previous targets are destroyed.
void SetLoggingOutput(LoggingOutputFunction output);
void SetWarningOutput(WarningOutputFunction output);

namespace detail {

bool DefaultLoggingOutput(LogLevel level, const std::string& text);
bool DefaultWarningOutput(WarnCategory category, const std::string& text);

// Re-offers both queues on this thread; true when both are empty afterwards.
bool FlushQueuedOutput();

// How a thread blocks on a contended log or warning mutex. The module installs a wait that lets
// go of the interpreter lock first, so that no thread ever waits for one of these mutexes while
// holding the GIL that the mutex owner may need to finish its Python call.
using ContendedLockWait = void (*)(std::unique_lock<std::mutex>&);
void SetContendedLockWait(ContendedLockWait wait) noexcept;

// Whether ORVANE_TRACE_POLY asks for tracing of the polynomial sparse form; read once.
bool PolyTraceEnabled() noexcept;

// Logs at debug level, when tracing is on, that a polynomial left its sparse form.
void TraceLeaveSparseForm(std::uint64_t term_count, std::source_location where);

}  // namespace detail
}  // namespace libvek
