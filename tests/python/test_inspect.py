"""The diagnostic module functions as Python sees them: conversions, results, messages."""

import inspect
import math

import numpy as np
import pytest

import merova

MARK = 4294967295


def test_signatures():
    expected = {
        "window_cooccurrence": "(docs, num_relevant, pairs, window)",
        "inspect_frex_scores": "(beta, word_counts, w=0.5)",
        "inspect_lift_scores": "(beta, word_counts)",
        "inspect_score_scores": "(beta)",
        "inspect_exclusivity": "(beta, m, frexw=0.7)",
        "inspect_semantic_coherence": "(beta, docs, m)",
        "inspect_residual_dispersion": "(beta, theta, docs, tol=0.01)",
    }
    for name, sig in expected.items():
        f = getattr(merova, name)
        assert str(inspect.signature(f)) == sig
        assert f.__module__ == "_merova"


class TestWindowCooccurrence:
    def test_worked_example(self):
        occ, co, n = merova.window_cooccurrence([[7, MARK, 3, 7]], 8, [(3, 7)], 2)
        assert (occ[3], occ[7], co, n) == (2.0, 2.0, [1.0], 3.0)
        assert len(occ) == 8 and all(type(x) is float for x in occ)
        occ, co, n = merova.window_cooccurrence(docs=[[7, MARK, 3, 7], []], num_relevant=8, pairs=[(7, 3)], window=0)
        assert (occ[3], occ[7], co, n) == (1.0, 1.0, [1.0], 1.0)

    @pytest.mark.parametrize(
        "args, exc, message",
        [
            (([[9]], 8, [], 0), ValueError, "docs[0][0] is 9, expected a word id below num_relevant (8) or the marker 4294967295"),
            (([[1]], 8, [(1, 8)], 0), ValueError, "pairs[0] is (1, 8), but word ids must be below num_relevant (8)"),
            (("abc", 8, [], 0), TypeError, "argument 'docs': Can't extract `str` to `Vec`"),
            (([[1.5]], 8, [], 0), TypeError, "argument 'docs': 'float' object cannot be interpreted as an integer"),
            (([[2**33]], 8, [], 0), OverflowError, "out of range integral type conversion attempted"),
            (([[1]], 8, [[1, 2]], 0), TypeError, "argument 'pairs': 'list' object cannot be converted to 'PyTuple'"),
            (([[1]], 8, 5, 0), TypeError, "argument 'pairs': 'int' object cannot be converted to 'Sequence'"),
            (([[1]], 8, [(1, 2, 3)], 0), ValueError, "expected tuple of length 2, but got tuple of length 3"),
            (([[1]], 8, [(1, 2), (1,)], 0), ValueError, "expected tuple of length 2, but got tuple of length 1"),
            (([[1]], 8, [()], 0), ValueError, "expected tuple of length 2, but got tuple of length 0"),
        ],
    )
    def test_errors(self, args, exc, message):
        with pytest.raises(exc) as err:
            merova.window_cooccurrence(*args)
        assert str(err.value) == message


class TestTopicMetrics:
    BETA = [[0.5, 0.3, 0.2], [0.1, 0.1, 0.8]]

    def test_lists_of_floats_and_numpy_input(self):
        frex = merova.inspect_frex_scores(self.BETA, [])
        assert len(frex) == 2 and all(len(r) == 3 for r in frex)
        assert frex == merova.inspect_frex_scores(np.array(self.BETA), np.array([], dtype=np.int64))
        assert merova.inspect_frex_scores(self.BETA, [], w=0.5) == frex
        lift = merova.inspect_lift_scores([[0.5, 0.5], [1.0]], [1, 1])
        assert [len(r) for r in lift] == [2, 1]  # ragged rows keep their lengths
        assert merova.inspect_score_scores(self.BETA)[0][0] == pytest.approx(
            0.5 * (math.log(0.5) - (math.log(0.5) + math.log(0.1)) / 2))
        excl = merova.inspect_exclusivity(self.BETA, 2)
        assert len(excl) == 2 and all(isinstance(x, float) for x in excl)

    def test_ragged_beta_is_refused_where_it_would_be_read_out_of_bounds(self):
        with pytest.raises(ValueError, match="^beta must be rectangular: row 1 has 2 entries, row 0 has 3$"):
            merova.inspect_frex_scores([[0.2, 0.3, 0.5], [0.5, 0.5]], [])

    def test_none_is_not_the_default(self):
        with pytest.raises(TypeError, match="^argument 'w': must be real number, not NoneType$"):
            merova.inspect_frex_scores(self.BETA, [], None)
        with pytest.raises(TypeError, match=r"inspect_exclusivity\(\) missing 1 required positional argument: 'm'"):
            merova.inspect_exclusivity(self.BETA)


class TestDocumentDiagnostics:
    def test_semantic_coherence(self):
        # Words 0 and 1 always together: ln((2 + 0.01) / (2 + 0.01)) = 0.
        out = merova.inspect_semantic_coherence([[0.6, 0.4, 0.0]], [[0, 1], [1, 0, 2]], 2)
        assert out == [pytest.approx(0.0)]

    def test_residual_dispersion_tuple(self):
        out = merova.inspect_residual_dispersion([[0.5, 0.5]], [], [[0, 1]])
        assert isinstance(out, tuple) and len(out) == 5
        dispersion, df, num_params, statistic, nhat = out
        assert math.isnan(dispersion) and (statistic, nhat, num_params) == (0.0, 0.0, 1.0)
        with pytest.raises(TypeError, match="^argument 'docs': "):
            merova.inspect_residual_dispersion([[0.5, 0.5]], [[1.0]], [["a"]])
