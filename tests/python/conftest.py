import os
import signal
import subprocess
import sys
import threading
import time

import pytest


@pytest.fixture(autouse=True, scope="session")
def sigint_raises():
    """A shell starts background jobs with SIGINT ignored, and Python then keeps it ignored; the
    Ctrl-C tests need it to raise KeyboardInterrupt wherever the suite is started from."""
    before = signal.getsignal(signal.SIGINT)
    if before is signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    if before is signal.SIG_IGN:
        signal.signal(signal.SIGINT, before)


@pytest.fixture
def gate_open():
    """Opens the experimental-model gate for a test and restores it afterwards."""
    import merova

    before = merova.experimental_is_enabled()
    merova.enable_experimental(True)
    yield
    merova.enable_experimental(before)


@pytest.fixture
def run_python():
    """Runs a snippet in a fresh interpreter (process-wide state starts anew) and returns
    its stripped standard output; `env` entries are added to the environment."""

    def run(code, env=None):
        full_env = dict(os.environ)
        full_env.pop("MEROVA_EXPERIMENTAL", None)
        full_env.update(env or {})
        out = subprocess.run([sys.executable, "-c", code], env=full_env, capture_output=True, text=True)
        assert out.returncode == 0, out.stderr
        return out.stdout.strip()

    return run


@pytest.fixture
def ctrl_c():
    """Runs `fit(target, iters)` with a real SIGINT sent 0.2 s in. `iters` is sized from a short
    timed fit of a fresh `make()` so that the fit alone would take about 30 s; asserts that it
    raised KeyboardInterrupt well before that: within a couple of seconds, or of twenty
    iterations on a machine so loaded that they take longer. With `locked`, for calls that hold
    the interpreter lock throughout, the signal comes from a child process as a terminal's would
    (a timer thread could not run)."""

    def run(fit, target, make, probe=20, locked=False):
        started = time.monotonic()
        fit(make(), probe)
        per_iter = max((time.monotonic() - started) / probe, 1e-6)
        iters = max(probe, int(30 / per_iter))
        if locked:
            sender = subprocess.Popen(["sh", "-c", f"sleep 0.2; kill -INT {os.getpid()}"])
        else:
            sender = threading.Timer(0.2, lambda: os.kill(os.getpid(), signal.SIGINT))
            sender.start()
        started = time.monotonic()
        try:
            with pytest.raises(KeyboardInterrupt):
                fit(target, iters)
        finally:
            if locked:
                sender.kill()
                sender.wait()
            else:
                sender.cancel()
                sender.join()
        assert time.monotonic() - started < min(10.0, 2.0 + 20 * per_iter)

    return run
