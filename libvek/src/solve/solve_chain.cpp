// The parts of the solve chain that do not depend on the client kind.
#include "libvek/solve/solve_chain.hpp"

namespace libvek::detail {

bool IsTrivialModel(const Model& model) {
    return IsTrivialModel(*model.objective, model.constraints);
}

GraphConversion MakeGraphConversion(ChainProblem&& problem, PerSolveLists<Values>&& physical,
                                    PerSolveLists<double>&& fractions) {
    return GraphConversion(std::move(*problem.embedded), problem.graph, std::move(physical), std::move(fractions));
}

void FitTimeStamps(std::vector<double>& stamps, std::size_t solutions, double fill) {
    stamps.resize(solutions, fill);
}

}  // namespace libvek::detail
