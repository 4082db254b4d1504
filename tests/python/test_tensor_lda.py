"""The TensorLDA class: the experimental gate, construction, the batch fit, streaming with
partial_fit and finalize, transform, the read surface, interrupts and borrows, and model files."""

import _thread
import re
import struct
import threading

import numpy as np
import pytest

import merova
from borrow_util import check_fit_holds_the_object
from model_file_util import assert_load_refuses, header_cases, load_damaged_copies
from merova import TensorLDA
from model_checks import assert_interrupt_keeps, assert_round_trip, assert_unfitted

NOT_FITTED = re.escape("model is not fitted yet; call fit() first")
STREAMED_DOC_TOPIC = re.escape(
    "doc_topic is unavailable for a streamed (partial_fit) model; call transform(docs) to infer document topics")
STREAMED_COHERENCE = re.escape(
    "coherence is unavailable for a streamed (partial_fit) model; it needs the training documents, which "
    "streaming does not retain")
UNSEEN_TWICE_TEXT = ("each batch must be seen at least twice: one pass to build the whitening, then one or more "
                     "passes to train the factors")
UNSEEN_TWICE = re.escape(UNSEEN_TWICE_TEXT)


pytestmark = pytest.mark.usefixtures("gate_open")


def planted_docs(k=3, block=8, num_docs=240, length=40, seed=0, noise=0.05, doc_alpha=0.3):
    """Documents of the LDA process over k planted topics, topic j holding the word block
    'j_0' ... 'j_{block-1}' (a `noise` share of tokens uniform over all words)."""
    rng = np.random.default_rng(seed)
    words = [f"{j}_{i}" for j in range(k) for i in range(block)]
    docs = []
    for _ in range(num_docs):
        theta = rng.dirichlet([doc_alpha] * k)
        topics = rng.choice(k, size=length, p=theta)
        docs.append([words[t * block + rng.integers(block)] if rng.random() > noise else words[rng.integers(k * block)]
                     for t in topics])
    return docs


DOCS = planted_docs(doc_alpha=0.05)


@pytest.fixture(scope="module")
def fitted():
    merova.enable_experimental(True)
    return TensorLDA(3, n_iter_train=60, theta=3.0).fit(DOCS)


def streamed_model(docs=DOCS, batches=4, train_passes=2, **kwargs):
    m = TensorLDA(3, **kwargs)
    size = len(docs) // batches
    parts = [docs[i * size:(i + 1) * size] for i in range(batches)]
    for _ in range(1 + train_passes):
        for i, part in enumerate(parts):
            assert m.partial_fit(part, i) is None
    m.finalize()
    return m


def planted_recovery(m, k=3):
    """For each planted block, the best share of a fitted topic's mass on that block."""
    tw = m.topic_word
    vocab = m.vocabulary
    shares = []
    for j in range(k):
        cols = [i for i, w in enumerate(vocab) if w.startswith(f"{j}_")]
        shares.append(max(tw[t, cols].sum() for t in range(k)))
    return shares


# ---- the gate and construction --------------------------------------------------------------

def test_closed_gate_comes_before_the_value_checks(tmp_path):
    kept = TensorLDA(3)
    merova.enable_experimental(False)
    with pytest.raises(RuntimeError, match=r"^TensorLDA is experimental and unvalidated: .*MEROVA_EXPERIMENTAL=1"):
        TensorLDA(0)
    with pytest.raises(TypeError, match="argument 'num_topics'"):
        TensorLDA("3")
    with pytest.raises(RuntimeError, match="^TensorLDA is experimental"):
        TensorLDA.load(str(tmp_path / "missing.bin"))
    kept.fit(DOCS[:40], iters=2)  # an object made while the gate was open keeps working
    assert kept.topic_word.shape == (3, 24)


