// Reading Python mappings keyed by variables.
#include "mappings.hpp"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "libvek/poly/evaluate.hpp"
#include "number.hpp"
#include "variable_wrapper.hpp"

namespace nb = nanobind;

namespace orvane {
namespace {

// Turns a Python mapping keyed by variables into C++ maps from variable ids to numbers or
// polynomials, and substitutes them into a polynomial. ForEachItem drives both parsers: it reads
// the key, joins its allocator to the running one and passes id and value to the parser's
// callback. An unsupported key or value type makes a parser return nothing, whereas mixed
// allocators raise. SubstituteMapping tries numbers first, then polynomials, and otherwise leaves
// the call to the next overload.
constexpr const char* kKeyNotVariable = "key must be a single variable";

struct VariableKey {
    libvek::IndexType id;
    std::shared_ptr<libvek::VariableAllocator> allocator;
};

// The variable a key names, or nothing for a key that is neither a Variable nor a Poly.
std::optional<VariableKey> ReadKey(nb::handle key) {
    if (nb::isinstance<VariableWrapper>(key)) {
        const auto& v = nb::cast<const VariableWrapper&>(key);
        return VariableKey{v.id, v.allocator};
    }
    if (nb::isinstance<libvek::Poly>(key)) {
        const auto& p = nb::cast<const libvek::Poly&>(key);
        // A Poly that is not a single variable raises here instead of yielding nothing, so no
        // further overload is tried.
        if (!libvek::IsVariable(p)) throw nb::type_error(kKeyNotVariable);
        return VariableKey{libvek::AsVariable(p).id, p.allocator};
    }
    return std::nullopt;
}

// The first allocator that is not null becomes the running one, and later ones must be the same
// object. A key without an allocator changes nothing.
void JoinAllocator(std::shared_ptr<libvek::VariableAllocator>& running,
                   const std::shared_ptr<libvek::VariableAllocator>& key) {
    if (!key) return;
    if (!running) {
        running = key;
    } else if (running != key) {
        throw std::invalid_argument(libvek::detail::DifferentAllocatorMessage);
    }
}

nb::list Items(nb::handle mapping) {
    PyObject* items = PyMapping_Items(mapping.ptr());
    if (!items) nb::raise_python_error();
    return nb::steal<nb::list>(items);
}

// Walks (key, value) items in order; `on_item` returns false to end the parse as absent.
template <class OnItem>
bool ForEachItem(nb::handle mapping, std::shared_ptr<libvek::VariableAllocator>& allocator, OnItem&& on_item) {
    for (nb::handle item : Items(mapping)) {
        auto pair = nb::cast<nb::tuple>(item);
        if (pair.size() != 2) throw nb::type_error("mapping items must be (key, value) pairs");
        auto key = ReadKey(pair[0]);
        if (!key) return false;
        JoinAllocator(allocator, key->allocator);
        if (!on_item(key->id, pair[1])) return false;
    }
    return true;
}

}  // namespace

std::optional<ValueMapping> ParseValueMapping(nb::handle mapping) {
    ValueMapping result;
    // The length only sizes the table: if it fails with -1, nothing is reserved and the error is
    // cleared before the items are read.
    result.values.reserve(static_cast<std::size_t>(PyObject_Length(mapping.ptr()) > 0 ? PyObject_Length(mapping.ptr()) : 0));
    PyErr_Clear();
    const bool complete = ForEachItem(mapping, result.allocator, [&](libvek::IndexType id, nb::handle value) {
        std::optional<double> x;
        if (nb::isinstance<libvek::Poly>(value)) {
            const auto& p = nb::cast<const libvek::Poly&>(value);
            // Only constant polynomials count as numbers: no terms means 0, and a single term with
            // an empty key gives its coefficient. Anything else leaves x unset and ends the parse.
            if (p.size() == 0) {
                x = 0.0;
            } else if (p.size() == 1 && p.FirstTerm().first.empty()) {
                x = p.FirstTerm().second;
            }
        } else {
            x = FloatOf(value.ptr());
        }
        if (!x) return false;
        // Two keys can name the same variable, one as a Variable and one as a Poly; the later
        // value wins.
        result.values[id] = *x;
        return true;
    });
    if (!complete) return std::nullopt;
    return result;
}

std::optional<PolyMapping> ParsePolyMapping(nb::handle mapping) {
    PolyMapping result;
    const bool complete = ForEachItem(mapping, result.allocator, [&](libvek::IndexType id, nb::handle value) {
        if (nb::isinstance<libvek::Poly>(value)) {
            result.polys.insert_or_assign(id, nb::cast<const libvek::Poly&>(value));
            return true;
        }
        auto x = FloatOf(value.ptr());
        if (!x) return false;
        result.polys.try_emplace(id, libvek::Poly(*x));
        return true;
    });
    if (!complete) return std::nullopt;
    return result;
}

libvek::Poly SubstituteMapping(const libvek::Poly& poly, nb::handle mapping) {
    if (!PyMapping_Check(mapping.ptr())) throw nb::next_overload();
    auto check_allocator = [&](const std::shared_ptr<libvek::VariableAllocator>& allocator) {
        if (allocator && poly.allocator && allocator != poly.allocator)
            throw std::invalid_argument(libvek::detail::DifferentAllocatorMessage);
    };
    if (auto values = ParseValueMapping(mapping)) {
        check_allocator(values->allocator);
        return libvek::SubstituteValues(poly, values->values);
    }
    // Reads the mapping again from the start: with {x: 2, y: z + 1} the first parse stops at y,
    // and here 2 becomes a constant polynomial.
    if (auto polys = ParsePolyMapping(mapping)) {
        check_allocator(polys->allocator);
        return libvek::Substitute(poly, polys->polys);
    }
    throw nb::next_overload();
}

}  // namespace orvane
