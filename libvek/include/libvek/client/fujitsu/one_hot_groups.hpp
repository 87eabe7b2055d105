// One-hot groups of variables among the constraints of a Digital Annealer request. The service
// takes them by their sizes alone: one-way groups are consecutive runs of variables from
// variable 0, each constrained to exactly one variable at 1; a two-way block of size k·k is a k
// by k square of consecutive variables in which every row and every column is so constrained.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "libvek/constraint/constraint.hpp"

namespace libvek {

// At most one of `one_way` and `two_way` is not empty; `excluded` lists, ascending, the positions
// of the constraints that the returned groups stand for.
struct OneHotGroups {
    std::vector<std::uint64_t> excluded;
    std::vector<std::uint32_t> two_way;
    std::vector<std::uint32_t> one_way;
};

// The groups of the constraints: with `one_way` alone the chain of one-way groups from variable
// 0; with `two_way` the two-way blocks along that chain, which win over one-way groups when both
// flags are set and a block is found. Examines no constraint when both flags are false; reads
// (and so fills) the constraints' left-side summaries otherwise.
OneHotGroups FindOneHotGroups(const std::vector<std::shared_ptr<Constraint>>& constraints, bool one_way, bool two_way);

}  // namespace libvek
