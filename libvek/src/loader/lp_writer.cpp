// save_lp: the checks of the LP writer and the LP text of a model.
#include "libvek/loader/lp_writer.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <boost/unordered/unordered_flat_set.hpp>
#include <fmt/format.h>

#include "libvek/loader/model_file.hpp"
#include "libvek/runtime/logging.hpp"

namespace libvek {
namespace detail {
namespace {

std::string Number(double value) { return ShortestDoubleText(value); }

std::string NameOf(const Poly& poly, IndexType id) { return poly.allocator->GetName(id); }

// Linear terms first, then quadratic ones, the constant last; terms of one degree by their ids.
bool WriterOrder(const Term& a, const Term& b) {
    const std::uint32_t rank_a = a.first.size() - 1;  // the constant wraps around to the last rank
    const std::uint32_t rank_b = b.first.size() - 1;
    if (rank_a != rank_b) return rank_a < rank_b;
    return std::lexicographical_compare(a.first.begin(), a.first.end(), b.first.begin(), b.first.end());
}

// The sign tokens of a term: a leading "-" for the first, else " +" or " -".
void WriteSign(LpLineWriter& writer, double coefficient, bool first) {
    if (!first) {
        if (coefficient > 0) {
            writer.Space();
            writer.Append("+");
        }
        writer.Space();
    }
    if (coefficient < 0) {
        writer.Append("-");
        writer.Space();
    }
}

// The objective constant c as the term c·Constant (the variable that the bounds fix to 1), with
// the sign tokens of a linear term at its place.
void WriteConstantTerm(LpLineWriter& writer, double c, bool first, std::string_view name) {
    WriteSign(writer, c, first);
    writer.Append(Number(std::fabs(c)));
    writer.Space();
    writer.Append(name);
}

void WriteRow(LpLineWriter& writer, const std::string& label, std::string_view suffix, const Poly& left,
              std::string_view relation, double rhs) {
    if (!label.empty()) {
        writer.Append(fmt::format("{}{}", label, suffix));
        writer.Space();
    }
    WriteLpExpression(writer, left, false);
    writer.Space();
    writer.Append(relation);
    writer.Space();
    writer.Append(Number(rhs));
    writer.EndLine();
}

void WriteConstraint(LpLineWriter& writer, const Constraint& constraint) {
    const Conditional& condition = constraint.Condition();
    const double c = condition.left.ConstantTerm();
    const std::string& label = constraint.Label();
    const std::string_view colon = ":";
    switch (condition.kind) {
        case Conditional::Kind::EQ: WriteRow(writer, label, colon, condition.left, "=", condition.bound - c); break;
        case Conditional::Kind::LE: WriteRow(writer, label, colon, condition.left, "<=", condition.bound - c); break;
        case Conditional::Kind::GE: WriteRow(writer, label, colon, condition.left, ">=", condition.bound - c); break;
        case Conditional::Kind::LT:
            WriteRow(writer, label, colon, condition.left, "<=", condition.bound - c - 1e-10);
            break;
        case Conditional::Kind::GT:
            WriteRow(writer, label, colon, condition.left, ">=", condition.bound - c + 1e-10);
            break;
        case Conditional::Kind::BW:
            WriteRow(writer, label, "_l:", condition.left, ">=", condition.lower - c);
            WriteRow(writer, label, "_r:", condition.left, "<=", condition.bound - c);
            break;
    }
}

std::string BoundLine(const VariableRef& variable) {
    const VariableRecord& record = variable.Record();
    const std::string name = variable.Name();
    if (record.type == VariableType::Binary) return fmt::format("0 <= {} <= 1", name);
    if (record.lower_bound && record.upper_bound)
        return fmt::format("{} <= {} <= {}", Number(*record.lower_bound), name, Number(*record.upper_bound));
    if (record.lower_bound) return fmt::format("{} >= {}", name, Number(*record.lower_bound));
    if (record.upper_bound) return fmt::format("-inf <= {} <= {}", name, Number(*record.upper_bound));
    return fmt::format("{} free", name);
}

void WriteNameList(LpLineWriter& writer, std::string_view header, const std::vector<VariableRef>& variables,
                   VariableType type) {
    writer.Append(header);
    writer.EndLine();
    bool written = false;
    for (const VariableRef& variable : variables) {
        if (variable.Record().type != type) continue;
        if (written) writer.Space();
        writer.Append(variable.Name());
        written = true;
    }
    if (written) writer.EndLine();
}

}  // namespace

void LpLineWriter::Append(std::string_view token) {
    line_ += token;
    if (line_.size() <= MaxLineLength) {
        length_ = line_.size();
        return;
    }
    // The line before this token (with its trailing space) goes out; the token starts the next.
    *out_ << std::string_view(line_).substr(0, length_) << '\n';
    line_.erase(0, length_);
    if (line_.size() > MaxLineLength) {
        *out_ << line_ << '\n';
        line_.clear();
    }
    length_ = line_.size();
}

void LpLineWriter::Space() {
    if (length_ < MaxLineLength) {
        line_ += ' ';
        ++length_;
        return;
    }
    EndLine();
}

void LpLineWriter::EndLine() {
    *out_ << line_ << '\n';
    line_.clear();
    length_ = 0;
}

void WriteLpTerm(LpLineWriter& writer, const Poly& poly, const Term& term, bool first) {
    WriteSign(writer, term.second, first);
    writer.Append(Number(std::fabs(term.second)));
    writer.Space();
    writer.Append(NameOf(poly, term.first[0]));
}

void WriteLpQuadraticTerm(LpLineWriter& writer, const Poly& poly, const Term& term, bool first, double factor) {
    const double b = factor * term.second;
    WriteSign(writer, b, first);
    writer.Append(Number(std::fabs(b)));
    writer.Space();
    writer.Append(NameOf(poly, term.first[0]));
    writer.Space();
    writer.Append("*");
    writer.Space();
    writer.Append(NameOf(poly, term.first[1]));
}

void WriteLpExpression(LpLineWriter& writer, const Poly& poly, bool objective, std::string_view constant_name) {
    // An empty objective is written as nothing: a number alone would read as a variable of that
    // name in Gurobi.
    if (poly.size() == 0) {
        if (!objective) writer.Append("0");
        return;
    }
    std::vector<Term> terms;
    terms.reserve(poly.size());
    poly.ForEachTerm([&](const Symbols& ids, double c) {
        if (ids.size() >= 3) throw std::runtime_error(DegreeTooHighMessage);
        terms.emplace_back(ids, c);
    });
    std::sort(terms.begin(), terms.end(), WriterOrder);
    if (terms.size() == 1 && terms[0].first.size() == 0) {
        if (objective) {
            WriteConstantTerm(writer, terms[0].second, true, constant_name);
        } else {
            writer.Append("0");
        }
        return;
    }
    auto it = terms.begin();
    bool linear_written = false;
    for (; it != terms.end() && it->first.size() == 1; ++it) {
        WriteLpTerm(writer, poly, *it, !linear_written);
        linear_written = true;
    }
    if (it != terms.end() && it->first.size() == 2) {
        if (linear_written) {
            writer.Space();
            writer.Append("+");
        }
        writer.Space();
        writer.Append("[");
        writer.Space();
        const double factor = objective ? 2.0 : 1.0;
        for (bool first = true; it != terms.end() && it->first.size() == 2; ++it, first = false)
            WriteLpQuadraticTerm(writer, poly, *it, first, factor);
        writer.Space();
        writer.Append("]");
        if (objective) {
            writer.Space();
            writer.Append("/");
            writer.Space();
            writer.Append("2");
        }
    }
    if (objective && it != terms.end()) WriteConstantTerm(writer, it->second, false, constant_name);
}

std::string LpObjectiveConstantNameFor(const std::vector<VariableRef>& variables) {
    boost::unordered_flat_set<std::string> names;
    for (const VariableRef& variable : variables) {
        std::string name = variable.Name();
        if (name.starts_with(LpObjectiveConstantName)) names.insert(std::move(name));
    }
    std::string candidate(LpObjectiveConstantName);
    for (std::size_t k = 1; names.contains(candidate); ++k) candidate = fmt::format("{}_{}", LpObjectiveConstantName, k);
    return candidate;
}

void CheckLpModel(const Model& model, const std::vector<VariableRef>& variables, bool allow_constant) {
    ValidationMessages errors;
    ValidationMessages warnings;
    for (const VariableRef& variable : variables) ValidateLpName(variable.Name(), "Variable name", errors, warnings);
    for (const auto& constraint : model.constraints)
        ValidateLpName(constraint->Label(), "Constraint label", errors, warnings);
    if (auto text = errors.Compose("LP format validation failed. Please rename the following:", MoreErrorsOmitted))
        throw std::runtime_error(*text);
    if (auto text = warnings.Compose(
            "Some names contain reserved words in LP format that may cause parsing errors. Consider renaming the "
            "following:",
            MoreWarningsOmitted))
        Warn(std::move(*text));
    ValidateFiniteBounds(model, "LP");
    ValidateUniqueNames(variables);
    WarnNonDefaultWeights(model.constraints);
    if (!allow_constant && model.objective->ConstantTerm() != 0.0)
        throw std::runtime_error("Objective function should not contain a constant");
    RefuseIsingVariables(variables);
    RefuseHighDegree(model);
}

void WriteLp(const Model& model, const std::vector<VariableRef>& variables, const ConstraintList& constraints,
             std::ostream& out) {
    const bool has_constant = model.objective->ConstantTerm() != 0.0;
    const std::string constant_name = has_constant ? LpObjectiveConstantNameFor(variables) : std::string();
    LpLineWriter writer(out);
    writer.Append("Minimize");
    writer.EndLine();
    WriteLpExpression(writer, *model.objective, true, constant_name);
    writer.EndLine();
    writer.Append("Subject To");
    writer.EndLine();
    for (const auto& constraint : constraints) WriteConstraint(writer, *constraint);
    writer.Append("Bounds");
    writer.EndLine();
    for (const VariableRef& variable : variables) out << BoundLine(variable) << '\n';
    if (has_constant) out << constant_name << " = 1\n";
    WriteNameList(writer, "Binaries", variables, VariableType::Binary);
    WriteNameList(writer, "Generals", variables, VariableType::Integer);
    writer.Append("End");
    writer.EndLine();
}

}  // namespace detail

namespace loader {

void SaveLp(const Model& model, const std::filesystem::path& path, bool allow_constant) {
    const std::vector<detail::VariableRef> variables = detail::CollectModelVariables(model);
    detail::CheckLpModel(model, variables, allow_constant);
    WriteModelFile(path, [&](std::ostream& out) { detail::WriteLp(model, variables, model.constraints, out); });
}

}  // namespace loader
}  // namespace libvek
