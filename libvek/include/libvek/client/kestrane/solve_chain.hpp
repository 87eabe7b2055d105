// What the solve driver needs of KestraneClient: the service's degrees, the times of an answer,
// and each solution's values and time stamp.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "libvek/client/kestrane/client.hpp"
#include "libvek/solve/solve_chain_traits.hpp"

namespace libvek::detail {

// One Values row per spin array (longer than the variable count: std::runtime_error), and the
// last min(stamps, solutions) time stamps of the answer: the last one to the first solution when
// the engine sorted the solutions, in their own order otherwise. Solutions beyond the stamps get
// none here.
SolveAnswer KestraneSolveAnswer(const KestraneClientResult& result, std::uint32_t variable_count);

}  // namespace libvek::detail

template <>
struct libvek::SolveChainTraits<libvek::KestraneClient> {
    using Record = KestraneClientResult;
    static constexpr ChainForm form = ChainForm::Plain;
    static constexpr LaunchForm launch = LaunchForm::Pool;

    static AcceptableDegrees Degrees(const KestraneClient& client) { return client.GetAcceptableDegrees(); }
    static double ResponseTime(const Record& record) { return record.response_time.count(); }
    static double ExecutionTime(const Record& record) { return record.execution_time.annealing_time.count(); }
    static SolveAnswer Answer(const Record& record, std::uint32_t variable_count) {
        return detail::KestraneSolveAnswer(record, variable_count);
    }
};
