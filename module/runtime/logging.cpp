// The bridge from the core's log and warn functions to Python: the "orvane" logger and
// Python's warnings, and the interpreter's pending Ctrl-C for the polling calls.
#include <string>

#include <nanobind/nanobind.h>

#include "bindings.hpp"
#include "libvek/runtime/logging.hpp"
#include "libvek/runtime/polling.hpp"

namespace nb = nanobind;

namespace orvane {
namespace {

// The "orvane" logger. Held for the life of the interpreter and deliberately never released at
// process exit: by then the interpreter may be finalised and the object gone with it.
PyObject* ModuleLogger = nullptr;

// Python may be called only from a thread that holds the GIL of a live interpreter.
bool CanReachPython() noexcept { return Py_IsInitialized() && !Py_IsFinalizing() && PyGILState_Check() != 0; }

// The text as a Python string. A text that is not valid UTF-8 (a service's message passed on as
// it came) is decoded with replacement characters: an output never fails for its text's sake.
nb::str TextOf(const std::string& text) {
    PyObject* str = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    if (str == nullptr) throw nb::python_error();
    return nb::steal<nb::str>(str);
}

// Throws the error that Python has set. A Ctrl-C that the interpreter raised is the polling
// calls' own KeyboardInterrupt, so that every layer treats it as Ctrl-C.
[[noreturn]] void ThrowPythonError() {
    if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
        PyErr_Clear();
        throw libvek::KeyboardInterrupt();
    }
    throw nb::python_error();
}

// Before a polling call begins: a signal that the interpreter noted while no polling call was
// watching (Ctrl-C during a long step on this thread) is handled now, as the interpreter would at
// its next chance, instead of firing inside an output while the call's worker runs.
void ThrowPendingInterrupt() {
    if (CanReachPython() && PyErr_CheckSignals() != 0) ThrowPythonError();
}

bool PythonLoggingOutput(libvek::LogLevel level, const std::string& text) {
    if (!CanReachPython()) return false;
    const char* method;
    switch (level) {
        case libvek::LogLevel::Info: method = "info"; break;
        case libvek::LogLevel::Warning: method = "warning"; break;
        case libvek::LogLevel::Error: method = "error"; break;
        case libvek::LogLevel::Critical: method = "critical"; break;
        default: method = "debug"; break;
    }
    try {
        nb::handle(ModuleLogger).attr(method)(TextOf(text));
    } catch (nb::python_error& error) {
        error.restore();
        ThrowPythonError();
    }
    return true;
}

// A warning that Python's warnings machinery refuses (a filter that turns it into an error) is
// "Unknown internal error occurred"; what is not an Exception (KeyboardInterrupt, SystemExit)
// passes unchanged.
bool PythonWarningOutput(libvek::WarnCategory category, const std::string& text) {
    if (!CanReachPython()) return false;
    PyObject* type;
    switch (category) {
        case libvek::WarnCategory::PendingDeprecation: type = PyExc_PendingDeprecationWarning; break;
        case libvek::WarnCategory::Future: type = PyExc_FutureWarning; break;
        case libvek::WarnCategory::Deprecation: type = PyExc_DeprecationWarning; break;
        default: type = PyExc_Warning; break;
    }
    const nb::str message = TextOf(text);
    if (PyErr_WarnEx(type, message.c_str(), 1) != 0) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) ThrowPythonError();
        PyErr_Clear();
        throw std::runtime_error("Unknown internal error occurred");
    }
    return true;
}

// A thread that holds the GIL must not block until another thread's output call is over, as
// that call may need the GIL to finish: it lets go of the GIL while waiting. A thread without
// the GIL does not wait at all: Python's outputs would refuse its message anyway, and the thread
// calling the output may be waiting for it (a handler running a parallel operation whose pool
// tasks log); its message is queued for that thread to emit.
bool WaitWithoutInterpreterLock(void (*block)(void*), void* context) {
    if (!CanReachPython()) return false;
    nb::gil_scoped_release release;
    block(context);
    return true;
}

}  // namespace

void SetUpPythonLogging() {
    nb::module_ logging = nb::module_::import_("logging");
    nb::object logger = logging.attr("getLogger")("orvane");
    PyObject* previous = ModuleLogger;
    ModuleLogger = logger.release().ptr();
    Py_XDECREF(previous);
    nb::handle(ModuleLogger).attr("setLevel")("INFO");
    nb::object handler = logging.attr("StreamHandler")();
    nb::object formatter = logging.attr("Formatter")("%(asctime)s [%(name)s:%(levelname)s] %(message)s",
                                                     nb::arg("datefmt") = "%Y-%m-%d %H:%M:%S");
    handler.attr("setFormatter")(formatter);
    nb::handle(ModuleLogger).attr("addHandler")(handler);

    libvek::SetBlockingWait(WaitWithoutInterpreterLock);
    libvek::SetPendingInterruptCheck(ThrowPendingInterrupt);
    libvek::SetWarningOutput(PythonWarningOutput);
    libvek::SetLoggingOutput(PythonLoggingOutput);
}

}  // namespace orvane
