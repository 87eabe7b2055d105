// The Binary/Ising change of short polynomials, term for term what the walk of ChangeType makes:
// the walk rewrites a term of k replaced variables into its 2^k subsets over their partners
// (subset masks in ascending order, partners made as a term first needs them) and adds each to a
// PolyBuilder. Here the terms are read twice instead: once for the ids they need, in order, and
// once to add their subsets, either as the builder's packed terms (when it would build the sparse
// form) or by the term map's merge rule through a place per id, with no hash or Symbols per term.
// The first read runs on the calling thread in the stage's order, polynomial after polynomial
// (Plan), listing the ids that need partners; the partners and images of a run of such
// polynomials are then found or made together, in the walk's order (FinishPlans); the second
// read, which reads each id's partner from the table FinishPlans filled, runs on the pool
// (Build). The tables by id span the ids of the polynomials taken, found by Takes.
#include "libvek/model/penalty_type_change.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cassert>
#include <cmath>
#include <span>
#include <utility>

#include "libvek/model/high_degree_type_change.hpp"
#include "libvek/poly/poly_builder.hpp"
#include "libvek/poly/quad_csr.hpp"
#include "libvek/runtime/logging.hpp"
#include "libvek/runtime/parallel_for.hpp"
#include "libvek/runtime/work_balance.hpp"

// The per-term steps of the changes, inlined into their loops: a call each costs as much as the step.
#define LIBVEK_ALWAYS_INLINE __attribute__((always_inline))

