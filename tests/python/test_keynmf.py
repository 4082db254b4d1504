import math
import re

import numpy as np
import pytest

from merova import NMF, Corpus, KeyNMF

from factorisation_util import Record
from model_file_util import assert_load_refuses, check_damaged_copies, header_cases
from model_checks import assert_round_trip, assert_unfitted, state_of

NOT_FITTED = re.escape("model is not fitted yet; call fit() first")


def planted(num_docs=60, topics=3, words_per_topic=8, dim=16, length=20, seed=0, spread=0.15):
    """Documents over disjoint word blocks; word and document embeddings scattered around one
    random centroid per topic."""
    rng = np.random.default_rng(seed)
    centroids = rng.normal(size=(topics, dim))
    vocab = [f"t{t}w{w}" for t in range(topics) for w in range(words_per_topic)]
    word_e = np.repeat(centroids, words_per_topic, axis=0) + spread * rng.normal(size=(len(vocab), dim))
    docs, doc_e = [], []
    for d in range(num_docs):
        t = d % topics
        docs.append([vocab[t * words_per_topic + int(i)] for i in rng.integers(0, words_per_topic, length)]
                    + [vocab[int(rng.integers(0, len(vocab)))]])
        doc_e.append(centroids[t] + spread * rng.normal(size=dim))
    return docs, np.array(doc_e), word_e, vocab


DOCS, DOC_E, WORD_E, VOCAB = planted()


def fitted(k=3, **kwargs):
    return KeyNMF(k, top_n=kwargs.pop("top_n", 10)).fit(DOCS, DOC_E, word_embeddings=WORD_E, vocabulary=VOCAB,
                                                        **kwargs)


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        ((0,), {}, ValueError, "num_topics must be >= 1, got 0"),
        ((0,), {"top_n": "x"}, ValueError, "num_topics must be >= 1, got 0"),
        ((2,), {"top_n": 0, "seed": "x"}, TypeError, "argument 'seed'"),
        ((2,), {"top_n": 0, "metric": "Cosine"}, ValueError, "top_n must be >= 1"),
        ((2,), {"metric": "Cosine"}, ValueError, 'metric must be "cosine" or "dot"'),
        ((2,), {"metric": None}, TypeError, "argument 'metric'"),
        ((2,), {"top_n": -1}, OverflowError, ""),
    ],
)
def test_constructor_checks_in_order(args, kwargs, exc, message):
    with pytest.raises(exc, match="^" + re.escape(message)):
        KeyNMF(*args, **kwargs)


def test_unfitted_surface_and_unfitted_files(tmp_path):
    m = KeyNMF(5, top_n=3, metric="dot", seed=4)
    assert m.settings == {"num_topics": 5, "top_n": 3, "metric": "dot", "seed": 4}
    assert repr(m) == "KeyNMF(num_topics=5, fitted=false)" and m.num_topics == 5 and m.seed == 4
    assert_unfitted(m, tmp_path / "never.bin")
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.keywords(0)
    with pytest.raises(AttributeError):
        m.topic_names = ["a"] * 5
    path = str(tmp_path / "u.bin")
    m.save(path)
    r = KeyNMF.load(path)
    assert repr(r) == "KeyNMF(num_topics=5, fitted=false)" and r.settings == m.settings
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        r.topic_word


def test_fit_errors_in_order():
    m = fitted()
    before = m.topic_word.copy()
    we, de = WORD_E, DOC_E
    cases = [
        ("x", {}, TypeError, "argument 'vocabulary'"),
        (VOCAB, {"convergence_tol": -1e-9}, ValueError, "convergence_tol must be finite and >= 0 (got -0.000000001)"),
        (VOCAB, {"convergence_tol": float("inf")}, ValueError, "convergence_tol must be finite and >= 0 (got inf)"),
        (VOCAB, {"data": 5}, ValueError, "fit() expects a Corpus or a list of token lists"),
        (VOCAB, {"data": []}, ValueError, "data contains no documents"),
        (["a"], {}, ValueError, "vocabulary must have at least 2 words"),
        (VOCAB, {"doc_embeddings": de[:5]}, ValueError, "doc_embeddings has 5 rows but data has 60 documents"),
        (VOCAB, {"doc_embeddings": np.where(np.arange(16) == 3, np.nan, de)}, ValueError,
         "doc_embeddings contains non-finite values (NaN or inf) at row 0, col 3"),
        (VOCAB, {"word_embeddings": we[:3]}, ValueError, "word_embeddings has 3 rows but vocabulary has 24 words"),
        (VOCAB, {"doc_embeddings": np.zeros((60, 0))}, ValueError, "doc_embeddings has zero width"),
        (VOCAB, {"word_embeddings": we[:, :4]}, ValueError,
         "doc_embeddings and word_embeddings must be rectangular with the same width"),
    ]
    for vocab, over, exc, message in cases:
        kwargs = {"data": DOCS, "doc_embeddings": de, "word_embeddings": we, "vocabulary": vocab}
        kwargs.update(over)
        with pytest.raises(exc, match="^" + re.escape(message)):
            m.fit(kwargs.pop("data"), kwargs.pop("doc_embeddings"), **kwargs)
    docs = [["a", "b"], ["b"], ["c"]]
    with pytest.raises(ValueError, match=re.escape("num_topics (4) must be <= min(num_docs, vocab) = 3 (the NNDSVD "
                                                   "initialization requires it)")):
        KeyNMF(4).fit(docs, np.ones((3, 2)), word_embeddings=np.ones((10, 2)), vocabulary=list("abcdefghij"))
    np.testing.assert_array_equal(m.topic_word, before)


