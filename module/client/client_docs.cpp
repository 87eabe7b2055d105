// The shared help texts of the client classes. One translation unit, so the records are built in
// the order written here (the job records copy texts of the plain ones).
#include "client/client_docs.hpp"

namespace nb = nanobind;

namespace orvane::client_docs {

// These constants supply the help texts that the client bindings attach to their properties and
// solve overloads. The argument texts are pointers to literals, set before any constructor runs,
// so a record can use them wherever it stands. The records combine them into args lists that start
// with self and keep one order: objective, constraints, dry run, then the two job options. A
// change to an argument text therefore reaches every list that names it.
const char* const kObjectiveArgDoc = "The objective function that the solver minimizes.";
const char* const kDryRunArgDoc = "When ``True``, ask the service to check the request, and return ``None``.";
const char* const kConstraintArgDoc = "The constraints that the solution must satisfy.";
const char* const kRetryAfterDeleteArgDoc =
    "When ``True``, delete a job that already finished and send the request again after the service refuses a new job. "
    "When ``False``, raise the error of the service instead.";
const char* const kDeleteAfterSolveArgDoc = "When ``True``, delete the job from the service after the client reads the answer.";

const nb::docstring kClientUrlDoc{.summary = "URL of the service that the client sends to."};
const nb::docstring kClientTokenDoc{
    .summary = "API token of the user.",
    .description = "The client needs it for every request. Its text never appears in the output of ``repr()``.",
};
const nb::docstring kClientProxyDoc{.summary = "URL of the proxy that the client goes through, or ``None`` for no proxy."};
const nb::docstring kClientCompressionDoc{
    .summary = "Whether the client compresses the body of the request.",
    .description = "Compression costs CPU time and it makes the request smaller.",
};
const nb::docstring kClientObjectiveFormatDoc{
    .summary = "Format of the objective function in the request.",
    .description = "See :class:`~orvane.ObjectiveFormat`.",
};
const nb::docstring kClientWriteRequestDataDoc{
    .summary = "Path of the file that receives a copy of the request, or ``None`` to write none.",
    .description = "Use it to inspect what the client sends.",
};
const nb::docstring kClientWriteResponseDataDoc{
    .summary = "Path of the file that receives a copy of the response, or ``None`` to write none.",
};
// The D-Wave binding also passes this summary as the docstring of its nested Parameters classes,
// so the wording has to suit a class as well as a property.
const nb::docstring kClientParametersDoc{.summary = "Parameters that the client sends with every request."};
// The D-Wave binding shows this text on a getter that asks the client class, not the instance.
const nb::docstring kClientAcceptableDegreesDoc{
    .summary = "Degrees of the polynomial that the solver accepts.",
    .description = ":func:`~orvane.solve` reads it to decide the conversion of the model.",
};
const nb::docstring kClientServiceVersionDoc{
    .summary = "Version of the service.",
    .description = "Reading this property sends a request to the service.",
};
const nb::docstring kClientApiVersionDoc{
    .summary = "Version of the API that the client speaks.",
    .description = "The client holds this text, so reading it sends no request.",
};

// The CQM binding passes this record first, followed by the dry run, constraint and combined
// records below; they go in by position, so a swap would compile and put the wrong help on an
// overload.
const nb::docstring kSolveObjectiveDoc{
    .summary = "Send the objective function and the constraints to the solver.",
    .description = "This method takes the polynomial that the solver accepts, so it runs no conversion of the model. "
                   "Use :func:`~orvane.solve` to solve a model that needs a conversion. It returns the raw response of the solver.",
    .args = {"self", kObjectiveArgDoc, kDryRunArgDoc},
};
// Only args is filled in here and in the next two records; summary and description keep their
// defaults.
const nb::docstring kSolveObjectiveDryRunDoc{.args = {"self", kObjectiveArgDoc, kDryRunArgDoc}};
const nb::docstring kSolveConstraintDoc{.args = {"self", kConstraintArgDoc, kDryRunArgDoc}};
const nb::docstring kSolveObjectiveConstraintDoc{.args = {"self", kObjectiveArgDoc, kConstraintArgDoc, kDryRunArgDoc}};
// Summary and description are copied from the plain record, so an edit there changes the job
// clients too. The args list is written out again because it adds the two job options after the
// dry run.
const nb::docstring kJobSolveObjectiveDoc{
    .summary = kSolveObjectiveDoc.summary,
    .description = kSolveObjectiveDoc.description,
    .args = {"self", kObjectiveArgDoc, kDryRunArgDoc, kRetryAfterDeleteArgDoc, kDeleteAfterSolveArgDoc},
};
const nb::docstring kJobSolveObjectiveDryRunDoc{
    .args = {"self", kObjectiveArgDoc, kDryRunArgDoc, kRetryAfterDeleteArgDoc, kDeleteAfterSolveArgDoc},
};
const nb::docstring kJobSolveConstraintDoc{
    .args = {"self", kConstraintArgDoc, kDryRunArgDoc, kRetryAfterDeleteArgDoc, kDeleteAfterSolveArgDoc},
};
const nb::docstring kJobSolveObjectiveConstraintDoc{
    .args = {"self", kObjectiveArgDoc, kConstraintArgDoc, kDryRunArgDoc, kRetryAfterDeleteArgDoc, kDeleteAfterSolveArgDoc},
};

}  // namespace orvane::client_docs
