// Test hooks of the D-Wave clients (test builds only): each client's part of a solve run from a
// model as the solve chain runs it (conversion, the unconstrained objective or its embedding,
// the solves, and the read-back of every sample set into the user's values), and the pieces
// that Python cannot reach otherwise: the relay routing, the read-back of a sample set, the
// constrained model before sampling, and copies of the client records.
#ifdef ORVANE_TEST_HOOKS

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>

#include "array/numpy_vector.hpp"
#include "client/dwave/client.hpp"
#include "client/objective_arg.hpp"
#include "constraint/constraint_operand.hpp"
#include "embedded_solve_hooks.hpp"
#include "libvek/embedding/embed_graph.hpp"
#include "libvek/embedding/unembed.hpp"
#include "libvek/model/model.hpp"
#include "libvek/poly/poly_queries.hpp"
#include "libvek/poly/values.hpp"
#include "libvek/solve/solve_support.hpp"
#include "testing_hooks.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane {

namespace {

using dwave_sampling::ReadQpuAccessTime;
using dwave_sampling::ReadRunTime;
using dwave_sampling::ReadSamples;

std::vector<double> NoValues(std::uint32_t count) { return std::vector<double>(count, std::nan("")); }

std::uint32_t VariableCountOf(const libvek::Model& model) {
    const auto allocator = model.FindAllocator();
    return static_cast<std::uint32_t>(allocator ? allocator->VariableCount() : 0);
}

// One solve's record as the tests read it: the sample set (None for a trivial model) and the
// two times the chain would report.
template <class Result>
nb::dict SolveEntry(const std::optional<Result>& result, double execution_time) {
    nb::dict entry;
    entry["result"] = result ? result->sample_set : nb::none();
    entry["response_time"] = result ? result->sampling_time : 0.0;
    entry["execution_time"] = execution_time;
    entry["values"] = nb::list();
    entry["time_stamps"] = nb::list();
    return entry;
}

void MapRows(std::vector<std::vector<double>>&& rows, const libvek::IntermediateMapping& mapping, double stamp,
             nb::dict& entry) {
    nb::list values = nb::borrow<nb::list>(entry["values"]);
    nb::list stamps = nb::borrow<nb::list>(entry["time_stamps"]);
    for (const auto& row : rows) {
        values.append(mapping.MapBack(row, mapping.source_allocator ? mapping.source_allocator->VariableCount() : 0));
        stamps.append(stamp);
    }
}

// The QPU client: the unconstrained objective embedded once into the client's graph, then per
// solve the physical polynomial sampled (or its request written) and every sample unembedded.
nb::dict QpuSolve(const libvek::Model& model, const DWaveSamplerClient& client, std::uint64_t num_solves, bool dry_run,
                  libvek::EmbeddingMethod method, double timeout, double chain_strength) {
    auto [intermediate, mapping] = model.ToIntermediateModel(DWaveSamplerClient::GetAcceptableDegrees(), {});
    const libvek::Poly objective = intermediate.CalcUnconstrainedObjectivePoly();
    const libvek::PhysicalGraphView graph = client.GetGraph();
    libvek::EmbeddedProblem problem = libvek::EmbedModelGraph(objective, VariableCountOf(intermediate),
                                                                      {method, timeout, chain_strength}, graph);
    const libvek::Poly& physical = problem.poly;
    const auto qubit_count = static_cast<std::uint32_t>(physical.VariableCount());
    const bool trivial = libvek::IsNumber(physical);

    nb::list solves;
    for (std::uint64_t i = 0; i < num_solves; ++i) {
        if (dry_run) {
            if (!trivial) client.DryRun(physical, true);
            continue;
        }
        std::optional<DWaveSamplerClientResult> result;
        if (!trivial) result = client.Solve(physical, true);
        const double access_time = result ? ReadQpuAccessTime(result->sample_set) : 0.0;
        nb::dict entry = SolveEntry(result, access_time);
        embedded_solve_hooks::AddUnembeddedRows(
            entry, result ? ReadSamples(result->sample_set, qubit_count) : std::vector<std::vector<double>>{NoValues(qubit_count)},
            problem.chains, mapping, access_time);
        solves.append(entry);
    }
    return embedded_solve_hooks::EmbeddedCaseOutput(solves, std::move(problem), trivial);
}

// The per-solve part of both hybrid clients: `call(dry_run)` runs the client's dry run (and
// returns nothing) or its solve; every answer is read over the intermediate variables.
template <class Result, class Call>
nb::dict HybridSolves(const libvek::IntermediateMapping& mapping, std::uint32_t variable_count, bool trivial,
                      std::uint64_t num_solves, bool dry_run, const Call& call) {
    nb::list solves;
    for (std::uint64_t i = 0; i < num_solves; ++i) {
        if (dry_run) {
            if (!trivial) call(true);
            continue;
        }
        std::optional<Result> result;
        if (!trivial) result = call(false);
        const double run_time = result ? ReadRunTime(result->sample_set) : 0.0;
        nb::dict entry = SolveEntry(result, run_time);
        MapRows(result ? ReadSamples(result->sample_set, variable_count)
                       : std::vector<std::vector<double>>{NoValues(variable_count)},
                mapping, run_time, entry);
        solves.append(entry);
    }
    nb::dict out;
    out["solves"] = solves;
    out["trivial"] = trivial;
    return out;
}

// The hybrid client: the unconstrained objective sent over the intermediate variables.
nb::dict HybridSolve(const libvek::Model& model, const LeapHybridSamplerClient& client, std::uint64_t num_solves,
                     bool dry_run) {
    auto [intermediate, mapping] = model.ToIntermediateModel(LeapHybridSamplerClient::GetAcceptableDegrees(), {});
    const libvek::Poly objective = intermediate.CalcUnconstrainedObjectivePoly();
    return HybridSolves<LeapHybridSamplerClientResult>(
        mapping, VariableCountOf(intermediate), libvek::IsNumber(objective), num_solves, dry_run,
        [&](bool dry) -> std::optional<LeapHybridSamplerClientResult> {
            if (!dry) return client.Solve(objective, true);
            client.DryRun(objective, true);
            return std::nullopt;
        });
}

// The CQM client: the intermediate objective and constraints sent as they are.
nb::dict CqmSolve(const libvek::Model& model, const LeapHybridCQMSamplerClient& client, std::uint64_t num_solves,
                  bool dry_run) {
    auto [intermediate, mapping] = model.ToIntermediateModel(LeapHybridCQMSamplerClient::GetAcceptableDegrees(), {});
    const libvek::Poly& objective = *intermediate.objective;
    const libvek::ConstraintList& constraints = intermediate.constraints;
    return HybridSolves<LeapHybridCQMSamplerClientResult>(
        mapping, VariableCountOf(intermediate), libvek::IsTrivialModel(objective, constraints),
        num_solves, dry_run, [&](bool dry) -> std::optional<LeapHybridCQMSamplerClientResult> {
            if (!dry) return client.Solve(objective, constraints, true);
            client.DryRun(objective, constraints, true);
            return std::nullopt;
        });
}

template <class Client>
void DefCopies(nb::module_& t) {
    t.def("dwave_copy_client", [](const Client& client) { return Client(client); });
    t.def("dwave_move_client", [](Client& client) { return Client(std::move(client)); });
}

}  // namespace

