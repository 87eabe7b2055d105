// gurobi::DynamicLibrary, one shared library opened with the dynamic loader, and the search for the
// Gurobi library file: an explicit path, then the GUROBI_HOME installation, then the standard
// installation directories under /opt over a table of known Gurobi versions.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace gurobi {

// Copies share the handle; the library is closed when the last copy goes.
class DynamicLibrary {
public:
    // Opens `path` (RTLD_NOW). On success the object holds the new handle and the path and true is
    // returned; otherwise false, with a debug log line, and the object is unchanged.
    bool Load(std::string path);

    // The address of the named function. Throws std::runtime_error "library is not loaded" without
    // a handle, and "could not find dynamic loading function {} in {}" when the name is missing.
    void* Symbol(const char* name) const;

    bool IsLoaded() const noexcept { return handle_ != nullptr; }
    const std::string& Path() const noexcept { return path_; }

private:
    std::shared_ptr<void> handle_;
    std::string path_;
};

// Every library file the default search tries, in order: the GUROBI_HOME installation (when the
// variable is set to more than a slash) for each library suffix, then /opt for each version, then
// the Gurobi 13.0 installations, which are tried only after every other location.
std::vector<std::string> DefaultLibraryCandidates();

// Loads the first default candidate that opens into `library`; leaves it unchanged when none does.
void SearchDefaultPaths(DynamicLibrary& library);

// The default search, with a debug line naming the library found or saying none was.
DynamicLibrary FindGurobiLibrary();

// `path` first (one trailing slash removed); when it does not open, a warning and the default search.
DynamicLibrary FindGurobiLibrary(std::string path);

}  // namespace gurobi
