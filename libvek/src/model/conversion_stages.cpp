// The stages of a model conversion: the type stages, the two degree reductions, the renumbering,
// and the assembly and final check of the intermediate model.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "libvek/constraint/penalty.hpp"
#include "libvek/constraint/range.hpp"
#include "libvek/model/encoding.hpp"
#include "libvek/model/model_converter.hpp"
#include "libvek/model/penalty_type_change.hpp"
#include "libvek/model/quadratization.hpp"
#include "libvek/model/remap.hpp"
#include "libvek/model/substitution.hpp"
#include "libvek/model/variable_type_change.hpp"
#include "libvek/poly/evaluate.hpp"
#include "libvek/poly/poly_builder.hpp"
#include "libvek/runtime/parallel_for.hpp"
#include "libvek/runtime/work_balance.hpp"

namespace libvek::detail {
namespace {

// The profile update of a type stage: the target entry takes the larger of the two, the source
// entry becomes 0.
auto MoveDegree(std::size_t from, std::size_t to) {
    return [from, to](DegreeProfile& profile) {
        profile[to] = std::max(profile[to], profile[from]);
        profile[from] = 0;
    };
}

bool IsFinite(double x) noexcept { return std::fabs(x) <= std::numeric_limits<double>::max(); }

// Appends the intermediate constraint of one record (nothing for an Omitted one): the converted
// left side in the source's relation, the converted penalty as the given penalty, no range (so
// no estimate and no infeasibility warning), and the source's label, threshold and weight. A
// left side or penalty that the record still refers to over another allocator than `target` is
// one whose ids the renumbering kept: the constraint reads it in place (a shared left side, a
// retargeted penalty) instead of holding a copy beside the source's. When that penalty is the
// terms of the source's planned square, the constraint reads the square instead, and the source
// lets go of the terms the conversion made: once the converter is done, a converted model and its
// source hold the square's plan alone until someone reads the terms. A record's unread square is one such penalty whose
// terms the conversion never made.
void BuildIntermediateConstraint(ConstraintList& out, const Constraint& source, ConstraintRecord& record,
                                 const std::shared_ptr<VariableAllocator>& target) {
    if (record.role == ConstraintRole::Omitted) return;
    const Conditional& condition = source.Condition();
    const auto* left = std::get_if<std::reference_wrapper<const Poly>>(&record.left);
    const bool left_kept = left != nullptr && &left->get() == &condition.Left() && left->get().allocator != target;
    Conditional converted =
        left_kept ? Conditional(std::make_shared<const SharedLeftSide>(
                                    std::shared_ptr<const Poly>(source.SharedCondition(), &left->get()), target),
                                condition.kind, condition.lower, condition.bound)
                  : Conditional(TakePoly(record.left), condition.kind, condition.lower, condition.bound);
    auto make = [&](auto penalty) {
        return std::make_shared<Constraint>(std::move(converted), ValueRange(), std::move(penalty), source.Label(),
                                            source.Threshold());
    };
    const auto* held = std::get_if<std::reference_wrapper<const Poly>>(&record.penalty);
    const bool kept = held != nullptr && record.penalty_holder.get() == &held->get() && held->get().allocator != target;
    // A kept penalty of a planned square is its terms (the source may be listed more than once,
    // so they may be released already); a sparse form is compact as it is.
    const std::shared_ptr<const PlannedSquarePenalty> square =
        record.square ? record.square : kept && !record.penalty_holder->sparse_form ? source.PlannedSquare() : nullptr;
    std::shared_ptr<Constraint> constraint;
    if (square) {
        constraint = make(std::make_shared<const RetargetedPenalty>(source.SharedCondition(), square, target));
        square->ReleaseTerms();
    } else if (kept) {
        constraint = make(std::make_shared<const RetargetedPenalty>(std::move(record.penalty_holder), target));
    } else {
        constraint = make(std::make_shared<const Poly>(TakePoly(record.penalty)));
    }
    constraint->SetWeight(source.Weight() * constraint->Weight());
    out.push_back(std::move(constraint));
}

// The ids of a range [first, first + width) that some polynomial uses, as bits; several threads
// mark at once.
class UsedIdBits {
public:
    UsedIdBits(IndexType first, std::size_t width) : first_(first), words_((width + 63) / 64, 0) {}

