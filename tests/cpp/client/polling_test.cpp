// The polling worker: results and errors, the process-wide SIGINT guard shared by overlapping
// calls, and cooperative cancellation of waits.
#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "libvek/client/polling.hpp"

namespace {

using namespace std::chrono_literals;
using libvek::detail::SigintGuard;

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
    auto sleeper = [] { libvek::Polling([] { libvek::detail::SleepFor(60s); }); };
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

TEST(Polling, KeyboardInterruptIsARuntimeErrorWithItsText) {
    const libvek::KeyboardInterrupt interrupt;
    const std::runtime_error& base = interrupt;
    EXPECT_STREQ(base.what(), "KeyboardInterrupt");
}

TEST(PollingCancellation, EndsAWaitAtOnce) {
    libvek::detail::PollingCancellation cancellation;
    auto waiter = std::async(std::launch::async, [&] {
        libvek::detail::PollingWorkerScope scope(&cancellation);
        libvek::detail::SleepFor(60s);
    });
    std::this_thread::sleep_for(20ms);
    const auto sent = std::chrono::steady_clock::now();
    cancellation.Cancel();
    EXPECT_THROW(waiter.get(), libvek::detail::PollingCancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);
}

TEST(PollingCancellation, SleepWithoutAWorkerRunsItsTime) {
    const auto start = std::chrono::steady_clock::now();
    libvek::detail::SleepFor(30ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

}  // namespace
