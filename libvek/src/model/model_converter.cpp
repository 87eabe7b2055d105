// The planning of a model conversion and the driver that runs its stages in order.
#include "libvek/model/model_converter.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "libvek/constraint/penalty.hpp"
#include "libvek/constraint/range.hpp"
#include "libvek/model/remap.hpp"
#include "libvek/poly/poly_builder.hpp"
#include "libvek/runtime/logging.hpp"
#include "libvek/runtime/parallel_for.hpp"
#include "libvek/runtime/work_balance.hpp"

namespace libvek {
namespace detail {
namespace {

constexpr std::int32_t Value(Degree d) noexcept { return static_cast<std::int32_t>(d); }

// Whether a left side whose values lie in [lo, hi] satisfies the relation for all of them, or
// for none; only the equality test of "always" has a tolerance.
bool AlwaysOrNever(const Conditional& c, double lo, double hi) {
    using Kind = Conditional::Kind;
    const double v = c.bound;
    const double l = c.lower;
    switch (c.kind) {
        case Kind::EQ:
            return (std::fabs(lo - v) <= ZeroTolerance && std::fabs(hi - v) <= ZeroTolerance) || lo > v || hi < v;
        case Kind::LE:
            return hi <= v || lo > v;
        case Kind::GE:
            return lo >= v || hi < v;
        case Kind::LT:
            return hi < v || lo >= v;
        case Kind::GT:
            return lo > v || hi <= v;
        case Kind::BW:
            return (l <= lo && hi <= v) || l > hi || lo > v;
    }
    return false;
}

void Merge(StagePlan& merged, const StagePlan& plan) {
    merged.convert_integers = merged.convert_integers || plan.convert_integers;
    merged.convert_reals = merged.convert_reals || plan.convert_reals;
    merged.reduce_degree = merged.reduce_degree || plan.reduce_degree;
    merged.binary_verdict = std::max(merged.binary_verdict, plan.binary_verdict);
    merged.ising_verdict = std::max(merged.ising_verdict, plan.ising_verdict);
}

// A plan, or the wrapped message thrown at once.
StagePlan PlanOrThrow(const DegreeProfile& profile, const DegreeTable& table, QuadratizationMethod method) {
    auto plan = PlanStages(profile, table, method, true);
    if (const auto* message = std::get_if<const char*>(&plan))
        throw std::invalid_argument(FormatConversionError(*message));
    return std::get<StagePlan>(plan);
}

// Nothing but a constant term (or no term at all).
bool HasNoVariable(const Poly& p) { return p.IsConstant(); }

ConstraintRecord OmittedRecord(double weight) {
    ConstraintRecord record;
    record.role = ConstraintRole::Omitted;
    record.weight = weight;
    record.left.emplace<Poly>();
    record.penalty.emplace<Poly>();
    return record;
}

// The record of a constraint that the solver cannot take: its penalty goes to the objective's
// table, whose plan joins `merged`; a penalty without variables leaves the constraint out.
// `penalty_profile`: the profile of the penalty when it is known already.
ConstraintRecord PenalizedRecord(const Constraint& c, const DegreeProfile& left_profile, const DegreeTable& table,
                                 QuadratizationMethod method, StagePlan& merged,
                                 const std::optional<DegreeProfile>& penalty_profile = std::nullopt) {
    std::shared_ptr<const Poly> penalty = c.Penalty();
    if (HasNoVariable(*penalty)) {
        // The same positive number at every assignment: no assignment meets the constraint.
        if (const double value = penalty->ConstantTerm(); value > ZeroTolerance)
            Warn(fmt::format(fmt::runtime(ConstantPenaltyWarning), c.Condition(), ShortestDoubleText(value)));
        return OmittedRecord(c.Weight());
    }
    const DegreeProfile r = penalty_profile ? *penalty_profile : DegreeByVariableType(*penalty);
    Merge(merged, PlanOrThrow(r, table, method));
    ConstraintRecord record;
    record.role = ConstraintRole::Penalized;
    record.weight = c.Weight();
    record.left = std::cref(c.Condition().Left());
    record.penalty = std::cref(*penalty);
    record.left_profile = left_profile;
    record.penalty_profile = r;
    record.penalty_holder = std::move(penalty);
    return record;
}

// The planned square of a penalized constraint whose terms a conversion need not make: nothing
// has read them, and the left side (its own, with profile `left_profile`) is linear over Binary
// variables alone, short enough for its square to be a term map, without an auxiliary variable
// and with no pair product near the zero band. The square then has the left side's ids, a Binary
// product among its terms (profile SquareProfile), and, by a bound on its coefficients (at most
// (m + 1)^2 products of the m + 1 coefficients of left side and shift, scaled, then the linear
// part), only finite ones. Null otherwise.
// `unread`: what c.UnexpandedSquare() answered.
std::pair<std::shared_ptr<const PlannedSquarePenalty>, const Poly*> UnreadSquareOf(
    const Constraint& c, const DegreeProfile& left_profile,
    std::pair<std::shared_ptr<const PlannedSquarePenalty>, const Poly*>&& unread) {
    DegreeProfile binary_linear{};
    binary_linear[kBinaryDegree] = 1;
    if (left_profile != binary_linear) return {};
    const Poly& left = c.Condition().Left();
    if (!unread.first || unread.second != &left) return {};
    const SquarePenalty& square = unread.first->Square();
    if (square.auxiliary || CountSquareTerms(left, square, 1.0).least == 0) return {};
    double largest = std::fabs(left.ConstantTerm() + square.shift);
    left.ForEachTerm([&](const Symbols&, double coefficient) { largest = std::max(largest, std::fabs(coefficient)); });
    const auto n = static_cast<double>(left.size() + 1);
    const double bound = 4 * (std::fabs(square.scale) * (n * n) * (largest * largest) + std::fabs(square.linear) * largest);
    if (!(bound <= std::numeric_limits<double>::max())) return {};
    return unread;
}

// The work of making the square of a left side, and a bound on its terms less one: its pairs.
std::uint64_t SquarePairs(const Poly& left) {
    const std::uint64_t m = left.size();
    return m * m / 2;
}

// The profile of the square of a left side that UnreadSquareOf accepts.
DegreeProfile SquareProfile() {
    DegreeProfile profile{};
    profile[kBinaryDegree] = 2;
    return profile;
}

ConstraintRecord UnreadSquareRecord(const Constraint& c, const DegreeProfile& left_profile,
                                    std::pair<std::shared_ptr<const PlannedSquarePenalty>, const Poly*>&& unread,
                                    const DegreeTable& table, QuadratizationMethod method, StagePlan& merged) {
    Merge(merged, PlanOrThrow(SquareProfile(), table, method));
    ConstraintRecord record;
    record.role = ConstraintRole::Penalized;
    record.weight = c.Weight();
    record.left = std::cref(c.Condition().Left());
    record.penalty.emplace<Poly>();
    record.left_profile = left_profile;
    record.penalty_profile = SquareProfile();
    record.square = std::move(unread.first);
    record.square_left = unread.second;
    return record;
}

// Whether the objective and every record are over `allocator` (or constant), as the renumbering's
// marks of ids assume.
bool OverAllocator(const PolyValRefVariant& objective, std::span<const ConstraintRecord> records,
                   const VariableAllocator& allocator) {
    auto own = [&](const PolyValRefVariant& poly) {
        const Poly& p = PolyOf(poly);
        return p.allocator.get() == &allocator || p.IsConstant();
    };
    return own(objective) && std::all_of(records.begin(), records.end(), [&](const ConstraintRecord& record) {
               return own(record.left) && own(record.penalty);
           });
}

// The profile of a polynomial once the encodings that `plan` runs have turned its Integer and
// Real variables into Binary ones (the degree moves as the type stages move it).
DegreeProfile AfterEncodings(DegreeProfile profile, const StagePlan& plan) {
    if (plan.convert_integers) {
        profile[kBinaryDegree] = std::max(profile[kBinaryDegree], profile[kIntegerDegree]);
        profile[kIntegerDegree] = 0;
    }
    if (plan.convert_reals) {
        profile[kBinaryDegree] = std::max(profile[kBinaryDegree], profile[kRealDegree]);
        profile[kRealDegree] = 0;
    }
    return profile;
}

// The variables [0, count) of an allocator when they all have one type: the longest such prefix
// of its records. A model's own variables come first, the partners that earlier conversions
// appended to the allocator after them, so the prefix covers the model's polynomials.
struct UniformVariables {
    const VariableAllocator* allocator = nullptr;
    std::size_t count = 0;
    VariableType type = VariableType::Binary;
};

// Of the objective's allocator, or where the objective is a constant (a model of constraints
// alone), of the first constraint's: the profiles of its left sides and penalties then read the
// lengths of their keys, not a record per id.
UniformVariables ReadUniformVariables(const Model& model) {
    const VariableAllocator* allocator = model.objective->allocator.get();
    for (std::size_t k = 0; allocator == nullptr && k < model.constraints.size(); ++k)
        allocator = model.constraints[k]->Condition().LeftAllocator().get();
    UniformVariables uniform;
    if (!allocator || allocator->records.empty()) return uniform;
    uniform.allocator = allocator;
    uniform.count = allocator->UniformPrefix();
    uniform.type = allocator->records[0].type;
    return uniform;
}

// DegreeByVariableType(p), with the type of the ids below `uniform.count` known: a key whose
// largest id (its last) lies below it is read for its length alone, and a sparse form over such
// ids is read off its rows (every real row holds products, the last row the linear terms and the
// constant).
DegreeProfile ProfileOf(const Poly& p, const UniformVariables& uniform) {
    if (p.allocator.get() != uniform.allocator || uniform.count == 0) return DegreeByVariableType(p);
    const auto type = static_cast<std::size_t>(uniform.type);
    if (p.sparse_form) {
        const QuadCsr& form = *p.sparse_form;
        // Its ids lie below its "no variable" id, and below the end of its range.
        const auto range = [&] { return UsedIdRange(PolyValRefVariant(std::in_place_index<1>, std::cref(p))); };
        if (form.no_variable > uniform.count && range().end > uniform.count) return DegreeByVariableType(p);
        DegreeProfile profile{};
        const std::size_t rows = form.row_variables.size();
        if (rows > 1) {
            profile[type] = 2;
        } else if (rows == 1 && form.size() > 0 && form.column_variables.front() != form.no_variable) {
            profile[type] = 1;
        }
        return profile;
    }
    return TermMapDegreeByVariableType(p, uniform.count, uniform.type);
}

// The profile and id range of a large objective of one type in a model without constraints, by
// the planning's guess, with no pass over its terms: its linear terms over the ids from its first
// one, one id each, below `uniform.count`; or, for a map that starts with a product, terms of at
// most two ids below `uniform.count` (and below its size where the change reads it on the calling
// thread, unchecked over the run of replaced ids from id 0, which that bounds; on the pool, where
// the count is at most twice its size): the change's scan stops at the first term it cannot take
// or past the range. The guess stands where the plans of degree 1 and 2 are the same change of
// type alone, which the change reads the terms for anyway: it confirms the guess
// (QuadIdRange::guessed) or throws before it changes anything, and the conversion is planned again
// from the terms.
std::optional<std::pair<DegreeProfile, QuadIdRange>> GuessedObjective(const Model& model, const UniformVariables& uniform,
                                                                     const DegreeTable& table, QuadratizationMethod method) {
    const Poly& p = *model.objective;
    if (!model.constraints.empty() || p.sparse_form || p.allocator.get() != uniform.allocator || uniform.count == 0 ||
        p.terms.size() < SparseTermCap)
        return std::nullopt;
    const VariableType type = uniform.type;
    if (type != VariableType::Binary && type != VariableType::Ising) return std::nullopt;
    const Term* entries = p.terms.Entries().data();
    const Symbols& first = entries[entries[0].first.size() == 0 ? 1 : 0].first;
    QuadIdRange ids{0, 0, true};
    if (first.size() == 1) {
        // The map holds a constant only outside the zero band.
        const std::uint64_t linear = p.terms.size() - (p.ConstantTerm() != 0.0 ? 1 : 0);
        const std::uint64_t high = std::uint64_t{first.data()[0]} + linear;
        if (high > uniform.count) return std::nullopt;
        ids = QuadIdRange{first.data()[0], static_cast<IndexType>(high), true};
    } else if (first.size() == 2) {
        // A map of higher degree usually shows in a few keys spread over it: refused here, it
        // costs no scan that stops at its first such term.
        constexpr std::uint64_t Probes = 64;
        const std::uint64_t size = p.terms.size();
        for (std::uint64_t k = 1; k <= Probes; ++k)
            if (entries[k * size / Probes - 1].first.size() > 2) return std::nullopt;
        if (QuadraticChangeOnCallingThread(size)) {
            ids.high = static_cast<IndexType>(std::min<std::uint64_t>(uniform.count, size));
        } else {
            // The pool's tables span the guessed range: a map over a part of far more variables
            // is read for its own range.
            if (uniform.count > 2 * size) return std::nullopt;
            ids.high = static_cast<IndexType>(uniform.count);
        }
    } else {
        return std::nullopt;
    }
    const auto t = static_cast<std::size_t>(type);
    DegreeProfile one{};
    DegreeProfile two{};
    one[t] = 1;
    two[t] = 2;
    const auto a = PlanStages(one, table, method, true);
    const auto b = PlanStages(two, table, method, true);
    const auto* plan = std::get_if<StagePlan>(&a);
    const auto* other = std::get_if<StagePlan>(&b);
    if (plan == nullptr || other == nullptr || plan->convert_integers || plan->convert_reals || plan->reduce_degree ||
        other->reduce_degree || plan->binary_verdict != other->binary_verdict ||
        plan->ising_verdict != other->ising_verdict)
        return std::nullopt;
    // The change of the objective's type, and only it.
    const bool changes = type == VariableType::Binary ? plan->binary_verdict == 2 && plan->ising_verdict == 1
                                                      : plan->ising_verdict == 2 && plan->binary_verdict == 1;
    if (!changes) return std::nullopt;
    return std::pair{two, ids};
}

// ProfileOf a term map whose ids all lie below `uniform.count`, and the range of its ids when its
// terms are those a quadratic type change takes (at most two ids, all different), read in one
// pass: each chunk reads the length and the first and last id of its keys. Nothing when some id
// reaches past the count.
std::optional<DegreeProfile> ProfileWithIdRange(const Poly& p, const UniformVariables& uniform,
                                                std::optional<QuadIdRange>& ids) {
    // A change on the calling thread reads the run of replaced ids and no range: the lengths alone do.
    if (p.sparse_form || p.allocator.get() != uniform.allocator || uniform.count == 0 ||
        QuadraticChangeOnCallingThread(p.terms.size()))
        return std::nullopt;
    struct KeysRead {
        std::size_t longest = 0;
        IdRange range;
        bool pairs_of_two = true;
    };
    const Term* entries = p.terms.Entries().data();
    const std::uint64_t count = p.terms.size();
    const auto parts = ParallelFor(std::uint64_t{0}, count, StandardChunkCount(count), [&](std::uint64_t begin, std::uint64_t end) {
        KeysRead read;
        IndexType smallest = std::numeric_limits<IndexType>::max();
        IndexType largest = 0;
        bool distinct = true;
        for (std::uint64_t k = begin; k < end; ++k) {
            const Symbols& key = entries[k].first;
            const std::size_t n = key.size();
            if (n == 0) continue;
            const IndexType* id = key.data();
            read.longest = std::max(read.longest, n);
            smallest = std::min(smallest, id[0]);
            largest = std::max(largest, id[n - 1]);
            distinct = distinct & (n != 2 || id[0] != id[1]);
        }
        if (read.longest != 0) read.range = IdRange{smallest, largest + 1};
        read.pairs_of_two = distinct;
        return read;
    });
    KeysRead all;
    for (const KeysRead& part : parts) {
        all.longest = std::max(all.longest, part.longest);
        all.range = all.range.Union(part.range);
        all.pairs_of_two = all.pairs_of_two && part.pairs_of_two;
    }
    if (!all.range.Empty() && all.range.end > uniform.count) return std::nullopt;
    DegreeProfile profile{};
    if (all.longest != 0)
        profile[static_cast<std::size_t>(uniform.type)] = static_cast<std::int32_t>(std::min<std::size_t>(all.longest, 5));
    if (all.longest <= 2 && all.pairs_of_two)
        ids = all.range.Empty() ? QuadIdRange{} : QuadIdRange{all.range.first, all.range.end};
    return profile;
}

}  // namespace

std::string FormatConversionError(std::string_view message) {
    return fmt::format("Model conversion failed: {}. For details of model conversion, please see {}", message,
                       ConversionGuideUrl);
}

std::variant<StagePlan, const char*> PlanStages(const DegreeProfile& p, const DegreeTable& a,
                                                QuadratizationMethod method, bool allow_ishikawa) {
    StagePlan plan;
    plan.convert_reals = Value(a[kRealDegree]) < p[kRealDegree];
    plan.convert_integers = Value(a[kIntegerDegree]) < p[kIntegerDegree];
    // The Binary degree after the encodings; Integer and Real variables that stay do not count.
    std::int32_t B = p[kBinaryDegree];
    if (plan.convert_reals) B = std::max(B, p[kRealDegree]);
    if (plan.convert_integers) B = std::max(B, p[kIntegerDegree]);
    const std::int32_t T = std::max(B, p[kIsingDegree]);
    const std::int32_t a_bin = Value(a[kBinaryDegree]);
    const std::int32_t a_ising = Value(a[kIsingDegree]);
    const std::int32_t M = std::max(a_bin, a_ising);
    if (T <= M) {
        plan.binary_verdict = T > a_bin ? 2 : (p[kIsingDegree] > 0 ? 1 : 0);
        plan.ising_verdict = T > a_ising ? 2 : (B > 0 ? 1 : 0);
        return plan;
    }
    plan.reduce_degree = true;
    if (M <= 1) return BelowQuadraticMessage;
    const bool ishikawa = method == QuadratizationMethod::IshikawaKZFD;
    if (ishikawa && !allow_ishikawa) return IshikawaConstraintMessage;
    const std::int32_t g = ishikawa ? 2 : M;
    if (ishikawa && B <= 0) {
        // The method reduces Ising terms as they are.
        plan.binary_verdict = g > a_bin ? 2 : 1;
        plan.ising_verdict = g > a_ising ? 2 : 0;
    } else {
        plan.binary_verdict = g > a_bin ? 2 : 0;
        plan.ising_verdict = g > a_ising ? 2 : 1;
    }
    return plan;
}

ModelConverter::ModelConverter(const Model& model, const AcceptableDegrees& degrees, ConversionOptions options,
                               bool guess_objective)
    : objective(std::cref(*model.objective)) {
    const QuadratizationMethod method = options.quadratization_method;
    const UniformVariables uniform = ReadUniformVariables(model);
    const auto guess = guess_objective ? GuessedObjective(model, uniform, degrees.objective, method) : std::nullopt;
    if (guess) {
        objective_profile = guess->first;
        objective_ids = guess->second;
        objective_ids_of = model.objective.get();
    } else if (const auto profile = ProfileWithIdRange(*model.objective, uniform, objective_ids)) {
        objective_profile = *profile;
        objective_ids_of = model.objective.get();
    } else {
        objective_profile = ProfileOf(*model.objective, uniform);
    }
    StagePlan merged = PlanOrThrow(objective_profile, degrees.objective, method);
    auto table_of = [&](bool equality) -> const DegreeTable& {
        return equality ? degrees.equality_constraints : degrees.inequality_constraints;
    };

    // The roles first; the constraints to penalise keep their left profiles until their
    // penalties exist.
    records.reserve(model.constraints.size());
    std::vector<std::size_t> penalized;
    std::vector<DegreeProfile> left_profiles;
    std::vector<const Constraint*> penalized_constraints;
    for (const auto& shared : model.constraints) {
        const Constraint& c = *shared;
        const Conditional& condition = c.Condition();
        const double w = c.Weight();
        if (const auto& range = c.LeftMinMax(); range && AlwaysOrNever(condition, range->first, range->second)) {
            records.push_back(OmittedRecord(w));
            continue;
        }
        const bool equality = condition.kind == Conditional::Kind::EQ;
        const DegreeProfile q = ProfileOf(condition.Left(), uniform);
        if (std::holds_alternative<StagePlan>(PlanStages(q, table_of(equality), method, false))) {
            ConstraintRecord record;
            record.role = ConstraintRole::Native;
            record.is_equality = equality;
            record.planned = true;
            record.weight = w;
            record.left = std::cref(condition.Left());
            record.penalty.emplace<Poly>();
            record.left_profile = q;
            records.push_back(std::move(record));
            continue;
        }
        penalized.push_back(records.size());
        left_profiles.push_back(q);
        penalized_constraints.push_back(&c);
        records.emplace_back();
    }
    // The penalties are planned in constraint order (warnings, auxiliary variables) and made in
    // parallel, and so are their profiles; the stage plans follow in constraint order, where a
    // failed planning is raised in its turn.
    // A square of a short left side stays planned: its profile and ids are read off the left side
    // where the conversion never needs its terms (UnreadSquareOf), and the others are made here.
    const PenaltyFailure failed = PreparePenalties(penalized_constraints);
    std::vector<std::optional<DegreeProfile>> penalty_profiles(penalized.size());
    std::vector<std::pair<std::shared_ptr<const PlannedSquarePenalty>, const Poly*>> unread(penalized.size());
    // The few large penalties often come last: chunks are cut by terms, not by count (for a square
    // not made, about the pairs of its left side).
    std::vector<std::uint64_t> penalty_terms(penalized.size() + 1, 0);
    for (std::size_t k = 0; k < penalized.size(); ++k) {
        const Constraint* c = penalized_constraints[k];
        std::uint64_t terms = 0;
        unread[k] = c->UnexpandedSquare();
        if (const auto& [square, left] = unread[k]; square) {
            terms = SquarePairs(*left) + 1;
        } else if (c->HasPenalty()) {
            terms = c->Penalty()->size();
        }
        penalty_terms[k + 1] = penalty_terms[k] + terms;
    }
    auto profile_penalties = [&](std::size_t first, std::size_t last) {
        for (std::size_t k = first; k < last; ++k) {
            const Constraint& c = *penalized_constraints[k];
            if (!c.HasPenalty()) continue;
            unread[k] = UnreadSquareOf(c, left_profiles[k], std::move(unread[k]));
            penalty_profiles[k] = unread[k].first ? SquareProfile() : ProfileOf(*c.Penalty(), uniform);
        }
    };
    ParallelForByWork(penalty_terms, StandardChunkCount(penalty_terms.back()), profile_penalties);
    for (std::size_t k = 0; k < penalized.size(); ++k) {
        if (k == failed.index) std::rethrow_exception(failed.failure);
        const Constraint& c = *penalized_constraints[k];
        records[penalized[k]] =
            unread[k].first
                ? UnreadSquareRecord(c, left_profiles[k], std::move(unread[k]), degrees.objective, method, merged)
                : PenalizedRecord(c, left_profiles[k], degrees.objective, method, merged, penalty_profiles[k]);
    }

    // An encoding that one polynomial needs runs on every polynomial with variables of that type,
    // so each polynomial is planned again as it will be once encoded: the objective and the
    // penalties against the objective's table, the native left sides against theirs. A native
    // left side that then no longer fits becomes a penalty, whose plan may ask for more
    // encodings: the rounds repeat until the encodings and the roles stay as they are. Encodings
    // and penalties are only ever added, so the rounds end.
    StagePlan encodings;
    encodings.convert_integers = merged.convert_integers;
    encodings.convert_reals = merged.convert_reals;
    for (;;) {
        StagePlan round = PlanOrThrow(AfterEncodings(objective_profile, encodings), degrees.objective, method);
        bool penalized = false;
        for (std::size_t k = 0; k < records.size(); ++k) {
            ConstraintRecord& record = records[k];
            if (record.role == ConstraintRole::Penalized) {
                Merge(round, PlanOrThrow(AfterEncodings(record.penalty_profile, encodings), degrees.objective, method));
            } else if (record.role == ConstraintRole::Native) {
                auto plan =
                    PlanStages(AfterEncodings(record.left_profile, encodings), table_of(record.is_equality), method, false);
                if (const auto* native = std::get_if<StagePlan>(&plan)) {
                    Merge(round, *native);
                } else {
                    record = PenalizedRecord(*model.constraints[k], record.left_profile, degrees.objective, method, round);
                    penalized = true;
                }
            }
        }
        round.convert_integers = round.convert_integers || encodings.convert_integers;
        round.convert_reals = round.convert_reals || encodings.convert_reals;
        if (!penalized && round.convert_integers == encodings.convert_integers &&
            round.convert_reals == encodings.convert_reals) {
            merged = round;
            break;
        }
        encodings.convert_integers = round.convert_integers;
        encodings.convert_reals = round.convert_reals;
    }

    if (merged.reduce_degree && method != QuadratizationMethod::IshikawaKZFD) {
        if (Value(degrees.objective[kBinaryDegree]) < 2) merged.binary_verdict = 2;
        if (Value(degrees.objective[kIsingDegree]) < 2) {
            merged.ising_verdict = 2;
        } else {
            merged.ising_verdict = std::max(merged.ising_verdict, 1);
        }
    }
    if (merged.binary_verdict >= 2 && merged.ising_verdict >= 2)
        throw std::invalid_argument(FormatConversionError(NoSingleTypeMessage));

    convert_integers = merged.convert_integers;
    convert_reals = merged.convert_reals;
    reduce_degree = merged.reduce_degree;
    binary_verdict = merged.binary_verdict;
    ising_verdict = merged.ising_verdict;
    // Binary is chosen whenever it fits; no switch when the model already fits one type.
    if (binary_verdict != 0 && ising_verdict != 0) {
        ising_to_binary = binary_verdict == 1;
        binary_to_ising = binary_verdict == 2;
    }

    // An unread square stays so only where no stage runs and the renumbering keeps its ids, which
    // the intermediate constraint then reads as they are (a retargeted square).
    if (std::none_of(records.begin(), records.end(), [](const ConstraintRecord& r) { return r.square != nullptr; }))
        return;
    const bool stages = convert_integers || convert_reals || reduce_degree || binary_to_ising || ising_to_binary;
    const std::shared_ptr<VariableAllocator> allocator = model.FindAllocator();
    // The records' unread squares use their left sides' ids, so the marks are those the
    // renumbering makes: it takes them over. Only a renumbering that keeps every id reads the
    // squares in place; otherwise their terms are made now, and the renumbering's work counts them.
    if (!stages && allocator && OverAllocator(objective, records, *allocator)) kept_ids = MarkUsedIds();
    if (kept_ids && kept_ids->prefix) return;
    // Where the switch to Ising is the only stage that reads the squares (the encodings read only
    // polynomials with Integer or Real variables), its short change reads those that
    // WriteShortBinarySquare writes straight from their left sides.
    ReadSquarePenalties(binary_to_ising && !reduce_degree && !ising_to_binary);
    if (kept_ids) kept_ids->record_work = RecordWork();
}

void ModelConverter::ReadSquarePenalties(bool leave_written) {
    // 1 for a record whose square stays unread.
    std::vector<std::uint8_t> left_unread(records.size(), 0);
    std::vector<std::uint64_t> work(records.size() + 1, 0);
    for (std::size_t r = 0; r < records.size(); ++r) {
        const ConstraintRecord& record = records[r];
        if (record.square && leave_written)
            left_unread[r] = WritesShortBinarySquare(*record.square_left, record.square->Square());
        work[r + 1] = work[r] + (record.square && !left_unread[r] ? SquarePairs(*record.square_left) : 0);
    }
    ParallelForByWork(work, StandardChunkCount(work.back()), [&](std::size_t first, std::size_t last) {
        for (std::size_t r = first; r < last; ++r) {
            ConstraintRecord& record = records[r];
            if (!record.square || left_unread[r]) continue;
            record.penalty_holder = record.square->Terms(*record.square_left);
            record.penalty = std::cref(*record.penalty_holder);
            record.square.reset();
            record.square_left = nullptr;
        }
    });
}

}  // namespace detail

namespace {

// The conversion of `model`, with guess_objective as the planning's (ModelConverter).
std::pair<Model, IntermediateMapping> RunConversion(const Model& model, const AcceptableDegrees& degrees,
                                              ConversionOptions options, bool guess_objective) {
    detail::ModelConverter converter(model, degrees, options, guess_objective);
    const std::shared_ptr<VariableAllocator> allocator = model.FindAllocator();
    // Counts the auxiliary variables of the penalties the planning generated.
    const std::uint64_t n = allocator ? allocator->VariableCount() : 0;

    if (converter.convert_integers) converter.ConvertIntegers(allocator, options);
    if (converter.convert_reals) converter.ConvertReals(allocator, options);
    if (converter.reduce_degree) {
        if (options.quadratization_method == QuadratizationMethod::IshikawaKZFD) {
            converter.ConvertMixedIsingToBinary(allocator);
            converter.Quadratize();
        } else {
            converter.ConvertIsingToBinary(allocator, detail::TypeChangeUse::Ordered);
            auto target = [](const DegreeTable& table) {
                return std::max(static_cast<std::int32_t>(table[0]), static_cast<std::int32_t>(table[1]));
            };
            // The substitution constraints are Binary quadratic equalities, Ising ones once the
            // model switches: they need no penalty where the solver takes those.
            const auto final_type = static_cast<std::size_t>(converter.binary_to_ising ? VariableType::Ising
                                                                                       : VariableType::Binary);
            const bool eq_quadratic = static_cast<std::int32_t>(degrees.equality_constraints[final_type]) > 1;
            converter.AddSubstitutionConstraints(detail::ReduceDegreeBySubstitution(
                converter, allocator, target(degrees.objective), target(degrees.equality_constraints),
                target(degrees.inequality_constraints), eq_quadratic, options.substitution_multiplier));
        }
    }
    // The final switch: only the renumbering reads what it makes.
    if (converter.binary_to_ising) converter.ConvertBinaryToIsing(allocator, detail::TypeChangeUse::Renumbered);
    if (converter.ising_to_binary) converter.ConvertIsingToBinary(allocator, detail::TypeChangeUse::Renumbered);
    // No stage pairs variables after the final switch: the partner tables (a few bytes per id of
    // the allocator) are released before the renumbering makes its own.
    converter.type_images = {};
    converter.Remap(allocator, n);
    auto [result, table] = converter.BuildResult(model.constraints);
    IntermediateMapping mapping;
    mapping.source_allocator = allocator;
    mapping.table = std::move(table);
    return {std::move(result), std::move(mapping)};
}

}  // namespace

std::pair<Model, IntermediateMapping> Model::ToIntermediateModel(const AcceptableDegrees& degrees,
                                                                 ConversionOptions options) const {
    // A guess of the planning that the change does not confirm has changed nothing: the
    // conversion runs again from a plan that reads the objective.
    try {
        return RunConversion(*this, degrees, options, true);
    } catch (const detail::UnconfirmedObjectiveGuess&) {
    }
    return RunConversion(*this, degrees, options, false);
}

}  // namespace libvek
