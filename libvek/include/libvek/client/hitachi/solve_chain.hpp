// HitachiClient as a kind of the solve driver: the chain embeds the model's unconstrained
// objective into the King's graph of the client's machine type, sends the embedded polynomial
// with the checks skipped, and reads of each answer its response and execution times and its
// spin configurations as physical samples, every sample stamped with the execution time.
#pragma once

#include <cstdint>

#include "libvek/client/hitachi/client.hpp"
#include "libvek/client/hitachi/result.hpp"
#include "libvek/embedding/physical_graph.hpp"
#include "libvek/model/acceptable_degrees.hpp"
#include "libvek/solve/solve_chain_traits.hpp"

namespace libvek {

template <>
struct SolveChainTraits<HitachiClient> {
    using Record = HitachiClientResult;
    static constexpr ChainForm form = ChainForm::Embedding;
    static constexpr LaunchForm launch = LaunchForm::Pool;

    static AcceptableDegrees Degrees(const HitachiClient&) noexcept { return HitachiClient::GetAcceptableDegrees(); }
    static double ResponseTime(const Record& record) noexcept { return record.response_time; }
    static double ExecutionTime(const Record& record) noexcept { return detail::HitachiExecutionTimeMs(record); }
    static PhysicalGraphView Graph(const HitachiClient& client) { return client.GetGraph(); }

    // Runs after every solve of the case: a spin outside the grid or the embedding ends the case,
    // it is no failed solve.
    static SolveAnswer PhysicalAnswer(const Record& record, std::uint32_t node_count) {
        SolveAnswer answer{HitachiPhysicalSamples(record, node_count), {}};
        answer.time_stamps.assign(answer.values.size(), detail::HitachiExecutionTimeMs(record));
        return answer;
    }
};

}  // namespace libvek
