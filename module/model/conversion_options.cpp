// The Python enumerations of the conversion options and of degrees, and the class
// `AcceptableDegrees`, built from three dicts of variable types to degrees.
#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "docstring.hpp"
#include "enum_names.hpp"
#include "libvek/model/acceptable_degrees.hpp"
#include "libvek/model/conversion_options.hpp"
#include "model_bindings.hpp"
#include "object_format.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane {
namespace {

using libvek::AcceptableDegrees;
using libvek::Degree;
using libvek::DegreeTable;
using libvek::VariableType;

// Exposes the conversion enumerations and a container of three degree tables to Python. A table is
// an array indexed by the number of a VariableType; DegreesFromDict fills one from a Python dict,
// reading its values through DegreeOf, and DictOf turns one back into a dict for the properties.
// Order matters in BindConversionOptions: the default arguments are made by casting Degree and
// VariableType members, so Degree is registered before them, and VariableType must be registered
// before the function is called.
constexpr const char* kDegreeDictType =
    "dict[typing.Literal['Binary', 'Ising', 'Integer', 'Real'] | VariableType, typing.Literal['Zero', 'Linear', "
    "'Quadratic', 'Cubic', 'Quartic', 'HighOrder'] | Degree | int]";

// One degree from a dict value: a member, a member's name, or an int from 0 to 5.
Degree DegreeOf(nb::handle value) {
    // The three accepted forms are tested in turn, and a value of another type, such as the float
    // 2.0, falls through to the error at the end.
    if (nb::isinstance<Degree>(value)) return nb::cast<Degree>(value);
    if (PyUnicode_Check(value.ptr())) return libvek::EnumFromString<Degree>(nb::cast<std::string>(value));
    if (PyLong_Check(value.ptr())) {
        const auto number = nb::cast<std::int32_t>(value);
        // The range is tested before the cast, so that no Degree without a name is made: 2 gives
        // Quadratic and 5 gives HighOrder, while -1 and 6 go on to the error.
        if (number >= 0 && number <= static_cast<std::int32_t>(Degree::HighOrder)) return static_cast<Degree>(number);
    }
    // nanobind turns invalid_argument into a ValueError, and the message shows the rejected value.
    throw std::invalid_argument(
        fmt::format("conversion from {} to enum type {} failed", value, libvek::EnumNames<Degree>::type_name));
}

// The table of one dict: for each type its member key, else its name as text (an exact lookup);
// other keys are ignored and missing types stay Zero.
DegreeTable DegreesFromDict(const nb::dict& dict) {
    DegreeTable table{};
    // Walks the variable types, not the dict, so the cost does not grow with extra keys and a
    // misspelled name passes without an error.
    for (std::size_t t = 0; t < table.size(); ++t) {
        const auto type = static_cast<VariableType>(t);
        nb::object member = nb::cast(type);
        // The result is a borrowed reference that the dict keeps alive, so it is not released
        // here. Null can mean a missing key or a failed lookup, and only PyErr_Occurred tells them
        // apart.
        PyObject* value = PyDict_GetItemWithError(dict.ptr(), member.ptr());
        // The name is tried only if the member is missing and no error is pending, since a second
        // lookup must not run on top of an error. With both keys present the member wins:
        // {VariableType.Binary: 2, 'Binary': 1} gives Quadratic.
        if (value == nullptr && !PyErr_Occurred()) {
            // The length is passed along with the pointer, so the name need not end in a NUL byte.
            nb::str name(libvek::VariableTypeName(type).data(), libvek::VariableTypeName(type).size());
            value = PyDict_GetItemWithError(dict.ptr(), name.ptr());
        }
        if (value == nullptr) {
            // An error from either lookup, for example from comparing keys, reaches the caller
            // instead of passing as a missing key.
            if (PyErr_Occurred()) throw nb::python_error();
            continue;
        }
        table[t] = DegreeOf(value);
    }
    return table;
}

// Builds a new dict at each call with an entry for every type, those at Zero included. Changing
// the dict that a property returned therefore leaves the AcceptableDegrees object as it was.
nb::dict DictOf(const DegreeTable& table) {
    nb::dict dict;
    for (std::size_t t = 0; t < table.size(); ++t) dict[nb::cast(static_cast<VariableType>(t))] = nb::cast(table[t]);
    return dict;
}

// The entries follow the parameters of __init__ in order, starting with self.
const nb::docstring InitDoc{
    .summary = "Construct acceptable degree settings.",
    .args = {"self", "Acceptable degrees for objective terms by variable type.",
             "Acceptable degrees for equality constraints by variable type.",
             "Acceptable degrees for inequality constraints by variable type."},
};

}  // namespace

