// The registration functions of the module's components, called in this order by the module's
// exec function.
#pragma once

#include <nanobind/nanobind.h>

namespace orvane {

void BindVariable(nanobind::module_& m);
void BindPoly(nanobind::module_& m);
void BindPolyArray(nanobind::module_& m);
void BindMatrix(nanobind::module_& m);
void BindVariableGenerator(nanobind::module_& m);
void BindConstraint(nanobind::module_& m);
void BindArrayFunctions(nanobind::module_& m);
void BindModel(nanobind::module_& m);
void BindGraph(nanobind::module_& m);
void BindObjectiveFormat(nanobind::module_& m);
void BindBaseClient(nanobind::module_& m);
void BindKestraneClient(nanobind::module_& m);
void BindVelkorClient(nanobind::module_& m);
void BindFujitsuDA4Client(nanobind::module_& m);
void BindDWaveSamplerClient(nanobind::module_& m);
void BindLeapHybridSamplerClient(nanobind::module_& m);
void BindLeapHybridCQMSamplerClient(nanobind::module_& m);
void BindGurobiClient(nanobind::module_& m);
void BindToshibaSQBM2Client(nanobind::module_& m);
void BindHitachiClient(nanobind::module_& m);
void BindSolve(nanobind::module_& m);
void BindLoader(nanobind::module_& m);

// The logger set-up and the Python outputs of the log and warn functions.
void SetUpPythonLogging();

// `orvane._testing`, in test builds only.
void BindTesting(nanobind::module_& m);

// set_num_threads, set_seed and set_printoptions.
void BindRuntimeSettings(nanobind::module_& m);

}  // namespace orvane
