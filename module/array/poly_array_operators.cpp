// The operators of `PolyArray`: arithmetic, division, comparison, unary, logical, power, the
// conversions to Python numbers, and the matrix product `@` with `__rmatmul__`, through which
// `ndarray @ PolyArray` arrives (the class's `__array_priority__` makes numpy leave the operator to
// it; no in-place form exists: `a @= b` rebinds `a`). Operands are converted here
// (array_operands.hpp); the element work is the element-wise engine of libvek/numeric/elementwise.hpp.
//
// Overloads of one name are tried in registration order, first all without and then all with
// implicit conversions; every operator returns NotImplemented when none accepts the operand.
// The order of the `def` calls is therefore part of the behaviour.
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <variant>

#include <fmt/format.h>
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/variant.h>

#include "array/numpy_export.hpp"
#include "docstring.hpp"
#include "libvek/array/poly_array_shape.hpp"
#include "libvek/numeric/elementwise.hpp"
#include "libvek/numeric/matmul.hpp"
#include "libvek/poly/poly_logic.hpp"
#include "numeric/array_operands.hpp"
#include "poly_array_bindings.hpp"
#include "poly_array_docs.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane {
namespace {

using libvek::ElementwiseOp;
using libvek::Poly;
using libvek::PolyArray;
namespace docs = array_docs;

// Raised for a wrong size, a non-constant element and, in the integer conversions, a constant that
// is infinite or NaN.
constexpr const char* kNotScalar = "only size-1 arrays with constants can be converted to Python scalars";
constexpr const char* kNotBoolScalar = "only size-1 arrays with constants of 0 or 1 can be converted to bool";
constexpr const char* kNegativeExponent = "exponent value must be greater than or equal to 0";

// Annotations for the generated signatures: a scalar operand keeps the dimension of self, while an
// array operand may lead to another one. The in-place forms with a scalar or a list-or-array
// operand use the same-dimension text too.
constexpr const char* kSameDim = "orvane.PolyArray[_Dim]";
constexpr const char* kAnyDim = "orvane.PolyArray[Dim]";

using PolyOrBool = std::variant<Poly*, StrictBool>;
using ComparisonOperand = std::variant<PolyArray*, PolyScalarOperand, nb::list, NdArray>;
using DivisorOperand = std::variant<NumberScalarOperand, nb::list, NdArray>;

// A polynomial is viewed where it lies, and `number` stays untouched. A bool is written to
// `number` as 1.0 or 0.0 and the operand is built from that variable, so the caller keeps it in
// scope until the evaluation is over.
libvek::ElementwiseOperand OperandOf(const PolyOrBool& x, double& number) {
    if (const auto* p = std::get_if<Poly*>(&x)) return libvek::ViewOf(**p);
    number = std::get<StrictBool>(x).value ? 1.0 : 0.0;
    return libvek::NumberArray::Scalar(number);
}

// Puts self in as the first view and leaves the side it stands on to `reflected`. The qualified
// call reaches the `Combine` declared directly in `orvane`, which takes views for both sides, and
// not this helper.
PolyArray Combine(ElementwiseOp op, const PolyArray& self, const libvek::ElementwiseOperand& other, bool reflected) {
    return orvane::Combine(op, libvek::ViewOf(self), other, reflected);
}

// `self_type` is either empty or starts with its own colon. With "" and `__add__` the text is "def
// __add__(self, arg: orvane.PolyArray[Dim]) -> orvane.PolyArray[Dim]".
std::string PolyArraySignature(const char* name, const char* self_type, const char* arg_type, const char* result) {
    return fmt::format("def {}(self{}, arg: {}) -> {}", name, self_type, arg_type, result);
}

// One operator family, forward, reflected and in place, with the operand kinds of its set:
// `Scalar` (the first overload), the list-or-array operand converted by `Convert` (the second)
// and, forward and in place, a PolyArray (the third).
template <class Scalar, class ListArg, ConvertedOperand (*Convert)(const ListArg&)>
struct OperatorSet {
    // The set only borrows the class and the two doc records. The registered lambdas capture `op`
    // and `reflected` by value and not `this`, so a set may be a local of the binding function
    // although Python calls the lambdas long after it is gone.
    PolyArrayClass& cls;
    const nb::docstring& record;
    const nb::docstring& in_place_record;

    // The choice is made at compile time: only the logical set, whose scalar may be a bool, needs
    // `number` as storage. The arithmetic scalar supplies its operand itself.
    static libvek::ElementwiseOperand ScalarOf(const Scalar& x, double& number) {
        if constexpr (std::is_same_v<Scalar, PolyOrBool>) {
            return OperandOf(x, number);
        } else {
            (void) number;
            return x.Operand();
        }
    }

