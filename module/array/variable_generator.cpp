// The Python class `VariableGenerator`: scalar variables, arrays of variables and matrix forms
// over new variables of one variable allocator.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>
#include <nanobind/stl/vector.h>

#include "bindings.hpp"
#include "docstring.hpp"
#include "enum_names.hpp"
#include "libvek/array/variable_generator.hpp"
#include "model/matrix.hpp"
#include "number.hpp"
#include "poly/variable_wrapper.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane {
namespace {

using libvek::VariableGenerator;
using libvek::VariableType;
using TypeArg = EnumArg<VariableType>;

constexpr const char* kTypeLiteral = "typing.Literal['Binary', 'Ising', 'Integer', 'Real'] | VariableType";

const nb::docstring VariablesDoc{.summary = "List of all variables created.", .args = {"self"}};
const nb::docstring StrDoc{.summary = "Return a human-readable string representation of the generator.", .args = {"self"}};
const nb::docstring ReprDoc{.summary = "Return a developer-friendly string representation of the generator.",
                            .args = {"self"}};
const nb::docstring ScalarDoc{
    .summary = "Generate a scalar variable.",
    .description = "The variable gets the given type and, if any, the given bounds.",
    .args = {"self", "The type of the variable.",
             "The lower and upper bounds of the variable. A Binary or Ising variable carries no bound; giving one "
             "that narrows its set of values raises `ValueError`.",
             "The name of the variable."},
    .returns = "The generated variable, a polynomial of one new variable.",
};
const nb::docstring ArrayDoc{
    .summary = "Generate an array of variables.",
    .description = "The variables form an n-dimensional array and share their type and bounds.",
    .args = {"self", "The type of the variables.",
             "The NumPy-like shape of the array: ``(3, 4)`` gives 3 rows and 4 columns.",
             "The lower and upper bounds of the variables; an omitted bound leaves that side unbounded. A Binary "
             "or Ising variable carries no bound; giving one that narrows its set of values raises `ValueError`.",
             "The name of the array; each variable is named by this string and its index."},
    .returns = "The generated variable array of the given shape, each element a polynomial of one new variable.",
};
const nb::docstring ArrayPositionalDoc{
    .args = {"self", "The type of the variables.", "The NumPy-like shape, given as one integer for each axis."},
};
const nb::docstring MatrixDoc{
    .summary = "Generate a quadratic polynomial in coefficient-matrix form.",
    .description = "A variable array of the shape is generated together with the coefficient matrix. The matrix "
                   "represents the polynomial ``(x^T) Q x + (p^T) x + c``, where ``Q`` is the quadratic coefficient "
                   "matrix, ``p`` the linear coefficient array, ``c`` the constant and ``x`` the variable array.",
    .args = {"self", "The type of the variables.",
             "One integer (a one-dimensional array of that many variables) or a NumPy-like shape.",
             "The lower and upper bounds of the variables; an omitted bound leaves that side unbounded. A Binary "
             "or Ising variable carries no bound; giving one that narrows its set of values raises `ValueError`.",
             "The name of the variable array; each variable is named by this string and its index."},
    .returns = "The coefficient matrix, all of whose coefficients are zero; its "
               ":attr:`~orvane.Matrix.variable_array` holds the new variables.",
};
const nb::docstring MatrixPositionalDoc{
    .args = {"self", "The type of the variables.",
             "The shape of the variable array, one integer for each axis (kept for backward compatibility)."},
};

// A matrix form over new variables of the shape.
Matrix MakeMatrix(VariableGenerator& g, VariableType type, const std::vector<std::size_t>& shape,
                  std::optional<double> lower, std::optional<double> upper, std::string name) {
    if (name.empty()) name = g.allocator->TakeDefaultName(type);
    const libvek::IndexType first = g.allocator->AddVariables(type, std::move(name), shape, lower, upper);
    return Matrix(g.allocator, first, shape);
}

std::string PythonStr(nb::handle h) { return nb::str(h).c_str(); }

std::optional<double> ReadBound(nb::handle entry, bool& ok) {
    if (entry.is_none()) return std::nullopt;
    auto value = FloatOf(entry.ptr());
    ok = value.has_value();
    return value;
}

std::pair<std::optional<double>, std::optional<double>> ToBounds(const nb::tuple& bounds) {
    bool ok = bounds.size() == 2;
    std::optional<double> lower, upper;
    if (ok) lower = ReadBound(bounds[0], ok);
    if (ok) upper = ReadBound(bounds[1], ok);
    if (!ok) throw nb::value_error(fmt::format("invalid 'bounds': {}", PythonStr(bounds)).c_str());
    return {lower, upper};
}

std::vector<std::size_t> ShapeOfTuple(nb::handle tuple) {
    std::vector<std::size_t> shape;
    for (nb::handle entry : nb::borrow<nb::tuple>(tuple)) {
        unsigned long long extent = 0;
        PyObject* index = PyNumber_Index(entry.ptr());
        if (index) {
            extent = PyLong_AsUnsignedLongLong(index);
            Py_DECREF(index);
        }
        if (!index || PyErr_Occurred()) {
            PyErr_Clear();
            throw nb::value_error(fmt::format("invalid 'shape': {}", PythonStr(tuple)).c_str());
        }
        shape.push_back(static_cast<std::size_t>(extent));
    }
    return shape;
}

std::vector<std::size_t> ToShape(std::int32_t extent) {
    if (extent < 0) throw nb::value_error("negative dimensions are not allowed");
    return {static_cast<std::size_t>(extent)};
}
std::vector<std::size_t> ToShape(const nb::tuple& shape) { return ShapeOfTuple(shape); }

std::string VariablesText(const VariableGenerator& g, const char* format) {
    std::string out;
    for (libvek::IndexType id = 0; id < g.allocator->VariableCount(); ++id) {
        if (id != 0) out += ", ";
        out += fmt::format(fmt::runtime(format), libvek::VariableRef{*g.allocator, id});
    }
    return out;
}

}  // namespace

