"""Running code in a fresh interpreter under a time limit, for faults that hang or crash the
interpreter (re-entrant output, forked processes) and for cases that must not be able to, and for
the tests that interrupt it with Ctrl-C."""

import contextlib
import json
import os
import signal
import subprocess
import sys
import threading

import pytest


class ChildTimeout(AssertionError):
    """The child interpreter did not finish in time."""


# The folder that holds the test support package.
TESTS_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def child_environment(base=None, **env):
    """The environment of a child interpreter: `base` (by default this process's environment)
    without ORVANE_TRACE_POLY, the tests folder put before the PYTHONPATH it has (so that `support`
    imports, and a module found through PYTHONPATH, an in-tree build, is still found), and `env`
    on top."""
    full_env = {k: v for k, v in (os.environ if base is None else base).items() if k != "ORVANE_TRACE_POLY"}
    full_env["PYTHONPATH"] = os.pathsep.join(p for p in (TESTS_ROOT, full_env.get("PYTHONPATH")) if p)
    full_env.update(env)
    return full_env


# The mark of every test that runs a child under an address-space limit (through `memory_limit`
# below or its own setrlimit): under scripts/sanitize.sh the child carries the preloaded
# AddressSanitizer, whose allocator, quarantine and threads' fake stacks need address space of
# their own beyond the limit; it then ends with the sanitizer's own out-of-memory report, or with
# it in place of the MemoryError that the test expects.
memory_limited = pytest.mark.sanitizer_limit(
    "AddressSanitizer needs address space of its own that an address-space limit does not leave")

# The first line of every child: Python's own Ctrl-C handling. A run started in the background
# of a non-interactive shell ignores SIGINT, an interpreter keeps what it inherits, and the tests
# that send Ctrl-C would then see nothing.
DEFAULT_SIGINT = "import signal as _signal; _signal.signal(_signal.SIGINT, _signal.default_int_handler)\n"

# The first lines of a child with a memory limit.
MEMORY_LIMIT = (
    "import re as _re, resource as _resource, orvane as _orvane\n"
    "_held = int(_re.search(r'VmSize:\\s+(\\d+) kB', open('/proc/self/status').read()).group(1)) * 1024\n"
    "_resource.setrlimit(_resource.RLIMIT_AS, (_held + {0}, _held + {0}))\n"
)


def run_child_python(code, timeout=60, memory_limit=None, **env):
    """Runs `code` in a fresh interpreter and returns the finished process (text output).

    The child runs in its own session, in child_environment(**env). With `memory_limit` it imports
    orvane first and may then take at most that many bytes of address space beyond what it holds
    (the module's worker threads and allocator reserve much that they do not use): an allocation
    beyond fails, as it would on a machine without the memory. A child that is not done within
    `timeout` seconds is killed together with every process it forked, and ChildTimeout is raised;
    processes it forked and left behind are killed as well. A test that passes `memory_limit` is
    marked `memory_limited`.
    """
    full_env = child_environment(**env)
    if memory_limit is not None:
        code = MEMORY_LIMIT.format(memory_limit) + code
    code = DEFAULT_SIGINT + code
    with subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          env=full_env, start_new_session=True) as child:
        try:
            stdout, stderr = child.communicate(timeout=timeout)
            timed_out = False
        except subprocess.TimeoutExpired:
            timed_out = True
        try:
            os.killpg(child.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        if timed_out:
            stdout, stderr = child.communicate()
            raise ChildTimeout(f"the child interpreter did not finish within {timeout} s\n{stdout}\n{stderr}")
    return subprocess.CompletedProcess(child.args, child.returncode, stdout, stderr)


def child_outcome(setup, expression, timeout=30):
    """Evaluates `expression` after `setup` in a child interpreter under a time limit.

    Returns ("value", repr of the value) or (exception class name, message).
    """
    code = (
        "import json\n"
        f"{setup}\n"
        "try:\n"
        f"    outcome = ['value', repr({expression})]\n"
        "except Exception as e:\n"
        "    outcome = [type(e).__name__, str(e)]\n"
        "print(json.dumps(outcome))\n"
    )
    result = run_child_python(code, timeout=timeout)
    assert result.returncode == 0, result.stderr
    return tuple(json.loads(result.stdout))


@contextlib.contextmanager
def interruptible_child(code, *args, env=None, timeout=60, stderr=None):
    """Yields a fresh interpreter running `code` with `args` as sys.argv[1:] and its output piped as
    text (its error output as `stderr` says), for the tests that send it Ctrl-C. The child is killed
    when the block ends, and at the latest `timeout` seconds after it started, so that reading its
    output never waits for ever."""
    child = subprocess.Popen([sys.executable, "-c", DEFAULT_SIGINT + code, *map(str, args)], stdout=subprocess.PIPE,
                             stderr=stderr, text=True, env=env)
    limit = threading.Timer(timeout, child.kill)
    limit.start()
    try:
        yield child
    finally:
        limit.cancel()
        if child.poll() is None:
            child.kill()
        child.wait()
        child.stdout.close()
        if child.stderr is not None:
            child.stderr.close()
