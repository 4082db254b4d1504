"""A real Ctrl-C for the tests: a SIGINT sent by another process, so that it also arrives while
a call holds the interpreter lock (or by a thread of this one, for calls that release it), and
the time it takes a call to stop."""

import os
import signal
import subprocess
import sys
import threading
import time
from contextlib import contextmanager

# The sender: sleeps until the deadline (the parent's monotonic clock, which every process of
# the machine shares), sends SIGINT and prints when it did.
_SENDER = """import os, signal, sys, time
pid, deadline = int(sys.argv[1]), float(sys.argv[2])
time.sleep(max(0.0, deadline - time.monotonic()))
sent = time.monotonic()
os.kill(pid, signal.SIGINT)
print(repr(sent), flush=True)
"""


class Signal:
    """What became of the SIGINT of a `sigint_after` block: `sent` is the monotonic time at which
    it was sent (None when the block ended first, or when an untimed process sent it)."""

    sent = None


@contextmanager
def sigint_after(seconds, timed=False, thread=False):
    """Within the block, a SIGINT sent `seconds` in raises KeyboardInterrupt. One that has not
    been sent when the block ends is not sent; one that comes late is swallowed, never raised
    into the suite. Yields a `Signal`, whose `sent` is set on exit when the sender is `timed`
    (an interpreter, slower to start than the shell of an untimed one) or a `thread` of this
    process (which cannot send while a call holds the interpreter lock)."""
    armed = [True]

    def handler(signum, frame):
        if armed[0]:
            raise KeyboardInterrupt

    previous = signal.signal(signal.SIGINT, handler)
    result = Signal()
    deadline = time.monotonic() + seconds
    if thread:
        def send():
            result.sent = time.monotonic()
            os.kill(os.getpid(), signal.SIGINT)

        sender = threading.Timer(seconds, send)
        sender.start()
    else:
        command = ([sys.executable, "-I", "-S", "-c", _SENDER, str(os.getpid()), repr(deadline)] if timed else
                   ["sh", "-c", f"sleep {seconds}; kill -INT {os.getpid()}; echo sent"])
        # A session of its own, so that a sender stopped early is stopped whole (the shell's
        # sleep too, which would otherwise hold its output open until it ends).
        sender = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                  start_new_session=True)
    try:
        yield result
    finally:
        armed[0] = False
        if thread:
            sender.cancel()
            sender.join()
            sent = result.sent is not None
        else:
            # The sender sends nothing before the deadline: one stopped well before it has sent
            # nothing, any other is waited for.
            if time.monotonic() < deadline - 0.02:
                try:
                    os.killpg(sender.pid, signal.SIGKILL)
                except ProcessLookupError:  # it had ended
                    pass
            out, _ = sender.communicate()
            sent = bool(out.strip())
            if sent and timed:
                result.sent = float(out)
        if sent:  # let its handler run while disarmed
            time.sleep(0.05)
        signal.signal(signal.SIGINT, previous)


# A call that polls for Ctrl-C stops well before it would have ended: within this share of the
# time it would run uninterrupted, measured beside it on the same machine (so a loaded machine
# slows both alike; no bound is absolute).
STOP_SHARE = 0.25


def _checkpoint():
    """Entering a Python frame runs pending signal handlers: a KeyboardInterrupt that came while
    native code ran, and was only acted on when it returned, is raised here."""


def stop_seconds(call, delay, thread=False):
    """Runs `call` with a SIGINT sent `delay` seconds in (by another process, or with `thread`
    by a thread of this one) and returns the seconds from the signal to the KeyboardInterrupt,
    or None when the call returned before the signal. A call that sees the signal only once it
    returns stops at that moment."""
    with sigint_after(delay, timed=True, thread=thread) as sig:
        started = time.monotonic()
        try:
            call()
            _checkpoint()
            stopped = None
        except KeyboardInterrupt:
            stopped = time.monotonic()
    if stopped is None:
        return None
    return stopped - (sig.sent if sig.sent is not None else started + delay)
