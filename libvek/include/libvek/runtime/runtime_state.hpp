// The outputs and pending queues behind the log and warn functions. Internal to the runtime;
// tests reach them to check queueing.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "libvek/runtime/logging.hpp"

namespace libvek::detail {

LoggingOutputFunction& LoggingOutput();
WarningOutputFunction& WarningOutput();

// Whose turn it is to call an output of one kind: at most one thread calls it at a time, so
// messages of one kind come out one after the other and in order.
struct OutputTurn {
    std::thread::id holder;  // the thread calling the output now; none while idle
    std::condition_variable released;
};

// PendingLogs and LogTurn are guarded by LogMutex; the same for warnings. The mutexes are held
// only for queue and turn bookkeeping, never across an output call (outputs call Python, which
// may log or warn again on the same thread) and never while waiting for the interpreter lock.
std::deque<std::pair<LogLevel, std::string>>& PendingLogs();
std::deque<std::pair<WarnCategory, std::string>>& PendingWarnings();
std::mutex& LogMutex();
std::mutex& WarningMutex();
OutputTurn& LogTurn();
OutputTurn& WarningTurn();

// Around fork(): before it, the forking thread takes both mutexes, so that no other thread is
// half-way through a queue; after it, both processes release them, and the child also frees the
// turns held by threads that it does not have.
void PrepareOutputForFork() noexcept;
void ResumeOutputAfterFork(bool in_child) noexcept;

}  // namespace libvek::detail
