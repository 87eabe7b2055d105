// Test hooks of the solve driver (test builds only): the embedding form of the solve chain run
// end to end from Python on a graph the test chooses (the hardware clients' graphs are far too
// large for the tests of the text forms), with a Python callable in the place of a sampler.
#ifdef ORVANE_TEST_HOOKS

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>
#include <nanobind/stl/vector.h>

#include "enum_names.hpp"
#include "libvek/solve/solve.hpp"
#include "solve/client_kinds.hpp"
#include "testing_hooks.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane {
namespace {

// The physical samples a sampler returned for one solve.
struct SamplerRecord {
    std::vector<std::vector<double>> samples;
};

// A client of the embedding form: its solve hands the embedded polynomial to `sampler`, which
// returns one list of node values per sample.
struct SamplerClient {
    nb::handle sampler;
    libvek::PhysicalGraphView graph;

    void DryRun(const libvek::Poly&, int) const {}
    SamplerRecord Solve(const libvek::Poly& poly, int) const {
        return {nb::cast<std::vector<std::vector<double>>>(sampler(libvek::Poly(poly)))};
    }
};

}  // namespace
}  // namespace orvane

template <>
struct libvek::SolveChainTraits<orvane::SamplerClient> {
    using Record = orvane::SamplerRecord;
    static constexpr ChainForm form = ChainForm::Embedding;
    static constexpr LaunchForm launch = LaunchForm::Deferred;
    static AcceptableDegrees Degrees(const orvane::SamplerClient&) {
        AcceptableDegrees degrees;
        degrees.objective[static_cast<int>(VariableType::Binary)] = Degree::Quadratic;
        return degrees;
    }
    static double ResponseTime(const Record&) { return 0.0; }
    static double ExecutionTime(const Record&) { return 0.0; }
    static PhysicalGraphView Graph(const orvane::SamplerClient& client) { return client.graph; }
    static SolveAnswer PhysicalAnswer(const Record& record, std::uint32_t) { return {record.samples, {}}; }
};

namespace orvane {

void BindSolveTesting(nb::module_& t) {
    // A Result of the custom kind that carries the graph conversion of a sampler's solves.
    t.def("solve_embedded", [](const libvek::Model& model, nb::handle sampler, const libvek::PhysicalGraphView& graph,
                               std::uint64_t num_solves, bool dry_run, const EnumArg<libvek::EmbeddingMethod>& method,
                               double chain_strength, bool filter_solution, bool sort_solution) {
        const SamplerClient client{sampler, graph};
        libvek::ResolvedOptions options;
        options.embedding = {EnumOf(method), 10.0, chain_strength};
        auto embedded = libvek::SolveForClient(model, client, options, dry_run, num_solves, filter_solution,
                                                  sort_solution);
        const std::size_t solves = embedded.solutions.NumSolves();
        return ResultVariant(libvek::Result<CustomClientWrapper>(
            libvek::PerSolveLists<libvek::Solution>(embedded.solutions.Lists()), std::move(embedded.intermediate),
            std::move(embedded.embedding), std::vector<std::shared_ptr<CustomClientResultWrapper>>(solves),
            std::move(embedded.timing), filter_solution, sort_solution));
    }, "model"_a, "sampler"_a, "graph"_a, "num_solves"_a = 1, "dry_run"_a = false,
       "embedding_method"_a = libvek::EmbeddingMethod::Default, "chain_strength"_a = 1.0, "filter_solution"_a = true,
       "sort_solution"_a = true);
}

}  // namespace orvane

#endif
