// Opening shared libraries and the search for the Gurobi library file.
#include "libvek/client/gurobi/dynamic_library.hpp"

#include <dlfcn.h>

#include <array>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "libvek/runtime/logging.hpp"

namespace gurobi {
namespace {

// One group of Gurobi versions sharing a library file name; the suffix is the first version
// without its last digit (1203 -> libgurobi120.so).
struct VersionGroup {
    std::vector<std::string_view> versions;

    // The group must hold at least one version, since front() of an empty vector is undefined. The
    // group that starts with 952 gives 95.
    std::string_view Suffix() const { return versions.front().substr(0, versions.front().size() - 1); }
};

// The versions whose installations the search looks for, newest first.
const std::array<VersionGroup, 9> KnownVersions{{
    {{"1203", "1202", "1201"}},
    {{"1103", "1102", "1101", "1100"}},
    {{"1002", "1001", "1000"}},
    {{"952", "951", "950"}},
    {{"912", "911", "910"}},
    {{"903", "902", "901", "900"}},
    {{"811", "810"}},
    {{"801", "800"}},
    {{"752", "751", "750"}},
}};

// Newer versions, searched only after every location of KnownVersions has failed, so that an
// older installation that was found before still wins.
const std::array<VersionGroup, 1> LaterVersions{{
    {{"1303", "1302", "1301", "1300"}},
}};

// Returns an empty string when GUROBI_HOME is unset or empty, which AddHomeCandidates takes as no
// home. One trailing slash is dropped, so /data/grb/ leads to /data/grb/lib/... with single
// slashes.
std::string GurobiHome() {
    const char* value = std::getenv("GUROBI_HOME");
    std::string home = value != nullptr ? value : "";
    if (!home.empty() && home.back() == '/') home.pop_back();
    return home;
}

void AddHomeCandidates(std::vector<std::string>& out, const std::string& home, const VersionGroup& group) {
    if (home.empty()) return;
    out.push_back(fmt::format("{}/lib/libgurobi{}.so", home, group.Suffix()));
    out.push_back(fmt::format("{}/lib64/libgurobi{}.so", home, group.Suffix()));
}

// Versioned directories come before the unversioned one. The group 811, 810 gives
// /opt/gurobi811/linux64/lib/libgurobi81.so and its lib64 twin, the same two for 810, then two
// under /opt/gurobi: six entries.
void AddOptCandidates(std::vector<std::string>& out, const VersionGroup& group) {
    for (std::string_view version : group.versions) {
        out.push_back(fmt::format("/opt/gurobi{}/linux64/lib/libgurobi{}.so", version, group.Suffix()));
        out.push_back(fmt::format("/opt/gurobi{}/linux64/lib64/libgurobi{}.so", version, group.Suffix()));
    }
    out.push_back(fmt::format("/opt/gurobi/linux64/lib/libgurobi{}.so", group.Suffix()));
    out.push_back(fmt::format("/opt/gurobi/linux64/lib64/libgurobi{}.so", group.Suffix()));
}

void LogFound(const DynamicLibrary& library) {
    if (library.IsLoaded()) {
        libvek::Log(libvek::LogLevel::Debug, fmt::format("Gurobi library loaded: {}", library.Path()));
    } else {
        libvek::Log(libvek::LogLevel::Debug, "Gurobi library not found");
    }
}

}  // namespace

bool DynamicLibrary::Load(std::string path) {
    // RTLD_NOW binds the library's symbols at once, so a file with unresolved references fails
    // here, while the search can still go on, and not at a later call.
    void* handle = dlopen(path.c_str(), RTLD_NOW);
    if (handle == nullptr) {
        libvek::Log(libvek::LogLevel::Debug, fmt::format("failed to load library: {}", path));
        // Handle and path keep their former values, so a failed attempt leaves the object as it
        // was.
        return false;
    }
    // The shared_ptr constructor closes the handle itself should it fail to allocate.
    handle_ = std::shared_ptr<void>(handle, [](void* h) { dlclose(h); });
    path_ = std::move(path);
    return true;
}

void* DynamicLibrary::Symbol(const char* name) const {
    // A null handle must not reach dlsym: glibc reads it as RTLD_DEFAULT and would look the name
    // up in the whole process.
    if (handle_ == nullptr) throw std::runtime_error("library is not loaded");
    void* address = dlsym(handle_.get(), name);
    if (address == nullptr) {
        throw std::runtime_error(fmt::format("could not find dynamic loading function {} in {}", name, path_));
    }
    return address;
}

std::vector<std::string> DefaultLibraryCandidates() {
    const std::string home = GurobiHome();
    std::vector<std::string> candidates;
    for (const VersionGroup& group : KnownVersions) AddHomeCandidates(candidates, home, group);
    for (const VersionGroup& group : KnownVersions) AddOptCandidates(candidates, group);
    for (const VersionGroup& group : LaterVersions) AddHomeCandidates(candidates, home, group);
    for (const VersionGroup& group : LaterVersions) AddOptCandidates(candidates, group);
    return candidates;
}

void SearchDefaultPaths(DynamicLibrary& library) {
    for (std::string& candidate : DefaultLibraryCandidates()) {
        // Each candidate is tried once and can be moved from; the first that opens ends the
        // search.
        if (library.Load(std::move(candidate))) return;
    }
}

// Finding nothing is not an error here: the result is then an unloaded library, which callers
// detect with IsLoaded().
DynamicLibrary FindGurobiLibrary() {
    DynamicLibrary library;
    SearchDefaultPaths(library);
    LogFound(library);
    return library;
}

DynamicLibrary FindGurobiLibrary(std::string path) {
    if (!path.empty() && path.back() == '/') path.pop_back();
    DynamicLibrary library;
    // Load gets a copy, since the warning below still needs the path. The path goes to dlopen as
    // it is, so it must name the library file, not its directory.
    if (library.Load(path)) {
        LogFound(library);
        return library;
    }
    libvek::Log(libvek::LogLevel::Warning,
                fmt::format("could not find the Gurobi library in the specified path: {}. Trying to find the "
                            "library in default paths",
                            path));
    return FindGurobiLibrary();
}

}  // namespace gurobi
