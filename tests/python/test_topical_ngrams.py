"""The TopicalNGrams class: construction, the fit with its own corpus and the sorted-input
warning, phrases, the read surface, interrupts, model files (also of unfitted objects), and
planted collocations ranked first."""

import re
import struct
import warnings

import numpy as np
import pytest

import merova
from merova import TopicalNGrams
from model_file_util import assert_load_refuses, header_cases, load_damaged_copies
from model_checks import assert_interrupt_keeps, assert_round_trip, assert_unfitted

NOT_FITTED = re.escape("model is not fitted yet; call fit() first")
SORTED = "most documents are already in sorted token order"
COLLOCATIONS = [("new", "york"), ("machine", "learning"), ("hong", "kong")]


def planted_docs(num_docs=150, length=14, seed=0, filler=60):
    """Documents of random filler words with the planted collocations inserted whole."""
    rng = np.random.default_rng(seed)
    docs = []
    for _ in range(num_docs):
        doc = []
        while len(doc) < length:
            x = rng.random()
            if x < 0.3:
                doc.extend(COLLOCATIONS[rng.integers(len(COLLOCATIONS))])
            else:
                doc.append(f"f{rng.integers(filler)}")
        docs.append(doc)
    return docs


DOCS = planted_docs(40, seed=1)


def fit_small(k=2, iters=20, **kwargs):
    return TopicalNGrams(k, seed=3).fit(DOCS, iters=iters, **{"progress": False, **kwargs})


@pytest.fixture(scope="module")
def model():
    return fit_small()


# ---- construction ---------------------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, error, message", [
    ((0,), {}, ValueError, "num_topics must be >= 1, got 0"),
    ((-3,), dict(beta="x"), ValueError, "num_topics must be >= 1, got -3"),
    ((2,), dict(beta=0), ValueError, "beta must be a finite positive number; got 0"),
    ((2,), dict(alpha_sum=-1, delta2=0), ValueError, "alpha_sum must be a finite positive number; got -1"),
    ((2,), dict(gamma=float("inf")), ValueError, "gamma must be a finite positive number; got inf"),
    ((2,), dict(delta1=float("nan")), ValueError, "delta1 must be a finite positive number; got NaN"),
    ((2,), dict(beta=None), TypeError, "argument 'beta'"),
    ((2,), dict(min_count=-1), OverflowError, ""),
    ((2, 1.0), {}, TypeError, ""),
])
def test_constructor_errors(args, kwargs, error, message):
    with pytest.raises(error, match=re.escape(message) if message else None):
        TopicalNGrams(*args, **kwargs)


def test_unfitted_surface(tmp_path):
    m = TopicalNGrams(5)
    assert repr(m) == "TopicalNGrams(num_topics=5, fitted=false)"
    assert m.settings == {"num_topics": 5, "alpha_sum": 50.0, "beta": 0.01, "gamma": 0.01, "delta1": 1.0,
                          "delta2": 1.0, "min_count": 1, "seed": 13}
    assert list(m.settings) == ["num_topics", "alpha_sum", "beta", "gamma", "delta1", "delta2", "min_count", "seed"]
    assert TopicalNGrams(2, min_count=0).settings["min_count"] == 1
    assert m.num_topics == 5 and m.seed == 13
    assert_unfitted(m, tmp_path / "unfitted.merova")
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.top_phrases()
    with pytest.raises(TypeError, match="argument 'n'"):
        m.top_phrases(None)  # argument errors come before the fitted check
    with pytest.raises(AttributeError):
        m.topic_names = ["a"] * 5


# ---- fit ------------------------------------------------------------------------------------

def test_fit_results(model):
    k, v, d = 2, len(model.vocabulary), len(DOCS)
    assert repr(model) == "TopicalNGrams(num_topics=2, fitted=true)"
    assert model.topic_word.shape == (k, v) and model.doc_topic.shape == (d, k)
    np.testing.assert_allclose(model.topic_word.sum(axis=1), 1.0)
    np.testing.assert_allclose(model.doc_topic.sum(axis=1), 1.0)
    assert [s for s, _ in model.fit_history] == list(range(1, 21))
    assert all(isinstance(x, float) and x > 0 for _, x in model.fit_history)
    assert model.converged is False and model.early_stopped is False
    assert model.topic_names == ["topic_0", "topic_1"]
    assert model.doc_names == [f"doc_{i}" for i in range(d)]
    # Vocabulary by count, highest first, ties by bytes.
    counts = {}
    for doc in DOCS:
        for t in doc:
            counts[t] = counts.get(t, 0) + 1
    assert model.vocabulary == sorted(counts, key=lambda w: (-counts[w], w.encode()))
    assert model.num_phrases >= len(model.top_phrases(10**6)) > 0
    assert len(model.top_words(3)) == 2 and model.coherence(3).shape == (2,)
    again = fit_small()
    np.testing.assert_array_equal(again.doc_topic, model.doc_topic)
    assert again.top_phrases() == model.top_phrases()
    assert TopicalNGrams(2).fit(DOCS, iters=0, progress=False).fit_history == []


