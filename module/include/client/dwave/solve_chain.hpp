// What the solve driver needs to know of the three D-Wave client kinds (see
// libvek/solve/solve_chain_traits.hpp): the QPU client is an embedding kind whose graph is its
// solver's, the hybrid client sends the unconstrained objective, the CQM client the objective and
// the constraints. All three call into Python, so their cases run on the calling thread. A
// record's solutions are the rows of its sample set; every solution's time stamp is the time the
// service reports for the solve.
#pragma once

#include <cstdint>
#include <vector>

#include "client/dwave/client.hpp"
#include "libvek/solve/solve_chain_traits.hpp"

namespace orvane::dwave_sampling {

// The answer of a record: one row per sample over `variable_count` ids, each stamped with
// `reported` (milliseconds).
template <class Record>
libvek::SolveAnswer SampleSetAnswer(const Record& record, std::uint32_t variable_count, double reported) {
    libvek::SolveAnswer answer;
    answer.values = ReadSamples(record.sample_set, variable_count);
    answer.time_stamps.assign(answer.values.size(), reported);
    return answer;
}

// The parts that every D-Wave kind shares.
template <class Client>
struct DWaveChainTraits {
    static constexpr libvek::LaunchForm launch = libvek::LaunchForm::Deferred;
    static libvek::AcceptableDegrees Degrees(const Client&) { return Client::GetAcceptableDegrees(); }
    static double ResponseTime(const typename Client::Result& record) { return record.sampling_time; }
};

// The parts that the two hybrid kinds share: the service's run time, and the samples over the
// variables they were sent.
template <class Client>
struct HybridChainTraits : DWaveChainTraits<Client> {
    using Record = typename Client::Result;

    static double ExecutionTime(const Record& record) { return ReadRunTime(record.sample_set); }
    static libvek::SolveAnswer Answer(const Record& record, std::uint32_t variable_count) {
        return SampleSetAnswer(record, variable_count, ExecutionTime(record));
    }
};

}  // namespace orvane::dwave_sampling

template <>
struct libvek::SolveChainTraits<orvane::DWaveSamplerClient>
    : orvane::dwave_sampling::DWaveChainTraits<orvane::DWaveSamplerClient> {
    using Record = orvane::DWaveSamplerClientResult;
    static constexpr ChainForm form = ChainForm::Embedding;

    static double ExecutionTime(const Record& record) {
        return orvane::dwave_sampling::ReadQpuAccessTime(record.sample_set);
    }
    static PhysicalGraphView Graph(const orvane::DWaveSamplerClient& client) { return client.GetGraph(); }
    // The samples are qubit values: every label the sampler returns is a node of the embedded
    // polynomial, which is what it was sent.
    static SolveAnswer PhysicalAnswer(const Record& record, std::uint32_t node_count) {
        return orvane::dwave_sampling::SampleSetAnswer(record, node_count, ExecutionTime(record));
    }
};

template <>
struct libvek::SolveChainTraits<orvane::LeapHybridSamplerClient>
    : orvane::dwave_sampling::HybridChainTraits<orvane::LeapHybridSamplerClient> {
    static constexpr ChainForm form = ChainForm::Unconstrained;
};

template <>
struct libvek::SolveChainTraits<orvane::LeapHybridCQMSamplerClient>
    : orvane::dwave_sampling::HybridChainTraits<orvane::LeapHybridCQMSamplerClient> {
    static constexpr ChainForm form = ChainForm::Plain;
};
