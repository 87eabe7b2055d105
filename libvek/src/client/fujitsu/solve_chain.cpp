// Reading a Digital Annealer result for the solve chain: the values and time stamps of its
// solutions.
#include "libvek/client/fujitsu/solve_chain.hpp"

#include <charconv>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "libvek/poly/term_map.hpp"

namespace libvek::detail {

namespace {

// Turns the solutions of an annealer result into rows of numbers and a parallel list of time
// stamps. VariableIndex parses the textual keys of a configuration and throws on a key without a
// leading number or one too large for 64 bits. Both public functions walk the solutions in the
// same order, so entry i of each describes the same solution.
std::uint64_t VariableIndex(const std::string& key) {
    std::uint64_t index = 0;
    const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), index);
    if (error == std::errc::invalid_argument) throw std::runtime_error(fmt::format("invalid variable index: {}", key));
    if (error == std::errc::result_out_of_range) throw std::runtime_error(fmt::format("variable index out of range: {}", key));
    return index;
}

}  // namespace

std::vector<std::vector<double>> FujitsuSolutionValues(const FujitsuDA4ClientResult& result, std::uint64_t variable_count) {
    std::vector<std::vector<double>> values;
    values.reserve(result.qubo_solution.solutions.size());
    for (const FujitsuDA4ClientQuboSolution& solution : result.qubo_solution.solutions) {
        // NaN marks variables the solution does not mention. With variable_count 3, keys 0 true, 2
        // false and 5 true give 1, NaN, 0; index 5 is dropped.
        std::vector<double> slots(variable_count, std::numeric_limits<double>::quiet_NaN());
        for (const auto& [key, bit] : solution.configuration) {
            const std::uint64_t index = VariableIndex(key);
            if (index < variable_count) slots[index] = bit ? 1.0 : 0.0;
        }
        values.push_back(std::move(slots));
    }
    return values;
}

std::vector<double> FujitsuSolutionTimeStamps(const FujitsuDA4ClientResult& result) {
    const FujitsuDA4ClientQuboSolutionList& answer = result.qubo_solution;
    std::vector<double> stamps;
    stamps.reserve(answer.solutions.size());
    double stamp = answer.timing.solve_time.count();
    for (const FujitsuDA4ClientQuboSolution& solution : answer.solutions) {
        for (const FujitsuDA4ClientProgress& point : answer.progress) {
            // Both energies must match, and the first matching point wins: a time count of 0.25
            // becomes 250.
            if (NearlyEqual(point.energy, solution.energy) && NearlyEqual(point.penalty_energy, solution.penalty_energy)) {
                stamp = point.time.count() * 1000.0;
                break;
            }
        }
        stamps.push_back(stamp);
    }
    return stamps;
}

}  // namespace libvek::detail
