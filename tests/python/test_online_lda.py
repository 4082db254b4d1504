"""The OnlineLDA class: construction, fit passes and the tolerance stop, partial_fit, transform,
the read surface, interrupts, model files, and recovery of planted topics."""

import itertools
import math
import re
import struct

import numpy as np
import pytest

import merova
from merova import OnlineLDA
from model_file_util import assert_load_refuses, header_cases, load_damaged_copies
from model_checks import assert_round_trip, assert_unfitted, differing, surface_of

NOT_FITTED = re.escape("model is not fitted yet; call fit() first")
PARTIAL_UNFITTED = re.escape(
    "partial_fit requires a fitted model: call fit() on an initial batch first to establish the vocabulary, then "
    "stream further minibatches with partial_fit()")
BAD_DATA = re.escape("expected a Corpus or a list of token lists (list[list[str]])")


def lda_corpus(k=4, v=60, d=400, length=60, alpha=0.2, eta=0.05, seed=3):
    """Documents drawn from an LDA process (Dirichlet topic proportions per document, one
    Dirichlet word distribution per topic), with the planted K x V topics."""
    rng = np.random.default_rng(seed)
    phi = rng.dirichlet(np.full(v, eta), size=k)
    docs = []
    for _ in range(d):
        theta = rng.dirichlet(np.full(k, alpha))
        z = rng.choice(k, size=length, p=theta)
        docs.append([f"w{rng.choice(v, p=phi[t])}" for t in z])
    return docs, phi


DOCS, _ = lda_corpus(k=3, v=30, d=40, length=20, seed=1)


def fit_small(iters=3, **kwargs):
    return OnlineLDA(3, batch_size=16, **kwargs).fit(DOCS, iters=iters, progress=False)


@pytest.fixture(scope="module")
def model():
    return fit_small()


# ---- construction ---------------------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, error, message", [
    ((0,), dict(beta=-1.0), ValueError, "num_topics must be >= 1, got 0"),
    ((-3,), {}, ValueError, "num_topics must be >= 1, got -3"),
    ((2,), dict(beta=0.0, kappa=2.0), ValueError, "beta must be > 0"),
    ((2,), dict(alpha_sum=-1.0, beta=-1.0), ValueError, "beta must be > 0"),
    ((2,), dict(beta=math.inf), ValueError, "beta must be > 0"),
    ((2,), dict(beta=math.nan), ValueError, "beta must be > 0"),
    ((2,), dict(alpha_sum=0.0), ValueError, "alpha_sum must be a positive, finite number"),
    ((2,), dict(alpha_sum=math.inf, tau=-1.0), ValueError, "alpha_sum must be a positive, finite number"),
    ((2,), dict(tau=-1e-300), ValueError, "tau must be finite and >= 0"),
    ((2,), dict(tau=math.nan), ValueError, "tau must be finite and >= 0"),
    ((2,), dict(kappa=0.5), ValueError, "kappa must be in (0.5, 1.0]"),
    ((2,), dict(kappa=1.0 + 1e-12), ValueError, "kappa must be in (0.5, 1.0]"),
    ((2,), dict(batch_size=0, inner_iters=0), ValueError, "batch_size must be >= 1"),
    ((2,), dict(inner_iters=0), ValueError, "inner_iters must be >= 1"),
    ((2,), dict(total_docs=0.5), ValueError, "total_docs must be finite and >= 1"),
    ((2,), dict(total_docs=math.inf), ValueError, "total_docs must be finite and >= 1"),
    ((2,), dict(batch_size=-1), OverflowError, "can't convert negative int to unsigned"),
    ((2,), dict(beta=None), TypeError, "argument 'beta'"),
    ((2,), dict(seed="1"), TypeError, "argument 'seed'"),
    ((2, 0.1), {}, TypeError, "OnlineLDA() takes 1 positional argument but 2 were given"),
])
def test_constructor_checks_in_order(args, kwargs, error, message):
    with pytest.raises(error, match=re.escape(message)):
        OnlineLDA(*args, **kwargs)