def test_corpus_input_is_rebuilt():
    corpus = merova.Corpus.from_documents(DOCS)
    m = TopicalNGrams(2, seed=3).fit(corpus, iters=20, progress=False)
    ref = fit_small()
    assert m.vocabulary == ref.vocabulary
    np.testing.assert_array_equal(m.doc_topic, ref.doc_topic)
    # min_count prunes and breaks adjacency: "x a b", "a b y" keep a and b only.
    p = TopicalNGrams(1, min_count=2).fit([["x", "a", "b"], ["a", "b", "y"], ["q"]], iters=5, progress=False)
    assert p.vocabulary == ["a", "b"] and p.doc_topic.shape == (3, 1)
    np.testing.assert_array_equal(p.doc_topic[2], [1.0])


@pytest.mark.parametrize("data, kwargs, error, message", [
    ("text", {}, ValueError, "fit() expects a Corpus or a list of token lists"),
    ([["a", 1]], {}, ValueError, "fit() expects a Corpus or a list of token lists"),
    ([], {}, ValueError, "data contains no documents"),
    ([[]], {}, ValueError, "vocabulary has fewer than 2 words after min_count pruning"),
    ([["a"], ["b"]], {}, ValueError, "every document has fewer than 2 in-vocabulary tokens after pruning"),
    ([["b", "a"]], dict(iters=None), TypeError, "argument 'iters'"),
    ([["a"], ["b"]], dict(progress=5), ValueError, "every document has fewer than 2"),
    ([["b", "a"]], dict(progress=5), TypeError, "progress must be callable"),
])
def test_fit_errors_leave_the_model_as_it_was(model, data, kwargs, error, message):
    before = model.doc_topic
    with pytest.raises(error, match=re.escape(message)):
        model.fit(data, **kwargs)
    np.testing.assert_array_equal(model.doc_topic, before)


def test_sorted_input_warning(model):
    with pytest.warns(UserWarning, match=SORTED):
        TopicalNGrams(2).fit([["a", "b"], ["b", "a"], ["a", "a"]], iters=2, progress=False)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        TopicalNGrams(2).fit([["a", "b"], ["b", "a"]], iters=2, progress=False)  # 1 of 2: no warning
        before = model.top_phrases()
        with pytest.raises(UserWarning, match=SORTED):
            model.fit([["a", "b"], ["b", "c"], ["x"]], iters=2, progress=False)
    assert model.top_phrases() == before and model.vocabulary != ["a", "b", "c"]


def test_top_phrases_arguments(model):
    every = model.top_phrases(10**6)
    assert sum(p for _, p in every) == pytest.approx(1.0)
    assert model.top_phrases(0) == [] and model.top_phrases(max_len=1) == [] and model.top_phrases(topic=9) == []
    assert all(len(text.split()) <= 2 for text, _ in model.top_phrases(10**6, max_len=2))
    for k in range(2):
        assert sum(p for _, p in model.top_phrases(10**6, topic=k)) == pytest.approx(1.0)
    for bad in (dict(topic="x"), dict(max_len=-1), dict(n=1.5)):
        with pytest.raises((TypeError, OverflowError)):
            model.top_phrases(**bad)


# ---- progress, interrupts -------------------------------------------------------------------

def test_progress_and_interrupts(model):
    calls = []
    fit_small(iters=3, progress=lambda i, n, d: calls.append((i, n, d)))
    assert calls == [(1, 3, {}), (2, 3, {}), (3, 3, {})]
    before = model.top_phrases()
    assert_interrupt_keeps(model, lambda **kw: model.fit(DOCS[:5], iters=50, **kw), at=2)
    assert model.top_phrases() == before


def test_sigint_stops_a_fit_without_a_reporter(ctrl_c):
    docs = planted_docs(300, seed=4)

    def fit(m, iters):
        m.fit(docs, iters=iters, progress=False)

    m = TopicalNGrams(4)
    ctrl_c(fit, m, lambda: TopicalNGrams(4))
    assert "fitted=false" in repr(m)


# ---- model files ----------------------------------------------------------------------------

