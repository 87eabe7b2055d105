// The model: its allocator, its variables, the parallel pass over its penalties, the objective
// with every weighted penalty added, and its copy; the text forms of a model and of acceptable
// degrees; and the lookup, iteration and reading back of the mapping a conversion hands out.
#include "libvek/model/model.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <ranges>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>

#include "libvek/constraint/penalty.hpp"
#include "libvek/model/acceptable_degrees.hpp"
#include "libvek/model/intermediate_mapping.hpp"
#include "libvek/poly/evaluate.hpp"
#include "libvek/poly/poly_builder.hpp"
#include "libvek/poly/poly_format.hpp"
#include "libvek/runtime/parallel_for.hpp"
#include "libvek/runtime/work_balance.hpp"

namespace libvek {
namespace {

// Sets the bit of every variable of the polynomial; the sparse form's marker is no variable.
void MarkVariables(std::vector<bool>& used, const Poly& p) {
    if (p.sparse_form) {
        const auto& form = *p.sparse_form;
        for (IndexType r : form.row_variables)
            if (r != form.no_variable && r < used.size()) used[r] = true;
        for (IndexType c : form.column_variables)
            if (c != form.no_variable && c < used.size()) used[c] = true;
        return;
    }
    for (const auto& [ids, c] : p.terms)
        for (IndexType id : ids)
            if (id < used.size()) used[id] = true;
}

// The weighted penalty of one listed constraint as the sum of a model takes it: a term map with
// the factor its weighted penalty applies, a sparse form already weighted, or (`square`, with
// `compact`) a square of a short linear left side whose terms nobody has read, to be made where
// they are added. `size` counts the terms that the weighting keeps (for a square, at most that
// many, and at least `least`), `degree` is the largest. The term map may be the one that a
// retargeted penalty reads: `allocator` is the penalty's own.
struct PenaltyAddend {
    std::shared_ptr<const Poly> poly;
    std::shared_ptr<const PlannedSquarePenalty> square;
    const Poly* left = nullptr;
    const VariableAllocator* allocator = nullptr;
    double factor = 1.0;
    std::uint64_t size = 0;
    std::uint64_t least = 0;
    std::int32_t degree = -1;
};

// The addends of every listed constraint (a constraint listed twice counts twice), read on the
// worker pool; the penalties must be cached, or with `compact` planned.
std::vector<PenaltyAddend> ReadPenaltyAddends(const ConstraintList& constraints, bool compact) {
    std::vector<PenaltyAddend> addends(constraints.size());
    // Chunks cut by terms: a few large penalties after many small ones would otherwise all fall to
    // one chunk (the weighting copies a sparse form).
    std::vector<std::uint64_t> terms(constraints.size() + 1, 0);
    for (std::size_t k = 0; k < constraints.size(); ++k) {
        const Constraint& constraint = *constraints[k];
        addends[k].factor = constraint.PenaltyFactor();
        if (compact) std::tie(addends[k].square, addends[k].left) = constraint.UnexpandedSquare();
        if (addends[k].square) {
            // A retargeted square's own left side is over the source's allocator.
            addends[k].allocator = constraint.PenaltyAllocator().get();
            const std::uint64_t m = addends[k].left->size();
            terms[k + 1] = terms[k] + m * m / 2 + 1;
            continue;
        }
        addends[k].poly = constraint.PenaltyTerms();
        // A sparse form joins the builder as a polynomial over the builder's allocator; its copy
        // shares the form.
        if (addends[k].poly->sparse_form) addends[k].poly = constraint.Penalty();
        addends[k].allocator = constraint.PenaltyAllocator().get();
        terms[k + 1] = terms[k] + addends[k].poly->size();
    }
    ParallelForByWork(terms, StandardChunkCount(terms.back()), [&](std::size_t first, std::size_t last) {
        for (std::size_t k = first; k < last; ++k) {
            PenaltyAddend& addend = addends[k];
            if (addend.square) {
                // A factor in the zero band empties it, as it does a term map.
                if (detail::IsZeroCoefficient(addend.factor)) continue;
                const detail::SquareTermCount count =
                    detail::CountSquareTerms(*addend.left, addend.square->Square(), addend.factor);
                if (!count.small_linear) {
                    // The left side is not short and linear (planned elsewhere): its terms.
                    addend.square.reset();
                    addend.poly = constraints[k]->PenaltyTerms();
                } else {
                    addend.degree = 2;
                    addend.size = count.most;
                    addend.least = count.least;
                    continue;
                }
            }
            // A sparse form scales as a copy (which may leave the sparse form).
            if (addend.poly->sparse_form && addend.factor != 1.0) {
                addend.poly = constraints[k]->WeightedPenalty();
                addend.factor = 1.0;
            }
            // A factor in the zero band empties the weighted penalty.
            if (detail::IsZeroCoefficient(addend.factor)) continue;
            if (addend.poly->sparse_form) {
                addend.degree = addend.poly->Degree();
                addend.size = addend.poly->size();
                continue;
            }
            std::uint32_t degree = 0;
            std::uint64_t kept = 0;
            for (const auto& [key, c] : addend.poly->terms) {
                degree = std::max(degree, key.size());
                kept += !detail::IsZeroCoefficient(c * addend.factor);
            }
            addend.degree = addend.poly->terms.empty() ? -1 : static_cast<std::int32_t>(degree);
            addend.size = kept;
        }
    });
    return addends;
}

// Adds the terms of the addends that are term maps or squares (degree 2 at most, over the
// builder's allocator), in list order, each coefficient times its addend's factor and left out
// where the product falls into the zero band: the keys a sparse builder takes from the weighted
// penalties themselves. The terms are packed straight into one buffer per chunk, which the
// builder sums as the chunks come (PolyBuilder::AddPackedStream); a chunk makes the terms of each
// square that starts in it, one at a time, so that no more than one square per chunk is ever
// expanded at once.
void AddScaledTerms(PolyBuilder& builder, const std::vector<PenaltyAddend>& addends) {
    std::vector<const PenaltyAddend*> streamed;
    std::vector<std::uint64_t> starts{0};
    std::uint64_t widest = 0;
    for (const PenaltyAddend& addend : addends) {
        if (addend.size == 0 || (!addend.square && addend.poly->sparse_form)) continue;
        streamed.push_back(&addend);
        const std::uint64_t width = addend.square ? addend.size : addend.poly->size();
        if (addend.square) widest = std::max(widest, width);
        starts.push_back(starts.back() + width);
    }
    const std::uint64_t total = starts.back();
    if (total == 0) return;
    const IndexType V = *builder.SparseVariableCount();
    // A square that starts in a range of positions may end past it.
    auto pack = [&](std::uint64_t first, std::uint64_t last, std::uint64_t* keys, double* values) {
        std::uint64_t out = 0;
        auto add = [&](const Symbols& key, double c) {
            if (detail::IsZeroCoefficient(c)) return;
            const IndexType* ids = key.data();
            keys[out] = key.size() == 2 ? detail::PackKey(ids[0], ids[1]) : detail::PackKey(V, key.size() == 1 ? ids[0] : V);
            values[out++] = c;
        };
        auto k = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), first) - starts.begin()) - 1;
        for (std::uint64_t position = first; position < last; ++k) {
            const PenaltyAddend& addend = *streamed[k];
            const std::uint64_t stop = std::min(last, starts[k + 1]);
            if (addend.square) {
                // Whole, in the chunk where it starts.
                if (position == starts[k]) {
                    const Poly terms = detail::ExpandSquarePenalty(*addend.left, addend.square->Square());
                    terms.ForEachTerm([&](const Symbols& key, double c) { add(key, c * addend.factor); });
                }
            } else {
                for (const auto& [key, c] : addend.poly->terms.Entries().subspan(position - starts[k], stop - position))
                    add(key, c * addend.factor);
            }
            position = stop;
        }
        return out;
    };
    builder.AddPackedStream(total, widest, pack);
}

}  // namespace

