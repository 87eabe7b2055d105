// The Python class `ConstraintList`: a list of shared constraints with Python's list methods,
// concatenation by `+` and weight scaling by `*` and `/`. Its elements come back to Python as
// the Constraint objects that were put in; only scaling and deep copies make new constraints.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>

#include "constraint_bindings.hpp"
#include "constraint_docs.hpp"
#include "docstring.hpp"
#include "libvek/constraint/constraint.hpp"
#include "libvek/runtime/logging.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane {
namespace {

using libvek::Constraint;
using libvek::ConstraintList;
using SharedConstraint = std::shared_ptr<Constraint>;

constexpr const char* kNotAList = "failed to convert to list";
constexpr const char* kOutOfRange = "list index out of range";
// Given as a warning by the `0 + list` operator, which still returns its result.
constexpr const char* kBuiltinSumHint =
    "orvane.sum() is recommended instead of built-in sum() for concatenating ConstraintList";

// Positions into a list, which the iterator keeps alive. The list may change length while the
// iterator lives, so every step checks the current length.
struct ConstraintListIterator {
    // A raw pointer that owns nothing; the keep_alive on `__iter__` is what keeps the list from
    // being freed while an iterator exists.
    const ConstraintList* list;
    std::size_t position;
    // The length when the iteration began. Constraints appended during a loop are therefore not
    // visited: a loop over three items that appends one still ends after three.
    std::size_t end;
};

// The items of a Python sequence as shared constraints; nothing when the argument is no sequence
// (the caller declines the overload). A failure leaves the caller's list untouched.
std::optional<ConstraintList> SequenceItems(nb::handle sequence, const char* not_constraint) {
    // A generator is no sequence and ends here, which lets the constructor fall through to its
    // overload for iterables.
    if (!PySequence_Check(sequence.ptr())) return std::nullopt;
    // PySequence_List makes a new list, and steal takes over its reference. Working on this
    // snapshot means the argument may even be the list that is being extended.
    nb::object list = nb::steal(PySequence_List(sequence.ptr()));
    if (!list.is_valid()) {
        // The pending Python error has to be cleared before a different exception is thrown in its
        // place. Python then sees a ValueError with the fixed text.
        PyErr_Clear();
        throw std::invalid_argument(kNotAList);
    }
    ConstraintList items;
    const Py_ssize_t n = PyList_GET_SIZE(list.ptr());
    items.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle item = PyList_GET_ITEM(list.ptr(), i);
        // Tested before the cast so that a wrong item gives a TypeError with the caller's own
        // wording. None is no Constraint instance and is refused here too.
        if (!nb::isinstance<Constraint>(item)) throw nb::type_error(not_constraint);
        items.push_back(nb::cast<SharedConstraint>(item));
    }
    return items;
}

// Reads the argument in one pass, so a generator is used up. A wrong item halfway stops with a
// TypeError before a list has been constructed.
ConstraintList IterableItems(nb::handle iterable) {
    // An object with neither an iterator slot nor sequence access is declined, not reported here,
    // so nanobind raises its usual error for arguments that fit no overload.
    if (Py_TYPE(iterable.ptr())->tp_iter == nullptr && !PySequence_Check(iterable.ptr())) throw nb::next_overload();
    ConstraintList items;
    for (nb::handle item : nb::iter(iterable)) {
        if (!nb::isinstance<Constraint>(item)) throw nb::type_error("argument must be an iterable of Constraint object");
        items.push_back(nb::cast<SharedConstraint>(item));
    }
    return items;
}

// The position of index i in a list of n, counted from the end when negative.
std::size_t Position(const ConstraintList& list, std::int64_t i) {
    // Made signed before the comparison, because negating an unsigned size would wrap around to a
    // huge number.
    const auto n = static_cast<std::int64_t>(list.size());
    // For n = 3, index -1 becomes 2 and -3 becomes 0, while -4 and 3 throw. With n = 0 each index
    // throws.
    if (i < -n || i >= n) throw nb::index_error(kOutOfRange);
    return static_cast<std::size_t>(i < 0 ? i + n : i);
}

// Copies the shared pointers, so both operands stay as they are and the result refers to the same
// constraints.
ConstraintList Concatenated(const ConstraintList& a, const ConstraintList& b) {
    ConstraintList result;
    result.reserve(a.size() + b.size());
    result.insert(result.end(), a.begin(), a.end());
    result.insert(result.end(), b.begin(), b.end());
    return result;
}

