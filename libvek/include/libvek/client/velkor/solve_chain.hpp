// What the solve driver needs of VelkorClient: the engine's degrees, the times of an answer, and
// each solution's values and time stamp.
#pragma once

#include <cstdint>

#include "libvek/client/velkor/client.hpp"
#include "libvek/solve/solve_chain_traits.hpp"

template <>
struct libvek::SolveChainTraits<libvek::VelkorClient> {
    using Record = VelkorClientResult;
    static constexpr ChainForm form = ChainForm::Plain;
    static constexpr LaunchForm launch = LaunchForm::Pool;

    static AcceptableDegrees Degrees(const VelkorClient& client) { return client.GetAcceptableDegrees(); }
    static double ResponseTime(const Record& record) { return record.response_time.count(); }
    static double ExecutionTime(const Record& record) { return record.execution_time_ms.count(); }
    // Each solution's value array (longer than the variable count: std::runtime_error) and its
    // time stamp.
    static SolveAnswer Answer(const Record& record, std::uint32_t variable_count) {
        SolveAnswer answer;
        answer.values.reserve(record.solutions.size());
        answer.time_stamps.reserve(record.solutions.size());
        for (const VelkorClientResultSolution& solution : record.solutions) {
            answer.values.push_back(detail::ValuesOfSolution(solution.values, variable_count));
            answer.time_stamps.push_back(solution.time_stamp_ms.count());
        }
        return answer;
    }
};
