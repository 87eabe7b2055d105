"""Shared fixtures of the Python tests."""

import logging
import os
import sys
from pathlib import Path

import pytest

# The shared test support package lives beside this folder, in tests/support.
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

import orvane
from support.mock_https import mock_https, mock_https_service  # noqa: F401  (fixtures)


def pytest_addoption(parser):
    parser.addoption("--run-slow", action="store_true", help="also run the tests marked slow (long back-off pauses)")


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: waits for long back-off pauses; run with --run-slow")
    config.addinivalue_line("markers", "sanitizer_limit(reason): beyond what the sanitizers of scripts/sanitize.sh "
                                       "can follow; skipped under them, with the reason")


def pytest_collection_modifyitems(config, items):
    run_slow = config.getoption("--run-slow")
    under_sanitizers = os.environ.get("ORVANE_UNDER_SANITIZERS") == "1"
    skip_slow = pytest.mark.skip(reason="slow; run with --run-slow")
    for item in items:
        if "slow" in item.keywords and not run_slow:
            item.add_marker(skip_slow)
        limit = item.get_closest_marker("sanitizer_limit")
        if limit is not None and under_sanitizers:
            item.add_marker(pytest.mark.skip(reason=f"under the sanitizers: {limit.args[0]}"))


@pytest.fixture
def testing():
    """The test hooks of the module (present in test builds)."""
    hooks = getattr(orvane, "_testing", None)
    if hooks is None:
        pytest.skip("module built without test hooks")
    return hooks


@pytest.fixture
def log(caplog):
    """The messages of the "orvane" logger so far, at or above a level (all by default)."""
    caplog.set_level(logging.DEBUG, logger="orvane")
    return lambda level=logging.DEBUG: [r.getMessage() for r in caplog.records if r.name == "orvane" and r.levelno >= level]


@pytest.fixture
def restore_print_options(testing):
    names = ("full_print", "precision", "poly_threshold", "poly_latex_threshold", "array_threshold",
             "array_latex_threshold", "constraintlist_threshold", "constraintlist_latex_threshold")
    saved = dict(zip(names, testing.print_options()))
    yield names
    orvane.set_printoptions(**saved)


@pytest.fixture
def restore_threads(testing):
    yield
    orvane.set_num_threads(0)


@pytest.fixture
def gen():
    """A fresh variable generator."""
    return orvane.VariableGenerator()


@pytest.fixture
def orvane_log(caplog):
    """The messages logged by the module ("orvane" logger, from debug level on): records(level)
    gives those of one level, records() all."""
    caplog.set_level(logging.DEBUG, logger="orvane")

    def records(level=None):
        return [r.getMessage() for r in caplog.records if r.name == "orvane" and (level is None or r.levelno == level)]

    return records