@pytest.mark.parametrize("kwargs", [dict(tau=0.0), dict(tau=-0.0), dict(kappa=1.0), dict(total_docs=1.0),
                                    dict(mean_change_tol=-5.0), dict(alpha_sum=None, total_docs=None)])
def test_constructor_accepts_the_boundaries(kwargs):
    OnlineLDA(2, **kwargs)


def test_unfitted_surface(tmp_path):
    m = OnlineLDA(5)
    assert repr(m) == "OnlineLDA(num_topics=5, fitted=false)"
    assert m.num_topics == 5 and m.beta == 0.01 and m.seed == 13 and m.theta_draws is None
    assert m.settings == {"num_topics": 5, "alpha_sum": None, "beta": 0.01, "tau": 1.0, "kappa": 0.7,
                          "batch_size": 256, "inner_iters": 100, "mean_change_tol": 1e-3, "total_docs": None,
                          "seed": 13}
    assert list(m.settings) == ["num_topics", "alpha_sum", "beta", "tau", "kappa", "batch_size", "inner_iters",
                                "mean_change_tol", "total_docs", "seed"]
    assert_unfitted(m, tmp_path / "never.mrv")
    with pytest.raises(RuntimeError, match=PARTIAL_UNFITTED):
        m.partial_fit(DOCS)


def test_topic_names_setter():
    m = OnlineLDA(3)
    m.topic_names = ["a", "b", "c"]  # stored before a fit, but not readable
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.topic_names
    with pytest.raises(ValueError, match=re.escape("topic_names must have length 3 (got 4)")):
        m.topic_names = ["a", "b", "c", "d"]
    with pytest.raises(TypeError, match="argument 'names'"):
        m.topic_names = "abc"
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del m.topic_names
    m.fit(DOCS, iters=1, progress=False)
    assert m.topic_names == ["topic_0", "topic_1", "topic_2"]
    m.topic_names = ["x", "y", "z"]
    assert m.topic_names == ["x", "y", "z"]


# ---- fit ------------------------------------------------------------------------------------

def test_fitted_surface(model):
    assert repr(model) == "OnlineLDA(num_topics=3, fitted=true)"
    v = len(model.vocabulary)
    assert model.topic_word.shape == (3, v)
    np.testing.assert_allclose(model.topic_word.sum(axis=1), 1.0)
    assert model.doc_topic.shape == (len(DOCS), 3)
    np.testing.assert_allclose(model.doc_topic.sum(axis=1), 1.0)
    assert model.doc_lengths == [20] * len(DOCS)
    assert model.doc_names == [f"doc_{i}" for i in range(len(DOCS))]
    np.testing.assert_array_equal(model.alpha, [1.0, 1.0, 1.0])
    assert [p for p, _ in model.fit_history] == [1, 2, 3]
    assert all(isinstance(e, float) and math.isfinite(e) for _, e in model.fit_history)
    assert model.converged is False and model.early_stopped is False
    assert model.vocabulary == list(dict.fromkeys(w for d in DOCS for w in d))
    assert model.topic_word is not model.topic_word  # copies


@pytest.mark.parametrize("batch_size, passes, updates", [(16, 3, 3 * 3), (7, 2, 2 * 6), (40, 4, 4), (500, 2, 2)])
def test_updates_per_pass_are_ceil_of_d_over_batch_size(batch_size, passes, updates):
    m = OnlineLDA(3, batch_size=batch_size).fit(DOCS, iters=passes, progress=False)
    assert m.updates == updates and len(m.fit_history) == passes


def test_zero_passes_keep_the_random_start():
    m = OnlineLDA(3, alpha_sum=1.5).fit(DOCS, iters=0, progress=False)
    assert m.updates == 0 and m.fit_history == [] and m.converged is False
    np.testing.assert_array_equal(m.alpha, [0.5, 0.5, 0.5])
    assert m.doc_topic.shape == (len(DOCS), 3)


def test_same_seed_same_fit_and_another_seed_another():
    a, b, c = fit_small(), fit_small(), fit_small(seed=14)
    np.testing.assert_array_equal(a.topic_word, b.topic_word)
    np.testing.assert_array_equal(a.doc_topic, b.doc_topic)
    assert a.fit_history == b.fit_history
    assert not np.array_equal(a.topic_word, c.topic_word)


