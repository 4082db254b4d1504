import os
import signal
import subprocess
import sys
import time

import pytest

from signal_util import stop_seconds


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
    timed fit of a fresh `make()` so that the fit alone would take about 30 s at the probe's
    rate (on this machine, under its present load); asserts that it raised KeyboardInterrupt
    within a fifteenth of those 30 s from the signal (a loaded machine slows the probe and the
    fit alike, so the bound is relative, not absolute). With `locked`, for calls that hold the
    interpreter lock throughout, the signal comes from a child process as a terminal's would (a
    timer thread could not run)."""

    def run(fit, target, make, probe=20, locked=False):
        started = time.monotonic()
        fit(make(), probe)
        per_iter = max((time.monotonic() - started) / probe, 1e-6)
        iters = max(probe, int(30 / per_iter))
        stop = stop_seconds(lambda: fit(target, iters), 0.2, thread=not locked)
        assert stop is not None, "the call returned without KeyboardInterrupt"
        whole = per_iter * iters
        assert stop < whole / 15, f"{stop:.2f} s to stop a call of {whole:.0f} s"

    return run
