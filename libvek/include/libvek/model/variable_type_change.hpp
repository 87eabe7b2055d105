// Binary and Ising variables exchanged: a Binary x and its Ising partner s satisfy s = 2x - 1.
// VariableTypeImages pairs the variables for a whole conversion, so that a variable changed one
// way and back ends on the variable it started from. Each rewrite records the image of every
// variable it replaces (x -> 0.5 s + 0.5, s -> 2x - 1) in the stage's image map.
//
// A term with k variables of the replaced type expands into 2^k terms; terms with 64 or more
// such variables are refused.
#pragma once

#include <cassert>
#include <cstdint>
#include <limits>
#include <optional>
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

// Marks an id without a partner.
inline constexpr IndexType NoPartner = std::numeric_limits<IndexType>::max();

// Partners by id, in a dense table over the ids from the smallest that has one to the largest: the
// partners a conversion makes lie above every id its model had, so a table from id 0 would be
// mostly empty, and repeated conversions of one model would each pay for the partners of the
// ones before. Invariant: partner_[k] is the partner of first_ + k, or NoPartner.
class PartnerTable {
public:
    IndexType Find(IndexType id) const noexcept {
        // An id below first_ wraps around past every slot.
        const IndexType k = id - first_;
        return k < partner_.size() ? partner_[k] : NoPartner;
    }
    // Makes room for the ids [low, high) (low < high); slots added hold NoPartner. The table grows
    // geometrically either way, so that ids met in any order cost it linear time.
    void Cover(IndexType low, IndexType high);
    // Only for an id the table covers.
    IndexType& operator[](IndexType id) noexcept { return partner_[id - first_]; }
    // The ids [First(), First() + Size()) are covered.
    IndexType First() const noexcept { return first_; }
    std::size_t Size() const noexcept { return partner_.size(); }

private:
    IndexType first_ = 0;
    std::vector<IndexType> partner_;
};

// Invariant: the two maps are inverse to each other; a pair, once made, never changes.
class VariableTypeImages {
public:
    // The Binary partner of an Ising variable, appended to the allocator when it has none yet.
    IndexType BinaryPartnerOf(IndexType ising, VariableAllocator& allocator);
    // The Ising partner of a Binary variable, likewise.
    IndexType IsingPartnerOf(IndexType binary, VariableAllocator& allocator);
    // Whether the variable (of either type) has a partner.
    bool HasPartner(IndexType id) const {
        assert(pending_ids_.empty() && pending_run_count_ == 0);
        return PartnerIn(ising_to_binary_, id) || PartnerIn(binary_to_ising_, id);
    }
    // False when no id of [low, high) has a partner (true when one may).
    bool MayHavePartnerIn(IndexType low, IndexType high) const noexcept {
        assert(pending_ids_.empty() && pending_run_count_ == 0);
        return Overlaps(ising_to_binary_, low, high) || Overlaps(binary_to_ising_, low, high);
    }
    // Pairs ids[k], none of which has a partner, with the variable first + k of type partner_type.
    void AddPairs(std::span<const IndexType> ids, IndexType first, VariableType partner_type);
    // AddPairs, with the tables written only when a change next reads them (WritePendingPairs):
    // the last polynomial of the final switch makes partners that no one looks up again.
    void AddPairsLater(MiPodVector<IndexType>&& ids, IndexType first, VariableType partner_type);
    // AddPairsLater of the ids first_id + k, k < count, held by their rule until written.
    void AddRunPairsLater(IndexType first_id, std::uint64_t count, IndexType first, VariableType partner_type);
    // Writes the pairs added later into the tables; a change calls it before it reads them.
    void WritePendingPairs();