    void Mark(const PolyValRefVariant& poly) {
        const Poly& p = PolyOf(poly);
        if (!p.sparse_form) {
            for (const auto& [key, c] : p.terms)
                for (const IndexType id : key) MarkId(id);
            return;
        }
        const QuadCsr& form = *p.sparse_form;
        for (const IndexType r : form.row_variables)
            if (r != form.no_variable) MarkId(r);
        ParallelFor<std::uint64_t>(0, form.size(), StandardChunkCount(form.size()), [&](std::uint64_t low, std::uint64_t high) {
            for (std::uint64_t k = low; k < high; ++k)
                if (form.column_variables[k] != form.no_variable) MarkId(form.column_variables[k]);
        });
    }
    std::uint64_t Count() const noexcept {
        std::uint64_t count = 0;
        for (const std::uint64_t word : words_) count += static_cast<std::uint64_t>(std::popcount(word));
        return count;
    }

private:
    void MarkId(IndexType id) noexcept {
        const IndexType k = id - first_;
        std::atomic_ref<std::uint64_t> word(words_[k / 64]);
        const std::uint64_t bit = std::uint64_t{1} << (k % 64);
        // Read first: most ids are marked already, and a write would take the line from the others.
        if ((word.load(std::memory_order_relaxed) & bit) == 0) word.fetch_or(bit, std::memory_order_relaxed);
    }

