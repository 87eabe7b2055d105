// The `dry_run` argument of the `solve` overloads of the module and of the clients:
// DryRunFlag<false> takes only the object False and DryRunFlag<true> only True (compared by
// identity; 0, 1, None and numpy booleans match neither), so the overloads that solve and those
// that only build the request are told apart by the binding runtime, and their signatures show
// typing.Literal[False] and typing.Literal[True].
#pragma once

#include <nanobind/nanobind.h>

namespace orvane {

template <bool Flag>
struct DryRunFlag {};

}  // namespace orvane

namespace nanobind::detail {

template <bool Flag>
struct type_caster<orvane::DryRunFlag<Flag>> {
    NB_TYPE_CASTER(orvane::DryRunFlag<Flag>, const_name<Flag>("typing.Literal[True]", "typing.Literal[False]"))

    bool from_python(handle src, uint8_t, cleanup_list*) noexcept { return src.ptr() == (Flag ? Py_True : Py_False); }

    static handle from_cpp(orvane::DryRunFlag<Flag>, rv_policy, cleanup_list*) noexcept {
        return handle(Flag ? Py_True : Py_False).inc_ref();
    }
};

}  // namespace nanobind::detail
