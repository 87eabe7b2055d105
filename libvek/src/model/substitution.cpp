// The substitution manager: pair counting, term reduction and the constraints of the pairs.
#include "libvek/model/substitution.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <source_location>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "libvek/poly/poly_builder.hpp"

namespace libvek::detail {
namespace {

// The order of the arguments matters: the first id fills the high 32 bits, so (1, 2) gives
// 4294967298 and (2, 1) gives a different key. Callers pass ids in list order, so a pair is found
// again only if its ids stand in the same order as when it was stored.
constexpr std::uint64_t PairKey(IndexType first, IndexType second) noexcept {
    return std::uint64_t{first} << 32 | second;
}

// The ids of a term split into Binary ones and the others, both in the term's order.
void Split(const Symbols& term, const VariableAllocator* types, SubstitutionManager::IdList& binary,
           SubstitutionManager::IdList& others) {
    binary.clear();
    others.clear();
    for (IndexType id : term) (VariableTypeOf(types, id) == VariableType::Binary ? binary : others).push_back(id);
}

// Removes the ids at positions i < j, keeping the order of the others.
void RemovePair(SubstitutionManager::IdList& binary, std::size_t i, std::size_t j) {
    // The later position goes first, because erasing i would shift j down by one.
    binary.erase(binary.begin() + static_cast<std::ptrdiff_t>(j));
    binary.erase(binary.begin() + static_cast<std::ptrdiff_t>(i));
}

}  // namespace

// Fills pair_counts_, which AddSubstitutions reads to prefer pairs shared by many terms, so
// counting has to come before the reduction to have an effect. With HighOrder there is no limit to
// reduce to and nothing is counted.
void SubstitutionManager::CountPairs(const PolyValRefVariant& poly, Degree degree) {
    const auto d = static_cast<std::uint32_t>(degree);
    if (degree == Degree::HighOrder) return;
    const Poly& p = PolyOf(poly);
    IdList binary;
    IdList others;
    p.ForEachTerm([&](const Symbols& term, double) {
        if (term.size() <= d) return;
        Split(term, p.allocator.get(), binary, others);
        // Unsigned: a term whose other variables alone exceed d counts nothing.
        if (binary.size() <= static_cast<std::size_t>(d - static_cast<std::uint32_t>(others.size()))) return;
        // Each pair of the term gains one. With degree 2, a term of Binary ids 1, 2 and 3 raises
        // (1, 2), (1, 3) and (2, 3).
        for (std::size_t i = 0; i < binary.size(); ++i)
            for (std::size_t j = i + 1; j < binary.size(); ++j) ++pair_counts_[PairKey(binary[i], binary[j])];
    });
}

// Reduces term by term and keeps each coefficient. The substitutions found on the way stay in
// substitutions_, so later terms reuse those of earlier ones and the order of the terms affects
// the result.
PolyValRefVariant SubstitutionManager::ReduceDegree(const PolyValRefVariant& poly, Degree degree, double coefficient,
                                                    bool constraint_left) {
    const Poly& p = PolyOf(poly);
    std::vector<std::pair<Symbols, double>> reduced;
    reduced.reserve(p.size());
    p.ForEachTerm([&](const Symbols& term, double c) {
        reduced.emplace_back(ReduceTerm(term, c, static_cast<std::int32_t>(degree), coefficient, constraint_left,
                                        *p.allocator),
                             c);
    });
    // Built only after the loop, since ReduceTerm may append new variables to the allocator that
    // the reduced terms refer to.
    PolyBuilder builder(p.allocator, reduced.size(), std::source_location::current());
    for (auto& [ids, c] : reduced) builder.AddGeneralTerm(std::move(ids), c);
    return PolyValRefVariant(std::in_place_index<0>, builder.Build());
}

Symbols SubstitutionManager::ReduceTerm(const Symbols& term, double term_coefficient,
                                                            std::int32_t degree, double coefficient,
                                                            bool constraint_left, VariableAllocator& allocator) {
    if (degree >= static_cast<std::int32_t>(Degree::HighOrder) || term.size() <= static_cast<std::uint32_t>(degree))
        return term;
    IdList binary;
    IdList others;
    Split(term, &allocator, binary, others);
    const auto d = static_cast<std::size_t>(degree);
    // Only Binary variables can be merged, and merging leaves at least one of them. With degree 2,
    // two other variables and one Binary variable need three places, so this throws. Past this
    // check, limit is at least 1 whenever binary is not empty, which lets the loop below end.
    if (d < others.size() + (binary.empty() ? 0 : 1)) throw std::invalid_argument(SubstituteUnreachableMessage);
    const std::size_t limit = d - others.size();
    // The steps below rewrite binary, but the counts to lower belong to the pairs the term started
    // with.
    const IdList original = binary;

    const double w = coefficient * term_coefficient;
    ApplyKnownSubstitutions(binary, limit, std::fabs(w));
    const double weight = constraint_left ? term_coefficient : w;
    while (binary.size() > limit) AddSubstitutions(binary, limit, weight, allocator);

    // A reduced term no longer counts for the terms after it.
    for (std::size_t i = 0; i < original.size(); ++i) {
        for (std::size_t j = i + 1; j < original.size(); ++j) {
            if (auto it = pair_counts_.find(PairKey(original[i], original[j])); it != pair_counts_.end()) --it->second;
        }
    }
    // FromSorted needs ascending ids, while the substitution variables were appended at the end of
    // binary.
    others.insert(others.end(), binary.begin(), binary.end());
    std::sort(others.begin(), others.end());
    return Symbols::FromSorted(others.data(), others.size());
}

// Replaces pairs that already have a variable, so no new one is spent on them. The first match in
// list order wins, whatever its count, and the scan then starts again because the appended
// variable may itself form a known pair.
void SubstitutionManager::ApplyKnownSubstitutions(IdList& binary, std::size_t limit, double increment) {
    while (binary.size() > limit && binary.size() != 1 && !substitutions_.empty()) {
        bool found = false;
        for (std::size_t i = 0; i < binary.size() && !found; ++i) {
            for (std::size_t j = i + 1; j < binary.size(); ++j) {
                Substitution* known = substitutions_.Find(PairKey(binary[i], binary[j]));
                if (known == nullptr) continue;
                // The weight adds up over the uses of the pair: increments of 3 and 2 raise it by
                // 5.
                known->weight += increment;
                const IndexType z = known->variable;
                RemovePair(binary, i, j);
                binary.push_back(z);
                found = true;
                break;
            }
        }
        if (!found) return;
    }
}

// One pass over the pairs present at entry. Variables created here are not candidates until the
// next call, hence the caller's loop: with limit 1, equal counts and ids 1 to 4, the first pass
// merges (1, 2) and (3, 4), and the second merges the two new variables.
void SubstitutionManager::AddSubstitutions(IdList& binary, std::size_t limit, double weight,
                                           VariableAllocator& allocator) {
    struct Candidate {
        std::int64_t count;
        IndexType first;
        IndexType second;
    };
    boost::container::small_vector<Candidate, 8> candidates;
    const std::size_t n = binary.size();
    if (n * (n - 1) / 2 > 8) candidates.reserve(n * (n - 1) / 2);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i + 1; j < n; ++j) {
            auto it = pair_counts_.find(PairKey(binary[i], binary[j]));
            candidates.push_back({it == pair_counts_.end() ? 0 : it->second, binary[i], binary[j]});
        }
    }
    // Highest count first; ties go to the smaller ids, which keeps the choice deterministic.
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return std::tuple(-a.count, a.first, a.second) < std::tuple(-b.count, b.first, b.second);
    });
    const double magnitude = std::fabs(weight);
    for (const Candidate& candidate : candidates) {
        if (binary.size() <= limit) break;
        const auto first = std::find(binary.begin(), binary.end(), candidate.first);
        const auto second = std::find(binary.begin(), binary.end(), candidate.second);
        // An earlier candidate of this pass has already used up one of the two ids.
        if (first == binary.end() || second == binary.end()) continue;
        const IndexType z = allocator.AppendVariables(VariableType::Binary, 1);
        substitutions_.TryEmplace(PairKey(candidate.first, candidate.second), Substitution{z, magnitude});
        // Erasing may invalidate the other iterator, so the first id is searched again.
        binary.erase(second);
        binary.erase(std::find(binary.begin(), binary.end(), candidate.first));
        binary.push_back(z);
    }
}

