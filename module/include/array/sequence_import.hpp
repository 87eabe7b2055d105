// Nested Python sequences as n-dimensional arrays: the shape comes from the nesting, every leaf
// is converted to the element type, and the converted elements become the array's buffer
// without a second copy.
//
// The top level is a list; below it tuples, lists, iterators (consumed) and other sequences
// except str are walked. Nesting deeper than 64 levels, ragged nesting and leaves that do not
// convert are refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <nanobind/nanobind.h>

#include "libvek/array/poly_array.hpp"
#include "libvek/array/poly_array_create.hpp"

namespace orvane {

// The most axes an array read from a nested sequence can have.
inline constexpr std::size_t kMaxSequenceDepth = 64;

inline constexpr const char* kInhomogeneousShape = "The requested array has an inhomogeneous shape";

// The shape and homogeneity records of one walk, one entry per depth reached.
struct NestedShape {
    enum class Kind : std::uint8_t { Unset, Leaves, Ranges };
    struct Level {
        std::optional<std::size_t> length;
        Kind kind = Kind::Unset;
        bool inhomogeneous = false;
    };
    std::vector<Level> levels;

    Level& At(std::size_t depth) {
        if (levels.size() <= depth) levels.resize(depth + 1);
        return levels[depth];
    }
};

// One Python object as a polynomial: a Poly instance (copied), or with `numeric` a number as a
// constant polynomial. Empty when not convertible; Python errors of the attempt are cleared.
std::optional<libvek::Poly> TryCastToPoly(nanobind::handle object, bool numeric, bool convert);

// One Python object as a double: an exact float, with `convert` Python's float conversion, with
// `numeric` also the integer conversions. Empty when not convertible; errors are cleared.
std::optional<double> TryCastToDouble(nanobind::handle object, bool numeric, bool convert);

// The recursive walk over one range at `depth`; appends converted leaves to `store` in
// row-major order and updates `shape`. Instances exist for nanobind::list, tuple, iterator and
// sequence ranges.
template <class T, class R>
void CollectNestedSequence(const R& range, libvek::ElementStore<T>& store, NestedShape& shape, std::size_t depth);

// The nested list as an array of T (instances: libvek::Poly and double).
template <class T, class R>
libvek::SharedArray<T> nb_range_to_xtarray(const R& range);

extern template libvek::SharedArray<libvek::Poly> nb_range_to_xtarray<libvek::Poly, nanobind::list>(
    const nanobind::list&);
extern template libvek::SharedArray<double> nb_range_to_xtarray<double, nanobind::list>(const nanobind::list&);
extern template libvek::SharedArray<bool> nb_range_to_xtarray<bool, nanobind::list>(const nanobind::list&);

}  // namespace orvane
