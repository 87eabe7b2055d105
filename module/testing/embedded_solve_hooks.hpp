// What the test hooks of the embedding clients (Hitachi, D-Wave QPU) report of a solve case run
// as the solve chain runs it: per solve the physical samples, the user's values mapped back
// through the chains and the intermediate mapping, the chain-break fractions and the time
// stamps; per case the chains and the embedded polynomial.
#pragma once

#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "array/numpy_vector.hpp"
#include "libvek/embedding/embed_graph.hpp"
#include "libvek/embedding/unembed.hpp"
#include "libvek/model/intermediate_mapping.hpp"

namespace orvane::embedded_solve_hooks {

// Sets "physical", "values", "chain_break_fractions" and "time_stamps" of the solve's dict from
// its physical rows, each row stamped with `stamp`.
inline void AddUnembeddedRows(nanobind::dict& solve, std::vector<std::vector<double>>&& rows, const libvek::Chains& chains,
                              const libvek::IntermediateMapping& mapping, double stamp) {
    nanobind::list samples;
    nanobind::list values;
    nanobind::list fractions;
    nanobind::list stamps;
    for (std::vector<double>& row : rows) {
        libvek::UnembeddedSample logical = libvek::UnembedSample(row, chains);
        values.append(mapping.MapBack(logical.values, mapping.source_allocator ? mapping.source_allocator->VariableCount() : 0));
        fractions.append(logical.chain_break_fraction);
        stamps.append(stamp);
        samples.append(ToNumpyVector(std::move(row)));
    }
    solve["physical"] = samples;
    solve["values"] = values;
    solve["chain_break_fractions"] = fractions;
    solve["time_stamps"] = stamps;
}

// {"solves", "chains", "physical_poly", "trivial"} of a case.
inline nanobind::dict EmbeddedCaseOutput(nanobind::list solves, libvek::EmbeddedProblem&& problem, bool trivial) {
    nanobind::list chains;
    for (auto& chain : problem.chains) chains.append(ToNumpyVector(std::move(chain)));
    nanobind::dict out;
    out["solves"] = solves;
    out["chains"] = chains;
    out["physical_poly"] = nanobind::cast(std::move(problem.poly));
    out["trivial"] = trivial;
    return out;
}

}  // namespace orvane::embedded_solve_hooks
