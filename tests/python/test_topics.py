"""top_words and coherence as every model class answers them."""

import math

import numpy as np
import pytest

import merova
from merova import _testkit as kit

VOCAB = ["a", "b", "c", "d"]
# Documents {a, b}, {a}, {b, c}.
DOCS = [[0, 1, 1], [0], [1, 2]]


class TestTopWords:
    def test_ranking_ties_and_prefixes(self):
        w = [[0.1, 0.5, 0.5, 0.2]]
        assert kit.top_word_indices(w, 3) == [[1, 2, 3]]
        assert kit.top_word_indices(w, 10) == [[1, 2, 3, 0]]
        assert kit.top_word_indices(w, 0) == [[]]

    def test_nan_sign_decides_its_rank(self):
        pos_nan = float("nan")
        neg_nan = -abs(np.float64("nan"))
        assert math.copysign(1, neg_nan) < 0
        assert kit.top_word_indices([[0.5, pos_nan, 1.0, neg_nan]], 4) == [[1, 2, 0, 3]]
        assert kit.top_word_indices([[-0.0, 0.0]], 2) == [[1, 0]]

    def test_results_words_and_weights(self):
        w = [[0.1, 0.5, 0.2, 0.0], [0.0, 0.0, 0.0, 1.0]]
        assert kit.top_words(w, VOCAB, 2, None, False) == [["b", "c"], ["d", "a"]]
        assert kit.top_words(w, VOCAB, 2, 0, True) == [("b", 0.5), ("c", 0.2)]
        with pytest.raises(ValueError, match="^topic out of range$"):
            kit.top_words(w, VOCAB, 2, 2, False)

    def test_strip_weights(self):
        nested = [[("a", 1.0), ("b", 0.5)], [("c", 0.2)]]
        assert kit.strip_weights(nested, False) == [["a", "b"], ["c"]]
        assert kit.strip_weights(nested, True) is nested
        with pytest.raises(ValueError, match="^top_words: expected a list result$"):
            kit.strip_weights(["alpha"], False)
        with pytest.raises(IndexError):
            kit.strip_weights([()], False)


class TestCoherence:
    @pytest.mark.parametrize(
        "weights, expected",
        [
            ([[0.9, 0.5, 0.0, 0.0]], [0.0]),              # a, b: ln((1 + 1) / df(a) = 2)
            ([[0.5, 0.9, 0.0, 0.0]], [0.0]),              # b, a: ln(2 / df(b) = 2)
            ([[0.9, 0.0, 0.5, 0.0]], [math.log(0.5)]),     # a, c never together
            ([[0.9, 0.0, 0.0, 0.0]], [0.0]),              # n = 1: one word scores 0
        ],
    )
    def test_native_umass(self, weights, expected):
        n = 1 if expected == [0.0] and weights[0][1] == 0.0 and weights[0][2] == 0.0 else 2
        out = kit.coherence(weights, VOCAB, DOCS, n)
        assert out.dtype == np.float64 and out.shape == (1,)
        np.testing.assert_allclose(out, expected, atol=1e-15)

    def test_host_package_measures_and_texts(self, monkeypatch):
        calls = []

        def fake(top, texts, coherence_type, n):
            calls.append((top, texts, coherence_type, n))
            return [0.25]

        monkeypatch.setattr(merova, "coherence", fake)
        w = [[0.9, 0.5, 0.0, 0.0]]
        assert kit.coherence(w, VOCAB, DOCS, 2, coherence_type="c_v").tolist() == [0.25]
        assert calls[-1] == ([["a", "b"]], [["a", "b", "b"], ["a"], ["b", "c"]], "c_v", 2)
        texts = [["x"]]
        kit.coherence(w, VOCAB, DOCS, 2, texts=texts)
        assert calls[-1][1] is texts and calls[-1][2] == "u_mass"
        kit.coherence(w, VOCAB, DOCS, 2, coherence_type="u_mass ")
        assert calls[-1][2] == "u_mass "

    def test_argument_errors(self):
        w = [[0.9, 0.5, 0.0, 0.0]]
        prefix = "argument 'n': coherence()'s "
        cases = [
            ((True,), prefix + "`n` (number of top words per topic) must be a non-negative int, got a bool."),
            ((-1,), prefix + "`n` (number of top words per topic) must be a non-negative int."),
            ((2.5,), prefix + "`n` (number of top words per topic) must be a non-negative int."),
            (([["a"]],), prefix + "first positional argument is `n`, the number of top words per topic (an int) "
             "\u2014 not the reference texts. Pass reference texts as the keyword `texts=`, e.g. "
             "model.coherence(10, texts=docs)."),
        ]
        for args, message in cases:
            with pytest.raises(TypeError) as err:
                kit.coherence(w, VOCAB, DOCS, *args)
            assert str(err.value) == message
        with pytest.raises(TypeError, match="takes 1 positional argument but 2 were given"):
            kit.coherence(w, VOCAB, DOCS, 2, "c_v")
        with pytest.raises(TypeError, match="^argument 'coherence_type': "):
            kit.coherence(w, VOCAB, DOCS, coherence_type=3)