void BindConversionOptions(nb::module_& m) {
    nb::enum_<libvek::IntegerEncodingMethod> integer(m, "IntegerEncodingMethod",
                                                     "Encoding method for integer variables during model conversion.");
    integer.value("Unary", libvek::IntegerEncodingMethod::Unary, "Unary encoding.")
        .value("Linear", libvek::IntegerEncodingMethod::Linear, "Linear encoding.")
        .value("Binary", libvek::IntegerEncodingMethod::Binary, "Binary encoding.")
        .value("Default", libvek::IntegerEncodingMethod::Default, "Automatically choose an encoding method.");
    DefEnumTextForms(integer);

    nb::enum_<libvek::RealEncodingMethod> real(m, "RealEncodingMethod",
                                               "Encoding method for real variables during model conversion.");
    real.value("Random4", libvek::RealEncodingMethod::Random4, "Randomized 4-bit encoding.")
        .value("Random8", libvek::RealEncodingMethod::Random8, "Randomized 8-bit encoding.")
        .value("Random16", libvek::RealEncodingMethod::Random16, "Randomized 16-bit encoding.")
        .value("Random32", libvek::RealEncodingMethod::Random32, "Randomized 32-bit encoding.");
    DefEnumTextForms(real);

    nb::enum_<libvek::QuadratizationMethod> quadratization(m, "QuadratizationMethod",
                                                           "Method used to reduce higher-order terms during conversion.");
    quadratization.value("IshikawaKZFD", libvek::QuadratizationMethod::IshikawaKZFD, "IshikawaKZFD quadratization method.")
        .value("Substitute", libvek::QuadratizationMethod::Substitute, "Substitution-based quadratization method.");
    // The deprecated names are aliases: the very members under a second name, so that they
    // compare equal and identical to them and are left out of iteration.
    quadratization.attr("IshikawaKZFD").attr("_add_alias_")("ISHIKAWA_KZFD");
    quadratization.attr("Substitute").attr("_add_alias_")("SUBSTITUTION");
    DefEnumTextForms(quadratization);

    // DegreeOf accepts ints up to HighOrder, so that member must keep the highest number; a member
    // numbered above it would be refused when given as an int.
    nb::enum_<Degree> degree(m, "Degree", "Polynomial degree enumeration.");
    degree.value("Zero", Degree::Zero, "Degree 0 (constant).")
        .value("Linear", Degree::Linear, "Degree 1.")
        .value("Quadratic", Degree::Quadratic, "Degree 2.")
        .value("Cubic", Degree::Cubic, "Degree 3.")
        .value("Quartic", Degree::Quartic, "Degree 4.")
        .value("HighOrder", Degree::HighOrder, "Degree 5 or higher.");
    DefEnumTextForms(degree);

    // The default of each argument: every type Zero, built once.
    nb::dict zero;
    // The same dict object serves as default for all three arguments. The constructor only reads
    // it, so one call cannot change the defaults of the next.
    for (std::size_t t = 0; t < libvek::VariableTypeCount; ++t)
        zero[nb::cast(static_cast<VariableType>(t))] = nb::cast(Degree::Zero);

    // The signature text of __init__ is written by hand, so its defaults must be changed together
    // with the dict above. In it, {0} inserts the dict type three times, and doubled braces come
    // out of fmt::format as single ones.
    nb::class_<AcceptableDegrees>(m, "AcceptableDegrees",
                                  "Container of acceptable polynomial degrees by variable type for objective and "
                                  "constraints.")
        .def("__init__", [](AcceptableDegrees* self, const nb::dict& objective, const nb::dict& equality,
                            const nb::dict& inequality) {
            // All three dicts are read into a local first; if one holds a bad degree, the
            // exception leaves before any object is constructed in self.
            AcceptableDegrees degrees;
            degrees.objective = DegreesFromDict(objective);
            degrees.equality_constraints = DegreesFromDict(equality);
            degrees.inequality_constraints = DegreesFromDict(inequality);
            // nanobind hands __init__ memory that holds no object yet, so the value is constructed
            // in place, not assigned.
            new (self) AcceptableDegrees(degrees);
        }, "objective"_a = zero, "equality_constraints"_a = zero, "inequality_constraints"_a = zero,
           nb::sig(fmt::format("def __init__(self, objective: {0} = {{VariableType.Binary: Degree.Zero, "
                               "VariableType.Ising: Degree.Zero, VariableType.Integer: Degree.Zero, VariableType.Real: "
                               "Degree.Zero}}, equality_constraints: {0} = {{VariableType.Binary: Degree.Zero, "
                               "VariableType.Ising: Degree.Zero, VariableType.Integer: Degree.Zero, VariableType.Real: "
                               "Degree.Zero}}, inequality_constraints: {0} = {{VariableType.Binary: Degree.Zero, "
                               "VariableType.Ising: Degree.Zero, VariableType.Integer: Degree.Zero, VariableType.Real: "
                               "Degree.Zero}}) -> None",
                               kDegreeDictType)
                       .c_str()),
           Doc(InitDoc))
        .def_prop_ro("objective", [](const AcceptableDegrees& d) { return DictOf(d.objective); },
                     nb::sig("def objective(self) -> dict[VariableType, Degree]"),
                     Doc(nb::docstring{.summary = "Acceptable degrees for objective terms.", .args = {"self"}}))
        .def_prop_ro("equality_constraints", [](const AcceptableDegrees& d) { return DictOf(d.equality_constraints); },
                     nb::sig("def equality_constraints(self) -> dict[VariableType, Degree]"),
                     Doc(nb::docstring{.summary = "Acceptable degrees for equality constraints.", .args = {"self"}}))
        .def_prop_ro("inequality_constraints",
                     [](const AcceptableDegrees& d) { return DictOf(d.inequality_constraints); },
                     nb::sig("def inequality_constraints(self) -> dict[VariableType, Degree]"),
                     Doc(nb::docstring{.summary = "Acceptable degrees for inequality constraints.", .args = {"self"}}))
        .def("__str__", [](const AcceptableDegrees& d) { return fmt::format("{}", d); },
             Doc(nb::docstring{.summary = "Return a human-readable string representation of the acceptable degrees.",
                               .args = {"self"}}))
        .def("__repr__", [](const AcceptableDegrees& d) { return fmt::format("{:r}", d); },
             Doc(nb::docstring{.summary = "Return a developer-friendly string representation of the acceptable degrees.",
                               .args = {"self"}}));
}

}  // namespace orvane
