// The edge list of a polynomial of degree at most two.
#include "libvek/embedding/edge_list.hpp"

#include <stdexcept>

namespace libvek {

EdgeList ToEdges(const Poly& poly) {
    EdgeList edges;
    edges.reserve(poly.size());
    poly.ForEachTerm([&](const Symbols& term, double) {
        switch (term.size()) {
            case 0: break;
            case 1: edges.emplace_back(term[0], term[0]); break;
            case 2: edges.emplace_back(term[0], term[1]); break;
            default: throw std::invalid_argument("high-order polynomial cannot be converted to graph edges");
        }
    });
    return edges;
}

}  // namespace libvek
