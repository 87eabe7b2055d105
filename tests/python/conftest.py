"""Shared fixtures of the Python tests."""

import logging
import os
import sys
from pathlib import Path

import pytest

# The shared test support package lives beside this folder, in tests/support.
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

import orvane
from support.clique_cache import serialise_clique_cache
from support.mock_https import mock_https, mock_https_service  # noqa: F401  (fixtures)

# The test processes that embed share busclique's clique cache in the venv's data folder, whose
# renames race without a lock of their own.
serialise_clique_cache()


def pytest_configure(config):
    config.addinivalue_line("markers", "real_waits: the waits of request and job loops last in full (the autouse `waits` "
                                       "fixture leaves them alone)")
    config.addinivalue_line("markers", "sanitizer_limit(reason): beyond what the sanitizers of scripts/sanitize.sh "
                                       "can follow; skipped under them, with the reason")
    config.addinivalue_line("markers", "dwave_packages: imports the D-Wave packages (runs in the test process of the "
                                       "tests of their cloud's stand-ins)")


# Modules of the tests that wait longest on other processes (a plain install, the public names'
# check of a type checker, children run to their memory limit, pools of processes).
LONG_WAITS_FIRST = ("test_packaging", "test_typing", "test_out_of_memory", "test_parallel_solve")


def worker_number():
    """The number of this test process among those of the run (None outside a distributed run)."""
    worker = os.environ.get("PYTEST_XDIST_WORKER")
    return None if worker is None else int(worker.removeprefix("gw"))


class ReversedDir(pytest.Dir):
    """A folder whose files and folders are collected last to first."""

    def collect(self):
        return reversed(list(super().collect()))


def pytest_collect_directory(path, parent):
    # Assertion rewriting takes about half of each test process's collection. Every other process
    # collects each folder from its end, so that two processes started at once meet in the middle:
    # each rewrites half of the modules and imports the other's from the bytecode cache.
    if (worker_number() or 0) % 2 == 1:
        return ReversedDir.from_parent(parent, path=path)
    return None


def pytest_collection_modifyitems(config, items):
    # Every process hands on its tests in the order of their files (the one that test processes
    # must agree on).
    items.sort(key=lambda item: item.path.parts)
    # Spread over test processes, these go out first, after the groups (largest first): the last
    # tests of a run are then short ones, and neither process waits long for the other at the end.
    if worker_number() is not None:
        items.sort(key=lambda item: item.module.__name__.rpartition(".")[2] not in LONG_WAITS_FIRST)
    # The tests of the type checkers' one run go to one test process (scripts/test.sh distributes
    # by these groups): in another process they would only wait for the first one's run.
    for item in items:
        if "checked" in getattr(item, "fixturenames", ()) and item.module.__name__.endswith("test_typing"):
            item.add_marker(pytest.mark.xdist_group("type checkers"))
        # The D-Wave packages take seconds to import: the tests that need them (the modules that use
        # the stand-ins of their cloud, and those marked) go to one test process, the only one that
        # imports them.
        module = getattr(item, "module", None)
        if getattr(module, "dwave_cloud", None) is not None or item.get_closest_marker("dwave_packages"):
            item.add_marker(pytest.mark.xdist_group("D-Wave packages"))
    if os.environ.get("ORVANE_UNDER_SANITIZERS") != "1":
        return
    for item in items:
        limit = item.get_closest_marker("sanitizer_limit")
        if limit is not None:
            item.add_marker(pytest.mark.skip(reason=f"under the sanitizers: {limit.args[0]}"))


@pytest.fixture
def testing():
    """The test hooks of the module (present in test builds)."""
    hooks = getattr(orvane, "_testing", None)
    if hooks is None:
        pytest.skip("module built without test hooks")
    return hooks


@pytest.fixture(autouse=True)
def waits(request):
    """Every wait of the request and job loops (the pause before a retry, the back-off after 429
    Too Many Requests, the waits between polls) is recorded, in seconds asked for, and lasts a
    thousandth as long: the recorded waits so far, as a function. Tests marked real_waits, and
    builds without test hooks, wait in full (the function is then None)."""
    hooks = getattr(orvane, "_testing", None)
    if hooks is None or request.node.get_closest_marker("real_waits") is not None:
        yield None
        return
    hooks.record_polling_waits(0.001)
    yield hooks.recorded_polling_waits
    hooks.stop_recording_polling_waits()


@pytest.fixture
def restore_print_options(testing):
    names = ("full_print", "precision", "poly_threshold", "poly_latex_threshold", "array_threshold",
             "array_latex_threshold", "constraintlist_threshold", "constraintlist_latex_threshold")
    saved = dict(zip(names, testing.print_options()))
    yield names
    orvane.set_printoptions(**saved)


@pytest.fixture
def restore_threads():
    yield
    orvane.set_num_threads(0)


@pytest.fixture
def gen():
    """A fresh variable generator."""
    return orvane.VariableGenerator()


class OrvaneLog:
    """The messages logged by the module ("orvane" logger, captured from debug level on):
    log() gives all of them, log(level) those of that level, log(min_level=level) those of that
    level and above; clear() forgets those so far."""

    def __init__(self, caplog):
        self._caplog = caplog

    def __call__(self, level=None, *, min_level=None):
        return [r.getMessage() for r in self._caplog.records
                if r.name == "orvane" and (level is None or r.levelno == level) and (min_level is None or r.levelno >= min_level)]

    def clear(self):
        self._caplog.clear()


@pytest.fixture
def orvane_log(caplog):
    """The module's log messages so far (OrvaneLog)."""
    caplog.set_level(logging.DEBUG, logger="orvane")
    return OrvaneLog(caplog)
