"""The OpenMP runtime's wait policy, chosen before the extension module loads the runtime.

GCC's OpenMP runtime (libgomp) reads its wait policy from the environment once, when the
extension module loads it. Left alone, a thread that has finished its share of a parallel loop
spins for 300,000 rounds (milliseconds) before it sleeps. On a machine that other jobs keep
busy, those spins take the cores that the team's unfinished threads and the calling thread's
work between loops are waiting for, and threaded fits ran several times slower than on one
thread. Even short spins cost there: a spinning thread uses up its share of a core and then
waits behind the other jobs, where a sleeping one is woken straight onto a core. So the
package makes idle team threads sleep at once (the passive policy). On an idle machine that
costs a wake-up of the team per parallel loop (tens to a few hundred microseconds), which the
library's loops are sized to repay: smaller ones stay on the calling thread.

The choice is the package's only while it loads the extension: a user who set
OMP_WAIT_POLICY or GOMP_SPINCOUNT keeps that setting, and the variable the package sets is
removed again afterwards, so programs started later from this process see the environment
as the user left it. A runtime that another module loaded before merova keeps the policy it
read then.
"""

from __future__ import annotations

import os
from contextlib import contextmanager

# The policy the runtime loads with when the user chose none.
POLICY = "PASSIVE"

# The variables through which a user chooses the policy; set to anything, they win.
USER_SETTINGS = ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT")


@contextmanager
def package_wait_policy(environ=os.environ):
    """Sets OMP_WAIT_POLICY for the duration of the block unless the user chose a policy."""
    if any(name in environ for name in USER_SETTINGS):
        yield
        return
    environ["OMP_WAIT_POLICY"] = POLICY
    try:
        yield
    finally:
        environ.pop("OMP_WAIT_POLICY", None)
