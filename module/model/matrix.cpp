// The matrix form of a quadratic objective: conversion to a polynomial, evaluation, equality,
// and the Python class `Matrix` (registered by BindMatrix), whose coefficient properties are
// numpy views that write straight into the matrix; and its text forms (the variable array, Q, p
// and c in plain, developer and LaTeX form).
#include "matrix.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/unordered/unordered_flat_set.hpp>
#include <fmt/format.h>
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include "bindings.hpp"
#include "constraint_operand.hpp"
#include "docstring.hpp"
#include "libvek/model/model.hpp"
#include "libvek/poly/evaluate.hpp"
#include "libvek/poly/poly_array_format.hpp"
#include "libvek/poly/poly_builder.hpp"
#include "libvek/poly/poly_format.hpp"
#include "libvek/runtime/logging.hpp"
#include "libvek/runtime/settings.hpp"
#include "model_bindings.hpp"
#include "num_array_import.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane {
namespace {

using libvek::IndexType;
using libvek::Poly;

constexpr const char* kListTooShort = "list size must not be less than number of variables";
constexpr const char* kNullAllocator = "Variable allocator must not be null";
constexpr const char* kInvalidAllocator = "Invalid variable allocator";

std::vector<std::size_t> Doubled(const std::vector<std::size_t>& shape) {
    std::vector<std::size_t> doubled(shape);
    doubled.insert(doubled.end(), shape.begin(), shape.end());
    return doubled;
}

// A numpy float64 view of a coefficient array that keeps the matrix's Python object alive.
nb::ndarray<nb::numpy, double> CoefficientView(nb::handle owner, xt::xarray<double>& array) {
    std::vector<std::size_t> shape(array.shape().begin(), array.shape().end());
    std::vector<std::int64_t> strides(array.strides().begin(), array.strides().end());
    return nb::ndarray<nb::numpy, double>(array.data(), shape.size(), shape.data(), owner, strides.data());
}

// Writes the values of `source` into the existing storage of `target` (views handed out earlier
// stay valid). All values are read before any is written, so a source that shares memory with
// the target (m.quadratic = m.quadratic.T) is taken as it was.
void AssignCoefficients(xt::xarray<double>& target, const nb::ndarray<nb::ro, double>& source) {
    const libvek::NumArray<double> view = ViewOfNdArray<double>(source);
    if (!std::equal(view.shape().begin(), view.shape().end(), target.shape().begin(), target.shape().end())) {
        throw std::invalid_argument(fmt::format("Cannot assign an array with different shape, expected shape is {{{}}}",
                                                fmt::join(target.shape(), ", ")));
    }
    std::vector<double> values(view.size());
    view.ForEachInRange(0, view.size(), [&](std::size_t i, double x) { values[i] = x; });
    std::copy(values.begin(), values.end(), target.data());
}

libvek::Model WithConstraints(const Matrix& matrix, const ConstraintOperand& operand) {
    return libvek::Model(std::make_shared<Poly>(matrix.ToPoly()), ConstraintsOf(operand));
}

const nb::docstring StrDoc{.summary = "Return a human-readable string representation of the matrix form.",
                           .args = {"self"}};
const nb::docstring ReprDoc{.summary = "Return a developer-friendly string representation of the matrix form.",
                            .args = {"self"}};
const nb::docstring QuadraticDoc{
    .summary = "Quadratic coefficient array ``Q``.",
    .description = "For a variable array ``x`` with ``n`` dimensions, the quadratic coefficient array ``Q`` has ``2n`` "
                   "dimensions.\nWhen ``x`` is one-dimensional, ``Q`` is a 2D matrix.",
    .args = {"self"},
};
const nb::docstring LinearDoc{
    .summary = "Linear coefficient array ``p``.",
    .description = "For a variable array ``x`` with ``n`` dimensions, the linear coefficient array ``p`` also has "
                   "``n`` dimensions.\nWhen ``x`` is one-dimensional, ``p`` is a 1D vector.",
    .args = {"self"},
};
const nb::docstring ConstantDoc{.summary = "Constant term ``c``.", .args = {"self"}};
const nb::docstring VariableArrayDoc{
    .summary = "Variable array ``x`` used in the matrix representation.",
    .description = "Use this array when constructing constraints for a matrix objective.",
    .args = {"self"},
    .returns = "Variable array used in this representation.",
};
const nb::docstring ToPolyDoc{.summary = "Convert this matrix form to :class:`~orvane.Poly`.",
                              .args = {"self"},
                              .returns = "Polynomial converted from this matrix form."};
const nb::docstring AddDoc{
    .summary = "Create a :class:`~orvane.Model` whose objective is this matrix form, with the given constraints.",
    .args = {"self", "Constraints to include."},
    .returns = "Model containing this objective and the given constraints.",
};
const nb::docstring EvaluateDoc{
    .summary = "Evaluate the matrix objective using the provided variable assignments.",
    .description =
        "Substitute variables in ``x`` with the given ``values`` and evaluate ``x^\\top Q x + p^\\top x + c``.\nIf "
        "``default`` is not specified, a variable that ``values`` does not give takes the default value of its type: "
        "``0`` for a binary variable, ``-1`` for an Ising variable, and, for an integer or a real variable, ``0`` if "
        "the bounds hold ``0``, else the upper bound, or the lower bound when the variable has no upper bound.",
    .args = {"self", "Variable values obtained from optimization results, e.g. ``result.best.values``."},
    .returns = "Evaluated objective value.",
};
const nb::docstring EvaluateDefaultDoc{
    .args = {"self", "Variable values obtained from optimization results, e.g. ``result.best.values``.",
             "Default value used for variables not included in ``values``."},
    .returns = "Evaluated objective value.",
};

}  // namespace