def test_tolerance_stop_after_pass_two_closes_the_report():
    calls = []
    m = OnlineLDA(3, batch_size=16).fit(DOCS, iters=30, convergence_tol=1.0,
                                        progress=lambda i, n, metrics: calls.append((i, n, dict(metrics))))
    assert m.converged is True and m.early_stopped is True
    assert [p for p, _ in m.fit_history] == [1, 2]
    assert [(i, n) for i, n, _ in calls] == [(1, 30), (2, 2)]
    assert [c[2]["ll"] for c in calls] == [e for _, e in m.fit_history]
    # Without a tolerance every pass runs and is reported against the requested total.
    calls.clear()
    m.fit(DOCS, iters=3, progress=lambda i, n, metrics: calls.append((i, n)))
    assert calls == [(1, 3), (2, 3), (3, 3)] and m.converged is False


@pytest.mark.parametrize("data, kwargs, error, message", [
    (DOCS, dict(convergence_tol=-1.0), ValueError, "convergence_tol must be finite and >= 0 (got -1)"),
    (DOCS, dict(convergence_tol=math.nan), ValueError, "convergence_tol must be finite and >= 0 (got NaN)"),
    (DOCS, dict(convergence_tol=math.inf), ValueError, "convergence_tol must be finite and >= 0 (got inf)"),
    ("not docs", {}, ValueError, "fit() expects a Corpus or a list of token lists"),
    ([["a", 1]], {}, ValueError, "fit() expects a Corpus or a list of token lists"),
    ([], {}, ValueError, "corpus has no words after tokenization (all documents are empty)"),
    (DOCS, dict(progress=3), TypeError, "progress must be callable, a bool, or None, got int"),
    (DOCS, dict(iters=-1), OverflowError, "can't convert negative int to unsigned"),
])
def test_fit_errors_leave_the_model_as_it_was(model, data, kwargs, error, message):
    before = model.topic_word
    with pytest.raises(error, match=re.escape(message)):
        model.fit(data, **kwargs)
    np.testing.assert_array_equal(model.topic_word, before)


def test_fit_accepts_a_corpus_and_negative_zero_tolerance():
    corpus = merova.Corpus.from_documents(DOCS)
    m = OnlineLDA(3, batch_size=16, seed=2).fit(corpus, iters=2, convergence_tol=-0.0, progress=False)
    assert m.vocabulary == corpus.vocabulary


# ---- partial_fit and transform ---------------------------------------------------------------

def test_partial_fit_moves_lambda_and_keeps_the_training_rows():
    m = fit_small()
    doc_topic, lengths, names, alpha = m.doc_topic, m.doc_lengths, m.doc_names, m.alpha
    history, topic_word, updates = m.fit_history, m.topic_word, m.updates
    batch = [DOCS[0] + ["unknown"], ["W0", "nothing"], DOCS[3]]
    theta = m.partial_fit(batch)
    assert theta.shape == (3, 3)
    np.testing.assert_allclose(theta.sum(axis=1), 1.0)
    np.testing.assert_array_equal(theta[1], alpha / alpha.sum())  # no token known (lookup is exact)
    assert m.updates == updates + 1
    assert not np.array_equal(m.topic_word, topic_word)
    np.testing.assert_array_equal(m.doc_topic, doc_topic)
    assert m.doc_lengths == lengths and m.doc_names == names and m.fit_history == history
    np.testing.assert_array_equal(m.alpha, alpha)
    m.partial_fit(merova.Corpus.from_documents([DOCS[5]]))
    assert m.updates == updates + 2


@pytest.mark.parametrize("data, error, message", [
    ("text", ValueError, BAD_DATA),
    ([["a", 2]], ValueError, BAD_DATA),
    (3, ValueError, BAD_DATA),
    ([], ValueError, re.escape("partial_fit received no documents")),
])
def test_partial_fit_errors_change_nothing(data, error, message):
    m = fit_small()
    before, updates = m.topic_word, m.updates
    with pytest.raises(error, match=message):
        m.partial_fit(data)
    np.testing.assert_array_equal(m.topic_word, before)
    assert m.updates == updates