def encode_record(k, vocab, docs, statuses, topics, phrases, alpha_sum=50.0):
    """A fitted TopicalNGrams record written field by field (documents' tokens adjacent after
    their first)."""
    u64 = lambda x: struct.pack("<Q", x)
    f64 = lambda x: struct.pack("<d", x)
    seq = lambda items, enc: u64(len(items)) + b"".join(enc(i) for i in items)
    text = lambda s: u64(len(s.encode())) + s.encode()
    v, d = len(vocab), len(docs)
    out = u64(k) + f64(alpha_sum) + f64(0.01) + f64(0.01) + f64(1.0) + f64(1.0) + u64(1) + u64(13) + b"\x01"
    out += seq(vocab, text) + seq(docs, lambda doc: seq(doc, lambda w: struct.pack("<I", w)))
    out += seq([f"doc_{i}" for i in range(d)], text) + seq([1] * v, lambda x: struct.pack("<I", x)) * 2
    out += seq(docs, lambda doc: b"".join([u64(len(doc))] + [struct.pack("<I?", w, i > 0) for i, w in enumerate(doc)]))
    out += b"\x01" + seq([[1.0 / v] * v] * k, lambda row: seq(row, f64))
    out += b"\x01" + seq([[1.0 / k] * k] * d, lambda row: seq(row, f64))
    out += b"\x01" + seq(topics, lambda row: seq(row, u64))
    out += b"\x01" + seq(statuses, lambda row: seq(row, lambda x: bytes([x])))
    out += b"\x01" + seq([len(doc) for doc in docs], u64)
    out += seq(phrases, lambda p: seq(p[0], lambda w: struct.pack("<I", w)) + u64(p[1]) + u64(p[2]))
    return b"MEROVA\x01\x36" + out


def test_top_phrases_pool_by_text(tmp_path):
    vocab = ["new", "york", "machine", "learning", "big"]
    path = tmp_path / "t.merova"
    table = [([2, 3], 2, 4), ([0, 1], 0, 3), ([0, 1], 2, 1), ([4, 0, 1], 1, 2)]
    path.write_bytes(encode_record(3, vocab, [[0, 1], [2, 3, 4]], [[0, 1], [0, 1, 0]], [[0, 0], [2, 2, 1]], table))
    m = TopicalNGrams.load(str(path))
    assert m.num_phrases == 4 and m.fit_history == []
    assert m.top_phrases(max_len=2) == [("machine learning", 0.5), ("new york", 0.5)]
    assert m.top_phrases(topic=2) == [("machine learning", 0.8), ("new york", 0.2)]
    assert m.top_phrases(1, max_len=2) == [("machine learning", 0.5)]
    assert m.top_phrases() == [("machine learning", 0.4), ("new york", 0.4), ("big new york", 0.2)]
    # The checks of a loaded record: a status of 2, a phrase topic beyond K.
    for statuses, phrases, message in [([[0, 2], [0, 1, 0]], table, "a token's bigram status is 2"),
                                       ([[0, 1], [0, 1, 0]], [([0, 1], 3, 1)], "a phrase's topic 3 is out of range")]:
        path.write_bytes(encode_record(3, vocab, [[0, 1], [2, 3, 4]], statuses, [[0, 0], [2, 2, 1]], phrases))
        with pytest.raises(ValueError, match="^not a valid merova model file: " + re.escape(message)):
            TopicalNGrams.load(str(path))


def test_save_load_round_trip(tmp_path, model):
    path = tmp_path / "m.merova"
    # The stop record lives in memory only.
    back, data = assert_round_trip(model, path, comes_back={"converged": False})
    assert data[:8] == b"MEROVA\x01\x36"
    assert back.top_phrases(50) == model.top_phrases(50) and back.top_words(5) == model.top_words(5)
    np.testing.assert_array_equal(back.coherence(5), model.coherence(5))
    # An unfitted object saves and loads unfitted, settings kept.
    fresh = TopicalNGrams(4, beta=0.5, min_count=3, seed=9)
    fresh.save(str(path))
    loaded = TopicalNGrams.load(str(path))
    assert repr(loaded) == "TopicalNGrams(num_topics=4, fitted=false)" and loaded.settings == fresh.settings
    # A fitted flag without topic_word is refused.
    raw = path.read_bytes()
    flag = 8 + 8 * 8
    assert raw[flag] == 0
    path.write_bytes(raw[:flag] + b"\x01" + raw[flag + 1:])
    with pytest.raises(ValueError, match="^not a valid merova model file: a fitted TopicalNGrams has no topic_word$"):
        TopicalNGrams.load(str(path))


def test_damaged_files(tmp_path):
    m = TopicalNGrams(2, seed=1).fit(DOCS[:6], iters=3, progress=False)
    path = tmp_path / "m.merova"
    m.save(str(path))
    data = path.read_bytes()
    assert_load_refuses(path, TopicalNGrams.load, header_cases(data, "TopicalNGrams"))
    for cut in range(8, len(data), max(1, len(data) // 97)):
        path.write_bytes(data[:cut])
        with pytest.raises(ValueError, match="^not a valid merova model file: "):
            TopicalNGrams.load(str(path))
    probes = (lambda x: x.top_phrases(), lambda x: x.top_words(3), lambda x: x.coherence(3), lambda x: x.doc_topic,
              lambda x: x.save(str(tmp_path / "c")))
    loaded = load_damaged_copies(TopicalNGrams, data, path, probes, ("not fitted",))
    assert 0 < loaded < 300


# ---- recovery -------------------------------------------------------------------------------

def test_planted_collocations_rank_first():
    m = TopicalNGrams(3, seed=5).fit(planted_docs(200, seed=2), iters=150, progress=False)
    top = [text for text, _ in m.top_phrases(3)]
    assert sorted(top) == sorted(" ".join(c) for c in COLLOCATIONS)
