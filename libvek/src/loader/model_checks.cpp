// What the file formats share: the checks (message lists, variable collection, non-finite values,
// duplicate names, weights, the LP name rules and the character check), decimal numerals through
// strtod in the "C" locale, and the unnamed variables and bound constraints of Binary variables
// that the readers make.
#include "libvek/loader/model_checks.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <boost/unordered/unordered_flat_map.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <locale.h>

#include "libvek/constraint/builders.hpp"
#include "libvek/loader/decimal_text.hpp"
#include "libvek/loader/reader_variables.hpp"
#include "libvek/poly/evaluate.hpp"
#include "libvek/runtime/ascii.hpp"
#include "libvek/runtime/logging.hpp"

namespace libvek::detail {
namespace {

// Gathers the problems of a model into ValidationMessages lists, so that one exception or one
// warning can name many of them at once. The collecting helpers only add lines; the functions that
// call them decide whether the composed text is thrown, logged or returned. A model's variables
// are collected once and passed to the checks on names and types. The reader helpers at the end
// parse numerals independently of the process locale, create scalar variables, and turn bounds
// into constraints only where these narrow a variable's own range.
bool IsNonFinite(double x) noexcept { return !std::isfinite(x); }

// Compared with the whole name after it is lowered, so the entries must be in lower case: "MAX" is
// refused and "maxflow" is not.
constexpr std::array<std::string_view, 20> LpReservedWords{
    "min",   "max",    "bin",     "gen",     "end",     "inf",      "nan",      "free",     "semi",     "semis",
    "binary", "bounds", "minimum", "maximum", "general", "minimize", "maximize", "binaries", "generals", "infinity"};
// These refuse any name that begins with them, so "status" fails because of "st".
constexpr std::array<std::string_view, 3> LpReservedPrefixes{"st", "st.", "s.t."};
// Whole words again, but a match only warns.
constexpr std::array<std::string_view, 2> LpRiskyWords{"such", "subject"};
// A name such as "total" brings a warning because it begins with "to".
constexpr std::array<std::string_view, 2> LpRiskyPrefixes{"to", "that"};

// The nine characters that end or split an LP identifier, or begin a comment.
constexpr std::string_view LpForbiddenCharacters = "+-*^:/\\[]";
// Characters that the LP lexer reads as punctuators at the start of a token.
constexpr std::string_view LpForbiddenFirstCharacters = "<>=,()";

// Returns the first match in array order, as a pointer into the array, or null if no word fits.
// The words must be in lower case like the text they are compared with.
template <std::size_t N>
const std::string_view* FindPrefix(const std::array<std::string_view, N>& words, std::string_view lowered) {
    for (const std::string_view& word : words)
        if (lowered.starts_with(word)) return &word;
    return nullptr;
}

}  // namespace

// Returns nothing for an empty list, so callers use the result itself as the test for problems.
// The count covers messages that were not kept: 12 counted and 10 kept give a last line about 2
// omitted ones.
std::optional<std::string> ValidationMessages::Compose(std::string_view header, std::string_view omitted_format) const {
    if (count_ == 0) return std::nullopt;
    std::string text(header);
    for (const std::string& line : messages_) {
        text += '\n';
        text += line;
    }
    if (count_ > messages_.size()) {
        text += '\n';
        // The format arrives as a parameter, so it cannot be checked at compile time; it must have
        // a place for exactly one number.
        text += fmt::format(fmt::runtime(omitted_format), count_ - messages_.size());
    }
    return text;
}

// Appends the variables not met before, in term order. The set holds bare ids, so an id keeps the
// allocator of the polynomial in which it was first seen. The references hold a plain pointer and
// do not keep that allocator alive.
void CollectPolyVariables(boost::unordered_flat_set<IndexType>& seen, std::vector<VariableRef>& out,
                          const Poly& poly) {
    const VariableAllocator* allocator = poly.allocator.get();
    poly.ForEachTerm([&](const Symbols& ids, double) {
        for (IndexType id : ids)
            if (seen.insert(id).second) out.push_back(VariableRef{allocator, id});
    });
}

// The shared set keeps each id from being listed twice across the objective and the constraints.
std::vector<VariableRef> CollectModelVariables(const Model& model) {
    boost::unordered_flat_set<IndexType> seen;
    std::vector<VariableRef> variables;
    CollectPolyVariables(seen, variables, *model.objective);
    for (const auto& constraint : model.constraints) CollectPolyVariables(seen, variables, constraint->Condition().Left());
    // The ids are distinct, so sorting by id gives one order, whatever the order of the terms was.
    std::sort(variables.begin(), variables.end(), [](const VariableRef& a, const VariableRef& b) { return a.id < b.id; });
    return variables;
}

// A polynomial with a sparse form is judged by the values of that form alone; the term map is read
// only without one.
bool HasNonFiniteCoefficient(const Poly& poly) {
    if (poly.sparse_form) {
        const auto& values = poly.sparse_form->values;
        return std::any_of(values.begin(), values.end(), IsNonFinite);
    }
    for (const auto& [ids, c] : poly.terms)
        if (IsNonFinite(c)) return true;
    return false;
}

// Falls back to the position in the constraint list, counted from 0, so that messages can point at
// a constraint without a label.
std::string ConstraintName(const Constraint& constraint, std::size_t position) {
    return constraint.Label().empty() ? std::to_string(position) : constraint.Label();
}

namespace {

// A constraint can add two lines, one for its left side and one for its bound.
void AddNonFiniteValues(const Model& model, ValidationMessages& list) {
    if (HasNonFiniteCoefficient(*model.objective))
        list.Add("  - The objective function has a coefficient that is NaN or infinity");
    for (std::size_t k = 0; k < model.constraints.size(); ++k) {
        const Constraint& constraint = *model.constraints[k];
        const Conditional& condition = constraint.Condition();
        if (HasNonFiniteCoefficient(condition.Left()))
            list.Add("  - {}: the left-hand side has a coefficient that is NaN or infinity", ConstraintName(constraint, k));
        // The lower value is looked at only for the two-sided kind.
        if (IsNonFinite(condition.bound) || (condition.kind == Conditional::Kind::BW && IsNonFinite(condition.lower)))
            list.Add("  - {}: the bound is NaN or infinity", ConstraintName(constraint, k));
    }
}

// Whether a quadratic coefficient is finite but its double is not.
bool HasQuadraticBeyondHalfRange(const Poly& poly) {
    bool found = false;
    poly.ForEachTerm([&](const Symbols& ids, double c) {
        // Coefficients that are already infinite or NaN are left out, as AddNonFiniteValues
        // reports them. 1e308 counts here, since 2e308 exceeds the largest double, about 1.8e308.
        if (ids.size() == 2 && std::isfinite(c) && !std::isfinite(2.0 * c)) found = true;
    });
    return found;
}

// Whether a right-hand side as a file holds it, the bound less the left side's constant (moved by
// 1e-10 for a strict relation), is infinite while the bound and the constant are finite.
bool HasUnwritableRightSide(const Conditional& condition) {
    const double c = condition.Left().ConstantTerm();
    // Values that are not finite to begin with belong to AddNonFiniteValues, so they are not
    // reported a second time here.
    if (!std::isfinite(c) || !std::isfinite(condition.bound)) return false;
    // The side is tested for being finite as well, since the guard above covers only the bound and
    // not the lower value. A bound of 1.7e308 with a constant of -1e308 gives 2.7e308, which
    // overflows to infinity.
    auto beyond = [&](double side, double shift) { return std::isfinite(side) && !std::isfinite(side - c + shift); };
    switch (condition.kind) {
        case Conditional::Kind::LT: return beyond(condition.bound, -1e-10);
        case Conditional::Kind::GT: return beyond(condition.bound, 1e-10);
        case Conditional::Kind::BW: return beyond(condition.bound, 0.0) || beyond(condition.lower, 0.0);
        default: return beyond(condition.bound, 0.0);
    }
}

// The values that are finite in the model but not as the writers write them: quadratic
// coefficients that the file holds doubled (always in the objective, in the left sides when
// `constraint_quadratics_doubled`), and right-hand sides shifted by the left side's constant.
void AddUnwritableValues(const Model& model, bool constraint_quadratics_doubled, ValidationMessages& list) {
    // Shared by both messages below so that they describe the problem in the same words.
    constexpr const char* doubled = "whose double, as the file holds it, is beyond the largest finite number";
    if (HasQuadraticBeyondHalfRange(*model.objective))
        list.Add("  - The objective function has a quadratic coefficient {}", doubled);
    for (std::size_t k = 0; k < model.constraints.size(); ++k) {
        const Constraint& constraint = *model.constraints[k];
        const Conditional& condition = constraint.Condition();
        if (constraint_quadratics_doubled && HasQuadraticBeyondHalfRange(condition.Left()))
            list.Add("  - {}: the left-hand side has a quadratic coefficient {}", ConstraintName(constraint, k), doubled);
        if (HasUnwritableRightSide(condition))
            list.Add("  - {}: the bound less the constant of the left-hand side, as the file holds it, is beyond the "
                     "largest finite number",
                     ConstraintName(constraint, k));
    }
}

}  // namespace

// Returns the report instead of throwing, which leaves the kind of error to the caller; no value
// means that all coefficients and bounds are finite.
std::optional<std::string> ReportNonFiniteValues(const Model& model, std::string_view header) {
    ValidationMessages list;
    AddNonFiniteValues(model, list);
    return list.Compose(header, MoreErrorsOmitted);
}

std::string NonFiniteFileHeader(std::string_view format_name) {
    return fmt::format("The {} file holds a value that is NaN or infinity, which Orvane cannot turn into a model. "
                       "Repair the following in the file:",
                       format_name);
}

void ValidateFiniteBounds(const Model& model, std::string_view format_name, bool constraint_quadratics_doubled) {
    const std::string header = fmt::format(
        "{} format validation failed. Give a finite value in each of the following, or drop the constraint that "
        "needs no bound:",
        format_name);
    // Both checks fill the same list, so the exception names NaN and infinite values together with
    // those that only overflow when written.
    ValidationMessages list;
    AddNonFiniteValues(model, list);
    AddUnwritableValues(model, constraint_quadratics_doubled, list);
    if (auto report = list.Compose(header, MoreErrorsOmitted)) throw std::invalid_argument(*report);
}

// Duplicate names only cause a warning. The first map finds repeats, and the second gives the
// position in sharers of a name already known to repeat, so the groups are built in one pass and
// reported in a stable order.
void ValidateUniqueNames(const std::vector<VariableRef>& variables) {
    boost::unordered_flat_map<std::string, IndexType> first_id;
    first_id.reserve(variables.size());
    // Names in the order in which each was first found repeated, with the ids that carry it.
    std::vector<std::pair<std::string, std::vector<IndexType>>> sharers;
    boost::unordered_flat_map<std::string, std::size_t> sharer_position;
    for (const VariableRef& variable : variables) {
        std::string name = variable.Name();
        // The name is passed as a copy here and in the next lookup, because it is moved into
        // sharers only afterwards.
        auto [it, inserted] = first_id.try_emplace(name, variable.id);
        if (inserted) continue;
        auto [position, added] = sharer_position.try_emplace(name, sharers.size());
        // The first carrier of the name was not recorded as a sharer when it was met, so its id
        // opens the group. For ids 3, 7 and 9 with one name, id 7 creates {3, 7} and id 9 extends
        // it to {3, 7, 9}.
        if (added) sharers.emplace_back(std::move(name), std::vector<IndexType>{it->second});
        sharers[position->second].second.push_back(variable.id);
    }
    ValidationMessages list;
    constexpr std::size_t listed_ids = 5;
    for (const auto& [name, ids] : sharers) {
        // Long groups are cut after five ids: seven sharers show five ids and "(and 2 more)".
        if (ids.size() <= listed_ids) {
            list.Add("  - variables {} share the name \"{}\".", fmt::join(ids, ", "), name);
        } else {
            list.Add("  - variables {}... (and {} more) share the name \"{}\".",
                     fmt::join(ids.begin(), ids.begin() + listed_ids, ", "), ids.size() - listed_ids, name);
        }
    }
    if (auto text = list.Compose("Some variables have duplicate names, which may result in saving an incorrect model:",
                                 "... and {} more duplicate names omitted."))
        Warn(std::move(*text));
}

// Only warns, since the weights do not go into the file.
void WarnNonDefaultWeights(const ConstraintList& constraints) {
    ValidationMessages list;
    for (std::size_t k = 0; k < constraints.size(); ++k) {
        const Constraint& constraint = *constraints[k];
        const double w = constraint.Weight();
        // Weights within about 1e-10 of 1 count as the default, which absorbs rounding. A NaN
        // weight fails both comparisons and is therefore listed.
        if (w <= 1.0000000001 && w + 1e-10 >= 1) continue;
        list.Add("  - {}: {}", ConstraintName(constraint, k), fmt::format("{}", constraint));
    }
    if (auto text = list.Compose("Some constraints have a non-default weight, which will be ignored:",
                                 "... and {} more constraints omitted."))
        Warn(std::move(*text));
}

// Adds every problem it finds instead of stopping at the first, so one name can appear in several
// lines. Neither list is composed here; the caller decides what to do with them.
void ValidateLpName(std::string_view name, std::string_view subject, ValidationMessages& errors,
                    ValidationMessages& warnings) {
    // An empty text passes, as a constraint may have no label. It also makes the accesses to
    // name[0] below valid.
    if (name.empty()) return;
    if (LpForbiddenFirstCharacters.find(name[0]) != std::string_view::npos)
        errors.Add("  - {} starts with a forbidden character in LP format: \"{}\"", subject, name);
    // A period before a digit starts a numeral just as a digit does (".5" reads back as 0.5).
    if (IsAsciiDigit(name[0]) || (name[0] == '.' && name.size() > 1 && IsAsciiDigit(name[1])))
        errors.Add("  - {} starts with a number: \"{}\"", subject, name);
    CheckNameCharacters(name, subject, LpForbiddenCharacters, "LP", errors);
    constexpr std::size_t max_length = 255;
    // The length is counted in bytes, so a name of 255 passes and one of 256 does not.
    if (name.size() > max_length)
        errors.Add("  - {} exceeds the maximum length ({} > {} characters): \"{}\"", subject, name.size(), max_length,
                   name);

    // The comparison is done on a lowered copy because LP keywords are not case-sensitive; the
    // messages still quote the name as it was given.
    std::string lowered(name);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), LowerAscii);
    if (std::find(LpReservedWords.begin(), LpReservedWords.end(), lowered) != LpReservedWords.end())
        errors.Add("  - {} is a reserved word in LP format: \"{}\"", subject, name);
    if (lowered.size() >= 2) {
        if (const auto* word = FindPrefix(LpReservedPrefixes, lowered))
            errors.Add("  - {} starts with a reserved word in LP format: \"{}\" (matched: \"{}\")", subject, name, *word);
    }
    if (std::find(LpRiskyWords.begin(), LpRiskyWords.end(), lowered) != LpRiskyWords.end())
        warnings.Add("  - {} is a reserved word in LP format that may cause parsing errors: \"{}\"", subject, name);
    if (lowered.size() >= 2) {
        if (const auto* word = FindPrefix(LpRiskyPrefixes, lowered))
            warnings.Add(
                "  - {} starts with a reserved word in LP format that may cause parsing errors: \"{}\" (matched: \"{}\")",
                subject, name, *word);
    }
}

