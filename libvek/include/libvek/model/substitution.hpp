// Degree reduction by substitution: terms with more variables than a target degree are shortened
// by replacing pairs of Binary variables x y with new Binary variables z, each tied to its pair
// by the constraint x y - z == 0. One SubstitutionManager serves a whole conversion: it counts
// the pairs of every polynomial before any is reduced (to prefer the pairs that occur most), and
// a pair replaced once is replaced by the same z in every later term.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include "libvek/constraint/constraint.hpp"
#include "libvek/model/acceptable_degrees.hpp"
#include "libvek/model/ordered_map.hpp"
#include "libvek/model/poly_handle.hpp"
#include "libvek/poly/variable_allocator.hpp"

namespace libvek::detail {

inline constexpr const char* SubstituteUnreachableMessage =
    "Cannot reduce degree to the required degree by Substitute method";

class SubstitutionManager {
public:
    // A pair key is (first << 32) | second, first being the id that stands earlier in the term.
    struct Substitution {
        IndexType variable = 0;  // z
        double weight = 0.0;     // accumulated |coefficient| of the terms that use it
    };
    using IdList = boost::container::small_vector<IndexType, 4>;

    // Counts the Binary pairs of every term with more than `degree` variables (none for HighOrder).
    void CountPairs(const PolyValRefVariant& poly, Degree degree);

    // The polynomial with every term reduced to at most `degree` variables; the weights of the
    // substitutions a term uses grow by |coefficient * term coefficient| (or, for a constraint's
    // left side, new substitutions take the term's |coefficient|).
    PolyValRefVariant ReduceDegree(const PolyValRefVariant& poly, Degree degree, double coefficient,
                                   bool constraint_left);

    // Pair key -> substitution, in the order made.
    const OrderedMap<std::uint64_t, Substitution>& Substitutions() const noexcept { return substitutions_; }

private:
    Symbols ReduceTerm(const Symbols& term, double term_coefficient, std::int32_t degree, double coefficient,
                      bool constraint_left, VariableAllocator& allocator);
    void ApplyKnownSubstitutions(IdList& binary, std::size_t limit, double increment);
    void AddSubstitutions(IdList& binary, std::size_t limit, double weight, VariableAllocator& allocator);

    boost::unordered_flat_map<std::uint64_t, std::int64_t> pair_counts_;
    OrderedMap<std::uint64_t, Substitution> substitutions_;
};

// The constraint x_a x_b - z == 0 (a = min, b = max of the pair) of one substitution, weighted
// weight * multiplier; its penalty is empty when the solver takes quadratic equality constraints
// (`penalty_not_needed`), else x_a x_b - 2 x_a z - 2 x_b z + 3 z.
Constraint MakeSubstitutionConstraint(const std::shared_ptr<VariableAllocator>& allocator, double multiplier,
                                      bool penalty_not_needed, IndexType first, IndexType second, IndexType variable,
                                      double weight);

}  // namespace libvek::detail