def test_keywords_vocabulary_rules_and_corpus_input():
    vocab = ["a", "b", "a", "C", "d"]
    docs = [["a", "c", "b", "a"], ["zz"], ["d", "C", "d"]]
    word_e = np.array([[1.0, 0.0], [1.0, 1.0], [2.0, 0.1], [0.0, 1.0], [-1.0, 0.0]])
    doc_e = np.array([[1.0, 0.0], [1.0, 1.0], [0.0, 1.0]])
    m = KeyNMF(2, top_n=2).fit(docs, doc_e, word_embeddings=word_e, vocabulary=vocab, iters=5)
    # "a" is its last position; "c" does not match "C"; d's negative cosine is dropped.
    kw0 = m.keywords(0)
    assert [w for w, _ in kw0] == ["a", "b"] and kw0[0][1] > kw0[1][1]
    assert kw0[0][1] == pytest.approx(2.0 / math.hypot(2.0, 0.1))
    assert m.keywords(0, 1) == kw0[:1] and m.keywords(0, 0) == []
    assert m.keywords(1) == []  # no in-vocabulary token
    np.testing.assert_allclose(m.doc_topic[1], [0.5, 0.5])
    assert m.keywords(2) == [("C", 1.0)]
    assert m.vocabulary == vocab and m.topic_word.shape == (2, 5)
    assert m.topic_names == ["topic_0", "topic_1"] and m.doc_names == ["doc_0", "doc_1", "doc_2"]
    with pytest.raises(ValueError, match="^document index 3 out of range$"):
        m.keywords(3)
    # A Corpus gives its words (through its own vocabulary) and its document names.
    corpus = Corpus.from_documents(DOCS, doc_names=[f"n{i}" for i in range(60)])
    c = KeyNMF(3, top_n=10).fit(corpus, DOC_E, word_embeddings=WORD_E, vocabulary=VOCAB)
    np.testing.assert_array_equal(c.topic_word, fitted().topic_word)
    assert c.doc_names[:2] == ["n0", "n1"]


def test_tolerance_carries_and_seed_is_unused():
    m = fitted(iters=2000, convergence_tol=1e-4)
    assert m.converged and len(m.fit_history) < 2001
    first = m.fit_history
    m.fit(DOCS, DOC_E, word_embeddings=WORD_E, vocabulary=VOCAB, iters=2000)
    assert m.fit_history == first  # the tolerance of the previous fit
    assert len(fitted(iters=7).fit_history) == 8 and fitted(iters=7).converged is False
    other_seed = KeyNMF(3, top_n=10, seed=99).fit(DOCS, DOC_E, word_embeddings=WORD_E, vocabulary=VOCAB, iters=7)
    np.testing.assert_array_equal(other_seed.topic_word, fitted(iters=7).topic_word)
    assert m.fit_history[0][0] == 1 and m.reconstruction_error == m.fit_history[-1][1]


def test_planted_topics_match_their_blocks():
    m = fitted(iters=300)
    truth = np.kron(np.eye(3), np.ones(8)) / 8
    tw = m.topic_word
    cos = (truth @ tw.T) / np.linalg.norm(truth, axis=1)[:, None] / np.linalg.norm(tw, axis=1)[None, :]
    assert cos.max(axis=1).min() >= 0.9, cos
    assert m.coherence(5).shape == (3,)
    assert [len(t) for t in m.top_words(4)] == [4, 4, 4]