namespace libvek::detail {

PenaltyTypeChange::PenaltyTypeChange(VariableType from, std::shared_ptr<VariableAllocator> allocator,
                                     TypeChangeUse use, std::uint64_t kept_variables, bool every_variable)
    : from_(from),
      allocator_(std::move(allocator)),
      use_(use),
      kept_variables_(kept_variables),
      every_variable_(every_variable) {
    // The walk's coefficients: from Ising c * 2^p * (-1)^(k-p), from Binary c / 2^k; each factor is
    // a power of two or its negative, so c times it is the walk's product bit for bit.
    for (std::uint32_t k = 0; k < 3; ++k) {
        for (std::uint32_t p = 0; p <= k; ++p) {
            const double power = static_cast<double>(std::uint64_t{1} << (from_ == VariableType::Ising ? p : k));
            factors_[k][p] = from_ == VariableType::Ising ? ((k - p) % 2 == 1 ? -power : power) : 1.0 / power;
        }
    }
}

namespace {

// Calls f(ids, coefficient) on the terms of p in storage order, a key's ids ascending. A sparse
// form's are read off its rows, with no Symbols made for them.
template <class F>
void ForEachKey(const Poly& p, F&& f) {
    if (!p.sparse_form) {
        for (const auto& [key, c] : p.terms) f(std::span<const IndexType>(key.data(), key.size()), c);
        return;
    }
    const QuadCsr& form = *p.sparse_form;
    const IndexType none = form.no_variable;
    form.ForEachEntry([&](IndexType r, IndexType c, double x) {
        IndexType pair[2] = {std::min(r, c), std::max(r, c)};
        const std::size_t n = r != none ? 2 : c != none ? 1 : 0;
        if (n == 1) pair[0] = c;
        f(std::span<const IndexType>(pair, n), x);
    });
}

// The same for the terms a change reads: a polynomial's, or square terms in the order written.
template <class Terms, class F>
void ForEachKey(const Terms& terms, F&& f) {
    if (terms.poly != nullptr) {
        ForEachKey(*terms.poly, f);
        return;
    }
    for (const SquareTerm& term : std::span<const SquareTerm>(terms.square, terms.count))
        f(std::span<const IndexType>(term.ids, term.size), term.value);
}

// Calls f(ids) on the keys of p in storage order until it returns false; whether none did.
template <class F>
bool EveryKey(const Poly& p, F&& f) {
    if (p.sparse_form) {
        bool every = true;
        ForEachKey(p, [&](std::span<const IndexType> key, double) { every = every && f(key); });
        return every;
    }
    for (const auto& [key, c] : p.terms)
        if (!f(std::span<const IndexType>(key.data(), key.size()))) return false;
    return true;
}
template <class Terms, class F>
bool EveryKey(const Terms& terms, F&& f) {
    if (terms.poly != nullptr) return EveryKey(*terms.poly, f);
    for (const SquareTerm& term : std::span<const SquareTerm>(terms.square, terms.count))
        if (!f(std::span<const IndexType>(term.ids, term.size))) return false;
    return true;
}

// Whether the short change takes `key` (at most two ids, distinct, each below `covered`) and
// on_id(id) takes each of its ids in order.
template <class F>
bool TakesKeyIds(std::span<const IndexType> key, std::size_t covered, F&& on_id) {
    const std::size_t n = key.size();
    if (n > 2 || (n == 2 && key[0] == key[1])) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (key[i] >= covered || !on_id(key[i])) return false;
    return true;
}

// The sparse form over V variables of terms whose keys all differ and whose values all lie
// outside the zero band (nothing to sum, nothing to drop): BuildQuadCsr's form of them, laid out
// by two stable counting passes over the range of their ids, by column and then by row, which
// leave each row's columns ascending. Nothing when that range is much wider than the terms.
std::optional<QuadCsr> FormOfDistinctTerms(std::span<const std::uint64_t> keys, std::span<const double> values,
                                           IndexType V) {
    const std::size_t n = keys.size();
    auto row_of = [](std::uint64_t key) { return static_cast<IndexType>(key >> 32); };
    auto column_of = [](std::uint64_t key) { return static_cast<IndexType>(key); };
    IndexType low = V;
    for (const std::uint64_t key : keys) low = std::min({low, row_of(key), column_of(key)});
    const std::size_t width = std::size_t{V} - low + 1;
    if (width > 4 * n + 64) return std::nullopt;
    // starts[id - low]: the first place of the id's terms, once the counts are summed.
    std::vector<std::uint32_t> starts(width + 1, 0);
    auto place_by = [&](auto&& id_of) {
        std::fill(starts.begin(), starts.end(), 0);
        for (const std::uint64_t key : keys) ++starts[id_of(key) - low + 1];
        for (std::size_t k = 0; k < width; ++k) starts[k + 1] += starts[k];
    };
    place_by(column_of);
    std::vector<std::uint32_t> by_column(n);
    for (std::size_t k = 0; k < n; ++k) by_column[starts[column_of(keys[k]) - low]++] = static_cast<std::uint32_t>(k);
    place_by(row_of);
    QuadCsr form;
    form.no_variable = V;
    // A row for each id with terms at most, and the no-variable row: no growth by doublings.
    const std::size_t most_rows = std::min(width - 1, n) + 1;
    form.row_variables.reserve(most_rows);
    form.row_offsets.reserve(most_rows + 1);
    for (std::size_t k = 0; k + 1 < width; ++k) {
        if (starts[k + 1] == starts[k]) continue;
        form.row_variables.push_back(low + static_cast<IndexType>(k));
        form.row_offsets.push_back(starts[k]);
    }
    // The no-variable row comes last, with or without entries.
    form.row_variables.push_back(V);
    form.row_offsets.push_back(starts[width - 1]);
    form.row_offsets.push_back(n);
    form.column_variables.resize(n);
    form.values.resize(n);
    for (const std::uint32_t k : by_column) {
        const std::uint32_t place = starts[row_of(keys[k]) - low]++;
        form.column_variables[place] = column_of(keys[k]);
        form.values[place] = values[k];
    }
    return form;
}

}  // namespace

PenaltyTypeChange::Terms PenaltyTypeChange::TermsOf(std::size_t k) const noexcept {
    if (square_count_.empty() || square_begin_[k] == square_begin_[k + 1]) return Terms{polys_[k]};
    return Terms{nullptr, square_terms_.data() + square_begin_[k], square_count_[k]};
}

std::optional<PenaltyTypeChange::IdRange> PenaltyTypeChange::RangeOf(const Terms& p) const {
    IdRange range;
    auto read = [&](std::span<const IndexType> key) {
        return TakesKeyIds(key, covered_, [&](IndexType id) {
            range.low = std::min(range.low, id);
            range.high = std::max(range.high, id);
            return true;
        });
    };
    if (!EveryKey(p, read)) return std::nullopt;
    return range;
}

bool PenaltyTypeChange::ListIds(const Terms& p, Scratch& scratch) const {
    const VariableAllocator& allocator = *allocator_;
    const std::size_t covered = covered_;
    std::vector<IndexType>& listed = scratch.listed;
    listed.clear();
    // At most two ids a term, and no more than the table holds: grown once, not by doublings.
    listed.reserve(std::min<std::size_t>(scratch.slot_of.size(), 2 * p.size()));
    scratch.expanded = 0;
    auto list = [&](std::span<const IndexType> key) {
        const bool takes = TakesKeyIds(key, covered, [&](IndexType id) {
            std::uint32_t& slot = scratch.Slot(id);
            if (slot != 0) return true;
            if (id >= from_prefix_ && allocator.records[id].type != from_) return false;
            listed.push_back(id);
            slot = static_cast<std::uint32_t>(listed.size());
            return true;
        });
        if (takes) scratch.expanded += std::uint64_t{1} << key.size();
        return takes;
    };
    return EveryKey(p, list);
}

void PenaltyTypeChange::ForgetIds(Scratch& scratch) {
    for (const IndexType id : scratch.listed) scratch.Slot(id) = 0;
}

std::vector<std::uint8_t> PenaltyTypeChange::Takes(std::span<const Poly* const> polys, bool leave_first,
                                                    std::span<const SquareSource> squares) {
    std::vector<std::uint8_t> takes(polys.size(), 0);
    // The walk's builder traces its choices; a traced run takes the walk.
    if (!allocator_ || PolyTraceEnabled()) return takes;
    const VariableAllocator& allocator = *allocator_;
    polys_ = polys;
    covered_ = allocator.records.size();
    // A model's own variables of one type come first: their records need no reading.
    if (!allocator.records.empty() && allocator.records[0].type == from_) from_prefix_ = allocator.UniformPrefix();
    // Room for each square's terms, written below with the reading of its range.
    const bool any_square = !squares.empty();
    if (any_square) {
        square_begin_.resize(polys.size() + 1);
        square_count_.assign(polys.size(), 0);
        std::uint64_t room = 0;
        for (std::size_t k = 0; k < polys.size(); ++k) {
            square_begin_[k] = room;
            if (squares[k].left) room += ShortBinarySquareRoom(*squares[k].left);
        }
        square_begin_[polys.size()] = room;
        square_terms_.resize(room);
    }
    auto is_square = [&](std::size_t k) { return any_square && squares[k].left != nullptr; };
    auto short_enough = [&](std::size_t k) {
        if (k == 0 && leave_first) return false;
        if (is_square(k)) return squares[k].left->allocator == allocator_;
        const Poly& p = *polys[k];
        return p.allocator == allocator_ && p.size() < SparseTermCap;
    };
    auto size_of = [&](std::size_t k) -> std::uint64_t {
        return is_square(k) ? square_begin_[k + 1] - square_begin_[k] : polys[k]->size();
    };
    std::vector<std::uint64_t> work(polys.size() + 1, 0);
    for (std::size_t k = 0; k < polys.size(); ++k) work[k + 1] = work[k] + (short_enough(k) ? size_of(k) : 0) + 1;
    // A polynomial of the right shape whose ids all lie in the prefix is taken at once; one with
    // an id past it has its ids' records read, each id once, through a table over the ranges of
    // the task's polynomials of that kind.
    constexpr std::uint8_t RecordsUnread = 2;
    std::vector<IdRange> ranges(polys.size());
    ParallelForByWork(work, StandardChunkCount(work.back()), [&](std::size_t first, std::size_t last) {
        IdRange unread;
        for (std::size_t k = first; k < last; ++k) {
            if (!short_enough(k)) continue;
            if (is_square(k)) {
                square_count_[k] = static_cast<std::uint32_t>(
                    WriteShortBinarySquare(*squares[k].left, *squares[k].square, square_terms_.data() + square_begin_[k]));
            }
            const std::optional<IdRange> range = RangeOf(TermsOf(k));
            if (!range) continue;
            ranges[k] = *range;
            if (range->empty() || range->high < from_prefix_) {
                takes[k] = 1;
            } else {
                takes[k] = RecordsUnread;
                unread.Join(*range);
            }
        }
        if (unread.empty()) return;
        Scratch scratch(unread);
        for (std::size_t k = first; k < last; ++k) {
            if (takes[k] != RecordsUnread) continue;
            takes[k] = ListIds(TermsOf(k), scratch);
            ForgetIds(scratch);
        }
    });
    for (std::size_t k = 0; k < polys.size(); ++k)
        if (takes[k]) ids_.Join(ranges[k]);
    std::uint64_t taken_terms = 0;
    taken_ = 0;
    for (std::size_t k = 0; k < polys.size(); ++k) {
        if (!takes[k]) continue;
        ++taken_;
        taken_terms += TermsOf(k).size();
    }
    takes_all_ = taken_ == takes.size();
    partner_of_ = ZeroSlots(ids_.size());
    // A stage lists each id once, and a term holds at most two: the lists of the plans are made
    // once at that size, not grown by doublings polynomial after polynomial.
    const auto most_ids = static_cast<std::size_t>(std::min<std::uint64_t>(ids_.size(), 2 * taken_terms));
    needed_.reserve(most_ids);
    found_.reserve(most_ids);
    planned_.reserve(taken_);
    needed_ends_.reserve(taken_);
    return takes;
}

void PenaltyTypeChange::Plan(std::size_t k) {
    const Terms p = TermsOf(k);
    // The ids in the order the terms first need them, but for those a polynomial planned before
    // met: those have their partner and their image (the walk writes the same image again in its
    // place). A listed id holds the mark until its partner is known.
    if (!built_ && planned_.empty()) first_planned_count_ = static_cast<IndexType>(allocator_->records.size());
    const std::size_t needed_before = needed_.size();
    std::uint64_t expanded = 0;
    std::uint64_t ids_met = 0;
    std::uint64_t pairs = 0;
    ForEachKey(p, [&](std::span<const IndexType> key, double) {
        expanded += std::uint64_t{1} << key.size();
        ids_met += key.size();
        pairs += key.size() == 2;
        for (const IndexType id : key) {
            std::uint32_t& partner = PartnerSlot(id);
            if (partner != 0) continue;
            partner = Listed;
            needed_.push_back(id);
        }
    });
    planned_.push_back({p, 0, false, expanded, ids_met, pairs});
    needed_ends_.push_back(needed_.size());
    planned_terms_ += p.size();
    needed_total_ += needed_.size() - needed_before;
}

bool PenaltyTypeChange::BuildsSparse(const Planned& planned) noexcept {
    // The builder keeps the sparse form while every key fits its variable count (no partner made
    // here) and it holds enough terms for that count.
    const std::uint64_t V = planned.variable_count;
    return V >= 1 && V <= MaxSparseVariables && !planned.made_here && planned.expanded >= MinSparseTerms(V);
}

bool PenaltyTypeChange::WritesRenumberedIds() const {
    if (use_ != TypeChangeUse::Renumbered || !every_variable_ || !takes_all_ || built_ || planned_.size() != taken_)
        return false;
    // Each listed id made its own partner: the partners are a run in the order listed.
    const std::uint64_t made = allocator_->records.size() - first_planned_count_;
    if (made == 0 || made != needed_total_) return false;
    for (const Planned& planned : planned_) {
        if (BuildsSparse(planned)) return false;
        // A result holds at most the constant, a linear term per id and the products.
        const std::uint64_t most = 1 + std::min(made, planned.ids_met) + planned.pairs;
        if (made <= MaxSparseVariables && most >= MinSparseTerms(made)) return false;
    }
    return true;
}

void PenaltyTypeChange::FinishPlans(VariableTypeImages& partners, ImageTable& images) {
    if (needed_ends_.empty()) return;
    VariableAllocator& allocator = *allocator_;
    const auto first_partner = static_cast<IndexType>(allocator.records.size());
    const bool to_ising = from_ == VariableType::Binary;
    std::vector<IndexType>& found = found_;
    found.resize(needed_.size());
    if (!needed_.empty()) {
        // Found or made together, and their images recorded together, as one at a time in the
        // order listed would make them: the run's ids are all different, and a partner made
        // for one polynomial is the next variable after those made for the polynomials before.
        partners.WritePendingPairs();
        const VariableType to = to_ising ? VariableType::Ising : VariableType::Binary;
        const std::size_t n = needed_.size();
        const bool runs_up = KeysRunUpByOne(needed_);
        if (runs_up && !partners.MayHavePartnerIn(needed_[0], needed_[0] + static_cast<IndexType>(n))) {
            // Ids that run up by one, none with a partner yet (a model's first change of its own
            // variables): each makes the next variable, as FindOrMakePartners makes them, and the
            // pairs are held by their rule until a change reads them.
            [[maybe_unused]] const IndexType appended = allocator.AppendVariables(to, n);
            assert(appended == first_partner);
            partners.AddRunPairsLater(needed_[0], n, first_partner, to);
            std::uint32_t* const slot = &PartnerSlot(needed_[0]);
            for (std::size_t k = 0; k < n; ++k) {
                found[k] = first_partner + static_cast<IndexType>(k);
                slot[k] = found[k] + 1;
            }
        } else {
            FindOrMakePartners(needed_, to, partners, allocator, found);
            for (std::size_t k = 0; k < n; ++k) PartnerSlot(needed_[k]) = found[k] + 1;
        }
        // An id that the stage met before (in the objective, say) holds its image already: the
        // walk writes the same image again in its place, which changes nothing where the entry
        // holds it. The others are appended in order, as the walk appends them.
        const double factor = to_ising ? 0.5 : 2.0;
        const double constant = to_ising ? 0.5 : -1.0;
        const std::array<double, 2> coefficients{factor, constant};
        auto holds_image = [&](std::size_t at, IndexType partner) {
            if (!images.IsLinearAt(at) || images.TermCountAt(at) != 2 || images.AllocatorAt(at) != allocator_)
                return false;
            const ImageTable::LinearIds ids = images.LinearIdsAt(at);
            const std::span<const double> held = images.LinearCoefficientsAt(at);
            return ids[0] == partner && ids[1] == ImageTable::ConstantTerm &&
                   std::bit_cast<std::uint64_t>(held[0]) == std::bit_cast<std::uint64_t>(factor) &&
                   std::bit_cast<std::uint64_t>(held[1]) == std::bit_cast<std::uint64_t>(constant);
        };
        // Ids that run up by one and made their partners here, in order (a model's first change
        // of its own variables) had no image in this stage: their images are held as a run by
        // their rule, with nothing written or indexed per id.
        const bool made_run = allocator.records.size() - first_partner == n && runs_up;
        if (!made_run || !images.AppendCompactRun(needed_[0], n, first_partner, allocator_, coefficients)) {
            std::vector<IndexType>& appended = appended_;
            std::vector<IndexType>& appended_partners = appended_partners_;
            appended.clear();
            appended_partners.clear();
            appended.reserve(n);
            appended_partners.reserve(n);
            for (std::size_t k = 0; k < needed_.size(); ++k) {
                const std::optional<std::size_t> at = images.Position(needed_[k]);
                if (!at) {
                    appended.push_back(needed_[k]);
                    appended_partners.push_back(found[k]);
                } else if (!holds_image(*at, found[k])) {
                    const std::array<IndexType, 2> ids{found[k], ImageTable::ConstantTerm};
                    images.InsertOrAssignLinear(needed_[k], allocator_, ids, coefficients);
                }
            }
            constexpr std::size_t ImageTerms = 2;
            images.AppendLinearImages(appended, ImageTerms, allocator_, [&](std::size_t k, IndexType* ids, double* written) {
                ids[0] = appended_partners[k];
                written[0] = factor;
                ids[1] = ImageTable::ConstantTerm;
                written[1] = constant;
            });
        }
    }
    // The walk's builder of each polynomial takes the variable count before that polynomial's
    // partners are made: the count before the run and the partners made for those before it.
    IndexType variable_count = first_partner;
    std::size_t begin = 0;
    Planned* run = planned_.data() + (planned_.size() - needed_ends_.size());
    for (std::size_t j = 0; j < needed_ends_.size(); ++j) {
        IndexType made = 0;
        for (std::size_t k = begin; k < needed_ends_[j]; ++k) made += found[k] >= first_partner;
        run[j].variable_count = variable_count;
        run[j].made_here = made != 0;
        variable_count += made;
        begin = needed_ends_[j];
    }
    needed_.clear();
    needed_ends_.clear();
}

std::vector<Poly> PenaltyTypeChange::Build() {
    assert(needed_ends_.empty());
    std::vector<Poly> changed(planned_.size());
    if (planned_.empty()) return changed;
    std::vector<std::uint64_t> work(planned_.size() + 1, 0);
    for (std::size_t k = 0; k < planned_.size(); ++k) work[k + 1] = work[k] + planned_[k].terms.size() + 1;
    // The most variables the renumbering keeps, when only it reads the results: no more than the
    // caller counted, nor than the allocator holds with every partner made, nor, when the change
    // takes every polynomial with variables, than their ids (each replaced by one partner); 0
    // when other stages read the results.
    std::uint64_t renumbered_variables = 0;
    if (use_ == TypeChangeUse::Renumbered) {
        renumbered_variables = std::min<std::uint64_t>(allocator_->records.size(), kept_variables_);
        if (every_variable_ && takes_all_) renumbered_variables = std::min<std::uint64_t>(renumbered_variables, ids_.size());
    }
    // Each task places a polynomial's terms through a table of its own, whose untouched pages
    // cost nothing.
    std::atomic<bool> linear_lost{false};
    auto build = [&](IndexType renamed_from) {
        ParallelForByWork(work, StandardChunkCount(work.back()), [&](std::size_t first, std::size_t last) {
            BuildScratch scratch(ids_);
            bool lost = false;
            for (std::size_t k = first; k < last; ++k)
                changed[k] = Change(planned_[k], scratch, renumbered_variables, renamed_from, lost);
            if (lost) linear_lost.store(true, std::memory_order_relaxed);
        });
    };
    const bool renamed = WritesRenumberedIds();
    build(renamed ? first_planned_count_ : 0);
    if (renamed) {
        // A partner whose linear terms are all gone may be in no result, and the renumbering
        // would then leave it out: the results are made again with the partners' own ids.
        if (linear_lost.load(std::memory_order_relaxed)) {
            build(0);
        } else {
            renamed_ = MadePartners{first_planned_count_, needed_total_};
        }
    }
    built_ = true;
    planned_.clear();
    planned_terms_ = 0;
    return changed;
}

Poly PenaltyTypeChange::Change(const Planned& planned, BuildScratch& scratch, std::uint64_t renumbered_variables,
                               IndexType renamed_from, bool& linear_lost) const {
    return BuildsSparse(planned) ? BuildSparse(planned, scratch)
                                 : BuildTermMap(planned, scratch, renumbered_variables, renamed_from, linear_lost);
}

Poly PenaltyTypeChange::BuildSparse(const Planned& planned, BuildScratch& scratch) const {
    const IndexType V = planned.variable_count;
    scratch.keys.resize(planned.expanded);
    scratch.values.resize(planned.expanded);
    std::uint64_t* key = scratch.keys.data();
    double* value = scratch.values.data();
    const auto& f = factors_;
    auto add = [&](std::span<const IndexType> ids, double c) LIBVEK_ALWAYS_INLINE {
        switch (ids.size()) {
            case 0:
                *key++ = PackKey(V, V);
                *value++ = c;
                return;
            case 1: {
                const IndexType a = PartnerOf(ids[0]);
                *key++ = PackKey(V, V);
                *value++ = c * f[1][0];
                *key++ = PackKey(V, a);
                *value++ = c * f[1][1];
                return;
            }
            default: {
                const IndexType a = PartnerOf(ids[0]);
                const IndexType b = PartnerOf(ids[1]);
                *key++ = PackKey(V, V);
                *value++ = c * f[2][0];
                *key++ = PackKey(V, a);
                *value++ = c * f[2][1];
                *key++ = PackKey(V, b);
                *value++ = c * f[2][1];
                *key++ = PackKey(std::min(a, b), std::max(a, b));
                *value++ = c * f[2][2];
                return;
            }
        }
    };
    ForEachKey(planned.terms, add);
    const QuadTermBlock block{std::span<const std::uint64_t>(scratch.keys.data(), planned.expanded),
                              std::span<const double>(scratch.values.data(), planned.expanded)};
    Poly result;
    result.allocator = allocator_;
    result.sparse_form = std::make_shared<const QuadCsr>(BuildQuadCsr(std::span<const QuadTermBlock>(&block, 1), V));
    return result;
}

Poly PenaltyTypeChange::BuildTermMap(const Planned& planned, BuildScratch& scratch,
                                     std::uint64_t renumbered_variables, IndexType renamed_from,
                                     bool& linear_lost) const {
    MiPodVector<MergedTerm>& merged = scratch.merged;
    merged.clear();
    merged.reserve(planned.expanded);  // each term the walk adds makes at most one
    const IndexType first = scratch.first;
    // 1 + the place in merged of the term `owner` holds (a linear term's or the constant's).
    auto at_of = [&](std::uint32_t owner) -> std::uint32_t& {
        return owner == ConstantOwner ? scratch.constant_at : scratch.at[owner];
    };
    // The term map's merge of c into the term of `owner`: a coefficient in the zero band is
    // skipped, and a sum in the zero band erases the term, the last one moving into its place.
    auto merge = [&](std::uint32_t& at, std::uint32_t owner, std::uint64_t key, double c) LIBVEK_ALWAYS_INLINE {
        if (IsZeroCoefficient(c)) {
            linear_lost = linear_lost || owner != ConstantOwner;
            return;
        }
        if (at == 0) {
            merged.push_back({key, c, owner});
            at = static_cast<std::uint32_t>(merged.size());
            return;
        }
        const std::size_t place = at - 1;
        const double sum = merged[place].value + c;
        if (!IsZeroCoefficient(sum)) {
            merged[place].value = sum;
            return;
        }
        at = 0;
        linear_lost = linear_lost || owner != ConstantOwner;
        const std::size_t last = merged.size() - 1;
        if (place != last) {
            merged[place] = merged[last];
            if (merged[place].owner != NoOwner) at_of(merged[place].owner) = static_cast<std::uint32_t>(place + 1);
        }
        merged.resize(last);
    };
    const auto& f = factors_;
    const std::uint32_t* const partner = partner_of_.data();  // by id less first, as scratch.at
    // The walk's terms of each of p's: on_constant(value), on_linear(slot, partner key, value) and
    // on_product(packed key, value), in the order the walk adds them.
    auto walk = [&](auto&& on_constant, auto&& on_linear, auto&& on_product) LIBVEK_ALWAYS_INLINE {
        ForEachKey(planned.terms, [&](std::span<const IndexType> ids, double c) LIBVEK_ALWAYS_INLINE {
            switch (ids.size()) {
                case 0:
                    on_constant(c);
                    return;
                case 1: {
                    const std::uint32_t s = ids[0] - first;
                    on_constant(c * f[1][0]);
                    on_linear(s, partner[s] - 1 - renamed_from, c * f[1][1]);
                    return;
                }
                default: {
                    const std::uint32_t s = ids[0] - first;
                    const std::uint32_t t = ids[1] - first;
                    const IndexType a = partner[s] - 1 - renamed_from;
                    const IndexType b = partner[t] - 1 - renamed_from;
                    on_constant(c * f[2][0]);
                    on_linear(s, a, c * f[2][1]);
                    on_linear(t, b, c * f[2][1]);
                    on_product(PackKey(std::min(a, b), std::max(a, b)), c * f[2][2]);
                    return;
                }
            }
        });
    };
    // The common case first: plain running sums, each term written where it is first met, and the
    // least magnitude of every value added and every running sum kept. Where none of them lies in
    // the zero band, the merge above keeps to one branch throughout (nothing skipped, nothing
    // erased), so these are its terms, in its order, and its sums bit for bit (a NaN is never in
    // the band, and the least magnitude passes over it as the merge does). Otherwise the places
    // are forgotten and the terms merged again one value at a time.
    const bool plain = [&] {
        merged.resize(planned.expanded);
        MergedTerm* const out = merged.data();
        std::uint32_t* const at = scratch.at.size() != 0 ? &scratch.at[0] : nullptr;
        std::uint32_t written = 0;
        std::uint32_t constant_at = 0;
        double least = std::numeric_limits<double>::infinity();
        auto keep_least = [&](double v) LIBVEK_ALWAYS_INLINE {
            const double magnitude = std::fabs(v);
            least = magnitude < least ? magnitude : least;
        };
        auto add_constant = [&](double v) LIBVEK_ALWAYS_INLINE {
            keep_least(v);
            if (constant_at == 0) {
                out[written] = {0, v, ConstantOwner};
                constant_at = ++written;
                return;
            }
            double& sum = out[constant_at - 1].value;
            sum += v;
            keep_least(sum);
        };
        auto add_linear = [&](std::uint32_t s, IndexType key, double v) LIBVEK_ALWAYS_INLINE {
            keep_least(v);
            std::uint32_t& place = at[s];
            if (place == 0) {
                out[written] = {key, v, s};
                place = ++written;
                return;
            }
            double& sum = out[place - 1].value;
            sum += v;
            keep_least(sum);
        };
        auto add_product = [&](std::uint64_t key, double v) LIBVEK_ALWAYS_INLINE {
            keep_least(v);
            out[written++] = {key, v, NoOwner};
        };
        walk(add_constant, add_linear, add_product);
        scratch.constant_at = constant_at;
        merged.resize(written);
        // Twice the band's bound: a margin over the band's own rounding, which costs only the
        // exact merge.
        return least > 2 * ZeroTolerance;
    }();
    if (!plain) {
        for (const MergedTerm& term : merged)
            if (term.owner != NoOwner) at_of(term.owner) = 0;
        merged.clear();
        walk([&](double v) LIBVEK_ALWAYS_INLINE { merge(scratch.constant_at, ConstantOwner, 0, v); },
             [&](std::uint32_t s, IndexType key, double v) LIBVEK_ALWAYS_INLINE { merge(scratch.at[s], s, key, v); },
             // Distinct products of p have distinct products of partners: each is met once.
             [&](std::uint64_t key, double v) LIBVEK_ALWAYS_INLINE {
                 if (!IsZeroCoefficient(v)) merged.push_back({key, v, NoOwner});
             });
    }
    Poly result;
    result.allocator = allocator_;
    // The renumbering keeps at most renumbered_variables variables (at least one: a result of
    // MinSparseTerms terms holds more than the constant), and builds the sparse form from
    // MinSparseTerms of them on, which grows with the count: from MinSparseTerms(
    // renumbered_variables) terms it builds it whatever it keeps, and the order of the terms is
    // then the form's. The form's keys are those of the variables here.
    const std::uint64_t R = merged.size();
    // Renamed results are term maps (WritesRenumberedIds).
    if (renamed_from == 0 && renumbered_variables >= 1 && renumbered_variables <= MaxSparseVariables &&
        R >= MinSparseTerms(renumbered_variables)) {
        const auto V = static_cast<IndexType>(allocator_->records.size());
        scratch.keys.resize(R);
        scratch.values.resize(R);
        for (std::uint64_t k = 0; k < R; ++k) {
            const MergedTerm& term = merged[k];
            scratch.keys[k] = term.owner == ConstantOwner ? PackKey(V, V)
                              : term.owner == NoOwner     ? term.key
                                                          : PackKey(V, static_cast<IndexType>(term.key));
            scratch.values[k] = term.value;
            if (term.owner != NoOwner) at_of(term.owner) = 0;
        }
        const std::span<const std::uint64_t> keys(scratch.keys.data(), R);
        const std::span<const double> values(scratch.values.data(), R);
        std::optional<QuadCsr> form = FormOfDistinctTerms(keys, values, V);
        if (!form) {
            const QuadTermBlock block{keys, values};
            form = BuildQuadCsr(std::span<const QuadTermBlock>(&block, 1), V);
        }
        result.sparse_form = std::make_shared<const QuadCsr>(std::move(*form));
        return result;
    }
    // The merged terms are all different: each is written in its place and its slot placed in the
    // index in one pass, as inserting them one after another would leave the map.
    result.terms.AssignWritten(TermMap::EntryVector(R), [&](Term* entries, TermMap::WrittenIndex& index) {
        for (std::uint64_t k = 0; k < R; ++k) {
            const MergedTerm& term = merged[k];
            Term& entry = entries[k];
            // Each key's hash as SymbolsHash gives it, from its ids as they stand.
            std::uint64_t hash = 0;
            if (term.owner == NoOwner) {
                const auto i = static_cast<IndexType>(term.key >> 32);
                const auto j = static_cast<IndexType>(term.key);
                entry.first = Symbols::Two(i, j);
                hash = HashPair(i, j);
            } else if (term.owner != ConstantOwner) {
                const auto v = static_cast<IndexType>(term.key);
                entry.first = Symbols::One(v);
                hash = HashSingle(v);
                scratch.at[term.owner] = 0;
            } else {
                scratch.constant_at = 0;
            }
            entry.second = term.value;
            index.Place(hash, k);
        }
        // No key of at most two ids lives on the heap.
        return false;
    });
    return result;
}

}  // namespace libvek::detail
