// The client kinds that `solve` and `parallel_solve` know, in kind order, and how Python sees
// each kind's results. This list is the one place where a client kind enters the solve driver:
// the client argument, the result variant, the per-kind instances of the driver and the typing
// overloads of `Result._ClientResultDescriptor` all follow from it.
//
// To add a kind: give it its `libvek::SolveChainTraits` (libvek/solve/solve_chain_traits.hpp),
// register its client class and its record's Python class before BindSolve runs, and insert it
// here at its place in the order Velkor, Kestrane, DWaveSampler, LeapHybridSampler,
// LeapHybridCQMSampler, FujitsuDA4, ToshibaSQBM2, Gurobi, Hitachi, custom. A record that Python
// sees as something else than a copy in its own class also specialises `PythonKind`.
#pragma once

#include <string>

#include <nanobind/nanobind.h>

#include "client/custom/client.hpp"
#include "client/dwave/solve_chain.hpp"
#include "libvek/client/fujitsu/solve_chain.hpp"
#include "libvek/client/gurobi/solve_chain.hpp"
#include "libvek/client/hitachi/solve_chain.hpp"
#include "libvek/client/kestrane/solve_chain.hpp"
#include "libvek/client/toshiba/solve_chain.hpp"
#include "libvek/client/velkor/solve_chain.hpp"
#include "libvek/solve/solve.hpp"

namespace orvane {

using SolveKinds =
    libvek::ClientKinds<libvek::VelkorClient, libvek::KestraneClient, DWaveSamplerClient, LeapHybridSamplerClient,
                        LeapHybridCQMSamplerClient, libvek::FujitsuDA4Client, libvek::ToshibaSQBM2Client,
                        libvek::GurobiClient, libvek::HitachiClient, CustomClientWrapper>;

// The object behind a Python `Result`.
using ResultVariant = SolveKinds::ResultVariant;
using ClientArgument = SolveKinds::ClientArgument;

// "orvane.Result.Solution" for a registered class: its module and qualified name.
std::string PythonTypeName(nanobind::handle type);

// How Python sees a kind's results. By default `client_result` is a new object of the record's
// registered class holding a copy, and the typing descriptor names that class.
template <class Client>
struct PythonKind {
    using Record = libvek::ClientRecord<Client>;
    static nanobind::object ClientResult(const Record& record) { return nanobind::cast(Record(record)); }
    // The type that `Result._ClientResultDescriptor` names for `Result[Client]`; empty for none.
    static std::string ClientResultType() { return PythonTypeName(nanobind::type<Record>()); }
};

// A custom client's `client_result` is the object its solve returned; the descriptor names none.
template <>
struct PythonKind<CustomClientWrapper> {
    static nanobind::object ClientResult(const CustomClientResultWrapper& record) { return record.response; }
    static std::string ClientResultType() { return {}; }
};

// A D-Wave kind's `client_result` is the sample set the sampler answered with.
template <class Client>
    requires requires(const libvek::ClientRecord<Client>& r) { r.sample_set; }
struct PythonKind<Client> {
    static nanobind::object ClientResult(const libvek::ClientRecord<Client>& record) { return record.sample_set; }
    static std::string ClientResultType() { return "dimod.sampleset.SampleSet"; }
};

}  // namespace orvane
