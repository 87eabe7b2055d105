// The clique search of the Chimera, Pegasus and Zephyr families through the Python packages
// minorminer.busclique and dwave.graphs.
#pragma once

namespace orvane {

// Hands the search to the core's clique step; called once by the graph registration.
void InstallTopologyCliqueSearch();

}  // namespace orvane