@pytest.mark.parametrize("kwargs, message", [
    (dict(num_topics=1), "num_topics must be >= 2"),
    (dict(num_topics=0, alpha_0=0.0), "num_topics must be >= 2"),
    (dict(alpha_0=0.0), "alpha_0 must be finite and > 0 (got 0)"),
    (dict(alpha_0=float("inf")), "alpha_0 must be finite and > 0 (got inf)"),
    (dict(n_iter_train=0), "n_iter_train must be > 0"),
    (dict(n_iter_test=0), "n_iter_test must be > 0"),
    (dict(learning_rate=float("nan")), "learning_rate must be finite and > 0 (got NaN)"),
    (dict(batch_size=0), "batch_size must be > 0"),
    (dict(smoothing=1.0), "smoothing must be in [0.0, 1.0)"),
    (dict(smoothing=float("nan")), "smoothing must be in [0.0, 1.0)"),
    (dict(smoothing=-0.5), "smoothing must be in [0.0, 1.0)"),
    (dict(theta=-1.0), "theta must be finite and > 0 (got -1)"),
    (dict(num_topics=5, n_eigenvec=4), "n_eigenvec must be >= num_topics"),
    (dict(pca_batch_size=0), "pca_batch_size must be > 0"),
])
def test_constructor_checks(kwargs, message):
    args = dict(num_topics=3)
    args.update(kwargs)
    with pytest.raises(ValueError, match=re.escape(message)):
        TensorLDA(**args)


@pytest.mark.parametrize("kwargs, error, name", [
    (dict(seed=-1), OverflowError, None),
    (dict(alpha_0="x"), TypeError, "alpha_0"),
    (dict(n_eigenvec=2.5), TypeError, "n_eigenvec"),
])
def test_constructor_conversions(kwargs, error, name):
    with pytest.raises(error, match=f"argument '{name}'" if name else None):
        TensorLDA(3, **kwargs)
    with pytest.raises(TypeError):
        TensorLDA(3, 1.0)  # everything after num_topics is keyword-only


def test_unfitted_surface(tmp_path):
    m = TensorLDA(5, n_eigenvec=5, smoothing=0.0)
    assert (m.seed, m.num_topics, m.model_family) == (13, 5, "none")
    assert TensorLDA(5).settings == {
        "num_topics": 5, "alpha_0": 1.0, "n_iter_train": 100, "n_iter_test": 30, "learning_rate": 0.01,
        "batch_size": 10, "smoothing": 0.01, "theta": 1.0, "n_eigenvec": None, "pca_batch_size": 128, "seed": 13}
    assert list(TensorLDA(5).settings)[-3:] == ["n_eigenvec", "pca_batch_size", "seed"]
    m.topic_names = list("abcde")  # accepted before a fit
    assert_unfitted(m, tmp_path / "never.bin")
    with pytest.raises(RuntimeError, match=re.escape("no streamed batches; call partial_fit() before finalize()")):
        m.finalize()


# ---- batch fit ------------------------------------------------------------------------------

def test_fit_result(fitted):
    m = fitted
    assert m.topic_word.shape == (3, 24) and m.doc_topic.shape == (240, 3)
    assert m.unwhitened_raw.shape == (24, 3) and (m.unwhitened_raw >= 0).all()
    np.testing.assert_allclose(m.topic_word.sum(axis=1), 1.0, atol=1e-12)
    np.testing.assert_allclose(m.doc_topic.sum(axis=1), 1.0, atol=1e-12)
    assert m.weights.sum() == pytest.approx(1.0, abs=1e-12)
    assert m.converged == m.early_stopped
    assert [e for e, _ in m.fit_history] == list(range(1, len(m.fit_history) + 1))
    assert all(isinstance(e, int) and isinstance(c, float) for e, c in m.fit_history)
    assert m.topic_names == ["topic_0", "topic_1", "topic_2"]
    assert m.doc_names[:2] == ["doc_0", "doc_1"] and m.vocabulary[:2] == DOCS[0][:2]
    assert m.model_family == "none"


