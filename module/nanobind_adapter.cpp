// The docstring machinery's access to nanobind's private layout of function objects, and the room
// in its tables of live instances and of keep-alive references: the only source that reads
// nanobind's private headers (see nanobind_adapter.hpp for what to re-check on an upgrade).
#include "nanobind_adapter.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "libvek/runtime/mi_allocator.hpp"
#include "nb_internals.h"

namespace nb = nanobind;

namespace orvane::function_objects {
namespace {

getattrofunc runtime_function_getattro = nullptr;
getattrofunc runtime_method_getattro = nullptr;
getattrofunc runtime_bound_method_getattro = nullptr;

const nb::detail::func_data& Overload(PyObject* function, std::size_t index) noexcept {
    return nb::detail::nb_func_data(function)[index];
}

void ReplaceDocDescriptor(PyTypeObject* type, PyGetSetDef* getset) {
    nb::object descriptor = nb::steal(PyDescr_NewGetSet(type, getset));
    if (!descriptor.is_valid()) nb::raise_python_error();
    nb::object dict = nb::steal(PyType_GetDict(type));
    if (PyDict_SetItemString(dict.ptr(), "__doc__", descriptor.ptr()) != 0) nb::raise_python_error();
    PyType_Modified(type);
}

}  // namespace

std::size_t OverloadCount(PyObject* function) noexcept { return static_cast<std::size_t>(Py_SIZE(function)); }

bool HasDoc(PyObject* function, std::size_t index) noexcept {
    return (Overload(function, index).flags & (uint32_t) nb::detail::func_flags::has_doc) != 0;
}

const char* DocText(PyObject* function, std::size_t index) noexcept { return Overload(function, index).doc; }

const char* Name(PyObject* function) noexcept { return Overload(function, 0).name; }

bool IsFunction(nb::handle h) noexcept {
    const auto* internals = nb::detail::internals;
    return h.is_valid() && (Py_TYPE(h.ptr()) == internals->nb_func || Py_TYPE(h.ptr()) == internals->nb_method);
}

PyObject* BoundFunction(PyObject* bound_method) noexcept {
    return (PyObject*) ((nb::detail::nb_bound_method*) bound_method)->func;
}

void ReplaceDocLookup(getattrofunc function_getattro, getattrofunc bound_method_getattro, PyGetSetDef* function_doc,
                      PyGetSetDef* bound_method_doc) {
    if (runtime_function_getattro != nullptr) return;
    auto* internals = nb::detail::internals;
    runtime_function_getattro = internals->nb_func->tp_getattro;
    runtime_method_getattro = internals->nb_method->tp_getattro;
    runtime_bound_method_getattro = internals->nb_bound_method->tp_getattro;
    internals->nb_func->tp_getattro = function_getattro;
    internals->nb_method->tp_getattro = function_getattro;
    internals->nb_bound_method->tp_getattro = bound_method_getattro;
    ReplaceDocDescriptor(internals->nb_func, function_doc);
    ReplaceDocDescriptor(internals->nb_method, function_doc);
    ReplaceDocDescriptor(internals->nb_bound_method, bound_method_doc);
}

getattrofunc RuntimeGetattro(PyObject* function) noexcept {
    return Py_TYPE(function) == nb::detail::internals->nb_method ? runtime_method_getattro : runtime_function_getattro;
}

getattrofunc RuntimeBoundMethodGetattro() noexcept { return runtime_bound_method_getattro; }

}  // namespace orvane::function_objects

