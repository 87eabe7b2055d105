"""Module start-up, runtime settings and the bridge from core logging to Python."""

import ctypes
import json
import logging
import threading
import time
import warnings

import pytest

import orvane
from support.child_interpreter import run_child_python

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


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_what_is_no_exception_passes_the_warning_output_unchanged(testing, error):
    def show(*args, **kwargs):
        raise error("from showwarning")

    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.showwarning = show
        with pytest.raises(error):
            testing.warn(0, "careful")


def test_a_queued_message_that_fails_is_dropped(testing, caplog):
    """The message whose forwarding raised does not come back; those behind it still come out."""
    caplog.set_level(logging.INFO)

    class Refuse(logging.Filter):
        def filter(self, record):
            if record.getMessage() == "bad":
                raise ValueError("refused")
            return True

    refuse = Refuse()
    logger = logging.getLogger("orvane")
    with warnings.catch_warnings(record=True):
        warnings.simplefilter("always")
        for text in ("bad", "after"):
            assert testing.log_from_worker(1, text) is False
        logger.addFilter(refuse)
        try:
            with pytest.raises(ValueError, match="^refused$"):
                testing.flush_queued_output()
            assert testing.flush_queued_output()
            assert testing.flush_queued_output()
        finally:
            logger.removeFilter(refuse)
    assert [r.getMessage() for r in caplog.records if r.name == "orvane"] == ["after"]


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


@pytest.mark.parametrize("value, enabled", [
    (None, False), ("", False), ("0", False), ("1", True), ("00", True), ("yes", True), ("false", True),
])
def test_trace_switch(testing, value, enabled):
    env = {} if value is None else {"ORVANE_TRACE_POLY": value}
    result = run_child_python("import orvane; print(orvane._testing.trace_enabled())", **env)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == str(enabled)


def test_trace_line_goes_to_the_logger_at_debug_level(testing):
    code = (
        "import logging, orvane\n"
        "logging.getLogger('orvane').setLevel(logging.DEBUG)\n"
        "orvane._testing.trace_leave_sparse_form(12)\n"
    )
    result = run_child_python(code, ORVANE_TRACE_POLY="1")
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
    result = run_child_python(code)
    assert result.stdout.strip() == (
        "ImportError Encountered an error while initializing the extension. KeyError True"
    ), result.stderr


# --- re-entrant output -------------------------------------------------------------------------
# A Python hook that logs or warns through the module while it is being called for a message must
# not hang: the nested message comes out after the one being emitted. Each case runs in a child
# interpreter, as the fault is a hang.

REENTRANT_SETUP = """
import json, logging, warnings
import numpy as np
import orvane
gen = orvane.VariableGenerator()
x = gen.array("Binary", 5)
y = gen.scalar("Binary", name="y")
p = x.sum()
q = p * p
seen = []
"""

WARNINGS_HOOK = """
def hook(message, category, filename, lineno, file=None, line=None):
    seen.append([category.__name__, str(message)])
    if len(seen) == 1:
        {inner}
warnings.simplefilter("always")
warnings.showwarning = hook
"""

LOG_HANDLER = """
class Handler(logging.Handler):
    def emit(self, record):
        seen.append([record.levelname, record.getMessage()])
        if len(seen) == 1:
            {inner}
logger = logging.getLogger("orvane")
logger.setLevel(logging.DEBUG)
logger.handlers[:] = [Handler()]
"""

OUT_OF_BOUNDS = "Substituting variable y with 2 is out of bounds."
COPY = "Incompatible shape for in-place modification; returning copy"


def seen_in_child(code, **env):
    """Runs the set-up and `code` in a child interpreter; returns what it collected in `seen`."""
    result = run_child_python(REENTRANT_SETUP + code + "\nprint(json.dumps(seen))\n", timeout=30, **env)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


