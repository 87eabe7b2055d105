// The Python class `Poly`: constructors, operators with numbers, polynomials and booleans,
// conversions, text forms, iteration, variable properties, evaluation, substitution, predicates,
// and the sums with constraints that make a model.
// The registration order below is part of the behaviour: overloads of one name are tried in it.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>
#include <nanobind/stl/vector.h>

#include "array/num_array_import.hpp"
#include "bindings.hpp"
#include "constraint/constraint_operand.hpp"
#include "docstring.hpp"
#include "libvek/model/model.hpp"
#include "libvek/numeric/elementwise.hpp"
#include "libvek/numeric/number_operators.hpp"
#include "libvek/poly/evaluate.hpp"
#include "libvek/poly/poly.hpp"
#include "libvek/poly/poly_format.hpp"
#include "libvek/poly/poly_logic.hpp"
#include "libvek/poly/poly_queries.hpp"
#include "libvek/poly/values.hpp"
#include "libvek/runtime/logging.hpp"
#include "migration_guide.hpp"
#include "nanobind_adapter.hpp"
#include "number.hpp"
#include "numeric/array_operands.hpp"
#include "overloaded.hpp"
#include "poly/mappings.hpp"
#include "poly/variable_wrapper.hpp"
#include "poly_docs.hpp"
#include "tuple_of.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane {
namespace {

using libvek::Poly;
using PolyOrNumber = std::variant<Poly*, NumberOperand>;
using PolyOrBool = std::variant<Poly*, bool>;

// These messages reach Python as the text of a ValueError, which is what nanobind makes of
// std::invalid_argument. Changing the wording changes what callers see.
constexpr const char* kNotConstant = "only constant Poly can be converted to a number value";
constexpr const char* kNotBoolConstant = "only constant Poly with 0 or 1 can be converted to a bool value";
// Shared by __pow__ and __ipow__, so both refuse a negative exponent with the same text.
constexpr const char* kNegativeExponent = "exponent value must be greater than or equal to 0";

// Iterates over a snapshot of the polynomial taken when iteration starts: copies share the
// sparse form and copy the term map, so changing the polynomial during a loop cannot pull its
// storage from under the iterator.
struct PolyTermIterator {
    // Owns the polynomial that both cursors point into, so it has to live as long as they do.
    // Because it sits behind a shared_ptr, moving or copying this struct leaves the polynomial at
    // its address and the cursors stay valid.
    std::shared_ptr<const Poly> snapshot;
    // Equal to `end` once the terms are used up. TermItem dereferences it unchecked, so each
    // caller compares the two first.
    Poly::const_iterator current;
    Poly::const_iterator end;
};

// The item of the term under the cursor, (variables, coefficient), as a new reference; the
// cursor moves on only once the item is made, so a MemoryError loses no term. The variables are
// unlisted (no C++ code hands them back by address), and neither tuple, which holds polynomials
// and a float, can be part of a reference cycle, so both are left out of the collector.
PyObject* TermItem(PolyTermIterator& it) {
    // Borrowed: the class lives as long as the module.
    static const nb::handle poly_type = nb::type<Poly>();
    const libvek::Term term = *it.current;
    // A term without variables gives an empty tuple, so a constant 5 comes out as ((), 5.0), while
    // 3*x*y comes out as a pair of variables with 3.0.
    nb::tuple variables = nb::steal<nb::tuple>(PyTuple_New(static_cast<Py_ssize_t>(term.first.size())));
    if (!variables.is_valid()) nb::raise_python_error();
    Py_ssize_t i = 0;
    for (libvek::IndexType id : term.first) {
        // Each variable is a fresh one-variable polynomial over the snapshot's allocator, so it
        // denotes the same variable as the one in the loop's polynomial. If making one throws,
        // `variables` releases the partly filled tuple; tuple deallocation accepts the slots that
        // are still null.
        PyObject* variable = instances::NewUnlistedObject(poly_type, [&](void* payload) {
            new (payload) Poly(it.snapshot->allocator, libvek::Symbols::One(id));
        });
        // The macro takes over the reference and checks nothing, which is allowed here because the
        // tuple is new, has exactly one slot per id and has not been seen by other code.
        PyTuple_SET_ITEM(variables.ptr(), i++, variable);
    }
    // This is done only after the slots are filled. Untracking an object that is not tracked does
    // nothing, so the shared empty tuple of a constant term may pass through here as well.
    PyObject_GC_UnTrack(variables.ptr());
    nb::tuple item = TupleOf(variables, term.second);
    PyObject_GC_UnTrack(item.ptr());
    ++it.current;
    // Ownership goes to the caller: the slot function hands the pointer straight to the
    // interpreter, and __next__ wraps it with nb::steal.
    return item.release().ptr();
}

// The iterator's own next slot: `list()` and `for` call it directly, without the method lookup
// and the binding's dispatch of `__next__` for every term.
PyObject* TermIteratorNext(PyObject* self) noexcept {
    auto& it = *nb::inst_ptr<PolyTermIterator>(self);
    // A null result with no Python error set is how a next slot reports the end. It spares the
    // cost of raising StopIteration, which the __next__ method has to do instead.
    if (it.current == it.end) return nullptr;
    // The function is noexcept, so an exception leaving it would end the process. Everything that
    // can throw therefore runs inside the callable given to slots::Answer.
    return slots::Answer([&] { return TermItem(it); });
}

// Converts through Poly's own conversion to double and turns whatever that throws into one
// ValueError with a fixed text, so __int__, __index__ and __float__ all refuse a non-constant
// polynomial in the same way.
double ConstantValue(const Poly& p) {
    try {
        return static_cast<double>(p);
    } catch (...) {
        throw std::invalid_argument(kNotConstant);
    }
}

// Builds on an existing allocator and id and registers nothing, so a Poly made from a
// VariableWrapper refers to that same variable and not to a new one.
Poly PolyOfVariable(const std::shared_ptr<libvek::VariableAllocator>& allocator, libvek::IndexType id) {
    return Poly(allocator, libvek::Symbols::One(id));
}

// Returns the record by value, so changing the result does not reach the allocator. Setters have
// to go through SingleVariableForWrite.
libvek::VariableRecord SingleVariable(const Poly& p) { return libvek::AsVariable(p); }

// Returns a reference into the allocator's records, not into the polynomial. A bound set through
// it therefore belongs to the variable and shows in other polynomials over the same allocator.
libvek::VariableRecord& SingleVariableForWrite(Poly& p) {
    return p.allocator->records.Expanded(libvek::AsVariable(p).id);
}

// Builds a new dict keyed by tuples of variable ids, detached from the polynomial. A term over ids
// 0 and 1 with coefficient 2 becomes the entry (0, 1): 2.0, and a term without variables gets the
// key ().
nb::dict AsDict(const Poly& p) {
    nb::dict result;
    p.ForEachTerm([&](const libvek::Symbols& key, double c) {
        nb::tuple ids = nb::steal<nb::tuple>(PyTuple_New(static_cast<Py_ssize_t>(key.size())));
        if (!ids.is_valid()) throw std::invalid_argument("failed to create tuple object");
        Py_ssize_t i = 0;
        for (libvek::IndexType id : key) {
            PyObject* item = PyLong_FromUnsignedLong(id);
            if (!item) nb::raise_python_error();
            // The error was already set by the failed int creation. Throwing here lets `ids` free
            // the tuple with the items stored so far.
            PyTuple_SET_ITEM(ids.ptr(), i++, item);
        }
        result[ids] = nb::float_(c);
    });
    return result;
}

double Evaluate(const Poly& p, const libvek::Values& values, std::optional<double> default_value, bool check_allocator) {
    // Comes before the evaluation, so when the check throws no result is computed from the values.
    if (check_allocator) libvek::CheckValuesAllocator(values, p);
    return libvek::EvaluatePolyAt(p, values, default_value);
}

Poly EvaluatePartially(const Poly& p, const libvek::Values& values, bool check_allocator) {
    // The next call receives only the slots and not the whole of `values`, so the allocator has to
    // be compared here or not at all.
    if (check_allocator) libvek::CheckValuesAllocator(values, p);
    return libvek::EvaluatePolyPartially(p, values.slots);
}

void WarnPolyDecode() {
    // The decode overloads call this before evaluating, so the warning is issued even when the
    // evaluation then throws.
    libvek::WarnDeprecation(fmt::format("Poly.decode is deprecated since orvane v1.0.0 and will no longer support in the "
                                        "near future.\nUse Poly.evaluate instead. Please see the migration guide for "
                                        "details: {}",
                                        kMigrationGuideUrl));
}

// The polynomial with every number of a numpy array, by the element-wise engine: a new array of
// the array's shape.
libvek::PolyArray WithNumbers(libvek::ElementwiseOp op, const Poly& p, const NdArray& a, bool reflected) {
    // `reflected` puts the array on the left, which matters for subtraction: with p = x and the
    // array [1, 2] the result is [x - 1, x - 2] when it is false and [1 - x, 2 - x] when it is
    // true.
    return Combine(op, libvek::ViewOf(p), libvek::ToNumberArray(StridedViewOfNdArray(a)), reflected);
}

// The counterpart of WithNumbers for the logical operators. It differs only in how the operand is
// read: a strided view of bools is made into a NumberArray directly, without ToNumberArray.
libvek::PolyArray WithBools(libvek::ElementwiseOp op, const Poly& p, const BoolNdArray& a, bool reflected) {
    return Combine(op, libvek::ViewOf(p), libvek::NumberArray(StridedViewOfBoolNdArray(a)), reflected);
}

// Both __eq__ and __ne__ go through this function, so they cannot disagree. An operand that is
// neither a polynomial nor a number does not get here: is_operator makes the binding answer
// NotImplemented, and Python falls back to comparing identity.
bool Equal(const Poly& p, const PolyOrNumber& other) {
    return std::visit(Overloaded{[&](Poly* q) { return p == *q; }, [&](NumberOperand x) { return p == x.value; }}, other);
}

}  // namespace

