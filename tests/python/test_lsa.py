import re

import numpy as np
import pytest

from merova import LSA, NMF, Corpus

from factorisation_util import Record, doc_term_matrix, planted_docs
from model_checks import assert_round_trip, assert_unfitted

DOCS = planted_docs(50, topics=4, words_per_topic=7, length=15, seed=4, noise=0.3)
NOT_FITTED = re.escape("model is not fitted yet; call fit() first")


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        ((0,), {}, ValueError, "num_topics must be >= 1, got 0"),
        ((-3,), {}, ValueError, "num_topics must be >= 1, got -3"),
        ((1,), {}, ValueError, "need at least 2 topics"),
        ((2,), {"weighting": "BM25"}, ValueError, "weighting must be 'count' or 'tfidf' (got \"bm25\")"),
        ((2,), {"weighting": 3}, TypeError, "argument 'weighting'"),
        ((2,), {"seed": -1}, OverflowError, ""),
        ((2, "tfidf"), {}, TypeError, ""),  # weighting is keyword-only
        ((1,), {"seed": "x"}, TypeError, "argument 'seed'"),
    ],
)
def test_constructor_refusals(args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        LSA(*args, **kwargs)
    assert message in str(info.value)


def test_settings_and_unfitted_surface(tmp_path):
    m = LSA(4, weighting="TF-IDF", seed=3)
    assert m.settings == {"num_topics": 4, "weighting": "tfidf", "seed": 3}
    assert list(m.settings) == ["num_topics", "weighting", "seed"]
    assert LSA(2, weighting="Count").settings["weighting"] == "count"
    assert repr(m) == "LSA(num_topics=4, fitted=false)"
    assert (m.num_topics, m.seed) == (4, 3)
    assert_unfitted(m, tmp_path / "never.bin")
    # The n checks of coherence come before the fit check.
    with pytest.raises(TypeError, match="must be a non-negative int, got a bool"):
        m.coherence(True)
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.coherence(3)


def test_fit_refusals():
    cases = [
        (5, [[f"w{i}" for i in range(20)]] * 3, "num_topics (5) must be <= min(num_docs, vocab) = 3"),
        (5, [["a", "b", "c", "d"]] * 10, "num_topics (5) must be <= min(num_docs, vocab) = 4"),
        (2, "text", "fit() expects a Corpus or a list of token lists"),
        (2, 7, "fit() expects a Corpus or a list of token lists"),
        (2, [[], []], "corpus has no words after tokenization (all documents are empty)"),
    ]
    for k, data, message in cases:
        with pytest.raises(ValueError) as info:
            LSA(k).fit(data)
        assert str(info.value) == message


@pytest.mark.parametrize("weighting", ["tfidf", "count"])
def test_matches_numpy_svd(weighting):
    k = 5
    m = LSA(k, weighting=weighting).fit(DOCS)
    x = doc_term_matrix(DOCS, m.vocabulary, tfidf=weighting == "tfidf")
    s = np.linalg.svd(x, compute_uv=False)
    # The four planted directions stand well above the noise floor and agree to 1e-6; the fifth
    # lies in the noise, where four power iterations leave a small gap.
    np.testing.assert_allclose(m.singular_values[:4], s[:4], rtol=1e-6)
    np.testing.assert_allclose(m.singular_values[4], s[4], rtol=1e-3)
    assert (np.diff(m.singular_values) <= 0).all()
    tw, dt = m.topic_word, m.doc_topic
    assert tw.shape == (k, len(m.vocabulary)) and dt.shape == (len(DOCS), k)
    np.testing.assert_allclose(tw @ tw.T, np.eye(k), atol=1e-8)
    # doc_topic = U Sigma: orthogonal columns of norm sigma, close to X V.
    np.testing.assert_allclose(dt.T @ dt, np.diag(m.singular_values ** 2), atol=1e-9 * s[0] ** 2)
    np.testing.assert_allclose(dt, x @ tw.T, atol=1e-2 * s[0])
    expected_error = np.sqrt(max((x * x).sum() - (m.singular_values ** 2).sum(), 0.0))
    assert m.reconstruction_error == pytest.approx(expected_error, rel=1e-9, abs=1e-9)
    # Sign rule: the entry of largest magnitude (lowest index among ties) of every row is >= 0.
    for row in tw:
        assert row[int(np.argmax(np.abs(row)))] >= 0
    assert m.fit_history == [] and m.converged is None and m.early_stopped is None
    assert m.topic_names == [f"topic_{i}" for i in range(k)]
    assert repr(m) == "LSA(num_topics=5, fitted=true)"


def test_full_rank_error_is_exactly_zero():
    docs = [["a", "b"], ["b", "c"], ["c", "a", "a"]]
    m = LSA(3, weighting="count").fit(docs)
    assert 0.0 <= m.reconstruction_error < 1e-6  # never NaN when s_X - s_sigma rounds below 0
    np.testing.assert_allclose(m.singular_values, np.linalg.svd(doc_term_matrix(docs, m.vocabulary, False),
                                                                compute_uv=False), rtol=1e-9)


def test_empty_document_has_zero_coordinates_and_corpus_input():
    corpus = Corpus.from_documents(DOCS[:30] + [[]])
    m = LSA(3).fit(corpus)
    assert m.vocabulary == corpus.vocabulary and m.doc_names == corpus.doc_names
    np.testing.assert_array_equal(m.doc_topic[-1], np.zeros(3))


def test_identical_for_any_threads_and_seed_matters_little():
    a = LSA(4, seed=1).fit(DOCS, num_threads=1)
    for threads in [8, 3, None, 0]:
        b = LSA(4, seed=1).fit(DOCS, num_threads=threads)
        for name in ["topic_word", "doc_topic", "singular_values"]:
            np.testing.assert_array_equal(getattr(a, name), getattr(b, name))
        assert a.reconstruction_error == b.reconstruction_error
    c = LSA(4, seed=2).fit(DOCS)
    np.testing.assert_allclose(a.singular_values, c.singular_values, rtol=1e-6)


def test_top_words_rank_by_magnitude_and_keep_signs():
    m = LSA(3).fit(DOCS)
    tw = m.topic_word
    for k in range(3):
        top = m.top_words(4, topic=k, weights=True)
        order = sorted(range(tw.shape[1]), key=lambda i: (-abs(tw[k, i]), i))[:4]
        assert top == [(m.vocabulary[i], tw[k, i]) for i in order]
    # Some component of a centred-free SVD has negative loadings among its top words.
    assert any(w < 0 for t in m.top_words(len(m.vocabulary), weights=True) for _, w in t)
    assert [len(t) for t in m.top_words(10 ** 9)] == [tw.shape[1]] * 3
    assert m.top_words(2, topic=0) == [w for w, _ in m.top_words(2, topic=0, weights=True)]
    with pytest.raises(ValueError, match="topic out of range"):
        m.top_words(3, topic=3)
    scores = m.coherence(5)
    assert scores.shape == (3,) and np.isfinite(scores).all()
    for bad, message in [(-1, "must be a non-negative int."), (2.5, "must be a non-negative int."),
                         (DOCS, "not the reference texts")]:
        with pytest.raises(TypeError, match=re.escape(message)):
            m.coherence(bad)


def test_topic_names():
    m = LSA(2)
    m.topic_names = ["a", "b"]
    m.fit(DOCS)
    assert m.topic_names == ["topic_0", "topic_1"]
    m.topic_names = ["x", "y"]
    with pytest.raises(ValueError, match=r"topic_names must have length 2 \(got 1\)"):
        m.topic_names = ["x"]
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del m.topic_names
    assert m.topic_names == ["x", "y"]


def test_save_load_round_trip(tmp_path):
    m = LSA(3, weighting="count", seed=5).fit(DOCS)
    m.topic_names = ["p", "q", "r"]
    r, _ = assert_round_trip(m, tmp_path / "lsa.bin")
    assert repr(r) == "LSA(num_topics=3, fitted=true)"
    assert r.top_words(3, weights=True) == m.top_words(3, weights=True)


def lsa_record(topic_word, doc_topic=None, corpus=True, fitted=1, k=2):
    r = Record(23).u64(k).u8(1).u64(13).u8(fitted).strings([])
    if corpus:
        r.present().corpus(["x", "y", "z"], [[0, 1], [2], [1, 1]])
    else:
        r.absent()
    r.absent()
    r.present().rows(topic_word) if topic_word is not None else r.absent()
    r.present().rows(doc_topic) if doc_topic is not None else r.absent()
    return r.absent().absent()


@pytest.mark.parametrize("k", [0, 1])
def test_too_few_topics_are_refused_at_load(tmp_path, k):
    # What the constructor refuses, a load refuses too, fitted or not.
    for topic_word in ([[0.5, 0.5, 0.0]] * max(k, 1), None):
        message = "not a valid merova model file: settings: need at least 2 topics"
        with pytest.raises(ValueError, match="^" + re.escape(message)):
            LSA.load(lsa_record(topic_word, k=k).write(tmp_path / "s.bin"))


def test_corrupted_and_inconsistent_files(tmp_path):
    nmf = str(tmp_path / "nmf.bin")
    NMF(2).fit(DOCS, iters=2).save(nmf)
    with pytest.raises(ValueError, match="file was saved by model NMF but you are trying to load it as LSA"):
        LSA.load(nmf)
    m = LSA(2).fit(DOCS)
    good = str(tmp_path / "good.bin")
    m.save(good)
    data = open(good, "rb").read()
    for cut in [3, 9, len(data) - 1]:
        p = tmp_path / f"cut{cut}.bin"
        p.write_bytes(data[:cut])
        with pytest.raises(ValueError, match="not a (valid )?merova model file"):
            LSA.load(str(p))
    cases = [
        (lsa_record([[1, 0, 0]] * 3), "topic_word has 3 rows, expected 2"),
        (lsa_record([[1, 0]] * 2), "topic_word rows hold 2 values, expected 3"),
        (lsa_record([[1, 0, 0]] * 2, corpus=False), "training corpus is missing"),
        (lsa_record([[1, 0, 0]] * 2, doc_topic=[[1, 2, 3]] * 3), "doc_topic rows hold 3 values, expected 2"),
    ]
    for i, (rec, fragment) in enumerate(cases):
        path = rec.write(tmp_path / f"bad{i}.bin")
        with pytest.raises(ValueError) as info:
            LSA.load(path)
        assert fragment in str(info.value) and f"bad{i}.bin" in str(info.value)
    # A restored fit with the optional parts absent; an unrestored one loads unfitted.
    ok = LSA.load(lsa_record([[0.6, -0.8, 0.0], [0.0, 0.0, 1.0]]).write(tmp_path / "ok.bin"))
    assert ok.doc_topic.shape == (0, 0) and ok.singular_values.shape == (0,)
    assert np.isnan(ok.reconstruction_error)
    assert ok.top_words(1, topic=0, weights=True) == [("y", -0.8)]
    assert ok.topic_names == []
    un = LSA.load(lsa_record([[1, 2, 3, 4]] * 9, corpus=False, fitted=0).write(tmp_path / "un.bin"))
    assert repr(un) == "LSA(num_topics=2, fitted=false)"
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        un.topic_word