std::shared_ptr<VariableAllocator> Model::FindAllocator() const {
    std::shared_ptr<VariableAllocator> found = objective ? objective->allocator : nullptr;
    for (const auto& constraint : constraints) {
        const auto& own = constraint->Condition().LeftAllocator();
        if (!own) continue;
        if (!found) {
            found = own;
        } else if (found != own) {
            throw std::invalid_argument(DifferentAllocatorMessage);
        }
    }
    return found;
}

std::vector<const VariableRecord*> Model::GetVariables(bool with_penalty) const {
    const std::shared_ptr<VariableAllocator> allocator = FindAllocator();
    if (!allocator) return {};
    // Penalty generation may append auxiliary variables: the size is read afterwards.
    if (with_penalty) ParallelGetPenalty();
    std::vector<bool> used(allocator->VariableCount(), false);
    MarkVariables(used, *objective);
    for (const auto& constraint : constraints) {
        MarkVariables(used, constraint->Condition().LeftTerms());
        if (with_penalty) MarkVariables(used, *constraint->WeightedPenalty());
    }
    std::vector<const VariableRecord*> records;
    // Written out first, so that no later reference moves the records.
    allocator->records.ExpandedData();
    for (std::size_t id = 0; id < used.size(); ++id)
        if (used[id]) records.push_back(&allocator->records.Expanded(id));
    return records;
}

