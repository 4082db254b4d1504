"""What the tests of the logistic-normal classes (CTM, STM) share: their common constructor's
checks, the comparison of two fits, the save/load argument errors and the topic_names setter."""

import re

import numpy as np
import pytest

# (positional args, keyword args, exception, message) of the constructor, in the order of its checks;
# each case also breaks a later check, which must not be the one reported.
CONSTRUCTOR_CASES = [
    ((0,), {}, ValueError, "num_topics must be >= 1, got 0"),
    ((-3,), dict(init="x"), ValueError, "num_topics must be >= 1, got -3"),
    ((1,), dict(sigma_shrink=2.0, init="x"), ValueError, "num_topics must be >= 2"),
    ((3,), dict(sigma_shrink=-0.01, init="x"), ValueError, "sigma_shrink must be in [0, 1]"),
    ((3,), dict(sigma_shrink=1.01), ValueError, "sigma_shrink must be in [0, 1]"),
    ((3,), dict(sigma_shrink=float("nan")), ValueError, "sigma_shrink must be in [0, 1]"),
    ((3,), dict(init="Spectral", variational="x"), ValueError, "init must be 'spectral' or 'random'"),
    ((3,), dict(variational="Laplace"), ValueError, "variational must be 'laplace' or 'diagonal'"),
    (("3",), {}, TypeError, "argument 'num_topics'"),
    ((3,), dict(sigma_shrink=None), TypeError, "argument 'sigma_shrink'"),
    ((3,), dict(seed=-1), OverflowError, ""),
    ((3,), dict(seed="1"), TypeError, "argument 'seed'"),
    ((3,), dict(init=1), TypeError, "argument 'init'"),
    ((3, 0.5), {}, TypeError, ""),
    ((3,), dict(alpha=1), TypeError, "unexpected keyword argument 'alpha'"),
]


def check_refused_beyond_memory(model, fit):
    """`fit(model)` of a num_topics whose buffers the machine cannot hold together: MemoryError
    before anything is allocated, and the model stays unfitted."""
    with pytest.raises(MemoryError, match=re.escape("num_topics is too large: the computation needs")):
        fit(model)
    with pytest.raises(RuntimeError, match=re.escape("model is not fitted yet; call fit() first")):
        model.topic_word


def assert_same_fit(a, b):
    for name in ("topic_word", "doc_topic", "topic_correlation", "eta_mean", "topic_covariance"):
        np.testing.assert_array_equal(getattr(a, name), getattr(b, name))
    assert a.bound_history == b.bound_history and a.vocabulary == b.vocabulary


def check_save_and_load_errors(cls, model, tmp_path):
    """An unfitted save writes nothing; paths must be str; missing files and folders are OSError."""
    path = tmp_path / "m.mrv"
    with pytest.raises(RuntimeError, match=re.escape("model is not fitted yet; call fit() first")):
        cls(3).save(str(path))
    assert not path.exists()
    for call in (lambda: model.save(path), lambda: cls.load(path)):
        with pytest.raises(TypeError, match="argument 'path'"):
            call()
    with pytest.raises(OSError):
        cls.load(str(tmp_path / "missing.mrv"))
    with pytest.raises(OSError):
        model.save(str(tmp_path / "no-such-dir" / "m.mrv"))


def check_topic_names_setter(m):
    """The setter of a five-topic model: any length-5 list of str; wrong lengths, a str and deletion fail."""
    m.topic_names = ["a", "b", "c", "d", "e"]
    with pytest.raises(ValueError, match=re.escape("topic_names must have length 5 (got 4)")):
        m.topic_names = ["a", "b", "c", "d"]
    with pytest.raises(TypeError, match="argument 'names'"):
        m.topic_names = "abcde"
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del m.topic_names