class TestHostCoherence:
    TEXTS = [["apple", "banana", "cherry"], ["apple", "banana"], ["cherry", "date"], ["date", "apple"]]

    def test_umass_agrees_with_the_native_measure(self):
        vocab = ["apple", "banana", "cherry", "date"]
        ids = [[vocab.index(t) for t in doc] for doc in self.TEXTS]
        w = [[0.4, 0.3, 0.2, 0.1], [0.1, 0.2, 0.3, 0.4]]
        native = kit.coherence(w, vocab, ids, 3)
        top = kit.top_words(w, vocab, 3, None, False)
        np.testing.assert_allclose(merova.coherence(top, self.TEXTS, coherence_type="u_mass", n=3), native)

    def test_pmi_measures_rank_a_coherent_topic_higher(self):
        texts = [["cat", "dog", "pet"]] * 20 + [["stock", "bond", "market"]] * 20
        good, bad = ["cat", "dog", "pet"], ["cat", "bond", "pet"]
        for kind in ("c_uci", "c_npmi", "c_v"):
            g, b = merova.coherence([good, bad], texts, coherence_type=kind, n=3)
            assert g > b, kind
        assert merova.coherence([good], texts, coherence_type="c_npmi", n=3)[0] == pytest.approx(1.0, abs=1e-6)

    def test_bad_arguments(self):
        with pytest.raises(ValueError, match="unknown coherence_type"):
            merova.coherence([["a"]], [["a"]], coherence_type="c_w2v")
        with pytest.raises(TypeError):
            merova.coherence([["a"]], ["a b"], coherence_type="c_v")
        with pytest.raises(TypeError):
            merova.coherence([["a"]], [["a"]], n=-1)

    @pytest.mark.parametrize("texts, got", [
        ([["apple", 2]], "int 2 at document 0, position 1"),
        ([["apple"], [b"apple"]], "bytes b'apple' at document 1, position 0"),
        ([[["apple"]]], "list ['apple'] at document 0, position 0"),
        ([["apple"], (1.5,)], "float 1.5 at document 1, position 0"),
    ])
    def test_tokens_that_are_not_strings_are_refused(self, texts, got):
        for kind in ("u_mass", "c_uci", "c_npmi", "c_v"):
            with pytest.raises(TypeError) as err:
                merova.coherence([["apple", "banana"]], texts, coherence_type=kind, n=2)
            assert str(err.value) == f"texts must be a list of token lists of str (got {got})"

    def test_string_subclasses_and_token_iterables_are_taken(self):
        texts = [np.array(["apple", "banana"]), ("apple", "cherry"), iter(["banana"])]
        expected = merova.coherence([["apple", "banana"]], [["apple", "banana"], ["apple", "cherry"], ["banana"]], n=2)
        np.testing.assert_array_equal(merova.coherence([["apple", "banana"]], texts, n=2), expected)


class TestFoldInTransform:
    TW = [[0.49, 0.49, 0.01, 0.01], [0.01, 0.01, 0.49, 0.49]]
    VOCAB = ["apple", "pear", "stock", "bond"]

    def run(self, data, **kw):
        return kit.fold_in(self.TW, self.VOCAB, [0.1, 0.3], data, **kw)

    def test_rows_follow_the_words_and_sum_to_one(self):
        out = self.run([["apple", "pear"] * 5, ["stock", "Bond"] * 5, [], ["unknown"]])
        assert out.shape == (4, 2) and out.dtype == np.float64
        np.testing.assert_allclose(out.sum(axis=1), 1.0)
        assert out[0, 0] > 0.8 and out[1, 1] > 0.8
        np.testing.assert_allclose(out[2], [0.25, 0.75])  # empty and all-unknown documents: alpha / A
        np.testing.assert_allclose(out[3], [0.25, 0.75])

    def test_seed_none_is_the_model_seed_and_iterations_is_deprecated(self):
        docs = [["apple", "stock", "pear"]] * 3
        np.testing.assert_array_equal(self.run(docs), self.run(docs, seed=13))
        assert not np.array_equal(self.run(docs, seed=14), self.run(docs, seed=13))
        with pytest.warns(DeprecationWarning):
            a = self.run(docs, iterations=7)
        np.testing.assert_array_equal(a, self.run(docs, iters=7))

    def test_bad_inputs(self):
        with pytest.raises(ValueError, match=r"^transform\(\) expects a Corpus or a list of token lists$"):
            self.run(42)
        with pytest.raises(TypeError, match=r"takes 1 positional argument but 2 were given"):
            kit.fold_in(self.TW, self.VOCAB, [0.1, 0.3], [["apple"]], 5)
