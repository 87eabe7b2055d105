// An input iterator over the positions of an owner that hands out its items by value
// (`owner[position]`), for lists whose items are made when read rather than stored.
#pragma once

#include <cstddef>
#include <iterator>

namespace libvek::detail {

template <class Owner, class Value>
class PositionIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Value;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Value;

    PositionIterator() noexcept = default;
    PositionIterator(const Owner* owner, std::size_t position) noexcept : owner_(owner), position_(position) {}
    // What the owner hands out, as it hands it out (a const record stays const).
    decltype(auto) operator*() const noexcept { return (*owner_)[position_]; }
    PositionIterator& operator++() noexcept {
        ++position_;
        return *this;
    }
    PositionIterator operator++(int) noexcept { return PositionIterator(owner_, position_++); }
    friend bool operator==(const PositionIterator& a, const PositionIterator& b) noexcept {
        return a.position_ == b.position_;
    }

private:
    const Owner* owner_ = nullptr;
    std::size_t position_ = 0;
};

}  // namespace libvek::detail