    // The scalar and the list-or-array overloads, with self on the left or (reflected) right.
    void WithOperands(const char* name, ElementwiseOp op, bool reflected) {
        cls.def(name, [op, reflected](const PolyArray& self, const Scalar& x) {
               // Declared outside the call so that it outlives the evaluation: for a bool, the
               // operand is built from this variable.
               double number = 0.0;
               return Combine(op, self, ScalarOf(x, number), reflected);
           }, nb::is_operator(), Doc(record, kSameDim))
            .def(name, [op, reflected](const PolyArray& self, const ListArg& x) {
                // The converted temporary lives until the end of this full expression, so what its
                // operand refers to stays valid while `Combine` runs. Keeping only the operand in
                // a variable would end that lifetime too early.
                return Combine(op, self, Convert(x).operand(), reflected);
            }, nb::is_operator(), Doc(nb::docstring{}, kAnyDim));
    }

    void Forward(const char* name, ElementwiseOp op) {
        WithOperands(name, op, false);
        // Registered after the scalar and list-or-array overloads of the same name, so it is tried
        // last of the three. The formatted signature is a temporary that lasts until this `def`
        // call has returned.
        cls.def(name, [op](const PolyArray& self, const PolyArray& arg) {
            return Combine(op, self, libvek::ViewOf(arg), false);
        }, "arg"_a, nb::is_operator(), nb::sig(PolyArraySignature(name, "", kAnyDim, kAnyDim).c_str()));
    }

    // Two arrays always meet in the left one's forward operator, so no array overload here.
    void Reflected(const char* name, ElementwiseOp op) { WithOperands(name, op, true); }

    // The operator `name`, its reflected form and its in-place form.
    void Family(const char* name, const char* reflected, const char* in_place, ElementwiseOp op) {
        // The three names differ, so the order of these calls does not matter; only the order of
        // overloads within one name does.
        Forward(name, op);
        Reflected(reflected, op);
        InPlace(in_place, op);
    }

    // The in-place forms hand back the very object they were called on.
    void InPlace(const char* name, ElementwiseOp op) {
        cls.def(name, [op](PolyArray& self, const Scalar& x) -> PolyArray& {
               double number = 0.0;
               // Called before the first element is written, as in the other in-place operators
               // here; keep it ahead of the evaluation.
               libvek::NoteElementsChange(self);
               libvek::EvaluateInPlace(op, self, ScalarOf(x, number));
               // The reference return together with `rv_policy::none` makes nanobind find the
               // Python object that already wraps self instead of making a copy, so after `a += 1`
               // the name `a` still means the same object.
               return self;
           }, nb::is_operator(), nb::rv_policy::none, Doc(in_place_record, kSameDim))
            .def(name, [op](PolyArray& self, const ListArg& x) -> PolyArray& {
                libvek::NoteElementsChange(self);
                libvek::EvaluateInPlace(op, self, Convert(x).operand());
                return self;
            }, nb::is_operator(), nb::rv_policy::none, Doc(nb::docstring{}, kSameDim))
            .def(name, [op](PolyArray& self, const PolyArray& arg) -> PolyArray& {
                libvek::NoteElementsChange(self);
                // `arg` may be self, as in `a += a`; both operands then view the same elements.
                libvek::EvaluateInPlace(op, self, libvek::ViewOf(arg));
                return self;
            }, "arg"_a, nb::is_operator(), nb::rv_policy::none,
                 nb::sig(PolyArraySignature(name, ": orvane.PolyArray[Dim]", "orvane.PolyArray[__Dim]", kAnyDim).c_str()));
    }
};

using ArithmeticSet = OperatorSet<PolyScalarOperand, ListOrArray, &ConvertedOperand::Of>;
using LogicalSet = OperatorSet<PolyOrBool, ListOrBoolArray, &ConvertedOperand::OfBools>;

// The number of a one-element array whose element is constant.
std::optional<double> ScalarValue(const PolyArray& self) {
    // Tested first, so that `data()` is dereferenced only when there is an element; an empty array
    // gives nullopt. Only the count matters, not the shape: (1,) and (1, 1) both pass.
    if (self.size() != 1) return std::nullopt;
    const Poly& element = *self.data();
    if (!element.IsConstant()) return std::nullopt;
    return static_cast<double>(element);
}

// The exact integer of a finite constant, truncated toward zero.
nb::int_ IntegerValue(const PolyArray& self) {
    const auto v = ScalarValue(self);
    // Infinity and NaN are stopped here because `PyLong_FromDouble` would set a Python error and
    // return null for them, which must not be wrapped by `steal`. nanobind turns this exception
    // into ValueError.
    if (!v || !std::isfinite(*v)) throw std::invalid_argument(kNotScalar);
    // Constants 2.9 and -2.9 give 2 and -2. The result is a Python integer without a 64-bit limit,
    // so 1e20 converts as well.
    return nb::steal<nb::int_>(PyLong_FromDouble(*v));
}

// The result is a numpy array of bools, not one bool. Self is the left operand whichever kind the
// other one is.
nb::ndarray<nb::numpy, bool> Compare(libvek::ComparisonOp op, const PolyArray& self, const ComparisonOperand& other) {
    const libvek::ElementwiseOperand own = libvek::ViewOf(self);
    // The branches below differ only in how they obtain the operand. For lists and arrays the
    // conversion is a temporary that lives through this call, so evaluation has to finish inside
    // it.
    auto evaluate = [&](const libvek::ElementwiseOperand& operand) {
        return ToNumpyArray(libvek::EvaluateToBoolArray(op, own, operand));
    };
    if (const auto* array = std::get_if<PolyArray*>(&other)) return evaluate(libvek::ViewOf(**array));
    if (const auto* x = std::get_if<PolyScalarOperand>(&other)) return evaluate(x->Operand());
    if (const auto* list = std::get_if<nb::list>(&other)) return evaluate(ConvertedOperand::Of(*list).operand());
    return evaluate(ConvertedOperand::Of(std::get<NdArray>(other)).operand());
}

}  // namespace

