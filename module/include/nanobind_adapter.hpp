// Everything the docstring machinery needs of nanobind beyond its public API, in one place: the
// documentation argument among the extra arguments of `def`, the name under which the bindings
// spell a docstring record, and (in nanobind_adapter.cpp, the one source that reads nanobind's
// private headers) the layout of its function objects and the patching of their `__doc__`.
//
// Besides, the tables of live instances and of keep-alive references: the runtime enters every
// instance it makes in a hash table, and every instance returned by reference into its owner (or
// kept alive by a call's policy) in another, from code that must not throw, so a table that cannot
// grow there ends the process. Room is made beforehand, where an allocation failure is still a
// `MemoryError`: before every call of a function of the module, and before a large output is
// converted.
//
// Written for nanobind 2.9.2. On an upgrade, re-check against the new version's sources:
// - src/nb_internals.h: `func_data` keeps `flags`, `doc` and `name`; an `nb_func` is followed by
//   one `func_data` per overload (`nb_func_data`) and its Py_SIZE counts them; `nb_bound_method`
//   holds its function as `func`; `internals->nb_func`, `nb_method` and `nb_bound_method` are the
//   three function types.
// - src/nb_func.cpp: a function's own `__doc__` still begins with one signature line per overload,
//   in overload order, and `__nb_signature__` is still a tuple of (signature, doc, defaults).
// - include/nanobind/nb_attr.h: `func_extra_apply(F&, T, size_t&)` is still how an extra argument
//   of `def` reaches the function record, and `func_flags::has_doc` still marks a documentation.
// - src/nb_internals.h, src/nb_type.cpp: every instance is still entered in `inst_c2p` of its
//   shard, and every nurse of a keep-alive reference (`reference_internal`, `keep_alive<>`) in its
//   `keep_alive` (both `tsl::robin_map`s, which grow when an insertion finds `size()` at their
//   load threshold), from `noexcept` code; `internals->funcs` still holds every function object,
//   and an `nb_func` (which a bound method calls through) still starts with its `vectorcall`.
// - src/nb_type.cpp: `inst_new_int` still fills an `nb_inst` as `NewUnlisted` does and leaves
//   `unused` zero; `inst_dealloc` still destroys, drops the nurse's keep-alive list (erased from
//   `keep_alive`, then each `nb_weakref_seq` released by its callback or a decref and freed with
//   `PyMem_Free`), frees and drops the type's reference as the release of unlisted instances
//   does, and is still every bound class's `tp_dealloc`; `keep_alive` with a release hook still
//   puts its `nb_weakref_seq` at the head of the nurse's list in `keep_alive`.
// Then set the version below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>

#include <nanobind/nanobind.h>

static_assert(NB_VERSION_MAJOR == 2 && NB_VERSION_MINOR == 9 && NB_VERSION_PATCH == 2 && NB_VERSION_DEV == 0,
              "the docstring machinery was written for nanobind 2.9.2: re-check nanobind_adapter.hpp");

