"""STS family: the Poisson lasso path behind the kappa M-step."""
import math

import numpy as np
import pytest

from merova import _merova as m


def test_poisson_lasso_paths():
    assert m._sts_poisson_lasso([], [], []).shape == (0,)
    x = [[1.0, 0.5], [1.0, -0.5], [1.0, 1.5], [1.0, 0.0]]
    # every offset 0 and response 1: lambda_max is 0
    np.testing.assert_array_equal(m._sts_poisson_lasso(x, [1, 1, 1, 1], [0, 0, 0, 0]), [0.0, 0.0])
    y = [4.0, 1.0, 9.0, 2.0]
    np.testing.assert_array_equal(m._sts_poisson_lasso(x, y, [0] * 4, nlambda=1), [0.0, 0.0])
    beta = m._sts_poisson_lasso(x, y, [0] * 4, 2)
    assert beta.dtype == np.float64 and beta.shape == (2,) and np.any(beta != 0)
    # a zero column stays at 0; fractional responses are fine
    b = m._sts_poisson_lasso([[1, 0]] * 4, [2.5, 3.25, 0.0, 2.0], [0] * 4, 100)
    assert b[1] == 0.0 and math.isclose(b[0], math.log(7.75 / 4), abs_tol=0.02)


@pytest.mark.parametrize(
    "args, exc, message",
    [
        (([[1, 2], [1, 2, 3]], [1, 1], [0, 0]), ValueError, "all rows of x must have equal length"),
        (([[1, 2], [1, 2]], [1], [0, 0]), ValueError, "x, y, and offset must have the same number of rows"),
        (([[1, 2]], [1], [0, 0]), ValueError, "x, y, and offset must have the same number of rows"),
        (("ab", [1], [0]), TypeError, "x"),
        (([[1]], [1], [0], -1), OverflowError, ""),
    ],
)
def test_poisson_lasso_errors(args, exc, message):
    with pytest.raises((exc, TypeError)) as info:
        m._sts_poisson_lasso(*args)
    assert message in str(info.value)