void BindPolyArrayArithmetic(PolyArrayClass& cls) {
    ArithmeticSet arithmetic{cls, docs::Arithmetic, docs::InPlaceArithmetic};
    arithmetic.Family("__add__", "__radd__", "__iadd__", ElementwiseOp::Add);
    // For `2 - a` Python calls `__rsub__` with self = a and the operand 2; the reflected flag
    // makes the result 2 - a and not a - 2.
    arithmetic.Family("__sub__", "__rsub__", "__isub__", ElementwiseOp::Subtract);
    arithmetic.Family("__mul__", "__rmul__", "__imul__", ElementwiseOp::Multiply);

    // Division by numbers only; no reflected form.
    cls.def("__truediv__", [](const PolyArray& self, const NumberScalarOperand& x) {
           // A divisor that neither overload takes yields NotImplemented, and with no reflected
           // division here Python normally ends in TypeError.
           return Combine(ElementwiseOp::Divide, self, x.Operand(), false);
       }, nb::is_operator(), Doc(docs::Arithmetic, kSameDim))
        .def("__truediv__", [](const PolyArray& self, const ListOrArray& x) {
            return Combine(ElementwiseOp::Divide, self, ConvertedOperand::OfNumbers(x).operand(), false);
        }, nb::is_operator(), Doc(nb::docstring{}, kAnyDim))
        // The elements are divided where they lie; Python receives a new object over them.
        .def("__itruediv__", [](PolyArray& self, const DivisorOperand& x) {
            libvek::NoteElementsChange(self);
            // One overload covers the three kinds of divisor, so the kind is sorted out here
            // instead of by registration order.
            if (const auto* number = std::get_if<NumberScalarOperand>(&x)) {
                libvek::EvaluateInPlace(ElementwiseOp::Divide, self, number->Operand());
            } else if (const auto* list = std::get_if<nb::list>(&x)) {
                libvek::EvaluateInPlace(ElementwiseOp::Divide, self, ConvertedOperand::OfNumbers(*list).operand());
            } else {
                libvek::EvaluateInPlace(ElementwiseOp::Divide, self, ConvertedOperand::OfNumbers(std::get<NdArray>(x)).operand());
            }
            // Unlike `+=`, this does not keep the object's identity: after `b = a; a /= 2`, `a is
            // b` is false, though both show the divided elements.
            return PolyArray(self);
        }, nb::is_operator(), Doc(nb::docstring{}, kSameDim));
}