void Model::ParallelGetPenalty() const { GenerateWeightedPenalties(constraints); }

Poly Model::CalcUnconstrainedObjectivePoly() const {
    // Squares of short linear left sides stay planned: their terms are made as they are added.
    PlanPenalties(constraints);
    std::shared_ptr<VariableAllocator> allocator = FindAllocator();
    std::vector<PenaltyAddend> addends = ReadPenaltyAddends(constraints, true);
    std::uint64_t expected = 0;
    std::uint64_t least = 0;
    // Whether the builder keeps the sparse form (unless the variables are too many) and each
    // addend may join it.
    bool streamable = false;
    auto survey = [&] {
        expected = objective->size();
        least = expected;
        streamable = objective->sparse_form || objective->Degree() <= 2;
        for (const PenaltyAddend& addend : addends) {
            expected += addend.size;
            least += addend.square ? addend.least : addend.size;
            streamable = streamable && addend.degree <= 2 && (addend.allocator == allocator.get() || addend.degree <= 0);
        }
    };
    survey();
    // The squares' terms are counted only within bounds: where the builder's choice could
    // depend on where in them the count lies, or the sum does not stream, they are made first.
    const bool sparse = detail::BuilderTakesSparseForm(allocator.get(), expected);
    if (least != expected && (!sparse || !streamable || !detail::BuilderTakesSparseForm(allocator.get(), least))) {
        GeneratePenalties(constraints);
        addends = ReadPenaltyAddends(constraints, false);
        survey();
    }
    PolyBuilder builder(std::move(allocator), expected, std::source_location::current());
    builder.Add(std::ranges::single_view<const Poly*>(objective.get()) |
                std::views::transform([](const Poly* p) -> const Poly& { return *p; }));
    auto poly_of = [](const PenaltyAddend& addend) -> const Poly& { return *addend.poly; };
    if (!builder.SparseVariableCount() || !streamable) {
        // The weighted penalties themselves, added as the term maps add them.
        GenerateWeightedPenalties(constraints);
        for (std::size_t k = 0; k < addends.size(); ++k) addends[k].poly = constraints[k]->WeightedPenalty();
        builder.Add(addends | std::views::transform(poly_of));
        return builder.Build();
    }
    // The sparse forms join the builder as they are; the term maps go in as one stream of scaled
    // terms in list order, which gives the sums the weighted penalties would give.
    builder.Add(addends | std::views::filter([](const PenaltyAddend& a) { return a.poly && a.poly->sparse_form; }) |
                std::views::transform(poly_of));
    AddScaledTerms(builder, addends);
    return builder.Build();
}

