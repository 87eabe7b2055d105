// Opening mimalloc privately, so that its malloc and new overrides never reach the process.
#include "libvek/runtime/mi_allocator.hpp"

#include <dlfcn.h>

#include <cstdlib>

namespace libvek::detail {
namespace {

void* SystemMalloc(std::size_t bytes) { return std::malloc(bytes); }
void SystemFree(void* p) { std::free(p); }

MimallocFunctions Open() noexcept {
    if (void* library = dlopen("libmimalloc.so.2", RTLD_NOW | RTLD_LOCAL)) {
        auto* malloc_fn = reinterpret_cast<void* (*)(std::size_t)>(dlsym(library, "mi_malloc"));
        auto* free_fn = reinterpret_cast<void (*)(void*)>(dlsym(library, "mi_free"));
        if (malloc_fn && free_fn) return {malloc_fn, free_fn};
    }
    return {SystemMalloc, SystemFree};
}

}  // namespace

const MimallocFunctions& Mimalloc() noexcept {
    static const MimallocFunctions functions = Open();
    return functions;
}

}  // namespace libvek::detail
