"""The default progress reporter: a tqdm bar on standard error."""

from __future__ import annotations

import warnings

# Whether this process has said once that tqdm is missing.
_said_tqdm_missing = False


class _TqdmReporter:
    """Called by a fit as ``reporter(iteration, total, metrics)``; draws one bar per fit."""

    def __init__(self, label: str):
        self.label = label
        self._bar = None

    def __call__(self, iteration: int, total: int, metrics: dict) -> None:
        from tqdm.auto import tqdm

        if self._bar is None:
            self._bar = tqdm(total=int(total), desc=self.label, leave=True)
        self._bar.n = min(int(iteration), self._bar.total or int(iteration))
        if metrics:
            self._bar.set_postfix({k: f"{v:.4g}" for k, v in metrics.items()}, refresh=False)
        self._bar.refresh()
        if total and iteration >= total:
            self.close()

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()
            self._bar = None

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass


def _no_bar(iteration: int, total: int, metrics: dict) -> None:
    """The reporter without tqdm: the fit still reports (and sees Ctrl-C), nothing is drawn."""


def progress(label: str = "merova"):
    """Return a progress reporter that draws a tqdm bar labelled ``label``.

    Without tqdm installed it returns a reporter that draws nothing, and the first such call of
    the process warns (UserWarning) that the bar is off."""
    global _said_tqdm_missing
    try:
        import tqdm.auto  # noqa: F401
    except ImportError:
        if not _said_tqdm_missing:
            _said_tqdm_missing = True
            warnings.warn(
                "merova.progress: tqdm is not installed, so no progress bar is shown (progress=True draws "
                "nothing). Install tqdm (pip install tqdm) to see the bar.",
                stacklevel=2,
            )
        return _no_bar
    return _TqdmReporter(label)
