// Element buffers of polynomial arrays.
#include "libvek/poly/poly_array.hpp"

#include <sys/mman.h>

#include "libvek/runtime/parallel_for.hpp"

namespace libvek {
namespace {

// Below this many elements one thread is faster than waking the pool.
constexpr std::size_t kParallelBufferElements = 1 << 16;

std::uint64_t BufferChunks(std::size_t n) {
    return n < kParallelBufferElements ? 1 : detail::StandardChunkCount(n);
}

struct PolyBufferDeleter {
    std::size_t count;
    void operator()(Poly* elements) const noexcept {
        try {
            detail::ParallelFor(std::size_t{0}, count, BufferChunks(count), [&](std::size_t begin, std::size_t end) {
                for (std::size_t i = begin; i < end; ++i) elements[i].~Poly();
            });
        } catch (...) {
            // The pool could not take the work: finish here (destructors do not throw).
            for (std::size_t i = 0; i < count; ++i) elements[i].~Poly();
        }
        detail::FreePolySlots(elements, count);
    }
};

}  // namespace

namespace detail {

namespace {

// Buffers from this size on are aligned to huge pages and offered to the kernel as such, which
// saves most of the page faults of touching them the first time.
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kHugeBuffer = 2 * kHugePage;

std::size_t SlotBytes(std::size_t n) { return (n == 0 ? 1 : n) * sizeof(Poly); }
std::align_val_t SlotAlignment(std::size_t bytes) {
    return std::align_val_t{bytes >= kHugeBuffer ? kHugePage : alignof(Poly)};
}

}  // namespace

Poly* AllocatePolySlots(std::size_t n) {
    // One slot even for an empty array, so that the buffer has an address.
    const std::size_t bytes = SlotBytes(n);
    void* slots = ::operator new(bytes, SlotAlignment(bytes));
    if (bytes >= kHugeBuffer) madvise(slots, bytes - bytes % kHugePage, MADV_HUGEPAGE);  // advice only
    return static_cast<Poly*>(slots);
}

void FreePolySlots(Poly* slots, std::size_t n) noexcept {
    const std::size_t bytes = SlotBytes(n);
    ::operator delete(static_cast<void*>(slots), SlotAlignment(bytes));
}

std::shared_ptr<Poly[]> AdoptPolySlots(Poly* slots, std::size_t n) {
    try {
        return std::shared_ptr<Poly[]>(slots, PolyBufferDeleter{n});
    } catch (...) {
        PolyBufferDeleter{n}(slots);  // the owner could not be made: release now
        throw;
    }
}

}  // namespace detail

std::shared_ptr<Poly[]> MakePolyBuffer(std::size_t n) {
    Poly* elements = detail::AllocatePolySlots(n);
    // Zero polynomials own nothing, so when the pool cannot take the work the memory is simply
    // given back.
    try {
        detail::ParallelFor(std::size_t{0}, n, BufferChunks(n), [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) new (elements + i) Poly();
        });
    } catch (...) {
        detail::FreePolySlots(elements, n);
        throw;
    }
    return detail::AdoptPolySlots(elements, n);
}

}  // namespace libvek
