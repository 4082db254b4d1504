"""The SemanticSignalSeparation class: construction and fit checks in order, vocabulary
alignment, planted source recovery, both poles, coherence, Ctrl-C and model files (kind 45)."""

import re
import time

import numpy as np
import pytest

from merova import Corpus, SemanticSignalSeparation as S3

from corex_s3_util import laplace_mixture
from factorisation_util import Record
from model_file_util import assert_load_refuses, check_damaged_copies, header_cases
from signal_util import STOP_SHARE, stop_seconds
from model_checks import assert_round_trip, assert_unfitted

NOT_FITTED = re.escape("model is not fitted yet; call fit() first")
NAN = float("nan")

# Six planted words per axis sit at its positive pole (embedding = +mixing column), three
# at its negative pole; documents carry the words of the axes they score high on.
K, E, N = 3, 12, 800
DOC_E, SOURCES, MIXING = laplace_mixture(N, K, E, seed=3)
WORDS = [f"pos{c}_{i}" for c in range(K) for i in range(6)] + [f"neg{c}_{i}" for c in range(K) for i in range(3)]
VOCAB_E = np.array([MIXING[:, c] * 3 for c in range(K) for _ in range(6)] +
                   [-MIXING[:, c] for c in range(K) for _ in range(3)])
VOCAB_E = VOCAB_E + np.random.default_rng(5).normal(scale=0.05, size=VOCAB_E.shape)
DOCS = [[WORDS[(d + j) % len(WORDS)] for j in range(4)] for d in range(N)]
# Token lists number words by first appearance, which here is WORDS' order.


@pytest.fixture(scope="module")
def fitted():
    return S3(K, feature_importance="axial").fit(DOCS, DOC_E, VOCAB_E)


def test_defaults_before_a_fit(tmp_path):
    m = S3(2)
    assert repr(m) == "SemanticSignalSeparation(num_topics=2, feature_importance='combined', fitted=false)"
    assert m.settings == {"num_topics": 2, "feature_importance": "combined", "iters": 200, "convergence_tol": 1e-4,
                          "seed": 13}
    assert_unfitted(m, tmp_path / "never.bin")
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.top_words(pole="Positive")  # the fit check comes before the pole check
    assert not hasattr(m, "transform") and not hasattr(m, "topic_names")


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        ((0,), {"feature_importance": 3}, ValueError, "num_topics must be >= 1, got 0"),
        ((2,), {"feature_importance": 3, "iters": 0}, TypeError, "argument 'feature_importance'"),
        ((2,), {"iters": -1}, OverflowError, ""),
        ((2,), {"feature_importance": "Axial", "iters": 0}, ValueError,
         "feature_importance must be one of 'combined', 'axial', 'angular'"),
        ((2,), {"iters": 0, "convergence_tol": 0.0}, ValueError, "iters must be >= 1"),
        ((2,), {"convergence_tol": 0.0}, ValueError, "convergence_tol must be a finite value > 0"),
        ((2,), {"convergence_tol": NAN}, ValueError, "convergence_tol must be a finite value > 0"),
    ],
)
def test_constructor_checks_in_order(args, kwargs, exc, message):
    with pytest.raises(exc, match="^" + re.escape(message)):
        S3(*args, **kwargs)


def test_fit_checks_in_order():
    m = S3(2)
    docs = [["a", "b"], ["b", "c"], []]
    e3 = np.ones((3, 4)) + np.arange(12).reshape(3, 4) ** 2
    v3 = np.ones((3, 4))
    cases = [
        (([], e3, v3), {}, "corpus has no words after tokenization"),
        ((5, e3, v3), {}, "fit() expects a Corpus or a list of token lists"),
        ((docs, e3[:2], v3), {}, "doc_embeddings has 2 rows but corpus has 3 documents"),
        ((docs, np.array([[1.0, NAN]] * 3), v3), {}, "doc_embeddings contains non-finite values (NaN or inf) at row 0, col 1"),
        ((docs, np.zeros((3, 0)), v3), {}, "doc_embeddings has zero-width rows"),
        ((docs, [[1.0, 2.0], [1.0], [2.0, 3.0]], v3), {}, "doc_embeddings has ragged rows"),
        ((docs, e3, np.ones((3, 2))), {}, "vocab_embeddings dim must equal doc_embeddings dim (4)"),
        ((docs, e3, np.ones((2, 4))), {}, "vocab_embeddings has 2 rows but the corpus vocabulary has 3 terms"),
        ((docs, e3, v3), {"vocabulary": ["a", "b"]}, "vocab_embeddings has 3 rows but vocabulary has 2 words"),
        ((docs, e3, v3), {"vocabulary": ["a", "b", "a"]}, "vocabulary has a duplicate word 'a'; every word must be unique"),
        ((docs, e3, v3), {"vocabulary": ["x", "y", "z"]}, "no corpus term has a vocab_embeddings row"),
    ]
    for args, kwargs, message in cases:
        with pytest.raises(ValueError, match="^" + re.escape(message)):
            m.fit(*args, **kwargs)
    with pytest.raises(ValueError, match=re.escape("num_topics (4) must be <= min(num_docs, embedding_dim) = 3 for FastICA")):
        S3(4).fit(docs, e3, v3)
    with pytest.raises(TypeError, match="argument 'vocabulary'"):
        m.fit(docs, e3, v3, vocabulary="abc")
    assert repr(m).endswith("fitted=false)")
    S3(3).fit(docs, e3, v3)  # num_topics = min(D, E) is accepted


