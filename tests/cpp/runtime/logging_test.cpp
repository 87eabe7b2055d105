// Log and warn functions: default outputs, queueing of refused messages and their order.
#include "libvek/runtime/logging.hpp"

#include <algorithm>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "libvek/runtime/runtime_state.hpp"
#include "libvek/runtime/thread_pool.hpp"

namespace {

// Info and Debug print nothing yet still return true: the default output accepts them, so they
// don't pile up in the queue. The braces in "heard {}" come out unchanged, which shows that the
// text is not treated as a format string.
TEST(Logging, DefaultOutputPrintsFromWarningUp) {
    testing::internal::CaptureStdout();
    EXPECT_TRUE(libvek::Log(libvek::LogLevel::Info, "quiet"));
    EXPECT_TRUE(libvek::Log(libvek::LogLevel::Debug, "quiet"));
    EXPECT_TRUE(libvek::Log(libvek::LogLevel::Warning, "heard {}"));
    EXPECT_TRUE(libvek::Log(libvek::LogLevel::Critical, "loud"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[WARNING]: heard {}\n[CRITICAL]: loud\n");
}

TEST(Logging, DefaultWarningOutputNamesTheCategory) {
    testing::internal::CaptureStderr();
    EXPECT_TRUE(libvek::WarnDeprecation("old"));
    EXPECT_TRUE(libvek::WarnFuture("soon"));
    EXPECT_TRUE(libvek::Warn("plain"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "DeprecationWarning: old\nFutureWarning: soon\nWARNING: plain\n");
}

// An output that refuses messages while closed, as the Python output does without the GIL.
struct GatedOutput {
    // While this is false the output returns false, which leaves the message in the queue instead
    // of losing it.
    bool open = false;
    std::vector<std::pair<libvek::LogLevel, std::string>> seen;
};

TEST(Logging, RefusedMessagesWaitAndKeepTheirOrder) {
    GatedOutput gate;
    libvek::SetLoggingOutput([&](libvek::LogLevel level, const std::string& text) {
        if (!gate.open) return false;
        gate.seen.emplace_back(level, text);
        return true;
    });
    // Messages from a pool worker are refused and queued.
    libvek::GlobalThreadPool().submit([] { return libvek::Log(libvek::LogLevel::Info, "from worker"); }).get();
    // The get() on the worker's future has already returned, so "from worker" is in the queue
    // before this message and the expected order is fixed.
    EXPECT_FALSE(libvek::Log(libvek::LogLevel::Error, "second"));
    EXPECT_EQ(libvek::detail::PendingLogs().size(), 2u);
    gate.open = true;
    // Opening the gate emits nothing by itself. This call first offers the two waiting messages,
    // oldest first, and then its own, so "third" arrives last and the result is true.
    EXPECT_TRUE(libvek::Log(libvek::LogLevel::Warning, "third"));
    const std::vector<std::pair<libvek::LogLevel, std::string>> expected{
        {libvek::LogLevel::Info, "from worker"}, {libvek::LogLevel::Error, "second"}, {libvek::LogLevel::Warning, "third"}};
    EXPECT_EQ(gate.seen, expected);
    // With nothing left in the queues, a flush reports success.
    EXPECT_TRUE(libvek::FlushQueuedOutput());
    // The installed lambda refers to the local gate, so it has to be replaced before the test
    // returns.
    libvek::SetLoggingOutput(libvek::detail::DefaultLoggingOutput);
}

TEST(Logging, FlushQueuedOutputDrainsBothQueues) {
    std::vector<std::string> logs, warnings;
    bool open = false;
    // The short circuit refuses without recording anything while closed. Once open, the comma
    // expression records the text and yields true, so a message counts as accepted exactly when it
    // was stored.
    libvek::SetLoggingOutput([&](libvek::LogLevel, const std::string& t) { return open && (logs.push_back(t), true); });
    libvek::SetWarningOutput([&](libvek::WarnCategory, const std::string& t) { return open && (warnings.push_back(t), true); });
    libvek::Log(libvek::LogLevel::Info, "a");
    libvek::Warn("b");
    // Both outputs refuse here, so the flush returns false and keeps both messages for the second
    // flush below.
    EXPECT_FALSE(libvek::FlushQueuedOutput());
    open = true;
    EXPECT_TRUE(libvek::FlushQueuedOutput());
    EXPECT_EQ(logs, std::vector<std::string>{"a"});
    EXPECT_EQ(warnings, std::vector<std::string>{"b"});
    libvek::SetLoggingOutput(libvek::detail::DefaultLoggingOutput);
    libvek::SetWarningOutput(libvek::detail::DefaultWarningOutput);
}

TEST(Logging, ThrowingOutputDoesNotQueueTheMessage) {
    // The explicit return type is needed because a body that only throws would otherwise be
    // deduced as returning void.
    libvek::SetLoggingOutput([](libvek::LogLevel, const std::string&) -> bool { throw std::runtime_error("boom"); });
    // The exception passes through Log to its caller. This differs from a refusal, which returns
    // false and keeps the message.
    EXPECT_THROW(libvek::Log(libvek::LogLevel::Info, "x"), std::runtime_error);
    EXPECT_TRUE(libvek::detail::PendingLogs().empty());
    libvek::SetLoggingOutput(libvek::detail::DefaultLoggingOutput);
}

// Restores the default outputs when a test ends.
struct DefaultOutputsAfterwards {
    // Runs on every way out of a test, including an early return from a failed ASSERT. The guard
    // must not be destroyed inside an output, since replacing an output while it runs throws and a
    // destructor can't let that escape.
    ~DefaultOutputsAfterwards() {
        libvek::SetLoggingOutput(libvek::detail::DefaultLoggingOutput);
        libvek::SetWarningOutput(libvek::detail::DefaultWarningOutput);
    }
};

TEST(Logging, OutputThatLogsAgainEmitsTheNestedMessageNext) {
    DefaultOutputsAfterwards restore;
    std::vector<std::string> seen;
    // Starts as true so that the later check for false proves the nested call really ran and
    // reported its message as not emitted.
    bool nested_result = true;
    libvek::SetLoggingOutput([&](libvek::LogLevel, const std::string& text) {
        seen.push_back(text);
        if (text == "outer") {
            nested_result = libvek::Log(libvek::LogLevel::Info, "inner");
            // Not emitted yet: it comes out after this call, before the outer Log returns.
            EXPECT_EQ(seen, std::vector<std::string>{"outer"});
            // A flush from inside the running output can't emit "inner" either, so it reports
            // false instead of calling the output recursively.
            EXPECT_FALSE(libvek::FlushQueuedOutput());
            EXPECT_THROW(libvek::SetLoggingOutput(libvek::detail::DefaultLoggingOutput), std::logic_error);
        }
        return true;
    });
    // The result speaks for "outer" alone, which its output accepted. Before returning, the same
    // call also emits the queued "inner".
    EXPECT_TRUE(libvek::Log(libvek::LogLevel::Info, "outer"));
    EXPECT_FALSE(nested_result);
    EXPECT_EQ(seen, (std::vector<std::string>{"outer", "inner"}));
    EXPECT_TRUE(libvek::detail::PendingLogs().empty());
}

TEST(Logging, OutputsOfTheTwoKindsNestOnOneThread) {
    DefaultOutputsAfterwards restore;
    std::vector<std::string> seen;
    libvek::SetLoggingOutput([&](libvek::LogLevel, const std::string& text) {
        seen.push_back("log " + text);
        // The warning output is not running yet, so this message is emitted at once, even though a
        // logging output is active on the same thread.
        if (text == "first") EXPECT_TRUE(libvek::Warn("second"));
        return true;
    });
    libvek::SetWarningOutput([&](libvek::WarnCategory, const std::string& text) {
        seen.push_back("warn " + text);
        // The logging output is still busy with "first" further up the stack, so "third" is queued
        // and the outermost Log emits it once that output has returned.
        if (text == "second") EXPECT_FALSE(libvek::Log(libvek::LogLevel::Info, "third"));
        return true;
    });
    EXPECT_TRUE(libvek::Log(libvek::LogLevel::Info, "first"));
    EXPECT_EQ(seen, (std::vector<std::string>{"log first", "warn second", "log third"}));
}

// A queued message whose output throws is dropped: offered again, it would fail every later call.
TEST(Logging, ThrowingNestedMessageIsDropped) {
    DefaultOutputsAfterwards restore;
    std::vector<std::string> seen;
    libvek::SetLoggingOutput([&](libvek::LogLevel, const std::string& text) -> bool {
        if (text == "bad") {
            // Recorded before the throw so that each offer of "bad" leaves a trace; a second offer
            // would show up as another entry.
            seen.push_back("refused bad");
            throw std::runtime_error("boom");
        }
        seen.push_back(text);
        if (text == "outer") libvek::Log(libvek::LogLevel::Info, "bad");
        return true;
    });
    // "outer" itself was accepted. The exception comes from "bad", which this same call takes from
    // the queue afterwards.
    EXPECT_THROW(libvek::Log(libvek::LogLevel::Info, "outer"), std::runtime_error);
    EXPECT_TRUE(libvek::detail::PendingLogs().empty());
    EXPECT_TRUE(libvek::Log(libvek::LogLevel::Info, "later"));
    EXPECT_EQ(seen, (std::vector<std::string>{"outer", "refused bad", "later"}));
}

// The flush drops the message that failed and stops there; the messages behind it stay queued,
// in order, for the next flush.
TEST(Logging, FlushDropsTheMessageThatFailedAndKeepsTheRest) {
    DefaultOutputsAfterwards restore;
    std::vector<std::string> seen;
    bool open = false;
    libvek::SetLoggingOutput([&](libvek::LogLevel, const std::string& text) -> bool {
        if (!open) return false;
        if (text == "bad") throw std::runtime_error("boom");
        seen.push_back(text);
        return true;
    });
    for (const char* text : {"first", "bad", "third", "fourth"}) EXPECT_FALSE(libvek::Log(libvek::LogLevel::Info, text));
    open = true;
    // "first" is emitted, then "bad" throws and ends the flush, so "third" has not been offered
    // yet.
    EXPECT_THROW(libvek::FlushQueuedOutput(), std::runtime_error);
    EXPECT_EQ(seen, std::vector<std::string>{"first"});
    // Of the four queued messages one was emitted and one dropped, which leaves "third" and
    // "fourth".
    EXPECT_EQ(libvek::detail::PendingLogs().size(), 2u);
    EXPECT_TRUE(libvek::FlushQueuedOutput());
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "third", "fourth"}));
}

// Two threads, each inside an output of one kind, each offering a message of the other kind:
// neither waits for the other, and every message comes out.
TEST(Logging, ThreadsInsideOutputsOfEachKindDoNotWaitForEachOther) {
    DefaultOutputsAfterwards restore;
    // Holds each thread inside its output until the other is inside too, so both nested calls
    // happen while the other kind of output is in use.
    std::latch both_inside(2);
    std::mutex seen_mutex;
    std::vector<std::string> seen;
    // The two outputs run on different threads at the same time, so the shared vector needs its
    // own lock.
    const auto record = [&](std::string text) {
        std::lock_guard lock(seen_mutex);
        seen.push_back(std::move(text));
    };
    libvek::SetLoggingOutput([&](libvek::LogLevel, const std::string& text) {
        record("log " + text);
        // Only the two outermost messages may reach the latch, which counts two arrivals. Nested
        // messages pass through the same outputs and must skip it.
        if (text == "from a") {
            both_inside.arrive_and_wait();
            libvek::Warn("nested in a");
        }
        return true;
    });
    libvek::SetWarningOutput([&](libvek::WarnCategory, const std::string& text) {
        record("warn " + text);
        if (text == "from b") {
            both_inside.arrive_and_wait();
            libvek::Log(libvek::LogLevel::Info, "nested in b");
        }
        return true;
    });
    std::thread a([] { libvek::Log(libvek::LogLevel::Info, "from a"); });
    std::thread b([] { libvek::Warn("from b"); });
    a.join();
    b.join();
    // How the threads interleave is not fixed, so the entries are compared in sorted order. Both
    // threads are joined by now, so no lock is needed.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"log from a", "log nested in b", "warn from b", "warn nested in a"}));
    EXPECT_TRUE(libvek::detail::PendingLogs().empty());
    EXPECT_TRUE(libvek::detail::PendingWarnings().empty());
}

// An output that waits for pool tasks which log: the tasks, which the installed wait does not
// let wait, queue their messages, and the output's caller emits them when the output returns.
TEST(Logging, PoolTasksLoggingInsideAnOutputDoNotWaitForIt) {
    DefaultOutputsAfterwards restore;
    // Returning false without calling block tells the waiting code that the wait did not take
    // place; that is the answer for pool workers. Other threads block as usual.
    libvek::SetBlockingWait([](void (*block)(void*), void* context) {
        if (libvek::detail::IsPoolWorker()) return false;
        block(context);
        return true;
    });
    std::vector<std::string> seen;
    libvek::SetLoggingOutput([&](libvek::LogLevel, const std::string& text) {
        seen.push_back(text);
        if (text == "outer") {
            // Four indices in four chunks give each task one index, so begin runs from 0 to 3 and
            // names the task.
            auto futures = libvek::GlobalThreadPool().submit_chunks(0, 4, [](int begin, int) {
                return libvek::Log(libvek::LogLevel::Info, "task " + std::to_string(begin));
            }, 4);
            // The output waits here for the tasks. If a task in turn waited for this output to
            // finish, neither could go on; instead each Log returns false and leaves its message
            // queued.
            for (auto& future : futures) EXPECT_FALSE(future.get());
        }
        return true;
    });
    EXPECT_TRUE(libvek::Log(libvek::LogLevel::Info, "outer"));
    libvek::SetBlockingWait(nullptr);
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen.front(), "outer");
    // The tasks queue their messages in no fixed order, so everything behind "outer" is sorted
    // before comparing.
    std::sort(seen.begin() + 1, seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"outer", "task 0", "task 1", "task 2", "task 3"}));
}

}  // namespace
