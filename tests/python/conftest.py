import os
import subprocess
import sys

import pytest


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