// Reports all offending positions of a name in at most two lines. Positions are byte offsets from
// 0: "a b-c" with "-" forbidden gives [1] for the blank and [3] for the hyphen. With an empty
// forbidden set only control characters and whitespace are looked for.
void CheckNameCharacters(std::string_view name, std::string_view subject, std::string_view forbidden,
                         std::string_view format_name, ValidationMessages& list) {
    std::vector<std::size_t> control;
    std::vector<std::size_t> forbidden_at;
    for (std::size_t i = 0; i < name.size(); ++i) {
        // Without the cast, bytes of 128 and above could be negative where char is signed, and
        // UTF-8 letters would then pass for control characters.
        const auto byte = static_cast<unsigned char>(name[i]);
        // Tested first, so a character lands in one of the two lists at most. The limit of 32
        // includes the blank itself.
        if (byte <= 32 || byte == 127) {
            control.push_back(i);
        } else if (!forbidden.empty() && forbidden.find(name[i]) != std::string_view::npos) {
            forbidden_at.push_back(i);
        }
    }
    if (!control.empty())
        list.Add("  - {} contains whitespace/control character(s) at position [{}]: \"{}\"", subject,
                 fmt::join(control, ", "), name);
    if (!forbidden_at.empty())
        list.Add("  - {} contains forbidden character(s) in {} format at position [{}]: \"{}\"", subject, format_name,
                 fmt::join(forbidden_at, ", "), name);
}

