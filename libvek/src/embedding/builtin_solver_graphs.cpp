// The built-in table of solver graphs over the generated static arrays.
#include "libvek/embedding/builtin_solver_graphs.hpp"

#include "builtin_graphs/builtin_graphs.hpp"

namespace libvek::detail {
namespace {

BuiltinSolverGraphTable MakeTable() {
    BuiltinSolverGraphTable table;
    // The first insert of a key wins; the three keys are distinct.
    table.emplace("Advantage2_system1;graph_id=010c30e58c", Advantage2System1Graph());
    table.emplace("Advantage_system6;graph_id=01dae5a273", AdvantageSystem6Graph());
    table.emplace("Advantage_system4;graph_id=01d07086e1", AdvantageSystem4Graph());
    return table;
}

// Builds the table while the library loads, before any caller can reach it.
[[maybe_unused]] const BuiltinSolverGraphTable& table_at_load = BuiltinSolverGraphs();

}  // namespace

const BuiltinSolverGraphTable& BuiltinSolverGraphs() {
    static const BuiltinSolverGraphTable table = MakeTable();
    return table;
}

std::optional<PhysicalGraphView> FindBuiltinSolverGraph(std::string_view key) {
    const auto& table = BuiltinSolverGraphs();
    const auto it = table.find(std::string(key));
    if (it == table.end()) return std::nullopt;
    return it->second;
}

}  // namespace libvek::detail
