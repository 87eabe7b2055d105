// Shape operations of polynomial arrays: reshaping (a view where the strides allow it), axis
// permutations, diagonals, copies, rolling, repeating, taking by position and the positions of
// non-zero elements.
//
// Operations that return views share the source's storage; all others build new row-major
// arrays of `Poly` copies and read the source in its own logical row-major order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "libvek/array/poly_array.hpp"

namespace libvek {

inline constexpr const char* kReshapeCopyWarning = "Incompatible shape for in-place modification; returning copy";
inline constexpr const char* kInPlaceReshapeMessage = "Incompatible shape for in-place modification.";
inline constexpr const char* kOneUnknownDimensionMessage = "can only specify one unknown dimension";
inline constexpr const char* kNegativeDimensionsMessage = "negative dimensions are not allowed";

// The element count of a shape given as signed 32-bit entries (all non-negative).
std::size_t CheckedArraySize(const std::vector<int>& shape);

// Resolves a requested shape against an element count: at most one negative entry (the unknown
// one, whatever its value) is replaced by the inferred extent. Raises the numpy errors.
std::vector<int> ResolveShape(const std::vector<int>& requested, std::size_t count);

// New shape for the same elements: a view when the strides allow it, otherwise a row-major copy
// and the copy warning logged.
PolyArray Reshape(const PolyArray& array, std::span<const std::size_t> shape);
// The same for resolved signed entries; without `allow_copy` a layout that cannot be viewed
// raises instead of copying.
PolyArray Reshape(const PolyArray& array, const std::vector<int>& shape, bool allow_copy);

// A new row-major array of copies of the elements in row-major order, with the source's shape
// or, with `flatten`, one axis of all elements.
PolyArray CopyPolyArray(const PolyArray& array, bool flatten);

// Views with permuted axes: reversed order, a checked list of (possibly negative) axes, and two
// axes exchanged.
PolyArray ReverseAxes(const PolyArray& array);
PolyArray TransposeAxes(const PolyArray& array, const std::vector<std::int64_t>& axes);
PolyArray SwapAxes(const PolyArray& array, std::int64_t axis1, std::int64_t axis2);

// The diagonal of two axes, copied; the other axes come first, the diagonal last.
PolyArray Diagonal(const PolyArray& array, int offset, int axis1, int axis2);

// Cyclic shift over the flattened array or along one axis; a new array of the same shape.
PolyArray Roll(const PolyArray& array, int shift, std::optional<int> axis);

// Repetition counts: one for all elements, or one per element (per position along the axis).
using RepeatCounts = std::variant<std::uint64_t, std::vector<std::uint64_t>>;
// A count read from the caller; negative counts raise "negative dimensions are not allowed".
std::uint64_t CheckedRepeatCount(std::int64_t count);
// Over the flattened array (a 1-d result) or along one axis.
PolyArray Repeat(const PolyArray& array, const RepeatCounts& counts, std::optional<std::int64_t> axis);

// A (possibly negative) axis normalized, or ValueError "axis {} is out of bounds for array of
// dimension {}".
std::size_t NormalizedAxis(std::int64_t axis, std::size_t ndim);

// Copies of elements by position: one element of the flattened array, a list of positions of
// the flattened array, or along one axis (an int there removes the axis, except that a 1-d
// array gives the element itself).
Poly TakeFlat(const PolyArray& array, std::int64_t index);
PolyArray TakeFlat(const PolyArray& array, const std::vector<std::int64_t>& indices);
std::variant<PolyArray, Poly> TakeAlongAxis(const PolyArray& array, const std::variant<std::int64_t, std::vector<std::int64_t>>& indices,
                                            std::int64_t axis);

// The multi-indices of the elements that are not the zero polynomial, one position list per
// axis (one list for a 0-d array), in row-major order.
std::vector<std::vector<std::uint64_t>> NonzeroPositions(const PolyArray& array);

}  // namespace libvek
