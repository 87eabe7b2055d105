// Opening mimalloc privately, so that its malloc and new overrides never reach the process.
#include "libvek/runtime/mi_allocator.hpp"

#include <dlfcn.h>

#include <cstdlib>

#include "libvek/runtime/huge_pages.hpp"

namespace libvek::detail {
namespace {

void* SystemMalloc(std::size_t bytes) { return std::malloc(bytes); }
void* SystemRealloc(void* p, std::size_t bytes) { return std::realloc(p, bytes); }
void SystemFree(void* p) { std::free(p); }

#ifndef ORVANE_SYSTEM_ALLOCATOR
MimallocFunctions library_functions{SystemMalloc, SystemRealloc, SystemFree};

// The key, coefficient and sparse-form arrays of big polynomials are filled right after
// allocation, and 4 KiB page faults would otherwise cost as much as filling them: those arrays
// are advised onto 2 MiB pages. Only they are: with mimalloc's own large OS pages every segment
// took them, so each thread's first small allocation made 2 MiB resident, several megabytes for a
// pass on the pool over a model of 10^5 terms.
void* AdvisedMalloc(std::size_t bytes) {
    void* p = library_functions.malloc(bytes);
    if (p != nullptr) AdviseHugePages(p, bytes);
    return p;
}
void* AdvisedRealloc(void* old, std::size_t bytes) {
    void* p = library_functions.realloc(old, bytes);
    if (p != nullptr) AdviseHugePages(p, bytes);
    return p;
}
#endif

MimallocFunctions Open() noexcept {
#ifndef ORVANE_SYSTEM_ALLOCATOR
    if (void* library = dlopen("libmimalloc.so.2", RTLD_NOW | RTLD_LOCAL)) {
        auto* malloc_fn = reinterpret_cast<void* (*)(std::size_t)>(dlsym(library, "mi_malloc"));
        auto* realloc_fn = reinterpret_cast<void* (*)(void*, std::size_t)>(dlsym(library, "mi_realloc"));
        auto* free_fn = reinterpret_cast<void (*)(void*)>(dlsym(library, "mi_free"));
        // One arena of address space (mapped, but touched only when used): large arrays freed by
        // one thread are then reused by the next product on any thread, instead of going back to
        // the OS and faulting in again page by page. mimalloc's own reserve option, where the
        // environment sets it, takes its place (mimalloc reserved that much when it loaded).
        auto* reserve = reinterpret_cast<int (*)(std::size_t, bool, bool)>(dlsym(library, "mi_reserve_os_memory"));
        if (reserve && std::getenv("MIMALLOC_RESERVE_OS_MEMORY") == nullptr) reserve(std::size_t{1} << 30, true, true);
        if (malloc_fn && realloc_fn && free_fn) {
            library_functions = {malloc_fn, realloc_fn, free_fn};
            return {AdvisedMalloc, AdvisedRealloc, free_fn};
        }
    }
#endif
    return {SystemMalloc, SystemRealloc, SystemFree};
}

}  // namespace

const MimallocFunctions& Mimalloc() noexcept {
    static const MimallocFunctions functions = Open();
    return functions;
}

}  // namespace libvek::detail