void RefuseIsingVariables(const std::vector<VariableRef>& variables) {
    for (const VariableRef& variable : variables)
        if (variable.Record().type == VariableType::Ising) throw std::runtime_error(IsingVariableMessage);
}

// Finds terms of degree 3 or more before a writer starts on the model, where LpExpression would
// otherwise throw in the middle of the output.
void RefuseHighDegree(const Model& model) {
    auto refuse = [](const Poly& poly) {
        // The degree test reads the term map, so a polynomial in sparse form returns before it.
        if (poly.sparse_form) return;
        for (const auto& [ids, c] : poly.terms)
            if (ids.size() >= 3) throw std::runtime_error(DegreeTooHighMessage);
    };
    refuse(*model.objective);
    for (const auto& constraint : model.constraints) refuse(constraint->Condition().Left());
}

}  // namespace libvek::detail

namespace libvek::loader::detail {

DecimalValue ReadDecimal(std::string_view numeral) {
    // Made once, on the first call, and kept for the life of the process. It fixes the decimal
    // point as "." even if the program has set a locale that uses a comma.
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    // strtod_l needs a terminating zero, which a string_view does not promise.
    const std::string text(numeral);
    // A successful conversion leaves errno alone, so an old ERANGE would otherwise be taken for
    // one from this numeral.
    errno = 0;
    const double value = ::strtod_l(text.c_str(), nullptr, c_locale);
    // ERANGE can also report a result too small for a double, so infinity is required too: "1e400"
    // sets the flag and "1e-400" does not. The text "inf" gives infinity without ERANGE and leaves
    // it unset.
    return DecimalValue{value, errno == ERANGE && std::isinf(value)};
}

}  // namespace libvek::loader::detail

