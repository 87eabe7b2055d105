// The Binary/Ising change of a model's short polynomials: its constraints' penalties and left
// sides, hundreds or thousands of them of a few dozen to a few thousand terms each, which the
// quadratic change of a whole polynomial leaves to the term walk. One PenaltyTypeChange serves a
// whole stage: its table by id is made once, and each polynomial then costs its own terms.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "libvek/model/image_table.hpp"
#include "libvek/model/variable_type_change.hpp"
#include "libvek/model/zero_slots.hpp"
#include "libvek/poly/poly.hpp"
#include "libvek/poly/variable_allocator.hpp"

namespace libvek::detail {

class PenaltyTypeChange {
public:
    // Every variable of type `from` replaced by its partner of the other type, over `allocator`.
    PenaltyTypeChange(VariableType from, std::shared_ptr<VariableAllocator> allocator);

    // The term walk's result for p (the same terms, order and coefficients, the same partners made
    // in the same order and the same images recorded), or nothing, with nothing changed, where p
    // is not a polynomial of fewer than SparseTermCap terms of degree at most 2 whose every
    // variable has type `from`. The walk is what the change of such a polynomial comes to, since
    // the quadratic change takes none of that size and the high-degree change none of degree 2.
    std::optional<Poly> Change(const Poly& p, VariableTypeImages& partners, ImageTable& images);

private:
    // A term of the merged result: `key` is the partner of a linear term, the packed pair of a
    // product; `owner` tells the constant (0), a linear term (its slot + 1) or a product
    // (NoOwner), so that an erasure can move the last term into its place as the term map does.
    struct MergedTerm {
        std::uint64_t key;
        double value;
        std::uint32_t owner;
    };
    static constexpr std::uint32_t NoOwner = 0xffffffffu;

    bool ListIds(const Poly& p);
    void ForgetIds();
    Poly BuildSparse(const Poly& p, IndexType variable_count);
    Poly BuildTermMap(const Poly& p);
    void Merge(std::uint32_t owner, std::uint64_t key, double c);

    VariableType from_;
    std::shared_ptr<VariableAllocator> allocator_;
    // The factor of a term of k replaced variables for a subset of p of them: factors_[k][p].
    double factors_[3][3] = {};
    // By id, below the allocator's size when the stage began (made on first use): 1 + the slot
    // of an id the polynomial being changed uses, 0 for any other id.
    ZeroSlots slot_of_;
    // The ids below it have type `from` (the allocator's uniform prefix, when of that type).
    std::size_t from_prefix_ = 0;
    std::vector<IndexType> listed_;    // by slot: the ids in the order the terms first need them
    std::vector<IndexType> partner_;   // by slot
    std::uint64_t expanded_ = 0;       // the terms the walk adds to its builder
    std::vector<std::uint32_t> at_;    // by owner: 1 + its place in merged_, 0 while it has none
    std::vector<MergedTerm> merged_;
    std::vector<std::uint64_t> keys_;  // the walk's packed terms, for a sparse result
    std::vector<double> values_;
};

}  // namespace libvek::detail
