"""The default progress reporter: a tqdm bar on standard error."""

from __future__ import annotations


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


def progress(label: str = "merova"):
    """Return a progress reporter that draws a tqdm bar labelled ``label``."""
    return _TqdmReporter(label)
