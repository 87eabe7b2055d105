// The module's entry: `PyInit_orvane` and the exec function that sets up logging and registers
// the whole Python API. Any failure here becomes an ImportError.
#include <stdexcept>

#include <nanobind/nanobind.h>

#include "bindings.hpp"
#include "libvek/runtime/thread_pool.hpp"
#include "docstring.hpp"

namespace nb = nanobind;

NB_MODULE(orvane, m) {
    nb::set_leak_warnings(false);
    m.attr("__version__") = "1.7.3";
    if (PyGILState_Check() == 0) throw std::runtime_error("GIL is not acquired");
    libvek::TouchExceptionState();

    orvane::SetUpPythonLogging();

    orvane::BindVariable(m);
    orvane::BindPoly(m);
    orvane::BindPolyArray(m);
    orvane::BindMatrix(m);
    orvane::BindVariableGenerator(m);
    orvane::BindConstraint(m);
    orvane::BindArrayFunctions(m);
    orvane::BindModel(m);
    orvane::BindGraph(m);
    orvane::BindObjectiveFormat(m);
    orvane::BindBaseClient(m);
    orvane::BindKestraneClient(m);
    orvane::BindVelkorClient(m);
    orvane::BindFujitsuDA4Client(m);
    orvane::BindDWaveSamplerClient(m);
    orvane::BindLeapHybridSamplerClient(m);
    orvane::BindLeapHybridCQMSamplerClient(m);
    orvane::BindGurobiClient(m);
    orvane::BindToshibaSQBM2Client(m);
    orvane::BindHitachiClient(m);
    orvane::BindSolve(m);
    orvane::BindLoader(m);

    orvane::BindRuntimeSettings(m);
#ifdef ORVANE_TEST_HOOKS
    orvane::BindTesting(m);
#endif

    // Rendering reads Python names of the registered classes, so it is set up last.
    orvane::InstallDocstringRenderer(m);
    // Every function exists now: each call makes room for the instances it may create first.
    orvane::instances::ReserveRoomBeforeEveryCall();
}
