// The one way the core reports to the user: a log function with a level and three warn
// functions with a category, each handing its text to a replaceable output.
//
// Without Python the outputs print to standard output and standard error. The module swaps in
// outputs that reach Python's logger and warnings; those refuse to run on a thread without the
// GIL, and a refused message waits in a FIFO queue until a later call can emit it, so messages
// of one kind always come out in the order they were offered. An output may itself log or warn
// (a Python handler calling back into the module): such a message is queued and comes out right
// after the one being emitted, before the outer call returns.
//
// An output that throws (a Python logging filter that raises, a warning filter that turns the
// warning into an error) ends the call that offered or flushed: the error reaches its caller, and
// the message that failed is dropped, queued or not; the messages behind it stay queued.
#pragma once

#include <cstdint>
#include <functional>
#include <source_location>
#include <string>
#include <type_traits>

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

// Replace the outputs, waiting for a running output call to end; the previous targets are
// destroyed. Not from inside an output call, nor from a thread that the installed wait declines.
void SetLoggingOutput(LoggingOutputFunction output);
void SetWarningOutput(WarningOutputFunction output);

// Re-offers both queues on this thread; true when both are empty afterwards.
bool FlushQueuedOutput();

// How a thread blocks until another thread's output call is over: the installed wait either
// calls `block` and returns true, or declines at once with false, and the thread's message is
// then queued for the thread now calling the output, which emits it before it finishes. The
// module's wait lets go of the interpreter lock around `block`, so that no thread waits for an
// output while holding the GIL that the output's caller may need; and it declines on threads
// without the GIL, whose messages Python's outputs would refuse anyway, and for which the
// output's caller may itself be waiting (a handler running a parallel operation whose pool tasks
// log). Without an installed wait every thread waits.
using BlockingWait = bool (*)(void (*block)(void* context), void* context);
void SetBlockingWait(BlockingWait wait) noexcept;

// Whether ORVANE_TRACE_POLY asks for tracing of the polynomial sparse form; read once.
bool PolyTraceEnabled() noexcept;

// Logs at debug level, when tracing is on, that a polynomial left its sparse form.
void TraceLeaveSparseForm(std::uint64_t term_count, std::source_location where);

namespace detail {

bool DefaultLoggingOutput(LogLevel level, const std::string& text);
bool DefaultWarningOutput(WarnCategory category, const std::string& text);

// Calls `block(context)` through the installed wait, so that a thread holding the interpreter
// lock lets go of it meanwhile; where the wait declines, or none is installed, calls it as it is.
void BlockWithoutInterpreterLock(void (*block)(void* context), void* context);

// The same for a callable without arguments.
template <class F>
void BlockWithoutInterpreterLock(F&& block) {
    BlockWithoutInterpreterLock([](void* context) { (*static_cast<std::remove_reference_t<F>*>(context))(); },
                                static_cast<void*>(&block));
}

}  // namespace detail
}  // namespace libvek
