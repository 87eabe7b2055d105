// The process-wide objects of the runtime, made in a fixed order when the library is loaded:
// outputs, pending queues, the hardware thread count, the worker pool, the thread limit and the
// random generator. Each lives in a function-local static so that every translation unit sees
// one instance; the start-up object at the bottom makes them in this order, and the process
// destroys them in the reverse one.
#include <deque>
#include <random>
#include <utility>

#include "libvek/runtime/logging.hpp"
#include "libvek/runtime/runtime_state.hpp"
#include "libvek/runtime/settings.hpp"
#include "libvek/runtime/thread_pool.hpp"

namespace libvek {

constinit PrintOptionsRecord PrintOptions{};

namespace detail {

LoggingOutputFunction& LoggingOutput() {
    static LoggingOutputFunction output = DefaultLoggingOutput;
    return output;
}

WarningOutputFunction& WarningOutput() {
    static WarningOutputFunction output = DefaultWarningOutput;
    return output;
}

std::deque<std::pair<LogLevel, std::string>>& PendingLogs() {
    static std::deque<std::pair<LogLevel, std::string>> queue;
    return queue;
}

std::deque<std::pair<WarnCategory, std::string>>& PendingWarnings() {
    static std::deque<std::pair<WarnCategory, std::string>> queue;
    return queue;
}

std::mutex& LogMutex() {
    static std::mutex mutex;
    return mutex;
}

std::mutex& WarningMutex() {
    static std::mutex mutex;
    return mutex;
}

std::uint64_t HardwareThreadCount() noexcept {
    static const std::uint64_t count = HardwareConcurrency();
    return count;
}

ThreadPool& GlobalThreadPool() {
    static ThreadPool pool(HardwareThreadCount());
    return pool;
}

std::atomic<std::uint64_t>& ThreadLimit() noexcept {
    static std::atomic<std::uint64_t> limit = HardwareThreadCount();
    return limit;
}

Pcg32& RandomGenerator() noexcept {
    static Pcg32 engine([] {
        std::random_device device("default");
        return static_cast<std::uint32_t>(device());
    }());
    return engine;
}

namespace {

struct RuntimeStartup {
    RuntimeStartup() {
        LogMutex();
        WarningMutex();
        LoggingOutput();
        WarningOutput();
        PendingLogs();
        PendingWarnings();
        HardwareThreadCount();
        GlobalThreadPool();
        ThreadLimit();
        RandomGenerator();
    }
};

const RuntimeStartup runtime_startup;

}  // namespace
}  // namespace detail
}  // namespace libvek
