// Graph embedding internals without Python: the built-in table's storage, the owning graph record
// and the cache that moves it, the dispatch on King's graphs, the King's clique layout and the
// majority vote that maps a physical sample back through the chains.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../graph_test_support.hpp"
#include "libvek/embedding/builtin_solver_graphs.hpp"
#include "libvek/embedding/clique_embedding.hpp"
#include "libvek/embedding/embed_graph.hpp"
#include "libvek/embedding/physical_graph.hpp"
#include "libvek/embedding/unembed.hpp"

namespace {

using libvek::Edge;
using libvek::EmbeddingMethod;
using libvek::GraphType;
using libvek::PhysicalGraph;
using libvek::PhysicalGraphView;

std::uint64_t Total(const libvek::Chains& chains) {
    std::uint64_t total = 0;
    // Adds up the chain lengths, so a node that occurred in two chains would count twice.
    for (const auto& chain : chains) total += chain.size();
    return total;
}

TEST(BuiltinSolverGraphs, ViewsPointAtTheStaticArrays) {
    const auto& table = libvek::detail::BuiltinSolverGraphs();
    ASSERT_EQ(table.size(), 3u);
    const auto view = libvek::FindBuiltinSolverGraph("Advantage_system6;graph_id=01dae5a273");
    ASSERT_TRUE(view.has_value());
    // Copying a view copies the pointers and sizes, not the arrays, which is why the data
    // addresses below must match.
    const PhysicalGraphView copy = *view;
    EXPECT_EQ(copy.type, GraphType::Pegasus);
    EXPECT_EQ(copy.nodes.data(), view->nodes.data());
    EXPECT_EQ(copy.edges.data(), view->edges.data());
    EXPECT_EQ(copy.adjacency.data(), view->adjacency.data());
    EXPECT_EQ(view->adjacency.size(), 5760u);
    // A null data pointer means an empty list, so a reader has to go by the size before touching
    // an element.
    EXPECT_EQ(view->adjacency[0].data(), nullptr);
    // The key must match in full; the part before the semicolon finds nothing.
    EXPECT_FALSE(libvek::FindBuiltinSolverGraph("Advantage_system6").has_value());
}

TEST(PhysicalGraph, FromEdgesBuildsSortedAdjacency) {
    // The edge list holds a reversed pair, a duplicate in the other direction and a self-loop. Id
    // 2 lies within the id count of 4 but is not among the nodes.
    const PhysicalGraph graph = PhysicalGraph::FromEdges(GraphType::Unknown, {}, 4, {0, 1, 3}, {{3, 0}, {0, 1}, {1, 0}, {1, 1}});
    const PhysicalGraphView view = graph.View();
    // Adjacency is indexed by id, so the absent id 2 keeps an empty slot and the later ids stay in
    // place.
    ASSERT_EQ(view.adjacency.size(), 4u);
    EXPECT_EQ(std::vector<std::uint32_t>(view.adjacency[0].begin(), view.adjacency[0].end()),
              (std::vector<std::uint32_t>{1, 3}));
    // Node 1 keeps only neighbour 0: the duplicate is merged and the self-loop dropped.
    EXPECT_EQ(view.adjacency[1].size(), 1u);
    EXPECT_TRUE(view.adjacency[2].empty());
    // With an id count of 2 the largest valid id is 1, so the endpoint 2 is refused.
    EXPECT_THROW(PhysicalGraph::FromEdges(GraphType::Unknown, {}, 2, {0}, {{0, 2}}), std::out_of_range);
}

TEST(PhysicalGraphCache, ViewsSurviveTheCacheGrowing) {
    const PhysicalGraphView first = libvek::CacheGraph("cache test 0", graph_test::KingsGraph(3, 3));
    // Node 4 is the centre of the 3 x 3 grid and touches the other eight. Its address is kept to
    // show that 199 further insertions do not move the stored arrays.
    const std::uint32_t* neighbours = first.adjacency[4].data();
    for (int i = 1; i < 200; ++i) libvek::CacheGraph("cache test " + std::to_string(i), graph_test::KingsGraph(2, 2));
    const auto again = libvek::FindCachedGraph("cache test 0");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->adjacency[4].data(), neighbours);
    // Reads through the view taken before the cache grew, not through the one just looked up.
    EXPECT_EQ(std::vector<std::uint32_t>(first.adjacency[4].begin(), first.adjacency[4].end()),
              (std::vector<std::uint32_t>{0, 1, 2, 3, 5, 6, 7, 8}));
    // A second graph under a stored key is dropped; the stored one stays.
    const PhysicalGraphView second = libvek::CacheGraph("cache test 0", graph_test::KingsGraph(5, 5));
    EXPECT_EQ(second.nodes.data(), first.nodes.data());
}

