// The text forms of a polynomial array: plain ("{}"), repr ("{:r}", the plain text inside
// "PolyArray(...)" with continuation rows aligned) and LaTeX ("{:l}"), from one {fmt} formatter.
//
// The plain layout is numpy-like: square brackets per axis, elements right-aligned to the widest
// printed element, rows of the last axis wrapped to a line width of 75, and long axes shortened
// to their edge items around an ellipsis once the element count passes the threshold of the
// print options (read anew on every call).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "libvek/array/poly_array.hpp"
#include "libvek/poly/poly_format.hpp"

namespace libvek {

// The layout settings of one printout.
struct ArrayPrintLayout {
    std::size_t threshold = 1000;  // shorten when the element count exceeds this
    std::size_t edge_items = 3;    // entries kept at each end of a shortened axis
    std::size_t line_width = 75;
};

// The layout that the print options give for the plain and repr forms, or for the LaTeX form.
ArrayPrintLayout ArrayPrintLayoutFromOptions(bool latex);

namespace detail {

// The bracketed plain text of an array; each element is the plain text of its polynomial.
std::string ArrayText(const PolyArray& array, const ArrayPrintLayout& layout);

// The bracketed plain text of an array of numbers in the same layout, the numbers written in
// numpy's manner with at most `precision` decimals (fixed, or scientific for very large or very
// small magnitudes).
std::string NumberArrayText(const StridedView<const double>& array, const ArrayPrintLayout& layout, int precision);

// Turns the bracketed text of an array of two or more dimensions into LaTeX rows for an aligned
// environment: one matrix environment per innermost block, "&" and "\\" for the alignment.
std::string WrapArrayText(std::string text);

}  // namespace detail

// The complete text of the array in the given mode.
std::string FormatPolyArray(const PolyArray& array, PolyFormatMode mode);

}  // namespace libvek

template <>
struct fmt::formatter<libvek::PolyArray> : libvek::detail::PolyFormatSpec {
    fmt::format_context::iterator format(const libvek::PolyArray& array, fmt::format_context& ctx) const {
        const std::string text = libvek::FormatPolyArray(array, mode);
        return std::copy(text.begin(), text.end(), ctx.out());
    }
};
