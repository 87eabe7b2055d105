// The checks that the LP and QPLIB writers run before a file is touched, and that the readers run
// on the model they built: a bounded message list that collects every finding and reports them
// in one text, the variables a model uses, NaN and infinity in coefficients and bounds, duplicate
// names, non-default weights, the LP name rules and the character check of both formats.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>
#include <fmt/format.h>

#include "libvek/constraint/constraint.hpp"
#include "libvek/model/model.hpp"
#include "libvek/poly/poly.hpp"
#include "libvek/poly/variable_allocator.hpp"

namespace libvek::detail {

inline constexpr std::size_t ValidationMessageLimit = 50;

inline constexpr const char* MoreErrorsOmitted = "... and {} more errors omitted.";
inline constexpr const char* MoreWarningsOmitted = "... and {} more warnings omitted.";
inline constexpr const char* IsingVariableMessage = "Ising variable is contained in the given model";
inline constexpr const char* DegreeTooHighMessage = "The degree of the polynomial should be less than 3";

// The refusal of a name read from a file that is not UTF-8, with what it names ("variable name",
// "constraint label") and the name as the file holds it.
inline constexpr const char* NotUtf8NameMessage = "the {} \"{}\" is not valid UTF-8";

// The objective constant of an LP file: the coefficient of a variable of this name that the bounds
// fix to 1. Gurobi writes the constant so and reads it back as the constant; other readers see a
// variable fixed to 1, which means the same.
inline constexpr std::string_view LpObjectiveConstantName = "Constant";
// When a variable of the model has that name, the LP writer begins the file with this comment and
// the name of the variable that holds the constant (LpObjectiveConstantName followed by "_1",
// "_2", ...), or LpNoObjectiveConstant; the reader then takes that name, or none, for the constant.
inline constexpr std::string_view LpObjectiveConstantMarker = "\\ Objective constant: ";
inline constexpr std::string_view LpNoObjectiveConstant = "none";

// The findings of one check. Invariant: `messages` holds the first min(count, limit) lines
// offered; `count` counts every line offered, kept or not, so the omitted line is exact.
class ValidationMessages {
public:
    explicit ValidationMessages(std::size_t limit = ValidationMessageLimit) : limit_(limit) {}

    template <class... Args>
    void Add(fmt::format_string<Args...> format, Args&&... args) {
        if (messages_.size() < limit_) messages_.push_back(fmt::format(format, std::forward<Args>(args)...));
        ++count_;
    }

    // The header, the kept lines and, when lines were left out, `omitted_format` filled with
    // their number, joined by line feeds; nothing when no line was offered.
    std::optional<std::string> Compose(std::string_view header, std::string_view omitted_format) const;

    std::size_t count() const noexcept { return count_; }
    const std::vector<std::string>& messages() const noexcept { return messages_; }

private:
    std::vector<std::string> messages_;
    std::size_t count_ = 0;
    std::size_t limit_;
};

// One variable of a model: the allocator of the first polynomial it was met in, and its id.
struct VariableRef {
    const VariableAllocator* allocator = nullptr;
    IndexType id = 0;

    std::string Name() const { return allocator->GetName(id); }
    VariableRecord Record() const { return allocator->records[id]; }
};

// Appends a reference for each variable of `poly` whose id is not in `seen` yet.
void CollectPolyVariables(boost::unordered_flat_set<IndexType>& seen, std::vector<VariableRef>& out,
                          const Poly& poly);

// The distinct variables of the objective and of every constraint's left side, ascending by id.
std::vector<VariableRef> CollectModelVariables(const Model& model);

// Whether a coefficient of the polynomial is NaN or infinite.
bool HasNonFiniteCoefficient(const Poly& poly);

// The report of NaN and infinite coefficients and bounds under `header`; nothing when all are
// finite.
std::optional<std::string> ReportNonFiniteValues(const Model& model, std::string_view header);

// The header of the readers' report for the format ("LP" or "QPLIB").
std::string NonFiniteFileHeader(std::string_view format_name);

// Throws std::invalid_argument with the writers' report when a value is NaN or infinite, or would
// be as the file holds it: a quadratic coefficient of the objective (and of the left sides, when
// `constraint_quadratics_doubled`) is written doubled, a right-hand side less the left side's
// constant.
void ValidateFiniteBounds(const Model& model, std::string_view format_name, bool constraint_quadratics_doubled);

// Warns once about variables that share a name; never throws.
void ValidateUniqueNames(const std::vector<VariableRef>& variables);

// Warns once about constraints whose weight is not 1, which neither format holds; never throws.
void WarnNonDefaultWeights(const ConstraintList& constraints);

// Offers the findings of the LP name rules for one name to the two lists (refusals, risks).
void ValidateLpName(std::string_view name, std::string_view subject, ValidationMessages& errors,
                    ValidationMessages& warnings);

// Offers a message for whitespace and control characters, and one for characters of `forbidden`
// (when not empty), with their positions.
void CheckNameCharacters(std::string_view name, std::string_view subject, std::string_view forbidden,
                         std::string_view format_name, ValidationMessages& list);

// Throws std::runtime_error when a variable of the list is Ising.
void RefuseIsingVariables(const std::vector<VariableRef>& variables);

// Throws std::runtime_error when the objective or a constraint's left side (in this order) has a
// term of degree 3 or more; a polynomial in the sparse form has none and is not walked.
void RefuseHighDegree(const Model& model);

// How messages name a constraint: its label, or its position in the list when it has none.
std::string ConstraintName(const Constraint& constraint, std::size_t position);

}  // namespace libvek::detail
