// Registration functions of components that are not built yet: each registers nothing until its
// component lands and moves it into a source of its own.
#include "bindings.hpp"

namespace orvane {

void BindToshibaSQBM2Client(nanobind::module_&) {}

}  // namespace orvane
