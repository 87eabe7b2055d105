// The process-wide objects of the runtime, made in a fixed order when the library is loaded:
// outputs, pending queues, the hardware thread count, the worker pool, the thread limit and the
// random generator. Each lives in a function-local static so that every translation unit sees
// one instance; the start-up object at the bottom makes them in this order, and the process
// destroys them in the reverse one. It also prepares them for fork(). The setters of the thread
// limit and the random seed follow.
#include <atomic>
#include <deque>
#include <mutex>
#include <new>
#include <random>
#include <system_error>
#include <utility>

#include <pthread.h>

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

OutputTurn& LogTurn() {
    static OutputTurn turn;
    return turn;
}

OutputTurn& WarningTurn() {
    static OutputTurn turn;
    return turn;
}

}  // namespace detail

std::uint64_t HardwareThreadCount() noexcept {
    static const std::uint64_t count = detail::HardwareConcurrency();
    return count;
}

namespace detail {
namespace {

// Holds the global pool. A forked child inherits the pool's memory but none of its threads, and
// its mutex and condition variables may have been in use by threads it does not have: the child
// forgets that pool without touching it (its memory is left as it is) and starts a new one of
// the same size on first use. The pool alive at process exit is destroyed then.
class GlobalPoolSlot {
public:
    explicit GlobalPoolSlot(std::uint64_t thread_count) : pool_(new ThreadPool(thread_count)) {}
    ~GlobalPoolSlot() { delete pool_.load(std::memory_order_acquire); }
    GlobalPoolSlot(const GlobalPoolSlot&) = delete;
    GlobalPoolSlot& operator=(const GlobalPoolSlot&) = delete;

    ThreadPool& get() {
        if (ThreadPool* pool = pool_.load(std::memory_order_acquire)) [[likely]] return *pool;
        return restart();
    }

    const ThreadPool* running() const noexcept { return pool_.load(std::memory_order_acquire); }

    // In the child of fork(), where only the forking thread exists.
    void forget_after_fork() noexcept {
        if (ThreadPool* inherited = pool_.exchange(nullptr)) restart_size_ = inherited->thread_count();
        ::new (static_cast<void*>(&restart_mutex_)) std::mutex();
    }

private:
    ThreadPool& restart() {
        std::lock_guard lock(restart_mutex_);
        ThreadPool* pool = pool_.load(std::memory_order_acquire);
        if (pool == nullptr) {
            pool = new ThreadPool(restart_size_);
            pool_.store(pool, std::memory_order_release);
        }
        return *pool;
    }

    std::atomic<ThreadPool*> pool_;
    std::uint64_t restart_size_ = 0;
    std::mutex restart_mutex_;
};

GlobalPoolSlot& PoolSlot() {
    static GlobalPoolSlot slot(HardwareThreadCount());
    return slot;
}

}  // namespace

const ThreadPool* RunningGlobalThreadPool() noexcept { return PoolSlot().running(); }

}  // namespace detail

ThreadPool& GlobalThreadPool() { return detail::PoolSlot().get(); }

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

namespace detail {
namespace {

// fork() copies only the calling thread: the runtime's queues must be whole when it happens, and
// the child needs its own workers.
void PrepareFork() noexcept { PrepareOutputForFork(); }
void ResumeParentAfterFork() noexcept { ResumeOutputAfterFork(false); }
void ResumeChildAfterFork() noexcept {
    ResumeOutputAfterFork(true);
    PoolSlot().forget_after_fork();
}

struct RuntimeStartup {
    RuntimeStartup() {
        LogMutex();
        WarningMutex();
        LogTurn();
        WarningTurn();
        LoggingOutput();
        WarningOutput();
        PendingLogs();
        PendingWarnings();
        HardwareThreadCount();
        GlobalThreadPool();
        ThreadLimit();
        RandomGenerator();
        if (const int error = pthread_atfork(PrepareFork, ResumeParentAfterFork, ResumeChildAfterFork); error != 0) {
            throw std::system_error(error, std::generic_category(), "pthread_atfork");
        }
    }
};

const RuntimeStartup runtime_startup;

}  // namespace
}  // namespace detail

void SetNumThreads(std::uint32_t num_threads) {
    const std::uint64_t hardware = HardwareThreadCount();
    const std::uint64_t limit = (num_threads >= 1 && num_threads <= hardware) ? num_threads : hardware;
    ThreadLimit().store(limit, std::memory_order_relaxed);
    GlobalThreadPool().reset(limit);
}

void SetSeed(std::uint32_t seed) { RandomGenerator().seed(seed); }

}  // namespace libvek
