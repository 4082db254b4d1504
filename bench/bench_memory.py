"""Peak memory of one call, for the benchmarks (Linux: /proc/self)."""

from __future__ import annotations


def status_mb(field: str) -> float:
    """A size field of /proc/self/status (VmRSS, VmHWM, ...) in MB; NaN where there is none."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return float("nan")


def peak_growth(f):
    """(f(), how far the process's peak resident memory rose above its size before the call, in MB).
    Memory the process freed earlier but kept is reused first, so a fresh process measures best."""
    try:
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")  # restart the peak-resident count here
    except OSError:
        pass
    before = status_mb("VmRSS")
    out = f()
    return out, status_mb("VmHWM") - before
