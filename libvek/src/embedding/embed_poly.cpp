// Polynomials over physical nodes: the chain edge map, the spreading of the logical terms and the
// chain couplings.
#include "libvek/embedding/embed_poly.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>

#include "libvek/poly/variable_allocator.hpp"

namespace libvek {
namespace detail {
namespace {

// Rewrites a logical polynomial of degree at most two over physical nodes. EmbedPoly checks the
// variable type, creates the physical variables, and has BuildChainEdgeMap index the couplers by
// the pair of chains they join. It then spreads the logical coefficients over nodes and couplers,
// and finally adds the couplings that hold each chain together. That last step must follow the
// spreading, because its strength depends on the quadratic coefficients summed there. Chains that
// cannot carry a term end in invalid_argument.
constexpr std::uint32_t NoOwner = std::numeric_limits<std::uint32_t>::max();

// Binary or Ising, from the highest degree of the terms that hold a variable of each type.
VariableType CheckEmbeddableType(const Poly& poly) {
    std::array<std::uint32_t, VariableTypeCount> degree{};
    const VariableAllocator* allocator = poly.allocator.get();
    bool refused = false;
    poly.ForEachTerm([&](const Symbols& term, double) {
        if (term.size() == 0) return;
        if (allocator == nullptr) {
            refused = true;
            return;
        }
        for (IndexType id : term) {
            auto& d = degree[static_cast<std::size_t>(allocator->records[id].type)];
            d = std::max(d, term.size());
        }
    });
    const auto of = [&](VariableType type) { return degree[static_cast<std::size_t>(type)]; };
    const bool ising = of(VariableType::Ising) > 0;
    const bool accepted = !refused && of(VariableType::Integer) == 0 && of(VariableType::Real) == 0 &&
                          (ising ? of(VariableType::Binary) == 0 && of(VariableType::Ising) <= 2
                                 : of(VariableType::Binary) <= 2);
    if (!accepted) throw std::invalid_argument("poly must be a quadratic polynomial only in binary or Ising variables");
    return ising ? VariableType::Ising : VariableType::Binary;
}

[[noreturn]] void ThrowInvalidMap() { throw std::invalid_argument(InvalidEmbeddingMapMessage); }

}  // namespace

// Lists are keyed by the ordered pair of chains. With chains {0, 1} and {2} and couplers 0-1 and
// 1-2, key (0, 0) gets (0, 1) and (1, 0), key (0, 1) gets (1, 2), and key (1, 0) gets (2, 1).
// Chains should be disjoint: a node in two of them is owned by the later one.
ChainEdgeMap BuildChainEdgeMap(const Chains& chains, PhysicalGraphView graph) {
    const std::size_t node_count = graph.adjacency.size();
    // Nodes outside the adjacency get no owner: the walk below refuses them anyway.
    std::vector<std::uint32_t> owner(node_count, NoOwner);
    for (std::uint32_t i = 0; i < chains.size(); ++i) {
        for (std::uint32_t p : chains[i]) {
            if (p < node_count) owner[p] = i;
        }
    }
    ChainEdgeMap map;
    for (std::uint32_t i = 0; i < chains.size(); ++i) {
        for (std::uint32_t p : chains[i]) {
            if (p >= node_count) ThrowInvalidMap();
            for (std::uint32_t q : graph.adjacency[p]) {
                // Neighbours that belong to no chain carry no part of the problem.
                if (q >= node_count || owner[q] == NoOwner) continue;
                map[Edge{i, owner[q]}].emplace_back(p, q);
            }
        }
    }
    return map;
}

}  // namespace detail

Poly EmbedPoly(const Poly& poly, const Chains& chains, double chain_strength, double min_chain_strength,
               PhysicalGraphView graph) {
    const VariableType type = detail::CheckEmbeddableType(poly);

    Poly result;
    result.allocator = std::make_shared<VariableAllocator>();
    std::uint64_t node_bound = 0;
    for (const Chain& chain : chains) {
        // Widened before adding 1, so the largest 32-bit id does not wrap to 0.
        for (std::uint32_t p : chain) node_bound = std::max<std::uint64_t>(node_bound, std::uint64_t{p} + 1);
    }
    if (node_bound > 0) {
        auto& allocator = *result.allocator;
        // Covers the ids from 0 to the highest node used, gaps included, so that node ids can
        // serve directly as variable ids in the terms.
        allocator.AddVariables(type, allocator.TakeDefaultName(type), {static_cast<std::size_t>(node_bound)});
    }

    const detail::ChainEdgeMap map = detail::BuildChainEdgeMap(chains, graph);
    auto& terms = result.terms;
    const auto add_pair = [&](std::uint32_t a, std::uint32_t b, double c) {
        // Ordering the ids brings (a, b) and (b, a) to the same term.
        terms.Merge(Symbols::Two(std::min(a, b), std::max(a, b)), c);
    };

    double squares = 0.0;
    poly.ForEachTerm([&](const Symbols& term, double c) {
        switch (term.size()) {
            case 0:
                result += c;
                break;
            case 1: {
                const IndexType u = term[0];
                if (u >= chains.size() || chains[u].empty()) detail::ThrowInvalidMap();
                const Chain& chain = chains[u];
                // Equal shares add up to c when the chain agrees: 3 over two nodes is 1.5 on each.
                const double share = c / static_cast<double>(chain.size());
                for (std::uint32_t p : chain) terms.Merge(Symbols::One(p), share);
                break;
            }
            default: {
                squares += c * c;
                const auto it = map.find(Edge{term[0], term[1]});
                // No entry means that no coupler joins the two chains, so the product cannot be
                // expressed on this graph.
                if (it == map.end() || it->second.empty()) detail::ThrowInvalidMap();
                const double share = c / static_cast<double>(it->second.size());
                for (const auto& [a, b] : it->second) add_pair(a, b, share);
                break;
            }
        }
    });

    if (!chains.empty()) {
        // Scales with the root of the summed squares per chain. Quadratic coefficients 3 and 4
        // over 4 chains give sqrt(25 / 4) = 2.5, so a chain_strength of 2 yields 5; the minimum
        // takes over when the coefficients are small or absent.
        const double strength =
            std::max(min_chain_strength, chain_strength * std::sqrt(squares / static_cast<double>(chains.size())));
        for (std::uint32_t v = 0; v < chains.size(); ++v) {
            const auto it = map.find(Edge{v, v});
            if (it == map.end()) continue;
            // Each coupler inside a chain is listed from both ends, so a broken coupler costs 2s.
            for (const auto& [a, b] : it->second) {
                // One listing adds s(a + b - 2ab), which is 0 when the two values agree and s when
                // they differ.
                if (type == VariableType::Binary) {
                    terms.Merge(Symbols::One(a), strength);
                    terms.Merge(Symbols::One(b), strength);
                    add_pair(a, b, -2.0 * strength);
                } else {
                    // The two listings sum to -s·ab: -s when the spins agree and +s when they
                    // differ. Unlike the binary form, an intact coupler therefore shifts the
                    // energy by -s.
                    add_pair(a, b, -strength / 2.0);
                }
            }
        }
    }
    return result;
}

}  // namespace libvek
