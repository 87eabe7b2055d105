// The Python face of `Values`, the read-only mapping from variables to the numbers of a solution,
// with its key, value and item views.
#include <bit>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>

#include "docstring.hpp"
#include "libvek/poly/poly_format.hpp"
#include "nanobind_adapter.hpp"
#include "result/result_bindings.hpp"

namespace nb = nanobind;

namespace orvane {

[[noreturn]] void StopIteration() {
    // StopIteration without a message, and again on every later call.
    PyErr_SetNone(PyExc_StopIteration);
    throw nb::python_error();
}

const libvek::ValuesMap::value_type& ValuesViewBase::Take() {
    if (AtEnd()) StopIteration();
    return (cursor++).Entry();
}

namespace {

using libvek::Poly;
using libvek::Values;

// "[e1, e2, ...]" over every entry of the record, each written by `entry` into the buffer.
template <class F>
std::string JoinEntries(const Values& values, F&& entry) {
    fmt::memory_buffer out;
    out.push_back('[');
    bool first = true;
    for (const auto& [key, value] : values.View()) {
        if (!first) fmt::format_to(fmt::appender(out), ", ");
        first = false;
        entry(fmt::appender(out), key, value);
    }
    out.push_back(']');
    return fmt::to_string(out);
}

std::string KeysText(const Values& values, bool repr) {
    return JoinEntries(values, [&](fmt::appender out, const Poly& key, double) {
        repr ? fmt::format_to(out, "{:r}", key) : fmt::format_to(out, "{}", key);
    });
}

std::string ValuesText(const Values& values) {
    return JoinEntries(values, [](fmt::appender out, const Poly&, double value) { fmt::format_to(out, "{}", value); });
}

std::string ItemsText(const Values& values, bool repr) {
    return JoinEntries(values, [&](fmt::appender out, const Poly& key, double value) {
        const std::string item = repr ? fmt::format("({:r}, {})", key, value) : fmt::format("({}, {})", key, value);
        fmt::format_to(out, "{}", item);
    });
}

// The IPython printer protocol: a group of indent 4 around the entries, a breakable after the
// opening and before the closing text, and "," plus a default breakable between two entries.
void ValuesReprPretty(const Values& self, nb::handle printer, bool cycle) {
    const Pretty p(printer);
    if (cycle) {
        p.Text(fmt::format("{}(...)", "Values"));
        return;
    }
    nb::object group = p.Open(fmt::format("{}({{", "Values"), "})");
    p.TightBreak();
    bool first = true;
    for (const auto& [key, value] : self.View()) {
        if (!first) p.Separator();
        first = false;
        p.Text(fmt::format("{:r}: {}", key, value));
    }
    p.TightBreak();
    Pretty::Close(group);
}

const nb::docstring ValuesGetItemDoc{
    .summary = "Return the value of the variable.",
    .args = {"The variable to look up. It has to be a polynomial of one variable."},
    .returns = "The value that the solution gives to the variable.",
    .raises = {{"KeyError",
                "The key is not a single variable, it comes from another :class:`~orvane.VariableGenerator`, or the "
                "solution gives it no value."}},
};

// Any key that is not a polynomial, None included, is simply not contained.
const nb::sig kValuesContainsObject("def __contains__(self, arg: object, /) -> bool");

// A fresh Python polynomial of variable `id` alone, built in its instance: no temporary to move
// in, and unlisted (no C++ code hands a key back by address). A new reference; throws
// nb::python_error when memory runs out.
PyObject* NewKeyObject(const ValuesViewBase& view, std::uint64_t id) {
    // Borrowed: the class lives as long as the module.
    static const nb::handle poly_type = nb::type<Poly>();
    return instances::NewUnlistedObject(poly_type, [&](void* payload) { new (payload) Poly(view.Key(id)); });
}

nb::typed<nb::object, Poly> NewKey(const ValuesViewBase& view, std::uint64_t id) {
    return nb::steal<nb::typed<nb::object, Poly>>(NewKeyObject(view, id));
}

// The value of an entry as a Python float. A solution's values are nearly all 0, 1 or -1: each of
// those (bit for bit, so not -0) is one float object that every entry shares, since floats are
// immutable; the others are fresh. Spares an allocation per entry, and the float's memory for
// every entry that is kept.
PyObject* NewValue(double value) noexcept {
    // Held for the life of the process, made on first use (with the interpreter's lock held); one
    // that could not be made is left out (null).
    struct SharedNumbers {
        PyObject* zero = Kept(0.0);
        PyObject* one = Kept(1.0);
        PyObject* minus_one = Kept(-1.0);
        static PyObject* Kept(double number) noexcept {
            PyObject* object = PyFloat_FromDouble(number);
            if (object == nullptr) PyErr_Clear();
            return object;
        }
    };
    static const SharedNumbers shared;
    constexpr std::uint64_t kOne = std::bit_cast<std::uint64_t>(1.0), kMinusOne = std::bit_cast<std::uint64_t>(-1.0);
    const auto bits = std::bit_cast<std::uint64_t>(value);
    PyObject* const number = bits == 0 ? shared.zero : bits == kOne ? shared.one : bits == kMinusOne ? shared.minus_one : nullptr;
    return number != nullptr ? Py_NewRef(number) : PyFloat_FromDouble(value);
}

// (key, value) of an entry. The tuple holds a polynomial and a float, which can be part of no
// reference cycle, so it is left out of the collector's generations from the start. A new
// reference; throws nb::python_error when memory runs out.
PyObject* NewItemObject(const ValuesViewBase& view, const libvek::ValuesMap::value_type& entry) {
    PyObject* const key = NewKeyObject(view, entry.first);
    PyObject* const value = NewValue(entry.second);
    PyObject* const item = value != nullptr ? PyTuple_New(2) : nullptr;
    if (item == nullptr) {
        Py_DECREF(key);
        Py_XDECREF(value);
        nb::raise_python_error();
    }
    PyTuple_SET_ITEM(item, 0, key);
    PyTuple_SET_ITEM(item, 1, value);
    PyObject_GC_UnTrack(item);
    return item;
}

nb::typed<nb::tuple, Poly, double> NewItem(const ValuesViewBase& view, const libvek::ValuesMap::value_type& entry) {
    return nb::steal<nb::typed<nb::tuple, Poly, double>>(NewItemObject(view, entry));
}

// The element of each view for the entry under its cursor; StopIteration at the end.
nb::typed<nb::object, Poly> NextKey(ValuesKeysView& view) { return NewKey(view, view.Take().first); }
nb::typed<nb::tuple, Poly, double> NextItem(ValuesItemsView& view) { return NewItem(view, view.Take()); }
double NextValue(ValuesValuesView& view) { return view.Take().second; }

// The type's own next slot: `list()`, `for` and `next()` call it directly, without looking up
// `__next__` and going through the binding's dispatch for every entry, and the end is a bare
// NULL instead of a StopIteration thrown through C++.
template <class View, auto Next>
PyObject* IterNext(PyObject* self) noexcept {
    View& view = *nb::inst_ptr<View>(self);
    if (view.AtEnd()) return nullptr;
    return slots::Answer([&]() -> PyObject* {
        // The entry is not at the end (checked above); the element is made as a plain object.
        const libvek::ValuesMap::value_type& entry = (view.cursor++).Entry();
        if constexpr (std::is_same_v<View, ValuesValuesView>) {
            return NewValue(entry.second);
        } else if constexpr (std::is_same_v<View, ValuesItemsView>) {
            return NewItemObject(view, entry);
        } else {
            return NewKeyObject(view, entry.first);
        }
    });
}

binaryfunc runtime_values_subscript = nullptr;

// `values[key]` for a polynomial key that has a value; every other key (another type, no value:
// the errors) goes through `__getitem__`.
PyObject* ValuesSubscript(PyObject* self, PyObject* key) noexcept {
    // Borrowed: the class lives as long as the module.
    static const nb::handle poly_type = nb::type<Poly>();
    if (Py_TYPE(key) == reinterpret_cast<PyTypeObject*>(poly_type.ptr()) && nb::inst_ready(key) && nb::inst_ready(self)) {
        if (const auto value = nb::inst_ptr<Values>(self)->Find(*nb::inst_ptr<Poly>(key))) return NewValue(*value);
    }
    return runtime_values_subscript(self, key);
}

// The members every view shares. `__next__` stays a method for explicit calls (and its
// signature); defining it sets the type's slot to a lookup of the method, which the direct slot
// then replaces.
template <class View, auto Next>
void BindViewCommon(nb::class_<View>& cls) {
    cls.def("__len__", [](const View& self) { return self.owner->View().size(); })
        .def("__bool__", [](const View& self) { return !self.owner->View().empty(); })
        .def("__iter__", [](const View& self) { return View(*self.owner); }, nb::keep_alive<0, 1>())
        .def("__next__", [](View& self) { return Next(self); });
    slots::ReplaceIterNext(cls, &IterNext<View, Next>);
}

}  // namespace

void Pretty::Text(std::string_view text) const { printer_.attr("text")(nb::str(text.data(), text.size())); }
void Pretty::Break() const { printer_.attr("breakable")(); }
void Pretty::TightBreak() const { printer_.attr("breakable")(""); }
void Pretty::Separator() const {
    Text(",");
    Break();
}
nb::object Pretty::Open(std::string_view open, std::string_view close) const {
    nb::object group =
        printer_.attr("group")(4, nb::str(open.data(), open.size()), nb::str(close.data(), close.size()));
    group.attr("__enter__")();
    return group;
}
void Pretty::Close(nb::handle group) { group.attr("__exit__")(nb::none(), nb::none(), nb::none()); }
void Pretty::Nested(nb::handle object) const { object.attr("_repr_pretty_")(printer_, false); }

void BindValues(ResultClasses& classes) {
    instances::AllowUnlisted(nb::type<Poly>());
    auto& values = classes.values;
    values.def("__len__", [](const Values& self) { return self.View().size(); })
        .def("__bool__", [](const Values& self) { return !self.View().empty(); })
        .def("__repr__", [](const Values& self) { return fmt::format("Values({{{:r}}})", self); })
        .def("__str__", [](const Values& self) { return fmt::format("{{{}}}", self); })
        .def("_repr_pretty_", &ValuesReprPretty)
        .def("__contains__", [](const Values& self, const Poly& key) { return self.Contains(key); })
        .def("__contains__", [](const Values&, nb::handle) { return false; }, nb::arg().none(), kValuesContainsObject)
        .def("__iter__", [](const Values& self) { return ValuesKeysView(self); }, nb::keep_alive<0, 1>())
        .def("__getitem__", [](const Values& self, const Poly& key) {
            try {
                return self.At(key);
            } catch (const std::invalid_argument& e) {
                throw nb::key_error(e.what());
            }
        }, Doc(ValuesGetItemDoc))
        .def("keys", [](const Values& self) { return ValuesKeysView(self); }, nb::keep_alive<0, 1>())
        .def("values", [](const Values& self) { return ValuesValuesView(self); }, nb::keep_alive<0, 1>())
        .def("items", [](const Values& self) { return ValuesItemsView(self); }, nb::keep_alive<0, 1>());
    runtime_values_subscript = slots::ReplaceSubscript(values, &ValuesSubscript);

    auto& keys = classes.values_keys;
    keys.def("__contains__", [](const ValuesKeysView& self, const Poly& key) { return self.owner->Contains(key); })
        .def("__contains__", [](const ValuesKeysView&, nb::handle) { return false; }, nb::arg().none(), kValuesContainsObject);
    BindViewCommon<ValuesKeysView, NextKey>(keys);
    keys.def("__repr__", [](const ValuesKeysView& self) { return "Values.KeysView(" + KeysText(*self.owner, true) + ")"; })
        .def("__str__", [](const ValuesKeysView& self) { return KeysText(*self.owner, false); });

    auto& items = classes.values_items;
    BindViewCommon<ValuesItemsView, NextItem>(items);
    items.def("__repr__", [](const ValuesItemsView& self) { return "Values.ItemsView(" + ItemsText(*self.owner, true) + ")"; })
        .def("__str__", [](const ValuesItemsView& self) { return ItemsText(*self.owner, false); });

    auto& value_view = classes.values_values;
    BindViewCommon<ValuesValuesView, NextValue>(value_view);
    value_view
        .def("__repr__", [](const ValuesValuesView& self) { return "Values.ValuesView(" + ValuesText(*self.owner) + ")"; })
        .def("__str__", [](const ValuesValuesView& self) { return ValuesText(*self.owner); });
}

}  // namespace orvane