def test_planted_axes_and_poles(fitted):
    s = fitted.source_scores
    assert s.shape == (N, K) and fitted.converged
    np.testing.assert_allclose(s.std(axis=0), 1.0, atol=1e-9)
    centred = SOURCES - SOURCES.mean(axis=0)
    cos = np.abs((centred / np.linalg.norm(centred, axis=0)).T @ (s / np.linalg.norm(s, axis=0)))
    assert np.all(cos.max(axis=1) >= 0.95)
    for c in range(K):
        j = int(np.argmax(cos[:, c]))  # the planted source of axis c
        top = fitted.top_words(6, topic=c)
        bottom = fitted.top_words(3, topic=c, pole="negative")
        assert set(top) == {f"pos{j}_{i}" for i in range(6)}
        assert set(bottom) == {f"neg{j}_{i}" for i in range(3)}
    tw = fitted.topic_word
    np.testing.assert_allclose(tw.sum(axis=1), 1.0)
    assert np.all(tw >= 0) and np.allclose(fitted.doc_topic.sum(axis=1), 1.0)
    np.testing.assert_array_equal(fitted.components, fitted.axial_components)


def test_top_words_weights_and_checks(fitted):
    comp = fitted.components
    neg = fitted.top_words(3, topic=1, pole="negative", weights=True)
    order = np.argsort(comp[1], kind="stable")[:3]
    assert neg == [(WORDS[i], comp[1, i]) for i in order] and all(w < 0 for _, w in neg)
    pos = fitted.top_words(2, weights=True)
    assert pos[0] == [(WORDS[i], comp[0, i]) for i in np.argsort(-comp[0], kind="stable")[:2]]
    assert fitted.top_words(0) == [[], [], []]
    assert len(fitted.top_words(100, topic=0)) == len(WORDS)
    with pytest.raises(ValueError, match="^pole must be 'positive' or 'negative'$"):
        fitted.top_words(pole="Positive")
    with pytest.raises(ValueError, match=re.escape("topic 3 out of range (num_topics=3)")):
        fitted.top_words(topic=3)
    c = fitted.coherence(4)
    assert c.shape == (K,) and np.all(np.isfinite(c))


def test_importance_rules_alignment_and_determinism(fitted):
    ang = S3(K, feature_importance="angular").fit(DOCS, DOC_E, VOCAB_E)
    np.testing.assert_array_equal(ang.axial_components, fitted.axial_components)
    np.testing.assert_allclose(np.linalg.norm(ang.components, axis=0), 1.0)
    comb = S3(K).fit(DOCS, DOC_E, VOCAB_E)
    a = comb.axial_components
    np.testing.assert_allclose(comb.components, a ** 3 / np.linalg.norm(a, axis=0), rtol=1e-12)
    # Aligned by word: reversed rows plus an unknown word give the same fit; None is no vocabulary.
    rev = S3(K, feature_importance="axial").fit(DOCS, DOC_E, np.vstack([VOCAB_E[::-1], np.ones(E)]),
                                                vocabulary=WORDS[::-1] + ["extra"])
    np.testing.assert_array_equal(rev.components, fitted.components)
    same = S3(K, feature_importance="axial").fit(DOCS, DOC_E, VOCAB_E, vocabulary=None)
    np.testing.assert_array_equal(same.source_scores, fitted.source_scores)
    # A corpus word without a row scores 0 on every axis.
    part = S3(K).fit(DOCS, DOC_E, VOCAB_E[1:], vocabulary=WORDS[1:])
    assert np.all(part.axial_components[:, 0] == 0) and np.all(part.components[:, 0] == 0)
    # A Corpus argument, empty documents kept.
    corpus = Corpus.from_documents(DOCS)
    np.testing.assert_array_equal(S3(K, feature_importance="axial").fit(corpus, DOC_E, VOCAB_E).components,
                                  fitted.components)
    hist = S3(K, iters=1).fit(DOCS, DOC_E, VOCAB_E).fit_history
    assert len(hist) == 1 and hist[0][0] == 1


