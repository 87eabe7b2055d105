"""The polling worker: results, errors and log output cross back to the caller; Ctrl-C (a SIGINT
sent from outside the process) ends a blocking call at once with KeyboardInterrupt, the version and
health requests of the clients too; other Python threads run while a request waits; an output
that raises while the worker runs stops the worker and reaches the caller."""

import json
import logging
import signal
import socket
import textwrap
import time
from pathlib import Path

import pytest

import orvane
from support import kestrane, velkor
from support.child_interpreter import child_environment, interruptible_child, run_child_python
from support.interrupts import wait_for_threads
from support.mock_https import Reply
from support.ticker import ticking


def test_result_comes_back(testing):
    assert testing.polling_return("answer") == "answer"
    assert testing.sigint_guard_use_count() == 0


def test_error_comes_back_and_the_handler_is_restored(testing):
    before = signal.getsignal(signal.SIGINT)
    with pytest.raises(RuntimeError, match="^worker failed$"):
        testing.polling_raise("worker failed")
    assert testing.sigint_guard_use_count() == 0
    assert signal.getsignal(signal.SIGINT) is before


def test_log_output_of_the_worker_reaches_python_in_order(testing, caplog):
    caplog.set_level(logging.WARNING, logger="orvane")
    testing.polling_log(["first", "second", "third"])
    assert [r.getMessage() for r in caplog.records if r.name == "orvane"] == ["first", "second", "third"]


CHILD = textwrap.dedent("""
    import sys, time
    import orvane
    from support.interrupts import thread_count, threads_left
    t = orvane._testing
    mode, url = sys.argv[1], sys.argv[2]
    before = thread_count()
    print("ready", before, flush=True)
    try:
        if mode == "sleep":
            t.polling_sleep(120)
        elif mode == "request":
            t.http_get(url, "/slow")
        elif mode == "upload":
            t.http_post(url, "/x", bytes(256 << 20))
        else:
            t.http_get("https://127.0.0.1:1", "/x")
        outcome = "returned"
    except KeyboardInterrupt:
        outcome = f"KeyboardInterrupt {t.sigint_guard_use_count()} {threads_left(before)}"
    try:
        # The next Ctrl-C may come as soon as the line is out.
        print(outcome, flush=True)
        time.sleep(60)
    except KeyboardInterrupt:
        print("interpreter KeyboardInterrupt", flush=True)
""")


def assert_ctrl_c_ends_the_call(child):
    """Ctrl-C now: the call raises KeyboardInterrupt within the bound, the guard is released and the
    worker thread has ended; outside the call the interpreter handles Ctrl-C itself again."""
    sent = time.monotonic()
    child.send_signal(signal.SIGINT)
    words = child.stdout.readline().split()
    assert time.monotonic() - sent < 1.5 + 1.0
    assert words == ["KeyboardInterrupt", "0", "0"]
    child.send_signal(signal.SIGINT)
    assert child.stdout.readline().strip() == "interpreter KeyboardInterrupt"
    assert child.wait(timeout=10) == 0


@pytest.mark.parametrize("mode", ["sleep", "request", "retry pause"])
def test_ctrl_c_interrupts_a_blocking_call(mock_https, mode):
    mock_https.reply("GET", "/slow", Reply(body="late", delay=60))
    with interruptible_child(CHILD, mode.split()[0], mock_https.url, env=child_environment(mock_https.environment())) as child:
        word, before = child.stdout.readline().split()
        assert word == "ready"
        # Inside the call: its worker has started (and for the request mode the service has the
        # request; for the retry mode the call is in its first one-second pause). The Ctrl-C comes
        # from outside, so this wait is real.
        wait_for_threads(child, int(before))
        if mode == "request":
            mock_https.wait_for_requests("GET", "/slow")
        time.sleep(0.2)
        assert_ctrl_c_ends_the_call(child)
    if mode == "request":
        assert [r.path for r in mock_https.requests()] == ["/slow"]


