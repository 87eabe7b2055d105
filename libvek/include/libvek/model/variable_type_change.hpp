// Binary and Ising variables exchanged: a Binary x and its Ising partner s satisfy s = 2x - 1.
// VariableTypeImages pairs the variables for a whole conversion, so that a variable changed one
// way and back ends on the variable it started from. Each rewrite records the image of every
// variable it replaces (x -> 0.5 s + 0.5, s -> 2x - 1) in the stage's image map.
//
// A term with k variables of the replaced type expands into 2^k terms; terms with 64 or more
// such variables are refused.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <vector>


#include "libvek/model/intermediate_mapping.hpp"
#include "libvek/model/poly_handle.hpp"
#include "libvek/poly/poly.hpp"
#include "libvek/poly/variable_allocator.hpp"

namespace libvek::detail {

// Filled with the variable count, the replaced type and the target type.
inline constexpr const char* TooManyVariablesToChangeMessage =
    "A term with {} {} variables is too large to rewrite over {} variables; at most 63 are supported";

// Invariant: the two maps are inverse to each other; a pair, once made, never changes.
class VariableTypeImages {
public:
    // The Binary partner of an Ising variable, appended to the allocator when it has none yet.
    IndexType BinaryPartnerOf(IndexType ising, VariableAllocator& allocator);
    // The Ising partner of a Binary variable, likewise.
    IndexType IsingPartnerOf(IndexType binary, VariableAllocator& allocator);
    // Whether the variable (of either type) has a partner.
    bool HasPartner(IndexType id) const { return PartnerIn(ising_to_binary_, id) || PartnerIn(binary_to_ising_, id); }
    // Pairs ids[k], none of which has a partner, with the variable first + k of type partner_type.
    void AddPairs(std::span<const IndexType> ids, IndexType first, VariableType partner_type);

    // Marks an id without a partner in the tables below.
    static constexpr IndexType NoPartner = std::numeric_limits<IndexType>::max();

private:
    static bool PartnerIn(const std::vector<IndexType>& table, IndexType id) noexcept {
        return id < table.size() && table[id] != NoPartner;
    }

    // Dense tables by id (NoPartner where a variable has none): ids are dense, and a table read
    // per variable costs less than a hash look-up.
    std::vector<IndexType> ising_to_binary_;
    std::vector<IndexType> binary_to_ising_;
};

// Where a rewritten polynomial goes. `Ordered`: on to stages that read its terms in order, so it is
// built term by term. `Renumbered`: only to the renumbering, which turns a polynomial of 2048 or
// more terms into the sparse form whatever their order; such a result may be built as the sparse
// form directly, with the same terms and coefficients.
enum class TypeChangeUse : std::uint8_t { Ordered, Renumbered };

// With `Renumbered`, `kept_variables` bounds the variables the renumbering keeps (the variables the
// model's polynomials use before the switch: each replaced one gives its place to one partner);
// the sparse form is built only where that renumbering builds it too. Without it the allocator's
// size bounds them.
inline constexpr std::uint64_t UnknownKeptVariables = std::numeric_limits<std::uint64_t>::max();

// Every Ising variable s replaced by 2q - 1 over its Binary partner q.
PolyValRefVariant IsingToBinaryImpl(const PolyValRefVariant& poly, VariableTypeImages& partners, ImageTable& images,
                                    TypeChangeUse use = TypeChangeUse::Ordered,
                                    std::uint64_t kept_variables = UnknownKeptVariables);
// Every Binary variable q replaced by (s + 1) / 2 over its Ising partner s.
PolyValRefVariant BinaryToIsingImpl(const PolyValRefVariant& poly, VariableTypeImages& partners, ImageTable& images,
                                    TypeChangeUse use = TypeChangeUse::Ordered,
                                    std::uint64_t kept_variables = UnknownKeptVariables);

}  // namespace libvek::detail
