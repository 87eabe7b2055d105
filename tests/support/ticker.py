"""A second Python thread that notes when it gets to run: it shows that a blocking call of the
module lets go of the GIL while it waits."""

import contextlib
import threading
import time


@contextlib.contextmanager
def ticking(interval=0.01):
    """Yields a list to which another thread appends time.monotonic() every `interval` seconds
    while the block runs."""
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.wait(interval):
            ticks.append(time.monotonic())

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        yield ticks
    finally:
        stop.set()
        ticker.join()