namespace orvane {

struct Docstring;
class Doc;

// The tag that a `Doc` hands the runtime as its documentation; null when it has none.
const char* DocTag(const Doc& doc) noexcept;

// Access to the runtime's function objects (functions and methods; bound methods wrap one).
namespace function_objects {

// The number of overloads of a function.
std::size_t OverloadCount(PyObject* function) noexcept;
// Whether overload `index` carries a documentation, and its documentation C string.
bool HasDoc(PyObject* function, std::size_t index) noexcept;
const char* DocText(PyObject* function, std::size_t index) noexcept;
// The function's name, as its first overload gives it (may be null).
const char* Name(PyObject* function) noexcept;
// A function or method object of the runtime.
bool IsFunction(nanobind::handle h) noexcept;
// The function that a bound method calls.
PyObject* BoundFunction(PyObject* bound_method) noexcept;

// Puts `function_getattro` in the place of the attribute lookup of functions and methods, and
// `bound_method_getattro` in that of bound methods; the types' `__doc__` descriptors become
// `function_doc` and `bound_method_doc` (generic attribute lookup, as pydoc uses, reads the type's
// dictionary). Only the first call changes anything.
void ReplaceDocLookup(getattrofunc function_getattro, getattrofunc bound_method_getattro, PyGetSetDef* function_doc,
                      PyGetSetDef* bound_method_doc);
// The runtime's own attribute lookup of `function` (function or method), and of bound methods.
getattrofunc RuntimeGetattro(PyObject* function) noexcept;
getattrofunc RuntimeBoundMethodGetattro() noexcept;

}  // namespace function_objects

namespace instances {

// Spare entries that every call leaves in each table beyond what it reserves: enough for its
// converted arguments, its result and the next instance that Python itself makes (a constructor
// call makes its instance before any code of ours runs).
inline constexpr std::size_t kSpareRoom = 64;

// Makes room in the table of live instances for `count` more instances, and in the keep-alive
// table for `kept_alive` more instances returned by reference, and `kSpareRoom` beside them in
// each, or a quarter of its size beside them while a table holds fewer than `4 * kSpareRoom`;
// does nothing to a table that already has that room. Fails with std::bad_alloc.
// The spare room stays under a quarter of the size because the runtime shrinks a table whose load
// has fallen under a tenth at its next insertion after an erase: reserving far above a small
// table's size would have every call rebuild the table twice (once here, once when it shrinks).
// Growing a table that small takes a few kilobytes.
void ReserveRoom(std::size_t count, std::size_t kept_alive = 0);

// Makes every function object of the runtime made so far reserve the spare room before it runs
// (failing with `MemoryError` when it cannot). Called once, after every registration.
void ReserveRoomBeforeEveryCall();

// Unlisted instances: the runtime enters every instance in its table of live instances so that a
// C++ address handed back to Python finds the object that already holds it. An object that C++
// never hands back by address (a key of a `Values` view, made by the million and dropped soon)
// needs no entry, and entering and erasing it costs more than the rest of the object. Its memory
// comes from mimalloc (libvek's allocator), whose pages the next batch of keys reuses.
//
// Lets the bound class `type` have unlisted instances beside its listed ones: its release tells
// them apart. The class must not take part in garbage collection nor keep weak references
// (std::logic_error otherwise). Called once, before the first unlisted instance.
void AllowUnlisted(nanobind::handle type);
// A fresh unlisted instance of `type`, its object not yet constructed: the caller constructs the
// object at `*payload` and then marks it ready with `MarkUnlistedReady` (an instance released
// before that destroys nothing). Null with a Python error when memory runs out.
PyObject* NewUnlisted(nanobind::handle type, void** payload) noexcept;
// Marks the object of an unlisted instance constructed: it is ready, and destroyed on release.
void MarkUnlistedReady(PyObject* self) noexcept;
// A fresh unlisted instance of `type` whose object `construct(payload)` constructs in place, as a
// new reference; throws nb::python_error when memory runs out, and what `construct` throws.
template <class Construct>
PyObject* NewUnlistedObject(nanobind::handle type, Construct&& construct) {
    void* payload = nullptr;
    PyObject* made = NewUnlisted(type, &payload);
    if (made == nullptr) nanobind::raise_python_error();
    try {
        construct(payload);
    } catch (...) {
        Py_DECREF(made);  // not marked ready: destroys nothing
        throw;
    }
    MarkUnlistedReady(made);
    return made;
}

// Element instances: an unlisted instance over an object that C++ storage holds (an element of
// an array's buffer), by pointer, never destroyed by its release. It carries a reference that
// keeps the storage alive, closed by the hook that `AllowElements` names when the instance goes,
// and the place where its maker keeps it so that the object is handed out again while it lives
// (the runtime would look it up in its table of live instances and keep the storage alive through
// its keep-alive table, a hash insertion and erasure in each per element). The place is cleared
// before the reference is closed.
//
// Lets the class `type`, which allows unlisted instances, have element instances whose
// references `close` closes. Called once, before the first element instance.
void AllowElements(nanobind::handle type, void (*close)(void*) noexcept);
// A new element instance of `type` over `value`, holding `reference` and stored at `*place`.
// Null with a Python error when memory runs out (then nothing is held or stored).
PyObject* NewElement(nanobind::handle type, void* value, void* reference, void** place) noexcept;

// Keeps `payload` with the bound instance `nurse`, `release(payload)` called when the nurse goes,
// as the runtime's keep-alive with a release hook does, unless the nurse's latest such reference
// is already this payload and hook: then adds nothing and returns false. Constant time either way
// (the runtime's keep-alive of an object first searches the whole list of the nurse for it).
bool KeepAliveOnce(PyObject* nurse, void* payload, void (*release)(void*) noexcept);

}  // namespace instances

// Type slots that answer the commonest calls directly, without the method lookup and the
// overload dispatch of a bound method.
namespace slots {

// Puts `subscript` in the place of the bound class's item lookup (`obj[key]`, which defining
// `__getitem__` set to a call of that method) and returns the runtime's lookup, which `subscript`
// hands every key it does not answer itself.
binaryfunc ReplaceSubscript(nanobind::handle type, binaryfunc subscript);

// Puts `next` in the place of the bound class's next slot (which defining `__next__` set to a
// lookup of that method; the method stays, for explicit calls and its signature) and returns the
// runtime's slot.
iternextfunc ReplaceIterNext(nanobind::handle type, iternextfunc next);

// The result of `f()` (a new reference) for a type slot: a C++ exception becomes the Python error
// that the runtime would raise for it, and the result null.
template <class F>
PyObject* Answer(F&& f) noexcept {
    try {
        return f();
    } catch (nanobind::python_error& e) {
        e.restore();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

}  // namespace slots
}  // namespace orvane

// The bindings spell a docstring record `nb::docstring`.
namespace nanobind {
using docstring = ::orvane::Docstring;
}  // namespace nanobind

// Lets a `Doc` be passed among the extra arguments of `def` like a plain docstring.
namespace nanobind::detail {
template <typename F>
NB_INLINE void func_extra_apply(F& f, const orvane::Doc& doc, size_t&) {
    if (const char* tag = orvane::DocTag(doc)) {
        f.doc = tag;
        f.flags |= (uint32_t) func_flags::has_doc;
    }
}
}  // namespace nanobind::detail