// States that variable equals the product of first and second, as the equality x_a x_b - z = 0.
Constraint MakeSubstitutionConstraint(const std::shared_ptr<VariableAllocator>& allocator, double multiplier,
                                      bool penalty_not_needed, IndexType first, IndexType second, IndexType variable,
                                      double weight) {
    const IndexType a = std::min(first, second);
    const IndexType b = std::max(first, second);
    const IndexType z = variable;
    PolyBuilder left(allocator, 2, std::source_location::current());
    left.AddVariableProduct(a, b, 1.0);
    left.AddLinearTerm(z, -1.0);
    // Stays a default Poly if no penalty is needed; the constraint still gets a non-null pointer
    // to it.
    Poly penalty;
    if (!penalty_not_needed) {
        // The penalty x_a x_b - 2 z x_a - 2 z x_b + 3 z is 0 exactly when z equals the product,
        // and at least 1 otherwise. All three at 1 give 1 - 2 - 2 + 3 = 0; both factors at 1 with
        // z = 0 give 1; z = 1 alone gives 3.
        PolyBuilder builder(allocator, 4, std::source_location::current());
        builder.AddVariableProduct(a, b, 1.0);
        builder.AddVariableProduct(z, a, -2.0);
        builder.AddVariableProduct(z, b, -2.0);
        builder.AddLinearTerm(z, 3.0);
        penalty = builder.Build();
    }
    // x_a x_b - z of Binary variables takes exactly the values -1, 0 and 1: the range the
    // estimate would find, known without searching.
    Constraint constraint(Conditional(left.Build(), Conditional::Kind::EQ, 0.0, 0.0), ValueRange(std::pair(-1.0, 1.0)),
                          std::make_shared<const Poly>(std::move(penalty)), std::string(), 0.0);
    constraint.SetWeight(weight * multiplier);
    return constraint;
}

}  // namespace libvek::detail