def test_transform_shapes_and_lookup(model):
    k = model.num_topics
    assert model.transform([]).shape == (0, k)
    rows = model.transform(DOCS[:4] + [[], ["W0"]])
    assert rows.shape == (6, k)
    np.testing.assert_allclose(rows.sum(axis=1), 1.0)
    np.testing.assert_array_equal(rows[:4], model.doc_topic[:4])  # the final E-step of the fit
    np.testing.assert_array_equal(rows[4], rows[5])  # "W0" is not "w0"
    # A Corpus of another vocabulary is matched through its words, not its ids.
    other = merova.Corpus.from_documents([["zzz"] + DOCS[1], DOCS[2]])
    np.testing.assert_array_equal(model.transform(other), model.transform([DOCS[1], DOCS[2]]))
    with pytest.raises(ValueError, match=BAD_DATA):
        model.transform("text")
    before = model.topic_word
    model.transform(DOCS)
    np.testing.assert_array_equal(model.topic_word, before)


# ---- top words and coherence ---------------------------------------------------------------

def test_top_words_and_coherence(model):
    v = len(model.vocabulary)
    top = model.top_words(3)
    assert len(top) == 3 and all(len(t) == 3 for t in top)
    pairs = model.top_words(2, topic=1, weights=True)
    order = np.argsort(-model.topic_word[1], kind="stable")[:2]
    assert pairs == [(model.vocabulary[i], model.topic_word[1, i]) for i in order]
    assert all(len(t) == v for t in model.top_words(1_000_000))
    with pytest.raises(ValueError, match="topic out of range"):
        model.top_words(3, topic=3)
    scores = model.coherence(5)
    assert scores.shape == (3,) and np.all(np.isfinite(scores))
    for n, message in [(True, "must be a non-negative int, got a bool."), (-1, "must be a non-negative int."),
                       (2.5, "must be a non-negative int."), (DOCS, "not the reference texts")]:
        with pytest.raises(TypeError, match=re.escape(message)):
            model.coherence(n)
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        OnlineLDA(2).coherence(5)


# ---- model files ----------------------------------------------------------------------------

def test_save_load_is_exact_and_partial_fit_continues_the_schedule(tmp_path):
    m = OnlineLDA(3, alpha_sum=0.9, total_docs=100.0, batch_size=16, seed=4).fit(DOCS, iters=3, progress=False)
    m.topic_names = ["a", "b", "c"]
    path = tmp_path / "online.mrv"
    loaded, data = assert_round_trip(m, path)
    assert data[:6] == b"MEROVA" and data[6] == 1 and data[7] == 44
    assert struct.unpack("<Q", data[8:16]) == (3,) and data[16] == 1  # num_topics, then alpha_sum present
    np.testing.assert_array_equal(loaded.transform(DOCS[:5]), m.transform(DOCS[:5]))
    np.testing.assert_array_equal(loaded.partial_fit(DOCS[:8]), m.partial_fit(DOCS[:8]))
    assert loaded.updates == m.updates
    np.testing.assert_array_equal(loaded.topic_word, m.topic_word)


def test_optional_settings_are_stored_absent(tmp_path):
    path = tmp_path / "m.mrv"
    fit_small(iters=1).save(str(path))
    data = path.read_bytes()
    assert data[16] == 0  # alpha_sum absent
    loaded = OnlineLDA.load(str(path))
    assert loaded.settings["alpha_sum"] is None and loaded.settings["total_docs"] is None


def test_save_takes_the_path_as_a_str():
    with pytest.raises(TypeError, match="argument 'path'"):
        OnlineLDA(2).save(3)  # before the fitted check


