// save_qplib: the checks of the QPLIB writer and the QPLIB text of a model.
#include "libvek/loader/qplib_writer.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "libvek/loader/model_file.hpp"
#include "libvek/runtime/logging.hpp"

namespace libvek::loader::qplib {
namespace {

using libvek::Term;
using libvek::detail::VariableRef;

// Bounds at or beyond this magnitude read back as infinite.
constexpr double QplibInfinity = 1e20;

// Coefficients, bounds and the objective constant pass through here, so their digits do not depend
// on the precision or flags set on the output stream.
std::string Number(double value) { return libvek::ShortestDoubleText(value); }

// Longer id tuples come first, then tuples of equal length in ascending id order. As a comparator
// for std::sort it must stay a strict weak ordering, so equal tuples compare false both ways.
bool TermOrder(const Term& a, const Term& b) {
    if (a.first.size() != b.first.size()) return a.first.size() > b.first.size();
    return std::lexicographical_compare(a.first.begin(), a.first.end(), b.first.begin(), b.first.end());
}

// A banner of three comment lines and an empty line.
void Banner(std::ostream& out, std::string_view title) {
    const std::string dashes(title.size(), '-');
    out << "! " << dashes << "\n! " << title << "\n! " << dashes << "\n\n";
}

// A constraint with its split left side and its bounds shifted by the left side's constant.
struct WorkingConstraint {
    // The constant in here is already taken off the two bounds below, so subtracting it again when
    // writing would shift the constraint twice.
    TermsByDegree terms;
    Conditional::Kind kind;
    double lower;  // BW only
    double bound;
    std::size_t index;  // 1-based
    // Points at the label inside the model's Constraint and is not owned. The constraint list must
    // outlive this object.
    const std::string* label;

