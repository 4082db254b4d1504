"""The BTM class: construction, fit, transform, the read surface, interrupts and borrows, model
files, and recovery of topics planted in short texts drawn from the model's own process."""

import re
import struct

import numpy as np
import pytest

import merova
from merova import BTM
from model_checks import assert_interrupt_keeps, assert_round_trip, assert_unfitted
from model_file_util import assert_load_refuses, header_cases, load_damaged_copies

NOT_FITTED = re.escape("model is not fitted yet; call fit() first")


def biterm_docs(num_docs=400, k=4, v=60, seed=0, length=(3, 9)):
    """Short texts of the biterm model's process: one global mixture theta; every document takes
    one topic from it and draws its words from that topic, so each of its biterms comes from
    one topic (both words from its distribution). Returns (docs, phi over words "w{i}", theta)."""
    rng = np.random.default_rng(seed)
    phi = rng.dirichlet([0.05] * v, size=k)
    theta = rng.dirichlet([5.0] * k)
    docs = []
    for _ in range(num_docs):
        z = rng.choice(k, p=theta)
        docs.append([f"w{w}" for w in rng.choice(v, size=rng.integers(*length), p=phi[z])])
    return docs, phi, theta


DOCS, PHI, THETA = biterm_docs(num_docs=120, k=3, v=30, seed=1)


def fit_small(k=3, iters=20, **kwargs):
    return BTM(k, iters=iters, window=4, seed=3, **kwargs).fit(DOCS, progress=False)


@pytest.fixture(scope="module")
def model():
    return fit_small()


def mean_best_cosine(model, phi):
    est = np.zeros((model.num_topics, phi.shape[1]))
    est[:, [int(w[1:]) for w in model.vocabulary]] = model.topic_word
    cos = (phi @ est.T) / np.linalg.norm(phi, axis=1)[:, None] / np.linalg.norm(est, axis=1)[None, :]
    return cos.max(axis=1).mean()


# ---- construction ---------------------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, error, message", [
    ((1,), {}, ValueError, "num_topics must be >= 2"),
    ((1,), dict(alpha=0.0), ValueError, "num_topics must be >= 2"),
    ((-1,), {}, OverflowError, ""),
    ((3,), dict(alpha=0), ValueError, "alpha must be finite and > 0 (got 0)"),
    ((3,), dict(alpha=0, beta=-1), ValueError, "alpha must be finite and > 0 (got 0)"),
    ((3,), dict(beta=float("nan")), ValueError, "beta must be finite and > 0 (got NaN)"),
    ((3,), dict(beta=-0.0), ValueError, "beta must be finite and > 0 (got -0)"),
    ((3,), dict(iters=0), ValueError, "iters must be > 0"),
    ((3,), dict(window=1), ValueError, "window must be >= 2 (biterms need word pairs)"),
    ((3,), dict(beta=None), TypeError, "argument 'beta'"),
    ((3,), dict(background=1), TypeError, "argument 'background'"),
    ((3,), dict(seed=-1), OverflowError, ""),
    ((3, 0.1), {}, TypeError, ""),
])
def test_constructor_errors(args, kwargs, error, message):
    with pytest.raises(error, match=re.escape(message) if message else None):
        BTM(*args, **kwargs)


def test_unfitted_surface(tmp_path):
    m = BTM(3)
    assert repr(m) == "BTM(num_topics=3, window=15, fitted=false)"
    assert m.settings == {"num_topics": 3, "alpha": None, "beta": 0.01, "iters": 1000, "window": 15,
                          "background": False, "seed": 13, "num_threads": 1}
    assert list(m.settings) == ["num_topics", "alpha", "beta", "iters", "window", "background", "seed", "num_threads"]
    assert m.num_topics == 3 and m.seed == 13 and m.model_family == "none"
    assert BTM(2, num_threads=0, alpha=5e-324, beta=3).settings["num_threads"] == 1
    assert_unfitted(m, tmp_path / "never.merova")
    m.topic_names = ["a", "b", "c"]
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.topic_names
    with pytest.raises(ValueError, match=re.escape("topic_names must have length 3 (got 1)")):
        m.topic_names = ["x"]
    with pytest.raises(TypeError, match="argument 'names'"):
        m.topic_names = "abc"
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del m.topic_names
    m.fit(DOCS, iters=2, progress=False)
    assert m.topic_names == ["topic_0", "topic_1", "topic_2"]
    assert repr(m) == "BTM(num_topics=3, window=15, fitted=true)" and m.settings["alpha"] is None


# ---- fit and transform ----------------------------------------------------------------------

