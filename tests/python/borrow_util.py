"""Shared helper of the borrow tests: what a running fit leaves callable on its object."""

import threading

import pytest


def check_fit_holds_the_object(start_fit, reads, writes):
    """Runs `start_fit(reporter)` on a thread; while that fit's reporter blocks, every call of
    `reads` must fail with RuntimeError "Already mutably borrowed" and every call of `writes`
    with "Already borrowed". Returns once the fit has ended."""
    started, release = threading.Event(), threading.Event()

    def reporter(*_):
        started.set()
        release.wait(10)

    t = threading.Thread(target=lambda: start_fit(reporter))
    t.start()
    try:
        assert started.wait(10)
        for read in reads:
            with pytest.raises(RuntimeError, match="Already mutably borrowed"):
                read()
        for write in writes:
            with pytest.raises(RuntimeError, match="Already borrowed"):
                write()
    finally:
        release.set()
        t.join(10)