def test_ctrl_c_interrupts_a_stalled_upload(mock_https):
    # A listener that never reads: the body fills the socket buffers and the sending waits.
    with socket.create_server(("127.0.0.1", 0)) as silent:
        url = f"http://127.0.0.1:{silent.getsockname()[1]}"
        with interruptible_child(CHILD, "upload", url, env=child_environment(mock_https.environment())) as child:
            word, before = child.stdout.readline().split()
            assert word == "ready"
            wait_for_threads(child, int(before))
            time.sleep(0.5)
            assert_ctrl_c_ends_the_call(child)


# Every request of the service clients runs in a polling call, also the version and health
# questions that are not part of a solve request.
CALL_CHILD = textwrap.dedent("""
    import sys
    import orvane
    from support.interrupts import thread_count, threads_left
    url, call = sys.argv[1], sys.argv[2]
    x = orvane.VariableGenerator().array("Binary", 2)
    # A function of its own: a KeyboardInterrupt that leaves exec() itself ends the process with
    # SIGINT at exit, even when it is caught.
    exec("def run():\\n    " + call.replace("; ", "\\n    "))
    before = thread_count()
    print("ready", flush=True)
    try:
        run()
        print("returned", flush=True)
    except KeyboardInterrupt:
        print("KeyboardInterrupt", orvane._testing.sigint_guard_use_count(), threads_left(before), flush=True)
""")


@pytest.mark.parametrize("call, path", [
    ("orvane.VelkorClient('t', url).version", "/v1/health"),
    ("c = orvane.VelkorClient('t', url); c.objective_format = 'Dense'; c.solve(x[0] * x[1])", "/v1/health"),
    ("orvane.KestraneClient('t', url).version", "/health"),
    ("orvane.KestraneClient('t', url).solve(x[0] * x[1])", "/health"),
    ("orvane.ToshibaSQBM2Client(token='t', url=url).version", "/version"),
    ("orvane.ToshibaSQBM2Client(token='t', url=url).health_check()", "/healthcheck"),
    ("orvane.FujitsuDA4Client(token='t', url=url).health_check()", "/v1/healthcheck"),
], ids=["velkor version", "velkor dense objective", "kestrane version", "kestrane solve", "toshiba version",
        "toshiba health check", "fujitsu health check"])
def test_ctrl_c_interrupts_a_version_or_health_request(mock_https, call, path):
    mock_https.reply("GET", path, Reply(json={"status": "ok", "version": "1.1.0"}, delay=60))
    with interruptible_child(CALL_CHILD, mock_https.url, call, env=child_environment(mock_https.environment())) as child:
        assert child.stdout.readline().strip() == "ready"
        # Inside the request that gets no answer (real waits: the Ctrl-C comes from outside).
        mock_https.wait_for_requests("GET", path)
        time.sleep(0.2)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        words = child.stdout.readline().split()
        assert time.monotonic() - sent < 1.5 + 1.0
        assert words == ["KeyboardInterrupt", "0", "0"]
        assert child.wait(timeout=10) == 0
    assert [r.path for r in mock_https.requests()] == [path]


def test_other_threads_run_during_a_version_request(mock_https):
    mock_https.reply("GET", "/v1/health", Reply(json={"status": "ok", "version": "1.1.0"}, delay=1.0))
    start = time.monotonic()
    with ticking() as ticks:
        assert orvane.VelkorClient("t", mock_https.url).version == "1.1.0"
    # The interpreter's thread waits for the request without the GIL.
    assert len([t for t in ticks if start + 0.1 < t < start + 0.9]) >= 20


# --- an output that raises while a worker runs ---------------------------------------------------
# Each in a child interpreter: before these were mended, the error unwound past the running worker
# thread and aborted the process.