def test_recovers_planted_topics(fitted):
    # Every topic keeps the mean word counts, so a recovered topic holds about 2/3 of its mass
    # on its block (1/3 for a topic that found none).
    assert min(planted_recovery(fitted)) > 0.6
    # Each topic's top words come from one block, and every block leads one topic.
    tops = fitted.top_words(4)
    assert all(len({w.split("_")[0] for w in topic}) == 1 for topic in tops)
    assert sorted(topic[0].split("_")[0] for topic in tops) == ["0", "1", "2"]


def test_same_seed_same_bits_and_iters_override():
    a = TensorLDA(3, n_iter_train=5).fit(DOCS)
    b = TensorLDA(3, n_iter_train=5).fit(DOCS)
    for name in ("topic_word", "weights", "doc_topic", "unwhitened_raw"):
        np.testing.assert_array_equal(getattr(a, name), getattr(b, name))
    three = TensorLDA(3, learning_rate=1e-300).fit(DOCS, iters=3)
    assert [e for e, _ in three.fit_history] == [1, 2, 3] and not three.converged
    none = TensorLDA(3).fit(DOCS, iters=0)
    assert none.fit_history == [] and none.converged is False
    np.testing.assert_allclose(none.topic_word.sum(axis=1), 1.0)


def test_progress_reports_each_epoch_and_the_earliest_stop():
    calls = []
    TensorLDA(3, learning_rate=1e-300).fit(DOCS, iters=50, progress=lambda *a: calls.append(a))
    assert calls == [(t, 50, {}) for t in range(1, 10)] + [(10, 10, {})]
    calls.clear()
    m = TensorLDA(3).fit(DOCS, iters=4, progress=lambda *a: calls.append(a))
    assert calls == [(t, 4, {}) for t in range(1, 5)] and len(m.fit_history) == 4


@pytest.mark.parametrize("data, settings, kwargs, error, message", [
    ("text", {}, {}, ValueError, "fit() expects a Corpus or a list of token lists"),
    ([["a"], [1]], {}, {}, ValueError, "fit() expects a Corpus or a list of token lists"),
    ([[], []], {}, {}, ValueError, "corpus has no words after tokenization (all documents are empty)"),
    ([["a", "b", "c"]] * 2, {}, {}, ValueError, "corpus must have at least num_topics=3 documents, got 2"),
    ([["a", "b"]] * 5, {}, {}, ValueError, "vocabulary must have at least num_topics words"),
    ([list("abcdefghijk")] * 20, dict(num_topics=5, n_eigenvec=12), {}, ValueError,
     "whitening rank n_eigenvec=12 cannot exceed min(num_docs, vocab_size)=11"),
    (DOCS[:5], {}, dict(progress="yes"), TypeError, "progress must be callable, a bool, or None, got str"),
    (DOCS[:5], {}, dict(iters=-1), OverflowError, "negative"),
])
def test_fit_input_errors(data, settings, kwargs, error, message):
    args = dict(num_topics=3)
    args.update(settings)
    with pytest.raises(error, match=re.escape(message)):
        TensorLDA(**args).fit(data, **kwargs)


def test_failed_fit_leaves_the_model_as_it_was(fitted):
    before = fitted.topic_word
    with pytest.raises(ValueError):
        fitted.fit([["a", "b"]] * 5)
    np.testing.assert_array_equal(fitted.topic_word, before)
    assert fitted.doc_topic.shape == (240, 3)


def test_fit_edge_corpora():
    exact = TensorLDA(3).fit([["a", "b", "c"], ["b", "c"], ["c", "a"]], iters=2)  # K = D, k = K
    assert exact.doc_topic.shape == (3, 3)
    with_empty = TensorLDA(2).fit([["a", "b"], [], ["b", "c"], ["c"]], iters=2)
    assert with_empty.doc_topic.shape == (4, 2) and with_empty.doc_names[1] == "doc_1"
    corpus = merova.Corpus.from_documents(DOCS[:50])
    assert TensorLDA(3).fit(corpus, iters=2).vocabulary == corpus.vocabulary
    smooth = TensorLDA(3, smoothing=0.2).fit(DOCS[:60], iters=3)
    assert (smooth.topic_word > 0).all()