// Some names are registered several times. __add__, for instance, first gets an overload for
// polynomials and numbers, then one for numpy arrays, then one for constraints. Moving a block
// changes which overload is tried first for an operand that more than one accepts.
void BindPoly(nb::module_& m) {
    auto cls = nb::class_<Poly>(m, "Poly", "The polynomial class used for representing objective functions and constraints.");
    // TermItem creates its variables as objects of this class through NewUnlistedObject; this call
    // belongs to that use.
    instances::AllowUnlisted(cls);
    // An ndarray has priority 0, so with a higher value here numpy gives way in `array + p` and
    // Python calls __radd__ with the whole array. Without it numpy would treat the polynomial as a
    // scalar object and add it element by element into an object array.
    cls.attr("__array_priority__") = 10;

    cls.def(nb::init<>())
        .def(nb::init<double>())
        .def("__init__", [](Poly* self, const VariableWrapper& v) {
            // nanobind has already allocated the storage behind `self` but constructed nothing in
            // it, hence placement new and not an assignment.
            new (self) Poly(PolyOfVariable(v.allocator, v.id));
        });

    // --- operators with polynomials and numbers ---------------------------------------------
    cls.def("__add__", [](const Poly& self, const PolyOrNumber& other) {
            return std::visit(Overloaded{[&](Poly* q) { return self + *q; },
                                         [&](NumberOperand x) { return self + x.value; }}, other);
        }, nb::is_operator(), Doc(docs::Add))
        .def("__radd__", [](const Poly& self, NumberOperand x) { return self + x.value; }, nb::is_operator(), Doc(docs::Add))
        .def("__iadd__", [](nb::handle self_obj, const PolyOrNumber& other) {
            // The method takes the handle so that it can return the same Python object. Returning
            // a Poly& would make nanobind copy it, and `p += q` would then bind p to a new object,
            // cut off from other names for the old one.
            Poly& self = nb::cast<Poly&>(self_obj);
            std::visit(Overloaded{[&](Poly* q) { self += *q; }, [&](NumberOperand x) { self += x.value; }}, other);
            return nb::borrow(self_obj);
        }, nb::is_operator(), nb::sig("def __iadd__(self, arg: Poly | float, /) -> Poly"))
        .def("__sub__", [](const Poly& self, const PolyOrNumber& other) {
            return std::visit(Overloaded{[&](Poly* q) { return self - *q; },
                                         [&](NumberOperand x) { return self - x.value; }}, other);
        }, nb::is_operator(), Doc(docs::Sub))
        .def("__rsub__", [](const Poly& self, NumberOperand x) { return x.value - self; }, nb::is_operator(), Doc(docs::RSub))
        .def("__isub__", [](nb::handle self_obj, const PolyOrNumber& other) {
            Poly& self = nb::cast<Poly&>(self_obj);
            // Subtraction is done as addition of the negated operand: `p -= 2` adds -2. The
            // negated polynomial is a temporary, so in `p -= p` the addition does not read from
            // the object it is changing.
            std::visit(Overloaded{[&](Poly* q) { self += -*q; }, [&](NumberOperand x) { self += -x.value; }}, other);
            return nb::borrow(self_obj);
        }, nb::is_operator(), nb::sig("def __isub__(self, arg: Poly | float, /) -> Poly"))
        .def("__mul__", [](const Poly& self, const PolyOrNumber& other) {
            return std::visit(Overloaded{[&](Poly* q) { return self * *q; },
                                         [&](NumberOperand x) { return self * x.value; }}, other);
        }, nb::is_operator(), Doc(docs::Mul))
        .def("__rmul__", [](const Poly& self, NumberOperand x) { return self * x.value; }, nb::is_operator(), Doc(docs::Mul))
        .def("__imul__", [](nb::handle self_obj, const PolyOrNumber& other) {
            Poly& self = nb::cast<Poly&>(self_obj);
            std::visit(Overloaded{[&](Poly* q) { self *= *q; }, [&](NumberOperand x) { self *= x.value; }}, other);
            return nb::borrow(self_obj);
        }, nb::is_operator(), nb::sig("def __imul__(self, arg: Poly | float, /) -> Poly"))
        .def("__truediv__", [](const Poly& self, NumberOperand x) { return self / x.value; }, nb::is_operator(), Doc(docs::TrueDiv))
        .def("__itruediv__", [](Poly& self, NumberOperand x) {
            // Self holds the quotient too; Python rebinds the name to the returned copy.
            self = self / x.value;
            // After `q = p; p /= 2` both names hold the quotient, but p is now a separate object,
            // so a later `p += 1` does not show in q. The other in-place operators keep the
            // identity.
            return Poly(self);
        }, nb::is_operator())
        .def("__eq__", [](const Poly& self, const PolyOrNumber& other) { return Equal(self, other); }, nb::is_operator(), nb::sig("def __eq__(self, arg: object, /) -> bool"), Doc(docs::Eq))
        .def("__ne__", [](const Poly& self, const PolyOrNumber& other) { return !Equal(self, other); }, nb::is_operator(), nb::sig("def __ne__(self, arg: object, /) -> bool"), Doc(docs::Ne))
        .def("__pos__", [](const Poly& self) { return Poly(self); }, nb::is_operator(), Doc(docs::Pos))
        .def("__neg__", [](const Poly& self) { return -self; }, nb::is_operator(), Doc(docs::Neg));

    // --- logical operators ---------------------------------------------------------------------
    auto logical = [&](const char* name, const char* rname, const char* iname, const nb::docstring& doc, auto op,
                       auto iop) {
        // The callables are captured by value because the bound methods outlive this call of
        // `logical`. The reflected form needs only bool, since a Poly on the left is served by
        // `name`, and it passes the operands in the same order because and, or and xor are
        // symmetric.
        cls.def(name, [op](const Poly& self, const PolyOrBool& other) {
               return std::visit([&](const auto& x) {
                   if constexpr (std::is_same_v<std::decay_t<decltype(x)>, Poly*>) {
                       // Wrapping both branches in Poly gives them one return type, which
                       // std::visit requires, whatever type `op` itself yields.
                       return Poly(op(self, *x));
                   } else {
                       return Poly(op(self, x));
                   }
               }, other);
           }, nb::is_operator(), Doc(doc))
            .def(rname, [op](const Poly& self, bool b) { return Poly(op(self, b)); }, nb::is_operator(), Doc(doc))
            .def(iname, [iop](nb::handle self_obj, const PolyOrBool& other) {
                // As with the arithmetic in-place operators, `iop` changes the object behind the
                // handle and that same handle is returned, so identity is kept.
                Poly& self = nb::cast<Poly&>(self_obj);
                std::visit([&](const auto& x) {
                    if constexpr (std::is_same_v<std::decay_t<decltype(x)>, Poly*>) {
                        iop(self, *x);
                    } else {
                        iop(self, x);
                    }
                }, other);
                return nb::borrow(self_obj);
            }, nb::is_operator(), nb::sig(fmt::format("def {}(self, arg: Poly | bool, /) -> Poly", iname).c_str()));
    };
    logical("__and__", "__rand__", "__iand__", docs::And,
            [](const Poly& a, const auto& b) {
                if constexpr (std::is_same_v<std::decay_t<decltype(b)>, Poly>) {
                    // For operands that take only the values 0 and 1 the product is the logical
                    // and: 1 * 1 = 1, while 1 * 0 and 0 * 0 are 0.
                    return a * b;
                } else {
                    return a & b;
                }
            },
            [](Poly& a, const auto& b) {
                if constexpr (std::is_same_v<std::decay_t<decltype(b)>, Poly>) {
                    a *= b;
                } else if (!b) {
                    // Only False needs work: `x and True` is x, so for True the polynomial is left
                    // untouched.
                    a = a & false;
                }
            });
    logical("__or__", "__ror__", "__ior__", docs::Or, [](const Poly& a, const auto& b) { return a | b; },
            [](Poly& a, const auto& b) { a |= b; });
    logical("__xor__", "__rxor__", "__ixor__", docs::Xor, [](const Poly& a, const auto& b) { return a ^ b; },
            [](Poly& a, const auto& b) { a ^= b; });
    cls.def("__invert__", [](const Poly& self) { return libvek::LogicalNot(self); }, nb::is_operator(), Doc(docs::Invert));

    // --- operators with numpy arrays: a new PolyArray of the array's shape --------------------------
    const Doc array_result(nb::docstring{}, "orvane.PolyArray[Dim]");
    using Op = libvek::ElementwiseOp;
    struct ArrayOperator {
        const char* name;
        Op op;
        bool reflected;
    };
    // Division has no reflected row, in line with the scalar operators, where only __truediv__ and
    // __itruediv__ are defined. The first entry names its type so that the braces after it are
    // read as ArrayOperator too.
    for (const auto& [name, op, reflected] : {ArrayOperator{"__add__", Op::Add, false}, {"__radd__", Op::Add, true},
                                              {"__sub__", Op::Subtract, false}, {"__rsub__", Op::Subtract, true},
                                              {"__mul__", Op::Multiply, false}, {"__rmul__", Op::Multiply, true},
                                              {"__truediv__", Op::Divide, false}}) {
        // `op` and `reflected` are captured by value because the methods are called long after the
        // loop, and its table, are gone.
        cls.def(name, [op, reflected](const Poly& self, const NdArray& a) { return WithNumbers(op, self, a, reflected); },
                nb::is_operator(), array_result);
    }
    // Logical operators take bool arrays (the runtime converts others in its converting pass).
    for (const auto& [name, op, reflected] : {ArrayOperator{"__and__", Op::And, false}, {"__rand__", Op::And, true},
                                              {"__or__", Op::Or, false}, {"__ror__", Op::Or, true},
                                              {"__xor__", Op::Xor, false}, {"__rxor__", Op::Xor, true}}) {
        cls.def(name, [op, reflected](const Poly& self, const BoolNdArray& a) { return WithBools(op, self, a, reflected); },
                nb::is_operator(), array_result);
    }

    // --- length, power, conversions, text forms ----------------------------------------------
    cls.def("__len__", [](const Poly& self) { return self.size(); }, Doc(docs::Len))
        .def("__pow__", [](const Poly& self, std::int32_t exponent) {
            // This must precede the cast to unsigned, where -1 would turn into
            // 18446744073709551615 and ask for an enormous power.
            if (exponent < 0) throw std::invalid_argument(kNegativeExponent);
            return libvek::Pow(self, static_cast<std::uint64_t>(exponent));
        }, Doc(docs::Pow))
        .def("__ipow__", [](nb::handle self_obj, std::int32_t exponent) {
            if (exponent < 0) throw std::invalid_argument(kNegativeExponent);
            Poly& self = nb::cast<Poly&>(self_obj);
            // The power is complete before it is assigned, so if Pow throws the polynomial keeps
            // its old terms.
            self = libvek::Pow(self, static_cast<std::uint64_t>(exponent));
            return nb::borrow(self_obj);
        }, nb::sig("def __ipow__(self, arg: int, /) -> Poly"), Doc(docs::IPow))
        // The exact integer of a finite constant (truncated toward zero); NaN and infinities
        // raise ValueError and OverflowError as Python's int() of a float does.
        .def("__int__", [](const Poly& self) { return nb::steal<nb::int_>(PyLong_FromDouble(ConstantValue(self))); },
             nb::sig("def __int__(self) -> int"), Doc(docs::Int))
        .def("__index__", [](const Poly& self) { return nb::steal<nb::int_>(PyLong_FromDouble(ConstantValue(self))); },
             nb::sig("def __index__(self) -> int"), Doc(docs::Index))
        .def("__float__", [](const Poly& self) { return ConstantValue(self); }, Doc(docs::Float))
        .def("__bool__", [](const Poly& self) {
            // Python prefers __bool__ to __len__ for truth tests, so `if p:` raises for a
            // polynomial that is not a 0 or 1 constant and does not fall back on its length.
            if (!libvek::IsBoolConstant(self)) throw std::invalid_argument(kNotBoolConstant);
            const double x = static_cast<double>(self);
            // Only values accepted as 0 or 1 get this far, so the test merely decides which one it
            // is, with a tolerance of 1e-10. A rounded 0.99999999995 gives 1.00000000005 after the
            // addition and counts as True; 0 gives 1e-10 and counts as False.
            return x + 1e-10 >= 1.0 && x <= 1.0000000001;
        }, Doc(docs::Bool))
        .def("__str__", [](const Poly& self) { return fmt::format("{}", self); })
        .def("__repr__", [](const Poly& self) { return fmt::format("{:r}", self); })
        .def("_repr_latex_", [](const Poly& self) { return fmt::format("$\\displaystyle {:l}$", self); });

    // --- iteration -------------------------------------------------------------------------------
    auto iterator = nb::class_<PolyTermIterator>(cls, "Iterator")
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); },
             nb::sig("def __iter__(self) -> Poly.Iterator"))
        .def("__next__", [](PolyTermIterator& it) {
            // Serves explicit calls of __next__; loops use the slot installed below. Both take
            // their items from TermItem, so a change to the item belongs there.
            if (it.current == it.end) throw nb::stop_iteration();
            return nb::steal<nb::tuple>(TermItem(it));
        }, nb::sig("def __next__(self) -> tuple[tuple[Poly, ...], float]"));
    slots::ReplaceIterNext(iterator, &TermIteratorNext);
    cls.def("__iter__", [](const Poly& self) {
        // A single copy serves both cursors. Taking begin and end from two different copies would
        // make their comparison meaningless.
        auto snapshot = std::make_shared<const Poly>(self);
        // The pointer is copied and not moved into the first field, because the two initialisers
        // after it, evaluated in order, still dereference `snapshot`.
        return PolyTermIterator{snapshot, snapshot->begin(), snapshot->end()};
    }, nb::keep_alive<0, 1>(), Doc(docs::Iter));

    // --- single-variable properties --------------------------------------------------------------
    cls.def_prop_ro("id", [](const Poly& self) { return SingleVariable(self).id; }, Doc(docs::Id))
        .def_prop_ro("type", [](const Poly& self) { return SingleVariable(self).type; }, Doc(docs::Type))
        // The variable is checked first: a polynomial that is not one may have no allocator.
        .def_prop_rw(
            "name",
            [](const Poly& self) {
                const auto id = SingleVariable(self).id;
                // Names are asked of the allocator by id and are not read from the variable's
                // record.
                return self.allocator->GetName(id);
            },
            [](Poly& self, std::string name) {
                const auto id = SingleVariableForWrite(self).id;
                // The name is stored with the allocator under the variable's id, so the other
                // polynomials over that allocator see the new name too.
                self.allocator->explicit_names[id] = std::move(name);
            },
            Doc(docs::Name))
        .def_prop_rw(
            "lower_bound", [](const Poly& self) -> std::optional<double> { return SingleVariable(self).lower_bound; },
            [](Poly& self, std::optional<double> value) { SingleVariableForWrite(self).SetLowerBound(value); },
            nb::arg("value").none(), Doc(docs::LowerBound))
        .def_prop_rw(
            "upper_bound", [](const Poly& self) -> std::optional<double> { return SingleVariable(self).upper_bound; },
            [](Poly& self, std::optional<double> value) { SingleVariableForWrite(self).SetUpperBound(value); },
            nb::arg("value").none(), Doc(docs::UpperBound))
        .def("as_variable", [](const Poly& self) { return VariableWrapper{SingleVariable(self).id, self.allocator}; },
             Doc(docs::AsVariable))
        .def_prop_ro("variables", [](const Poly& self) {
            auto records = libvek::CollectVariableIds(self);
            // Sorting by id gives the list a fixed order that does not depend on the order in
            // which the variables were collected.
            std::sort(records.begin(), records.end(), [](auto* a, auto* b) { return a->id < b->id; });
            instances::ReserveRoom(records.size());
            std::vector<VariableWrapper> result;
            result.reserve(records.size());
            // Only the id is taken from each record, together with the shared allocator, so the
            // returned wrappers hold no pointers into the record storage.
            for (const auto* record : records) result.push_back({record->id, self.allocator});
            return result;
        }, Doc(docs::Variables));

    // --- evaluation -------------------------------------------------------------------------------
    // `default` has no default value: leaving it out selects the first overload, a number the
    // second, None the third. `decode` warns on every call and skips the allocator comparison.
    cls.def("evaluate", [](const Poly& self, const libvek::Values& values) {
            return Evaluate(self, values, std::nullopt, true);
        }, "values"_a, Doc(docs::Evaluate))
        .def("evaluate", [](const Poly& self, const libvek::Values& values, double default_value) {
            return Evaluate(self, values, default_value, true);
        }, "values"_a, "default"_a, Doc(docs::EvaluateWithDefault))
        .def("evaluate", [](const Poly& self, const libvek::Values& values, std::nullptr_t) {
            return EvaluatePartially(self, values, true);
        }, "values"_a, "default"_a.none(), Doc(docs::EvaluateSymbolic))
        .def("decode", [](const Poly& self, const libvek::Values& values) {
            WarnPolyDecode();
            return Evaluate(self, values, std::nullopt, false);
        }, "values"_a, Doc(docs::Decode))
        .def("decode", [](const Poly& self, const libvek::Values& values, double default_value) {
            WarnPolyDecode();
            return Evaluate(self, values, default_value, false);
        }, "values"_a, "default"_a)
        .def("decode", [](const Poly& self, const libvek::Values& values, std::nullptr_t) {
            WarnPolyDecode();
            return EvaluatePartially(self, values, false);
        }, "values"_a, "default"_a.none());

    // --- substitution and predicates -----------------------------------------------------------
    cls.def("substitute", [](const Poly& self, nb::handle mapping) { return SubstituteMapping(self, mapping); },
            "mapping"_a,
            nb::sig("def substitute(self, mapping: collections.abc.Mapping[Poly, Poly | float | int] | "
                    "collections.abc.Mapping[Variable, Poly | float | int]) -> Poly"),
            Doc(docs::Substitute))
        .def("is_number", [](const Poly& self) { return libvek::IsNumber(self); }, Doc(docs::IsNumber))
        .def("is_variable", [](const Poly& self) { return libvek::IsVariable(self); }, Doc(docs::IsVariable))
        .def("is_linear", [](const Poly& self) { return libvek::IsLinear(self); }, Doc(docs::IsLinear))
        .def("is_quadratic", [](const Poly& self) { return libvek::IsQuadratic(self); }, Doc(docs::IsQuadratic))
        .def("degree", [](const Poly& self) { return self.Degree(); }, Doc(docs::Degree))
        .def("as_dict", &AsDict, nb::sig("def as_dict(self) -> dict[tuple[int, ...], float]"), Doc(docs::AsDict))
        .def("asdict", &AsDict, nb::sig("def asdict(self) -> dict[tuple[int, ...], float]"),
             Doc(nb::docstring{.summary = "alias of :meth:`~orvane.Poly.as_dict`"}));

    // --- with constraints: a model whose objective is this very polynomial (shared, so a later
    // in-place change of it shows in the model) ------------------------------------------------------
    for (const char* name : {"__add__", "__radd__"}) {
        // The shared_ptr that nanobind makes from a Python object holds a reference to that
        // object, so the objective stays alive with the model even after the caller drops the
        // polynomial. The same body serves both names, so the result does not depend on which side
        // the constraints stand.
        cls.def(name, [](std::shared_ptr<Poly> self, const ConstraintOperand& constraints) {
            // Moving `self` is fine in either order of argument evaluation, since the constraints
            // are read from the other operand alone.
            return libvek::Model(std::move(self), ConstraintsOf(constraints));
        }, nb::is_operator(), nb::sig(fmt::format("def {}(self, arg: orvane.Constraint | orvane.ConstraintList, /) -> orvane.Model", name).c_str()));
    }
}

}  // namespace orvane
