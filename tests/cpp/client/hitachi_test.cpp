// The Hitachi client's checks of a machine type that only C++ can set, its machine type's text
// forms, and the King's graphs shared through the graph cache by concurrent callers.
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "libvek/client/hitachi/client.hpp"
#include "libvek/poly/variable_allocator.hpp"

namespace {

using libvek::HitachiClient;
using Type = HitachiClient::Type;

TEST(HitachiClient, TypeTextForms) {
    EXPECT_EQ(fmt::format("{}", Type::Type3), "Type3");
    EXPECT_EQ(fmt::format("{:r}", Type::Type5), "Type.Type5");
    EXPECT_THROW((void)fmt::format(fmt::runtime("{:x}"), Type::Type4), fmt::format_error);
}

TEST(HitachiClient, EveryUseChecksTheMachineType) {
    HitachiClient client;
    client.parameters.type = static_cast<Type>(9);
    try {
        client.GetGraph();
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "type 9 is not supported.");
    }
    auto allocator = std::make_shared<libvek::VariableAllocator>();
    const libvek::IndexType s = allocator->NewVariable(libvek::VariableType::Ising);
    const libvek::Poly poly(allocator, libvek::Symbols::One(s));
    EXPECT_THROW(client.MakeRequest(poly, true), std::invalid_argument);
    libvek::HitachiClientResult answer;
    answer.type = static_cast<Type>(2);
    EXPECT_THROW(libvek::HitachiPhysicalSamples(answer, 4), std::invalid_argument);
}

TEST(HitachiClient, MachinesOfOneSideShareOneGraph) {
    HitachiClient three;
    three.parameters.type = Type::Type3;
    const HitachiClient four;
    EXPECT_EQ(three.GetGraph().nodes.data(), four.GetGraph().nodes.data());
}

TEST(HitachiClient, ConcurrentCallersBuildTheGraphOnce) {
    HitachiClient client;
    client.parameters.type = Type::Type5;
    std::vector<const std::uint32_t*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] { seen[i] = client.GetGraph().nodes.data(); });
    }
    for (auto& t : threads) t.join();
    for (const auto* nodes : seen) EXPECT_EQ(nodes, seen.front());
    EXPECT_EQ(client.GetGraph().edges.size(), 4u * 384 * 384 - 6 * 384 + 2);
}

}  // namespace