def test_interrupts_store_nothing(fitted):
    assert_interrupt_keeps(fitted, lambda **kw: fitted.fit(DOCS, iters=50, **kw), at=2)

    m = TensorLDA(3, learning_rate=1e-6)  # the factors never come to rest
    timer = threading.Timer(0.2, _thread.interrupt_main)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            m.fit(DOCS, iters=10_000_000, progress=False)
    finally:
        timer.cancel()
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.topic_word


def test_a_running_fit_holds_the_object_for_the_streaming_calls():
    m = TensorLDA(3).fit(DOCS[:60], iters=2)
    check_fit_holds_the_object(lambda reporter: m.fit(DOCS[:60], iters=2, progress=reporter),
                               reads=[], writes=[lambda: m.partial_fit(DOCS[:5], 0), lambda: m.finalize()])


# ---- streaming ------------------------------------------------------------------------------

def test_stream_of_batches():
    m = streamed_model()
    # The streamed whitening separates two of the three planted blocks on this corpus.
    assert sorted(planted_recovery(m))[1] > 0.7
    assert m.doc_names == [] and m.vocabulary == sorted(m.vocabulary)
    assert m.topic_word.shape == (3, 24) and m.unwhitened_raw.shape == (24, 3)
    assert m.weights.sum() == pytest.approx(1.0)
    assert not hasattr(m, "doc_topic")
    with pytest.raises(AttributeError, match=STREAMED_DOC_TOPIC):
        m.doc_topic
    for texts in (None, DOCS):
        with pytest.raises(RuntimeError, match=STREAMED_COHERENCE):
            m.coherence(5, texts=texts)
    assert m.transform(DOCS[:4]).shape == (4, 3)
    assert len(m.fit_history) == 8 and m.converged == (m.fit_history[-1][1] < 1e-5)
    assert m.fit_history[-1][0] == 8 * 6  # sgd steps: 60 documents a batch in steps of 10
    assert m.topic_names == ["topic_0", "topic_1", "topic_2"]
    with pytest.raises(RuntimeError, match=re.escape(
            "model is already finalized; construct a new TensorLDA to stream again")):
        m.partial_fit(DOCS[:5], 0)
    with pytest.raises(RuntimeError, match=re.escape("no streamed batches; call partial_fit() before finalize()")):
        m.finalize()


def test_stream_vocabulary_rules():
    m = TensorLDA(2)
    with pytest.raises(ValueError, match="^vocabulary must not contain duplicate words$"):
        m.partial_fit([["a"]], 0, vocabulary=["x", "y", "x"])
    with pytest.raises(ValueError, match="^vocabulary must be non-empty$"):
        m.partial_fit([["a"]], 0, vocabulary=[])
    # A refused first call stores nothing: the next one still fixes the vocabulary.
    m.partial_fit([["b", "a"], ["c"], ["A", "b"]], -7)
    m.partial_fit([["c", "d", "a"]], -7, vocabulary=["ignored", "now"])
    m.finalize()
    assert m.vocabulary == ["A", "a", "b", "c"]  # byte order; "A" and "a" are different words
    assert m.settings["num_topics"] == 2
    given = TensorLDA(2)
    given.partial_fit([["x", "q"], ["y", "x"]], 0, vocabulary=["y", "x", "z"])
    given.partial_fit([["x", "q"], ["y", "x"]], 0)
    given.finalize()
    assert given.vocabulary == ["y", "x", "z"]
    # Tokens are matched exactly: a capitalised or unknown word is dropped.
    prior = given.weights / given.weights.sum()
    np.testing.assert_allclose(given.transform([["Y", "q"]]), [prior], rtol=1e-12)


