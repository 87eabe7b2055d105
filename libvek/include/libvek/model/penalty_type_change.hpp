// The Binary/Ising change of a model's short polynomials: its constraints' penalties and left
// sides, hundreds or thousands of them of a few dozen to a few thousand terms each, which the
// quadratic change of a whole polynomial leaves to the term walk. One PenaltyTypeChange serves a
// whole stage: its table by id is made once, and each polynomial then costs its own terms. The
// partners are found or made in the stage's order on the calling thread, one pass over each
// polynomial's ids, and the polynomials are then changed on the worker pool. Its tables by id
// cover the ids the taken polynomials use, not the whole allocator, which every conversion makes
// longer with the partners it leaves there: a model converted again and again costs the same each
// time. A penalty that is the square of a short equality may come as its left side and plan
// instead of a polynomial: its terms are written into one flat array of the stage, in the order
// and with the coefficients of the term map they stand for, and read from there.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "libvek/constraint/penalty.hpp"
#include "libvek/model/image_table.hpp"
#include "libvek/model/variable_type_change.hpp"
#include "libvek/model/zero_slots.hpp"
#include "libvek/poly/poly.hpp"
#include "libvek/poly/variable_allocator.hpp"
#include "libvek/runtime/mi_allocator.hpp"

namespace libvek::detail {

class PenaltyTypeChange {
public:
    // Every variable of type `from` replaced by its partner of the other type, over `allocator`.
    // With `Renumbered` use, the results go only to the renumbering, which keeps at most
    // `kept_variables` variables (as for ChangeType); with `every_variable` too, the polynomials
    // given to Takes are all those of the model that have variables, so that when Takes accepts
    // each of them the renumbering keeps no more than their ids.
    PenaltyTypeChange(VariableType from, std::shared_ptr<VariableAllocator> allocator,
                      TypeChangeUse use = TypeChangeUse::Ordered, std::uint64_t kept_variables = UnknownKeptVariables,
                      bool every_variable = false);

    // Whether the change takes each polynomial: one of fewer than SparseTermCap terms of degree at
    // most 2 whose every variable has type `from` (the walk is what the change of such a
    // polynomial comes to, since the quadratic change takes none of that size and the
    // high-degree change none of degree 2). Read on the worker pool, before anything of the stage
    // runs; the answer depends on nothing that the stage changes. With `leave_first`, the first
    // polynomial is left to the stage's other change.
    // `squares`, when given, has one entry per polynomial: one with a left side stands for the
    // polynomial (whose place in `polys` holds anything), the square's terms read from what
    // WriteShortBinarySquare writes (the square must be one it accepts, its left side over Binary
    // variables alone), written here on the pool, with no term map made.
    // The polynomials, left sides and squares must stay alive and unchanged until Build.
    struct SquareSource {
        const Poly* left = nullptr;
        const SquarePenalty* square = nullptr;
    };
    std::vector<std::uint8_t> Takes(std::span<const Poly* const> polys, bool leave_first = false,
                                    std::span<const SquareSource> squares = {});
    // For the k-th polynomial given to Takes, which Takes accepted, in the stage's order: the ids
    // its terms need a partner for are listed, in the order the walk first needs them, and it is
    // listed for Build.
    void Plan(std::size_t k);
    // The partners that the polynomials planned since the last call need, found or made, and their
    // images recorded, all at once and as the walk makes them one polynomial after another. Called
    // before anything else of the stage makes variables or images, and before Build.
    void FinishPlans(VariableTypeImages& partners, ImageTable& images);
    // The walk's result for every polynomial planned since the last Build, in the order planned
    // (the same terms, order and coefficients), made on the worker pool: the partners are known,
    // so each polynomial is changed on its own. With `Renumbered` use, a result that the
    // renumbering turns into the sparse form whatever its order is made as the sparse form of
    // the same terms and coefficients.
    std::vector<Poly> Build();
    // The terms of the polynomials planned since the last Build.
    std::uint64_t PlannedTerms() const noexcept { return planned_terms_; }