Matrix::Matrix(std::shared_ptr<libvek::VariableAllocator> allocator_, IndexType first_id_,
               const std::vector<std::size_t>& shape)
    : quadratic(xt::xarray<double>::from_shape(Doubled(shape))),
      linear(xt::xarray<double>::from_shape(shape)),
      first_id(first_id_),
      allocator(std::move(allocator_)) {
    quadratic.fill(0.0);
    linear.fill(0.0);
    if (!allocator) throw std::invalid_argument(kNullAllocator);
    const std::size_t n = VariableCount();
    if (n > 0 && std::uint64_t{first_id} + n - 1 >= allocator->VariableCount())
        throw std::invalid_argument(kInvalidAllocator);
}

Poly Matrix::ToPoly() const {
    auto counts = [](const xt::xarray<double>& a) {
        return static_cast<std::uint64_t>(
            std::count_if(a.begin(), a.end(), [](double x) { return !libvek::detail::IsZeroCoefficient(x); }));
    };
    const std::uint64_t expected =
        counts(quadratic) + counts(linear) + (libvek::detail::IsZeroCoefficient(constant) ? 0 : 1);
    libvek::PolyBuilder builder(allocator, expected, std::source_location::current());
    const std::size_t n = VariableCount();
    const double* q = quadratic.data();
    for (std::size_t r = 0; r < n; ++r) {
        for (std::size_t c = 0; c < n; ++c) {
            const double x = q[r * n + c];
            if (!libvek::detail::IsZeroCoefficient(x))
                builder.AddVariableProduct(static_cast<IndexType>(first_id + r), static_cast<IndexType>(first_id + c), x);
        }
    }
    const double* p = linear.data();
    for (std::size_t i = 0; i < n; ++i)
        if (!libvek::detail::IsZeroCoefficient(p[i])) builder.AddLinearTerm(static_cast<IndexType>(first_id + i), p[i]);
    if (!libvek::detail::IsZeroCoefficient(constant)) builder.AddConstant(constant);
    return builder.Build();
}

libvek::PolyArray Matrix::VariableArray() const {
    libvek::PolyArray array = libvek::CreatePolyArray(Shape());
    Poly* element = array.data();
    for (std::size_t k = 0; k < array.size(); ++k)
        element[k] = Poly(allocator, libvek::Symbols::One(static_cast<IndexType>(first_id + k)));
    return array;
}

double Matrix::Evaluate(const libvek::Values& values, std::optional<double> default_value) const {
    if (values.allocator && values.allocator != allocator)
        throw std::invalid_argument(libvek::detail::DifferentAllocatorMessage);
    const std::size_t n = VariableCount();
    if (values.slots.size() < std::uint64_t{first_id} + n) throw std::invalid_argument(kListTooShort);
    auto value_of = [&](std::size_t k) {
        const double slot = values.slots[first_id + k];
        if (!std::isnan(slot)) return slot;
        if (default_value) return *default_value;
        return libvek::detail::DefaultVariableValue(allocator->records[first_id + k]);
    };
    boost::unordered_flat_set<IndexType> warned;
    const double* q = quadratic.data();
    const double* p = linear.data();
    double result = constant;
    for (std::size_t i = 0; i < n; ++i) {
        const double xi = value_of(i);
        const auto id = static_cast<IndexType>(first_id + i);
        if (!libvek::detail::IsValueInDomain(allocator->records[id], xi))
            libvek::detail::WarnSubstitutionOutOfBounds(warned, allocator, id, xi);
        double acc = result;
        for (std::size_t j = 0; j < n; ++j) acc += value_of(j) * xi * q[i * n + j];
        result = xi * p[i] + acc;
    }
    return result;
}

bool Matrix::operator==(const Matrix& other) const {
    auto same = [](const xt::xarray<double>& a, const xt::xarray<double>& b) {
        return std::equal(a.shape().begin(), a.shape().end(), b.shape().begin(), b.shape().end()) &&
               std::equal(a.begin(), a.end(), b.begin());
    };
    return same(quadratic, other.quadratic) && same(linear, other.linear) && constant == other.constant &&
           first_id == other.first_id && allocator == other.allocator;
}

