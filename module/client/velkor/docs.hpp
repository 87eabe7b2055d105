// The help texts of VelkorClient and its nested classes that are its own: one record per such
// attribute and per `solve` overload.
#pragma once

#include "docstring.hpp"

namespace orvane::velkor_docs {

// VelkorClient.Parameters.
extern const nanobind::docstring kTimeLimitMsDoc;
extern const nanobind::docstring kNumGpusDoc;
extern const nanobind::docstring kPenaltyWeightCalibrationDoc;
extern const nanobind::docstring kDuplicateSolutionsDoc;

// VelkorClient.Result.
extern const nanobind::docstring kSolutionsDoc;
extern const nanobind::docstring kExecutionTimeMsDoc;
extern const nanobind::docstring kQueueTimeMsDoc;
extern const nanobind::docstring kSubmittedAtDoc;
extern const nanobind::docstring kStartedAtDoc;
extern const nanobind::docstring kResultNumGpusDoc;
extern const nanobind::docstring kNumSamplingsDoc;
extern const nanobind::docstring kNumFlipsDoc;
extern const nanobind::docstring kWarningsDoc;
extern const nanobind::docstring kResultVersionDoc;

// VelkorClient.Result.Solution.
extern const nanobind::docstring kTimeStampMsDoc;
extern const nanobind::docstring kObjectiveDoc;
extern const nanobind::docstring kValuesDoc;
extern const nanobind::docstring kStatusDoc;

// VelkorClient; its url, token, proxy, objective_format, write_request_data, write_response_data,
// parameters and version use the shared client records.
extern const nanobind::docstring kCompressionDoc;
extern const nanobind::docstring kSolverDoc;
extern const nanobind::docstring kAsyncThresholdMsDoc;
extern const nanobind::docstring kAcceptableDegreesDoc;

// `solve`: (objective, dry_run) with dry_run false and true, and (objective, constraint, dry_run)
// serving both of its variants; (constraint, dry_run) uses the shared record.
extern const nanobind::docstring kSolveObjectiveDoc;
extern const nanobind::docstring kSolveObjectiveDryRunDoc;
extern const nanobind::docstring kSolveObjectiveConstraintDoc;

}  // namespace orvane::velkor_docs
