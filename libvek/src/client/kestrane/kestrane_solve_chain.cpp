// The solutions of a Kestrane answer as the solve driver reads them.
#include "libvek/client/kestrane/kestrane_solve_chain.hpp"

#include <algorithm>

namespace libvek::detail {

SolveAnswer KestraneSolveAnswer(const KestraneClientResult& result, std::uint32_t variable_count) {
    SolveAnswer answer;
    answer.values.reserve(result.spins.size());
    for (const auto& spins : result.spins) answer.values.push_back(ValuesOfSolution(spins, variable_count));
    const auto& stamps = result.execution_time.time_stamps;
    const std::size_t k = std::min(stamps.size(), result.spins.size());
    answer.time_stamps.reserve(k);
    const auto first = stamps.end() - static_cast<std::ptrdiff_t>(k);
    if (result.sorted) {
        for (auto it = stamps.end(); it != first;) answer.time_stamps.push_back((--it)->count());
    } else {
        for (auto it = first; it != stamps.end(); ++it) answer.time_stamps.push_back(it->count());
    }
    return answer;
}

}  // namespace libvek::detail
