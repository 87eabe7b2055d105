// Log and warn functions: default outputs, queueing of refused messages and their order.
#include "libvek/runtime/logging.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "libvek/runtime/runtime_state.hpp"
#include "libvek/runtime/thread_pool.hpp"

namespace {

// The return value tells whether the output accepted the message, not whether it was printed: Info
// and Debug return true although the captured text holds only the Warning and Critical lines.
TEST(Logging, DefaultOutputPrintsFromWarningUp) {
    testing::internal::CaptureStdout();
    EXPECT_TRUE(libvek::Log(libvek::LogLevel::Info, "quiet"));
    EXPECT_TRUE(libvek::Log(libvek::LogLevel::Debug, "quiet"));
    // The braces must come out unchanged, so the text is not taken as a format string.
    EXPECT_TRUE(libvek::Log(libvek::LogLevel::Warning, "heard {}"));
    EXPECT_TRUE(libvek::Log(libvek::LogLevel::Critical, "loud"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[WARNING]: heard {}\n[CRITICAL]: loud\n");
}

// Warnings go to stderr, where log messages go to stdout. A plain Warn has no category name to
// show and gets the prefix WARNING.
TEST(Logging, DefaultWarningOutputNamesTheCategory) {
    testing::internal::CaptureStderr();
    EXPECT_TRUE(libvek::WarnDeprecation("old"));
    EXPECT_TRUE(libvek::WarnFuture("soon"));
    EXPECT_TRUE(libvek::Warn("plain"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "DeprecationWarning: old\nFutureWarning: soon\nWARNING: plain\n");
}

// An output that refuses messages while closed, as the Python output does without the GIL.
struct GatedOutput {
    bool open = false;
    std::vector<std::pair<libvek::LogLevel, std::string>> seen;
};

TEST(Logging, RefusedMessagesWaitAndKeepTheirOrder) {
    GatedOutput gate;
    // The lambda holds a reference to the local gate, so the default output has to be put back
    // before the test returns.
    libvek::SetLoggingOutput([&](libvek::LogLevel level, const std::string& text) {
        if (!gate.open) return false;
        gate.seen.emplace_back(level, text);
        return true;
    });
    // Messages from a pool worker are refused and queued.
    libvek::detail::GlobalThreadPool().submit([] { return libvek::Log(libvek::LogLevel::Info, "from worker"); }).get();
    // get() above has waited for the worker, so its message is already queued and this one takes
    // second place.
    EXPECT_FALSE(libvek::Log(libvek::LogLevel::Error, "second"));
    EXPECT_EQ(libvek::detail::PendingLogs().size(), 2u);
    gate.open = true;
    // The two waiting messages are delivered before this one, giving worker, second, third.
    EXPECT_TRUE(libvek::Log(libvek::LogLevel::Warning, "third"));
    const std::vector<std::pair<libvek::LogLevel, std::string>> expected{
        {libvek::LogLevel::Info, "from worker"}, {libvek::LogLevel::Error, "second"}, {libvek::LogLevel::Warning, "third"}};
    EXPECT_EQ(gate.seen, expected);
    EXPECT_TRUE(libvek::detail::FlushQueuedOutput());
    libvek::SetLoggingOutput(libvek::detail::DefaultLoggingOutput);
}

TEST(Logging, FlushQueuedOutputDrainsBothQueues) {
    std::vector<std::string> logs, warnings;
    bool open = false;
    // While open is false, && stops before push_back and the message is refused unrecorded. Once
    // open, the comma operator turns the void push_back into true.
    libvek::SetLoggingOutput([&](libvek::LogLevel, const std::string& t) { return open && (logs.push_back(t), true); });
    libvek::SetWarningOutput([&](libvek::WarnCategory, const std::string& t) { return open && (warnings.push_back(t), true); });
    libvek::Log(libvek::LogLevel::Info, "a");
    libvek::Warn("b");
    // A refused flush returns false and keeps both messages, which the next flush delivers once
    // each.
    EXPECT_FALSE(libvek::detail::FlushQueuedOutput());
    open = true;
    EXPECT_TRUE(libvek::detail::FlushQueuedOutput());
    EXPECT_EQ(logs, std::vector<std::string>{"a"});
    EXPECT_EQ(warnings, std::vector<std::string>{"b"});
    libvek::SetLoggingOutput(libvek::detail::DefaultLoggingOutput);
    libvek::SetWarningOutput(libvek::detail::DefaultWarningOutput);
}

TEST(Logging, ThrowingOutputDoesNotQueueTheMessage) {
    // An exception differs from a refusal: it reaches the caller of Log, and the message is not
    // kept for a later attempt.
    libvek::SetLoggingOutput([](libvek::LogLevel, const std::string&) -> bool { throw std::runtime_error("boom"); });
    EXPECT_THROW(libvek::Log(libvek::LogLevel::Info, "x"), std::runtime_error);
    EXPECT_TRUE(libvek::detail::PendingLogs().empty());
    libvek::SetLoggingOutput(libvek::detail::DefaultLoggingOutput);
}

}  // namespace
