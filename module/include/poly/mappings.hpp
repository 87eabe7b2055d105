// Python mappings keyed by variables, read into maps keyed by variable id: to numbers for
// evaluation-like substitution, to polynomials for symbolic substitution.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <nanobind/nanobind.h>

#include "libvek/poly/poly.hpp"
#include "libvek/poly/substitution_table.hpp"
#include "libvek/poly/variable_allocator.hpp"
#include "libvek/runtime/mi_allocator.hpp"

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

// A mapping argument of `substitute` read once, its items in the mapping's order: `numbers` when
// every value is a number (or a constant polynomial), else `replacements`, whose polynomials
// belong to the mapping's values or to `held`.
struct SubstitutionMapping {
    // Filled on the pool for a large dict, so not zeroed first.
    libvek::MiVector<libvek::VariableValue> numbers;
    libvek::MiVector<libvek::VariableReplacement> replacements;
    bool numbers_only = true;
    std::shared_ptr<libvek::VariableAllocator> allocator;
    std::unique_ptr<libvek::PolyTable> held;  // its polynomials stay in place when the mapping moves
};

// Reads a mapping argument of `substitute` as ParseValueMapping and then ParsePolyMapping would,
// with their errors; absent when it is neither. An exact dict whose values are floats, ints, bools
// and polynomials is read in one pass (its common keys and values on the pool); any other mapping
// through the two parses.
std::optional<SubstitutionMapping> ReadSubstitutionMapping(nanobind::handle mapping);

// Hands a mapping argument of `substitute` to the matching function: on_values(numbers,
// allocator) or on_polys(replacements, allocator); the binding runtime's next-overload error when
// it is neither (or no mapping at all).
template <class OnValues, class OnPolys>
auto WithVariableMapping(nanobind::handle mapping, OnValues&& on_values, OnPolys&& on_polys) {
    if (!PyMapping_Check(mapping.ptr())) throw nanobind::next_overload();
    auto read = ReadSubstitutionMapping(mapping);
    if (!read) throw nanobind::next_overload();
    if (read->numbers_only) return on_values(std::span<const libvek::VariableValue>(read->numbers), read->allocator);
    return on_polys(std::span<const libvek::VariableReplacement>(read->replacements), read->allocator);
}

// `Poly.substitute`: a value mapping when there is one, else a polynomial mapping; raises the
// binding runtime's next-overload error when the mapping is neither.
libvek::Poly SubstituteMapping(const libvek::Poly& poly, nanobind::handle mapping);

}  // namespace orvane
