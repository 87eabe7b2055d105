// The mimalloc STL allocator behind the storage of polynomials (term maps, variable lists of
// terms, sparse forms, builder buffers). mimalloc is not the process-wide allocator; only the
// containers named here use it.
//
// Debian's libmimalloc also exports malloc, free, new and delete. Linked as a dependency, those
// would interpose on the C++ allocation of this library or of others depending on the order in
// which a process loads libraries, and memory would be freed by the wrong allocator. So the
// library is opened privately at run time and only mi_malloc and mi_free are taken from it; the
// C library's allocator stands in when it cannot be opened.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

namespace libvek {
namespace detail {

struct MimallocFunctions {
    void* (*malloc)(std::size_t);
    void (*free)(void*);
};

// Resolved once, on first use.
const MimallocFunctions& Mimalloc() noexcept;

inline void* MiMalloc(std::size_t bytes) noexcept { return Mimalloc().malloc(bytes); }
inline void MiFree(void* p) noexcept { Mimalloc().free(p); }

}  // namespace detail

template <class T>
struct MiAllocator {
    using value_type = T;

    MiAllocator() noexcept = default;
    template <class U>
    MiAllocator(const MiAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        void* p = detail::MiMalloc(n * sizeof(T));
        if (p == nullptr && n != 0) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t) noexcept { detail::MiFree(p); }

    template <class U>
    friend bool operator==(const MiAllocator&, const MiAllocator<U>&) noexcept {
        return true;
    }
};

template <class T>
using MiVector = std::vector<T, MiAllocator<T>>;

}  // namespace libvek
