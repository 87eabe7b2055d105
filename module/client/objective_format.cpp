// The Python enumeration `ObjectiveFormat`: the user's choice of the form in which a client sends
// the objective.
#include <nanobind/nanobind.h>

#include "bindings.hpp"
#include "enum_names.hpp"
#include "libvek/client/objective_format.hpp"

namespace nb = nanobind;

namespace orvane {

void BindObjectiveFormat(nb::module_& m) {
    using libvek::ObjectiveFormat;
    nb::enum_<ObjectiveFormat> format(m, "ObjectiveFormat", "Format of the objective function that a client sends to a solver.");
    format.value("Auto", ObjectiveFormat::Auto, "Send the smaller of the two formats. This is the default.")
        .value("Dense", ObjectiveFormat::Dense,
               "Send a dense matrix. The client warns you and sends a sparse format when it cannot send a dense one.")
        .value("Sparse", ObjectiveFormat::Sparse, "Send a list of the terms.");
    DefEnumTextForms(format);
}

}  // namespace orvane