namespace libvek::loader {

// The name is obtained before the counter moves on, and index receives the counter's old value.
// The names are recorded last because they need the id that NewVariable returns.
Poly NewScalarVariable(const std::shared_ptr<VariableAllocator>& allocator, VariableType type) {
    std::string name = allocator->ScalarName(type);
    const std::size_t index = allocator->scalar_counters[static_cast<std::size_t>(type)]++;
    const IndexType id = allocator->NewVariable(type);
    allocator->RecordNames(id, 1, index, std::move(name));
    return Poly(allocator, Symbols::One(id));
}

// Tells whether a bound cuts into the range that the type already has, -1 to 1 for Ising and 0 to
// 1 otherwise. A lower bound of 0 is no restriction from 0 to 1 but is one for Ising. An infinite
// bound on the open side, such as a lower bound of minus infinity, restricts nothing.
bool IsRestrictiveBound(VariableType type, bool has_bound, bool is_lower, double value) {
    if (!has_bound) return false;
    // Every comparison with NaN is false, so without this test a NaN bound would silently count as
    // no restriction.
    if (std::isnan(value))
        throw std::invalid_argument(fmt::format("the {} bound must be a finite value or None", is_lower ? "lower" : "upper"));
    const double least = type == VariableType::Ising ? -1.0 : 0.0;
    return is_lower ? value > least : value < 1.0;
}

// Makes at most two constraints and returns an empty list if neither bound narrows the range. The
// polynomial has to stand for a single variable, whose type sets that range.
std::vector<std::shared_ptr<Constraint>> MakeBoundConstraints(const Poly& variable, bool has_lower, bool has_upper,
                                                              double lower, double upper) {
    const VariableType type = AsVariable(variable).type;
    const bool lo = IsRestrictiveBound(type, has_lower, true, lower);
    const bool hi = IsRestrictiveBound(type, has_upper, false, upper);
    constexpr auto formulation = PenaltyFormulation::Default;
    std::vector<std::shared_ptr<Constraint>> constraints;
    // Crossed bounds such as 0.8 and 0.2 stay as two separate constraints that cannot both hold,
    // so Clamp is called only with lower <= upper.
    if (lo && hi && lower > upper) {
        constraints.push_back(std::make_shared<Constraint>(GreaterEqual(variable, lower, "", formulation)));
        constraints.push_back(std::make_shared<Constraint>(LessEqual(variable, upper, "", formulation)));
    } else if (lo && hi) {
        constraints.push_back(std::make_shared<Constraint>(Clamp(variable, lower, upper, "", formulation)));
    } else if (lo) {
        constraints.push_back(std::make_shared<Constraint>(GreaterEqual(variable, lower, "", formulation)));
    } else if (hi) {
        constraints.push_back(std::make_shared<Constraint>(LessEqual(variable, upper, "", formulation)));
    }
    return constraints;
}

}  // namespace libvek::loader
