// Python mappings keyed by variables, read into maps keyed by variable id: to numbers for
// evaluation-like substitution, to polynomials for symbolic substitution.
#pragma once

#include <memory>
#include <optional>

#include <boost/unordered/unordered_flat_map.hpp>
#include <nanobind/nanobind.h>

#include "libvek/poly/poly.hpp"
#include "libvek/poly/variable_allocator.hpp"

namespace orvane {

struct ValueMapping {
    boost::unordered_flat_map<libvek::IndexType, double> values;
    std::shared_ptr<libvek::VariableAllocator> allocator;  // empty when no key carried one
};

struct PolyMapping {
    boost::unordered_flat_map<libvek::IndexType, libvek::Poly> polys;
    std::shared_ptr<libvek::VariableAllocator> allocator;
};

// Absent when a key is no variable or a value is no number (or constant polynomial); raises for
// a polynomial key that is not one variable and for keys of different allocators.
std::optional<ValueMapping> ParseValueMapping(nanobind::handle mapping);
// The same keys; values are polynomials or numbers.
std::optional<PolyMapping> ParsePolyMapping(nanobind::handle mapping);

// Reads a mapping argument of `substitute`: as a value mapping when it is one, else as a
// polynomial mapping, handed to the matching function; the binding runtime's next-overload error
// when it is neither (or no mapping at all).
template <class OnValues, class OnPolys>
auto WithVariableMapping(nanobind::handle mapping, OnValues&& on_values, OnPolys&& on_polys) {
    if (!PyMapping_Check(mapping.ptr())) throw nanobind::next_overload();
    if (auto values = ParseValueMapping(mapping)) return on_values(*values);
    if (auto polys = ParsePolyMapping(mapping)) return on_polys(*polys);
    throw nanobind::next_overload();
}

// `Poly.substitute`: a value mapping when there is one, else a polynomial mapping; raises the
// binding runtime's next-overload error when the mapping is neither.
libvek::Poly SubstituteMapping(const libvek::Poly& poly, nanobind::handle mapping);

}  // namespace orvane
