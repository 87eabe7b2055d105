// The opened Gurobi library and its version text.
#include "libvek/client/gurobi/lib_gurobi.hpp"

#include <fmt/format.h>

namespace gurobi {

// A search without success still gives an object, with no library open; Gurobi::InitEnv tests for
// that before making an environment.
LibGurobi::LibGurobi() : LibGurobi(FindGurobiLibrary()) {}

LibGurobi::LibGurobi(std::string path) : LibGurobi(FindGurobiLibrary(std::move(path))) {}

Version LibraryVersionNumbers(const LibGurobi& lib) {
    Version version;
    lib.GRBversion(&version.major, &version.minor, &version.technical);
    return version;
}

std::string LibraryVersion(const LibGurobi& lib) {
    const Version version = LibraryVersionNumbers(lib);
    // The numbers 12, 0 and 3 become 12.0.3.
    return fmt::format("{}.{}.{}", version.major, version.minor, version.technical);
}

}  // namespace gurobi
