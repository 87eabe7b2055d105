// Transparent huge pages for the large scratch arrays of passes over 10^7 terms and more. Such an
// array is freshly mapped (too large for the allocator to keep), so filling it faults in every
// 4 KiB page on its own, and passes that read or write it at random places miss the TLB on nearly
// every access. The kernel here gives 2 MiB pages only to memory advised so; the advice costs a
// system call per array and changes nothing that is read.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

#include "libvek/runtime/parallel_for.hpp"

namespace libvek::detail {

inline constexpr std::size_t HugePageBytes = std::size_t{2} << 20;
// Below this an array gains less than the call costs.
inline constexpr std::size_t MinHugePageAdvice = 4 * HugePageBytes;

// Advises the whole 2 MiB pages within [data, data + bytes): advice only, so a failure is ignored.
inline void AdviseHugePages(const void* data, std::size_t bytes) noexcept {
    if (bytes < MinHugePageAdvice) return;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + HugePageBytes - 1) & ~(std::uintptr_t{HugePageBytes} - 1);
    const std::uintptr_t last = (begin + bytes) & ~(std::uintptr_t{HugePageBytes} - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// Resizes an empty vector to n elements, its storage advised before the elements are written.
template <class Vector>
void ResizeOnHugePages(Vector& vector, std::size_t n) {
    vector.reserve(n);
    AdviseHugePages(vector.data(), n * sizeof(*vector.data()));
    vector.resize(n);
}
template <class Vector, class Value>
void ResizeOnHugePages(Vector& vector, std::size_t n, const Value& value) {
    vector.reserve(n);
    AdviseHugePages(vector.data(), n * sizeof(*vector.data()));
    vector.resize(n, value);
}

// Resizes an empty vector to n elements whose construction runs on this thread (the entries of a
// term map, hundreds of megabytes at 10^7 terms): its storage is advised, and each of its 4 KiB
// pages faulted in on the pool first by one store, so that this thread does not take the faults
// one by one.
template <class Vector>
void ResizeWithPagesFaultedOnPool(Vector& vector, std::size_t n) {
    constexpr std::uint64_t PageBytes = 4096;
    vector.reserve(n);
    AdviseHugePages(vector.data(), n * sizeof(*vector.data()));
    char* const bytes = reinterpret_cast<char*>(vector.data());
    const std::uint64_t pages = (n * sizeof(*vector.data()) + PageBytes - 1) / PageBytes;
    ParallelFor<std::uint64_t>(0, pages, StandardChunkCount(pages), [&](std::uint64_t first, std::uint64_t last) {
        for (std::uint64_t page = first; page < last; ++page) bytes[page * PageBytes] = 0;
    });
    vector.resize(n);
}

}  // namespace libvek::detail

namespace libvek {

// The same advice for the binding's large lists (a substitution's items read from a dict).
using detail::AdviseHugePages;
using detail::ResizeOnHugePages;

}  // namespace libvek