def test_fit_results(model):
    k, v, d = 3, len(model.vocabulary), len(DOCS)
    assert model.topic_word.shape == (k, v) and model.doc_topic.shape == (d, k) and model.theta.shape == (k,)
    np.testing.assert_allclose(model.topic_word.sum(axis=1), 1.0)
    np.testing.assert_allclose(model.doc_topic.sum(axis=1), 1.0)
    assert model.theta.sum() == pytest.approx(1.0)
    # Window 4: every position pairs with up to 3 later ones.
    assert model.num_biterms == sum(sum(min(len(doc) - 1 - i, 3) for i in range(len(doc))) for doc in DOCS)
    assert model.doc_names == [f"doc_{i}" for i in range(d)]
    assert len(model.top_words(4)) == 3 and model.coherence(4).shape == (3,)
    assert model.coherence().shape == (3,)
    with pytest.raises(ValueError, match="^topic out of range$"):
        model.top_words(topic=3)
    # The same data, seed and thread count give the same model; a Corpus gives the same words.
    again = fit_small()
    np.testing.assert_array_equal(again.topic_word, model.topic_word)
    from_corpus = BTM(3, iters=20, window=4, seed=3).fit(merova.Corpus.from_documents(DOCS), progress=False)
    assert from_corpus.vocabulary == model.vocabulary
    np.testing.assert_array_equal(from_corpus.doc_topic, model.doc_topic)


@pytest.mark.parametrize("n, message", [
    (None, "coherence()'s first positional argument is `n`"),
    (True, "coherence()'s `n` (number of top words per topic) must be a non-negative int, got a bool."),
    (-1, "coherence()'s `n` (number of top words per topic) must be a non-negative int."),
])
def test_coherence_n_errors(model, n, message):
    with pytest.raises(TypeError, match="^argument 'n': " + re.escape(message)):
        model.coherence(n)


def test_fit_overrides_and_threads():
    m = BTM(3, window=4, seed=3, iters=7)
    m.fit(DOCS, iters=3, num_threads=4, progress=False)
    assert m.settings["iters"] == 7 and m.settings["num_threads"] == 1
    again = BTM(3, window=4, seed=3, num_threads=4).fit(DOCS, iters=3, progress=False)
    np.testing.assert_array_equal(m.topic_word, again.topic_word)
    serial = BTM(3, window=4, seed=3).fit(DOCS, iters=3, progress=False)
    assert not np.array_equal(serial.topic_word, again.topic_word)
    np.testing.assert_array_equal(BTM(3, window=4, seed=3).fit(DOCS, iters=3, num_threads=0, progress=False).topic_word,
                                  serial.topic_word)
    # No sweeps: the estimates of the random start.
    start = BTM(3, window=4).fit(DOCS, iters=0, progress=False)
    assert start.theta.sum() == pytest.approx(1.0)


@pytest.mark.parametrize("data, kwargs, error, message", [
    ("text", {}, ValueError, "fit() expects a Corpus or a list of token lists"),
    ([["a", 1]], {}, ValueError, "fit() expects a Corpus or a list of token lists"),
    ([["a", "b"]], {}, ValueError, "vocabulary must have at least num_topics words"),
    ([], {}, ValueError, "corpus has no words"),
    (DOCS, dict(iters=-1), OverflowError, ""),
    (DOCS, dict(iters="x"), TypeError, "argument 'iters'"),
    (DOCS, dict(progress=3), TypeError, "progress must be callable"),
])
def test_fit_errors_leave_the_model_as_it_was(model, data, kwargs, error, message):
    before = model.doc_topic
    with pytest.raises(error, match=re.escape(message) if message else None):
        model.fit(data, **kwargs)
    np.testing.assert_array_equal(model.doc_topic, before)


def test_vocabulary_of_exactly_k_words_and_no_biterms():
    m = BTM(2, iters=5).fit([["a"], [], ["b"]], progress=False)
    assert m.num_biterms == 0
    np.testing.assert_array_equal(m.theta, [0.5, 0.5])
    np.testing.assert_array_equal(m.topic_word, np.full((2, 2), 0.5))
    np.testing.assert_array_equal(m.doc_topic, np.full((3, 2), 0.5))
    with pytest.raises(ValueError, match="^vocabulary must have at least num_topics words$"):
        BTM(3).fit([["a"], ["b"]], progress=False)


def test_transform(model):
    np.testing.assert_array_equal(model.transform(DOCS), model.doc_topic)
    np.testing.assert_array_equal(model.transform(merova.Corpus.from_documents(DOCS)), model.doc_topic)
    assert model.transform([]).shape == (0, 0)
    out = model.transform([[], ["nope", "W1"], [model.vocabulary[0]]])
    np.testing.assert_array_equal(out[:2], np.full((2, 3), 1 / 3))
    w = model.vocabulary.index(model.vocabulary[0])
    one = model.theta * model.topic_word[:, w]
    np.testing.assert_allclose(out[2], one / one.sum())
    # Unknown tokens are dropped before the window counts: with window 2, [a, x, b] forms (a, b).
    m = BTM(2, window=2, iters=5).fit([["a", "b", "c"], ["c", "a", "b"]], progress=False)
    np.testing.assert_array_equal(m.transform([["a", "zzz", "b"]]), m.transform([["a", "b"]]))
    for bad in ("text", [["a", 2]], 5):
        with pytest.raises(ValueError, match=re.escape("expected a Corpus or a list of token lists (list[list[str]])")):
            model.transform(bad)


# ---- progress, interrupts, borrows ----------------------------------------------------------