    // The partners that the stage made, ids [first, first + count).
    struct MadePartners {
        IndexType first = 0;
        std::uint64_t count = 0;
    };
    // Set once Build has written its results with the ids that the renumbering gives them, each
    // partner's id less `first`, over the same allocator: the renumbering then keeps exactly
    // these partners, in this order, and only moves the results onto its allocator. Build does so
    // where nothing else decides what the renumbering keeps: the results go to it alone
    // (Renumbered), they are every polynomial of the model with variables (`every_variable`, and
    // Takes accepted each one), planned in one batch; every id they use got a partner made here,
    // and every partner keeps a linear term in some result. Each result is then a term map
    // whichever ids it has, since each holds fewer terms than a builder over `count` variables
    // takes the sparse form for.
    const std::optional<MadePartners>& RenamedPartners() const noexcept { return renamed_; }

private:
    // A term of the merged result: `key` is the partner of a linear term, the packed pair of a
    // product; `owner` tells the constant (ConstantOwner), a linear term (its id less the table's
    // first) or a product (NoOwner), so that an erasure can move the last term into its place as
    // the term map does.
    struct MergedTerm {
        std::uint64_t key;
        double value;
        std::uint32_t owner;
    };
    static constexpr std::uint32_t NoOwner = 0xffffffffu;
    static constexpr std::uint32_t ConstantOwner = NoOwner - 1;

    // The terms the change reads of a polynomial: its own, or the square terms written for it.
    struct Terms {
        const Poly* poly = nullptr;
        const SquareTerm* square = nullptr;  // where poly is null
        std::uint64_t count = 0;

        std::uint64_t size() const noexcept { return poly != nullptr ? poly->size() : count; }
    };
    Terms TermsOf(std::size_t k) const noexcept;

    // A polynomial Plan took: the variable count before its partners were made (which the walk's
    // builder takes) and whether it made any, both known once FinishPlans ran, and the terms the
    // walk adds to its builder.
    struct Planned {
        Terms terms;
        IndexType variable_count;
        bool made_here;
        std::uint64_t expanded;
        // The ids its terms hold, counted once per term they are in, and its products.
        std::uint64_t ids_met;
        std::uint64_t pairs;
    };

    // The ids a polynomial uses lie in [low, high]; low > high when it uses none.
    struct IdRange {
        IndexType low = std::numeric_limits<IndexType>::max();
        IndexType high = 0;

        bool empty() const noexcept { return low > high; }
        std::size_t size() const noexcept { return empty() ? 0 : std::size_t{high} - low + 1; }
        void Join(const IdRange& other) noexcept {
            low = std::min(low, other.low);
            high = std::max(high, other.high);
        }
    };

    // What the reading of one polynomial's ids writes; one per task.
    struct Scratch {
        explicit Scratch(const IdRange& ids) : first(ids.empty() ? 0 : ids.low), slot_of(ids.size()) {}
        // 1 + the slot of an id the polynomial being read uses, 0 for any other id of the
        // table's range.
        std::uint32_t& Slot(IndexType id) noexcept { return slot_of[id - first]; }
        std::uint32_t Slot(IndexType id) const noexcept { return slot_of[id - first]; }

        IndexType first;    // the id of slot_of[0]
        ZeroSlots slot_of;  // by id less first, over the range the table was made for
        std::vector<IndexType> listed;    // by slot: the ids in the order the terms first need them
        std::uint64_t expanded = 0;       // the terms the walk adds to its builder
    };

    // What the change of one polynomial writes; one per task. Its tables by id span the ids of
    // every taken polynomial, and hold zeros again once a polynomial is changed.
    struct BuildScratch {
        explicit BuildScratch(const IdRange& ids) : first(ids.empty() ? 0 : ids.low), at(ids.size()) {}

        IndexType first;   // the id of at[0]
        ZeroSlots at;      // by id less first: 1 + the place of its linear term in merged, 0 while none
        std::uint32_t constant_at = 0;  // the same for the constant
        MiPodVector<MergedTerm> merged;
        std::vector<std::uint64_t> keys;  // the walk's packed terms, for a sparse result
        std::vector<double> values;
    };

