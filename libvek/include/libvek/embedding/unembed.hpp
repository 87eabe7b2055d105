// Mapping a physical sample back through the chains: one logical value per chain by majority
// vote, and the share of chains whose nodes disagree.
#pragma once

#include <span>
#include <vector>

#include "libvek/embedding/edge_list.hpp"

namespace libvek {

struct UnembeddedSample {
    std::vector<double> values;  // one per chain; NaN for an empty chain
    double chain_break_fraction = 0.0;
};

// Per chain, values within 1e-10 of 1 vote for 1 and values within 1e-10 of 0 or -1 for that
// low value (the last differing low value seen wins); a tie, or no vote, gives 1. A chain is
// broken when both sides have votes. A chain node at or beyond the row's length throws
// std::invalid_argument "invalid embedding map".
UnembeddedSample UnembedSample(std::span<const double> row, const Chains& chains);

}  // namespace libvek
