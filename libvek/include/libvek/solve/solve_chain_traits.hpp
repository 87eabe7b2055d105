// What the solve driver needs to know of one client kind, gathered in one specialisation per
// kind, `libvek::SolveChainTraits<Client>`. The chain calls the client's own const members
//   form Plain:          client.DryRun(objective, constraints, 1), client.Solve(objective, constraints, 1)
//   form Unconstrained:  client.DryRun(poly, 1),                    client.Solve(poly, 1)
//   form Embedding:      the same with the embedded polynomial
// (1: the chain has made the trivial-model test, the client skips its own), unless the traits
// give static `DryRun(const Client&, ...)` / `Solve(const Client&, ...)` of the same shape
// without the flag, which are called instead. A specialisation provides:
//
//   using Record = ...;                       // what Solve returns; held shared by the result
//   static constexpr ChainForm form = ...;
//   static constexpr LaunchForm launch = ...; // Deferred for clients that call into Python
//   static AcceptableDegrees Degrees(const Client&);
//   static double ResponseTime(const Record&);   // milliseconds
//   static double ExecutionTime(const Record&);  // milliseconds
//   Plain and Unconstrained forms:
//   static SolveAnswer Answer(const Record&, std::uint32_t variable_count);
//     (or `Record&`, for a record whose values nothing else reads: they move into the answer)
//   Embedding form:
//   static PhysicalGraphView Graph(const Client&);
//   static SolveAnswer PhysicalAnswer(const Record&, std::uint32_t node_count);
//
// Nothing but the kind's own traits reads its record.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "libvek/result/client_record.hpp"

namespace libvek {

inline constexpr const char* kValuesTooLongMessage =
    "the length of values array in response too large; expected length is <= {}, actual {}";

// What the chain sends: the objective and the constraints, the objective with every weighted
// penalty added, or that polynomial embedded into the client's hardware graph.
enum class ChainForm { Plain, Unconstrained, Embedding };

// Where the cases of `parallel_solve` run: on the worker pool, or on the calling thread when
// they are collected (the kinds whose solves call into Python).
enum class LaunchForm { Pool, Deferred };

// The solutions of one answer: per solution the values of the variables by id from 0 (NaN: no
// value; at most the variable count, the chain fills up the rest with NaN) and the time at which
// the solver found it, in milliseconds. For the embedding form the values are a physical sample
// per solution, indexed by physical node id below the embedded polynomial's variable count
// (`node_count`). A solve of a trivial model has no record: the chain gives it one solution
// without values (and, embedding, one physical sample without values) itself. The chain
// tolerates fewer stamps than solutions (the missing ones become the solve's execution time)
// and ignores extra ones.
struct SolveAnswer {
    std::vector<std::vector<double>> values;
    std::vector<double> time_stamps;
};

namespace detail {

// The values of one solution given as one small integer per variable id from 0: slot j holds
// values[j]. A list longer than the variable count throws std::runtime_error "the length of
// values array in response too large; ...".
std::vector<double> ValuesOfSolution(std::span<const std::int8_t> values, std::uint32_t variable_count);

}  // namespace detail

}  // namespace libvek