void BindDWaveTesting(nb::module_& t) {
    t.def("dwave_solve", &QpuSolve, "model"_a, "client"_a, "num_solves"_a = 1, "dry_run"_a = false,
          "embedding_method"_a = libvek::EmbeddingMethod::Default, "embedding_timeout"_a = 10.0, "chain_strength"_a = 1.0);
    t.def("dwave_solve", &HybridSolve, "model"_a, "client"_a, "num_solves"_a = 1, "dry_run"_a = false);
    t.def("dwave_solve", &CqmSolve, "model"_a, "client"_a, "num_solves"_a = 1, "dry_run"_a = false);
    // The rows of a sample set over `variable_count` variable ids.
    t.def("dwave_read_samples", [](nb::handle sample_set, std::uint32_t variable_count) {
        nb::list rows;
        for (auto& row : ReadSamples(sample_set, variable_count)) rows.append(ToNumpyVector(std::move(row)));
        return rows;
    }, "sample_set"_a, "variable_count"_a);
    t.def("dwave_read_qpu_access_time", [](nb::handle sample_set) { return ReadQpuAccessTime(sample_set); });
    t.def("dwave_read_run_time", [](nb::handle sample_set) { return ReadRunTime(sample_set); });
    // The token and endpoint the packages receive for a token and url, and the digest itself.
    t.def("dwave_route_credentials", [](const std::string& token, const std::string& url) {
        const auto credentials = libvek::dwave::RouteCredentials(token, url);
        return std::pair{credentials.token, credentials.endpoint};
    });
    t.def("dwave_sha256_hex", [](const std::string& text, const std::string& salt) {
        return libvek::dwave::Sha256Hex(text, salt);
    }, "text"_a, "salt"_a);
    t.def("dwave_relay_token_form", [] {
        return std::pair{std::string(libvek::dwave::kRelayTokenPrefix), libvek::dwave::kRelayTokenLength};
    });
    t.def("dwave_relay_endpoint", [] { return std::string(libvek::dwave::kRelayEndpoint); });
    // The constrained model the CQM client would send, with or without the checks.
    t.def("dwave_build_cqm", [](const LeapHybridCQMSamplerClient& client, const libvek::Poly& objective,
                                const ConstraintOperand& constraints, bool model_checked) {
        return client.BuildCqm(objective, ClientConstraints(constraints).list(), model_checked);
    }, "client"_a, "objective"_a, "constraints"_a, "model_checked"_a);
    // The quadratic model of a polynomial.
    t.def("dwave_quadratic_model", [](const libvek::Poly& poly) { return dwave_sampling::ToQuadraticModel(poly); });
    DefCopies<DWaveSamplerClient>(t);
    DefCopies<LeapHybridSamplerClient>(t);
    DefCopies<LeapHybridCQMSamplerClient>(t);
}

}  // namespace orvane

#endif
