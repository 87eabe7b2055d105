// Hardware graphs for the C++ tests of the embedding and of the solve chain.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "libvek/embedding/physical_graph.hpp"

namespace graph_test {

// A King's grid of rows x columns, node r * columns + c.
inline libvek::PhysicalGraph KingsGraph(std::uint32_t rows, std::uint32_t columns) {
    std::vector<std::uint32_t> nodes;
    std::vector<libvek::Edge> edges;
    for (std::uint32_t r = 0; r < rows; ++r) {
        for (std::uint32_t c = 0; c < columns; ++c) {
            const std::uint32_t v = r * columns + c;
            nodes.push_back(v);
            if (c + 1 < columns) edges.emplace_back(v, v + 1);
            if (r + 1 < rows) {
                if (c > 0) edges.emplace_back(v, v + columns - 1);
                edges.emplace_back(v, v + columns);
                if (c + 1 < columns) edges.emplace_back(v, v + columns + 1);
            }
        }
    }
    return libvek::PhysicalGraph::FromEdges(libvek::GraphType::Kings, {rows, columns}, rows * columns,
                                            std::move(nodes), std::move(edges));
}

}  // namespace graph_test
