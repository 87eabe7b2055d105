// The help texts of VelkorClient. Where its texts differ from those of the other clients (they name
// the engine, and three setters refuse negative values) it has records of its own; the attributes
// whose texts are the shared ones use the shared records.
#include "docs.hpp"

#include <string>
#include <utility>

#include "client/client_docs.hpp"

namespace nb = nanobind;

namespace orvane::velkor_docs {

namespace {

// The pair holds the exception name and the reason. It is built at run time when the module loads,
// and variables of one source file are initialized in the order of their definition, so it must
// stay above the records that copy it.
const std::pair<std::string, std::string> kNegativeValue{"ValueError", "The value is negative."};

// This text is used by the three solve records at the end, so a change here shows in each of them.
const char* const kObjectiveArgDoc = "The objective function that the engine minimizes.";
using client_docs::kConstraintArgDoc;
using client_docs::kDryRunArgDoc;

}  // namespace

// A const at namespace level is normally private to its source file. The extern declaration in
// docs.hpp, included above, is what lets the binding code link to this record and to the others
// below.
const nb::docstring kTimeLimitMsDoc{
    .summary = "Limit of the execution time, in milliseconds.",
    .description = "The setter also takes a `datetime.timedelta`. The engine uses 10000 milliseconds when this parameter is ``None``.",
    .raises = {kNegativeValue},
};
// Zero is a valid value with a meaning of its own, so the error covers only numbers below zero.
// The three states differ: None leaves the choice open, 0 takes every GPU, and 2 asks for two.
const nb::docstring kNumGpusDoc{
    .summary = "Number of the GPUs that the engine uses.",
    .description = "The engine uses one GPU by default. ``0`` lets it use every GPU that the machine has. ``None`` leaves the choice "
                   "to the engine.",
    .raises = {kNegativeValue},
};
// No raises entry is needed for a yes-or-no value. Members left out of a designated initializer
// simply keep their defaults, while those present must follow the order in which the struct
// declares them.
const nb::docstring kPenaltyWeightCalibrationDoc{
    .summary = "Whether the engine calibrates the weight of every penalty function.",
    .description = "The engine calibrates by default. It reads this parameter only when :attr:`~orvane.VelkorClient.solver` is "
                   "``Pubo`` or ``Qubo``. The ``Constraint`` solver, which is the default, ignores it and gives a warning.",
};
const nb::docstring kDuplicateSolutionsDoc{
    .summary = "Whether the response holds the duplicate solutions.",
    .description = "The engine drops the duplicates by default.",
};

const nb::docstring kSolutionsDoc{.summary = "Solutions that the engine found."};
const nb::docstring kExecutionTimeMsDoc{.summary = "Time that the engine spent on the request, in milliseconds."};
const nb::docstring kQueueTimeMsDoc{.summary = "Time that the request waited in the queue, in milliseconds."};
const nb::docstring kSubmittedAtDoc{.summary = "Time at which the service received the request."};
const nb::docstring kStartedAtDoc{.summary = "Time at which the engine started to run the request."};
// Kept apart from the parameter's text because the meanings differ: a request may say 0 or None,
// while the response holds the number that was really used.
const nb::docstring kResultNumGpusDoc{.summary = "Number of the GPUs that the engine used."};
// A sampling covers a group of flips, so this count and the number of flips below measure
// different things and should not be compared directly.
const nb::docstring kNumSamplingsDoc{
    .summary = "Number of the solutions that the run gave.",
    .description = "A GPU returns the best state that a group of the flips found. That step is one sampling.",
};
const nb::docstring kNumFlipsDoc{
    .summary = "Number of the flips that all the GPUs ran, in total.",
    .description = "A flip makes the next state from the current one.",
};
const nb::docstring kWarningsDoc{.summary = "Warnings that the service returned with the response."};
// This is the version recorded with one finished run. The version attribute of the client itself
// uses the shared text.
const nb::docstring kResultVersionDoc{.summary = "Version of the engine that ran the request."};

// The value is an offset from the start of the run, not a time of day, so the wait in the queue is
// not part of it.
const nb::docstring kTimeStampMsDoc{
    .summary = "Time at which the engine found the solution, in milliseconds.",
    .description = "The time starts when the run starts.",
};
const nb::docstring kObjectiveDoc{.summary = "Value of the objective function of the solution."};
// Because the order is that of the request, an index into this array must not be used as an index
// into the variables of the input model.
const nb::docstring kValuesDoc{
    .summary = "Values of the variables of the solution.",
    .description = "The order follows the variables of the request, not the variables of the input model.",
};
const nb::docstring kStatusDoc{.summary = "Whether the solution satisfies the constraints."};

const nb::docstring kCompressionDoc{
    .summary = "Whether the client compresses the body of the request.",
    .description = "The client compresses by default. Compression costs CPU time and it makes the request smaller.",
};
const nb::docstring kSolverDoc{.summary = "Solver of the engine that runs the request. See :class:`Solver`."};
// The comparison is strict. With a threshold of 5000, a limit of 10000 makes the client poll,
// while a limit of exactly 5000 makes it wait for one response.
const nb::docstring kAsyncThresholdMsDoc{
    .summary = "Time above which the client sends the request asynchronously, in milliseconds.",
    .description = "The client polls the service when :attr:`Parameters.time_limit_ms` is above this value, and it waits for one "
                   "response otherwise. The setter also takes a `datetime.timedelta`.",
    .raises = {kNegativeValue},
};
const nb::docstring kAcceptableDegreesDoc{
    .summary = "Degrees of the polynomial that the engine accepts.",
    .description = ":func:`~orvane.solve` reads it to decide the conversion of the model.",
};

const nb::docstring kSolveObjectiveDoc{
    .summary = "Send the objective function and the constraints to the engine.",
    .description = "This method takes the polynomial that the engine accepts, so it runs no conversion of the model. Use "
                   ":func:`~orvane.solve` to solve a model that needs a conversion. It returns the raw response of the engine. "
                   "When ``dry_run`` is ``True``, the client only asks the service to check the request, and it returns "
                   "``None``.",
    .args = {"self", kObjectiveArgDoc, kDryRunArgDoc},
};
// Only the arguments are described, since the record above already explains both values of
// dry_run. The entries carry no parameter names, so their order must follow the signature,
// beginning with self.
const nb::docstring kSolveObjectiveDryRunDoc{.args = {"self", kObjectiveArgDoc, kDryRunArgDoc}};
// One more entry than above, for the constraint, placed between the objective and the dry run as
// in the signature.
const nb::docstring kSolveObjectiveConstraintDoc{.args = {"self", kObjectiveArgDoc, kConstraintArgDoc, kDryRunArgDoc}};

}  // namespace orvane::velkor_docs
