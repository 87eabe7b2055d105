// The class objects of the results API, created before any of their members so that every
// signature that names one renders with its Python name, and what their sources share.
#include <nanobind/nanobind.h>

#include "solve/result_bindings.hpp"

namespace nb = nanobind;

namespace orvane {

// Creates the Python classes of the results API as bare shells and hands their class objects back
// as one bundle, through which other code can add the members. A class that is nested in another
// takes its parent's class object as scope, so parents come first. The remaining functions are
// shared helpers: one docstring for index access, the full Python name of a type, and the step
// that moves a mapping view forward by one key and expression.
const nb::docstring& IndexDoc() {
    static const nb::docstring doc{
        .summary = "Return the element at the index.",
        .description = "A negative index counts from the end, as in a Python list.",
        .args = {"self", "The index of the element."},
        .raises = {{"IndexError", "The index is out of range."}},
    };
    return doc;
}

// `__qualname__` holds the nesting as well, so in a module named `orvane` the class
// GraphConversion, created inside Result, gives `orvane.Result.GraphConversion`. The type has to
// be registered already, since both parts are read from its Python object.
std::string PythonTypeName(nb::handle type) {
    return nb::cast<std::string>(type.attr("__module__")) + "." + nb::cast<std::string>(type.attr("__qualname__"));
}

std::pair<libvek::Poly, libvek::Poly> MappingViewBase::Take() {
    // The end test comes before anything is read, so an exhausted view keeps its position and ends
    // again on the next call.
    if (AtEnd()) StopIteration();
    // The view stores only an index; an iterator is built from it for each call. The old position
    // goes to the iterator and the stored one is already advanced before the entry is read.
    libvek::IntermediateMappingIterator it(*mapping, position++);
    auto [id, expression] = *it;
    return {libvek::Poly(mapping->source_allocator, libvek::Symbols::One(id)), std::move(expression)};
}

ResultClasses CreateResultClasses(nb::module_& m) {
    nb::class_<libvek::Values> values(m, "Values", "Mapping from variables to numeric values in a solution.");
    nb::class_<ValuesKeysView> values_keys(values, "KeysView", "View of keys in :class:`~orvane.Values`.");
    nb::class_<ValuesValuesView> values_values(values, "ValuesView", "View of values in :class:`~orvane.Values`.");
    nb::class_<ValuesItemsView> values_items(values, "ItemsView",
                                             "View of key-value pairs in :class:`~orvane.Values`.");
    nb::class_<ResultVariant> result(m, "Result", nb::is_generic(), nb::sig("class Result(typing.Generic[_BaseClient_co])"),
                                     "Container of optimization solutions and conversion/runtime metadata.");
    nb::class_<libvek::Solution> solution(result, "Solution", "Single solution entry in :class:`~orvane.Result`.");
    nb::class_<libvek::SolutionListView> solution_list(result, "SolutionList", "List-like view of solutions.");
    nb::class_<SolutionListIterator> solution_iterator(solution_list, "Iterator");
    nb::class_<ValuesList> values_list(result, "ValuesList", "List-like view of value mappings for solutions.");
    nb::class_<ValuesListIterator> values_list_iterator(values_list, "Iterator");
    nb::class_<SplitView> split_view(
        result, "SplitView", "List-of-list-like view of solutions that splits solutions by independent solves.");
    nb::class_<libvek::ModelConversion> model_conversion(result, "ModelConversion",
                                                         "Model conversion details used during solving.");
    nb::class_<libvek::GraphConversion> graph_conversion(result, "GraphConversion",
                                                         "Graph embedding conversion details used during solving.");
    nb::class_<libvek::IntermediateMapping> mapping(
        model_conversion, "IntermediateMapping",
        "Mapping between original and intermediate variables during model conversion.");
    nb::class_<IntermediateMappingKeysView> mapping_keys(
        mapping, "KeysView", "View of keys in :class:`~orvane.Result.ModelConversion.IntermediateMapping`.");
    nb::class_<IntermediateMappingValuesView> mapping_values(
        mapping, "ValuesView", "View of values in :class:`~orvane.Result.ModelConversion.IntermediateMapping`.");
    nb::class_<IntermediateMappingItemsView> mapping_items(
        mapping, "ItemsView", "View of key-value pairs in :class:`~orvane.Result.ModelConversion.IntermediateMapping`.");
    nb::class_<ChainBreakFractions> chain_breaks(graph_conversion, "ChainBreakFractions",
                                                 "List-like view of chain break fractions.");
    nb::class_<ChainBreakIterator> chain_break_iterator(chain_breaks, "Iterator");
    // The values fill ResultClasses by position, so this list and the members of that struct must
    // keep the same order when a class is added.
    return {values,           values_keys,          values_values,    values_items,     result,
            solution,         solution_list,        solution_iterator, values_list,     values_list_iterator,
            split_view,       model_conversion,     graph_conversion, mapping,          mapping_keys,
            mapping_values,   mapping_items,        chain_breaks,     chain_break_iterator};
}

}  // namespace orvane
