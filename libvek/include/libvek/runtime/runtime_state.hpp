// The outputs and pending queues behind the log and warn functions. Internal to the runtime;
// tests reach them to check queueing.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "libvek/runtime/logging.hpp"

namespace libvek::detail {

LoggingOutputFunction& LoggingOutput();
WarningOutputFunction& WarningOutput();

// PendingLogs and every call of LoggingOutput are under LogMutex; the same for warnings.
// The two mutexes are never held together.
std::deque<std::pair<LogLevel, std::string>>& PendingLogs();
std::deque<std::pair<WarnCategory, std::string>>& PendingWarnings();
std::mutex& LogMutex();
std::mutex& WarningMutex();

}  // namespace libvek::detail
