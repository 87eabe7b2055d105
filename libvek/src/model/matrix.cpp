// The matrix form of a quadratic objective: conversion to a polynomial, evaluation, equality, and
// its text forms (the variable array, Q, p and c in plain, developer and LaTeX form).
#include "libvek/model/matrix.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <source_location>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/unordered/unordered_flat_set.hpp>

#include "libvek/array/poly_array_format.hpp"
#include "libvek/poly/evaluate.hpp"
#include "libvek/poly/poly_builder.hpp"
#include "libvek/runtime/array_size.hpp"
#include "libvek/runtime/settings.hpp"

namespace libvek {
namespace {

constexpr const char* kListTooShort = "list size must not be less than number of variables";
constexpr const char* kNullAllocator = "Variable allocator must not be null";
constexpr const char* kInvalidAllocator = "Invalid variable allocator";

// A shape {2, 3} becomes {2, 3, 2, 3}: Q is indexed by a row variable and a column variable, each
// with the full shape.
std::vector<std::size_t> Doubled(const std::vector<std::size_t>& shape) {
    std::vector<std::size_t> doubled(shape);
    doubled.insert(doubled.end(), shape.begin(), shape.end());
    return doubled;
}

}  // namespace

CoefficientArray::CoefficientArray(std::vector<std::size_t> shape_) : shape(std::move(shape_)) {
    const std::size_t n = CheckedArraySize(shape);
    // Room for one element is reserved even when n is 0, so that data() points at real storage for
    // an empty array too.
    values.reserve(n == 0 ? 1 : n);
    values.assign(n, 0.0);
}

// The view points into values, so it must not outlive the array or a reallocation of it.
StridedView<const double> CoefficientArray::View() const {
    return {values.data(), shape, StridedView<const double>::RowMajorStrides(shape)};
}

Matrix::Matrix(std::shared_ptr<VariableAllocator> allocator_, IndexType first_id_,
               const std::vector<std::size_t>& shape)
    : quadratic(Doubled(shape)),
      linear(shape),
      first_id(first_id_),
      allocator(std::move(allocator_)) {
    if (!allocator) throw std::invalid_argument(kNullAllocator);
    const std::size_t n = VariableCount();
    // The last id must exist: first_id 4 with 3 variables needs an allocator of at least 7. The
    // test n > 0 keeps n - 1 from wrapping, and the sum is taken in 64 bits so that it does not
    // wrap in IndexType.
    if (n > 0 && std::uint64_t{first_id} + n - 1 >= allocator->VariableCount())
        throw std::invalid_argument(kInvalidAllocator);
}

Poly Matrix::ToPoly() const {
    auto counts = [](const CoefficientArray& a) {
        return static_cast<std::uint64_t>(
            std::count_if(a.values.begin(), a.values.end(), [](double x) { return !detail::IsZeroCoefficient(x); }));
    };
    const std::uint64_t expected =
        counts(quadratic) + counts(linear) + (detail::IsZeroCoefficient(constant) ? 0 : 1);
    PolyBuilder builder(allocator, expected, std::source_location::current());
    const std::size_t n = VariableCount();
    const double* q = quadratic.data();
    for (std::size_t r = 0; r < n; ++r) {
        // The whole square is walked, not one triangle, so the coefficients at (r, c) and (c, r)
        // are both added for the same two variables. Storage is row-major: with n = 3, r = 1 and c
        // = 2 read q[5].
        for (std::size_t c = 0; c < n; ++c) {
            const double x = q[r * n + c];
            if (!detail::IsZeroCoefficient(x))
                builder.AddVariableProduct(static_cast<IndexType>(first_id + r), static_cast<IndexType>(first_id + c), x);
        }
    }
    const double* p = linear.data();
    for (std::size_t i = 0; i < n; ++i)
        if (!detail::IsZeroCoefficient(p[i])) builder.AddLinearTerm(static_cast<IndexType>(first_id + i), p[i]);
    if (!detail::IsZeroCoefficient(constant)) builder.AddConstant(constant);
    return builder.Build();
}

PolyArray Matrix::VariableArray() const {
    PolyArray array = CreatePolyArray(Shape());
    Poly* element = array.data();
    for (std::size_t k = 0; k < array.size(); ++k)
        element[k] = Poly(allocator, Symbols::One(static_cast<IndexType>(first_id + k)));
    return array;
}

double Matrix::Evaluate(const Values& values, std::optional<double> default_value) const {
    // Values that carry no allocator are accepted; only a different one is refused.
    if (values.allocator && values.allocator != allocator)
        throw std::invalid_argument(DifferentAllocatorMessage);
    const std::size_t n = VariableCount();
    // Slots are indexed by the absolute id, so first_id 4 with 3 variables needs 7 slots, although
    // the first four are not read.
    if (values.slots.size() < std::uint64_t{first_id} + n) throw std::invalid_argument(kListTooShort);
    // NaN marks a slot without a value. The caller's default comes next, and after it the default
    // derived from the variable's own record.
    auto value_of = [&](std::size_t k) {
        const double slot = values.slots[first_id + k];
        if (!std::isnan(slot)) return slot;
        if (default_value) return *default_value;
        return detail::DefaultVariableValue(allocator->records[first_id + k]);
    };
    boost::unordered_flat_set<IndexType> warned;
    const double* q = quadratic.data();
    const double* p = linear.data();
    double result = constant;
    for (std::size_t i = 0; i < n; ++i) {
        const double xi = value_of(i);
        const auto id = static_cast<IndexType>(first_id + i);
        // A value outside the domain leads to a warning, and the sum still uses it. Defaults
        // filled in by value_of are checked as well.
        if (!detail::IsValueInDomain(allocator->records[id], xi))
            detail::WarnSubstitutionOutOfBounds(warned, allocator, id, xi);
        // The running result is carried into each row and the linear part is added last; another
        // order can change the rounding. For x = (1, 2), Q with diagonal (1, 3) and zeros
        // elsewhere, p = (1, 1) and c = 5, row 0 gives 6 + 1 = 7 and row 1 gives 19 + 2 = 21. Zero
        // coefficients are not skipped, so an infinite value can turn the result into NaN.
        double acc = result;
        for (std::size_t j = 0; j < n; ++j) acc += value_of(j) * xi * q[i * n + j];
        result = xi * p[i] + acc;
    }
    return result;
}

// Allocators are compared by pointer, so equal coefficients over two allocators are unequal. A NaN
// constant makes a matrix unequal even to itself.
bool Matrix::operator==(const Matrix& other) const {
    return quadratic == other.quadratic && linear == other.linear && constant == other.constant &&
           first_id == other.first_id && allocator == other.allocator;
}

}  // namespace libvek