def test_non_finite_result_is_refused():
    docs = [["a"], ["b"], ["a", "b"], ["a"]]
    emb = np.random.default_rng(0).normal(size=(4, 2))
    m = S3(1)
    with pytest.raises(ValueError, match="^S³ fit produced non-finite values"):
        m.fit(docs, emb, np.array([[1.7e308, 1.7e308], [0.0, 0.0]]))  # the projection overflows
    assert repr(m).endswith("fitted=false)")


def test_sigint_stops_fastica_and_stores_nothing():
    rng = np.random.default_rng(0)
    docs = [["a", "b"]] * 3000
    emb, voc = rng.normal(size=(3000, 16)), rng.normal(size=(2, 16))  # Gaussian: FastICA never settles
    # A fit of 1000 iterations, timed beside the interrupted one of 10^9: Ctrl-C ends the long
    # one within a share of the short one.
    started = time.monotonic()
    S3(4, iters=1000, convergence_tol=1e-300).fit(docs, emb, voc)
    thousand = time.monotonic() - started
    m = S3(4, iters=10**9, convergence_tol=1e-300)
    stop = stop_seconds(lambda: m.fit(docs, emb, voc), 0.3)
    assert stop is not None and stop < STOP_SHARE * thousand
    assert repr(m).endswith("fitted=false)")


def test_save_load_round_trip_and_damaged_files(tmp_path, fitted):
    path = tmp_path / "s.bin"
    back, data = assert_round_trip(fitted, path)
    assert data[:8] == b"MEROVA\x01\x2d"
    assert back.top_words(3, pole="negative") == fitted.top_words(3, pole="negative")
    np.testing.assert_array_equal(back.coherence(3), fitted.coherence(3))
    assert_load_refuses(path, S3.load, header_cases(data, "SemanticSignalSeparation"))
    small = S3(1, iters=3).fit([["a", "b"], ["b"], ["c"]], np.eye(3), np.eye(3))
    small.save(str(path))
    probes = [lambda m: m.top_words(2), lambda m: m.top_words(2, pole="negative"), lambda m: m.coherence(2),
              lambda m: m.components, lambda m: m.fit_history]
    check_damaged_copies(tmp_path / "d.bin", path.read_bytes(), S3.load, probes,
                         allowed=("model is not fitted yet", "inconsistent", "out of range"))


def s3_file(k=1, model_k=1, v=2, vocab=("a", "b"), docs=((0, 1), (1, 5)), importance=0, fi="axial", model=True):
    r = Record(45).u64(k).string(fi).u64(10).f64(1e-4).u64(13).u8(1)
    if model:
        rows = [[0.5] * v for _ in range(model_k)]
        r.present().u64(model_k).u32(importance)
        for _ in range(2):
            r.rows(rows)
        r.rows([[1.0] * model_k for _ in docs]).rows(rows).rows([[1.0] * model_k for _ in docs])
        r.u64(1).u64(1).f64(0.0).u8(1)
    else:
        r.absent()
    r.strings(list(vocab)).u64(len(docs))
    for d in docs:
        r.u64(len(d))
        for i in d:
            r.u32(i)
    return r


def test_hand_made_records(tmp_path):
    m = S3.load(s3_file().write(tmp_path / "ok.bin"))  # word id 5 is outside the vocabulary: dropped
    assert m.top_words(2) == [["a", "b"]] and m.coherence(2).shape == (1,)
    for kwargs in ({"v": 3}, {"k": 2}):
        m = S3.load(s3_file(**kwargs).write(tmp_path / "bad.bin"))
        for call in (lambda: m.top_words(2), lambda: m.coherence(2)):
            with pytest.raises(ValueError, match="inconsistent"):
                call()
    assert_load_refuses(tmp_path / "e.bin", S3.load, [
        (bytes(s3_file(importance=3).buf), "not a valid merova model file: ")])
    m = S3.load(s3_file(model=False).write(tmp_path / "u.bin"))
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.components
    # Settings a damaged file may hold are refused by load, as the constructor refuses them.
    assert_load_refuses(tmp_path / "s.bin", S3.load, [
        (bytes(s3_file(**kwargs).buf), "not a valid merova model file: settings: " + message)
        for kwargs, message in (({"k": 0, "model": False}, "num_topics must be >= 1"),
                                ({"fi": "radial", "model": False}, "feature_importance must be one of"))])
