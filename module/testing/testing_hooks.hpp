// Registration of the test hooks of each area, called by BindTesting (test builds only).
#pragma once

#include <nanobind/nanobind.h>

namespace orvane {

void BindGraphTesting(nanobind::module_& t);
void BindClientTesting(nanobind::module_& t);
void BindModelTesting(nanobind::module_& t);
void BindHitachiTesting(nanobind::module_& t);
void BindFujitsuTesting(nanobind::module_& t);
void BindSolveTesting(nanobind::module_& t);
void BindGurobiTesting(nanobind::module_& t);
void BindVelkorTesting(nanobind::module_& t);
void BindDWaveTesting(nanobind::module_& t);
void BindKestraneTesting(nanobind::module_& t);
void BindLoaderTesting(nanobind::module_& t);
void BindToshibaTesting(nanobind::module_& t);

}  // namespace orvane
