// The elements of a strided view as a forward range in row-major order (last axis fastest), so
// that range algorithms (a builder's range addition, for one) read views in place, without first
// gathering their elements.
#pragma once

#include <cstddef>
#include <iterator>
#include <vector>

#include "libvek/array/strided_view.hpp"

namespace libvek {

template <class T>
class RowMajorRange {
public:
    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::remove_const_t<T>;
        using difference_type = std::ptrdiff_t;
        using pointer = T*;
        using reference = T&;

        iterator() = default;

        reference operator*() const noexcept { return *element_; }
        pointer operator->() const noexcept { return element_; }
        iterator& operator++() noexcept {
            ++position_;
            if (contiguous_) {
                ++element_;
                return *this;
            }
            const auto& shape = view_->shape();
            const auto& strides = view_->strides();
            for (std::size_t j = shape.size(); j-- > 0;) {
                if (++index_[j] < shape[j]) {
                    element_ += strides[j];
                    return *this;
                }
                element_ -= strides[j] * static_cast<std::ptrdiff_t>(shape[j] - 1);
                index_[j] = 0;
            }
            return *this;
        }
        iterator operator++(int) {
            iterator old = *this;
            ++*this;
            return old;
        }
        friend bool operator==(const iterator& a, const iterator& b) noexcept { return a.position_ == b.position_; }

    private:
        friend class RowMajorRange;
        iterator(const StridedView<T>* view, std::size_t position, bool contiguous)
            : view_(view), element_(view->data()), position_(position), contiguous_(contiguous) {
            if (!contiguous_) index_.assign(view->dimension(), 0);
        }

        const StridedView<T>* view_ = nullptr;
        T* element_ = nullptr;
        std::size_t position_ = 0;
        bool contiguous_ = true;
        std::vector<std::size_t> index_;  // the multi-index of element_, for strided views only
    };

    // The view must outlive the range and its iterators.
    explicit RowMajorRange(const StridedView<T>& view) noexcept : view_(&view), contiguous_(view.IsRowMajorContiguous()) {}

    iterator begin() const { return iterator(view_, 0, contiguous_); }
    // Only the position counts in comparisons, so the end iterator needs no element.
    iterator end() const {
        iterator it;
        it.position_ = view_->size();
        return it;
    }
    std::size_t size() const noexcept { return view_->size(); }

private:
    const StridedView<T>* view_;
    bool contiguous_;
};

}  // namespace libvek