def test_damaged_files_are_refused(tmp_path, model):
    path = tmp_path / "m.mrv"
    model.save(str(path))
    data = path.read_bytes()
    assert_load_refuses(tmp_path / "bad.mrv", OnlineLDA.load, header_cases(data, "OnlineLDA"))
    # A flag byte of another value is a decoding error; extra bytes after the record are ignored.
    flag = 8 + 8 + 1 + 8 * 3 + 8 * 2 + 8 + 1 + 8  # the fields before `fitted`
    bad = bytearray(data)
    bad[flag] = 7
    path.write_bytes(bytes(bad))
    with pytest.raises(ValueError, match="not a valid merova model file"):
        OnlineLDA.load(str(path))
    path.write_bytes(data + b"tail")
    assert differing(surface_of(model), surface_of(OnlineLDA.load(str(path)))) == []
    bad[flag] = 0  # unfitted: the stored fitted state is dropped
    path.write_bytes(bytes(bad))
    unfitted = OnlineLDA.load(str(path))
    assert repr(unfitted) == "OnlineLDA(num_topics=3, fitted=false)"
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        unfitted.topic_word
    probes = [lambda m: m.topic_word, lambda m: m.top_words(3), lambda m: m.transform(DOCS[:3]),
              lambda m: m.partial_fit(DOCS[:3]), lambda m: m.coherence(3), lambda m: m.doc_topic,
              lambda m: (m.doc_lengths, m.fit_history, m.topic_names, m.settings, repr(m))]
    allowed = ("model is not fitted yet", "partial_fit requires a fitted model")
    assert load_damaged_copies(OnlineLDA, data, tmp_path / "d.mrv", probes, allowed, trials=200) > 0


# The settings in a file of OnlineLDA(3, batch_size=16) (alpha_sum left out): beta at 17, tau at
# 25, kappa at 33, batch_size at 41, inner_iters at 49, total_docs' absence flag at 65 (given a
# value there, the rest of the file follows it).
@pytest.mark.parametrize("offset, replaced, raw, message", [
    (17, 8, struct.pack("<d", 0.0), "beta must be > 0"),
    (25, 8, struct.pack("<d", -1.0), "tau must be finite and >= 0"),
    (33, 8, struct.pack("<d", 0.5), "kappa must be in (0.5, 1.0]"),
    (41, 8, struct.pack("<Q", 0), "batch_size must be >= 1"),
    (49, 8, struct.pack("<Q", 0), "inner_iters must be >= 1"),
    (65, 1, b"\x01" + struct.pack("<d", 0.5), "total_docs must be finite and >= 1"),
])
def test_load_refuses_settings_the_constructor_refuses(tmp_path, model, offset, replaced, raw, message):
    path = tmp_path / "m.mrv"
    model.save(str(path))
    data = path.read_bytes()
    path.write_bytes(data[:offset] + raw + data[offset + replaced:])
    with pytest.raises(ValueError, match=re.escape("not a valid merova model file: settings: " + message)):
        OnlineLDA.load(str(path))
    path.write_bytes(data)
    assert OnlineLDA.load(str(path)).settings == model.settings


def test_another_kind_is_refused(tmp_path):
    path = tmp_path / "lda.mrv"
    merova.LDA(2, seed=1).fit(DOCS, iters=2, progress=False).save(str(path))
    with pytest.raises(ValueError, match="file was saved by model LDA but you are trying to load it as OnlineLDA"):
        OnlineLDA.load(str(path))


# ---- recovery -------------------------------------------------------------------------------

def test_recovers_planted_topics():
    k, v = 4, 60
    docs, phi = lda_corpus(k=k, v=v, d=400, length=60, seed=3)
    m = OnlineLDA(k, alpha_sum=0.8, batch_size=50).fit(docs, iters=15, progress=False)
    full = np.zeros((k, v))
    full[:, [int(w[1:]) for w in m.vocabulary]] = m.topic_word
    a = phi / np.linalg.norm(phi, axis=1, keepdims=True)
    b = full / np.linalg.norm(full, axis=1, keepdims=True)
    cos = a @ b.T
    best = max(itertools.permutations(range(k)), key=lambda p: sum(cos[i, p[i]] for i in range(k)))
    assert min(cos[i, best[i]] for i in range(k)) > 0.98
    assert all(b > a for (_, a), (_, b) in zip(m.fit_history, m.fit_history[1:]))  # the ELBO climbs
