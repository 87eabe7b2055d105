// A Python tuple made from C++ values, checked: nanobind's `make_tuple` and its pair and tuple
// casters write their items into whatever PyTuple_New returned, so running out of memory there
// writes through a null pointer. Here it is a MemoryError.
#pragma once

#include <cstddef>
#include <utility>

#include <nanobind/nanobind.h>

namespace orvane {

template <class... Items>
nanobind::tuple TupleOf(Items&&... items) {
    nanobind::object objects[] = {nanobind::cast(std::forward<Items>(items))...};
    nanobind::tuple tuple = nanobind::steal<nanobind::tuple>(PyTuple_New(sizeof...(Items)));
    if (!tuple.is_valid()) nanobind::raise_python_error();
    for (std::size_t i = 0; i < sizeof...(Items); ++i) PyTuple_SET_ITEM(tuple.ptr(), i, objects[i].release().ptr());
    return tuple;
}

}  // namespace orvane