@pytest.mark.parametrize("hook, outer, inner, expected", [
    # each warn category, re-entered through the same category and through a real operation
    pytest.param(WARNINGS_HOOK, "orvane._testing.warn(0, 'outer')", "(y + 1).substitute({y: 2})",
                 [["Warning", "outer"], ["Warning", OUT_OF_BOUNDS]], id="warning-then-substitution"),
    pytest.param(WARNINGS_HOOK, "(y + 1).substitute({y: 2})", "orvane._testing.warn(0, 'inner')",
                 [["Warning", OUT_OF_BOUNDS], ["Warning", "inner"]], id="substitution-then-warning"),
    pytest.param(WARNINGS_HOOK, "orvane._testing.warn(1, 'outer')", "orvane._testing.warn(1, 'inner')",
                 [["DeprecationWarning", "outer"], ["DeprecationWarning", "inner"]], id="deprecation"),
    pytest.param(WARNINGS_HOOK, "orvane._testing.warn(2, 'outer')", "orvane._testing.warn(2, 'inner')",
                 [["FutureWarning", "outer"], ["FutureWarning", "inner"]], id="future"),
    pytest.param(WARNINGS_HOOK, "orvane._testing.warn(1, 'outer')", "orvane._testing.warn(2, 'inner')",
                 [["DeprecationWarning", "outer"], ["FutureWarning", "inner"]], id="deprecation-then-future"),
    # the log output, re-entered by a reshape that copies
    pytest.param(LOG_HANDLER, "orvane._testing.log(2, 'outer')", "orvane.PolyArray(np.zeros((2, 3))).T.reshape(6)",
                 [["WARNING", "outer"], ["WARNING", COPY]], id="log-then-reshape"),
    pytest.param(LOG_HANDLER, "orvane.PolyArray(np.zeros((2, 3))).T.reshape(6)", "orvane._testing.log(3, 'inner')",
                 [["WARNING", COPY], ["ERROR", "inner"]], id="reshape-then-log"),
    # a message queued by a pool worker, emitted by the flush, whose handler logs again
    pytest.param(LOG_HANDLER, "assert orvane._testing.log_from_worker(1, 'queued') is False\n"
                              "assert orvane._testing.flush_queued_output()",
                 "orvane._testing.log(1, 'inner')", [["INFO", "queued"], ["INFO", "inner"]], id="queued-flush"),
    # the handler flushing the queues itself while its own message is being emitted
    pytest.param(LOG_HANDLER, "orvane._testing.log(1, 'outer')",
                 "orvane._testing.log(1, 'inner'); orvane._testing.flush_queued_output()",
                 [["INFO", "outer"], ["INFO", "inner"]], id="flush-inside-handler"),
])
def test_reentrant_output_comes_out_after_the_current_message(testing, hook, outer, inner, expected):
    assert seen_in_child(hook.format(inner=inner) + outer) == expected


def test_reentrant_trace_from_a_debug_handler(testing):
    code = LOG_HANDLER.format(inner="orvane._testing.trace_leave_sparse_form(12)") + "r = q * p"
    seen = seen_in_child(code, ORVANE_TRACE_POLY="1")
    assert [level for level, _ in seen] == ["DEBUG", "DEBUG"]
    assert seen[0][1].startswith("PolyBuilder moved to the hash map")
    assert seen[1][1].startswith("Poly left the sparse form (12 terms) from ")


def test_debug_handler_running_parallel_work_that_traces(testing):
    """Pool tasks that trace while the handler waits for them queue their lines; all come out."""
    code = (
        "arr = orvane.PolyArray([[q] * 10000, [x[0] * x[1] * x[2]] * 10000])\n"
        + LOG_HANDLER.format(inner="arr.sum(axis=0)").replace("if len(seen) == 1:", "if seen == [['INFO', 'outer']]:")
        + "orvane._testing.log(1, 'outer')\n"
        "seen = [seen[0], len(seen), sorted({text.split(' from ')[0] for _, text in seen[1:]})]\n"
    )
    assert seen_in_child(code, ORVANE_TRACE_POLY="1") == [
        ["INFO", "outer"], 10001, ["Poly left the sparse form (15 terms)"]]


def test_log_handler_that_warns_and_warning_hook_that_logs(testing):
    """Output of the other kind, produced inside an output call, comes out at once."""
    code = (
        "def hook(message, category, filename, lineno, file=None, line=None):\n"
        "    seen.append(['hook', str(message)])\n"
        "    if str(message) == 'from handler':\n"
        "        orvane._testing.log(1, 'from hook')\n"
        "warnings.simplefilter('always')\n"
        "warnings.showwarning = hook\n"
        "class Handler(logging.Handler):\n"
        "    def emit(self, record):\n"
        "        seen.append(['handler', record.getMessage()])\n"
        "        if record.getMessage() == 'outer':\n"
        "            orvane._testing.warn(0, 'from handler')\n"
        "logging.getLogger('orvane').handlers[:] = [Handler()]\n"
        "orvane._testing.log(1, 'outer')\n"
    )
    assert seen_in_child(code) == [
        ["handler", "outer"], ["hook", "from handler"], ["handler", "from hook"]]


