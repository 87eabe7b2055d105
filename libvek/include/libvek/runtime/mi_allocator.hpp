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

// A growable array of trivially copyable values on mimalloc whose append is a store and a
// bounds check (growth lives out of line): the key and coefficient arrays of builder buffers.
template <class T>
class MiPodVector {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

public:
    using value_type = T;
    using size_type = std::size_t;
    using iterator = T*;
    using const_iterator = const T*;

    MiPodVector() noexcept = default;
    MiPodVector(const MiPodVector& other) { *this = other; }
    MiPodVector& operator=(const MiPodVector& other) {
        if (this != &other) {
            MiPodVector copy;
            copy.reserve(other.size_);
            if (other.size_ != 0) std::memcpy(copy.data_, other.data_, other.size_ * sizeof(T));
            copy.size_ = other.size_;
            swap(copy);
        }
        return *this;
    }
    MiPodVector(MiPodVector&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    MiPodVector& operator=(MiPodVector&& other) noexcept {
        MiPodVector taken(std::move(other));
        swap(taken);
        return *this;
    }
    ~MiPodVector() { detail::MiFree(data_); }

    void swap(MiPodVector& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }

    size_type size() const noexcept { return size_; }
    size_type capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return size_ == 0; }
    T* data() noexcept { return data_; }
    const T* data() const noexcept { return data_; }
    T* begin() noexcept { return data_; }
    T* end() noexcept { return data_ + size_; }
    const T* begin() const noexcept { return data_; }
    const T* end() const noexcept { return data_ + size_; }
    T& operator[](size_type k) noexcept { return data_[k]; }
    const T& operator[](size_type k) const noexcept { return data_[k]; }

    [[gnu::always_inline]] void push_back(T value) {
        if (size_ == capacity_) [[unlikely]]
            Grow(std::max<size_type>(16, capacity_ * 2));
        data_[size_++] = value;
    }
    void reserve(size_type n) {
        if (n > capacity_) Grow(n);
    }
    // New elements are left uninitialised.
    void resize(size_type n) {
        reserve(n);
        size_ = n;
    }
    void clear() noexcept { size_ = 0; }

private:
    [[gnu::noinline]] void Grow(size_type n) {
        if (n > static_cast<size_type>(PTRDIFF_MAX) / sizeof(T)) throw std::length_error("vector::reserve");
        auto* fresh = static_cast<T*>(detail::MiRealloc(data_, n * sizeof(T)));
        if (fresh == nullptr) throw std::bad_alloc();
        data_ = fresh;
        capacity_ = n;
    }

    T* data_ = nullptr;
    size_type size_ = 0;
    size_type capacity_ = 0;
};

}  // namespace libvek