TEST(EmbedGraph, EveryMethodOnKingsGraphs) {
    const PhysicalGraph graph = graph_test::KingsGraph(8, 8);
    std::vector<Edge> k5;
    for (std::uint32_t u = 0; u < 5; ++u) {
        for (std::uint32_t v = u + 1; v < 5; ++v) k5.emplace_back(u, v);
    }
    for (auto method : {EmbeddingMethod::Default, EmbeddingMethod::Minor, EmbeddingMethod::Clique,
                        EmbeddingMethod::Parallel}) {
        const auto chains = libvek::EmbedGraph(k5, 5, graph.View(), method, libvek::Seconds(5));
        ASSERT_EQ(chains.size(), 5u);
        EXPECT_NO_THROW(libvek::CheckChains(chains, graph.View()));
        // The 16 nodes equal the cell count of a 4 x 4 square, which is n - 1 rows and columns for
        // n = 5. The other two methods are held only to valid chains, not to a size.
        if (method == EmbeddingMethod::Clique || method == EmbeddingMethod::Default) EXPECT_EQ(Total(chains), 4u + 4 * 3);
    }
}

TEST(EmbedGraph, DWaveCliquesNeedThePythonPackages) {
    // Two nodes and one edge would be enough to hold this problem, so the error comes from the
    // combination of clique method and graph type, not from a lack of room.
    const PhysicalGraph graph = PhysicalGraph::FromEdges(GraphType::Chimera, {1, 1, 4}, 8, {0, 4}, {{0, 4}});
    try {
        libvek::EmbedGraph({{0, 1}}, 2, graph.View(), EmbeddingMethod::Clique, libvek::Seconds(1));
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "clique embedding into a Chimera graph needs the Python packages minorminer and dwave-graphs");
    }
}

TEST(KingsCliqueEmbedding, EveryTwoChainsTouchWhereTheGridIsLargeEnough) {
    const PhysicalGraph graph = graph_test::KingsGraph(6, 6);
    // Seven is the largest clique for this grid, as it needs six rows and columns.
    for (std::uint32_t n = 1; n <= 7; ++n) {
        const libvek::Chains chains = libvek::KingsCliqueEmbedding(n, graph.View());
        ASSERT_EQ(chains.size(), n) << n;
        EXPECT_NO_THROW(libvek::CheckChains(chains, graph.View())) << n;
        for (std::uint32_t i = 0; i < n; ++i) {
            for (std::uint32_t j = i + 1; j < n; ++j) {
                bool touch = false;
                for (std::uint32_t p : chains[i]) {
                    for (std::uint32_t q : graph.View().adjacency[p]) {
                        // Two chains touch if a node of one has a neighbour in the other. A clique
                        // needs this for each pair, since all of its variables are coupled.
                        touch = touch || std::find(chains[j].begin(), chains[j].end(), q) != chains[j].end();
                    }
                }
                EXPECT_TRUE(touch) << n << ": chains " << i << " and " << j;
            }
        }
    }
    // n - 1 rows and columns from 3 on.
    EXPECT_TRUE(libvek::KingsCliqueEmbedding(8, graph.View()).empty());
    // Asking for no chains gives an empty result, as does a clique that is too large, so a caller
    // cannot tell the two apart by the result alone.
    EXPECT_TRUE(libvek::KingsCliqueEmbedding(0, graph.View()).empty());
}

TEST(UnembedSample, MajorityVotePerChain) {
    const libvek::Chains chains{{0, 1, 2}, {3, 4}, {}, {5}};
    // The numbers in a chain are positions in this sample: chain {3, 4} reads -1 and 1, a tie.
    const libvek::UnembeddedSample sample = libvek::UnembedSample(std::vector<double>{1, 1, 0, -1, 1, -1}, chains);
    ASSERT_EQ(sample.values.size(), 4u);
    EXPECT_EQ(sample.values[0], 1.0);    // two ones against one zero
    EXPECT_EQ(sample.values[1], 1.0);    // a tie gives 1
    EXPECT_TRUE(std::isnan(sample.values[2]));  // an empty chain
    EXPECT_EQ(sample.values[3], -1.0);
    // The first two chains disagree within themselves. The empty chain is not counted as broken
    // but remains in the divisor, hence 2 of 4.
    EXPECT_DOUBLE_EQ(sample.chain_break_fraction, 2.0 / 4.0);
    // The losing value is taken from the sample, so a chain of zeros gives 0 and the spin chain
    // above gives -1.
    EXPECT_EQ(libvek::UnembedSample(std::vector<double>{0, 0}, {{0, 1}}).values[0], 0.0);
    // Position 1 lies beyond a sample of one value and is refused before it can be read.
    EXPECT_THROW(libvek::UnembedSample(std::vector<double>{1}, {{0, 1}}), std::invalid_argument);
}

}  // namespace
