// The model conversion behind Model::ToIntermediateModel. A ModelConverter lives for one call:
// its constructor plans (which stages run, and for every constraint whether the solver takes it,
// gets its penalty instead, or it is left out as always true or never satisfiable), the stage
// operations convert every polynomial concerned, and BuildResult assembles the intermediate
// model. The stages run in this order: Integer and Real encodings; degree reduction (Ising to
// Binary and substitution, or IshikawaKZFD quadratization); the final Binary/Ising switch;
// renumbering onto a compact allocator; assembly with the check for NaN and infinity.
//
// Every variable that a stage or the planning's penalty generation creates is appended to the
// model's own allocator and stays there, also when a later step fails; only the renumbering
// makes a new allocator, which the intermediate model uses.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "libvek/constraint/constraint.hpp"
#include "libvek/constraint/range.hpp"
#include "libvek/model/acceptable_degrees.hpp"
#include "libvek/model/conversion_options.hpp"
#include "libvek/model/intermediate_mapping.hpp"
#include "libvek/model/model.hpp"
#include "libvek/model/poly_handle.hpp"
#include "libvek/model/remap.hpp"
#include "libvek/model/variable_type_change.hpp"

namespace libvek::detail {

inline constexpr const char* BelowQuadraticMessage = "degree reduction to less than quadratic is not supported";
inline constexpr const char* IshikawaConstraintMessage =
    "degree reduction of constraints using IshikawaKZFD is not supported";
inline constexpr const char* NoSingleTypeMessage =
    "the required degrees allow neither a binary-only nor an Ising-only model";
inline constexpr const char* ObjectiveNotFiniteMessage =
    "The objective function contains NaN or Inf, which Orvane Model class cannot handle.";
inline constexpr const char* ConstraintNotFiniteMessage =
    "The {}th constraint contains NaN or Inf, which Orvane Model class cannot handle.";
inline constexpr const char* ConversionGuideUrl = "https://orvane.readthedocs.io/docs/orvane/v1/model_conversion.html";

// "Model conversion failed: {message}. For details of model conversion, please see {guide}".
std::string FormatConversionError(std::string_view message);

// What one polynomial needs. Verdicts: 0 fits the type as it is, 1 fits once the other type's
// variables change to it, 2 does not fit.
struct StagePlan {
    bool convert_integers = false;
    bool convert_reals = false;
    bool reduce_degree = false;
    std::int32_t binary_verdict = 0;
    std::int32_t ising_verdict = 0;
};

// The plan of a polynomial with profile `profile` against one table, or the message why none
// exists (a value, not an exception).
std::variant<StagePlan, const char*> PlanStages(const DegreeProfile& profile, const DegreeTable& table,
                                                QuadratizationMethod method, bool allow_ishikawa);

// The planning's verdict on one constraint.
enum class ConstraintRole : std::uint8_t {
    Omitted = 0,    // always satisfied or never satisfiable: left out
    Native = 1,     // the solver takes it; its intermediate penalty is zero
    Penalized = 2,  // the solver cannot take it; its intermediate penalty is the converted penalty
};

struct ConstraintRecord {
    ConstraintRole role = ConstraintRole::Omitted;
    bool is_equality = false;  // Native user constraints: the relation is EQ
    bool planned = false;      // Native user constraints: the left side is reduced to its table
    double weight = 1.0;
    PolyValRefVariant left;
    PolyValRefVariant penalty;
    DegreeProfile left_profile{};
    DegreeProfile penalty_profile{};
    // Keeps a referenced penalty alive for the converter's lifetime.
    std::shared_ptr<const Poly> penalty_holder;
    // A penalty that is a planned square whose terms nothing has read, of the left side
    // `square_left` (the constraint's own): while set, `penalty` is an empty stand-in, and the
    // penalty's ids are those of the left side. Set where no stage changes the penalty and the
    // renumbering keeps every id, so that the conversion never makes the terms, and until the
    // switch to Ising, when no other stage reads it, for a square WriteShortBinarySquare writes.
    std::shared_ptr<const PlannedSquarePenalty> square;
    const Poly* square_left = nullptr;
};

class ModelConverter {
public:
    // Plans; may generate penalties (and their auxiliary variables) and throw.
    // `guess_objective`: the planning may guess a large objective's profile (GuessedObjective),
    // which the type change confirms or refuses with UnconfirmedObjectiveGuess.
    ModelConverter(const Model& model, const AcceptableDegrees& degrees, ConversionOptions options,
                   bool guess_objective = false);

    ModelConverter(const ModelConverter&) = delete;
    ModelConverter& operator=(const ModelConverter&) = delete;

