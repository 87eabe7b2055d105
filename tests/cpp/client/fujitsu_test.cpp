// The Digital Annealer client's internals that Python reaches only indirectly: ids as one path
// segment, and one-hot group detection by several request builders at once on shared
// constraints (as parallel solves do).
#include <latch>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../poly_test_support.hpp"
#include "libvek/client/fujitsu/client.hpp"
#include "libvek/client/fujitsu/one_hot_groups.hpp"
#include "libvek/client/url.hpp"
#include "libvek/constraint/builders.hpp"

namespace {

using libvek::Constraint;
using libvek::IndexType;
using libvek::Poly;
using libvek::VariableAllocator;
using libvek::VariableType;
using poly_test::MakePoly;

TEST(PercentEncodePathSegment, KeepsOnlyUnreservedCharacters) {
    using libvek::PercentEncodePathSegment;
    EXPECT_EQ(PercentEncodePathSegment("job-1_a.b~C9"), "job-1_a.b~C9");
    // The percent sign is encoded as well. Otherwise an id that already holds text like "%2F"
    // would be read as a slash after decoding.
    EXPECT_EQ(PercentEncodePathSegment("a/b?c#d e%"), "a%2Fb%3Fc%23d%20e%25");
    EXPECT_EQ(PercentEncodePathSegment("../x"), "..%2Fx");
    // Dots are unreserved, yet a segment that is exactly "." or ".." is removed when a URL is
    // normalised, so these two are encoded whole. In "../x" the encoded slash already makes the
    // segment an ordinary one, and its dots stay.
    EXPECT_EQ(PercentEncodePathSegment(".."), "%2E%2E");
    EXPECT_EQ(PercentEncodePathSegment("."), "%2E");
    EXPECT_EQ(PercentEncodePathSegment("..."), "...");
    // Encoding works byte by byte with upper-case hex digits, so the two UTF-8 bytes of one letter
    // give two escapes.
    EXPECT_EQ(PercentEncodePathSegment("\xc3\xa9\n"), "%C3%A9%0A");
    EXPECT_EQ(PercentEncodePathSegment(""), "");
}

TEST(FujitsuRequestPath, TypeIdAndJobIdStayInTheirSegment) {
    libvek::detail::FujitsuConnection connection{"https://da.example", std::nullopt, "k", "a/b", "v4"};
    EXPECT_EQ(connection.RequestPath("/async/jobs"), "/v1/a%2Fb/async/jobs");
    EXPECT_EQ(connection.HealthCheckPath(), "/v1/a%2Fb/healthcheck");
    // Without a type id the path starts with the version "v4" in place of "/v1/" and the type id.
    connection.type_id.reset();
    EXPECT_EQ(connection.JobResultPath("../jobs?x"), "/v4/async/jobs/result/..%2Fjobs%3Fx");
}

TEST(FujitsuOneHotGroups, SharedConstraintsFromSeveralThreads) {
    auto allocator = std::make_shared<VariableAllocator>();
    const double inf = std::numeric_limits<double>::infinity();
    for (int i = 0; i < 64; ++i) allocator->AddVariable(VariableType::Binary, -inf, inf);
    // Eight by eight: rows and columns of one two-way block.
    std::vector<std::shared_ptr<Constraint>> constraints;
    for (IndexType row = 0; row < 8; ++row) {
        std::vector<poly_test::TermEntry> terms;
        // Row 2 covers the indices 16 to 23. Column 2 below covers 2, 10, 18 and so on up to 58,
        // so a row and a column share exactly one variable.
        for (IndexType k = 0; k < 8; ++k) terms.push_back({{row * 8 + k}, 1.0});
        constraints.push_back(std::make_shared<Constraint>(libvek::EqualTo(MakePoly(allocator, terms), 1.0, "")));
    }
    for (IndexType column = 0; column < 8; ++column) {
        std::vector<poly_test::TermEntry> terms;
        for (IndexType k = 0; k < 8; ++k) terms.push_back({{k * 8 + column}, 1.0});
        constraints.push_back(std::make_shared<Constraint>(libvek::EqualTo(MakePoly(allocator, terms), 1.0, "")));
    }
    constexpr int kThreads = 8;
    // The latch holds the threads until the last one has arrived, so that their calls overlap on
    // the shared constraints.
    std::latch start(kThreads);
    std::vector<libvek::OneHotGroups> found(kThreads);
    std::vector<std::thread> builders;
    for (int t = 0; t < kThreads; ++t) {
        // The index t is captured by value because the loop goes on changing it. Each thread
        // writes just its own element of found, which was sized beforehand, so no lock is needed.
        builders.emplace_back([&, t] {
            start.arrive_and_wait();
            found[t] = libvek::FindOneHotGroups(constraints, t % 2 == 0, true);
        });
    }
    for (auto& builder : builders) builder.join();
    for (const auto& groups : found) {
        // One block of 64 variables uses up the 8 row and 8 column constraints, hence 16 excluded.
        // The result must not depend on the flag that alternates between threads.
        EXPECT_EQ(groups.two_way, std::vector<std::uint32_t>{64});
        EXPECT_TRUE(groups.one_way.empty());
        EXPECT_EQ(groups.excluded.size(), 16u);
    }
}

}  // namespace