void BindMatrix(nb::module_& m) {
    auto cls = nb::class_<Matrix>(
        m, "Matrix",
        "This class represents a quadratic objective in coefficient-matrix form, expressed as :math:`x^\\top Q x + "
        "p^\\top x + c`.");
    cls.attr("__array_priority__") = 10;
    cls.def("__eq__", [](const Matrix& a, const Matrix& b) { return a == b; }, nb::is_operator(),
            nb::sig("def __eq__(self, arg: object, /) -> bool"))
        .def("__ne__", [](const Matrix& a, const Matrix& b) { return a != b; }, nb::is_operator(),
             nb::sig("def __ne__(self, arg: object, /) -> bool"))
        .def("__str__", [](const Matrix& self) { return fmt::format("{}", self); }, Doc(StrDoc))
        .def("__repr__", [](const Matrix& self) { return fmt::format("{:r}", self); }, Doc(ReprDoc))
        .def("_repr_latex_", [](const Matrix& self) { return fmt::format("$\\displaystyle {:l}$", self); },
             Doc(LatexReprDoc))
        .def_prop_rw(
            "quadratic",
            [](nb::pointer_and_handle<Matrix> self) { return CoefficientView(self.h, self.p->quadratic); },
            [](Matrix& self, const nb::ndarray<nb::ro, double>& value) { AssignCoefficients(self.quadratic, value); },
            Doc(QuadraticDoc))
        .def_prop_rw(
            "linear", [](nb::pointer_and_handle<Matrix> self) { return CoefficientView(self.h, self.p->linear); },
            [](Matrix& self, const nb::ndarray<nb::ro, double>& value) { AssignCoefficients(self.linear, value); },
            Doc(LinearDoc))
        .def_prop_rw(
            "constant", [](const Matrix& self) { return self.constant; },
            [](Matrix& self, double value) { self.constant = value; }, Doc(ConstantDoc))
        .def_prop_ro("variable_array", [](const Matrix& self) { return self.VariableArray(); },
                     Doc(VariableArrayDoc, "orvane.PolyArray[Dim]"))
        .def("to_poly", [](const Matrix& self) { return self.ToPoly(); }, Doc(ToPolyDoc))
        .def("__add__", &WithConstraints, nb::is_operator(), Doc(AddDoc))
        .def("__radd__", &WithConstraints, nb::is_operator(), Doc(AddDoc))
        .def("evaluate", [](const Matrix& self, const libvek::Values& values) { return self.Evaluate(values, std::nullopt); },
             "values"_a, Doc(EvaluateDoc))
        .def("evaluate", [](const Matrix& self, const libvek::Values& values, double default_value) {
            return self.Evaluate(values, default_value);
        }, "values"_a, "default"_a, Doc(EvaluateDefaultDoc));
}

}  // namespace orvane

namespace {

libvek::StridedView<const double> ViewOf(const xt::xarray<double>& array) {
    std::vector<std::size_t> shape(array.shape().begin(), array.shape().end());
    return {array.data(), shape, libvek::StridedView<const double>::RowMajorStrides(shape)};
}

// The plain text of a coefficient array, shortened and rounded by the print options.
std::string CoefficientText(const xt::xarray<double>& array) {
    const auto& options = libvek::PrintOptions;
    constexpr std::uint64_t max_threshold = std::numeric_limits<std::int32_t>::max();
    const std::uint64_t threshold = std::min<std::uint64_t>(options.array_threshold, max_threshold);
    libvek::ArrayPrintLayout layout;
    layout.threshold = options.full_print ? max_threshold : threshold;
    layout.edge_items = std::max<std::uint64_t>(threshold / 2, 1);
    return libvek::detail::NumberArrayText(ViewOf(array), layout, static_cast<int>(options.precision));
}

// The LaTeX text of a coefficient array: the printer's built-in layout and six digits.
std::string CoefficientLatex(const xt::xarray<double>& array) {
    return libvek::detail::WrapArrayText(libvek::detail::NumberArrayText(ViewOf(array), libvek::ArrayPrintLayout{}, 6));
}

}  // namespace

fmt::format_context::iterator fmt::formatter<orvane::Matrix>::format(const orvane::Matrix& matrix,
                                                                       fmt::format_context& ctx) const {
    const libvek::PolyArray variables = matrix.VariableArray();
    auto out = ctx.out();
    switch (mode) {
        case libvek::PolyFormatMode::Plain:
            return fmt::format_to(out, "(x^T) Q x + (p^T) x + c\nwhere:\n  x = {},\n  Q = {},\n  p = {},\n  c = {}",
                                  libvek::detail::IndentContinuationLines(fmt::format("{}", variables), 6), libvek::detail::IndentContinuationLines(CoefficientText(matrix.quadratic), 6),
                                  libvek::detail::IndentContinuationLines(CoefficientText(matrix.linear), 6), matrix.constant);
        case libvek::PolyFormatMode::Repr:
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
            const bool aligned = !x.empty() && x.front() == '&';
            out = fmt::format_to(out, fmt::runtime(aligned ? "c=&\\ {}" : "c={}"), matrix.constant);
            return fmt::format_to(out, "\\end{{aligned}}\\end{{array}}");
        }
    }
    return out;
}