TEN = [list("abcdefghij")] * 8


@pytest.mark.parametrize("settings, feed, last, error, message", [
    ({}, [], lambda m: m.partial_fit("text", 0), ValueError, "partial_fit() expects a Corpus or a list of token lists"),
    ({}, [], lambda m: m.partial_fit([["a"], [2]], 0), ValueError,
     "partial_fit() expects a Corpus or a list of token lists"),
    ({}, [], lambda m: m.partial_fit([], 0), ValueError, "partial_fit() got an empty batch"),
    ({}, [], lambda m: m.partial_fit([["a", "b"]], 0), ValueError, "vocabulary must have at least num_topics words"),
    (dict(n_eigenvec=10), [(TEN, 0), (TEN, 0)], lambda m: m.finalize(), RuntimeError,
     "whitening rank n_eigenvec=10 exceeds the 8 documents streamed; feed more documents or lower "
     "n_eigenvec/num_topics"),
    ({}, [(DOCS[:20], 0), (DOCS[20:40], 1), (DOCS[40:60], 2)], lambda m: m.finalize(), RuntimeError,
     UNSEEN_TWICE_TEXT),
])
def test_stream_errors(settings, feed, last, error, message):
    m = TensorLDA(3, **settings)
    for data, index in feed:
        m.partial_fit(data, index)
    with pytest.raises(error, match=re.escape(message)):
        last(m)


def test_stream_passes_and_ordering():
    with pytest.raises(ValueError, match=re.escape("whitening rank n_eigenvec=4 cannot exceed vocabulary size 3")):
        TensorLDA(2, n_eigenvec=4).partial_fit([["a", "b", "c"]], 0)
    m = TensorLDA(3)
    parts = [DOCS[:60], DOCS[60:120], DOCS[120:180]]
    for i, part in enumerate(parts):
        m.partial_fit(part, i)
    with pytest.raises(RuntimeError, match=UNSEEN_TWICE):
        m.finalize()
    for i, part in enumerate(parts):  # a failed finalize keeps the stream: feed once more
        m.partial_fit(part, i)
    m.finalize()
    assert len(m.fit_history) == 3
    # Order 0, 0, 1, 1: batch 0 trains on the whitening of batch 0 alone.
    interleaved = TensorLDA(3)
    for i in (0, 0, 1, 1):
        interleaved.partial_fit(parts[i], i)
    interleaved.finalize()
    assert [steps for steps, _ in interleaved.fit_history] == [6, 12]
    # A fit drops an open stream.
    dropped = TensorLDA(3)
    dropped.partial_fit(parts[0], 0)
    dropped.fit(DOCS[:60], iters=2)
    with pytest.raises(RuntimeError, match=re.escape("no streamed batches")):
        dropped.finalize()
    with pytest.raises(RuntimeError, match="already finalized"):
        dropped.partial_fit(parts[0], 0)


def test_stream_from_corpus_and_argument_errors():
    m = TensorLDA(3)
    m.partial_fit(merova.Corpus.from_documents(DOCS[:60]), 0)
    with pytest.raises(TypeError, match="argument 'batch_index'"):
        m.partial_fit(DOCS[:5], "0")
    with pytest.raises(TypeError, match="argument 'vocabulary'"):
        TensorLDA(3).partial_fit(DOCS[:5], 0, vocabulary="abc")
    m.partial_fit(DOCS[:60], 0)
    m.finalize()
    assert sorted(m.vocabulary) == m.vocabulary and len(m.vocabulary) == 24


# ---- transform, top words, coherence, names -------------------------------------------------