OUTPUT_SETUP = textwrap.dedent("""
    import json, logging, os, subprocess, sys, time, warnings
    sys.path.insert(0, {tests!r})
    import orvane
    from support import velkor
    from support.interrupts import thread_count, threads_left
    t = orvane._testing
    x = orvane.VariableGenerator().array("Binary", 3)

    def velkor_client(**settings):
        client = orvane.VelkorClient("secret", {url!r})
        client.objective_format = "Sparse"
        for name, value in settings.items():
            setattr(client, name, value)
        return client

    def outcome(call):
        start = time.monotonic()
        try:
            value = call()
            return ["value", repr(value), time.monotonic() - start]
        except BaseException as e:
            return [type(e).__name__, str(e), time.monotonic() - start]

    class RaisingFilter(logging.Filter):
        def __init__(self, error):
            super().__init__()
            self.error = error
        def filter(self, record):
            raise self.error
""")


def run_output_child(mock_https, code, timeout=60):
    tests = str(Path(__file__).resolve().parents[2])
    result = run_child_python(OUTPUT_SETUP.format(tests=tests, url=mock_https.url) + textwrap.dedent(code),
                              timeout=timeout)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.splitlines()[-1])


@pytest.mark.parametrize("error", ["ValueError('filter failed')", "KeyboardInterrupt()"])
@pytest.mark.parametrize("stoppable", [False, True])
def test_a_raising_logger_cancels_and_joins_the_worker(mock_https, error, stoppable):
    seen = run_output_child(mock_https, f"""
        before = thread_count()
        logging.getLogger("orvane").addFilter(RaisingFilter({error}))
        first = outcome(lambda: t.polling_log(["from the worker"], seconds=30, stoppable={stoppable}))
        logging.getLogger("orvane").filters.clear()
        # A joined thread can stay listed in /proc for a moment after the join returns.
        print(json.dumps([first, threads_left(before, within=0.5), t.sigint_guard_use_count(),
                          outcome(lambda: t.polling_return("next"))]))
    """)
    (kind, message, elapsed), extra_threads, guards, after = seen
    assert [kind, message] == [error.split("(")[0], "filter failed" if "Value" in error else ""]
    assert elapsed < 5.0  # the worker's 30 s wait was cut short
    assert extra_threads == 0 and guards == 0
    assert after[:2] == ["value", "'next'"]


def test_a_raising_logging_filter_ends_a_solve_that_retries(mock_https):
    mock_https.reply("GET", velkor.HEALTH, velkor.health())
    mock_https.reply("POST", velkor.SYNC, Reply(drop=True), Reply(json=velkor.RESULT))
    first, second = run_output_child(mock_https, """
        logging.getLogger("orvane").addFilter(RaisingFilter(ValueError("filter failed")))
        first = outcome(lambda: velkor_client().solve(x[0] + x[1] + x[2]))
        logging.getLogger("orvane").filters.clear()
        second = outcome(lambda: len(velkor_client().solve(x[0] + x[1] + x[2]).solutions))
        print(json.dumps([first, second]))
    """)
    # The retry line of the dropped connection failed in the filter, during the one-second pause
    # before the retry: the worker was cancelled there (no retry was sent) and the error reached
    # the caller.
    assert first[:2] == ["ValueError", "filter failed"]
    assert second[:2] == ["value", "2"]
    assert len(mock_https.requests("POST", velkor.SYNC)) == 2


def test_a_warning_turned_into_an_error_on_a_pool_worker(mock_https):
    velkor.script_sync(mock_https)
    first, later, solve = run_output_child(mock_https, """
        model = orvane.Model(x[0] + x[1] + x[2], orvane.equal_to(x[0] + x[1], 1))
        client = velkor_client(solver="Constraint")
        client.parameters.penalty_weight_calibration = True
        warnings.simplefilter("error")
        # The case warns on a pool worker; the warning fails when it is handed to Python.
        first = outcome(lambda: orvane.parallel_solve([model], client))
        # The failed warning is gone: it does not fail the calls that follow.
        later = outcome(lambda: t.polling_log([], seconds=0.3))
        solve = outcome(lambda: len(velkor_client().solve(x[0] + x[1] + x[2]).solutions))
        print(json.dumps([first, later, solve]))
    """)
    assert first[:2] == ["RuntimeError", "Unknown internal error occurred"]
    assert later[:2] == ["value", "None"]
    assert solve[:2] == ["value", "2"]


