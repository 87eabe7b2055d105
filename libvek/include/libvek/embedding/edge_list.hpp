// The logical side of an embedding: the edge list of a quadratic polynomial (its graph over
// variable ids) and the chains that a search returns (the physical nodes of each variable).
#pragma once

#include <cstdint>
#include <vector>

#include "libvek/embedding/physical_graph.hpp"
#include "libvek/poly/poly.hpp"

namespace libvek {

// (u, v) with u < v for a quadratic term, (v, v) for a linear one; no coefficients.
using EdgeList = std::vector<Edge>;

// Entry i lists the physical nodes that stand for logical variable i; it may be empty.
using Chain = std::vector<std::uint32_t>;
using Chains = std::vector<Chain>;

// One entry per linear or quadratic term, in the polynomial's term order; constants give none.
// A term of degree three or more throws std::invalid_argument
// "high-order polynomial cannot be converted to graph edges".
EdgeList ToEdges(const Poly& poly);

}  // namespace libvek
