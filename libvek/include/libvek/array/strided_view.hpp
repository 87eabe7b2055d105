// A strided n-dimensional view over elements owned elsewhere: shape, strides in elements (zero
// and negative ones allowed) and a pointer to the element at index (0, ..., 0). It is the common
// ground of polynomial arrays and of views of numpy arrays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "libvek/runtime/array_size.hpp"

namespace libvek {

template <class T>
class StridedView {
public:
    using value_type = T;

    StridedView() = default;
    // An axis of extent 1 gets stride 0, as for every array made here.
    StridedView(T* data, std::vector<std::size_t> shape, std::vector<std::ptrdiff_t> strides)
        : shape_(std::move(shape)), strides_(std::move(strides)), data_(data) {
        size_ = CheckedArraySize(shape_);
        for (std::size_t j = 0; j < shape_.size(); ++j) {
            if (shape_[j] == 1) strides_[j] = 0;
        }
    }

    // Row-major strides of a shape; an axis of extent 1 gets stride 0.
    static std::vector<std::ptrdiff_t> RowMajorStrides(const std::vector<std::size_t>& shape) {
        std::vector<std::ptrdiff_t> strides(shape.size());
        std::ptrdiff_t p = 1;
        for (std::size_t j = shape.size(); j-- > 0;) {
            strides[j] = shape[j] == 1 ? 0 : p;
            p *= static_cast<std::ptrdiff_t>(shape[j]);
        }
        return strides;
    }

    const std::vector<std::size_t>& shape() const noexcept { return shape_; }
    const std::vector<std::ptrdiff_t>& strides() const noexcept { return strides_; }
    std::size_t size() const noexcept { return size_; }
    std::size_t dimension() const noexcept { return shape_.size(); }
    T* data() const noexcept { return data_; }

    // True when the elements lie in row-major order without gaps.
    bool IsRowMajorContiguous() const noexcept {
        std::ptrdiff_t p = 1;
        for (std::size_t j = shape_.size(); j-- > 0;) {
            if (shape_[j] != 1 && strides_[j] != p) return false;
            p *= static_cast<std::ptrdiff_t>(shape_[j]);
        }
        return true;
    }

    T& At(std::span<const std::size_t> index) const noexcept {
        std::ptrdiff_t offset = 0;
        for (std::size_t j = 0; j < index.size(); ++j) offset += static_cast<std::ptrdiff_t>(index[j]) * strides_[j];
        return data_[offset];
    }

    // Calls f(flat_index, element) for the elements at row-major positions [begin, end).
    template <class F>
    void ForEachInRange(std::size_t begin, std::size_t end, F&& f) const {
        if (begin >= end) return;
        if (IsRowMajorContiguous()) {
            for (std::size_t i = begin; i < end; ++i) f(i, data_[i]);
            return;
        }
        const std::size_t dims = shape_.size();
        std::vector<std::size_t> index(dims, 0);
        T* element = data_;
        std::size_t rest = begin;
        for (std::size_t j = dims; j-- > 0;) {
            index[j] = rest % shape_[j];
            rest /= shape_[j];
            element += static_cast<std::ptrdiff_t>(index[j]) * strides_[j];
        }
        for (std::size_t n = begin; n < end; ++n) {
            f(n, *element);
            for (std::size_t j = dims; j-- > 0;) {
                if (++index[j] < shape_[j]) {
                    element += strides_[j];
                    break;
                }
                element -= strides_[j] * static_cast<std::ptrdiff_t>(shape_[j] - 1);
                index[j] = 0;
            }
        }
    }

    // Calls f(element) for every element in row-major order.
    template <class F>
    void ForEach(F&& f) const {
        ForEachInRange(0, size_, [&](std::size_t, T& element) { f(element); });
    }

    // The addresses of the lowest and the highest element (the view must have elements).
    std::pair<std::uintptr_t, std::uintptr_t> AddressRange() const noexcept {
        std::ptrdiff_t low = 0, high = 0;
        for (std::size_t j = 0; j < shape_.size(); ++j) {
            const std::ptrdiff_t reach = strides_[j] * static_cast<std::ptrdiff_t>(shape_[j] - 1);
            (reach < 0 ? low : high) += reach;
        }
        return {reinterpret_cast<std::uintptr_t>(data_ + low), reinterpret_cast<std::uintptr_t>(data_ + high)};
    }

protected:
    std::vector<std::size_t> shape_;
    std::vector<std::ptrdiff_t> strides_;
    T* data_ = nullptr;
    std::size_t size_ = 0;
};

// Whether the element ranges of two views may overlap in memory.
template <class T, class U>
bool MayShareMemory(const StridedView<T>& a, const StridedView<U>& b) noexcept {
    if (a.size() == 0 || b.size() == 0) return false;
    const auto [a_low, a_high] = a.AddressRange();
    const auto [b_low, b_high] = b.AddressRange();
    return a_low <= b_high && b_low <= a_high;
}

}  // namespace libvek