    IndexType first_;
    std::vector<std::uint64_t> words_;
};

// The most variables the renumbering after the final switch keeps: no more than the model's
// polynomials use before it (each replaced variable gives its place to one partner; an encoding
// adds its new variables to the count). The allocator bounds them too, and is read first; once it
// holds more variables than a sparse form
// takes, as it does when earlier conversions of the model have left theirs there, the ids of the
// union of each polynomial's range of ids are counted (a model's own variables and those this
// conversion made lie in a few such ranges), and when those reach over the variables left there
// too (a penalty over the model's variables and the auxiliaries made for it), the ids in use.
std::uint64_t KeptVariableBound(const ModelConverter& converter, const VariableAllocator* allocator) {
    const std::uint64_t count = allocator != nullptr ? allocator->records.size() : 0;
    if (count <= MaxSparseVariables) return count;
    const auto& records = converter.records;
    std::uint64_t terms = PolyOf(converter.objective).size();
    for (const ConstraintRecord& record : records) terms += PolyOf(record.left).size() + PolyOf(record.penalty).size();
    const std::uint64_t chunks = StandardChunkCount(terms);
    const auto parts = ParallelFor<std::size_t>(0, records.size(), chunks, [&](std::size_t first, std::size_t last) {
        std::vector<IdRange> ranges;
        for (std::size_t r = first; r < last; ++r) {
            ranges.push_back(UsedIdRange(records[r].left));
            ranges.push_back(UsedIdRange(records[r].penalty));
        }
        return ranges;
    });
    // The planning read a term-map objective's range with its profile.
    const bool known = converter.objective_ids && &PolyOf(converter.objective) == converter.objective_ids_of;
    std::vector<IdRange> ranges{known ? IdRange{converter.objective_ids->low, converter.objective_ids->high}
                                      : UsedIdRange(converter.objective)};
    for (const auto& part : parts) ranges.insert(ranges.end(), part.begin(), part.end());
    std::erase_if(ranges, [](const IdRange& range) { return range.Empty(); });
    if (ranges.empty()) return 0;
    std::sort(ranges.begin(), ranges.end(), [](const IdRange& a, const IdRange& b) { return a.first < b.first; });
    std::uint64_t in_ranges = 0;
    IndexType covered = 0;  // the end of the ranges counted so far
    for (const IdRange& range : ranges) {
        const IndexType first = std::max(range.first, covered);
        if (range.end > first) in_ranges += range.end - first;
        covered = std::max(covered, range.end);
    }
    if (in_ranges <= MaxSparseVariables) return in_ranges;
    UsedIdBits used(ranges.front().first, covered - ranges.front().first);
    used.Mark(converter.objective);
    ParallelFor<std::size_t>(0, records.size(), chunks, [&](std::size_t first, std::size_t last) {
        for (std::size_t r = first; r < last; ++r) {
            used.Mark(records[r].left);
            used.Mark(records[r].penalty);
        }
    });
    return used.Count();
}

// Whether every polynomial of the conversion that has variables has some of the type whose
// degree is profile[degree]: the stage of that type then reads every variable in use.
bool EveryVariableInStage(const ModelConverter& converter, std::size_t degree) {
    auto outside = [degree](const DegreeProfile& profile) { return profile[degree] == 0 && profile != DegreeProfile{}; };
    if (outside(converter.objective_profile)) return false;
    return std::none_of(converter.records.begin(), converter.records.end(), [&](const ConstraintRecord& record) {
        return outside(record.left_profile) || outside(record.penalty_profile);
    });
}

// KeptVariableBound for a stage whose results go only to the renumbering, else unknown.
std::uint64_t KeptVariablesFor(TypeChangeUse use, const ModelConverter& converter, const VariableAllocator* allocator) {
    return use == TypeChangeUse::Renumbered ? KeptVariableBound(converter, allocator) : UnknownKeptVariables;
}

}  // namespace

template <class Selected, class Convert, class Update>
void ModelConverter::RunTypeStage(const std::shared_ptr<VariableAllocator>& allocator, Selected&& selected,
                                  Convert&& convert, Update&& update) {
    ImageTable images;
    // The polynomials of the stage in the order they meet their variables.
    std::vector<PolyValRefVariant*> polys;
    auto visit = [&](PolyValRefVariant& poly, DegreeProfile& profile) {
        if (!selected(profile)) return;
        polys.push_back(&poly);
        update(profile);
    };
    visit(objective, objective_profile);
    for (ConstraintRecord& record : records) {
        visit(record.left, record.left_profile);
        visit(record.penalty, record.penalty_profile);
    }
    convert(std::span<PolyValRefVariant* const>(polys), images);
    MappingTable stage;
    stage.images = std::move(images);
    // Composed with nothing, the stage's table is the mapping as it is: moved, not copied.
    if (mapping.IsEmpty()) {
        mapping = std::move(stage);
    } else {
        mapping = ComposeMappingTables(std::move(mapping), stage, allocator, 0, false);
    }
}

// A stage that changes one polynomial at a time, in order.
template <class ConvertOne>
auto EachInTurn(ConvertOne&& convert_one) {
    return [convert_one](std::span<PolyValRefVariant* const> polys, ImageTable& images) {
        for (PolyValRefVariant* poly : polys) *poly = convert_one(*poly, images);
    };
}

// The terms of the short polynomials changed together on the pool, at most (and one polynomial).
constexpr std::uint64_t ShortChangeBatchTerms = std::uint64_t{1} << 20;

// EachInTurn for a Binary/Ising change: the short polynomials of the replaced type alone (most
// penalties and left sides) through one PenaltyTypeChange for the stage, whose table by id is
// made once, and every other through `convert_one(poly, images, kept, short_as_sparse_form)`, in
// turn (the flag and its bound for the first polynomial where ShortPolyChangedAsSparseForm found
// so). The short ones' partners and images
// are made in their turn; their results are made together on the pool, a batch of turns at a time
// (no later turn reads an earlier polynomial's result). `use` and `kept` are ChangeType's;
// `every_variable` tells that the stage reads every polynomial that has variables. `renamed` is
// set to the short change's RenamedPartners. A record's penalty that is a square left unread
// (ReadSquarePenalties leaves those WriteShortBinarySquare writes) goes to the short change as its
// left side and square, whose terms are written there with no term map made; one the short change
// does not take has its terms made first, as ReadSquarePenalties would have made them. The records
// hold no unread square afterwards.
template <class ConvertOne>
auto EachInTurnShortFirst(VariableType from, const std::shared_ptr<VariableAllocator>& allocator,
                          VariableTypeImages& partners, TypeChangeUse use, std::uint64_t kept, bool every_variable,
                          std::optional<IdRange>& renamed, std::vector<ConstraintRecord>& records,
                          ConvertOne&& convert_one) {
    return [from, &allocator, &partners, use, kept, every_variable, &renamed, &records, convert_one](
               std::span<PolyValRefVariant* const> polys, ImageTable& images) {
        PenaltyTypeChange short_change(from, allocator, use, kept, every_variable);
        // The record whose unread square the k-th polynomial is, if any: a record's penalty is
        // found by its place in the records.
        std::vector<ConstraintRecord*> square_of;
        if (std::any_of(records.begin(), records.end(), [](const ConstraintRecord& r) { return r.square != nullptr; })) {
            square_of.assign(polys.size(), nullptr);
            const auto first = reinterpret_cast<std::uintptr_t>(records.data());
            for (std::size_t k = 0; k < polys.size(); ++k) {
                const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(polys[k]) - first;
                const std::size_t r = at / sizeof(ConstraintRecord);
                if (r < records.size() && &records[r].penalty == polys[k] && records[r].square) square_of[k] = &records[r];
            }
        }
        // The terms of an unread square, where the short change does not read it as a square.
        auto make_terms = [&](std::size_t k) {
            ConstraintRecord& record = *square_of[k];
            polys[k]->emplace<0>(ExpandSquarePenalty(*record.square_left, record.square->Square()));
            record.square.reset();
            record.square_left = nullptr;
            square_of[k] = nullptr;
        };
        // A square first in the stage (a model without an objective) has its terms made: the
        // first polynomial may go to the quadratic change, which reads a polynomial's terms.
        if (!square_of.empty() && square_of[0]) make_terms(0);
        std::vector<const Poly*> sources(polys.size());
        for (std::size_t k = 0; k < polys.size(); ++k) sources[k] = &PolyOf(*polys[k]);
        std::vector<PenaltyTypeChange::SquareSource> squares(square_of.size());
        for (std::size_t k = 0; k < square_of.size(); ++k)
            if (square_of[k]) squares[k] = {square_of[k]->square_left, &square_of[k]->square->Square()};
        // The first polynomial (the objective) meets the allocator as it is now. Where the
        // renumbering builds the sparse form of its result whatever its order, the quadratic
        // change builds that form directly, at a fraction of the short change's cost a term.
        std::uint64_t first_kept = kept;
        bool first_to_quadratic = false;
        if (!polys.empty() && use == TypeChangeUse::Renumbered && allocator) {
            const std::optional<std::uint64_t> bound = ShortPolyChangedAsSparseForm(
                *sources[0], from, std::min<std::uint64_t>(kept, allocator->records.size()),
                every_variable && polys.size() == 1);
            first_to_quadratic = bound.has_value();
            if (bound) first_kept = *bound;
        }
        const std::vector<std::uint8_t> takes = short_change.Takes(sources, first_to_quadratic, squares);
        std::vector<PolyValRefVariant*> planned;
        auto build = [&] {
            short_change.FinishPlans(partners, images);
            std::vector<Poly> changed = short_change.Build();
            // Each result moves once, into the polynomial's own place where it has one.
            for (std::size_t k = 0; k < planned.size(); ++k) {
                if (Poly* own = std::get_if<0>(planned[k])) {
                    *own = std::move(changed[k]);
                } else {
                    planned[k]->emplace<0>(std::move(changed[k]));
                }
            }
            planned.clear();
        };
        for (std::size_t k = 0; k < polys.size(); ++k) {
            PolyValRefVariant* poly = polys[k];
            if (takes[k]) {
                short_change.Plan(k);
                planned.push_back(poly);
                // Built in batches, so that the sources that the stage holds (a penalty the
                // encodings made) are let go of as they are changed, a batch at a time.
                if (short_change.PlannedTerms() >= ShortChangeBatchTerms) build();
            } else {
                if (!square_of.empty() && square_of[k]) make_terms(k);
                // Its partners and images come after those of the polynomials planned before it.
                short_change.FinishPlans(partners, images);
                const bool as_sparse_form = k == 0 && first_to_quadratic;
                *poly = convert_one(*poly, images, as_sparse_form ? first_kept : kept, as_sparse_form);
            }
        }
        build();
        for (ConstraintRecord* record : square_of) {
            if (!record) continue;
            record->square.reset();
            record->square_left = nullptr;
        }
        renamed.reset();
        if (const auto& made = short_change.RenamedPartners())
            renamed = IdRange{made->first, static_cast<IndexType>(made->first + made->count)};
    };
}

void ModelConverter::ConvertIntegers(const std::shared_ptr<VariableAllocator>& allocator,
                                     const ConversionOptions& options) {
    const TypeChangeUse use = convert_reals || reduce_degree || binary_to_ising || ising_to_binary
                                  ? TypeChangeUse::Ordered
                                  : TypeChangeUse::Renumbered;
    const std::uint64_t kept = KeptVariablesFor(use, *this, allocator.get());
    RunTypeStage(
        allocator, [](const DegreeProfile& p) { return p[kIntegerDegree] > 0; },
        [&](std::span<PolyValRefVariant* const> polys, ImageTable& images) {
            IntegerToBinaryAll(polys, options.integer_encoding_method, images, use, kept);
        },
        MoveDegree(kIntegerDegree, kBinaryDegree));
}

void ModelConverter::ConvertReals(const std::shared_ptr<VariableAllocator>& allocator,
                                  const ConversionOptions& options) {
    const TypeChangeUse use =
        reduce_degree || binary_to_ising || ising_to_binary ? TypeChangeUse::Ordered : TypeChangeUse::Renumbered;
    const std::uint64_t kept = KeptVariablesFor(use, *this, allocator.get());
    RunTypeStage(
        allocator, [](const DegreeProfile& p) { return p[kRealDegree] > 0; },
        [&](std::span<PolyValRefVariant* const> polys, ImageTable& images) {
            RealToBinaryAll(polys, options.real_encoding_method, images, use, kept);
        },
        MoveDegree(kRealDegree, kBinaryDegree));
}

void ModelConverter::ConvertIsingToBinary(const std::shared_ptr<VariableAllocator>& allocator, TypeChangeUse use) {
    const std::uint64_t kept = KeptVariablesFor(use, *this, allocator.get());
    RunTypeStage(
        allocator, [](const DegreeProfile& p) { return p[kIsingDegree] > 0; },
        EachInTurnShortFirst(VariableType::Ising, allocator, type_images, use, kept,
                             EveryVariableInStage(*this, kIsingDegree), renamed_partners, records,
                             [&](const PolyValRefVariant& poly, ImageTable& images, std::uint64_t kept_variables,
                                 bool short_as_sparse_form) {
                                 return IsingToBinaryImpl(poly, type_images, images, use, kept_variables,
                                                          KnownIdsOf(poly), short_as_sparse_form);
                             }),
        MoveDegree(kIsingDegree, kBinaryDegree));
}

void ModelConverter::ConvertMixedIsingToBinary(const std::shared_ptr<VariableAllocator>& allocator) {
    RunTypeStage(
        allocator, [](const DegreeProfile& p) { return p[kBinaryDegree] > 0 && p[kIsingDegree] > 0; },
        EachInTurn([&](const PolyValRefVariant& poly, ImageTable& images) {
            return IsingToBinaryImpl(poly, type_images, images);
        }),
        MoveDegree(kIsingDegree, kBinaryDegree));
}

void ModelConverter::ConvertBinaryToIsing(const std::shared_ptr<VariableAllocator>& allocator, TypeChangeUse use) {
    const std::uint64_t kept = KeptVariablesFor(use, *this, allocator.get());
    RunTypeStage(
        allocator, [](const DegreeProfile& p) { return p[kBinaryDegree] > 0; },
        EachInTurnShortFirst(VariableType::Binary, allocator, type_images, use, kept,
                             EveryVariableInStage(*this, kBinaryDegree), renamed_partners, records,
                             [&](const PolyValRefVariant& poly, ImageTable& images, std::uint64_t kept_variables,
                                 bool short_as_sparse_form) {
                                 return BinaryToIsingImpl(poly, type_images, images, use, kept_variables,
                                                          KnownIdsOf(poly), short_as_sparse_form);
                             }),
        MoveDegree(kBinaryDegree, kIsingDegree));
}

void ModelConverter::Quadratize() {
    // The method adds auxiliary variables but replaces none: the mapping stays.
    auto visit = [](PolyValRefVariant& poly, DegreeProfile& profile) {
        if (profile[kBinaryDegree] <= 2 && profile[kIsingDegree] <= 2) return;
        poly = QuadratizeIshikawaKZFD(poly);
        profile[kBinaryDegree] = std::min(profile[kBinaryDegree], 2);
        profile[kIsingDegree] = std::min(profile[kIsingDegree], 2);
    };
    visit(objective, objective_profile);
    for (ConstraintRecord& record : records) visit(record.penalty, record.penalty_profile);
}

std::vector<Constraint> ReduceDegreeBySubstitution(ModelConverter& converter,
                                                   const std::shared_ptr<VariableAllocator>& allocator,
                                                   std::int32_t g_obj, std::int32_t g_eq, std::int32_t g_ineq,
                                                   bool eq_quadratic, double substitution_multiplier) {
    auto target_of = [&](const ConstraintRecord& record) {
        if (!record.planned) return static_cast<std::int32_t>(Degree::HighOrder);
        return record.is_equality ? g_eq : g_ineq;
    };
    const auto objective_degree = static_cast<Degree>(g_obj);

    // Every polynomial is counted before any is reduced.
    SubstitutionManager manager;
    manager.CountPairs(converter.objective, objective_degree);
    for (const ConstraintRecord& record : converter.records)
        manager.CountPairs(record.left, static_cast<Degree>(target_of(record)));
    for (const ConstraintRecord& record : converter.records)
        if (record.penalty_profile[kBinaryDegree] > g_obj) manager.CountPairs(record.penalty, objective_degree);

    if (converter.objective_profile[kBinaryDegree] > g_obj) {
        converter.objective = manager.ReduceDegree(converter.objective, objective_degree, 1.0, false);
        converter.objective_profile[kBinaryDegree] = g_obj;
    }
    for (ConstraintRecord& record : converter.records) {
        if (record.penalty_profile[kBinaryDegree] <= g_obj) continue;
        record.penalty = manager.ReduceDegree(record.penalty, objective_degree, record.weight, false);
        record.penalty_profile[kBinaryDegree] = g_obj;
    }
    for (ConstraintRecord& record : converter.records) {
        const std::int32_t t = target_of(record);
        if (record.left_profile[kBinaryDegree] <= t) continue;
        record.left = manager.ReduceDegree(record.left, static_cast<Degree>(t), 0.0, true);
        record.left_profile[kBinaryDegree] = t;
    }

    std::vector<Constraint> constraints;
    constraints.reserve(manager.Substitutions().size());
    for (const auto& [key, substitution] : manager.Substitutions()) {
        constraints.push_back(MakeSubstitutionConstraint(allocator, substitution_multiplier, eq_quadratic,
                                                         static_cast<IndexType>(key >> 32),
                                                         static_cast<IndexType>(key & 0xffffffffULL),
                                                         substitution.variable, substitution.weight));
    }
    return constraints;
}

void ModelConverter::AddSubstitutionConstraints(std::vector<Constraint>&& constraints) {
    for (Constraint& made : constraints) {
        const Constraint& stored = substitution_constraints.emplace_back(std::move(made));
        std::shared_ptr<const Poly> penalty = stored.Penalty();
        ConstraintRecord record;
        record.role = penalty->IsConstant() ? ConstraintRole::Native : ConstraintRole::Penalized;
        record.weight = stored.Weight();
        record.left = std::cref(stored.Condition().Left());
        record.penalty = std::cref(*penalty);
        record.left_profile = DegreeByVariableType(stored.Condition().Left());
        record.penalty_profile = DegreeByVariableType(*penalty);
        record.penalty_holder = std::move(penalty);
        records.push_back(std::move(record));
    }
}

std::vector<std::uint64_t> ModelConverter::RecordWork() const {
    std::vector<std::uint64_t> work(records.size() + 1, 0);
    for (std::size_t r = 0; r < records.size(); ++r)
        work[r + 1] = work[r] + PolyOf(records[r].left).size() + PolyOf(records[r].penalty).size() + 1;
    return work;
}

namespace {

// The used ids are listed, not marked, when the range holds more ids than this per term: a list
// costs a sort of the terms' ids, the marks a few passes over the range.
constexpr std::uint64_t SparseIdsWidthPerTerm = 16;

// The ids of every polynomial of the objective and the records, ascending, each once.
std::vector<IndexType> SortedUsedIds(const PolyValRefVariant& objective, std::span<const ConstraintRecord> records,
                                     std::uint64_t record_terms) {
    auto append = [](std::vector<IndexType>& ids, const PolyValRefVariant& poly) {
        const Poly& p = PolyOf(poly);
        p.ForEachTermIn(0, p.size(), [&](std::span<const IndexType> term, double) {
            ids.insert(ids.end(), term.begin(), term.end());
        });
    };
    // Sorted from `from` on, each once: a penalty holds each of its few ids in many terms, so
    // each record's ids are cut down before they join the others.
    auto distinct_from = [](std::vector<IndexType>& ids, std::size_t from) {
        std::sort(ids.begin() + static_cast<std::ptrdiff_t>(from), ids.end());
        ids.erase(std::unique(ids.begin() + static_cast<std::ptrdiff_t>(from), ids.end()), ids.end());
    };
    auto of_records = [&](std::size_t first, std::size_t last) {
        std::vector<IndexType> ids;
        for (std::size_t r = first; r < last; ++r) {
            const std::size_t from = ids.size();
            append(ids, records[r].left);
            append(ids, records[r].penalty);
            distinct_from(ids, from);
        }
        distinct_from(ids, 0);
        return ids;
    };
    std::vector<IndexType> ids;
    append(ids, objective);
    for (const std::vector<IndexType>& part :
         ParallelFor<std::size_t>(0, records.size(), StandardChunkCount(record_terms), of_records))
        ids.insert(ids.end(), part.begin(), part.end());
    distinct_from(ids, 0);
    return ids;
}

}  // namespace

ModelConverter::UsedIds ModelConverter::MarkUsedIds() const {
    UsedIds marks;
    marks.record_work = RecordWork();
    const std::uint64_t record_terms = marks.record_work.back() - records.size();
    // The ids the polynomials use lie in one range; the allocator also holds every variable that
    // earlier conversions made, which no polynomial here uses, so the marks, the compaction and
    // the table of new ids cover that range only and a conversion costs its own model.
    auto record_range = [&](std::size_t first, std::size_t last) {
        IdRange range;
        for (std::size_t r = first; r < last; ++r)
            range = range.Union(UsedIdRange(records[r].left)).Union(UsedIdRange(records[r].penalty));
        return range;
    };
    const auto record_ranges = ParallelFor<std::size_t>(0, records.size(), StandardChunkCount(record_terms), record_range);
    marks.objective_range = UsedIdRange(objective);
    IdRange range = marks.objective_range;
    for (const IdRange& part : record_ranges) range = range.Union(part);
    if (range.Empty()) range = IdRange{0, 0};
    marks.range = range;
    const IndexType low = range.first;
    const std::size_t width = range.Size();
    // A range far wider than the terms (penalties whose variables come after many others of the
    // allocator) is told by the list of its used ids, which costs the terms and not the range.
    const std::uint64_t terms = PolyOf(objective).size() + record_terms;
    if (width / SparseIdsWidthPerTerm > terms) {
        marks.ids = SortedUsedIds(objective, records, record_terms);
        return marks;
    }
    // The records are marked in parallel chunks; each chunk marks a table of its own, so chunks
    // are only as many as the terms pay for.
    const std::uint64_t chunks =
        std::min(StandardChunkCount(record_terms), std::max<std::uint64_t>(1, record_terms / (width + 1)));
    // An objective in the sparse form that uses every id of the range (as one does once every
    // variable has changed to its partner) is told so by its rows, without marks.
    const Poly& objective_poly = PolyOf(objective);
    std::vector<std::uint8_t>& used = marks.used;
    if (objective_poly.sparse_form && UsesEveryId(*objective_poly.sparse_form, range)) {
        // The renumbering shifts such a range and reads no flag, except from id 0, where it keeps
        // the prefix by its flags.
        marks.ones = width;
        marks.prefix = low == 0;
        if (low == 0) used.assign(width, 1);
        return marks;
    }
    used.assign(width, 0);
    MarkUsedVariables(used, objective, low);
    // The records are read only for variables that the objective leaves out.
    const bool objective_uses_all = std::find(used.begin(), used.end(), 0) == used.end();
    auto mark_records = [&](std::size_t first, std::size_t last) {
        std::vector<std::uint8_t> record_marks(width, 0);
        for (std::size_t r = first; r < last; ++r) {
            MarkUsedVariables(record_marks, records[r].left, low);
            MarkUsedVariables(record_marks, records[r].penalty, low);
        }
        return record_marks;
    };
    if (!objective_uses_all) {
        const auto record_marks = ParallelFor<std::size_t>(0, records.size(), chunks, mark_records);
        for (const std::vector<std::uint8_t>& part : record_marks)
            for (std::size_t i = 0; i < width; ++i) used[i] |= part[i];
    }
    // The used ids are a prefix [0, k) when the range starts at 0 and its flags are ones, then zeros.
    marks.ones = static_cast<std::size_t>(std::find(used.begin(), used.end(), 0) - used.begin());
    marks.prefix =
        low == 0 && std::find(used.begin() + static_cast<std::ptrdiff_t>(marks.ones), used.end(), 1) == used.end();
    return marks;
}

ModelConverter::UsedIds ModelConverter::RenamedPartnerIds() const {
    UsedIds marks;
    marks.record_work = RecordWork();
    marks.range = *renamed_partners;
    // Every id of the range is used, and the range starts past the model's own variables.
    marks.ones = marks.range.Size();
    assert(marks.range.first > 0);
    return marks;
}

void ModelConverter::Remap(const std::shared_ptr<VariableAllocator>& allocator, std::uint64_t n) {
    if (!allocator) {
        mapping = ComposeMappingTables(std::move(mapping), MappingTable{}, allocator, n, true);
        return;
    }
    const std::size_t count = allocator->VariableCount();
    // Partners whose results the final switch wrote renumbered are all used, and nothing else is.
    const bool renamed = renamed_partners.has_value();
    UsedIds marks = kept_ids ? std::move(*kept_ids) : renamed ? RenamedPartnerIds() : MarkUsedIds();
    kept_ids.reset();
    renamed_partners.reset();
    const std::vector<std::uint64_t>& record_work = marks.record_work;
    const std::uint64_t record_terms = record_work.back() - records.size();
    const IdRange objective_range = marks.objective_range;
    const IndexType low = marks.range.first;
    const std::size_t width = marks.range.Size();
    std::vector<std::uint8_t>& used = marks.used;
    const std::size_t ones = marks.ones;
    const bool prefix = marks.prefix;
    const std::size_t k = prefix ? ones : 0;

    MappingTable stage;
    // Old id -> new id of a compaction over the range: a dense table (new_ids[id - low]), or none
    // when every id of the range is used (the new id is then id - low), as it is once every
    // variable has changed to its partner; the stage's id map holds only the entries of user
    // variables, the ones the mapping keeps.
    std::vector<IndexType> new_ids;
    NewIdTable renumbered;
    if (!marks.ids.empty()) {
        // Ids past the allocator's records have no variable to keep.
        std::vector<IndexType>& kept = marks.ids;
        kept.erase(std::lower_bound(kept.begin(), kept.end(), static_cast<IndexType>(count)), kept.end());
        stage.allocator = CompactAllocator(*allocator, kept);
        if (!kept.empty()) renumbered = NewIdTable::Ranks(kept);
        for (std::size_t rank = 0; rank < kept.size() && kept[rank] < n; ++rank)
            stage.ids.TryEmplace(kept[rank], static_cast<IndexType>(rank));
    } else if (prefix && k == count) {
        stage.allocator = CopyAllocator(*allocator);
        stage.identity_count = count;
    } else if (prefix) {
        stage.allocator = PrefixAllocator(*allocator, used);
        stage.identity_count = k;
    } else {
        if (ones == width) {
            stage.allocator = RangeAllocator(*allocator, width, low);
            renumbered = NewIdTable::Shift(low, width);
        } else {
            stage.allocator = CompactAllocator(*allocator, used, new_ids, low);
            renumbered = NewIdTable::Dense(new_ids, low);
        }
        const std::size_t user = std::min<std::size_t>(n, std::size_t{low} + renumbered.count);
        for (std::size_t id = low; id < user; ++id)
            if (const IndexType to = renumbered[static_cast<IndexType>(id)]; to != NoNewId)
                stage.ids.TryEmplace(static_cast<IndexType>(id), to);
    }
    // The marks are done with: released before the polynomials are renumbered.
    std::vector<std::uint8_t>().swap(used);
    const std::shared_ptr<VariableAllocator>& target = stage.allocator;
    // The final switch's results hold their new ids already: they only move onto the new allocator.
    auto renamed_result = [&](const PolyValRefVariant& poly) {
        const Poly* owned = std::get_if<0>(&poly);
        return renamed && owned != nullptr && !owned->sparse_form;
    };
    auto renumber = [&](PolyValRefVariant& poly, std::optional<IdRange> range = std::nullopt) {
        if (renamed_result(poly)) {
            std::get<0>(poly).allocator = target;
        } else if (renumbered.Empty()) {
            poly = RebindAllocatorVariant(poly, target);
        } else {
            poly = RemapImpl(std::move(poly), target, renumbered, range);
        }
    };
    // A record's polynomials are most often a few terms each, thousands of them.
    auto renumber_short = [&](PolyValRefVariant& poly) {
        if (renamed_result(poly)) {
            std::get<0>(poly).allocator = target;
        } else if (renumbered.Empty()) {
            poly = RebindAllocatorVariant(poly, target);
        } else {
            RemapShortPoly(poly, target, renumbered);
        }
    };
    // The objective's range is read once: a sparse form's is a pass over its rows.
    renumber(objective, renamed ? std::nullopt : std::optional<IdRange>(objective_range));
    // The finiteness check of the assembled model reads each renumbered record here, while it is
    // at hand.
    record_finite.assign(records.size(), 0);
    // A left side or penalty the record only refers to (a constraint's own) keeps its ids when the
    // renumbering keeps every id: the intermediate constraint then reads it where it is
    // (BuildResult).
    const bool ids_kept = renumbered.Empty();
    auto renumber_records = [&](std::size_t first, std::size_t last) {
        for (std::size_t r = first; r < last; ++r) {
            if (!ids_kept || std::holds_alternative<Poly>(records[r].left)) renumber_short(records[r].left);
            if (!ids_kept || std::holds_alternative<Poly>(records[r].penalty)) renumber_short(records[r].penalty);
            record_finite[r] = AllCoefficientsFinite(PolyOf(records[r].left)) &&
                               AllCoefficientsFinite(PolyOf(records[r].penalty));
        }
    };
    ParallelForByWork(record_work, StandardChunkCount(record_terms), renumber_records);
    mapping = ComposeMappingTables(std::move(mapping), stage, target, n, true, renumbered);
}

std::pair<Model, MappingTable> ModelConverter::BuildResult(const ConstraintList& constraints) {
    Model model(std::make_shared<Poly>(TakePoly(objective)), ConstraintList());
    model.constraints.reserve(records.size());
    // What the renumbering read of each kept constraint's polynomials, in the model's order.
    std::vector<std::uint8_t> finite;
    if (record_finite.size() == records.size()) finite.reserve(records.size());
    auto build = [&](const Constraint& source, std::size_t index) {
        if (records[index].role != ConstraintRole::Omitted && !record_finite.empty())
            finite.push_back(record_finite[index]);
        BuildIntermediateConstraint(model.constraints, source, records[index], model.objective->allocator);
    };
    std::size_t index = 0;
    for (const auto& source : constraints) build(*source, index++);
    for (const Constraint& source : substitution_constraints) build(source, index++);
    MappingTable table = std::move(mapping);
    records.clear();
    record_finite.clear();
    substitution_constraints.clear();
    CheckFinite(model, finite);
    return {std::move(model), std::move(table)};
}

bool AllCoefficientsFinite(const Poly& poly) {
    // The evaluation's check, which keeps its answer in the form for the result's evaluations.
    if (poly.sparse_form) return FormValuesFinite(*poly.sparse_form);
    for (const auto& [ids, c] : poly.terms)
        if (!IsFinite(c)) return false;
    return true;
}

void CheckFinite(const Model& model, std::span<const std::uint8_t> polys_finite) {
    if (!AllCoefficientsFinite(*model.objective)) throw std::invalid_argument(ObjectiveNotFiniteMessage);
    const ConstraintList& constraints = model.constraints;
    const bool known = polys_finite.size() == constraints.size();
    std::uint64_t terms = 0;
    if (!known)
        for (const auto& c : constraints) terms += c->Condition().LeftTerms().size() + c->Penalty()->size();
    // Each chunk reports its first constraint that fails (or none); the chunks come back in order.
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    auto first_failure = [&](std::size_t first, std::size_t last) {
        for (std::size_t k = first; k < last; ++k) {
            const Constraint& c = *constraints[k];
            const Conditional& condition = c.Condition();
            const bool polys = known ? polys_finite[k] != 0
                                     : AllCoefficientsFinite(condition.LeftTerms()) &&
                                           AllCoefficientsFinite(*c.Penalty());
            if (!IsFinite(c.Weight()) || !polys || !IsFinite(condition.bound) || !IsFinite(condition.lower)) return k;
        }
        return kNone;
    };
    for (const std::size_t k : ParallelFor<std::size_t>(0, constraints.size(), StandardChunkCount(terms), first_failure))
        if (k != kNone) throw std::invalid_argument(fmt::format(fmt::runtime(ConstraintNotFiniteMessage), k));
}

}  // namespace libvek::detail
