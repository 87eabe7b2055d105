// The hardware graph of the QPU client's solver: looked up by solver identifier in the built-in
// table and the process-wide graph cache, and read from the sampler's properties only when
// neither has it (once per identifier and process: reading thousands of qubits through Python is
// slow).
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "client/dwave/client.hpp"
#include "integer_args.hpp"
#include "libvek/embedding/builtin_solver_graphs.hpp"

namespace nb = nanobind;

namespace orvane {

namespace {

using dwave_sampling::kAdjacencyKeyOutOfRange;

std::uint32_t QubitId(nb::handle object, const char* what) {
    const auto id = CastToUInt32(object);
    if (!id) {
        throw nb::type_error(fmt::format("the solver's {} must be integers from 0 to 4294967295, not {}", what,
                                         nb::cast<std::string>(nb::repr(object)))
                                 .c_str());
    }
    return *id;
}

std::vector<std::uint32_t> QubitIds(nb::handle sequence, const char* what) {
    std::vector<std::uint32_t> ids;
    for (nb::handle item : sequence) ids.push_back(QubitId(item, what));
    return ids;
}

nb::dict RequireDict(nb::handle object, const char* what) {
    if (!PyDict_Check(object.ptr())) throw nb::type_error(fmt::format("the sampler's {} must be a dict", what).c_str());
    return nb::borrow<nb::dict>(object);
}

// A dict look-up that raises KeyError with the key when it is missing.
nb::object Item(const nb::dict& dict, const char* key) {
    PyObject* value = PyDict_GetItemString(dict.ptr(), key);
    if (value == nullptr) {
        PyErr_SetObject(PyExc_KeyError, nb::str(key).ptr());
        nb::raise_python_error();
    }
    return nb::borrow(value);
}

// The graph as the sampler describes it. Every id is checked against the qubit count, so a
// sampler's answer can never place anything outside the adjacency.
libvek::PhysicalGraph ReadSamplerGraph(nb::handle sampler) {
    const nb::dict properties = RequireDict(sampler.attr("properties"), "properties");
    const auto qubit_count = CastToInt64(Item(properties, "num_qubits"));
    if (!qubit_count || *qubit_count < 0 || *qubit_count > std::numeric_limits<std::uint32_t>::max())
        throw nb::type_error("the solver's num_qubits must be an integer from 0 to 4294967295");
    std::vector<std::vector<std::uint32_t>> adjacency(static_cast<std::size_t>(*qubit_count));
    for (auto [key, neighbours] : RequireDict(sampler.attr("adjacency"), "adjacency")) {
        std::vector<std::uint32_t> list = QubitIds(neighbours, "adjacency");
        const std::uint32_t qubit = QubitId(key, "adjacency");
        if (qubit >= adjacency.size())
            throw std::invalid_argument(fmt::format(fmt::runtime(kAdjacencyKeyOutOfRange), qubit, adjacency.size()));
        adjacency[qubit] = std::move(list);
    }
    nb::object type_name = Item(properties, "topology")["type"];
    if (!PyUnicode_Check(type_name.ptr())) throw nb::type_error("the solver's topology type must be a str");
    const libvek::GraphType type = libvek::dwave::ParseTopologyType(nb::cast<std::string>(type_name));
    std::vector<std::uint32_t> shape = QubitIds(Item(properties, "topology")["shape"], "topology shape");
    std::vector<std::uint32_t> nodes = QubitIds(sampler.attr("nodelist"), "nodelist");
    std::vector<libvek::Edge> edges;
    for (nb::handle pair : sampler.attr("edgelist")) {
        if (!PySequence_Check(pair.ptr()) || PySequence_Size(pair.ptr()) != 2)
            throw nb::type_error("the solver's edgelist must hold pairs of qubit ids");
        const nb::object first = nb::steal(PySequence_GetItem(pair.ptr(), 0));
        const nb::object second = nb::steal(PySequence_GetItem(pair.ptr(), 1));
        if (!first.is_valid() || !second.is_valid()) nb::raise_python_error();
        edges.emplace_back(QubitId(first, "edgelist"), QubitId(second, "edgelist"));
    }
    return libvek::PhysicalGraph(type, std::move(shape), std::move(nodes), std::move(edges), std::move(adjacency));
}

}  // namespace

libvek::PhysicalGraphView DWaveSamplerClient::GetGraph() const {
    if (const auto builtin = libvek::FindBuiltinSolverGraph(solver.Get())) return *builtin;
    std::string id = QuerySolverId();
    if (const auto builtin = libvek::FindBuiltinSolverGraph(id)) return *builtin;
    if (const auto cached = libvek::FindCachedGraph(id)) return *cached;
    // Read without the cache's lock (the reading calls into Python); when another caller stored
    // the identifier meanwhile, the cache keeps the first record and every view stays valid.
    return libvek::CacheGraph(std::move(id), ReadSamplerGraph(GetSampler()));
}

}  // namespace orvane
