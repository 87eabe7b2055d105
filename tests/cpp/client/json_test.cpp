// The JSON writer's chunked output and the text-form formatter.
#include <cmath>
#include <limits>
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

TEST(JsonWriter, NonFiniteRealsFailUnlessAllowed) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    const libvek::json::writer::value root(libvek::json::writer::array{1.5, inf, -inf, std::nan(""), -0.0});
    using libvek::json::writer::write_flag;
    EXPECT_THROW((void)libvek::json::writer::write(root), libvek::json::write_error);
    EXPECT_THROW((void)libvek::json::writer::write(root, write_flag::pretty), libvek::json::write_error);
    EXPECT_EQ(libvek::json::writer::write(root, write_flag::allow_inf_and_nan).view(), "[1.5,Infinity,-Infinity,NaN,-0.0]");
    EXPECT_EQ(libvek::json::writer::write(root, write_flag::allow_inf_and_nan | write_flag::pretty).view(),
              "[\n    1.5,\n    Infinity,\n    -Infinity,\n    NaN,\n    -0.0\n]");
    // A real that must be finite fails as it is made, whatever the text is written with later.
    EXPECT_EQ(libvek::json::writer::write(libvek::json::writer::finite_real(2.0)).view(), "2.0");
    for (const double x : {inf, -inf, std::nan("")}) {
        try {
            (void)libvek::json::writer::finite_real(x);
            ADD_FAILURE() << x;
        } catch (const libvek::json::write_error& error) {
            EXPECT_STREQ(error.what(), "write JSON error: nan or inf number is not allowed");
        }
    }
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