def test_raising_output_releases_the_output(testing):
    """A hook that raises reaches the caller, and later messages still come out."""
    code = (
        "class Handler(logging.Handler):\n"
        "    def emit(self, record):\n"
        "        seen.append(record.getMessage())\n"
        "logging.getLogger('orvane').handlers[:] = [Handler()]\n"
        "def hook(*args, **kwargs):\n"
        "    orvane._testing.log(1, 'logged by the hook')\n"
        "    raise KeyError('hook')\n"
        "warnings.simplefilter('always')\n"
        "warnings.showwarning = hook\n"
        "try:\n"
        "    orvane._testing.warn(0, 'first')\n"
        "except RuntimeError:\n"
        "    seen.append('raised')\n"
        "warnings.showwarning = lambda *args, **kwargs: seen.append(str(args[0]))\n"
        "orvane._testing.warn(0, 'second')\n"
    )
    assert seen_in_child(code) == ["logged by the hook", "raised", "second"]


# --- forked processes ----------------------------------------------------------------------------
# A child made by fork() has none of the parent's worker threads; its runtime must work all the
# same and give the parent's results.

# The child can inherit AddressSanitizer's allocator lock held by a parent thread that was
# allocating at the fork, and then waits on it for ever.
fork_under_sanitizers = pytest.mark.sanitizer_limit(
    "AddressSanitizer's allocator cannot follow a fork of a multi-threaded process")

FORK_SETUP = """
import json, logging, os, sys, warnings
import orvane
warnings.simplefilter("ignore", DeprecationWarning)  # Python's note on forking a threaded process
gen = orvane.VariableGenerator()
x = gen.array("Binary", (12, 25))
y = gen.array("Binary", (400, 50))
p = x.sum()
def results():
    # large enough to be split over the worker pool
    return [sorted((p * p).as_dict().items()), sorted((p ** 2).as_dict().items()),
            [sorted(s.as_dict().items()) for s in y.sum(axis=0).to_list()]]
"""


@fork_under_sanitizers
def test_forked_child_runs_parallel_work_and_set_num_threads(testing):
    code = FORK_SETUP + """
parent = results()
pool_size = orvane._testing.pool_size()
pid = os.fork()
if pid == 0:
    ok = results() == parent and orvane._testing.pool_size() == pool_size
    orvane.set_num_threads(2)
    ok = ok and orvane._testing.pool_size() == min(2, orvane._testing.hardware_threads())
    ok = ok and results() == parent
    orvane.set_num_threads(0)
    ok = ok and results() == parent and orvane._testing.log(2, "from the child")
    os._exit(0 if ok else 1)
_, status = os.waitpid(pid, 0)
print(os.waitstatus_to_exitcode(status), results() == parent)
"""
    result = run_child_python(code, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["0", "True"], result.stderr
    assert "from the child" in result.stderr


@fork_under_sanitizers
def test_fork_while_another_thread_is_inside_an_output(testing):
    """The output turn held by a thread that the child does not have is free in the child."""
    code = FORK_SETUP + """
import threading, time
inside = threading.Event()
class Slow(logging.Handler):
    def emit(self, record):
        if record.getMessage() == "slow":
            inside.set()
            time.sleep(0.5)
logging.getLogger("orvane").handlers[:] = [Slow()]
worker = threading.Thread(target=orvane._testing.log, args=(2, "slow"))
worker.start()
inside.wait()
pid = os.fork()
if pid == 0:
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        ok = orvane._testing.log(2, "child") and orvane._testing.warn(0, "child")
    os._exit(0 if ok and [str(w.message) for w in caught] == ["child"] else 1)
worker.join()
_, status = os.waitpid(pid, 0)
print(os.waitstatus_to_exitcode(status))
"""
    result = run_child_python(code, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["0"], result.stderr


@fork_under_sanitizers
def test_multiprocessing_pool_with_fork_squares_polynomials(testing):
    code = FORK_SETUP + """
import multiprocessing
def square(k):
    q = p + k
    return sorted((q * q).as_dict().items())
if __name__ == "__main__":
    expected = [square(k) for k in range(6)]
    with multiprocessing.get_context("fork").Pool(3) as pool:
        squared = pool.map(square, range(6))
    print(squared == expected)
"""
    result = run_child_python(code, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True"], result.stderr