def test_an_undecodable_log_text_is_logged_with_replacement_characters(mock_https):
    # A service warning with half a surrogate pair: the JSON layer refuses the answer or passes
    # the text on; either way the call ends normally and later calls are not troubled.
    mock_https.reply("GET", velkor.HEALTH, velkor.health())
    mock_https.reply("POST", velkor.SYNC, Reply(body=json.dumps(dict(velkor.RESULT, warnings=["caf\udc00"])),
                                                headers={"Content-Type": "application/json"}))
    first, later, records = run_output_child(mock_https, """
        records = []
        logging.getLogger("orvane").addHandler(logging.Handler())
        logging.getLogger("orvane").handlers[-1].emit = lambda record: records.append(record.getMessage())
        model = orvane.Model(x[0] + x[1] + x[2])
        first = outcome(lambda: [r is not None for r in orvane.parallel_solve([model], velkor_client())])
        # Text that is not UTF-8, logged on a worker that is still running.
        later = outcome(lambda: t.polling_log([b"bad \\xff byte"], seconds=0.3))
        print(json.dumps([first, later, records]))
    """)
    assert first[0] == "value" and later[:2] == ["value", "None"]
    if first[1] == "[True]":
        assert len(records) == 2 and records[0].startswith("caf\ufffd")
    else:
        assert first[1] == "[False]" and "parallel 0: all solves failed. None will be put in the result." in records
    assert records[-1] == "bad \ufffd byte"


def test_a_pending_ctrl_c_ends_a_polling_call_before_it_begins(mock_https):
    seen = run_output_child(mock_https, """
        records = []
        logging.getLogger("orvane").addHandler(logging.Handler())
        logging.getLogger("orvane").handlers[-1].emit = lambda record: records.append(record.getMessage())
        before = thread_count()
        first = outcome(lambda: t.polling_log(["never logged"], seconds=30, sigint_before=True))
        print(json.dumps([first, records, threads_left(before, within=0.5), t.sigint_guard_use_count()]))
    """)
    (kind, _, elapsed), records, extra_threads, guards = seen
    assert kind == "KeyboardInterrupt" and elapsed < 5.0
    assert records == [] and extra_threads == 0 and guards == 0


def test_ctrl_c_during_a_request_on_the_calling_thread_ends_the_solve(mock_https):
    """Ctrl-C while the Kestrane client asks the service's health, then a request that is retried:
    before, the retry's log line was forwarded with the interrupt still pending, and it fired
    inside the logger while the worker ran."""
    mock_https.reply("GET", kestrane.HEALTH, Reply(json={"status": "ok", "version": "0.10.1"}, delay=2))
    mock_https.reply("POST", kestrane.SYNC, Reply(status=429), Reply(json=kestrane.RESULT))
    first, second = run_output_child(mock_https, f"""
        client = orvane.KestraneClient("secret", {mock_https.url!r})
        client.async_threshold = None
        subprocess.Popen(["sh", "-c", f"sleep 1; kill -INT {{os.getpid()}}"])
        first = outcome(lambda: client.solve(x[0] * x[1] + x[2]))
        second = outcome(lambda: t.polling_return("next"))
        print(json.dumps([first, second]))
    """)
    assert first[0] == "KeyboardInterrupt" and first[2] < 6.0
    assert second[:2] == ["value", "'next'"]
    assert mock_https.requests("POST", kestrane.SYNC) == []
