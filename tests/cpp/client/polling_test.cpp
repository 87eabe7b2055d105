// The polling worker: results and errors, the process-wide SIGINT guard shared by overlapping
// calls, cooperative cancellation of waits, and outputs that throw while the worker runs.
#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "libvek/runtime/polling.hpp"
#include "libvek/runtime/runtime_state.hpp"

namespace {

using namespace std::chrono_literals;
using libvek::SigintGuard;

extern "C" void CountSigint(int);
std::atomic<int> previous_handler_calls{0};
extern "C" void CountSigint(int) { ++previous_handler_calls; }

TEST(Polling, ReturnsTheResultAndRethrows) {
    EXPECT_EQ(libvek::Polling([] { return 42; }), 42);
    EXPECT_THROW(libvek::Polling([]() -> int { throw std::invalid_argument("bad"); }), std::invalid_argument);
    EXPECT_EQ(SigintGuard::UseCount(), 0);
}

TEST(Polling, OneCtrlCInterruptsOverlappingCallsAndRestoresTheHandler) {
    std::signal(SIGINT, CountSigint);
    auto sleeper = [] { libvek::Polling([] { libvek::SleepFor(60s); }); };
    auto first = std::async(std::launch::async, sleeper);
    auto second = std::async(std::launch::async, sleeper);
    while (SigintGuard::UseCount() < 2) std::this_thread::sleep_for(1ms);
    const auto sent = std::chrono::steady_clock::now();
    std::raise(SIGINT);
    EXPECT_THROW(first.get(), libvek::KeyboardInterrupt);
    EXPECT_THROW(second.get(), libvek::KeyboardInterrupt);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);
    EXPECT_EQ(SigintGuard::UseCount(), 0);
    EXPECT_FALSE(SigintGuard::Interrupted());
    // The handler in place before the first call is back.
    std::raise(SIGINT);
    EXPECT_EQ(previous_handler_calls.load(), 1);
    std::signal(SIGINT, SIG_DFL);
}

// Work in the caller's memory that only its own stop call ends: Ctrl-C asks it to stop, on every
// slice until it listens, and throws only once the worker has finished with that memory.
TEST(PollingWithStop, CtrlCStopsTheWorkAndWaitsForIt) {
    std::atomic<bool> running = false;
    std::atomic<bool> stop = false;
    std::atomic<int> stop_calls = 0;
    bool worker_done = false;  // the caller's memory, written by the worker
    auto call = std::async(std::launch::async, [&] {
        libvek::PollingWithStop(
            [&] {
                running = true;
                // Deaf to the first two requests, as work that has not yet begun to listen.
                while (!stop || stop_calls < 3) std::this_thread::sleep_for(1ms);
                worker_done = true;
            },
            [&] {
                // A stop that fails is asked again on the next slice.
                if (++stop_calls == 1) throw std::runtime_error("not yet");
                stop = true;
            });
    });
    while (!running) std::this_thread::sleep_for(1ms);
    std::raise(SIGINT);
    EXPECT_THROW(call.get(), libvek::KeyboardInterrupt);
    EXPECT_TRUE(worker_done);
    EXPECT_GE(stop_calls.load(), 3);
    EXPECT_EQ(SigintGuard::UseCount(), 0);
    // Without Ctrl-C the stop function is never called and the result comes back.
    const int calls = stop_calls;
    EXPECT_EQ(libvek::PollingWithStop([] { return 7; }, [&] { ++stop_calls; }), 7);
    EXPECT_EQ(stop_calls.load(), calls);
}

// A library that takes SIGINT for itself while it works, as Gurobi does: its handler notes the
// interrupt and puts the default back; the work, which no stop call ends (a tuning run), ends
// early on the interrupt as if it had finished, and the library puts the saved handler back.
std::atomic<bool> library_interrupted{false};
extern "C" void LibrarySigint(int);
extern "C" void LibrarySigint(int) {
    library_interrupted = true;
    std::signal(SIGINT, SIG_DFL);
}

// Works until interrupted or `finished`; tells whether it was interrupted.
bool LibraryWork(std::atomic<bool>& installed, const std::atomic<bool>& finished) {
    library_interrupted = false;
    const auto saved = std::signal(SIGINT, LibrarySigint);
    installed = true;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!library_interrupted && !finished && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    std::signal(SIGINT, saved);
    return library_interrupted;
}

// Until the library's handler is in place and the polling call has put its own first (which
// takes SA_SIGINFO), for a second at most.
void WaitForHandlers(const std::atomic<bool>& installed) {
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    auto passed_on = [] {
        struct sigaction current {};
        sigaction(SIGINT, nullptr, &current);
        return (current.sa_flags & SA_SIGINFO) != 0;
    };
    while (!(installed && passed_on()) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
}

TEST(PollingWithStop, ALibraryThatTakesSigintForItselfStillEndsTheCallWithKeyboardInterrupt) {
    std::signal(SIGINT, CountSigint);
    std::atomic<bool> installed = false;
    std::atomic<bool> finished = false;
    auto call = std::async(std::launch::async, [&] {
        return libvek::PollingWithStop([&] { return LibraryWork(installed, finished); }, [] {});
    });
    WaitForHandlers(installed);
    const auto sent = std::chrono::steady_clock::now();
    std::raise(SIGINT);
    EXPECT_THROW(call.get(), libvek::KeyboardInterrupt);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);
    // The library stopped its work through its own handler.
    EXPECT_TRUE(library_interrupted.load());
    EXPECT_EQ(SigintGuard::UseCount(), 0);
    // Without Ctrl-C the work's result comes back, and the handler from before the call is back.
    installed = false;
    auto quiet = std::async(std::launch::async, [&] {
        return libvek::PollingWithStop([&] { return LibraryWork(installed, finished); }, [] {});
    });
    WaitForHandlers(installed);
    finished = true;
    EXPECT_FALSE(quiet.get());
    const int before = previous_handler_calls;
    std::raise(SIGINT);
    EXPECT_EQ(previous_handler_calls.load(), before + 1);
    std::signal(SIGINT, SIG_DFL);
}