void BindVariableGenerator(nb::module_& m) {
    nb::class_<VariableGenerator>(m, "VariableGenerator",
                                  "Provides functionality to generate a decision variable or an array of decision variables.")
        .def(nb::init<>())
        .def_prop_ro("variables", [](const VariableGenerator& g) {
            instances::ReserveRoom(g.allocator->VariableCount());
            std::vector<VariableWrapper> result;
            result.reserve(g.allocator->VariableCount());
            for (libvek::IndexType id = 0; id < g.allocator->VariableCount(); ++id) result.push_back({id, g.allocator});
            return result;
        }, Doc(VariablesDoc))
        .def("__str__", [](const VariableGenerator& g) {
            return fmt::format("{{\"variables\": [{}]}}", VariablesText(g, "{}"));
        }, Doc(StrDoc))
        .def("__repr__", [](const VariableGenerator& g) {
            return fmt::format("VariableGenerator({{\"variables\": [{}]}})", VariablesText(g, "{:r}"));
        }, Doc(ReprDoc))
        .def("scalar", [](VariableGenerator& g, const TypeArg& type, const nb::tuple& bounds, const std::string& name) {
            const auto [lower, upper] = ToBounds(bounds);
            return g.Scalar(EnumOf(type), lower, upper, name);
        }, "type"_a, "bounds"_a = nb::make_tuple(nb::none(), nb::none()), "name"_a = "",
           nb::sig(fmt::format("def scalar(self, type: {}, bounds: tuple[float | None, ...] = (None, None), "
                               "name: str = '') -> Poly", kTypeLiteral).c_str()),
           Doc(ScalarDoc))
        .def("array", [](VariableGenerator& g, const TypeArg& type, const std::variant<nb::tuple, std::int32_t>& shape,
                         const nb::tuple& bounds, const std::string& name) {
            const auto extents = std::visit([](const auto& s) { return ToShape(s); }, shape);
            const auto [lower, upper] = ToBounds(bounds);
            return g.MakeArray(EnumOf(type), extents, lower, upper, name);
        }, "type"_a, "shape"_a, "bounds"_a = nb::make_tuple(nb::none(), nb::none()), "name"_a = "",
           nb::sig(fmt::format("def array(self, type: {}, shape: tuple[int, ...] | int, "
                               "bounds: tuple[float | None, ...] = (None, None), name: str = '') -> "
                               "orvane.PolyArray[Dim]", kTypeLiteral).c_str()),
           Doc(ArrayDoc))
        .def("array", [](VariableGenerator& g, const TypeArg& type, const nb::args& shape) {
            const auto extents = ShapeOfTuple(shape);
            return VariableGenerator::Array(g.allocator, EnumOf(type), extents);
        }, "type"_a, "shape"_a,
           nb::sig(fmt::format("def array(self, type: {}, *shape: int) -> orvane.PolyArray[Dim]", kTypeLiteral).c_str()),
           Doc(ArrayPositionalDoc))
        .def("matrix", [](VariableGenerator& g, const TypeArg& type, const std::variant<std::int32_t, nb::tuple>& shape,
                          const nb::tuple& bounds, const std::string& name) {
            const auto extents = std::visit([](const auto& s) { return ToShape(s); }, shape);
            const auto [lower, upper] = ToBounds(bounds);
            return MakeMatrix(g, EnumOf(type), extents, lower, upper, name);
        }, "type"_a, "shape"_a, "bounds"_a = nb::make_tuple(nb::none(), nb::none()), "name"_a = "",
           nb::sig(fmt::format("def matrix(self, type: {}, shape: int | tuple[int, ...], "
                               "bounds: tuple[float | None, ...] = (None, None), name: str = '') -> Matrix",
                               kTypeLiteral).c_str()),
           Doc(MatrixDoc))
        .def("matrix", [](VariableGenerator& g, const TypeArg& type, const nb::args& shape) {
            const auto extents = ShapeOfTuple(shape);
            return MakeMatrix(g, EnumOf(type), extents, std::nullopt, std::nullopt, {});
        }, "type"_a, "shape"_a,
           nb::sig(fmt::format("def matrix(self, type: {}, *shape: int) -> Matrix", kTypeLiteral).c_str()),
           Doc(MatrixPositionalDoc));
}

}  // namespace orvane
