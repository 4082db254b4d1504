"""A real Ctrl-C for the tests: a SIGINT sent by another process, so that it also arrives while
a call holds the interpreter lock."""

import os
import signal
import subprocess
import time
from contextlib import contextmanager


@contextmanager
def sigint_after(seconds):
    """Within the block, a SIGINT sent by another process `seconds` in raises KeyboardInterrupt.
    One that has not been sent when the block ends is not sent; one that comes late is
    swallowed, never raised into the suite."""
    armed = [True]

    def handler(signum, frame):
        if armed[0]:
            raise KeyboardInterrupt

    previous = signal.signal(signal.SIGINT, handler)
    sender = subprocess.Popen(["sh", "-c", f"sleep {seconds}; kill -INT {os.getpid()}"])
    try:
        yield
    finally:
        armed[0] = False
        if sender.poll() is None:
            sender.kill()
        if sender.wait() == 0:  # the signal was sent: let its handler run while disarmed
            time.sleep(0.05)
        signal.signal(signal.SIGINT, previous)
