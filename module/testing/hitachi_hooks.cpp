// Test hooks of the Hitachi client (test builds only): the client's part of a solve run from a
// model, as the solve chain runs it, so tests reach the embedding, the requests and the mapping
// of spins back to the model's variables.
#ifdef ORVANE_TEST_HOOKS

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "libvek/client/hitachi/client.hpp"
#include "libvek/embedding/embed_graph.hpp"
#include "libvek/embedding/unembed.hpp"
#include "libvek/model/model.hpp"
#include "libvek/result/values.hpp"
#include "embedded_solve_hooks.hpp"
#include "numpy_vector.hpp"
#include "testing_hooks.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane {

namespace {

using libvek::HitachiClient;
using libvek::HitachiClientResult;

bool IsTrivial(const libvek::Poly& poly) {
    return poly.size() == 0 || (poly.size() == 1 && poly.FirstTerm().first.size() == 0);
}

// Converts the model for the client, embeds its unconstrained objective into the client's graph
// and runs `num_solves` requests (or dry runs) of the embedded polynomial; errors propagate. Per
// solve: the answer (None for a dry run or a trivial model) and its response time in ms, the
// physical samples, the user's values mapped back, the chain-break fractions and the time stamps.
nb::dict HitachiSolve(const libvek::Model& model, const HitachiClient& client, std::uint64_t num_solves, bool dry_run,
                      libvek::EmbeddingMethod method, double timeout, double chain_strength) {
    auto [intermediate, mapping] = model.ToIntermediateModel(HitachiClient::GetAcceptableDegrees(), {});
    const libvek::Poly objective = intermediate.CalcUnconstrainedObjectivePoly();
    const auto allocator = intermediate.FindAllocator();
    const auto variable_count = static_cast<std::uint32_t>(allocator ? allocator->VariableCount() : 0);
    const libvek::PhysicalGraphView graph = client.GetGraph();
    libvek::EmbeddedProblem problem =
        libvek::detail::EmbedModelGraph(objective, variable_count, {method, timeout, chain_strength}, graph);
    const libvek::Poly& physical = problem.poly;
    const auto node_count = static_cast<std::uint32_t>(physical.allocator ? physical.allocator->VariableCount() : 0);
    const bool trivial = IsTrivial(physical);

    nb::list solves;
    for (std::uint64_t i = 0; i < num_solves; ++i) {
        std::optional<HitachiClientResult> answer;
        if (!trivial) {
            if (dry_run) {
                client.DryRun(physical, true);
                solves.append(nb::none());
                continue;
            }
            answer = client.Solve(physical, true);
        }
        nb::dict solve;
        solve["response_time"] = answer ? answer->response_time : 0.0;
        const double stamp = answer ? libvek::detail::HitachiExecutionTimeMs(*answer) : 0.0;
        testing_detail::AddUnembeddedRows(solve, libvek::detail::HitachiPhysicalSamples(answer ? &*answer : nullptr, node_count),
                                          problem.chains, mapping, stamp);
        solve["result"] = answer ? nb::cast(std::move(*answer)) : nb::none();
        solves.append(solve);
    }
    nb::dict out = testing_detail::EmbeddedCaseOutput(solves, std::move(problem), trivial);
    out["node_count"] = node_count;
    return out;
}

}  // namespace

void BindHitachiTesting(nb::module_& t) {
    t.def("hitachi_solve", &HitachiSolve, "model"_a, "client"_a, "num_solves"_a = 1, "dry_run"_a = false,
          "embedding_method"_a = libvek::EmbeddingMethod::Default, "embedding_timeout"_a = 10.0, "chain_strength"_a = 1.0);
    // The physical samples of an answer for a polynomial of `node_count` variables (None: no answer).
    t.def("hitachi_physical_samples", [](const HitachiClientResult* answer, std::uint32_t node_count) {
        nb::list rows;
        for (std::vector<double>& row : libvek::detail::HitachiPhysicalSamples(answer, node_count)) rows.append(ToNumpyVector(std::move(row)));
        return rows;
    }, "answer"_a.none(), "node_count"_a);
    // An answer record read from a JSON text, with the machine type the client would set.
    t.def("hitachi_read_answer", [](const std::string& text, int type) {
        HitachiClientResult answer = yyjson::reader::read(text).get<HitachiClientResult>();
        answer.type = static_cast<HitachiClient::Type>(type);
        return answer;
    }, "text"_a, "type"_a = 4);
    // The request body of a polynomial, compact, with or without the checks of the Python solve.
    t.def("hitachi_request", [](const HitachiClient& client, const libvek::Poly& poly, bool skip_checks) {
        return yyjson::writer::write(client.MakeRequest(poly, skip_checks)).str();
    }, "client"_a, "poly"_a, "skip_checks"_a);
    t.def("hitachi_copy_client", [](const HitachiClient& client) { return HitachiClient(client); });
}

}  // namespace orvane

#endif