    // The stages.
    void ConvertIntegers(const std::shared_ptr<VariableAllocator>& allocator, const ConversionOptions& options);
    void ConvertReals(const std::shared_ptr<VariableAllocator>& allocator, const ConversionOptions& options);
    // `use`: Renumbered for the final switch, whose results only the renumbering reads.
    void ConvertIsingToBinary(const std::shared_ptr<VariableAllocator>& allocator, TypeChangeUse use);
    void ConvertMixedIsingToBinary(const std::shared_ptr<VariableAllocator>& allocator);
    void ConvertBinaryToIsing(const std::shared_ptr<VariableAllocator>& allocator, TypeChangeUse use);
    void Quadratize();
    void AddSubstitutionConstraints(std::vector<Constraint>&& constraints);
    // n: the allocator's variable count when the planning ended.
    void Remap(const std::shared_ptr<VariableAllocator>& allocator, std::uint64_t n);
    // The intermediate model and the finished table; leaves the converter empty.
    std::pair<Model, MappingTable> BuildResult(const ConstraintList& constraints);

    // The planning's decisions.
    bool convert_integers = false;
    bool convert_reals = false;
    bool reduce_degree = false;
    bool binary_to_ising = false;
    bool ising_to_binary = false;
    std::int32_t binary_verdict = 0;
    std::int32_t ising_verdict = 0;

    // The state the stages convert.
    PolyValRefVariant objective;
    DegreeProfile objective_profile{};
    // The range of the model's objective's ids (objective_ids_of), where the planning read it.
    std::optional<QuadIdRange> objective_ids;
    const Poly* objective_ids_of = nullptr;
    std::vector<ConstraintRecord> records;
    MappingTable mapping;
    // A deque: the records refer into its elements while more are added.
    std::deque<Constraint> substitution_constraints;
    VariableTypeImages type_images;
    // Set by the renumbering: per record, whether its left side and penalty have only finite
    // coefficients (empty when it did not read them).
    std::vector<std::uint8_t> record_finite;
    // Set by the final switch when it wrote its results with the ids the renumbering gives them
    // (PenaltyTypeChange::RenamedPartners): the partners it made, which the renumbering keeps.
    std::optional<IdRange> renamed_partners;

private:
    // The ids that the objective and the records use, marked over the range that holds them all,
    // with what the renumbering reads off the marks.
    struct UsedIds {
        // RecordWork() when marked.
        std::vector<std::uint64_t> record_work;
        IdRange objective_range;
        IdRange range;
        // By id less range.first; the records are marked only when the objective leaves ids out,
        // and nothing is when it uses every id of a range above id 0.
        std::vector<std::uint8_t> used;
        // Instead of `used` when the range is far wider than the polynomials' terms: the used ids,
        // ascending.
        std::vector<IndexType> ids;
        // The ids from range.first that are all used.
        std::size_t ones = 0;
        // The used ids are [0, ones): the renumbering keeps every id.
        bool prefix = false;
    };
    UsedIds MarkUsedIds() const;
    // The marks of renamed_partners, which are all used, with no pass over the terms.
    UsedIds RenamedPartnerIds() const;
    // The range the planning read of the polynomial, when it is the model's objective.
    const QuadIdRange* KnownIdsOf(const PolyValRefVariant& poly) const noexcept {
        return objective_ids && &PolyOf(poly) == objective_ids_of ? &*objective_ids : nullptr;
    }
    // Running totals of the records' terms (left side, penalty, and one for the record): the
    // renumbering cuts its chunks by terms, since a model's few long rows often come after its
    // many short ones.
    std::vector<std::uint64_t> RecordWork() const;
    // The planning's marks when no stage runs: nothing changes the ids before the renumbering,
    // which takes them over.
    std::optional<UsedIds> kept_ids;

    // Makes the terms of every record's unread square (in parallel) and refers to them, as the
    // records of other penalties do; with `leave_written`, but for the squares that
    // WriteShortBinarySquare writes, which the switch's short change reads from their left sides.
    void ReadSquarePenalties(bool leave_written = false);

    // Applies `convert(polys, images)` to the list of the objective, then every record's left
    // side and penalty, each listed when `selected(profile)`; `update(profile)` then adjusts its
    // profile. The stage's images are composed into the mapping.
    template <class Selected, class Convert, class Update>
    void RunTypeStage(const std::shared_ptr<VariableAllocator>& allocator, Selected&& selected, Convert&& convert,
                      Update&& update);
};

// Reduces every polynomial that needs it by substitution and returns the substitution
// constraints in the order made. Targets: g_obj for the objective and penalties, g_eq and g_ineq
// for the left sides of planned equality and inequality constraints.
std::vector<Constraint> ReduceDegreeBySubstitution(ModelConverter& converter,
                                                   const std::shared_ptr<VariableAllocator>& allocator,
                                                   std::int32_t g_obj, std::int32_t g_eq, std::int32_t g_ineq,
                                                   bool eq_quadratic, double substitution_multiplier);

// Every coefficient finite.
bool AllCoefficientsFinite(const Poly& poly);
// The check of the assembled model: the objective's coefficients, then for every constraint its
// weight, left side, bounds and penalty. `polys_finite`, when it has one entry per constraint,
// says whether the left side's and the penalty's coefficients were all read finite already.
void CheckFinite(const Model& model, std::span<const std::uint8_t> polys_finite = {});

}  // namespace libvek::detail
