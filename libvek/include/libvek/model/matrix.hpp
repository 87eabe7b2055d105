// libvek::Matrix: a quadratic objective x^T Q x + p^T x + c in coefficient-matrix form over a
// fixed array x of variables created with it (ids first_id, first_id + 1, ... in row-major order
// of the variable array). Every consumer turns it into a Poly with ToPoly on receipt, so nothing
// follows later writes to the coefficients.
//
// Text forms (std::formatter-like, {fmt}): "{}" plain, "{:r}" developer, "{:l}" LaTeX.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "libvek/array/poly_array.hpp"
#include "libvek/array/strided_view.hpp"
#include "libvek/poly/poly.hpp"
#include "libvek/poly/poly_format.hpp"
#include "libvek/poly/values.hpp"
#include "libvek/poly/variable_allocator.hpp"

namespace libvek {

// A row-major array of coefficients. Invariant: `values` holds the element count of `shape`, and
// its storage never moves (views handed out stay valid while the array lives).
struct CoefficientArray {
    std::vector<std::size_t> shape;
    std::vector<double> values;

    // All zero; the storage has an address even when the array is empty.
    explicit CoefficientArray(std::vector<std::size_t> shape_);

    std::size_t size() const noexcept { return values.size(); }
    double* data() noexcept { return values.data(); }
    const double* data() const noexcept { return values.data(); }
    StridedView<const double> View() const;

    bool operator==(const CoefficientArray& other) const = default;
};

// Invariants: the shapes of `quadratic` (S followed by S) and `linear` (S) never change, only
// their values; Q and p are used as they are (neither symmetrised nor made triangular); the
// allocator is never null and holds every id of the variable array.
class Matrix {
public:
    CoefficientArray quadratic;
    CoefficientArray linear;
    double constant = 0.0;
    IndexType first_id = 0;
    std::shared_ptr<VariableAllocator> allocator;

    // All coefficients 0 over the variables first_id ... first_id + n - 1, n the element count of
    // `shape` (1 for the empty shape). std::invalid_argument for a null allocator, and for ids that
    // the allocator does not hold.
    Matrix(std::shared_ptr<VariableAllocator> allocator_, IndexType first_id_, const std::vector<std::size_t>& shape);

    std::size_t VariableCount() const noexcept { return linear.size(); }
    std::vector<std::size_t> Shape() const { return linear.shape; }

    // x^T Q x + p^T x + c over the allocator, products of variables by their types' rules.
    Poly ToPoly() const;

    // A new array of the matrix's variables in the shape S. Each call makes a fresh array, so
    // writing into one changes neither the matrix nor what it prints or compares.
    PolyArray VariableArray() const;

    // The objective at the values; a variable without a value takes `default_value` when given,
    // else its type's default. Every coefficient counts, however small. std::invalid_argument for
    // values of another allocator, and for fewer slots than the matrix's last id needs.
    double Evaluate(const Values& values, std::optional<double> default_value) const;

    // Same coefficients (NaN never equal), constant, first id and allocator object.
    bool operator==(const Matrix& other) const;
    bool operator!=(const Matrix& other) const { return !(*this == other); }
};

}  // namespace libvek

template <>
struct fmt::formatter<libvek::Matrix> : libvek::detail::PolyFormatSpec {
    fmt::format_context::iterator format(const libvek::Matrix& matrix, fmt::format_context& ctx) const;
};
