// ZeroSlots: a table of zeros by id whose pages cost only once written. The ids a stage meets
// reach over every variable of the allocator when its penalties' variables come after many others
// (earlier conversions leave theirs there), and the few the stage uses touch a few pages of the
// range, not all of it.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

namespace libvek::detail {

class ZeroSlots {
public:
    ZeroSlots() noexcept = default;
    explicit ZeroSlots(std::size_t size) : size_(size) {
        const std::size_t bytes = size * sizeof(std::uint32_t);
        if (bytes >= MappedBytes) {
            void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (mapped == MAP_FAILED) throw std::bad_alloc();
            data_ = static_cast<std::uint32_t*>(mapped);
            mapped_ = bytes;
        } else if (size > 0) {
            data_ = static_cast<std::uint32_t*>(std::calloc(size, sizeof(std::uint32_t)));
            if (data_ == nullptr) throw std::bad_alloc();
        }
    }
    ZeroSlots(ZeroSlots&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
          mapped_(std::exchange(other.mapped_, 0)) {}
    ZeroSlots& operator=(ZeroSlots&& other) noexcept {
        ZeroSlots moved(std::move(other));
        std::swap(data_, moved.data_);
        std::swap(size_, moved.size_);
        std::swap(mapped_, moved.mapped_);
        return *this;
    }
    ZeroSlots(const ZeroSlots&) = delete;
    ZeroSlots& operator=(const ZeroSlots&) = delete;
    ~ZeroSlots() {
        if (mapped_ != 0) {
            munmap(data_, mapped_);
        } else {
            std::free(data_);
        }
    }

    std::uint32_t& operator[](std::size_t k) noexcept { return data_[k]; }
    std::uint32_t operator[](std::size_t k) const noexcept { return data_[k]; }
    const std::uint32_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }

private:
    // Below this a table is zeroed in place; from it the kernel's zero pages are mapped.
    static constexpr std::size_t MappedBytes = std::size_t{1} << 20;

    std::uint32_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t mapped_ = 0;
};

}  // namespace libvek::detail
