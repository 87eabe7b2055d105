// Element access of polynomial arrays: numpy's basic indexing (integers, slices, ellipsis, new
// axes), views over the elements of another array, item assignment with broadcasting, and the
// iterator over the first axis.
//
// Keys arrive already converted from Python into `KeyEntry` values, so this code never touches
// Python objects; the one Python error that can hide in a key (a slice with a zero step or with
// bounds of the wrong kind) is carried as `FailedSliceKey` and reported in its turn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <variant>
#include <vector>

#include "libvek/array/poly_array.hpp"

namespace libvek {

inline constexpr const char* kSingleEllipsisMessage = "an index can only have a single ellipsis ('...')";
inline constexpr const char* kInvalidIndexMessage =
    "only integers, slices (`:`), ellipsis (`...`), numpy.newaxis (`None`) and integer or boolean arrays are valid "
    "indices";
inline constexpr const char* kSequenceToElementMessage = "setting an array element with a sequence.";

// Slice items of a selection; starts and stops are absolute positions.
struct NewAxisItem {};
struct EllipsisItem {};
struct IndexRange {
    std::int64_t start = 0;
    std::int64_t stop = 0;
    std::int64_t step = 1;
};
// A range that runs to the end of its axis in the direction of its step.
struct OpenIndexRange {
    std::int64_t start = 0;
    std::int64_t step = 1;
};
// A plain integer is a position: it removes its axis.
using SliceItem = std::variant<std::int64_t, IndexRange, OpenIndexRange, EllipsisItem, NewAxisItem>;
using SliceList = std::vector<SliceItem>;

// A parsed key: one position of a 1-d array, one position per axis, or a selection.
using ParsedIndex = std::variant<std::int64_t, std::vector<std::int64_t>, SliceList>;

// One entry of a key as taken from Python. A slice carries the values that Python's own slice
// unpacking gives (defaults filled in, bounds clamped to the 64-bit range, step never 0).
struct SliceKey {
    std::int64_t start = 0;
    std::int64_t stop = 0;
    std::int64_t step = 1;
};
struct InvalidKey {};      // neither None, Ellipsis, a slice nor an integer
struct FailedSliceKey {};  // a slice whose unpacking raised a Python error
using KeyEntry = std::variant<NewAxisItem, EllipsisItem, SliceKey, std::int64_t, InvalidKey, FailedSliceKey>;

// Thrown when parsing reaches a `FailedSliceKey`; the caller raises the Python error it kept.
struct SliceUnpackFailure : std::exception {
    const char* what() const noexcept override { return "slice unpacking failed"; }
};

// A key that is one object (not a tuple) and a key that is a tuple of entries.
ParsedIndex ParseIndex(std::span<const std::size_t> shape, const KeyEntry& key);
ParsedIndex ParseIndexTuple(std::span<const std::size_t> shape, std::span<const KeyEntry> entries);

// Python's slice adjustment to an axis of extent n, as a slice item.
SliceItem NormalizeSlice(const SliceKey& slice, std::size_t extent);

// A `PolyArray` over elements of `base`: first element, shape and strides given. It shares the
// ownership of `base`'s storage, so it keeps the elements alive by itself.
PolyArray CreatePolyArrayView(const PolyArray& base, Poly* first, std::vector<std::size_t> shape,
                              std::vector<std::ptrdiff_t> strides);
// A view of the whole array.
PolyArray CreatePolyArrayView(const PolyArray& base);

// The view that a slice list selects.
PolyArray SelectView(const PolyArray& array, const SliceList& items);

// The element of a single or full position.
Poly& ElementAt(const PolyArray& array, const ParsedIndex& index);

// Whether an array of shape `value` broadcasts into `target` without gaining or losing axes.
bool CanBroadcastInto(std::span<const std::size_t> value, std::span<const std::size_t> target);

// Copies `value`, broadcast, into every element of `target`. Checks the shapes first and raises
// the broadcast error before anything is written; a value sharing memory with the target is
// read completely before the first write.
void AssignBroadcast(const PolyArray& target, const PolyArray& value);

// Copy-assigns `value` to every element of `target`.
void FillArray(const PolyArray& target, const Poly& value);

// Iteration over the first axis: elements of a 0-d or 1-d array, sub-array views otherwise. The
// iterator holds its own share of the array (shape and strides as they were when it started),
// so a later change of the array's shape cannot derail it.
class PolyArrayIterator {
public:
    explicit PolyArrayIterator(const PolyArray& array);

    bool Exhausted() const noexcept { return position_ == end_; }
    // The iterator's own share of the array.
    const PolyArray& Array() const noexcept { return array_; }
    // The next item; call only when not exhausted.
    std::variant<Poly*, PolyArray> Next();
    // Whether the items are elements (of a 0-d or 1-d array), and the next one, the item that
    // Next would give; call only when not exhausted.
    bool YieldsElements() const noexcept { return array_.dimension() <= 1; }
    Poly* NextElement() noexcept {
        const auto i = static_cast<std::ptrdiff_t>(position_++);
        return array_.dimension() == 0 ? array_.data() : array_.data() + i * array_.strides()[0];
    }

private:
    PolyArray array_;
    std::size_t position_ = 0;
    std::size_t end_ = 0;
};

}  // namespace libvek