def test_transform(fitted):
    out = fitted.transform(DOCS[:5])
    assert out.shape == (5, 3) and out.dtype == np.float64
    np.testing.assert_allclose(out.sum(axis=1), 1.0, atol=1e-12)
    np.testing.assert_array_equal(out, fitted.transform(DOCS[:5], seed=13))
    assert not np.array_equal(out, fitted.transform(DOCS[:5], seed=14))
    np.testing.assert_array_equal(out, fitted.transform(merova.Corpus.from_documents(DOCS[:5])))
    assert fitted.transform([]).shape == (0, 0)
    prior = fitted.weights / fitted.weights.sum()
    np.testing.assert_allclose(fitted.transform([["unknown"], []]), [prior, prior], rtol=1e-12)
    for bad in ("text", ["a", "b"], [["a", 1]], 3):
        with pytest.raises(ValueError, match=re.escape("expected a Corpus or a list of token lists (list[list[str]])")):
            fitted.transform(bad)
    with pytest.raises(OverflowError):
        fitted.transform(DOCS[:1], seed=-1)
    with pytest.raises(TypeError, match="argument 'seed'"):
        fitted.transform(DOCS[:1], seed="x")


def test_top_words_coherence_and_names(fitted):
    assert len(fitted.top_words()) == 3 and len(fitted.top_words(100)[0]) == 24
    weighted = fitted.top_words(3, weights=True)
    assert len(weighted) == 3 and all(len(t) == 3 and isinstance(t[0], tuple) for t in weighted)
    assert weighted[1][0][1] == fitted.topic_word[1].max()
    assert fitted.top_words(3, topic=2) == fitted.top_words(3)[2]
    with pytest.raises(ValueError, match="^topic out of range$"):
        fitted.top_words(3, topic=3)
    scores = fitted.coherence(5)
    assert scores.shape == (3,) and np.isfinite(scores).all()
    with pytest.raises(TypeError, match="got a bool"):
        fitted.coherence(True)
    m = TensorLDA(3).fit(DOCS[:60], iters=2)
    m.topic_names = ["x", "y", "z"]
    assert m.topic_names == ["x", "y", "z"]
    with pytest.raises(ValueError, match=re.escape("topic_names must have length 3 (got 2)")):
        m.topic_names = ["x", "y"]
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del m.topic_names
    with pytest.raises(AttributeError):
        m.weights = None


# ---- model files ----------------------------------------------------------------------------

def encoded(values, fmt):
    import struct

    return struct.pack("<Q" + fmt * len(values), len(values), *values)


def test_save_load_round_trip(fitted, tmp_path):
    path = tmp_path / "tensor.bin"
    fitted.topic_names = ["t0", "t1", "t2"]
    loaded, data = assert_round_trip(fitted, path)
    assert data[:8] == b"MEROVA\x01\x25"
    np.testing.assert_array_equal(loaded.transform(DOCS[:4]), fitted.transform(DOCS[:4]))
    np.testing.assert_array_equal(loaded.coherence(5), fitted.coherence(5))
    with pytest.raises(RuntimeError, match="already finalized"):
        loaded.partial_fit(DOCS[:4], 0)
    fitted.topic_names = ["topic_0", "topic_1", "topic_2"]
    assert isinstance(vars(TensorLDA)["load"], classmethod)


def test_streamed_model_saves_and_loads(tmp_path):
    m = streamed_model(pca_batch_size=64)
    path = tmp_path / "streamed.bin"
    m.save(str(path))
    loaded = TensorLDA.load(str(path))
    assert loaded.vocabulary == m.vocabulary and loaded.doc_names == []
    np.testing.assert_array_equal(loaded.topic_word, m.topic_word)
    np.testing.assert_array_equal(loaded.transform(DOCS[:3]), m.transform(DOCS[:3]))
    with pytest.raises(AttributeError, match=STREAMED_DOC_TOPIC):
        loaded.doc_topic
    with pytest.raises(RuntimeError, match=STREAMED_COHERENCE):
        loaded.coherence()
    # The settings lead the body: 8 eight-byte fields, n_eigenvec (absent: one tag byte),
    # pca_batch_size (tag and value), seed, then the fitted flag at byte 90.
    data = path.read_bytes()
    assert data[73:82] == b"\x01" + (64).to_bytes(8, "little") and data[90] == 1
    path.write_bytes(data[:90] + b"\x00" + data[91:])
    unfitted = TensorLDA.load(str(path))
    assert unfitted.settings["pca_batch_size"] == 64
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        unfitted.topic_word
    unfitted.partial_fit(DOCS[:10], 0)  # a model without a fit result may stream
    path.write_bytes(data[:73] + b"\x00" + data[82:])
    assert TensorLDA.load(str(path)).settings["pca_batch_size"] == 128


