"""The two sides of the tests that interrupt a child interpreter with Ctrl-C: the child counts its
threads around the call that it abandons, the parent waits until the child is inside that call."""

import os
import time

# The checked build of scripts/sanitize.sh (-O1, every access checked) runs a few times slower than
# the test build: bounds on elapsed times are multiplied by this there.
CHECKED_BUILD_SLOWDOWN = 3.0 if os.environ.get("ORVANE_UNDER_SANITIZERS") == "1" else 1.0


def thread_count(pid="self"):
    """The number of threads of a process (this one by default)."""
    return len(os.listdir(f"/proc/{pid}/task"))


def threads_left(before, within=1.5):
    """In the child, after the call was abandoned: how many threads it has beyond `before` once
    they are back to `before`, or `within` seconds later (the time the abandoned worker has to
    end)."""
    deadline = time.monotonic() + within
    while thread_count() > before and time.monotonic() < deadline:
        time.sleep(0.01)
    return thread_count() - before


def wait_for_threads(child, more_than, timeout=20):
    """In the parent: waits until the child process has more than `more_than` threads (a polling
    call has started its worker)."""
    deadline = time.monotonic() + timeout
    while thread_count(child.pid) <= more_than:
        assert time.monotonic() < deadline, f"the child never had more than {more_than} threads"
        time.sleep(0.01)
