// The built-in table of D-Wave solver graphs: three solvers whose hardware graphs are known
// without asking the service, keyed by solver identity ("name;graph_id=...").
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/unordered/unordered_flat_map.hpp>

#include "libvek/embedding/physical_graph.hpp"

namespace libvek {

// The stored view for exactly this key (byte for byte), or nothing.
std::optional<PhysicalGraphView> FindBuiltinSolverGraph(std::string_view key);

namespace detail {

using BuiltinSolverGraphTable = boost::unordered_flat_map<std::string, PhysicalGraphView>;

// Built once at load time; read-only afterwards, so any thread may read it without a lock.
const BuiltinSolverGraphTable& BuiltinSolverGraphs();

}  // namespace detail
}  // namespace libvek