def test_load_refuses_damaged_files(fitted, tmp_path):
    path = tmp_path / "tensor.bin"
    fitted.save(str(path))
    data = path.read_bytes()
    assert_load_refuses(path, TensorLDA.load, header_cases(data, "TensorLDA"))
    cuts = sorted(set(range(8, 200)) | set(range(200, len(data), max(1, len(data) // 150))))
    assert_load_refuses(path, TensorLDA.load,
                        [(data[:n], "not a valid merova model file: ") for n in cuts])
    # Arrays that disagree with K and the vocabulary are refused before an object exists.
    weights, raw = encoded(list(fitted.weights), "d"), encoded(list(fitted.unwhitened_raw.ravel()), "d")
    assert data.count(weights) == 1 and data.count(raw) == 1
    assert_load_refuses(path, TensorLDA.load, [
        (data.replace(weights, encoded(list(fitted.weights[:2]), "d")),
         "not a valid merova model file: weights has 2 entries, expected 3"),
        (data.replace(raw, encoded(list(fitted.unwhitened_raw.ravel()[:-3]), "d")),
         "not a valid merova model file: unwhitened_raw has 69 entries, expected 72"),
    ])
    probes = [lambda m: m.transform(DOCS[:3]), lambda m: m.topic_word, lambda m: m.unwhitened_raw,
              lambda m: m.top_words(3), lambda m: m.doc_topic, lambda m: m.weights, lambda m: m.coherence(3)]
    loaded = load_damaged_copies(TensorLDA, data, path, probes, ("model is not fitted yet", "streamed"))
    assert 0 < loaded < 300


# The settings lead the body as eight-byte fields from byte 8 (num_topics, alpha_0, n_iter_train,
# n_iter_test, learning_rate, batch_size, smoothing, theta); a stored value the constructor
# refuses is refused at load, in a fitted and in an unfitted file alike.
@pytest.mark.parametrize("offset, value, message", [
    (8, (1).to_bytes(8, "little"), "num_topics must be >= 2"),
    (16, struct.pack("<d", float("nan")), "alpha_0 must be finite and > 0 (got NaN)"),
    (32, (0).to_bytes(8, "little"), "n_iter_test must be > 0"),
    (40, struct.pack("<d", -0.5), "learning_rate must be finite and > 0 (got -0.5)"),
    (56, struct.pack("<d", 1.0), "smoothing must be in [0.0, 1.0)"),
    (64, struct.pack("<d", 0.0), "theta must be finite and > 0 (got 0)"),
])
def test_load_refuses_settings_the_constructor_refuses(fitted, tmp_path, offset, value, message):
    path = tmp_path / "tensor.bin"
    fitted.save(str(path))
    data = path.read_bytes()
    assert data[8:16] == (3).to_bytes(8, "little") and data[90] == 1
    bad = data[:offset] + value + data[offset + 8:]
    assert_load_refuses(path, TensorLDA.load, [
        (bad, f"not a valid merova model file: settings: {message}"),
        (bad[:90] + b"\x00" + bad[91:], f"not a valid merova model file: settings: {message}"),
    ])


def test_load_takes_a_str_path(tmp_path):
    with pytest.raises(TypeError, match="argument 'path'"):
        TensorLDA.load(3)
    with pytest.raises(OSError):
        TensorLDA.load(str(tmp_path / "missing.bin"))