// Serves list + constraint and constraint + list. The reflected operator also receives the list as
// its first argument, so one function fits both.
ConstraintList WithConstraint(const ConstraintList& list, SharedConstraint c) {
    ConstraintList result;
    result.reserve(list.size() + 1);
    result.insert(result.end(), list.begin(), list.end());
    result.push_back(std::move(c));
    return result;
}

// New constraints with scaled weights; the list's own constraints keep theirs.
template <class Scale>
ConstraintList Rescaled(const ConstraintList& list, Scale&& scale) {
    // The copy must come first: scaling the shared constraints directly would change the weights
    // seen by every holder.
    ConstraintList copies = libvek::CopyConstraints(list);
    for (const auto& c : copies) c->SetWeight(scale(c->Weight()));
    return copies;
}

template <class Scale>
nb::object RescaleInPlace(nb::handle self, Scale&& scale) {
    // Works entry by entry, so a constraint that the list holds twice is scaled twice: weight 1
    // times 3 ends at 9.
    for (const auto& c : nb::cast<ConstraintList&>(self)) c->SetWeight(scale(c->Weight()));
    // Returning the same Python object matters because Python rebinds the name on the left of `*=`
    // to whatever the method returns.
    return nb::borrow(self);
}

std::size_t Clamped(std::int64_t i, std::size_t n) {
    // Must precede the cast below, where -1 would turn into a huge unsigned number and end up as n
    // instead of 0. Unlike in Position, negative values are not counted from the end.
    if (i < 0) return 0;
    return std::min(static_cast<std::size_t>(i), n);
}

std::int64_t IndexOf(const ConstraintList& list, const SharedConstraint& c, std::int64_t start,
                     std::optional<std::int64_t> end) {
    const std::size_t n = list.size();
    const std::size_t first = Clamped(start, n);
    // Taking the maximum with `first` keeps the range from running backwards. With n = 5, start 3
    // and end 1 give first = last = 3: the loop is skipped and the search reports a missing item.
    const std::size_t last = end ? std::min(n, std::max(first, Clamped(*end, n))) : n;
    for (std::size_t p = first; p < last; ++p) {
        // Compares addresses, so an equal constraint that is a different object doesn't match.
        if (list[p].get() == c.get()) return static_cast<std::int64_t>(p);
    }
    throw nb::value_error(fmt::format("{} is not in ConstraintList", *c).c_str());
}

}  // namespace

