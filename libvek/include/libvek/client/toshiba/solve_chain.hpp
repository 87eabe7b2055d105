// What the solve driver needs of ToshibaSQBM2Client: its degrees, the times of an answer, and the
// values of each run of the answer (its own run first, then the others in answer order), all
// stamped with the answer's "time".
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

#include "libvek/client/toshiba/client.hpp"
#include "libvek/solve/solve_chain_traits.hpp"

template <>
struct libvek::SolveChainTraits<libvek::ToshibaSQBM2Client> {
    using Record = ToshibaSQBM2ClientResult;
    static constexpr ChainForm form = ChainForm::Plain;
    static constexpr LaunchForm launch = LaunchForm::Pool;

    static AcceptableDegrees Degrees(const ToshibaSQBM2Client& client) { return client.GetAcceptableDegrees(); }
    static double ResponseTime(const Record& record) { return record.response_time; }
    static double ExecutionTime(const Record& record) { return record.time.count() * 1000.0; }

    // A run's values cover exactly the variable count: a longer "result" is cut, a shorter one
    // leaves the rest without value. An answer without any values has no solutions.
    static SolveAnswer Answer(const Record& record, std::uint32_t variable_count) {
        SolveAnswer answer;
        if (record.result.empty() && record.others.empty()) return answer;
        const auto values_of = [variable_count](const std::vector<double>& result) {
            std::vector<double> values(variable_count, std::numeric_limits<double>::quiet_NaN());
            std::copy_n(result.begin(), std::min<std::size_t>(result.size(), variable_count), values.begin());
            return values;
        };
        answer.values.reserve(record.others.size() + 1);
        answer.values.push_back(values_of(record.result));
        for (const ToshibaSQBM2ClientSolution& other : record.others) answer.values.push_back(values_of(other.result));
        answer.time_stamps.assign(answer.values.size(), record.time.count() * 1000.0);
        return answer;
    }
};