namespace orvane::instances {
namespace {

using Vectorcall = PyObject* (*)(PyObject*, PyObject* const*, std::size_t, PyObject*);

// The runtime's own call entries (it has four kinds), each replaced by the `CallWithRoom` of its
// slot.
constexpr std::size_t kCallSlots = 8;
Vectorcall runtime_calls[kCallSlots] = {};

template <std::size_t Slot>
PyObject* CallWithRoom(PyObject* function, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    try {
        ReserveRoom(0);
    } catch (...) {
        return PyErr_NoMemory();
    }
    return runtime_calls[Slot](function, args, nargsf, kwnames);
}

template <std::size_t... Slots>
constexpr std::array<Vectorcall, kCallSlots> CallsWithRoom(std::index_sequence<Slots...>) {
    return {&CallWithRoom<Slots>...};
}
constexpr auto calls_with_room = CallsWithRoom(std::make_index_sequence<kCallSlots>());

}  // namespace

// The keep-alive table is the same kind of table as the instance table and is reserved by the
// same rule.
static_assert(std::is_same_v<decltype(nb::detail::nb_shard::inst_c2p), nb::detail::nb_ptr_map> &&
                  std::is_same_v<decltype(nb::detail::nb_shard::keep_alive), nb::detail::nb_ptr_map>,
              "the room guard reserves the runtime's tables as robin maps: re-check nanobind_adapter.hpp");

namespace {

// Reserves room in `table` for `more` insertions and its spare room. Inlined: every call of the
// module runs this twice, and nearly always finds the room there.
NB_INLINE void Reserve(nb::detail::nb_ptr_map& table, std::size_t more) {
    const std::size_t wanted = table.size() + more + std::min(kSpareRoom, table.size() / 4);
    // Where the table grows on its next insertion (robin_map's own load threshold).
    const auto threshold = static_cast<std::size_t>(float(table.bucket_count()) * table.max_load_factor());
    if (NB_UNLIKELY(wanted > threshold)) table.reserve(wanted);
}

NB_INLINE void ReserveInShard(nb::detail::nb_shard& shard, std::size_t count, std::size_t kept_alive) {
    Reserve(shard.inst_c2p, count);
    Reserve(shard.keep_alive, kept_alive);
}

}  // namespace

void ReserveRoom(std::size_t count, std::size_t kept_alive) {
    auto* internals = nb::detail::internals;
#if defined(NB_FREE_THREADED)
    for (std::size_t i = 0; i <= internals->shard_mask; ++i) {
        nb::detail::lock_shard guard(internals->shards[i]);
        ReserveInShard(internals->shards[i], count, kept_alive);
    }
#else
    ReserveInShard(internals->shards[0], count, kept_alive);
#endif
}

void ReserveRoomBeforeEveryCall() {
#if !defined(NB_FREE_THREADED)  // the runtime keeps its list of functions only with the GIL
    for (const auto& [object, unused] : nb::detail::internals->funcs) {
        auto* function = static_cast<nb::detail::nb_func*>(object);
        if (std::find(calls_with_room.begin(), calls_with_room.end(), function->vectorcall) != calls_with_room.end())
            continue;
        std::size_t slot = 0;
        while (slot < kCallSlots && runtime_calls[slot] != nullptr && runtime_calls[slot] != function->vectorcall) ++slot;
        if (slot == kCallSlots) throw std::logic_error("the runtime has more call entries than the room guard knows");
        runtime_calls[slot] = function->vectorcall;
        function->vectorcall = calls_with_room[slot];
    }
#endif
}

namespace {

destructor runtime_dealloc = nullptr;

// The marks of an unlisted instance and of an element instance (which is unlisted too), in the
// bits that the runtime leaves zero.
constexpr std::uint32_t kUnlisted = 1;
constexpr std::uint32_t kElement = 2;

// What an element instance holds after the runtime's header: the element (where the runtime
// reads an instance's pointer when it does not hold its object in place), its reference and the
// place that holds the instance.
struct ElementInstance {
    nb::detail::nb_inst head;
    void* value;
    void* reference;
    void** place;
};
static_assert(offsetof(ElementInstance, value) == sizeof(nb::detail::nb_inst));

void (*close_element_reference)(void*) noexcept = nullptr;

#if !defined(NB_FREE_THREADED)
// Drops the keep-alive references of `nurse`, as the runtime's release does for its instances:
// the nurse's list leaves the table first, then each reference is released.
void DropKeptAlive(PyObject* nurse) noexcept {
    nb::detail::nb_ptr_map& keep_alive = nb::detail::internals->shards[0].keep_alive;
    const auto entry = keep_alive.find(nurse);
    if (entry == keep_alive.end()) return;
    auto* seq = static_cast<nb::detail::nb_weakref_seq*>(entry->second);
    keep_alive.erase_fast(entry);
    while (seq != nullptr) {
        nb::detail::nb_weakref_seq* kept = seq;
        seq = kept->next;
        if (kept->callback) {
            kept->callback(kept->payload);
        } else {
            Py_DECREF(static_cast<PyObject*>(kept->payload));
        }
        PyMem_Free(kept);
    }
}
#endif

// The release of a class that allows unlisted instances. The memory of an unlisted instance
// comes from mimalloc, not from the interpreter's allocator: keys are made by the million and
// dropped together, and mimalloc hands the same (large) pages to the next million instead of
// returning them to the system and faulting them in again.
void Release(PyObject* self) noexcept {
    auto* inst = reinterpret_cast<nb::detail::nb_inst*>(self);
    if (!(inst->unused & kUnlisted)) return runtime_dealloc(self);
    PyTypeObject* type = Py_TYPE(self);
    if (inst->unused & kElement) {
        auto* element = reinterpret_cast<ElementInstance*>(self);
        assert(*element->place == self);
        *element->place = nullptr;
#if !defined(NB_FREE_THREADED)
        if (NB_UNLIKELY(inst->clear_keep_alive)) DropKeptAlive(self);
#endif
        // The storage, and the place with it, may go with the reference.
        close_element_reference(element->reference);
        libvek::MiAllocator<std::byte>().deallocate(reinterpret_cast<std::byte*>(self), sizeof(ElementInstance));
        Py_DECREF(type);
        return;
    }
    const nb::detail::type_data* data = nb::detail::nb_type_data(type);
    if (inst->destruct && (data->flags & (uint32_t) nb::detail::type_flags::has_destruct))
        data->destruct(nb::detail::inst_ptr(inst));
#if !defined(NB_FREE_THREADED)
    if (NB_UNLIKELY(inst->clear_keep_alive)) DropKeptAlive(self);
#endif
    libvek::MiAllocator<std::byte>().deallocate(reinterpret_cast<std::byte*>(self), static_cast<std::size_t>(type->tp_basicsize));
    Py_DECREF(type);
}

}  // namespace

void AllowUnlisted(nb::handle type) {
    auto* tp = reinterpret_cast<PyTypeObject*>(type.ptr());
    const auto flags = nb::detail::nb_type_data(tp)->flags;
    if (PyType_HasFeature(tp, Py_TPFLAGS_HAVE_GC) || (flags & (uint32_t) nb::detail::type_flags::is_weak_referenceable))
        throw std::logic_error("unlisted instances need a class outside garbage collection and without weak references");
    if (tp->tp_dealloc == &Release) return;
    if (runtime_dealloc != nullptr && runtime_dealloc != tp->tp_dealloc)
        throw std::logic_error("the runtime releases its classes' instances in more ways than unlisted ones know");
    runtime_dealloc = tp->tp_dealloc;
    tp->tp_dealloc = &Release;
    PyType_Modified(tp);
}

PyObject* NewUnlisted(nb::handle type, void** payload) noexcept {
    auto* tp = reinterpret_cast<PyTypeObject*>(type.ptr());
#if defined(NB_FREE_THREADED)  // instances there take part in the runtime's reference protocol
    PyObject* made = nb::inst_alloc(type).release().ptr();
    if (made != nullptr) *payload = nb::inst_ptr<void>(made);
    return made;
#else
    assert(tp->tp_dealloc == &Release);
    nb::detail::nb_inst* self = nullptr;
    try {
        self = reinterpret_cast<nb::detail::nb_inst*>(
            libvek::MiAllocator<std::byte>().allocate(static_cast<std::size_t>(tp->tp_basicsize)));
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    PyObject_Init(reinterpret_cast<PyObject*>(self), tp);
    const nb::detail::type_data* data = nb::detail::nb_type_data(tp);
    auto payload_address = reinterpret_cast<std::uintptr_t>(self + 1);
    if (NB_UNLIKELY(data->align > sizeof(void*)))
        payload_address = (payload_address + data->align - 1) / data->align * data->align;
    self->offset = static_cast<std::int32_t>(payload_address - reinterpret_cast<std::uintptr_t>(self));
    self->state = nb::detail::nb_inst::state_uninitialized;
    self->direct = 1;
    self->internal = 1;
    self->destruct = 0;
    self->cpp_delete = 0;
    self->clear_keep_alive = 0;
    self->intrusive = (data->flags & (uint32_t) nb::detail::type_flags::intrusive_ptr) != 0;
    self->unused = kUnlisted;
    *payload = reinterpret_cast<void*>(payload_address);
    return reinterpret_cast<PyObject*>(self);
#endif
}

void MarkUnlistedReady(PyObject* self) noexcept {
#if defined(NB_FREE_THREADED)
    nb::inst_mark_ready(self);
#else
    // What the runtime's marking does for an instance that holds its object in place.
    auto* inst = reinterpret_cast<nb::detail::nb_inst*>(self);
    inst->state = nb::detail::nb_inst::state_ready;
    inst->destruct = 1;
#endif
}

void AllowElements(nb::handle type, void (*close)(void*) noexcept) {
    if (reinterpret_cast<PyTypeObject*>(type.ptr())->tp_dealloc != &Release)
        throw std::logic_error("element instances need a class that allows unlisted instances");
    if (close_element_reference != nullptr && close_element_reference != close)
        throw std::logic_error("element instances close their references in one way");
    close_element_reference = close;
}

PyObject* NewElement(nb::handle type, void* value, void* reference, void** place) noexcept {
    auto* tp = reinterpret_cast<PyTypeObject*>(type.ptr());
    assert(tp->tp_dealloc == &Release && close_element_reference != nullptr);
    ElementInstance* self = nullptr;
    try {
        self = reinterpret_cast<ElementInstance*>(libvek::MiAllocator<std::byte>().allocate(sizeof(ElementInstance)));
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return nullptr;
    }
    PyObject_Init(reinterpret_cast<PyObject*>(self), tp);
    // What the runtime makes of an instance that refers to its object by pointer (`rv_policy::
    // reference`), unlisted.
    nb::detail::nb_inst& head = self->head;
    head.offset = static_cast<std::int32_t>(offsetof(ElementInstance, value));
    head.state = nb::detail::nb_inst::state_ready;
    head.direct = 0;
    head.internal = 0;
    head.destruct = 0;
    head.cpp_delete = 0;
    head.clear_keep_alive = 0;
    head.intrusive = (nb::detail::nb_type_data(tp)->flags & (uint32_t) nb::detail::type_flags::intrusive_ptr) != 0;
    head.unused = kUnlisted | kElement;
    self->value = value;
    self->reference = reference;
    self->place = place;
    *place = self;
    return reinterpret_cast<PyObject*>(self);
}

bool KeepAliveOnce(PyObject* nurse, void* payload, void (*release)(void*) noexcept) {
    assert(nb::detail::nb_type_check(reinterpret_cast<PyObject*>(Py_TYPE(nurse))));
    {
#if defined(NB_FREE_THREADED)
        nb::detail::nb_shard& shard = nb::detail::internals->shard(nb::detail::inst_ptr((nb::detail::nb_inst*) nurse));
        nb::detail::lock_shard guard(shard);
#else
        nb::detail::nb_shard& shard = nb::detail::internals->shards[0];
#endif
        const auto entry = shard.keep_alive.find(nurse);
        if (entry != shard.keep_alive.end()) {
            const auto* latest = static_cast<const nb::detail::nb_weakref_seq*>(entry->second);
            if (latest != nullptr && latest->payload == payload && latest->callback == release) return false;
        }
    }
    nb::detail::keep_alive(nurse, payload, release);
    return true;
}

}  // namespace orvane::instances

namespace orvane::slots {

binaryfunc ReplaceSubscript(nb::handle type, binaryfunc subscript) {
    auto* tp = reinterpret_cast<PyTypeObject*>(type.ptr());
    if (tp->tp_as_mapping == nullptr || tp->tp_as_mapping->mp_subscript == nullptr)
        throw std::logic_error("the class has no item lookup to answer ahead of");
    const binaryfunc runtime = tp->tp_as_mapping->mp_subscript;
    if (runtime == subscript) throw std::logic_error("the item lookup is already replaced");
    tp->tp_as_mapping->mp_subscript = subscript;
    PyType_Modified(tp);
    return runtime;
}

iternextfunc ReplaceIterNext(nb::handle type, iternextfunc next) {
    auto* tp = reinterpret_cast<PyTypeObject*>(type.ptr());
    if (tp->tp_iternext == nullptr) throw std::logic_error("the class has no next slot to answer ahead of");
    const iternextfunc runtime = tp->tp_iternext;
    if (runtime == next) throw std::logic_error("the next slot is already replaced");
    tp->tp_iternext = next;
    PyType_Modified(tp);
    return runtime;
}

}  // namespace orvane::slots