def test_progress_every_sweep():
    calls = []
    BTM(3).fit(DOCS, iters=4, progress=lambda i, n, d: calls.append((i, n, d)))
    assert calls == [(1, 4, {}), (2, 4, {}), (3, 4, {}), (4, 4, {})]

    def failing(i, n, d):
        raise ValueError("ignored")
    BTM(3, iters=3).fit(DOCS, progress=failing)


@pytest.mark.parametrize("threads", [1, 3])
def test_an_interrupt_from_the_reporter_stores_nothing(model, threads):
    assert_interrupt_keeps(model, lambda **kw: model.fit(DOCS[:10], iters=50, num_threads=threads, **kw), at=3)


def test_sigint_stops_a_fit_without_a_reporter(ctrl_c):
    docs, _, _ = biterm_docs(num_docs=600, seed=3)

    def fit(m, iters):
        m.fit(docs, iters=iters, progress=False)

    m = BTM(4, num_threads=2)
    ctrl_c(fit, m, lambda: BTM(4, num_threads=2))
    assert "fitted=false" in repr(m)


# ---- model files ----------------------------------------------------------------------------

def test_save_load_round_trip(tmp_path):
    m = BTM(3, iters=5, window=4, background=True, seed=3, num_threads=2).fit(DOCS, progress=False)
    m.topic_names = ["x", "y", "z"]
    # The file keeps no thread count: the copy runs on one thread.
    back, data = assert_round_trip(m, tmp_path / "m.merova", comes_back={"settings": {**m.settings, "num_threads": 1}})
    assert data[:8] == b"MEROVA\x01\x26"
    # num_topics, then alpha absent (tag 0), beta.
    assert data[8:16] == struct.pack("<Q", 3) and data[16] == 0 and data[17:25] == struct.pack("<d", 0.01)
    np.testing.assert_array_equal(back.transform(DOCS), m.doc_topic)


def test_load_refuses_damaged_files(tmp_path, model):
    path = tmp_path / "m.merova"
    for call in (lambda: model.save(path), lambda: BTM.load(path)):
        with pytest.raises(TypeError, match="argument 'path'"):
            call()
    model.save(str(path))
    data = path.read_bytes()
    fitted_at = 8 + 8 + 1 + 8 + 8 + 8 + 1 + 8  # the fitted flag after the seven settings (alpha absent)
    assert data[fitted_at] == 1
    cases = header_cases(data, "BTM", 12, "GSDMM") + [
        (data[:8] + struct.pack("<Q", 1) + data[16:], "not a valid merova model file: num_topics is 1, below 2"),
        (data[:25] + struct.pack("<Q", 0) + data[33:], "not a valid merova model file: iters is 0"),
        (data[:fitted_at] + b"\x02" + data[fitted_at + 1:], "not a valid merova model file: invalid u8 while decoding bool"),
    ]
    assert_load_refuses(path, BTM.load, cases)
    for cut in range(8, len(data), max(1, len(data) // 97)):
        path.write_bytes(data[:cut])
        with pytest.raises(ValueError, match="^not a valid merova model file: "):
            BTM.load(str(path))
    # An unfitted record loads unfitted (its results dropped).
    path.write_bytes(data[:fitted_at] + b"\x00" + data[fitted_at + 1:])
    m = BTM.load(str(path))
    assert repr(m) == "BTM(num_topics=3, window=4, fitted=false)"
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.theta


def test_a_fitted_flag_without_topic_word_is_refused(tmp_path):
    m = BTM(2, iters=2).fit([["a", "b"], ["b", "c"]], progress=False)
    path = tmp_path / "m.merova"
    m.save(str(path))
    data = path.read_bytes()
    # The file ends with topic_word, doc_topic, theta, num_biterms; cut it at topic_word and
    # write the three after it as absent.
    tail = 1 + 8 + 2 * (8 + 3 * 8) + 1 + 8 + 2 * (8 + 2 * 8) + 1 + 8 + 2 * 8 + 1 + 8
    assert len(data) > tail
    path.write_bytes(data[:-tail] + b"\x00" * 4)
    with pytest.raises(ValueError, match="^not a valid merova model file: a fitted BTM has no topic_word$"):
        BTM.load(str(path))


def test_corrupted_files_never_crash(tmp_path):
    m = BTM(2, iters=3, window=3).fit(DOCS[:12], progress=False)
    path = tmp_path / "m.merova"
    m.save(str(path))
    probes = (lambda x: x.top_words(3), lambda x: x.coherence(3), lambda x: x.transform(DOCS[:5]),
              lambda x: x.theta, lambda x: x.doc_topic, lambda x: x.save(str(tmp_path / "c")))
    loaded = load_damaged_copies(BTM, path.read_bytes(), path, probes, ("not fitted",))
    assert 0 < loaded < 300


# ---- recovery -------------------------------------------------------------------------------

@pytest.mark.parametrize("threads", [1, 4])
def test_recovers_planted_topics(threads):
    docs, phi, _ = biterm_docs(num_docs=1500, k=4, v=60, seed=7)
    m = BTM(4, iters=60, window=15, alpha=1.0, seed=1, num_threads=threads).fit(docs, progress=False)
    assert mean_best_cosine(m, phi) >= 0.9
