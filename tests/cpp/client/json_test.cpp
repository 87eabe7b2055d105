// The JSON writer's chunked output and the text-form formatter.
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "libvek/client/json.hpp"
#include "libvek/client/text_form.hpp"

namespace {

struct Record {
    std::string token;
    std::string proxy;
};

libvek::json::writer::value ToJson(const Record& r) {
    libvek::json::writer::value root = libvek::json::writer::value::make_object();
    root.add("token", r.token);
    root.add("proxy", r.proxy);
    return root;
}

enum class JobStatus : std::uint32_t { Waiting = 1, Completed = 4 };

}  // namespace

template <>
struct fmt::formatter<Record> : libvek::JsonTextFormatter<Record> {};

template <>
struct libvek::json::enum_traits<JobStatus> {
    static constexpr std::string_view name = "JobStatus";
    static constexpr std::array members = {std::pair{std::string_view("Waiting"), JobStatus::Waiting},
                                           std::pair{std::string_view("Completed"), JobStatus::Completed}};
};
template <>
struct fmt::formatter<JobStatus> : libvek::EnumTextFormatter<JobStatus> {};

namespace {

TEST(JsonWriter, ChunksJoinInOrder) {
    for (std::uint64_t chunks : {1, 2, 7, 16}) {
        const libvek::json::json_string text = libvek::json::writer::write_chunked(100000, chunks, 8, [](std::uint64_t b, std::uint64_t e, auto& out) {
            for (std::uint64_t i = b; i < e; ++i) {
                if (i != 0) out.put(',');
                out.put_uint(i);
            }
        });
        std::string expected;
        for (int i = 0; i < 100000; ++i) expected += (i ? "," : "") + std::to_string(i);
        EXPECT_EQ(text.view(), expected) << chunks;
    }
}

TEST(JsonWriter, RawTextIsCopiedAsItStands) {
    libvek::json::writer::value root = libvek::json::writer::value::make_object();
    root.add("terms", libvek::json::writer::raw_json{libvek::json::json_string(std::string("[[1.0,2]]"))});
    root.add("n", 3u);
    EXPECT_EQ(libvek::json::writer::write(root).view(), R"({"terms":[[1.0,2]],"n":3})");
}

TEST(JsonTextFormatter, MasksAndFormats) {
    const Record r{"secret", "http://u:p@proxy:1"};
    EXPECT_EQ(fmt::format("{}", r), R"({"token":"***","proxy":"http://u:***@proxy:1"})");
    EXPECT_EQ(fmt::format("{:p}", r), "{\n    \"token\": \"***\",\n    \"proxy\": \"http://u:***@proxy:1\"\n}");
    EXPECT_THROW((void)fmt::format(fmt::runtime("{:x}"), r), fmt::format_error);
}

TEST(EnumTextFormatter, NamesAndReprs) {
    EXPECT_EQ(fmt::format("{}", JobStatus::Completed), "Completed");
    EXPECT_EQ(fmt::format("{:r}", JobStatus::Waiting), "JobStatus.Waiting");
    EXPECT_EQ(fmt::format("{}", static_cast<JobStatus>(9)), "");
    EXPECT_THROW((void)fmt::format(fmt::runtime("{:p}"), JobStatus::Waiting), fmt::format_error);
}

}  // namespace