void BindPolyArrayLogic(PolyArrayClass& cls) {
    // For an operand outside the variant the result is NotImplemented, and Python falls back to
    // comparing identity if the other side has no answer either.
    cls.def("__eq__", [](const PolyArray& self, const ComparisonOperand& other) {
           return Compare(libvek::ComparisonOp::Equal, self, other);
       }, nb::is_operator(), Doc(docs::Comparison))
        .def("__ne__", [](const PolyArray& self, const ComparisonOperand& other) {
            return Compare(libvek::ComparisonOp::NotEqual, self, other);
        }, nb::is_operator(), Doc(docs::Comparison));

    cls.def("__pos__", [](const PolyArray& self) { return libvek::CopyPolyArray(self, false); },
            Doc(docs::Unary, kSameDim))
        .def("__neg__", [](const PolyArray& self) {
            return libvek::MapToPolyArray(self, [](const Poly& p) { return -p; });
        }, Doc(docs::Unary, kSameDim));

    // Bools take part as the constants 1.0 and 0.0, so `a & True` combines the elements with 1.
    LogicalSet logical{cls, docs::Logical, docs::InPlaceLogical};
    logical.Family("__and__", "__rand__", "__iand__", ElementwiseOp::And);
    logical.Family("__or__", "__ror__", "__ior__", ElementwiseOp::Or);
    logical.Family("__xor__", "__rxor__", "__ixor__", ElementwiseOp::Xor);

    cls.def("__pow__", [](const PolyArray& self, std::int32_t exponent) {
           // Checked before the cast, since -1 would become 18446744073709551615 as an unsigned
           // 64-bit value. An exponent above 2147483647 does not fit the parameter, so the
           // overload does not match at all.
           if (exponent < 0) throw std::invalid_argument(kNegativeExponent);
           const auto n = static_cast<std::uint64_t>(exponent);
           return libvek::MapToPolyArray(self, [n](const Poly& p) { return libvek::Pow(p, n); });
       }, nb::is_operator(), Doc(nb::docstring{}, kSameDim))
        .def("__ipow__", [](PolyArray& self, std::int32_t exponent) -> PolyArray& {
            // Comes before the change is noted and before any write, so a rejected exponent leaves
            // the array as it was.
            if (exponent < 0) throw std::invalid_argument(kNegativeExponent);
            const auto n = static_cast<std::uint64_t>(exponent);
            libvek::NoteElementsChange(self);
            const std::size_t count = self.size();
            // An element's new value depends only on its own old value, so the index range can be
            // cut into chunks that run in no particular order.
            libvek::ParallelFor(std::size_t{0}, count, libvek::StandardChunkCount(count),
                                        [&](std::size_t begin, std::size_t end) {
                                            self.ForEachInRange(begin, end, [n](std::size_t, Poly& p) { p = libvek::Pow(p, n); });
                                        });
            return self;
        }, nb::is_operator(), nb::rv_policy::none, Doc(nb::docstring{}, kSameDim));

    cls.def("__index__", [](const PolyArray& self) {
           try {
               // Python's index protocol reports an unsuitable object with TypeError, so the
               // ValueError that `__int__` would raise is translated here.
               return IntegerValue(self);
           } catch (const std::invalid_argument&) {
               throw nb::type_error(kNotScalar);
           }
       }, nb::sig("def __index__(self) -> int"), Doc(docs::ScalarConversion))
        .def("__int__", &IntegerValue, nb::sig("def __int__(self) -> int"), Doc(docs::ScalarConversion))
        .def("__float__", [](const PolyArray& self) {
            const auto v = ScalarValue(self);
            // There is no finiteness check as in the integer conversions: a constant infinity or
            // NaN is returned as a Python float.
            if (!v) throw std::invalid_argument(kNotScalar);
            return *v;
        }, Doc(docs::ScalarConversion))
        .def("__bool__", [](const PolyArray& self) {
            // The size test short-circuits, so an empty array raises without touching `data()`. An
            // array of several elements raises too, rather than being reduced by some any-or-all
            // rule.
            if (self.size() != 1 || !libvek::IsBoolConstant(*self.data())) throw std::invalid_argument(kNotBoolScalar);
            const double v = static_cast<double>(*self.data());
            // Constants within about 1e-10 of 1 count as true: 0.99999999995 gives True. What else
            // passed the check above gives False.
            return v + 1e-10 >= 1.0 && v <= 1.0000000001;
        }, Doc(docs::ScalarConversion));

    // `~a` is the logical complement of the elements, not the bitwise one that Python integers
    // have.
    cls.def("__invert__", [](const PolyArray& self) {
        return libvek::MapToPolyArray(self, [](const Poly& p) { return libvek::LogicalNot(p); });
    }, Doc(docs::Unary, kSameDim));
}

void BindPolyArrayMatMul(PolyArrayClass& cls) {
    using libvek::PolyArray;
    cls.def("__matmul__", [](const PolyArray& self, const PolyArrayOrArray& other) {
           return libvek::MatMul(libvek::ViewOf(self), ProductOperandOf(other));
       }, nb::is_operator(),
            nb::sig("def __matmul__(self, arg: orvane.PolyArray | ndarray) -> orvane.Poly | orvane.PolyArray[Dim]"),
            Doc(array_docs::MatrixProduct))
        .def("__rmatmul__", [](const PolyArray& self, const PolyArrayOrArray& arg) {
            // The matrix product does not commute, so the operands change places: for `m @ a`
            // Python calls this with self = a and arg = m, and m must remain the left factor.
            return libvek::MatMul(ProductOperandOf(arg), libvek::ViewOf(self));
        }, "arg"_a, nb::is_operator(),
             nb::sig("def __rmatmul__(self, arg: NDArray | orvane.PolyArray) -> orvane.Poly | orvane.PolyArray[Dim]"),
             Doc(array_docs::MatrixProduct));
}

}  // namespace orvane
