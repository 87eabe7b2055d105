"""The polling worker: results, errors and log output cross back to the caller; Ctrl-C (a SIGINT
sent from outside the process) ends a blocking call at once with KeyboardInterrupt, the version and
health requests of the clients too; other Python threads run while a request waits."""

import logging
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import orvane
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
    import os, sys, time
    import orvane
    t = orvane._testing
    mode, url = sys.argv[1], sys.argv[2]
    threads = lambda: len(os.listdir("/proc/self/task"))
    before = threads()
    print("ready", flush=True)
    start = time.monotonic()
    try:
        if mode == "sleep":
            t.polling_sleep(120)
        elif mode == "request":
            t.http_get(url, "/slow")
        else:
            t.http_get("https://127.0.0.1:1", "/x")
        outcome = "returned"
    except KeyboardInterrupt:
        stopped = time.monotonic()
        time.sleep(1.5)
        outcome = f"KeyboardInterrupt {t.sigint_guard_use_count()} {threads() - before}"
    try:
        # The next Ctrl-C may come as soon as the line is out.
        print(outcome, flush=True)
        time.sleep(60)
    except KeyboardInterrupt:
        print("interpreter KeyboardInterrupt", flush=True)
""")


@pytest.mark.parametrize("mode", ["sleep", "request", "retry pause"])
def test_ctrl_c_interrupts_a_blocking_call(mock_https, tmp_path, mode):
    mock_https.reply("GET", "/slow", Reply(body="late", delay=60))
    script = tmp_path / "child.py"
    script.write_text(CHILD)
    child = subprocess.Popen([sys.executable, str(script), mode.split()[0], mock_https.url], stdout=subprocess.PIPE, text=True,
                             env=mock_https.environment())
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(1.2)  # inside the call (for the retry mode: in its first one-second pause)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        words = child.stdout.readline().split()
        assert time.monotonic() - sent < 1.5 + 1.0
        # The call raised KeyboardInterrupt, the guard is released and the worker thread has ended.
        assert words == ["KeyboardInterrupt", "0", "0"]
        # Outside the call the interpreter handles Ctrl-C itself again.
        child.send_signal(signal.SIGINT)
        assert child.stdout.readline().strip() == "interpreter KeyboardInterrupt"
        assert child.wait(timeout=10) == 0
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    if mode == "request":
        assert [r.path for r in mock_https.requests()] == ["/slow"]


# Every request of the service clients runs in a polling call, also the version and health
# questions that are not part of a solve request.
CALL_CHILD = textwrap.dedent("""
    import os, sys, time
    import orvane
    url, call = sys.argv[1], sys.argv[2]
    x = orvane.VariableGenerator().array("Binary", 2)
    # A function of its own: a KeyboardInterrupt that leaves exec() itself ends the process with
    # SIGINT at exit, even when it is caught.
    exec("def run():\\n    " + call.replace("; ", "\\n    "))
    threads = lambda: len(os.listdir("/proc/self/task"))
    before = threads()
    print("ready", flush=True)
    try:
        run()
        print("returned", flush=True)
    except KeyboardInterrupt:
        time.sleep(1.5)
        print("KeyboardInterrupt", orvane._testing.sigint_guard_use_count(), threads() - before, flush=True)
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
def test_ctrl_c_interrupts_a_version_or_health_request(mock_https, tmp_path, call, path):
    mock_https.reply("GET", path, Reply(json={"status": "ok", "version": "1.1.0"}, delay=60))
    script = tmp_path / "child.py"
    script.write_text(CALL_CHILD)
    child = subprocess.Popen([sys.executable, str(script), mock_https.url, call], stdout=subprocess.PIPE, text=True,
                             env=mock_https.environment())
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(1.2)  # inside the request
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        words = child.stdout.readline().split()
        assert time.monotonic() - sent < 1.5 + 1.0
        assert words == ["KeyboardInterrupt", "0", "0"]
        assert child.wait(timeout=10) == 0
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert [r.path for r in mock_https.requests()] == [path]


def test_other_threads_run_during_a_version_request(mock_https):
    mock_https.reply("GET", "/v1/health", Reply(json={"status": "ok", "version": "1.1.0"}, delay=1.0))
    start = time.monotonic()
    with ticking() as ticks:
        assert orvane.VelkorClient("t", mock_https.url).version == "1.1.0"
    # The interpreter's thread waits for the request without the GIL.
    assert len([t for t in ticks if start + 0.1 < t < start + 0.9]) >= 20