    // EQ and BW answer true here and in HasUpperLine, so they appear in both bound lists. A
    // one-sided kind appears in one list and takes the infinite default in the other.
    bool HasLowerLine() const noexcept {
        return kind == Conditional::Kind::EQ || kind == Conditional::Kind::GE || kind == Conditional::Kind::GT ||
               kind == Conditional::Kind::BW;
    }
    bool HasUpperLine() const noexcept {
        return kind == Conditional::Kind::EQ || kind == Conditional::Kind::LE || kind == Conditional::Kind::LT ||
               kind == Conditional::Kind::BW;
    }
    // QPLIB bounds are inclusive, so a strict bound is moved inward by 1e-10: x > 2 is written
    // with the lower bound 2.0000000001. Call it only when HasLowerLine is true, because LE and LT
    // would return their upper bound here.
    double LowerLine() const noexcept {
        switch (kind) {
            case Conditional::Kind::BW: return lower;
            case Conditional::Kind::GT: return bound + 1e-10;
            default: return bound;
        }
    }
    // BW keeps its upper end in bound, so only LT needs separate treatment: x < 2 becomes an upper
    // bound of 1.9999999999.
    double UpperLine() const noexcept { return kind == Conditional::Kind::LT ? bound - 1e-10 : bound; }
};

// Picks the second letter of the problem type, which later decides which blocks WriteModel emits.
// Binary with integer gives 'I', binary with real gives 'M', and integer with real gives 'G'
// whether or not binaries are present. An empty list also gives 'G'.
char VariableLetter(const std::vector<VariableRef>& variables) {
    bool binary = false;
    bool integer = false;
    bool real = false;
    for (const VariableRef& variable : variables) {
        switch (variable.Record().type) {
            case VariableType::Binary: binary = true; break;
            case VariableType::Integer: integer = true; break;
            case VariableType::Real: real = true; break;
            // WriteModel calls this before its first output, so an Ising variable stops the write
            // with nothing in the stream.
            case VariableType::Ising: throw std::runtime_error(libvek::detail::IsingVariableMessage);
        }
    }
    if (integer) return real ? 'G' : 'I';
    if (real) return binary ? 'M' : 'C';
    return binary ? 'B' : 'G';
}

// Ids count from 0 and QPLIB counts from 1, so id 0 is written as 1. Variable ids must pass
// through here on their way to the text, while constraint indexes are already shifted when they
// are stored.
IndexType Index(IndexType id) { return id + 1; }

// A list of bounds: its header, the default, the count and one line per listed bound.
using BoundLines = std::vector<std::pair<std::uint64_t, double>>;
// The count has to equal the number of lines after it, since the reader uses it to find the end of
// the list. An index that is not listed takes the default. The callers pass -2.0e+20 or 2.0e+20,
// which lie beyond the declared infinity of 1.0e+20 and so mean no bound.
void WriteBoundList(std::ostream& out, std::string_view header, std::string_view default_value,
                    const BoundLines& lines) {
    out << header << '\n' << default_value << '\n' << lines.size() << '\n';
    for (const auto& [index, value] : lines) out << index << ' ' << Number(value) << '\n';
    out << '\n';
}

// A bounds block under `title`: each bound that a variable's record holds, and with
// `binary_domain` 0 and 1 for every Binary variable.
void WriteBoundsBlock(std::ostream& out, std::string_view title, const std::vector<VariableRef>& variables,
                      bool binary_domain) {
    Banner(out, title);
    BoundLines lower;
    BoundLines upper;
    for (const VariableRef& variable : variables) {
        const VariableRecord& record = variable.Record();
        // This branch replaces whatever bounds the record holds, and the continue keeps an index
        // from being listed twice.
        if (binary_domain && record.type == VariableType::Binary) {
            lower.emplace_back(Index(variable.id), 0.0);
            upper.emplace_back(Index(variable.id), 1.0);
            continue;
        }
        // An absent bound gets no line and falls back to the infinite default, so a bound of 0 and
        // a missing bound stay distinct.
        if (record.lower_bound) lower.emplace_back(Index(variable.id), *record.lower_bound);
        if (record.upper_bound) upper.emplace_back(Index(variable.id), *record.upper_bound);
    }
    WriteBoundList(out, "# lower bounds", "-2.0e+20", lower);
    WriteBoundList(out, "# upper bounds", "2.0e+20", upper);
}

// Type 0 is the default for unlisted variables, so Real variables and ids that the model skips get
// no line. Only integers, code 1, and binaries, code 2, are listed.
void WriteVariableTypes(std::ostream& out, const std::vector<VariableRef>& variables) {
    Banner(out, "variable types");
    std::vector<std::pair<IndexType, int>> lines;
    for (const VariableRef& variable : variables) {
        const VariableType type = variable.Record().type;
        if (type == VariableType::Binary) lines.emplace_back(Index(variable.id), 2);
        if (type == VariableType::Integer) lines.emplace_back(Index(variable.id), 1);
    }
    out << "# variable types\n0\n" << lines.size() << '\n';
    for (const auto& [index, code] : lines) out << index << ' ' << code << '\n';
    out << '\n';
}

void WriteStartingPoints(std::ostream& out, bool has_constraints) {
    Banner(out, "starting points");
    // Each block is a default value of 0 followed by a count of 0, so no single entries follow and
    // every starting value is zero.
    out << "# starting point for variables\n0\n0\n\n";
    // The multipliers belong to constraints, so this block appears under the same condition as the
    // constraint count in the header.
    if (has_constraints) out << "# starting point for Lagrange multipliers\n0\n0\n\n";
    out << "# starting point for dual variables\n0\n0\n\n";
}

void WriteNames(std::ostream& out, const std::vector<VariableRef>& variables,
                const std::vector<WorkingConstraint>& constraints) {
    Banner(out, "variable and constraint names");
    // The names are gathered first because their count must be written ahead of them. Unnamed
    // variables are left out, and the index on each line still ties a name to its variable.
    std::vector<std::pair<IndexType, std::string>> variable_names;
    for (const VariableRef& variable : variables) {
        std::string name = variable.Name();
        if (!name.empty()) variable_names.emplace_back(Index(variable.id), std::move(name));
    }
    out << "# variable names\n" << variable_names.size() << '\n';
    for (const auto& [index, name] : variable_names) out << index << ' ' << name << '\n';
    out << '\n';
    const auto labelled = std::count_if(constraints.begin(), constraints.end(),
                                        [](const WorkingConstraint& c) { return !c.label->empty(); });
    out << "# constraint names\n" << labelled << '\n';
    for (const WorkingConstraint& constraint : constraints)
        if (!constraint.label->empty()) out << constraint.index << ' ' << *constraint.label << '\n';
}

// Tests the bounds after the constant has been moved across, since those are the values written.
// The lower field is looked at for BW alone because it carries no meaning for the other kinds. The
// result is one warning with a count, and the write goes on.
void WarnInfiniteConstraintBounds(const std::vector<WorkingConstraint>& constraints) {
    const auto count = std::count_if(constraints.begin(), constraints.end(), [](const WorkingConstraint& c) {
        return std::fabs(c.bound) >= QplibInfinity || (c.kind == Conditional::Kind::BW && std::fabs(c.lower) >= QplibInfinity);
    });
    if (count == 0) return;
    Warn(fmt::format("{} constraint(s) have a bound whose absolute value reaches {:g}, which QPLIB reads as infinity. "
                     "Reading this file back drops the bound, or fails when the sign of the bound makes the "
                     "constraint impossible to satisfy. Narrow the bound, or drop the constraint",
                     count, QplibInfinity));
}

void WarnInfiniteVariableBounds(const std::vector<VariableRef>& variables) {
    const auto count = std::count_if(variables.begin(), variables.end(), [](const VariableRef& variable) {
        const VariableRecord& record = variable.Record();
        return (record.lower_bound && std::fabs(*record.lower_bound) >= QplibInfinity) ||
               (record.upper_bound && std::fabs(*record.upper_bound) >= QplibInfinity);
    });
    if (count == 0) return;
    Warn(fmt::format("{} variable(s) have a bound whose absolute value reaches {:g}, which QPLIB reads as infinity. "
                     "Reading this file back drops the bound, or fails when the bound is a lower bound. Narrow the "
                     "bound, or drop it and write no bound at all",
                     count, QplibInfinity));
}

}  // namespace

// Sorting makes the text independent of the order in which ForEachTerm visits the terms. A
// polynomial without a constant term relies on the initial value of split.constant. A term of
// degree three or more throws.
TermsByDegree SplitTermsByDegree(const Poly& poly) {
    TermsByDegree split;
    poly.ForEachTerm([&](const Symbols& ids, double c) {
        switch (ids.size()) {
            case 0: split.constant = c; break;
            case 1: split.linear.emplace_back(ids, c); break;
            case 2: split.quadratic.emplace_back(ids, c); break;
            default: throw std::runtime_error(libvek::detail::DegreeTooHighMessage);
        }
    });
    std::sort(split.linear.begin(), split.linear.end(), TermOrder);
    std::sort(split.quadratic.begin(), split.quadratic.end(), TermOrder);
    return split;
}

void WriteVariableBounds(std::ostream& out, const std::vector<VariableRef>& variables) {
    WriteBoundsBlock(out, "bounds", variables, false);
}

// Sections must keep this order, because QPLIB is read by position and the '#' lines are only
// comments. All splitting and type checks come before the first Banner, so a model refused by them
// leaves the stream untouched.
void WriteModel(const Poly& objective, const std::vector<VariableRef>& variables, const ConstraintList& constraints,
                std::ostream& out) {
    const char variable_letter = VariableLetter(variables);
    const TermsByDegree objective_terms = SplitTermsByDegree(objective);
    std::vector<WorkingConstraint> working;
    working.reserve(constraints.size());
    bool quadratic_constraints = false;
    for (std::size_t k = 0; k < constraints.size(); ++k) {
        const Constraint& constraint = *constraints[k];
        const Conditional& condition = constraint.Condition();
        TermsByDegree terms = SplitTermsByDegree(condition.Left());
        // Read the constant and test for quadratic terms before terms is moved into the working
        // entry. Moving the constant across turns x + 3 <= 5 into x <= 2, which is needed because
        // the constraint sections have no place for a constant.
        const double c = terms.constant;
        quadratic_constraints = quadratic_constraints || !terms.quadratic.empty();
        working.push_back(WorkingConstraint{std::move(terms), condition.kind, condition.lower - c, condition.bound - c,
                                            k + 1, &constraint.Label()});
    }
    const bool has_constraints = !constraints.empty();
    // The letters announce which sections follow. A quadratic objective over binaries with linear
    // constraints gives QBL, and one quadratic constraint is enough to turn the last letter into
    // 'Q'.
    const char objective_letter = objective_terms.quadratic.empty() ? 'L' : 'Q';
    const char constraint_letter = !has_constraints ? 'N' : quadratic_constraints ? 'Q' : 'L';
    // Relies on variables being sorted by ascending id, so that the last one has the largest. Gaps
    // count too: ids 0 and 4 give 5 variables, which keeps every written index within the count.
    // Widening before adding 1 prevents a wrap at the largest id.
    const std::uint64_t variable_count = variables.empty() ? 0 : std::uint64_t{variables.back().id} + 1;

    Banner(out, "problem information");
    out << "# problem name\nOrvane\n\n";
    out << "# problem type\n" << objective_letter << variable_letter << constraint_letter << "\n\n";
    out << "# problem sense\nminimize\n\n";
    out << "# number of variables\n" << variable_count << "\n\n";
    if (has_constraints) out << "# number of constraints\n" << constraints.size() << "\n\n";

    Banner(out, "objective function");
    // The section is left out entirely for objective letter 'L', whereas the linear section below
    // is written even with a count of 0.
    if (!objective_terms.quadratic.empty()) {
        out << "# quadratic terms\n" << objective_terms.quadratic.size() << '\n';
        for (const auto& [ids, c] : objective_terms.quadratic)
            out << Index(ids[1]) << ' ' << Index(ids[0]) << ' ' << Number(2 * c) << '\n';
        out << '\n';
    }
    out << "# linear terms\n0\n" << objective_terms.linear.size() << '\n';
    for (const auto& [ids, c] : objective_terms.linear) out << Index(ids[0]) << ' ' << Number(c) << '\n';
    out << "\n# constant\n" << Number(objective_terms.constant) << "\n\n";

    Banner(out, "constraints");
    if (constraint_letter == 'Q') {
        // One count covers the quadratic terms of all constraints, so it is summed before any line
        // is written. Each line then starts with its constraint's index.
        std::size_t total = 0;
        for (const WorkingConstraint& constraint : working) total += constraint.terms.quadratic.size();
        out << "# quadratic terms\n" << total << '\n';
        for (const WorkingConstraint& constraint : working)
            for (const auto& [ids, c] : constraint.terms.quadratic)
                out << constraint.index << ' ' << Index(ids[1]) << ' ' << Index(ids[0]) << ' ' << Number(2 * c) << '\n';
        out << '\n';
    }
    // Written even when the total is 0, as in a model with purely quadratic constraints, because
    // the reader expects this count whenever constraints exist.
    if (has_constraints) {
        std::size_t total = 0;
        for (const WorkingConstraint& constraint : working) total += constraint.terms.linear.size();
        out << "# linear terms\n" << total << '\n';
        for (const WorkingConstraint& constraint : working)
            for (const auto& [ids, c] : constraint.terms.linear)
                out << constraint.index << ' ' << Index(ids[0]) << ' ' << Number(c) << '\n';
        out << '\n';
    }
    WarnInfiniteConstraintBounds(working);

    out << "# infinity value\n1.0e+20\n\n";
    if (has_constraints) {
        BoundLines lower;
        BoundLines upper;
        for (const WorkingConstraint& constraint : working) {
            if (constraint.HasLowerLine()) lower.emplace_back(constraint.index, constraint.LowerLine());
            if (constraint.HasUpperLine()) upper.emplace_back(constraint.index, constraint.UpperLine());
        }
        WriteBoundList(out, "# lower bounds", "-2.0e+20", lower);
        WriteBoundList(out, "# upper bounds", "2.0e+20", upper);
    }
    WarnInfiniteVariableBounds(variables);

    const bool any_binary = std::any_of(variables.begin(), variables.end(), [](const VariableRef& variable) {
        return variable.Record().type == VariableType::Binary;
    });
    // Type 'I' gets no list of variable types, so nothing else would tell a binary from a general
    // integer. Explicit bounds of 0 and 1 keep its domain. Type 'B' needs no block, since the
    // letter already implies that domain.
    if (variable_letter == 'I' && any_binary) {
        WriteBoundsBlock(out, "bounds for integer and binary problem", variables, true);
    } else if (variable_letter != 'B') {
        WriteVariableBounds(out, variables);
    }
    // Only the mixed types need a list per variable; for 'B', 'I' and 'C' the letter settles it.
    if (variable_letter == 'M' || variable_letter == 'G') WriteVariableTypes(out, variables);
    WriteStartingPoints(out, has_constraints);
    WriteNames(out, variables, working);
}

// Name problems are collected and thrown as one message, so a user can rename everything at once.
// The remaining checks run only when the names pass.
void CheckQplibModel(const Model& model, const std::vector<VariableRef>& variables) {
    libvek::detail::ValidationMessages errors;
    auto check = [&](const std::string& name, std::string_view subject) {
        // An empty name is allowed, as WriteNames simply omits it.
        if (name.empty()) return;
        libvek::detail::CheckNameCharacters(name, subject, {}, "QPLIB", errors);
        // The three characters by which the reader knows a comment line.
        if (name[0] == '!' || name[0] == '#' || name[0] == '%')
            errors.Add("  - {} starts with a character that QPLIB format forbids there: \"{}\"", subject, name);
    };
    for (const VariableRef& variable : variables) check(variable.Name(), "Variable name");
    for (const auto& constraint : model.constraints) check(constraint->Label(), "Constraint label");
    if (auto text = errors.Compose("QPLIB format validation failed. Please rename the following:",
                                   libvek::detail::MoreErrorsOmitted))
        throw std::runtime_error(*text);
    libvek::detail::ValidateFiniteBounds(model, "QPLIB", true);
    libvek::detail::ValidateUniqueNames(variables);
    libvek::detail::WarnNonDefaultWeights(model.constraints);
    libvek::detail::RefuseIsingVariables(variables);
    libvek::detail::RefuseHighDegree(model);
}

void SaveQplib(const Model& model, const std::filesystem::path& path) {
    const std::vector<VariableRef> variables = libvek::detail::CollectModelVariables(model);
    // Runs before WriteModelFile is called, so a model that fails a check never reaches the file
    // step. The same variable list serves the check and the writer.
    CheckQplibModel(model, variables);
    WriteModelFile(path, [&](std::ostream& out) { WriteModel(*model.objective, variables, model.constraints, out); });
}

std::string QplibText(const Model& model) {
    const std::vector<VariableRef> variables = libvek::detail::CollectModelVariables(model);
    CheckQplibModel(model, variables);
    std::ostringstream out;
    WriteModel(*model.objective, variables, model.constraints, out);
    // Treating the stream as an rvalue lets str() hand over its buffer instead of copying the
    // whole text, where the library supports it.
    return std::move(out).str();
}

}  // namespace libvek::loader::qplib
