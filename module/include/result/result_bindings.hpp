// The Python face of solve results, shared by the registration sources under module/result/ and
// module/solve/: the view and iterator types that only Python needs, the class objects of the
// results API (created first, in one place, and filled by the sources in turn), and the helpers
// of their text forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nanobind/nanobind.h>

#include "docstring.hpp"
#include "libvek/model/intermediate_mapping.hpp"
#include "libvek/poly/values.hpp"
#include "libvek/result/flattenable_list.hpp"
#include "libvek/result/graph_conversion.hpp"
#include "libvek/result/model_conversion.hpp"
#include "libvek/result/solution.hpp"
#include "object_format.hpp"

namespace orvane {

// --- views and iterators -------------------------------------------------------------------------

// A position in the owner's entry sequence. The owner is the record inside a Python `Values`
// object that each view keeps alive, and its caches are never rebuilt, so the cursor stays valid
// for the life of the view.
struct ValuesViewBase {
    libvek::ValuesMapView::iterator cursor;
    libvek::ValuesMapView::iterator end;
    const libvek::Values* owner;

    explicit ValuesViewBase(const libvek::Values& values)
        : cursor(values.View().begin()), end(values.View().end()), owner(&values) {}

    bool AtEnd() const noexcept { return cursor == end; }
    // The entry under the cursor, then one step on; StopIteration at the end.
    const libvek::ValuesMap::value_type& Take();
    // The key of variable `id`, as the record's view makes it.
    libvek::Poly Key(std::uint64_t id) const { return libvek::ValuesMapView::KeyOf(owner->allocator, id); }
};

struct ValuesKeysView : ValuesViewBase {
    using ValuesViewBase::ValuesViewBase;
};
struct ValuesValuesView : ValuesViewBase {
    using ValuesViewBase::ValuesViewBase;
};
struct ValuesItemsView : ValuesViewBase {
    using ValuesViewBase::ValuesViewBase;
};

using SolutionListIterator = libvek::FlatCursor<libvek::Solution>;
using ValuesListIterator = libvek::FlatCursor<libvek::Values>;
using ChainBreakIterator = libvek::FlatCursor<double>;
using ValuesList = libvek::FlattenableList<libvek::Values>;
using ChainBreakFractions = libvek::FlattenableList<double>;

// A position in the entry sequence of a mapping that the view's Python object keeps alive.
struct MappingViewBase {
    std::size_t position = 0;
    const libvek::IntermediateMapping* mapping = nullptr;

    bool AtEnd() const { return position >= mapping->size(); }
    // (user variable, intermediate expression) under the cursor, then one step on;
    // StopIteration at the end.
    std::pair<libvek::Poly, libvek::Poly> Take();
};

struct IntermediateMappingKeysView : MappingViewBase {};
struct IntermediateMappingValuesView : MappingViewBase {};
struct IntermediateMappingItemsView : MappingViewBase {};

// Raises StopIteration without a message.
[[noreturn]] void StopIteration();

// --- the class objects -----------------------------------------------------------------------------

struct ResultClasses {
    nanobind::class_<libvek::Values> values;
    nanobind::class_<ValuesKeysView> values_keys;
    nanobind::class_<ValuesValuesView> values_values;
    nanobind::class_<ValuesItemsView> values_items;
    // The classes of `Result` and of its split view, whose objects name every client kind: only the
    // solve source (solve/client_kinds.hpp) binds their members.
    nanobind::type_object result;
    nanobind::class_<libvek::Solution> solution;
    nanobind::class_<libvek::SolutionListView> solution_list;
    nanobind::class_<SolutionListIterator> solution_iterator;
    nanobind::class_<ValuesList> values_list;
    nanobind::class_<ValuesListIterator> values_list_iterator;
    nanobind::type_object split_view;
    nanobind::class_<libvek::ModelConversion> model_conversion;
    nanobind::class_<libvek::GraphConversion> graph_conversion;
    nanobind::class_<libvek::IntermediateMapping> mapping;
    nanobind::class_<IntermediateMappingKeysView> mapping_keys;
    nanobind::class_<IntermediateMappingValuesView> mapping_values;
    nanobind::class_<IntermediateMappingItemsView> mapping_items;
    nanobind::class_<ChainBreakFractions> chain_breaks;
    nanobind::class_<ChainBreakIterator> chain_break_iterator;
};

// Creates every class object of the results API, in the order the API lists them.
ResultClasses CreateResultClasses(nanobind::module_& m);

void BindValues(ResultClasses& classes);
// Result.Solution and the three list views with their iterators.
void BindSolutionLists(ResultClasses& classes);
void BindConversions(ResultClasses& classes);
// The typing descriptors, Result and its split view.
void BindResult(ResultClasses& classes);
void BindIntermediateMapping(ResultClasses& classes);
// solve and parallel_solve.
void BindSolveFunctions(nanobind::module_& m);

// The docstring record shared by the `__getitem__` of the list views, of Result and of its split
// view.
const nanobind::docstring& IndexDoc();

// --- text forms --------------------------------------------------------------------------------------

// The calls of IPython's pretty-printer protocol. `Open` opens a group of indent 4 and enters it;
// `Close` leaves it.
class Pretty {
public:
    explicit Pretty(nanobind::handle printer) : printer_(printer) {}
    void Text(std::string_view text) const;
    void Break() const;       // the default separator
    void TightBreak() const;  // the empty separator
    void Separator() const;   // "," and the default separator, between two entries
    nanobind::object Open(std::string_view open, std::string_view close) const;
    static void Close(nanobind::handle group);
    // `_repr_pretty_(printer, False)` of a Python object.
    void Nested(nanobind::handle object) const;

private:
    nanobind::handle printer_;
};

// "{name}(...)" for a cycle, else "{name}([" ... "])" around the elements, one `write(k)` per
// element with "," and a break between two.
template <class Write>
void PrettyList(nanobind::handle printer, bool cycle, std::string_view name, std::size_t count, Write&& write) {
    const Pretty p(printer);
    if (cycle) {
        p.Text(std::string(name) + "(...)");
        return;
    }
    nanobind::object group = p.Open(std::string(name) + "([", "])");
    p.TightBreak();
    for (std::size_t k = 0; k < count; ++k) {
        if (k != 0) p.Separator();
        write(p, k);
    }
    p.TightBreak();
    Pretty::Close(group);
}

// `str` of each element's Python object (`repr` when `repr` is set) joined by ", ".
template <class Object>
std::string JoinObjects(std::size_t count, bool repr, Object&& object) {
    std::string out;
    for (std::size_t k = 0; k < count; ++k) {
        if (k != 0) out += ", ";
        const nanobind::object element = object(k);
        out += repr ? fmt::format("{:r}", element) : fmt::format("{}", element);
    }
    return out;
}

}  // namespace orvane
