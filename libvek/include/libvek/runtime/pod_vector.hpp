// A growable array of trivially copyable values whose storage grows by realloc, in place or by
// moving a large block's pages, never by constructing copies, and whose resize leaves new values
// unwritten (the caller, often a pass on the pool, writes each once). Its append is a store and a
// bounds check; growth lives out of line. The storage functions are a parameter: mimalloc for the
// builder's buffers (MiPodVector), the C library for the allocator's records.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace libvek {

// Storage must provide static void* Realloc(void*, std::size_t) noexcept (nullptr on failure) and
// static void Free(void*) noexcept.
template <class T, class Storage>
class PodVector {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

public:
    using value_type = T;
    using size_type = std::size_t;
    using iterator = T*;
    using const_iterator = const T*;

    PodVector() noexcept = default;
    PodVector(const PodVector& other) { *this = other; }
    PodVector& operator=(const PodVector& other) {
        if (this != &other) {
            PodVector copy;
            copy.reserve(other.size_);
            if (other.size_ != 0) std::memcpy(static_cast<void*>(copy.data_), other.data_, other.size_ * sizeof(T));
            copy.size_ = other.size_;
            swap(copy);
        }
        return *this;
    }
    PodVector(PodVector&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    PodVector& operator=(PodVector&& other) noexcept {
        PodVector taken(std::move(other));
        swap(taken);
        return *this;
    }
    ~PodVector() { Storage::Free(data_); }

    void swap(PodVector& other) noexcept {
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
    T& front() noexcept { return data_[0]; }
    T& back() noexcept { return data_[size_ - 1]; }
    T& at(size_type k) {
        if (k >= size_) throw std::out_of_range("PodVector::at: index out of range");
        return data_[k];
    }
    const T& at(size_type k) const {
        if (k >= size_) throw std::out_of_range("PodVector::at: index out of range");
        return data_[k];
    }

    [[gnu::always_inline]] void push_back(T value) {
        if (size_ == capacity_) [[unlikely]]
            Grow(std::max<size_type>(16, capacity_ * 2));
        data_[size_++] = value;
    }
    template <class... Args>
    T& emplace_back(Args&&... args) {
        push_back(T(std::forward<Args>(args)...));
        return data_[size_ - 1];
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
        auto* fresh = static_cast<T*>(Storage::Realloc(static_cast<void*>(data_), n * sizeof(T)));
        if (fresh == nullptr) throw std::bad_alloc();
        data_ = fresh;
        capacity_ = n;
    }

    T* data_ = nullptr;
    size_type size_ = 0;
    size_type capacity_ = 0;
};

// The C library's realloc, which moves the pages of a block it holds mapped on its own.
struct SystemStorage {
    static void* Realloc(void* p, std::size_t bytes) noexcept { return std::realloc(p, bytes); }
    static void Free(void* p) noexcept { std::free(p); }
};

}  // namespace libvek
