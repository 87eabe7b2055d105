// The LP writer: the checks that refuse a model the LP format cannot hold or the LP reader would
// read back differently, and the text of a model as a minimisation objective of degree at most 2,
// constraint rows, variable bounds and the lists of binary and integer variables.
#pragma once

#include <cstddef>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "libvek/constraint/constraint.hpp"
#include "libvek/loader/model_checks.hpp"
#include "libvek/model/model.hpp"
#include "libvek/poly/poly.hpp"

namespace libvek {
namespace loader {

// Runs every check of the LP writer (names, finite values, duplicate names, weights, the
// objective constant unless allowed, Ising variables, degrees), then writes the model's LP text
// to `path`. A refused model leaves the file as it was.
void SaveLp(const Model& model, const std::filesystem::path& path, bool allow_constant);

}  // namespace loader

namespace detail {

// Breaks long expressions and name lists between tokens into lines of at most 999 characters.
// Holds at most one line.
class LpLineWriter {
public:
    static constexpr std::size_t MaxLineLength = 999;

    explicit LpLineWriter(std::ostream& out) : out_(&out) {}

    void Append(std::string_view token);
    void Space();
    void EndLine();

private:
    std::size_t length_ = 0;  // characters of the current line ready to be written
    std::ostream* out_;
    std::string line_;
};

// The checks of SaveLp, in its order; throws or warns as it does.
void CheckLpModel(const Model& model, const std::vector<VariableRef>& variables, bool allow_constant);

// The LP text of a checked model.
void WriteLp(const Model& model, const std::vector<VariableRef>& variables, const ConstraintList& constraints,
             std::ostream& out);

// One polynomial: the objective form (doubled quadratic block over 2, the constant written as the
// coefficient of the variable `constant_name`, nothing at all for no terms) or the row form
// (plain quadratic block, constant left out, "0" for no variable term).
void WriteLpExpression(LpLineWriter& writer, const Poly& poly, bool objective,
                       std::string_view constant_name = LpObjectiveConstantName);

// The name under which the objective constant is written: LpObjectiveConstantName, unless one of
// the variables has that name; then the first of "Constant_1", "Constant_2", ... that none has.
std::string LpObjectiveConstantNameFor(const std::vector<VariableRef>& variables);

// One linear term a·x, or one quadratic term b·x·y with b = `factor` times its coefficient, with
// the sign tokens that its place in the expression asks for.
void WriteLpTerm(LpLineWriter& writer, const Poly& poly, const Term& term, bool first);
void WriteLpQuadraticTerm(LpLineWriter& writer, const Poly& poly, const Term& term, bool first, double factor);

}  // namespace detail
}  // namespace libvek
