"""Module start-up, runtime settings and the bridge from core logging to Python."""

import ctypes
import logging
import threading
import time
import warnings

import pytest

import orvane

MULTIPLIER = 0x5851F42D4C957F2D
INCREMENT = 0x14057B7EF767814F


def test_version():
    assert orvane.__version__ == "1.7.3"


def test_logger_is_set_up_once_with_its_format():
    logger = logging.getLogger("orvane")
    assert logger.level == logging.INFO
    handlers = [h for h in logger.handlers if type(h) is logging.StreamHandler]
    assert len(handlers) == 1
    formatter = handlers[0].formatter
    assert formatter._fmt == "%(asctime)s [%(name)s:%(levelname)s] %(message)s"
    assert formatter.datefmt == "%Y-%m-%d %H:%M:%S"


def test_init_function_returns_the_cached_definition():
    lib = ctypes.PyDLL(orvane.__file__)
    lib.PyInit_orvane.restype = ctypes.py_object
    assert lib.PyInit_orvane() is lib.PyInit_orvane()


@pytest.mark.parametrize("level, name", [(1, "INFO"), (2, "WARNING"), (3, "ERROR"), (4, "CRITICAL")])
def test_core_log_reaches_the_logger(testing, caplog, level, name):
    with caplog.at_level(logging.DEBUG, logger="orvane"):
        assert testing.log(level, "hello {}")
    assert [(r.name, r.levelname, r.getMessage()) for r in caplog.records] == [("orvane", name, "hello {}")]


def test_debug_is_dropped_at_info_level(testing, caplog):
    caplog.set_level(logging.INFO)
    assert testing.log(0, "hidden")
    assert not [r for r in caplog.records if r.name == "orvane"]


def test_output_from_a_worker_waits_for_the_interpreter(testing, caplog):
    caplog.set_level(logging.INFO)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert testing.log_from_worker(1, "from worker") is False
        assert not [r for r in caplog.records if r.name == "orvane"]
        assert testing.log(1, "on the interpreter")
        testing.warn(0, "warned here")
    messages = [r.getMessage() for r in caplog.records if r.name == "orvane"]
    assert messages == ["from worker", "on the interpreter"]
    assert [str(w.message) for w in caught] == ["from worker", "warned here"]
    assert testing.flush_queued_output()


def test_flush_queued_output_emits_waiting_messages(testing, caplog):
    caplog.set_level(logging.INFO)
    with warnings.catch_warnings(record=True):
        warnings.simplefilter("always")
        testing.log_from_worker(2, "queued")
        assert testing.flush_queued_output()
    assert [r.getMessage() for r in caplog.records if r.name == "orvane"] == ["queued"]


@pytest.mark.parametrize("category, cls", [(0, Warning), (1, DeprecationWarning), (2, FutureWarning)])
def test_warnings_use_their_category(testing, category, cls):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        testing.warn(category, "careful")
    assert [(w.category, str(w.message)) for w in caught] == [(cls, "careful")]


def test_warning_turned_into_error_raises_runtime_error(testing):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeError, match="^Unknown internal error occurred$"):
            testing.warn(2, "careful")


def test_logging_from_many_threads_does_not_deadlock(testing):
    """A handler that lets go of the GIL while the log mutex is held must not block other loggers."""
    received = []

    class SlowHandler(logging.Handler):
        def emit(self, record):
            time.sleep(0.002)  # releases the GIL inside the logger call
            received.append(record.getMessage())

    handler = SlowHandler()
    logger = logging.getLogger("orvane")
    logger.addHandler(handler)
    try:
        def work(k):
            for i in range(20):
                testing.log(1, f"{k}:{i}")

        threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=30)
        assert not any(t.is_alive() for t in threads)
    finally:
        logger.removeHandler(handler)
    assert sorted(received) == sorted(f"{k}:{i}" for k in range(4) for i in range(20))
    for k in range(4):
        assert [m for m in received if m.startswith(f"{k}:")] == [f"{k}:{i}" for i in range(20)]


@pytest.mark.usefixtures("restore_threads")
def test_set_num_threads(testing):
    hardware = testing.hardware_threads()
    for requested, expected in [(1, 1), (0, hardware), (hardware + 1, hardware), (hardware, hardware)]:
        orvane.set_num_threads(requested)
        assert (testing.pool_size(), testing.thread_limit()) == (expected, expected)
    orvane.set_num_threads(1)
    for bad in (-1, 2**32, 1.5, "2", None):
        with pytest.raises(TypeError):
            orvane.set_num_threads(bad)
        assert (testing.pool_size(), testing.thread_limit()) == (1, 1)
    orvane.set_num_threads(num_threads=2 if hardware >= 2 else 1)
    assert testing.pool_size() == min(2, hardware)


