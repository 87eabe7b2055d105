// The opened Gurobi library and its version text.
#include "libvek/client/gurobi/lib_gurobi.hpp"

#include <fmt/format.h>

namespace gurobi {

LibGurobi::LibGurobi() : LibGurobi(FindGurobiLibrary()) {}

LibGurobi::LibGurobi(std::string path) : LibGurobi(FindGurobiLibrary(std::move(path))) {}

std::string LibraryVersion(const LibGurobi& lib) {
    int major = 0;
    int minor = 0;
    int technical = 0;
    lib.GRBversion(&major, &minor, &technical);
    return fmt::format("{}.{}.{}", major, minor, technical);
}

}  // namespace gurobi
