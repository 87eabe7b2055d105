// gurobi::LibGurobi, the opened Gurobi library with one lazily resolved entry point per C API
// function that the client calls (`lib.GRBoptimize(model)`).
//
// A slot is looked up with dlsym the first time it is called and keeps the address for the life of
// the LibGurobi. Slots are filled from whichever thread calls first (the interpreter's thread, a
// polling worker, the library's own callback threads, pool workers of a parallel solve); two racing
// lookups store the same address, so relaxed atomics suffice.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "libvek/client/gurobi/c_api.hpp"
#include "libvek/client/gurobi/dynamic_library.hpp"

namespace gurobi {

template <class Function>
class EntryPoint;

template <class Result, class... Args>
class EntryPoint<Result(Args...)> {
public:
    EntryPoint(const DynamicLibrary& library, const char* name) noexcept : library_(library), name_(name) {}
    EntryPoint(const EntryPoint&) = delete;
    EntryPoint& operator=(const EntryPoint&) = delete;

    // Throws the lookup error of DynamicLibrary::Symbol when the function is missing; the slot
    // then stays empty.
    Result operator()(Args... args) const { return Address()(args...); }

    Result (*Address() const)(Args...) {
        auto address = slot_.load(std::memory_order_relaxed);
        if (address == nullptr) {
            address = reinterpret_cast<Result (*)(Args...)>(library_.Symbol(name_));
            slot_.store(address, std::memory_order_relaxed);
        }
        return address;
    }

private:
    const DynamicLibrary& library_;
    const char* name_;
    mutable std::atomic<Result (*)(Args...)> slot_{nullptr};
};

// Made once per client load and held by shared_ptr: the client, every environment owner, holder
// and model made from it keep it (and so the library file) alive. Never copied or moved, since the
// slots refer to `library_`.
class LibGurobi {
public:
    // The default search.
    LibGurobi();
    // `path` first, the default search as fallback.
    explicit LibGurobi(std::string path);

    LibGurobi(const LibGurobi&) = delete;
    LibGurobi& operator=(const LibGurobi&) = delete;

    // Whether a library file was found; without one every entry point throws "library is not loaded".
    bool IsLoaded() const noexcept { return library_.IsLoaded(); }
    const DynamicLibrary& Library() const noexcept { return library_; }

private:
    explicit LibGurobi(DynamicLibrary library) : library_(std::move(library)) {}

    DynamicLibrary library_;

public:
#define GUROBI_ENTRY_POINT(name, type) EntryPoint<type> name{library_, #name};
    GUROBI_C_API_FUNCTIONS(GUROBI_ENTRY_POINT)
#undef GUROBI_ENTRY_POINT
};

// The three numbers of the library's version, through GRBversion. Throws "library is not loaded"
// when no library file was found.
struct Version {
    int major = 0;
    int minor = 0;
    int technical = 0;
};
Version LibraryVersionNumbers(const LibGurobi& lib);

// "{major}.{minor}.{technical}" of the library; throws as LibraryVersionNumbers does.
std::string LibraryVersion(const LibGurobi& lib);

}  // namespace gurobi
