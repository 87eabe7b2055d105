// The generated graph data of the built-in solver table, one source per graph
// (scripts/generate_solver_graphs.py). Each view points at read-only static arrays.
#pragma once

#include "libvek/embedding/physical_graph.hpp"

namespace libvek::detail {

PhysicalGraphView Advantage2System1Graph() noexcept;
PhysicalGraphView AdvantageSystem6Graph() noexcept;
PhysicalGraphView AdvantageSystem4Graph() noexcept;

}  // namespace libvek::detail
