// The mimalloc storage behind polynomials (term maps, sparse forms, builder buffers). mimalloc
// is not the process-wide allocator; only the containers named here use it.
//
// Debian's libmimalloc also exports malloc, free, new and delete. Linked as a dependency, those
// would interpose on the C++ allocation of this library or of others depending on the order in
// which a process loads libraries, and memory would be freed by the wrong allocator. So the
// library is opened privately at run time and only mi_malloc, mi_realloc and mi_free are taken
// from it; the C library's allocator stands in when it cannot be opened, and always in a build
// with ORVANE_SYSTEM_ALLOCATOR (where AddressSanitizer must see every allocation).
//
// MiAllocator default-initialises on value-less construction, so that resizing a vector of
// numbers does not zero memory that a (parallel) pass is about to overwrite: the first touch of
// large arrays then happens on the threads that fill them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "libvek/runtime/pod_vector.hpp"

namespace libvek {
namespace detail {

struct MimallocFunctions {
    void* (*malloc)(std::size_t);
    void* (*realloc)(void*, std::size_t);
    void (*free)(void*);
};

// Resolved once, on first use.
const MimallocFunctions& Mimalloc() noexcept;

inline void* MiMalloc(std::size_t bytes) noexcept { return Mimalloc().malloc(bytes); }
inline void* MiRealloc(void* p, std::size_t bytes) noexcept { return Mimalloc().realloc(p, bytes); }
inline void MiFree(void* p) noexcept { Mimalloc().free(p); }

}  // namespace detail

template <class T>
struct MiAllocator {
    using value_type = T;
    template <class U>
    struct rebind {
        using other = MiAllocator<U>;
    };

    MiAllocator() noexcept = default;
    MiAllocator(const MiAllocator&) noexcept = default;
    template <class U>
    MiAllocator(const MiAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(T)) throw std::bad_array_new_length();
        void* p = detail::MiMalloc(n * sizeof(T));
        if (p == nullptr && n != 0) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t) noexcept { detail::MiFree(p); }

    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        if constexpr (std::is_trivially_default_constructible_v<U>) {
            ::new (static_cast<void*>(p)) U;
        } else {
            ::new (static_cast<void*>(p)) U();
        }
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }

    template <class U>
    friend bool operator==(const MiAllocator&, const MiAllocator<U>&) noexcept {
        return true;
    }
};

template <class T>
using MiVector = std::vector<T, MiAllocator<T>>;

struct MimallocStorage {
    static void* Realloc(void* p, std::size_t bytes) noexcept { return detail::MiRealloc(p, bytes); }
    static void Free(void* p) noexcept { detail::MiFree(p); }
};

// The key and coefficient arrays of builder buffers.
template <class T>
using MiPodVector = PodVector<T, MimallocStorage>;

}  // namespace libvek