Model Model::Copy() const {
    return Model(std::make_shared<Poly>(*objective), CopyConstraints(constraints));
}

}  // namespace libvek

namespace {

// Writes "{Binary: Zero, Ising: Zero, Integer: Zero, Real: Zero}" (repr: both sides in "{:r}").
void AppendDegreeTable(fmt::memory_buffer& out, const libvek::DegreeTable& table, bool developer) {
    auto it = std::back_inserter(out);
    out.push_back('{');
    for (std::size_t t = 0; t < table.size(); ++t) {
        if (t != 0) fmt::format_to(it, ", ");
        const auto type = static_cast<libvek::VariableType>(t);
        if (developer) {
            fmt::format_to(it, "{:r}: {:r}", type, table[t]);
        } else {
            fmt::format_to(it, "{}: {}", type, table[t]);
        }
    }
    out.push_back('}');
}

}  // namespace

fmt::format_context::iterator fmt::formatter<libvek::AcceptableDegrees>::format(
    const libvek::AcceptableDegrees& degrees, fmt::format_context& ctx) const {
    fmt::memory_buffer text;
    auto it = std::back_inserter(text);
    if (developer) fmt::format_to(it, "AcceptableDegrees(");
    fmt::format_to(it, "{{\"objective\": ");
    AppendDegreeTable(text, degrees.objective, developer);
    fmt::format_to(it, ", \"equality_constraints\": ");
    AppendDegreeTable(text, degrees.equality_constraints, developer);
    fmt::format_to(it, ", \"inequality_constraints\": ");
    AppendDegreeTable(text, degrees.inequality_constraints, developer);
    fmt::format_to(it, "}}");
    if (developer) fmt::format_to(it, ")");
    return std::copy(text.begin(), text.end(), ctx.out());
}

fmt::format_context::iterator fmt::formatter<libvek::Model>::format(const libvek::Model& model,
                                                                      fmt::format_context& ctx) const {
    using libvek::detail::ConstraintFormatMode;
    auto out = ctx.out();
    const libvek::Poly& objective = *model.objective;
    switch (mode) {
        case ConstraintFormatMode::Plain: {
            out = fmt::format_to(out, "minimize:\n  {}", libvek::detail::IndentContinuationLines(fmt::format("{}", objective), 2));
            if (model.constraints.empty()) return out;
            out = fmt::format_to(out, "\nsubject to:\n  ");
            for (std::size_t k = 0; k < model.constraints.size(); ++k) {
                if (k != 0) out = fmt::format_to(out, ",\n  ");
                out = fmt::format_to(out, "{}", *model.constraints[k]);
            }
            return out;
        }
        case ConstraintFormatMode::Repr:
            return fmt::format_to(out, "Model({{\n  objective: {},\n  constraints: {}\n}})",
                                  libvek::detail::IndentContinuationLines(fmt::format("{}", objective), 13),
                                  libvek::detail::IndentContinuationLines(fmt::format("{}", model.constraints), 15));
        case ConstraintFormatMode::Latex:
            out = fmt::format_to(out, "\\begin{{array}}{{l}}\\text{{minimize:}}\\\\\\quad {:l}\\\\", objective);
            if (!model.constraints.empty())
                out = fmt::format_to(out, "\\text{{subject to:}}\\\\\\quad {:l}", model.constraints);
            return fmt::format_to(out, "\\end{{array}}");
    }
    return out;
}

