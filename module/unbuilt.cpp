// Registration functions of components that are not built yet: each registers nothing until its
// component lands and moves it into a source of its own.
#include "bindings.hpp"

namespace orvane {

void BindObjectiveFormat(nanobind::module_&) {}
void BindKestraneClient(nanobind::module_&) {}
void BindVelkorClient(nanobind::module_&) {}
void BindFujitsuDA4Client(nanobind::module_&) {}
void BindDWaveSamplerClient(nanobind::module_&) {}
void BindLeapHybridSamplerClient(nanobind::module_&) {}
void BindLeapHybridCQMSamplerClient(nanobind::module_&) {}
void BindGurobiClient(nanobind::module_&) {}
void BindToshibaSQBM2Client(nanobind::module_&) {}
void BindHitachiClient(nanobind::module_&) {}

}  // namespace orvane