void BindConstraintListClass(nb::module_& m) {
    namespace docs = constraint_docs;
    auto cls = nb::class_<ConstraintList>(m, "ConstraintList", "List-like container of :class:`~orvane.Constraint` objects.");
    // NumPy gives way in mixed operators to an operand whose __array_priority__ is above the 0.0
    // of its arrays, which lets the reflected methods of this class run.
    cls.attr("__array_priority__") = 10;

    // --- construction --------------------------------------------------------------------------------
    cls.def(nb::init<>())
        .def("__init__", [](ConstraintList* self, nb::handle arg) {
            auto items = SequenceItems(arg, "argument must be a sequence of Constraint");
            if (!items) throw nb::next_overload();
            // nanobind hands over raw memory, so the list is built with placement new. It comes
            // last, after everything that can throw.
            new (self) ConstraintList(std::move(*items));
        }, "arg"_a, nb::sig("def __init__(self, arg: collections.abc.Sequence[orvane.Constraint]) -> None"))
        .def("__init__", [](ConstraintList* self, nb::handle arg) { new (self) ConstraintList(IterableItems(arg)); },
             "arg"_a, nb::sig("def __init__(self, arg: collections.abc.Iterable[orvane.Constraint]) -> None"));

    // --- comparison, joining, scaling --------------------------------------------------------------
    auto equal = [](const ConstraintList& a, const ConstraintList& b) {
        // The size test has to come first, because std::equal with three iterators would read past
        // the end of a shorter `b`. Items are compared by value.
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
                   return *x == *y;
               });
    };
    // nb::is_operator returns NotImplemented for an operand of another type instead of raising, so
    // comparing a list with a number simply gives False in Python.
    cls.def("__eq__", equal, nb::is_operator(), nb::sig("def __eq__(self, arg: object, /) -> bool"), Doc(docs::ListEq))
        .def("__ne__", [equal](const ConstraintList& a, const ConstraintList& b) { return !equal(a, b); },
             nb::is_operator(), nb::sig("def __ne__(self, arg: object, /) -> bool"), Doc(docs::ListNe))
        .def("__add__", &Concatenated, nb::is_operator(), Doc(docs::ListAdd))
        .def("__add__", &WithConstraint, nb::is_operator())
        // c + list: the constraint still goes last.
        .def("__radd__", &WithConstraint, nb::is_operator(), Doc(docs::ListAdd))
        .def("__iadd__", [](nb::handle self, const ConstraintList& other) {
            // The method takes a handle, not a reference, so that it can return the very object it
            // was called on.
            ConstraintList& list = nb::cast<ConstraintList&>(self);
            // Counted first, so that list += list doubles the list.
            const std::size_t n = other.size();
            list.reserve(list.size() + n);
            // For a list of two added to itself, n stays 2 and the result has four items. Testing
            // against the growing size instead would never end.
            for (std::size_t k = 0; k < n; ++k) list.push_back(other[k]);
            return nb::borrow(self);
        }, nb::is_operator(), nb::sig("def __iadd__(self, arg: orvane.ConstraintList, /) -> orvane.ConstraintList"), Doc(docs::ListIAdd))
        .def("__iadd__", [](nb::handle self, SharedConstraint c) {
            nb::cast<ConstraintList&>(self).push_back(std::move(c));
            return nb::borrow(self);
        }, nb::is_operator(), nb::sig("def __iadd__(self, arg: orvane.Constraint, /) -> orvane.ConstraintList"))
        .def("__mul__", [](const ConstraintList& l, double x) { return Rescaled(l, [x](double w) { return w * x; }); },
             nb::is_operator(), Doc(docs::ListMul))
        .def("__rmul__", [](const ConstraintList& l, double x) { return Rescaled(l, [x](double w) { return w * x; }); },
             nb::is_operator(), Doc(docs::ListMul))
        .def("__imul__", [](nb::handle self, double x) { return RescaleInPlace(self, [x](double w) { return w * x; }); },
             nb::is_operator(), nb::sig("def __imul__(self, arg: float, /) -> orvane.ConstraintList"), Doc(docs::ListIMul))
        .def("__truediv__", [](const ConstraintList& l, double x) { return Rescaled(l, [x](double w) { return w / x; }); },
             nb::is_operator(), Doc(docs::ListTrueDiv))
        .def("__itruediv__", [](nb::handle self, double x) { return RescaleInPlace(self, [x](double w) { return w / x; }); },
             nb::is_operator(), nb::sig("def __itruediv__(self, arg: float, /) -> orvane.ConstraintList"), Doc(docs::ListITrueDiv))
        .def("__len__", [](const ConstraintList& l) { return l.size(); }, Doc(docs::ListLen))
        // 0 + list, the first step of Python's built-in sum().
        .def("__radd__", [](nb::handle self, int n) {
            // The built-in sum() starts from 0, the one integer that makes sense here. Another
            // integer becomes a ValueError.
            if (n != 0) throw std::invalid_argument("unsupported operand type(s) for +: 'int'");
            libvek::WarnFuture(kBuiltinSumHint);
            // Gives back the list itself, not a copy. The next step of sum() uses `+`, which
            // builds a new list, so this one isn't changed.
            return nb::borrow(self);
        }, nb::is_operator(), nb::sig("def __radd__(self, arg: int, /) -> orvane.ConstraintList"));

    // --- items ---------------------------------------------------------------------------------------
    cls.def("__getitem__", [](const ConstraintList& l, std::int64_t key) { return l[Position(l, key)]; }, "key"_a,
            Doc(docs::ListGetItem))
        .def("__setitem__", [](ConstraintList& l, std::int64_t key, SharedConstraint value) {
            l[Position(l, key)] = std::move(value);
        }, "key"_a, "value"_a, Doc(docs::ListSetItem))
        .def("__copy__", [](const ConstraintList& l) { return ConstraintList(l); }, Doc(docs::ListCopy))
        .def("__deepcopy__", [](const ConstraintList& l, nb::handle) { return libvek::CopyConstraints(l); },
             "memo"_a.none() = nb::none(), nb::sig("def __deepcopy__(self, memo: object = None) -> orvane.ConstraintList"),
             Doc(docs::ListDeepCopy));

    nb::class_<ConstraintListIterator>(cls, "Iterator")
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); },
             nb::sig("def __iter__(self) -> orvane.ConstraintList.Iterator"))
        .def("__next__", [](ConstraintListIterator& it) {
            // Both limits are needed: `end` hides items appended since the start, and the current
            // size guards against reading past a list that has become shorter.
            if (it.position >= it.end || it.position >= it.list->size()) throw nb::stop_iteration();
            return (*it.list)[it.position++];
        });
    // The returned iterator, index 0, keeps the list, index 1, alive. Without it, iterating over a
    // temporary list would leave `list` dangling.
    cls.def("__iter__", [](const ConstraintList& l) { return ConstraintListIterator{&l, 0, l.size()}; },
            nb::keep_alive<0, 1>());

    // --- text forms ----------------------------------------------------------------------------------
    cls.def("__str__", [](const ConstraintList& l) { return fmt::format("{}", l); })
        .def("__repr__", [](const ConstraintList& l) { return fmt::format("{:r}", l); })
        .def("_repr_latex_", [](const ConstraintList& l) { return fmt::format("$\\displaystyle {:l}$", l); });

    // --- list methods --------------------------------------------------------------------------------
    cls.def("append", [](ConstraintList& l, SharedConstraint value) { l.push_back(std::move(value)); }, "value"_a,
            Doc(docs::ListAppend))
        .def("clear", [](ConstraintList& l) { l.clear(); }, Doc(docs::ListClear))
        .def("extend", [](ConstraintList& l, nb::handle sequence) {
            auto items = SequenceItems(sequence, "ConstraintList.extend(x): x must be a list of Constraint");
            // There is no further overload of `extend`, so declining here surfaces in Python as a
            // TypeError.
            if (!items) throw nb::next_overload();
            // `items` is a separate list, so inserting from it is valid even for l.extend(l).
            l.insert(l.end(), items->begin(), items->end());
        }, "sequence"_a, nb::sig("def extend(self, sequence: collections.abc.Sequence[orvane.Constraint]) -> None"),
             Doc(docs::ListExtend))
        .def("insert", [](ConstraintList& l, std::int64_t index, SharedConstraint value) {
            // Clamping keeps the iterator between begin and end, the range in which insert is
            // defined.
            l.insert(l.begin() + static_cast<std::ptrdiff_t>(Clamped(index, l.size())), std::move(value));
        }, "index"_a, "value"_a, Doc(docs::ListInsert))
        .def("remove", [](ConstraintList& l, const SharedConstraint& value) {
            const auto found = std::find_if(l.begin(), l.end(), [&](const auto& c) { return c.get() == value.get(); });
            if (found == l.end()) throw nb::value_error("ConstraintList.remove(x): x not in ConstraintList");
            // Erases the first match alone; later entries of the same object stay in the list.
            l.erase(found);
        }, "value"_a, Doc(docs::ListRemove))
        .def("pop", [](ConstraintList& l, std::optional<std::int64_t> index) {
            if (!index) {
                if (l.empty()) throw nb::index_error("pop from empty list");
                // Moved out before pop_back destroys the slot, so the constraint survives to be
                // returned.
                SharedConstraint last = std::move(l.back());
                l.pop_back();
                return last;
            }
            // The sign is tested before the unsigned comparison. In a list of three, 0 to 2 are
            // accepted, and -1 raises even though `__getitem__` takes it.
            if (*index < 0 || static_cast<std::uint64_t>(*index) >= l.size()) throw nb::index_error("pop index out of range");
            SharedConstraint taken = std::move(l[static_cast<std::size_t>(*index)]);
            l.erase(l.begin() + static_cast<std::ptrdiff_t>(*index));
            return taken;
        }, "index"_a.none() = nb::none(), Doc(docs::ListPop))
        .def("count", [](const ConstraintList& l, const SharedConstraint& value) {
            // Counts by identity: for [a, b, a], counting a gives 2, and an equal but separate
            // constraint gives 0.
            return std::count_if(l.begin(), l.end(), [&](const auto& c) { return c.get() == value.get(); });
        }, "value"_a, Doc(docs::ListCount))
        .def("index", [](const ConstraintList& l, const SharedConstraint& value) { return IndexOf(l, value, 0, std::nullopt); },
             "value"_a, Doc(docs::ListIndex))
        .def("index", [](const ConstraintList& l, const SharedConstraint& value, std::int64_t start) {
            return IndexOf(l, value, start, std::nullopt);
        }, "value"_a, "start"_a, Doc(docs::ListIndexRange))
        .def("index", [](const ConstraintList& l, const SharedConstraint& value, std::int64_t start, std::int64_t end) {
            // Both limits are clamped in IndexOf, so an end beyond the list means its length and a
            // negative start means 0.
            return IndexOf(l, value, start, end);
        }, "value"_a, "start"_a, "end"_a, Doc(docs::ListIndexRange))
        .def("reverse", [](ConstraintList& l) { std::reverse(l.begin(), l.end()); }, Doc(docs::ListReverse))
        .def("copy", [](const ConstraintList& l) { return ConstraintList(l); }, Doc(docs::ListCopy));
}

}  // namespace orvane
