// Registration of the test hooks of each area, called by BindTesting (test builds only).
#pragma once

#include <nanobind/nanobind.h>

namespace orvane {

void BindGraphTesting(nanobind::module_& t);
void BindClientTesting(nanobind::module_& t);
void BindModelTesting(nanobind::module_& t);
void BindLoaderTesting(nanobind::module_& t);

}  // namespace orvane
