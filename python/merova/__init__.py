"""merova: topic models and text-scaling models with a fast C++ core.

Everything of the extension module ``merova._merova`` is re-exported here, together with
the host-side services the extension calls back into: ``progress`` (the default progress
reporter), ``stopwords`` (named stop-word lists) and ``enable_experimental``, and the
``merova.design`` module, which builds the numeric covariate matrices the models take from
categorical and numeric columns.
"""

from ._wait_policy import package_wait_policy as _package_wait_policy

with _package_wait_policy():  # libgomp reads its wait policy once, as the extension loads it
    from . import _merova
from ._merova import *  # noqa: F401,F403
from ._merova import __version__
from ._coherence import coherence
from ._progress import progress
from ._stopwords import stopwords
from . import design

__all__ = list(_merova.__all__) + ["progress", "coherence", "stopwords", "enable_experimental", "design"]


def enable_experimental(enabled=True):
    """Open (or, with ``enabled=False``, close) the gate of the experimental models."""
    _merova.set_experimental(bool(enabled))
