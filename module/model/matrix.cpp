// The Python class `Matrix` (registered by BindMatrix), whose coefficient properties are numpy
// views that write straight into the matrix.
#include "model/matrix.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include "array/num_array_import.hpp"
#include "bindings.hpp"
#include "constraint/constraint_operand.hpp"
#include "docstring.hpp"
#include "libvek/model/model.hpp"
#include "model_bindings.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane {
namespace {

using libvek::Poly;

// A numpy float64 view of a coefficient array that keeps the matrix's Python object alive.
nb::ndarray<nb::numpy, double> CoefficientView(nb::handle owner, libvek::CoefficientArray& array) {
    // Strides count elements, not bytes, as nanobind expects: an array of shape (2, 3) has strides
    // (3, 1).
    const auto row_major = libvek::StridedView<double>::RowMajorStrides(array.shape);
    std::vector<std::int64_t> strides(row_major.begin(), row_major.end());
    // The array points at the matrix's own storage, so m.linear[0] = 2.0 changes the matrix
    // without a call to the setter. nanobind copies the shape and the strides, which is why the
    // local vector may end with this function.
    return nb::ndarray<nb::numpy, double>(array.data(), array.shape.size(), array.shape.data(), owner, strides.data());
}

// Writes the values of `source` into the existing storage of `target` (views handed out earlier
// stay valid). All values are read before any is written, so a source that shares memory with
// the target (m.quadratic = m.quadratic.T) is taken as it was.
void AssignCoefficients(libvek::CoefficientArray& target, const nb::ndarray<nb::ro, double>& source) {
    const libvek::NumArray<double> view = ViewOfNdArray<double>(source);
    // Rank and every extent must match, as nothing is broadcast or reshaped: four values of shape
    // (4,) are refused for a (2, 2) target. The range form with both ends also covers arrays of
    // different rank.
    if (!std::equal(view.shape().begin(), view.shape().end(), target.shape.begin(), target.shape.end())) {
        // Of the three braces on each side, two print as one literal brace and the inner pair is
        // the placeholder, so a (2, 2) target is shown as {2, 2}.
        throw std::invalid_argument(fmt::format("Cannot assign an array with different shape, expected shape is {{{}}}",
                                                fmt::join(target.shape, ", ")));
    }
    // The buffer is what makes overlap harmless. Assigning the transpose of [[1, 2], [3, 4]]
    // directly would write 3 at (0, 1) and then read that 3 back for (1, 0), giving [[1, 3], [3,
    // 4]] instead of [[1, 3], [2, 4]].
    std::vector<double> values(view.size());
    view.ForEachInRange(0, view.size(), [&](std::size_t i, double x) { values[i] = x; });
    // Writes into the existing buffer instead of replacing it, since numpy views hold its address.
    // The equal shapes checked above guarantee that the values fit.
    std::copy(values.begin(), values.end(), target.data());
}

// The objective is a polynomial made at this moment, so later changes to the matrix do not reach
// the model. Serves both __add__ and __radd__, because Python passes the matrix as the first
// argument in either case.
libvek::Model WithConstraints(const Matrix& matrix, const ConstraintOperand& operand) {
    return libvek::Model(std::make_shared<Poly>(matrix.ToPoly()), ConstraintsOf(operand));
}

const nb::docstring StrDoc{.summary = "Return a human-readable string representation of the matrix form.",
                           .args = {"self"}};
const nb::docstring ReprDoc{.summary = "Return a developer-friendly string representation of the matrix form.",
                            .args = {"self"}};
// For x of shape (2, 3), Q has shape (2, 3, 2, 3) and p has shape (2, 3).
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
// Carries no summary or description of its own; those stand in EvaluateDoc, on the overload
// registered before this one.
const nb::docstring EvaluateDefaultDoc{
    .args = {"self", "Variable values obtained from optimization results, e.g. ``result.best.values``.",
             "Default value used for variables not included in ``values``."},
    .returns = "Evaluated objective value.",
};

}  // namespace

void BindMatrix(nb::module_& m) {
    // The getters of quadratic and linear take the Python handle along with the pointer, because
    // the view needs an owner. In m.quadratic *= 2 Python multiplies the view in place and then
    // passes it to the setter, which copies the values onto themselves. The constant is returned
    // as a plain number, so it changes only through its setter.
    auto cls = nb::class_<Matrix>(
        m, "Matrix",
        "This class represents a quadratic objective in coefficient-matrix form, expressed as :math:`x^\\top Q x + "
        "p^\\top x + c`.");
    // numpy arrays have priority 0, so with an array on the left numpy gives way and Python calls
    // this class's reflected operator, instead of numpy applying the operation to each element.
    cls.attr("__array_priority__") = 10;
    // With is_operator an operand that does not convert yields NotImplemented instead of a
    // TypeError, so comparing a matrix with an unrelated object falls back to Python's default
    // comparison.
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
            // Here one number stands in for every variable that values leaves out, while the
            // overload above passes nullopt to get the defaults by type. The presence of the
            // default argument decides between the two.
            return self.Evaluate(values, default_value);
        }, "values"_a, "default"_a, Doc(EvaluateDefaultDoc));
}

}  // namespace orvane
