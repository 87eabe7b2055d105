"""The Gurobi libraries of the tests.

The real one is the C library that the pinned gurobipy wheel ships. Its licence grants environments
to gurobipy alone, so everything that needs an environment is skipped on exactly that refusal (with
the library's reason) and fails on any other. The stand-in is the small library of the C++ tests
(tests/cpp/client/gurobi/gurobi_standin.cpp): it records every call and answers like an optimised
model, and is driven here through ctypes.
"""

import ctypes
import functools
import importlib.util
import pathlib

import pytest

import orvane

# The Gurobi error code of a refused licence.
NO_LICENSE = 10009


@functools.cache
def real_library_path():
    """The Gurobi library of the gurobipy wheel."""
    spec = importlib.util.find_spec("gurobipy")
    assert spec is not None, "gurobipy is not installed"
    found = sorted(pathlib.Path(spec.origin).parent.joinpath(".libs").glob("libgurobi*.so"))
    assert found, "gurobipy ships no Gurobi library"
    return str(found[0])


def _real_library():
    lib = ctypes.CDLL(real_library_path())
    lib.GRBgeterrormsg.restype = ctypes.c_char_p
    lib.GRBgeterrormsg.argtypes = [ctypes.c_void_p]
    lib.GRBfreeenv.argtypes = [ctypes.c_void_p]
    return lib


@functools.cache
def real_version():
    """The version text of the real library, read through its C API."""
    numbers = [ctypes.c_int() for _ in range(3)]
    _real_library().GRBversion(*(ctypes.byref(n) for n in numbers))
    return ".".join(str(n.value) for n in numbers)


@functools.cache
def licence_refusal():
    """The real library's reason when it refuses environments for want of a licence, else None."""
    lib = _real_library()
    env = ctypes.c_void_p()
    code = lib.GRBloadenv(ctypes.byref(env), None)
    reason = lib.GRBgeterrormsg(env).decode() if code == NO_LICENSE and env.value else None
    if env.value:
        lib.GRBfreeenv(env)
    return reason


def require_environment():
    """Skips the calling test when the real library grants no environment for want of a licence."""
    reason = licence_refusal()
    if reason is not None:
        pytest.skip(f"no Gurobi environment with this licence: {reason}")


class Standin:
    """The stand-in library's control block."""

    def __init__(self, path):
        self.path = path
        self._lib = lib = ctypes.CDLL(path)
        lib.standin_set_int_attr.argtypes = [ctypes.c_char_p, ctypes.c_int]
        lib.standin_set_dbl_attr.argtypes = [ctypes.c_char_p, ctypes.c_double]
        lib.standin_set_dbl_array.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_double), ctypes.c_int]
        lib.standin_set_unavailable.argtypes = [ctypes.c_char_p]
        lib.standin_set_var_types.argtypes = [ctypes.c_char_p]
        lib.standin_fail.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int]
        lib.standin_set_loadenv.argtypes = [ctypes.c_int, ctypes.c_int]
        lib.standin_set_error_message.argtypes = [ctypes.c_char_p]
        lib.standin_set_version.argtypes = [ctypes.c_int] * 3
        lib.standin_add_callback_report.argtypes = [ctypes.c_int, ctypes.c_double]
        lib.standin_run_until_terminated.argtypes = [ctypes.c_int]
        lib.standin_write_files.argtypes = [ctypes.c_int]
        lib.standin_trace_line.argtypes = [ctypes.c_int]
        lib.standin_trace_line.restype = ctypes.c_char_p

    # The attributes that an optimised model may not have; unavailable until given a value.
    OPTIONAL_ATTRIBUTES = ("X", "ObjVal", "ObjBound", "ObjBoundC", "MIPGap", "IntVio", "BoundVio", "ConstrVio",
                           "IterCount", "BarIterCount", "NodeCount", "FarkasProof", "SolCount", "PoolObjBound",
                           "PoolObjVal", "Xn")

    def reset(self):
        """A library that accepts every call, writes the files it is asked to, reports an optimal
        solve of 0.25 s without any optional attribute, and tunes without a result."""
        self._lib.standin_reset()
        self._lib.standin_write_files(1)
        self.set_int("Status", 2)
        self.set_dbl("Runtime", 0.25)
        self.set_int("TuneResultCount", 0)
        for name in self.OPTIONAL_ATTRIBUTES:
            self.unavailable(name)

    def set_int(self, name, value):
        self._lib.standin_set_int_attr(name.encode(), value)

    def set_dbl(self, name, value):
        self._lib.standin_set_dbl_attr(name.encode(), value)

    def set_array(self, name, values):
        array = (ctypes.c_double * len(values))(*values)
        self._lib.standin_set_dbl_array(name.encode(), array, len(values))

    def unavailable(self, name):
        """Queries of the attribute fail with 10005 (not available now)."""
        self._lib.standin_set_unavailable(name.encode())

    def var_types(self, types):
        self._lib.standin_set_var_types(types.encode())

    def fail(self, call, code, occurrence=None):
        """The call whose trace line starts with `call` returns `code`: every time, or only the
        time counted `occurrence` (from 0)."""
        self._lib.standin_fail(call.encode(), code, -1 if occurrence is None else occurrence)

    def refuse_environments(self, code, message):
        self._lib.standin_set_loadenv(code, 1)
        self.error_message(message)

    def error_message(self, message):
        self._lib.standin_set_error_message(message.encode())

    def version(self, major, minor, technical):
        self._lib.standin_set_version(major, minor, technical)

    def report(self, where, value):
        """GRBoptimize calls the callback in phase `where`, and GRBcbget then gives `value`."""
        self._lib.standin_add_callback_report(where, value)

    def run_until_terminated(self, on=True):
        self._lib.standin_run_until_terminated(int(on))

    def trace(self):
        return [self._lib.standin_trace_line(i).decode() for i in range(self._lib.standin_trace_size())]

    def models_alive(self):
        return self._lib.standin_models_alive()

    def envs_alive(self):
        return self._lib.standin_envs_alive()


def model_calls(trace):
    """The calls that build and use the model, without the parameters, attributes and releases."""
    skipped = ("GRBsetintparam", "GRBsetdblparam", "GRBsetstrparam", "GRBget", "GRBfree", "GRBcbget")
    return [line for line in trace if not line.startswith(skipped)]


def parameter_calls(trace):
    """The parameters set, in order."""
    return [line for line in trace if line.startswith(("GRBsetintparam", "GRBsetdblparam", "GRBsetstrparam"))]


@pytest.fixture(scope="session")
def standin_library():
    hooks = getattr(orvane, "_testing", None)
    if hooks is None:
        pytest.skip("module built without test hooks")
    return Standin(hooks.gurobi_standin_path())


@pytest.fixture
def standin(standin_library):
    """The stand-in, reset for the test."""
    standin_library.reset()
    yield standin_library
    standin_library.reset()


@pytest.fixture
def standin_client(standin):
    """A client of the stand-in."""
    return orvane.GurobiClient(standin.path)