namespace libvek {
namespace {

Poly SingleVariable(const std::shared_ptr<VariableAllocator>& allocator, IndexType id) {
    return Poly(allocator, Symbols::One(id));
}

// The value of linear entry k of `images` at `intermediate`, when every variable of it has a value
// in its domain: the running sum over the terms in stored order that evaluating its polynomial
// forms. Nothing otherwise (the polynomial's evaluation then decides, with its warnings).
std::optional<double> EvaluateLinearImage(const detail::ImageTable& images, std::size_t k,
                                          std::span<const double> intermediate) {
    if (!images.AllocatorAt(k)) return std::nullopt;
    const detail::RecordList& records = images.AllocatorAt(k)->records;
    const detail::ImageTable::LinearIds ids = images.LinearIdsAt(k);
    const std::span<const double> coefficients = images.LinearCoefficientsAt(k);
    double sum = 0.0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        double product = coefficients[i];
        const IndexType id = ids[i];
        if (id != detail::ImageTable::ConstantTerm) {
            if (id >= intermediate.size() || id >= records.size()) return std::nullopt;
            const double x = intermediate[id];
            if (std::isnan(x) || !detail::IsValueInDomain(records[id], x)) return std::nullopt;
            product *= x;
        }
        sum += product;
    }
    return sum;
}

}  // namespace

namespace detail {

bool MappingTable::Contains(IndexType id) const {
    if (images.Contains(id)) return true;
    if (identity_count > 0) return id < identity_count;
    return ids.Contains(id);
}

}  // namespace detail

std::optional<Poly> IntermediateMapping::Find(IndexType id) const {
    if (const auto k = table.images.Position(id)) return table.images.ImageAt(*k);
    if (table.identity_count > 0) {
        if (id < table.identity_count) return SingleVariable(table.allocator, id);
        return std::nullopt;
    }
    if (const IndexType* mapped = table.ids.Find(id)) return SingleVariable(table.allocator, *mapped);
    return std::nullopt;
}

std::size_t IntermediateMapping::size() const noexcept {
    return table.images.size() + table.ids.size() + static_cast<std::size_t>(table.identity_count);
}

IntermediateMappingIterator IntermediateMapping::begin() const { return {*this, 0}; }
IntermediateMappingIterator IntermediateMapping::end() const { return {*this, size()}; }

Values IntermediateMapping::MapBack(std::span<const double> intermediate, std::size_t count) const {
    constexpr double kNoValue = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> slots(count, kNoValue);
    auto value_of = [&](IndexType id) {
        return id < intermediate.size() ? intermediate[id] : kNoValue;
    };
    const detail::ImageTable& images = table.images;
    for (std::size_t k = 0; k < images.size(); ++k) {
        const IndexType id = images.KeyAt(k);
        if (id >= count) continue;
        if (!images.IsLinearAt(k)) {
            slots[id] = EvaluatePoly(images.PolyAt(k), intermediate, kNoValue);
        } else if (const std::optional<double> value = EvaluateLinearImage(images, k, intermediate)) {
            slots[id] = *value;
        } else {
            slots[id] = EvaluatePoly(images.ImageAt(k), intermediate, kNoValue);
        }
    }
    for (const auto& [from, to] : table.ids)
        if (from < count) slots[from] = value_of(to);
    for (std::uint64_t id = 0; id < table.identity_count && id < count; ++id)
        slots[id] = value_of(static_cast<IndexType>(id));
    return Values(source_allocator, std::move(slots));
}

IndexType IntermediateMappingIterator::Key() const {
    const auto& table = mapping_->table;
    std::size_t k = position_;
    if (k < table.images.size()) return table.images.KeyAt(k);
    k -= table.images.size();
    if (k < table.ids.size()) return (table.ids.begin() + static_cast<std::ptrdiff_t>(k))->first;
    return static_cast<IndexType>(k - table.ids.size());
}

std::pair<IndexType, Poly> IntermediateMappingIterator::operator*() const {
    const auto& table = mapping_->table;
    std::size_t k = position_;
    if (k < table.images.size()) return {table.images.KeyAt(k), table.images.ImageAt(k)};
    k -= table.images.size();
    if (k < table.ids.size()) {
        const auto& [from, to] = *(table.ids.begin() + static_cast<std::ptrdiff_t>(k));
        return {from, SingleVariable(table.allocator, to)};
    }
    const auto id = static_cast<IndexType>(k - table.ids.size());
    return {id, SingleVariable(table.allocator, id)};
}

}  // namespace libvek
