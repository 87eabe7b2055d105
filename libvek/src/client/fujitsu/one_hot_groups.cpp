// Detection of the one-hot groups that a Digital Annealer request describes by their sizes.
#include "libvek/client/fujitsu/one_hot_groups.hpp"

#include <algorithm>
#include <optional>

#include "libvek/poly/term_map.hpp"

namespace libvek {

namespace {

// A constraint whose left side is a sum of Binary variables with coefficient 1, equal to 1 (after
// its constant), and whose ascending ids have one common difference `step` (1 for a single id).
struct OneHotCandidate {
    std::uint64_t first = 0;  // smallest id
    std::uint64_t last = 0;   // largest id
    std::uint64_t step = 1;
    std::uint64_t index = 0;  // position in the constraint list
};


bool IsOne(double d) noexcept { return d <= 1.0 + detail::ZeroTolerance && d + detail::ZeroTolerance >= 1.0; }

std::optional<OneHotCandidate> AsCandidate(const Constraint& constraint, std::uint64_t index) {
    if (constraint.Condition().kind != Conditional::Kind::EQ) return std::nullopt;
    const Constraint::LeftVariableSummary& left = constraint.LeftVariables();
    if (!left.is_binary_sum || !IsOne(constraint.Condition().bound - left.constant_term)) return std::nullopt;
    const std::vector<IndexType>& ids = left.variable_ids;
    OneHotCandidate candidate{.first = ids.front(), .last = ids.back(), .step = 1, .index = index};
    if (ids.size() > 1) {
        candidate.step = std::uint64_t{ids[1]} - ids[0];
        for (std::size_t j = 2; j < ids.size(); ++j) {
            if (std::uint64_t{ids[j]} - ids[j - 1] != candidate.step) return std::nullopt;
        }
    }
    return candidate;
}

std::vector<std::uint64_t> Positions(const std::vector<const OneHotCandidate*>& members) {
    std::vector<std::uint64_t> positions;
    positions.reserve(members.size());
    for (const OneHotCandidate* c : members) positions.push_back(c->index);
    std::sort(positions.begin(), positions.end());
    return positions;
}

}  // namespace

OneHotGroups FindOneHotGroups(const std::vector<std::shared_ptr<Constraint>>& constraints, bool one_way, bool two_way) {
    OneHotGroups groups;
    if (!one_way && !two_way) return groups;

    std::vector<OneHotCandidate> candidates;
    for (std::size_t i = 0; i < constraints.size(); ++i) {
        if (auto candidate = AsCandidate(*constraints[i], i)) candidates.push_back(*candidate);
    }
    // Ties keep list order, so the same constraints always give the same groups.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const OneHotCandidate& a, const OneHotCandidate& b) { return a.first < b.first; });

    // The one-way chain covers the variables 0 to next - 1 without gaps or overlaps.
    std::vector<const OneHotCandidate*> chain;
    std::uint64_t next = 0;
    for (const OneHotCandidate& c : candidates) {
        if (c.step != 1 || c.first < next) continue;
        if (c.first > next) break;
        groups.one_way.push_back(static_cast<std::uint32_t>(c.last - next + 1));
        chain.push_back(&c);
        next = c.last + 1;
    }
    if (chain.empty()) return groups;
    if (one_way && !two_way) {
        groups.excluded = Positions(chain);
        return groups;
    }

    // Two-way blocks: the chain groups g to g + k - 1, all of size k, are the rows of the square
    // over the variables base to base + k·k - 1; its columns are candidates of step k.
    std::vector<const OneHotCandidate*> block_members;
    std::size_t g = 0;
    std::uint64_t base = 0;
    while (g < chain.size()) {
        const std::uint64_t k = groups.one_way[g];
        if (k < 2 || g + k > chain.size()) break;
        std::vector<const OneHotCandidate*> members;
        bool holds = true;
        for (std::size_t j = g; j < g + k && holds; ++j) {
            const std::uint64_t first = base + (j - g);
            const auto column = std::find_if(candidates.begin(), candidates.end(), [&](const OneHotCandidate& c) {
                return c.first == first && c.last == first + k * (k - 1) && c.step == k;
            });
            holds = groups.one_way[j] == k && column != candidates.end();
            if (holds) {
                members.push_back(chain[j]);
                members.push_back(&*column);
            }
        }
        if (!holds) break;
        groups.two_way.push_back(static_cast<std::uint32_t>(k * k));
        block_members.insert(block_members.end(), members.begin(), members.end());
        base += k * k;
        g += k;
    }

    if (!groups.two_way.empty() || !one_way) {
        groups.one_way.clear();
        chain.clear();
    }
    groups.excluded = Positions(groups.two_way.empty() ? chain : block_members);
    return groups;
}

}  // namespace libvek
