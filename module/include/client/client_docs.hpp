// The help texts that the client classes share: their attributes and their `solve` overloads.
// Each record is built once at load; a class binding hands it to the attribute or overload.
#pragma once

#include "docstring.hpp"

namespace orvane::client_docs {

// Argument texts of the `solve` records.
extern const char* const kObjectiveArgDoc;
extern const char* const kDryRunArgDoc;
extern const char* const kConstraintArgDoc;
extern const char* const kRetryAfterDeleteArgDoc;
extern const char* const kDeleteAfterSolveArgDoc;

// Attributes.
extern const nanobind::docstring kClientUrlDoc;
extern const nanobind::docstring kClientTokenDoc;
extern const nanobind::docstring kClientProxyDoc;
extern const nanobind::docstring kClientCompressionDoc;
extern const nanobind::docstring kClientObjectiveFormatDoc;
extern const nanobind::docstring kClientWriteRequestDataDoc;
extern const nanobind::docstring kClientWriteResponseDataDoc;
extern const nanobind::docstring kClientParametersDoc;
extern const nanobind::docstring kClientAcceptableDegreesDoc;
extern const nanobind::docstring kClientServiceVersionDoc;
extern const nanobind::docstring kClientApiVersionDoc;

// `solve` overloads: (objective, dry_run), (constraint, dry_run), (objective, constraint, dry_run)
// and the job forms with retry_after_delete and delete_after_solve.
extern const nanobind::docstring kSolveObjectiveDoc;
extern const nanobind::docstring kSolveObjectiveDryRunDoc;
extern const nanobind::docstring kSolveConstraintDoc;
extern const nanobind::docstring kSolveObjectiveConstraintDoc;
extern const nanobind::docstring kJobSolveObjectiveDoc;
extern const nanobind::docstring kJobSolveObjectiveDryRunDoc;
extern const nanobind::docstring kJobSolveConstraintDoc;
extern const nanobind::docstring kJobSolveObjectiveConstraintDoc;

}  // namespace orvane::client_docs
