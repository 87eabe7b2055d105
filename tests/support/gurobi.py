"""The Gurobi libraries of the tests.

The real one is the C library that the pinned gurobipy wheel ships. Its licence grants environments
to gurobipy alone, so everything that needs an environment is skipped on exactly that refusal (with
the library's reason) and fails on any other. The stand-in is the small library of the C++ tests
(tests/cpp/client/gurobi/gurobi_standin.cpp): it records every call and answers like an optimised
model, and is driven here through ctypes. The gurobipy stand-in
(tests/cpp/client/gurobi/gurobipy_standin.cpp) solves for real: it carries every C API call over
to gurobipy, whose licence grants it environments, through the Python side defined here.
"""

import contextlib
import ctypes
import functools
import importlib.util
import pathlib

import gurobipy as gp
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


# ---- the gurobipy stand-in ------------------------------------------------------------------------

# The Gurobi error codes that gurobipy reports otherwise than with a GurobiError of that code.
INDEX_OUT_OF_RANGE = 10006
UNKNOWN_ATTRIBUTE = 10004
DATA_NOT_AVAILABLE = 10005
UNKNOWN_PARAMETER = 10007


class LibraryError(Exception):
    """A failed call, with the code that the C API returns for it (read by the stand-in)."""

    def __init__(self, errno, message):
        super().__init__(message)
        self.errno = errno


@contextlib.contextmanager
def _attribute_errors(name):
    """gurobipy's AttributeError as the C API's code: data not available for a Gurobi attribute,
    an unknown attribute otherwise."""
    try:
        yield
    except AttributeError as error:
        if hasattr(gp.GRB.Attr, name):
            raise LibraryError(DATA_NOT_AVAILABLE, str(error)) from error
        raise LibraryError(UNKNOWN_ATTRIBUTE, f"Unknown attribute '{name}'") from error


@contextlib.contextmanager
def _parameter_errors():
    """gurobipy reports an unknown parameter with error number 0."""
    try:
        yield
    except gp.GurobiError as error:
        if error.errno:
            raise
        raise LibraryError(UNKNOWN_PARAMETER, str(error)) from error


class GurobipyModel:
    """A model of the gurobipy stand-in, which also stands for the model's own environment."""

    def __init__(self, env, name):
        self.model = gp.Model(name, env=env)
        # The columns in the order the C API numbers them; a column is usable before the model's
        # update, as in the C API.
        self.columns = []

    def _columns(self, indices):
        try:
            return [self.columns[i] for i in indices]
        except IndexError as error:
            raise LibraryError(INDEX_OUT_OF_RANGE, "Index out of range") from error

    def add_vars(self, count, obj, lb, ub, vtype, names):
        added = self.model.addVars(count, obj=0.0 if obj is None else obj, lb=0.0 if lb is None else lb,
                                   ub=gp.GRB.INFINITY if ub is None else ub,
                                   vtype=gp.GRB.CONTINUOUS if vtype is None else vtype, name=names or "")
        self.columns.extend(added[i] for i in range(count))

    def add_constr(self, ind, val, sense, rhs, name):
        self.model.addLConstr(gp.LinExpr(val, self._columns(ind)), sense, rhs, name)

    def add_qconstr(self, lind, lval, qrow, qcol, qval, sense, rhs, name):
        left = gp.QuadExpr(gp.LinExpr(lval, self._columns(lind)))
        left.addTerms(qval, self._columns(qrow), self._columns(qcol))
        self.model.addQConstr(left, sense, rhs, name)

    def add_qp_terms(self, qrow, qcol, qval):
        """Added to the quadratic terms of the objective, whose linear part stays."""
        terms = gp.QuadExpr()
        terms.addTerms(qval, self._columns(qrow), self._columns(qcol))
        self.model.update()
        self.model.setObjective(self.model.getObjective() + terms)

    def set_attr(self, name, value):
        with _attribute_errors(name):
            self.model.setAttr(name, value)

    def set_var_attr(self, name, index, value):
        with _attribute_errors(name):
            self._columns([index])[0].setAttr(name, value)

    def get_attr(self, name):
        with _attribute_errors(name):
            return self.model.getAttr(name)

    def get_var_attr(self, name, first, count):
        with _attribute_errors(name):
            return self.model.getAttr(name, self._columns(range(first, first + count)))

    def set_param(self, name, value):
        with _parameter_errors():
            self.model.setParam(name, value)

    def get_param(self, name):
        with _parameter_errors():
            return self.model.getParamInfo(name)[2]

    def write(self, filename):
        self.model.write(filename)

    def optimize(self, callback):
        self.model.optimize(callback)

    def tune(self, callback):
        # gurobipy tunes without a callback.
        self.model.tune()

    def get_tune_result(self, i):
        self.model.getTuneResult(i)

    def terminate(self):
        self.model.terminate()

    def free(self):
        self.model.dispose()


class GurobipyEnvironment:
    """An environment of the gurobipy stand-in."""

    def __init__(self, logfile):
        self.env = gp.Env(logfile)

    def new_model(self, name):
        return GurobipyModel(self.env, name)

    def set_param(self, name, value):
        with _parameter_errors():
            self.env.setParam(name, value)

    def get_param(self, name):
        with _parameter_errors():
            return self.env.getParam(name)

    def free(self):
        self.env.dispose()


class GurobipySide:
    """What the gurobipy stand-in calls: the library's version and its environments."""

    @staticmethod
    def version():
        return gp.gurobi.version()

    @staticmethod
    def load_env(logfile):
        return GurobipyEnvironment(logfile)


@functools.cache
def load_gurobipy_standin(standin_path):
    """The path of the gurobipy stand-in (beside the stand-in at `standin_path`), its gurobipy side
    installed."""
    path = str(pathlib.Path(standin_path).with_name("libgurobipy_standin.so"))
    lib = ctypes.PyDLL(path)
    lib.gurobipy_standin_install.argtypes = [ctypes.py_object]
    lib.gurobipy_standin_install.restype = None
    lib.gurobipy_standin_install(GurobipySide())
    return path


@pytest.fixture(scope="session")
def gurobipy_standin(standin_library):
    """The path of the gurobipy stand-in, its gurobipy side installed."""
    return load_gurobipy_standin(standin_library.path)


def market_split(gen, rows=5, columns=40):
    """A model that a branch-and-bound search takes long over: binaries whose weighted sums must
    each hit half their total, the misses squared in the objective. (objective, constraints)"""
    import numpy as np

    rng = np.random.default_rng(3)
    x = gen.array("Binary", columns)
    miss = gen.array("Real", rows, bounds=(-100, 100))
    weights = rng.integers(0, 100, size=(rows, columns))
    constraints = [orvane.equal_to((x * weights[i].tolist()).sum() + miss[i], int(weights[i].sum()) // 2)
                   for i in range(rows)]
    return (miss * miss).sum(), orvane.ConstraintList(constraints)


@pytest.fixture(params=["real library", "gurobipy"])
def solving_library(request):
    """The path of a library that solves: the real one (skipped where its licence refuses an
    environment) and the gurobipy stand-in."""
    if request.param == "real library":
        require_environment()
        return real_library_path()
    return request.getfixturevalue("gurobipy_standin")


@pytest.fixture
def gurobipy_client(gurobipy_standin):
    """A client of the gurobipy stand-in."""
    return orvane.GurobiClient(gurobipy_standin)
