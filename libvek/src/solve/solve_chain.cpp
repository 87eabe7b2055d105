// The parts of the solve chain that do not depend on the client kind.
#include "libvek/solve/solve_chain.hpp"

#include <stdexcept>

#include <fmt/format.h>

namespace libvek {

// Unpacks a model for the triviality test, moves an embedded problem and its per-solve lists into
// a GraphConversion, and brings the values and times of a solve into the form the chain expects.
bool IsTrivialModel(const Model& model) {
    return IsTrivialModel(*model.objective, model.constraints);
}

}  // namespace libvek

namespace libvek::detail {

GraphConversion MakeGraphConversion(ChainProblem&& problem, PerSolveLists<Values>&& physical,
                                    PerSolveLists<double>&& fractions) {
    // Dereferences `problem.embedded`, so the caller must have filled it; its content is moved
    // out.
    return GraphConversion(std::move(*problem.embedded), problem.graph, std::move(physical), std::move(fractions));
}

std::vector<double> ValuesOfSolution(std::span<const std::int8_t> values, std::uint32_t variable_count) {
    // Only an excess throws: 5 values for 4 variables fail, while 3 values pass and stay 3.
    if (values.size() > variable_count) {
        throw std::runtime_error(fmt::format(fmt::runtime(kValuesTooLongMessage), variable_count, values.size()));
    }
    return std::vector<double>(values.begin(), values.end());
}

void FitTimeStamps(std::vector<double>& stamps, std::size_t solutions, double fill) {
    // For 3 solutions {1, 2} becomes {1, 2, fill}; for 1 solution it is cut to {1}.
    stamps.resize(solutions, fill);
}

void CheckReportedTime(double ms, std::string_view what) {
    if (!IsReportableMilliseconds(ms)) throw std::runtime_error(fmt::format(fmt::runtime(kTimeOutOfRangeMessage), what, ms));
}

}  // namespace libvek::detail