@pytest.mark.parametrize("seed", [0, 42, 2**32 - 1])
def test_set_seed_uses_pcg32_seeding(testing, seed):
    orvane.set_seed(seed)
    expected = ((seed + INCREMENT) * MULTIPLIER + INCREMENT) % 2**64
    assert testing.random_state() == (expected, INCREMENT)


@pytest.mark.parametrize("bad", [-1, 2**32, 0.5])
def test_set_seed_rejects_out_of_range(testing, bad):
    orvane.set_seed(7)
    with pytest.raises(TypeError):
        orvane.set_seed(bad)
    assert testing.random_state()[0] == ((7 + INCREMENT) * MULTIPLIER + INCREMENT) % 2**64


def test_print_option_defaults(testing):
    assert testing.print_options() == (False, 15, 1000, 10, 1000, 10, 100, 10)


def test_set_printoptions_changes_only_given_fields(testing, restore_print_options):
    before = testing.print_options()
    orvane.set_printoptions()
    assert testing.print_options() == before
    orvane.set_printoptions(precision=5)
    assert testing.print_options() == (before[0], 5) + before[2:]
    orvane.set_printoptions(full_print=True, array_threshold=2**32 - 1, constraintlist_latex_threshold=0)
    after = testing.print_options()
    assert after[0] is True and after[4] == 2**32 - 1 and after[7] == 0 and after[1] == 5


@pytest.mark.parametrize("kwargs, error", [
    (dict(full_print=1, precision=3), TypeError),
    (dict(full_print=None, precision=-1), TypeError),
    (dict(poly_threshold=2**32, precision=3), TypeError),
    (dict(array_threshold="10", precision=3), TypeError),
    (dict(precision=2**31, poly_threshold=5), ValueError),
])
def test_set_printoptions_rejects_bad_arguments_without_change(testing, restore_print_options, kwargs, error):
    before = testing.print_options()
    with pytest.raises(error):
        orvane.set_printoptions(**kwargs)
    assert testing.print_options() == before


def test_set_printoptions_is_keyword_only(testing, restore_print_options):
    before = testing.print_options()
    with pytest.raises(TypeError):
        orvane.set_printoptions(True)
    assert testing.print_options() == before


def test_set_printoptions_accepts_the_largest_precision(testing, restore_print_options):
    orvane.set_printoptions(precision=2**31 - 1)
    assert testing.print_options()[1] == 2**31 - 1


def run_python(code, **env):
    import os
    import subprocess
    import sys

    full_env = {k: v for k, v in os.environ.items() if k != "ORVANE_TRACE_POLY"}
    full_env.update(env)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=full_env, timeout=60)


@pytest.mark.parametrize("value, enabled", [
    (None, False), ("", False), ("0", False), ("1", True), ("00", True), ("yes", True), ("false", True),
])
def test_trace_switch(testing, value, enabled):
    env = {} if value is None else {"ORVANE_TRACE_POLY": value}
    result = run_python("import orvane; print(orvane._testing.trace_enabled())", **env)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == str(enabled)


def test_trace_line_goes_to_the_logger_at_debug_level(testing):
    code = (
        "import logging, orvane\n"
        "logging.getLogger('orvane').setLevel(logging.DEBUG)\n"
        "orvane._testing.trace_leave_sparse_form(12)\n"
    )
    result = run_python(code, ORVANE_TRACE_POLY="1")
    assert result.returncode == 0, result.stderr
    assert "[orvane:DEBUG] Poly left the sparse form (12 terms) from " in result.stderr
    assert "testing.cpp:" in result.stderr


def test_failed_registration_becomes_import_error():
    code = (
        "import logging\n"
        "def broken(name):\n"
        "    raise KeyError('no logger')\n"
        "logging.getLogger = broken\n"
        "try:\n"
        "    import orvane\n"
        "except ImportError as e:\n"
        "    print(type(e).__name__, str(e), type(e.__cause__).__name__, e.__cause__ is e.__context__)\n"
    )
    result = run_python(code)
    assert result.stdout.strip() == (
        "ImportError Encountered an error while initializing the extension. KeyError True"
    ), result.stderr