namespace {

// The plain text of a coefficient array, shortened and rounded by the print options.
std::string CoefficientText(const libvek::CoefficientArray& array) {
    const auto& options = libvek::PrintOptions;
    constexpr std::uint64_t max_threshold = std::numeric_limits<std::int32_t>::max();
    const std::uint64_t threshold = std::min<std::uint64_t>(options.array_threshold, max_threshold);
    libvek::ArrayPrintLayout layout;
    // A full print raises the threshold to its upper limit, the largest 32-bit signed integer,
    // which also caps the configured value.
    layout.threshold = options.full_print ? max_threshold : threshold;
    // Half the threshold, but at least one: 1000 gives 500, while 0 and 1 both give 1.
    layout.edge_items = std::max<std::uint64_t>(threshold / 2, 1);
    return libvek::detail::NumberArrayText(array.View(), layout, static_cast<int>(options.precision));
}

// The LaTeX text of a coefficient array: the printer's built-in layout and six digits.
std::string CoefficientLatex(const libvek::CoefficientArray& array) {
    return libvek::detail::WrapArrayText(libvek::detail::NumberArrayText(array.View(), libvek::ArrayPrintLayout{}, 6));
}

}  // namespace

fmt::format_context::iterator fmt::formatter<libvek::Matrix>::format(const libvek::Matrix& matrix,
                                                                       fmt::format_context& ctx) const {
    const libvek::PolyArray variables = matrix.VariableArray();
    auto out = ctx.out();
    switch (mode) {
        case libvek::PolyFormatMode::Plain:
            // The indent of 6 is the width of the label "  x = ", so further lines of an array
            // start under its first one. Q and p have labels of the same width.
            return fmt::format_to(out, "(x^T) Q x + (p^T) x + c\nwhere:\n  x = {},\n  Q = {},\n  p = {},\n  c = {}",
                                  libvek::detail::IndentContinuationLines(fmt::format("{}", variables), 6), libvek::detail::IndentContinuationLines(CoefficientText(matrix.quadratic), 6),
                                  libvek::detail::IndentContinuationLines(CoefficientText(matrix.linear), 6), matrix.constant);
        case libvek::PolyFormatMode::Repr:
            // The indents 18, 13 and 10 are the widths of the three labels with their leading
            // spaces and must change along with them.
            return fmt::format_to(out, "Matrix({{\n  variable_array: {},\n  quadratic: {},\n  linear: {},\n  constant: {}\n}})",
                                  libvek::detail::IndentContinuationLines(fmt::format("{}", variables), 18),
                                  libvek::detail::IndentContinuationLines(CoefficientText(matrix.quadratic), 13),
                                  libvek::detail::IndentContinuationLines(CoefficientText(matrix.linear), 10), matrix.constant);
        case libvek::PolyFormatMode::Latex: {
            const std::string x = libvek::detail::WrapArrayText(libvek::detail::ArrayText(variables, libvek::ArrayPrintLayout{}));
            out = fmt::format_to(out,
                                 "\\begin{{array}}{{l}}x^\\top Qx + p^\\top x + c\\\\\\text{{where:}}\\\\\\quad\\begin{{aligned}}"
                                 "x={},\\\\Q={},\\\\p={},\\\\",
                                 x, CoefficientLatex(matrix.quadratic), CoefficientLatex(matrix.linear));
            // A leading & means the array text brings its own alignment column, so c gets one too.
            // The format string is picked at run time, hence fmt::runtime.
            const bool aligned = !x.empty() && x.front() == '&';
            out = fmt::format_to(out, fmt::runtime(aligned ? "c=&\\ {}" : "c={}"), matrix.constant);
            return fmt::format_to(out, "\\end{{aligned}}\\end{{array}}");
        }
    }
    // Reached only for a mode other than the three above; nothing is written then.
    return out;
}