    // The range of p's ids, or none when p has a term of degree above 2, a product of an id by
    // itself or an id at or above covered_.
    std::optional<IdRange> RangeOf(const Terms& p) const;
    bool ListIds(const Terms& p, Scratch& scratch) const;
    std::uint32_t& PartnerSlot(IndexType id) noexcept { return partner_of_[id - ids_.low]; }
    std::uint32_t PartnerSlot(IndexType id) const noexcept { return partner_of_[id - ids_.low]; }
    // The partner of an id of a planned polynomial.
    IndexType PartnerOf(IndexType id) const noexcept { return partner_of_[id - ids_.low] - 1; }
    static void ForgetIds(Scratch& scratch);
    // Whether the walk's builder keeps the sparse form for the result.
    static bool BuildsSparse(const Planned& planned) noexcept;
    // Whether Build can write the results with the renumbering's ids (RenamedPartners).
    bool WritesRenumberedIds() const;
    // `renamed_from`: the result's partners are written less it (0: their own ids). `linear_lost`
    // is set when a linear term of a partner is skipped or erased, so that the partner may not
    // be in the result.
    Poly Change(const Planned& planned, BuildScratch& scratch, std::uint64_t renumbered_variables,
                IndexType renamed_from, bool& linear_lost) const;
    Poly BuildSparse(const Planned& planned, BuildScratch& scratch) const;
    Poly BuildTermMap(const Planned& planned, BuildScratch& scratch, std::uint64_t renumbered_variables,
                      IndexType renamed_from, bool& linear_lost) const;

    VariableType from_;
    std::shared_ptr<VariableAllocator> allocator_;
    TypeChangeUse use_;
    std::uint64_t kept_variables_;
    bool every_variable_;
    // Whether Takes accepted every polynomial it was given.
    bool takes_all_ = false;
    // The factor of a term of k replaced variables for a subset of p of them: factors_[k][p].
    double factors_[3][3] = {};
    // The ids below it have type `from` (the allocator's uniform prefix, when of that type).
    std::size_t from_prefix_ = 0;
    // The allocator's size when the stage began.
    std::size_t covered_ = 0;
    // The ids of every polynomial Takes accepted.
    IdRange ids_;
    // By id less ids_.low, over ids_: 1 + the partner that Plan found or made for it, 0 for an id
    // no planned polynomial met yet.
    ZeroSlots partner_of_;
    // What Takes was given, and the square terms it wrote: by polynomial, where its terms begin
    // in square_terms_ and how many there are (none for a polynomial read as it is).
    std::span<const Poly* const> polys_;
    std::vector<SquareTerm> square_terms_;
    std::vector<std::uint64_t> square_begin_;
    std::vector<std::uint32_t> square_count_;
    std::vector<Planned> planned_;
    std::uint64_t planned_terms_ = 0;
    // The mark of an id listed in needed_ whose partner FinishPlans has not found yet.
    static constexpr std::uint32_t Listed = std::numeric_limits<std::uint32_t>::max();
    // The ids that need a partner, in the order met by the polynomials planned since the last
    // FinishPlans (each once), the end in needed_ of each such polynomial's ids, and the partners
    // FinishPlans gave them.
    std::vector<IndexType> needed_;
    std::vector<std::size_t> needed_ends_;
    std::vector<IndexType> found_;
    // The ids of needed_ without an image yet, and their partners.
    std::vector<IndexType> appended_;
    std::vector<IndexType> appended_partners_;
    // The polynomials Takes accepted; whether Build has run.
    std::size_t taken_ = 0;
    bool built_ = false;
    // The allocator's size when the first polynomial was planned, and the ids Plan listed since.
    IndexType first_planned_count_ = 0;
    std::uint64_t needed_total_ = 0;
    std::optional<MadePartners> renamed_;
};

}  // namespace libvek::detail