def test_save_load_round_trip_and_damaged_files(tmp_path):
    m = KeyNMF(3, top_n=6, metric="dot").fit(DOCS, DOC_E, word_embeddings=WORD_E, vocabulary=VOCAB, iters=20,
                                             convergence_tol=1e-9)
    path = str(tmp_path / "k.bin")
    r, _ = assert_round_trip(m, tmp_path / "k.bin")
    assert [r.keywords(d) for d in range(60)] == [m.keywords(d) for d in range(60)]
    np.testing.assert_array_equal(r.coherence(4), m.coherence(4))
    assert repr(r) == "KeyNMF(num_topics=3, fitted=true)"

    small = KeyNMF(2, top_n=3).fit(DOCS[:6], DOC_E[:6], word_embeddings=WORD_E, vocabulary=VOCAB, iters=3)
    small.save(path)
    data = open(path, "rb").read()
    assert_load_refuses(tmp_path / "bad.bin", KeyNMF.load, header_cases(data, "KeyNMF", 22, "NMF"))
    probes = [lambda x: [x.keywords(d) for d in range(6)], lambda x: x.top_words(3), lambda x: x.coherence(3),
              lambda x: x.doc_topic]
    check_damaged_copies(tmp_path / "d.bin", data, KeyNMF.load, probes,
                         allowed=("model is not fitted yet", "is outside the vocabulary"))
    other = tmp_path / "nmf.bin"
    NMF(2).fit(DOCS).save(str(other))
    with pytest.raises(ValueError, match="file was saved by model NMF but you are trying to load it as KeyNMF"):
        KeyNMF.load(str(other))


def key_file(docs=((0, 1), (2,)), vocab=("x", "y", "z"), names=("d0", "d1"), topic=None, w=None, keywords=None):
    r = Record(55).u64(2).u64(3).string("cosine").u64(200).f64(0.0).u64(13).u8(1)
    r.strings(list(vocab)).strings(list(names))
    for _ in range(2):
        r.u64(len(vocab))
        for _ in vocab:
            r.u32(1)
    r.u64(len(docs))
    for d in docs:
        r.u64(len(d))
        for i in d:
            r.u32(i)
    k, v, n = 2, len(vocab), len(names)
    for rows in [topic or [[1 / v] * v] * k, [[0.5, 0.5]] * n, topic or [[1.0] * v] * k, w or [[1.0] * k] * n]:
        r.present().rows(rows)
    r.present().f64(0.1).present().f64s([0.1]).present().u8(0).present().u64(0)
    kw = keywords if keywords is not None else [[(0, 0.5)]] * n
    r.present().u64(len(kw))
    for lst in kw:
        r.u64(len(lst))
        for p, s in lst:
            r.u32(p).f64(s)
    return r


@pytest.mark.parametrize(
    "kwargs, fragment",
    [
        ({}, None),
        ({"docs": ((0, 1),)}, "1 documents for 2 document names"),
        ({"docs": ((0, 3), (1,))}, "word id 3 is outside the vocabulary of 3 words"),
        ({"topic": [[0.5, 0.5]] * 2}, "topic rows is 2 x 2, expected 2 x 3"),
        ({"w": [[1.0, 1.0]] * 3}, "W rows is 3 x 2, expected 2 x 2"),
        ({"keywords": [[(0, 0.5)]]}, "1 keyword lists for 2 documents"),
    ],
)
def test_inconsistent_records_are_refused(tmp_path, kwargs, fragment):
    path = key_file(**kwargs).write(tmp_path / "x.bin")
    if fragment is None:
        m = KeyNMF.load(path)
        assert m.keywords(1) == [("x", 0.5)] and m.top_words(1) == [["x"], ["x"]]
        bad = KeyNMF.load(key_file(keywords=[[(0, 0.5)], [(7, 0.5)]]).write(tmp_path / "y.bin"))
        with pytest.raises(ValueError, match="keyword position 7 of document 1 is outside the vocabulary"):
            bad.keywords(1)
        return
    with pytest.raises(ValueError, match="^" + re.escape("not a valid merova model file: " + fragment)):
        KeyNMF.load(path)


def test_sigint_stops_the_solver_and_stores_nothing(ctrl_c):
    def make():
        return KeyNMF(3, top_n=10)

    def fit(m, iters):
        m.fit(DOCS, DOC_E, word_embeddings=WORD_E, vocabulary=VOCAB, iters=iters)

    m = make()
    ctrl_c(fit, m, make, probe=50)
    assert repr(m) == "KeyNMF(num_topics=3, fitted=false)"
    fit(m, 4)
    before = state_of(m)
    ctrl_c(fit, m, make, probe=50)
    assert state_of(m) == before
    assert len(m.fit_history) == 5
