// The QPLIB reader: a model in the text format of the QPLIB library of quadratic programming
// instances. The whole section sequence is read, including the sections that a model has no use
// for (problem name, starting points, dual values); variable i of the file is the variable with id
// i - 1 of a new allocator; a maximisation problem comes back with its objective negated. Every
// listed quadratic entry, on the diagonal or off it, stands for half its value times the product
// of its two variables, which is what the QPLIB writer writes.
//
// Storage grows with the entries that the file holds, never with the counts that it declares, so
// a short text cannot make the reader reserve memory it does not fill. What the counts alone make
// (a record per variable, a constraint per constraint that a default bound keeps) must fit a
// budget that grows with the length of the text; a count beyond it fails at its line, unless it
// is a variable count whose last variable an entry of the file names (ids are kept, so a file of
// a few entries may stand for a model whose highest id is large).
#pragma once

#include <cstdint>
#include <istream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libvek/array/variable_generator.hpp"
#include "libvek/constraint/penalty_formulation.hpp"
#include "libvek/model/model.hpp"
#include "libvek/poly/poly.hpp"

namespace libvek::loader::qplib {

enum class ProblemSense : std::uint8_t { Minimize, Maximize };

// Whether the objective has a quadratic section (objective letters C, D, Q) or not (L).
enum class ObjectiveType : std::uint8_t { Linear, Quadratic };

// One listed quadratic entry, indices 1-based: half its value times x_row · x_column.
struct QuadraticEntry {
    IndexType row;
    IndexType column;
    double value;
};

// The objective sections as read, entries in file order. The linear coefficients are the default
// and the listed entries (the last entry for a variable wins).
struct ObjectiveData {
    std::vector<QuadraticEntry> quadratic;
    double default_linear = 0.0;
    std::vector<std::pair<IndexType, double>> linear;
    double constant = 0.0;
};

using LoadedModel = std::pair<Model, VariableGenerator>;

// The model of the QPLIB text read from the stream; FileFormatError (a std::runtime_error) at the
// first failure of the text (a name that is not UTF-8, a count beyond the budget: "Line {}: ..."),
// the exceptions of the services it calls as they are.
// Inequality and range constraints take `formulation`.
LoadedModel LoadQplib(std::istream& in, PenaltyFormulation formulation);
LoadedModel LoadQplibText(std::string_view text, PenaltyFormulation formulation);

// The objective over the variables with ids 0 to n - 1 of `allocator`, so that minimising it
// solves the file's problem.
Poly MakeObjective(const std::shared_ptr<VariableAllocator>& allocator, const ObjectiveData& data,
                   ObjectiveType type, ProblemSense sense, IndexType variable_count);

// Fails with "Invalid index {index}" unless 1 <= index <= count.
void CheckIndex(std::uint64_t index, std::uint64_t count);

// The refusals of constraint bounds that no value can meet.
std::string FormatLowerBoundError(double lower, double infinity);
std::string FormatUpperBoundError(double upper, double negative_infinity);

namespace detail {

// Sizes above which the reader refuses a file, for callers that must bound what a file can make
// (a fuzzing harness); the module's functions read every size the format allows.
struct QplibSizeLimits {
    std::uint64_t max_variables = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t max_constraints = std::numeric_limits<std::uint64_t>::max();
};

class QplibSizeLimitExceeded : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

LoadedModel ReadQplib(std::string_view text, PenaltyFormulation formulation, const QplibSizeLimits& limits);

}  // namespace detail
}  // namespace libvek::loader::qplib