// The Ctrl-C comes as soon as the library has put its handler in place, before any reclaim can
// have taken it over: the library's handler alone takes it, and the work, winding down for a
// while, puts the call's own handler back as it ends. The call still ends with KeyboardInterrupt.
TEST(PollingWithStop, ACtrlCThatOnlyTheLibrarysHandlerTookStillEndsTheCall) {
    std::signal(SIGINT, CountSigint);
    for (int run = 0; run < 10; ++run) {
        EXPECT_THROW(libvek::PollingWithStop(
                         [] {
                             library_interrupted = false;
                             const auto saved = std::signal(SIGINT, LibrarySigint);
                             std::raise(SIGINT);
                             std::this_thread::sleep_for(50ms);
                             std::signal(SIGINT, saved);
                         },
                         [] {}),
                     libvek::KeyboardInterrupt)
            << "run " << run;
        EXPECT_TRUE(library_interrupted.load());
        EXPECT_EQ(SigintGuard::UseCount(), 0);
    }
    // The handler from before the calls is back.
    const int before = previous_handler_calls;
    std::raise(SIGINT);
    EXPECT_EQ(previous_handler_calls.load(), before + 1);
    std::signal(SIGINT, SIG_DFL);
}

// A log output as Python's: it refuses messages on every thread but the caller's (they wait in the
// queue), and on the caller's thread it fails, as a raising logging filter does.
class FailingOutputOnTheCaller {
public:
    FailingOutputOnTheCaller() {
        libvek::SetLoggingOutput([caller = std::this_thread::get_id()](libvek::LogLevel, const std::string&) -> bool {
            if (std::this_thread::get_id() != caller) return false;
            throw std::runtime_error("output failed");
        });
    }
    ~FailingOutputOnTheCaller() { libvek::SetLoggingOutput(libvek::detail::DefaultLoggingOutput); }
};

// Marks the end of the worker's callable, however it ends.
struct EndMark {
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
    struct Guard {
        std::shared_ptr<std::atomic<bool>> ended;
        ~Guard() { *ended = true; }
    };
    Guard Start() const { return Guard{ended}; }
};

// An output that throws while the worker runs must not unwind past the running thread: the
// worker is cancelled and joined, then the output's error reaches the caller; the message that
// failed is gone.
TEST(Polling, AnOutputThatThrowsCancelsAndJoinsTheWorker) {
    FailingOutputOnTheCaller output;
    EndMark mark;
    const auto start = std::chrono::steady_clock::now();
    try {
        libvek::Polling([guard = mark.Start()] {
            libvek::Log(libvek::LogLevel::Warning, "from the worker");
            libvek::SleepFor(60s);
        });
        ADD_FAILURE() << "the output's error was not thrown";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "output failed");
    }
    EXPECT_TRUE(*mark.ended);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(SigintGuard::UseCount(), 0);
    EXPECT_TRUE(libvek::detail::PendingLogs().empty());
}

TEST(PollingWithStop, AnOutputThatThrowsStopsTheWorkAndWaitsForIt) {
    FailingOutputOnTheCaller output;
    std::atomic<bool> stop = false;
    bool worker_done = false;  // the caller's memory, written by the worker
    EXPECT_THROW(libvek::PollingWithStop(
                     [&] {
                         libvek::Log(libvek::LogLevel::Warning, "from the worker");
                         while (!stop) std::this_thread::sleep_for(1ms);
                         worker_done = true;
                     },
                     [&] { stop = true; }),
                 std::runtime_error);
    EXPECT_TRUE(worker_done);
    EXPECT_EQ(SigintGuard::UseCount(), 0);
}

// A Ctrl-C that the interpreter noted before the call began is thrown before any work starts.
TEST(Polling, APendingInterruptEndsTheCallBeforeItBegins) {
    libvek::SetPendingInterruptCheck([] { throw libvek::KeyboardInterrupt(); });
    bool ran = false;
    EXPECT_THROW(libvek::Polling([&ran] { ran = true; }), libvek::KeyboardInterrupt);
    libvek::SetPendingInterruptCheck(nullptr);
    EXPECT_FALSE(ran);
    EXPECT_EQ(SigintGuard::UseCount(), 0);
    EXPECT_EQ(libvek::Polling([] { return 1; }), 1);
}

TEST(Polling, KeyboardInterruptIsARuntimeErrorWithItsText) {
    const libvek::KeyboardInterrupt interrupt;
    const std::runtime_error& base = interrupt;
    EXPECT_STREQ(base.what(), "KeyboardInterrupt");
}

TEST(PollingCancellation, EndsAWaitAtOnce) {
    libvek::detail::PollingCancellation cancellation;
    auto waiter = std::async(std::launch::async, [&] {
        libvek::detail::PollingWorkerScope scope(&cancellation);
        libvek::SleepFor(60s);
    });
    std::this_thread::sleep_for(20ms);
    const auto sent = std::chrono::steady_clock::now();
    cancellation.Cancel();
    EXPECT_THROW(waiter.get(), libvek::detail::PollingCancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);
}

TEST(PollingCancellation, SleepWithoutAWorkerRunsItsTime) {
    const auto start = std::chrono::steady_clock::now();
    libvek::SleepFor(30ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

}  // namespace
