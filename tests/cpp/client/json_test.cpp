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

yyjson::writer::value ToJson(const Record& r) {
    yyjson::writer::value root = yyjson::writer::value::make_object();
    root.add("token", r.token);
    root.add("proxy", r.proxy);
    return root;
}

}  // namespace

template <>
struct fmt::formatter<Record> : libvek::detail::JsonTextFormatter<Record> {};

namespace {

TEST(JsonWriter, ChunksJoinInOrder) {
    for (std::uint64_t chunks : {1, 2, 7, 16}) {
        const yyjson::json_string text = yyjson::writer::write_chunked(100000, chunks, 8, [](std::uint64_t b, std::uint64_t e, auto& out) {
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
    yyjson::writer::value root = yyjson::writer::value::make_object();
    root.add("terms", yyjson::writer::raw_json{yyjson::json_string(std::string("[[1.0,2]]"))});
    root.add("n", 3u);
    EXPECT_EQ(yyjson::writer::write(root).view(), R"({"terms":[[1.0,2]],"n":3})");
}

TEST(JsonTextFormatter, MasksAndFormats) {
    const Record r{"secret", "http://u:p@proxy:1"};
    EXPECT_EQ(fmt::format("{}", r), R"({"token":"***","proxy":"http://u:***@proxy:1"})");
    EXPECT_EQ(fmt::format("{:p}", r), "{\n    \"token\": \"***\",\n    \"proxy\": \"http://u:***@proxy:1\"\n}");
    EXPECT_THROW((void)fmt::format(fmt::runtime("{:x}"), r), fmt::format_error);
}

}  // namespace