    // Marks an id without a partner in the tables below.
    static constexpr IndexType NoPartner = detail::NoPartner;

private:
    // Pairs id_of(k) with first + k for k < count, the ids all different, in [smallest, largest].
    template <class IdOf>
    void AddPairsOf(std::uint64_t count, IdOf&& id_of, IndexType smallest, IndexType largest, IndexType first,
                    VariableType partner_type);
    static bool PartnerIn(const PartnerTable& table, IndexType id) noexcept { return table.Find(id) != NoPartner; }
    static bool Overlaps(const PartnerTable& table, IndexType low, IndexType high) noexcept {
        return table.Size() != 0 && low < std::uint64_t{table.First()} + table.Size() && table.First() < high;
    }

    // Dense tables by id: ids are dense, and a table read per variable costs less than a hash
    // look-up.
    PartnerTable ising_to_binary_;
    PartnerTable binary_to_ising_;
    // Pairs added later: pending_ids_[k] (or, for a run, pending_run_id_ + k, k < pending_run_count_)
    // with pending_first_ + k, of type pending_type_.
    MiPodVector<IndexType> pending_ids_;
    IndexType pending_run_id_ = 0;
    std::uint64_t pending_run_count_ = 0;
    IndexType pending_first_ = 0;
    VariableType pending_type_ = VariableType::Binary;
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

// What a caller has already read of a term map: each term holds at most two ids, all different,
// and every id lies in [low, high) (low == high == 0 without ids). The change then reads no range
// of its own.
// `guessed`: the planning's guess for a large objective of one type that it did not read (its
// linear terms over [low, high)): the change confirms it as it reads the terms, or throws
// UnconfirmedObjectiveGuess before it has changed anything.
struct QuadIdRange {
    IndexType low = 0;
    IndexType high = 0;
    bool guessed = false;
};

// Thrown by a type change that cannot confirm a guessed QuadIdRange: the conversion is then
// planned again from the objective's terms.
struct UnconfirmedObjectiveGuess {};

// Whether the quadratic change of a polynomial of `terms` terms runs on the calling thread: a term
// map of one type is then read over the run of replaced ids from id 0, with no id range.
bool QuadraticChangeOnCallingThread(std::uint64_t terms) noexcept;

// Whether the quadratic change, with `Renumbered` use, takes a polynomial of fewer terms than the
// renumbering builds the sparse form from whatever the variable count: where its products alone
// (each changed one outside the zero band, each giving a distinct product of partners) are at
// least as many as the terms from which the renumbering builds the sparse form over the variables
// it keeps, at most `kept_variables` or, for the model's only polynomial with variables
// (`only_polynomial`), its span of ids. The renumbering then builds the sparse form of the result
// whatever its order, so the change may build that form directly, as for a large polynomial.
// The bound on the kept variables it takes then, else nothing.
std::optional<std::uint64_t> ShortPolyChangedAsSparseForm(const Poly& p, VariableType from, std::uint64_t kept_variables,
                                                          bool only_polynomial) noexcept;

// Every Ising variable s replaced by 2q - 1 over its Binary partner q. `short_as_sparse_form`:
// the caller found ShortPolyChangedAsSparseForm of poly true, with `kept_variables` the bound it
// gave, over the allocator as it still is; the change then does not read poly again to find so.
PolyValRefVariant IsingToBinaryImpl(const PolyValRefVariant& poly, VariableTypeImages& partners, ImageTable& images,
                                    TypeChangeUse use = TypeChangeUse::Ordered,
                                    std::uint64_t kept_variables = UnknownKeptVariables,
                                    const QuadIdRange* known_ids = nullptr, bool short_as_sparse_form = false);
// Every Binary variable q replaced by (s + 1) / 2 over its Ising partner s (`short_as_sparse_form`
// as for IsingToBinaryImpl).
PolyValRefVariant BinaryToIsingImpl(const PolyValRefVariant& poly, VariableTypeImages& partners, ImageTable& images,
                                    TypeChangeUse use = TypeChangeUse::Ordered,
                                    std::uint64_t kept_variables = UnknownKeptVariables,
                                    const QuadIdRange* known_ids = nullptr, bool short_as_sparse_form = false);

}  // namespace libvek::detail
