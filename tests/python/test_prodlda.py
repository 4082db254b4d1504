"""The ProdLDA family (ProdLDA, CombinedTM, ZeroShotTM): construction, fits and their errors,
the epoch loop's edges, progress, interrupts and borrows, the shared read side, transforms,
planted-topic recovery, and model files 17, 24 and 25."""

import math
import os
import re
import struct
import warnings

import numpy as np
import pytest

import merova
from merova import CombinedTM, ProdLDA, ZeroShotTM
from model_file_util import InPlaceFile, assert_load_refuses, header_cases, load_damaged_copies
from model_checks import assert_round_trip, assert_unfitted

NOT_FITTED = re.escape("model is not fitted yet; call fit() first")
CLASSES = [ProdLDA, CombinedTM, ZeroShotTM]
EMBEDDING_CLASSES = [CombinedTM, ZeroShotTM]
HINT = (" (this equals the vocabulary size -- did you pass WORD embeddings? CombinedTM and ZeroShotTM take "
        "document/sentence embeddings, one row per document, not the word embeddings ETM/EmbeddingLDA use)")


def planted(num_docs, num_topics, vocab_size, length, alpha, seed):
    """An LDA-process corpus: topic k is uniform over its own block of vocab_size / K words,
    document proportions are Dirichlet(alpha) draws, each token a topic then a word."""
    rng = np.random.default_rng(seed)
    block = vocab_size // num_topics
    phi = np.zeros((num_topics, vocab_size))
    for t in range(num_topics):
        phi[t, t * block:(t + 1) * block] = 1.0 / block
    theta = rng.dirichlet([alpha] * num_topics, size=num_docs)
    vocab = [f"w{i}" for i in range(vocab_size)]
    docs = []
    for d in range(num_docs):
        words = np.repeat(np.arange(vocab_size), rng.multinomial(length, theta[d] @ phi))
        rng.shuffle(words)
        docs.append([vocab[w] for w in words])
    return docs, vocab, phi, theta


def embeddings_of(theta, width=5, seed=3):
    """Document embeddings that carry each document's proportions, as a sentence encoder's would."""
    rng = np.random.default_rng(seed)
    return theta @ rng.normal(size=(theta.shape[1], width)) + 0.05 * rng.normal(size=(theta.shape[0], width))


def topic_cosines(phi, model, vocab):
    """Cosines of every planted topic (rows) with every learned one, over the planted vocabulary."""
    full = np.zeros((model.num_topics, len(vocab)))
    learned = model.topic_word
    index = {w: i for i, w in enumerate(vocab)}
    for j, w in enumerate(model.vocabulary):
        full[:, index[w]] = learned[:, j]
    a = phi / np.linalg.norm(phi, axis=1, keepdims=True)
    b = full / np.linalg.norm(full, axis=1, keepdims=True)
    return a @ b.T


def best_match(phi, model, vocab):
    """For every planted topic, the best cosine with a learned topic."""
    return topic_cosines(phi, model, vocab).max(axis=1)


DOCS, VOCAB, PHI, THETA = planted(40, 3, 15, 20, 0.2, seed=0)
EMB = embeddings_of(THETA)
SMALL = dict(hidden_size=8, batch_size=16, lr=0.01)


def make(cls, num_topics=3, **kwargs):
    return cls(num_topics, **{**SMALL, **kwargs})


def fit(model, docs=DOCS, emb=None, **kwargs):
    """Fits ProdLDA without a reporter, the embedding classes with the rows of `emb` (EMB)."""
    kwargs.setdefault("iters", 5)
    if isinstance(model, ProdLDA):
        kwargs.setdefault("progress", False)
        return model.fit(docs, **kwargs)
    return model.fit(docs, EMB[:len(docs)] if emb is None else emb, **kwargs)


def transform(model, docs, emb=None):
    if isinstance(model, ProdLDA):
        return model.transform(docs)
    return model.transform(docs, EMB[:len(docs)] if emb is None else emb)


@pytest.fixture(scope="module", params=CLASSES, ids=lambda c: c.__name__)
def fitted(request):
    return fit(make(request.param), iters=8)


def snapshot(model):
    return (model.doc_topic, model.topic_word, model.bound_history, model.topic_names, model.vocabulary)


def assert_unchanged(model, before):
    after = snapshot(model)
    np.testing.assert_array_equal(after[0], before[0])
    np.testing.assert_array_equal(after[1], before[1])
    assert after[2:] == before[2:]


# ---- construction ---------------------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, error, message", [
    ((0,), {}, ValueError, "num_topics must be >= 1, got 0"),
    ((-3,), {"alpha": "x"}, ValueError, "num_topics must be >= 1, got -3"),
    ((1,), {}, ValueError, "need at least 2 topics"),
    ((1,), {"alpha": 0.0}, ValueError, "need at least 2 topics"),
    ((2,), {"convergence_tol": -1.0}, ValueError, "convergence_tol must be finite and >= 0 (got -1)"),
    ((2,), {"convergence_tol": math.nan}, ValueError, "convergence_tol must be finite and >= 0 (got NaN)"),
    ((2,), {"alpha": 0.0}, ValueError, "alpha must be > 0"),
    ((2,), {"alpha": math.inf}, ValueError, "alpha must be > 0"),
    ((2,), {"alpha": math.nan}, ValueError, "alpha must be > 0"),
    ((2,), {"dropout": 1.0}, ValueError, "dropout must be in [0, 1)"),
    ((2,), {"dropout": -0.1}, ValueError, "dropout must be in [0, 1)"),
    ((2,), {"lr": 0.0}, ValueError, "lr must be finite and > 0 (got 0)"),
    ((2,), {"lr": 1e-20, "hidden_size": 0}, ValueError, "hidden_size must be >= 1"),
    ((2,), {"batch_size": 0}, ValueError, "batch_size must be >= 1"),
    ((2,), {"prior": "Dirichlet"}, ValueError,
     'prior must be "laplace", "dirichlet", or "stick_breaking", got "Dirichlet"'),
    ((2,), {"contrastive": True, "contrastive_weight": -1.0}, ValueError,
     "contrastive_weight must be >= 0 and finite"),
    ((2,), {"contrastive": True, "contrastive_temp": 0.0}, ValueError, "contrastive_temp must be > 0 and finite"),
    ((2,), {"prior": None}, TypeError, "argument 'prior'"),
    ((2,), {"alpha": None}, TypeError, "argument 'alpha'"),
    ((2,), {"hidden_size": -1}, OverflowError, None),
    ((2, 3), {}, TypeError, "takes 1 positional argument"),
    ((), {}, TypeError, "missing 1 required positional argument: 'num_topics'"),
    ((2,), {"topics": 3}, TypeError, "unexpected keyword argument 'topics'"),
])
@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_constructor_checks_in_order(cls, args, kwargs, error, message):
    with pytest.raises(error, match=message and re.escape(message)):
        cls(*args, **kwargs)


@pytest.mark.parametrize("cls, messages", [
    (ProdLDA, ["convergence_tol must be finite and >= 0 (got -1)"] * 2),  # the tolerance is checked first
    (CombinedTM, ["alpha must be > 0", "need at least 2 topics"]),
    (ZeroShotTM, ["alpha must be > 0", "need at least 2 topics"]),
])
def test_tolerance_is_checked_first_only_by_prodlda(cls, messages):
    with pytest.raises(ValueError, match=re.escape(messages[0])):
        cls(2, alpha=0.0, convergence_tol=-1.0)
    with pytest.raises(ValueError, match=re.escape(messages[1])):
        cls(1, convergence_tol=-1.0)


def test_accepted_edge_values():
    for cls in CLASSES:
        m = cls(2, convergence_tol=-0.0, dropout=0.0, batch_size=1, contrastive_weight=-1.0, contrastive_temp=0.0)
        assert m.settings["dropout"] == 0.0 and m.settings["batch_size"] == 1
    assert ProdLDA(num_topics=4).num_topics == 4


def test_em_tol_is_a_deprecated_alias():
    with pytest.warns(DeprecationWarning, match=re.escape("ProdLDA(em_tol=) is deprecated; use convergence_tol= instead")):
        m = ProdLDA(3, em_tol=0.001)
    assert m.settings["convergence_tol"] == 0.001 and m.settings["em_tol"] is None
    with pytest.warns(DeprecationWarning):
        assert ProdLDA(3, em_tol=0.001, convergence_tol=0.01).settings["convergence_tol"] == 0.01
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert ProdLDA(3, em_tol=None).settings["convergence_tol"] == 0.0
        with pytest.raises(DeprecationWarning):
            ProdLDA(3, em_tol=0.5)
    with pytest.warns(DeprecationWarning):
        with pytest.raises(ValueError, match=re.escape("convergence_tol must be finite and >= 0 (got -1)")):
            ProdLDA(3, em_tol=-1.0)
    for cls in EMBEDDING_CLASSES:
        with pytest.raises(TypeError, match="unexpected keyword argument 'em_tol'"):
            cls(3, em_tol=0.1)


@pytest.mark.parametrize("cls, args, kwargs, error, message", [
    # ProdLDA's fit converts convergence_tol before iters; the embedding classes iters first.
    (ProdLDA, (DOCS,), dict(iters="x", convergence_tol="y"), TypeError, "argument 'convergence_tol'"),
    (CombinedTM, (DOCS, EMB), dict(iters="x", convergence_tol="y"), TypeError, "argument 'iters'"),
    (ZeroShotTM, (DOCS, EMB), dict(iters="x", convergence_tol="y"), TypeError, "argument 'iters'"),
    # The options before the documents, the documents before the progress reporter or the embeddings.
    (ProdLDA, (5,), dict(iters="x"), TypeError, "argument 'iters'"),
    (ProdLDA, (5,), dict(progress=3), ValueError, "fit() expects a Corpus or a list of token lists"),
    (ProdLDA, ([["a"]],), dict(progress=3), ValueError, "vocabulary must have at least num_topics words"),
    (CombinedTM, (5, "x"), dict(iters="z"), TypeError, "argument 'iters'"),
    (ZeroShotTM, (5, "x"), {}, ValueError, "fit() expects a Corpus or a list of token lists"),
])
def test_fit_refuses_two_bad_arguments_in_order(cls, args, kwargs, error, message):
    with pytest.raises(error, match=re.escape(message)):
        make(cls).fit(*args, **kwargs)


def test_settings_keys_and_defaults():
    common = {"num_topics": 5, "alpha": 1.0, "hidden_size": 100, "dropout": 0.2, "batch_size": 200, "lr": 0.002,
              "convergence_tol": 0.0, "seed": 13, "prior": "laplace", "contrastive": False,
              "contrastive_weight": 0.5, "contrastive_temp": 0.5}
    assert list(ProdLDA(5).settings.items()) == list(common.items()) + [("em_tol", None)]
    for cls in EMBEDDING_CLASSES:
        assert list(cls(5).settings.items()) == list(common.items())


# ---- fit: errors, edges of the epoch loop ---------------------------------------------------

@pytest.mark.parametrize("data, message", [
    ("just a string", "fit() expects a Corpus or a list of token lists"),
    (["untokenised text", "more"], "fit() expects a Corpus or a list of token lists"),
    (5, "fit() expects a Corpus or a list of token lists"),
    ([[], []], "corpus has no words after tokenization (all documents are empty)"),
    ([["a", "b"], ["a"]], "vocabulary must have at least num_topics words"),
])
@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_fit_errors_leave_a_fitted_model_as_it_was(cls, data, message):
    m = fit(make(cls))
    before = snapshot(m)
    with pytest.raises(ValueError, match=re.escape(message)):
        fit(m, data, emb=np.ones((2, 5)))
    assert_unchanged(m, before)


@pytest.mark.parametrize("hidden_size, error, message", [
    (2 ** 26, MemoryError, "hidden_size is too large: the computation needs "),  # weights past any memory
    (2 ** 31, ValueError, "the network's hidden layer is too large to allocate"),
    (2 ** 62, ValueError, "the network's input layer is too large to allocate"),
])
@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_a_network_too_large_is_refused_before_it_is_allocated(cls, hidden_size, error, message):
    m = make(cls, hidden_size=hidden_size)
    with pytest.raises(error, match=re.escape(message)):
        fit(m, iters=1)
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.doc_topic


@pytest.mark.parametrize("emb, message", [
    (np.ones((15, 4)), "doc_embeddings has 15 rows but corpus has 40 documents" + HINT),
    (np.ones((41, 4)), "doc_embeddings has 41 rows but corpus has 40 documents"),
    (np.where(np.arange(80).reshape(40, 2) == 6, np.nan, 1.0),
     "doc_embeddings contains non-finite values (NaN or inf) at row 3, col 0"),
    (np.ones((40, 0)), "doc_embeddings must have at least one column"),
    ([[1.0, 2.0]] * 39 + [[1.0]], "doc_embeddings rows must all have the same length"),
    ([["a"]] * 40, "could not convert the input to a float64 matrix"),
    (np.ones((40, 2, 2)), "doc_embeddings must be a 1-D or 2-D array; got a 3-D array"),
])
@pytest.mark.parametrize("cls", EMBEDDING_CLASSES, ids=lambda c: c.__name__)
def test_embedding_errors(cls, emb, message):
    m = fit(make(cls))
    before = snapshot(m)
    with pytest.raises(ValueError) as err:
        m.fit(DOCS, emb, iters=2)
    assert str(err.value).startswith(message)
    if "rows but" in message:  # the hint only when the row count is the vocabulary size
        assert str(err.value) == message
    assert_unchanged(m, before)
    assert transform(m, DOCS[:2]).shape == (2, 3)  # still the network of the first fit (E = 5)


def test_hint_is_195_characters():
    assert len(HINT) == 195


@pytest.mark.parametrize("cls", EMBEDDING_CLASSES, ids=lambda c: c.__name__)
def test_one_dimensional_embeddings_train_with_one_column(cls):
    m = make(cls).fit(DOCS, THETA[:, 0], iters=3)
    assert transform(m, DOCS[:4], THETA[:4, :1]).shape == (4, 3)
    with pytest.raises(ValueError, match="doc_embeddings"):
        transform(m, DOCS[:4], EMB[:4])
    # A second fit with another width replaces the network.
    fit(m, iters=2)
    assert transform(m, DOCS[:4]).shape == (4, 3)


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_no_epochs(cls):
    m = fit(make(cls), iters=0)
    assert math.isnan(m.bound) and m.bound_history == [] and m.fit_history == [] and m.epochs_run == 0
    assert m.converged is False and m.early_stopped is False
    assert m.doc_topic.shape == (40, 3) and m.topic_word.shape == (3, 15)
    np.testing.assert_allclose(m.doc_topic.sum(axis=1), 1.0)
    assert len(m.top_words(2)) == 3 and m.coherence(3).shape == (3,)
    assert m.topic_names == ["topic_0", "topic_1", "topic_2"]


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_one_document_never_trains(cls):
    doc = [["a", "b", "c", "d", "a"]]
    emb = np.ones((1, 3))
    m = fit(make(cls), doc, emb=emb, iters=4)
    assert len(m.bound_history) == 4 and all(b == 0.0 and math.copysign(1, b) < 0 for b in m.bound_history)
    untrained = fit(make(cls), doc, emb=emb, iters=0)
    np.testing.assert_array_equal(m.doc_topic, untrained.doc_topic)
    stopped = fit(make(cls), doc, emb=emb, iters=50, convergence_tol=1e-3)
    assert stopped.converged and stopped.epochs_run == 2 and stopped.bound_history == [-0.0, -0.0]


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_three_documents_in_batches_of_two(cls):
    m = fit(make(cls, batch_size=2), DOCS[:3], emb=EMB[:3], iters=3)
    assert len(m.bound_history) == 3 and all(b < 0 for b in m.bound_history)
    assert m.doc_topic.shape == (3, 3)
    # batch_size 1 trains in pairs too: the same draws and steps as batch_size 2.
    ones = fit(make(cls, batch_size=1), DOCS[:3], emb=EMB[:3], iters=3)
    assert ones.bound_history == m.bound_history
    np.testing.assert_array_equal(ones.topic_word, m.topic_word)


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_tolerances_and_topic_names(cls):
    m = make(cls, convergence_tol=0.0)
    m.topic_names = ["x", "y", "z"]  # set before a fit: replaced by the fit
    fit(m, iters=30, convergence_tol=1e9)
    assert m.converged and m.early_stopped and m.epochs_run == 2 and len(m.bound_history) == 2
    assert m.settings["convergence_tol"] == 0.0
    assert m.topic_names == ["topic_0", "topic_1", "topic_2"]
    fit(m, iters=6)  # the constructor's tolerance again: every epoch runs
    assert not m.converged and m.epochs_run == 6
    assert m.fit_history == [(e + 1, b) for e, b in enumerate(m.bound_history)]
    assert m.bound == m.bound_history[-1]
    for bad in (-1.0, math.nan):
        assert fit(m, iters=4, convergence_tol=bad).epochs_run == 4


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_fit_transform_equals_doc_topic(cls):
    m = make(cls)
    theta = m.fit_transform(DOCS) if cls is ProdLDA else m.fit_transform(DOCS, EMB, iters=6)
    np.testing.assert_array_equal(theta, m.doc_topic)
    assert m.epochs_run == (200 if cls is ProdLDA else 6)
    if cls is not ProdLDA:
        with pytest.raises(TypeError, match="convergence_tol"):
            m.fit_transform(DOCS, EMB, convergence_tol=0.1)


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_same_results_for_the_same_seed(cls):
    a, b = fit(make(cls, seed=5), iters=4), fit(make(cls, seed=5), iters=4)
    np.testing.assert_array_equal(a.topic_word, b.topic_word)
    np.testing.assert_array_equal(a.doc_topic, b.doc_topic)
    assert a.bound_history == b.bound_history
    assert not np.array_equal(fit(make(cls, seed=6), iters=4).topic_word, a.topic_word)


def test_classes_differ_only_in_their_encoder():
    p, c, z = (fit(make(cls), iters=3) for cls in CLASSES)
    assert not np.array_equal(p.topic_word, c.topic_word) and not np.array_equal(c.topic_word, z.topic_word)


def test_results_do_not_depend_on_the_thread_count(run_python):
    # Large enough minibatches for the passes to run on the team.
    code = """
import hashlib, numpy as np, merova
rng = np.random.default_rng(1)
docs = [[f"w{i}" for i in rng.integers(0, 1500, size=40)] for _ in range(240)]
emb = rng.normal(size=(240, 16))
out = []
for cls in (merova.ProdLDA, merova.CombinedTM, merova.ZeroShotTM):
    m = cls(20, hidden_size=48, batch_size=120, seed=3)
    m.fit(docs, iters=2, progress=False) if cls is merova.ProdLDA else m.fit(docs, emb, iters=2)
    x = m.transform(docs[:30]) if cls is merova.ProdLDA else m.transform(docs[:30], emb[:30])
    out.append(hashlib.sha256(m.topic_word.tobytes() + m.doc_topic.tobytes() + x.tobytes()).hexdigest())
print(" ".join(out))
"""
    every_core = str(os.cpu_count() or 1)
    assert run_python(code, {"OMP_NUM_THREADS": "1"}) == run_python(code, {"OMP_NUM_THREADS": every_core})


# ---- progress, interrupts, borrows ----------------------------------------------------------

def test_progress_reports_each_epoch():
    calls = []
    m = fit(make(ProdLDA), iters=5, progress=lambda i, n, d: calls.append((i, n, d)))
    assert calls == [(e + 1, 5, {"ll": b}) for e, b in enumerate(m.bound_history)]
    calls.clear()
    m = fit(make(ProdLDA), iters=40, convergence_tol=1e9, progress=lambda i, n, d: calls.append((i, n, d)))
    assert [(i, n) for i, n, _ in calls] == [(1, 40), (2, 40), (2, 2)]

    def failing(i, n, d):
        raise ValueError("ignored")
    assert fit(make(ProdLDA), iters=3, progress=failing).epochs_run == 3
    with pytest.raises(TypeError, match="progress must be callable, a bool, or None, got int"):
        fit(make(ProdLDA), progress=3)


def test_progress_true_asks_the_host_for_a_labelled_reporter(monkeypatch):
    labels, calls = [], []

    def factory(label):
        labels.append(label)
        return lambda i, n, d: calls.append(i)
    monkeypatch.setattr(merova, "progress", factory)
    fit(make(ProdLDA), iters=3, progress=True)
    assert labels == ["ProdLDA"] and calls == [1, 2, 3]


@pytest.mark.parametrize("cls", [ProdLDA, CombinedTM], ids=lambda c: c.__name__)
def test_sigint_stops_a_fit_and_keeps_the_model(ctrl_c, cls):
    docs, _, _, theta = planted(300, 4, 200, 40, 0.3, seed=2)
    emb = embeddings_of(theta, width=8)

    def new():
        return cls(4, hidden_size=16, batch_size=64, seed=1)

    def run(model, iters):
        fit(model, docs, emb=emb, iters=iters)

    m = new()
    ctrl_c(run, m, new, probe=5)
    assert repr(m) == f"{cls.__name__}(num_topics=4, fitted=false)"
    run(m, 3)
    before = snapshot(m)
    ctrl_c(run, m, new, probe=5)
    assert_unchanged(m, before)


# ---- read side ------------------------------------------------------------------------------

@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_unfitted_surface(cls, tmp_path):
    m = cls(20, seed=7, prior="dirichlet", contrastive=True)
    assert repr(m) == f"{cls.__name__}(num_topics=20, fitted=false)"
    assert (m.seed, m.num_topics, m.prior, m.contrastive) == (7, 20, "dirichlet", True)
    assert_unfitted(m, tmp_path / "never.bin")
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        transform(m, DOCS)
    with pytest.raises(TypeError, match="must be a non-negative int, got a bool"):
        m.coherence(True)  # arguments are converted before the fitted test
    m.topic_names = [f"t{i}" for i in range(20)]
    with pytest.raises(ValueError, match=re.escape("topic_names must have length 20 (got 3)")):
        m.topic_names = ["a", "b", "c"]


def test_fitted_properties(fitted):
    name = type(fitted).__name__
    assert repr(fitted) == f"{name}(num_topics=3, fitted=true)"
    assert fitted.vocabulary == list(dict.fromkeys(w for d in DOCS for w in d))  # first appearance
    assert fitted.doc_names == merova.Corpus.from_documents(DOCS).doc_names
    assert fitted.epochs_run == 8 and len(fitted.bound_history) == 8
    assert fitted.early_stopped == fitted.converged is False
    assert fitted.bound == fitted.bound_history[-1]
    a, b = fitted.topic_word, fitted.topic_word
    assert a is not b
    np.testing.assert_array_equal(a, b)
    a[:] = 0
    assert fitted.topic_word.sum() > 0
    np.testing.assert_allclose(b.sum(axis=1), 1.0)
    np.testing.assert_allclose(fitted.doc_topic.sum(axis=1), 1.0)
    assert fitted.doc_topic.shape == (40, 3) and fitted.doc_topic.dtype == np.float64


def test_top_words(fitted):
    v = len(fitted.vocabulary)
    assert fitted.top_words(0) == [[], [], []]
    assert [len(t) for t in fitted.top_words(v + 5)] == [v] * 3
    with pytest.raises(ValueError, match="^topic out of range$"):
        fitted.top_words(3, topic=3)
    flat = fitted.top_words(4, topic=2, weights=True)
    assert len(flat) == 4 and all(isinstance(w, str) and isinstance(p, float) for w, p in flat)
    tw = fitted.topic_word[2]
    assert [p for _, p in flat] == sorted(tw, reverse=True)[:4]
    assert fitted.top_words(4, topic=None) == fitted.top_words(4)
    with pytest.raises(OverflowError):
        fitted.top_words(-1)


def test_coherence(fitted, monkeypatch):
    np.testing.assert_array_equal(fitted.coherence(0), np.zeros(3))
    np.testing.assert_array_equal(fitted.coherence(1), np.zeros(3))
    assert fitted.coherence(5).shape == (3,) and (fitted.coherence(5) <= 0).all()
    for n, message in [(True, "got a bool."), (2.0, "must be a non-negative int."), (-1, "must be a non-negative int."),
                       (None, "not the reference texts"), (DOCS, "not the reference texts")]:
        with pytest.raises(TypeError, match=re.escape(message)):
            fitted.coherence(n)
    calls = []

    def host(top, texts, coherence_type, n):
        calls.append((top, texts, coherence_type, n))
        return [0.5] * len(top)
    monkeypatch.setattr(merova, "coherence", host)
    np.testing.assert_array_equal(fitted.coherence(4, texts=DOCS[:3]), [0.5] * 3)
    assert calls[-1][1] is DOCS[:3] or calls[-1][1] == DOCS[:3]
    assert calls[-1][0] == fitted.top_words(4) and calls[-1][2:] == ("u_mass", 4)
    fitted.coherence(3, coherence_type="c_v")
    assert calls[-1][1] == DOCS and calls[-1][2] == "c_v"


def test_topic_names_setter():
    m = fit(make(ProdLDA))
    with pytest.raises(ValueError, match=re.escape("topic_names must have length 3 (got 2)")):
        m.topic_names = ["a", "b"]
    with pytest.raises(TypeError, match="argument 'names'"):
        m.topic_names = "abc"
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del m.topic_names
    m.topic_names = ["a", "a", ""]
    assert m.topic_names == ["a", "a", ""]


# ---- transform ------------------------------------------------------------------------------

def test_transform_maps_tokens_exactly_then_lower_cased():
    docs = [["Apple", "pie", "Pie"], ["apple", "tart", "Berry"], ["tart", "pie", "Apple"]]
    m = ProdLDA(2, hidden_size=4, batch_size=3).fit(docs, iters=3, progress=False)
    x = m.transform([["Apple"], ["BERRY"], ["Berry"], ["nothing"], ["zzz", "yyy"], []])
    assert x.shape == (6, 2)
    np.testing.assert_array_equal(x[3], x[4])  # no known token: the biases alone
    np.testing.assert_array_equal(x[3], x[5])
    assert not np.array_equal(x[0], x[3])  # "Apple" is kept as fit kept it
    np.testing.assert_array_equal(x[1], x[3])  # "berry" is not a word of the model
    assert not np.array_equal(x[2], x[3])
    np.testing.assert_array_equal(m.transform(docs), m.doc_topic)
    corpus = merova.Corpus.from_documents(docs)
    np.testing.assert_array_equal(m.transform(corpus), m.doc_topic)
    assert m.transform([]).shape == (0, 0)
    with pytest.raises(ValueError, match=re.escape("transform() expects a Corpus or a list of token lists")):
        m.transform("Apple pie")


@pytest.mark.parametrize("cls", EMBEDDING_CLASSES, ids=lambda c: c.__name__)
def test_embedding_transform(cls):
    m = fit(make(cls))
    np.testing.assert_array_equal(m.transform(DOCS, EMB), m.doc_topic)
    assert m.transform([], np.zeros((0, 5))).shape == (0, 0)
    with pytest.raises(ValueError, match=re.escape("doc_embeddings has 4 columns but the model was fitted on 5-column")):
        m.transform(DOCS[:2], EMB[:2, :4])
    with pytest.raises(ValueError, match=re.escape("doc_embeddings has 6 columns but the model was fitted on 5-column")):
        m.transform(DOCS[:2], np.ones((2, 6)))
    with pytest.raises(ValueError, match=re.escape("doc_embeddings has 3 rows but corpus has 2 documents")):
        m.transform(DOCS[:2], EMB[:3])
    with pytest.raises(ValueError, match="non-finite"):
        m.transform(DOCS[:1], np.full((1, 5), np.inf))
    with pytest.raises(ValueError, match=re.escape("transform() expects a Corpus or a list of token lists")):
        m.transform(3, EMB[:1])
    foreign = m.transform([["unknown"]] * 3, EMB[:3])
    if cls is ZeroShotTM:  # the embedding alone decides
        np.testing.assert_array_equal(foreign, m.doc_topic[:3])
    else:
        assert not np.array_equal(foreign, m.doc_topic[:3])


# ---- planted recovery -----------------------------------------------------------------------

TWO_TOPICS = planted(600, 2, 20, 50, 0.02, seed=0)
FOUR_TOPICS = planted(1000, 4, 40, 50, 0.02, seed=1)
RECOVERY = dict(hidden_size=32, batch_size=50, lr=0.01, seed=14)


@pytest.mark.parametrize("prior", ["laplace", "dirichlet", "stick_breaking"])
@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_planted_topics_are_recovered(cls, prior):
    docs, vocab, phi, theta = TWO_TOPICS
    m = fit(cls(4, prior=prior, **RECOVERY), docs, emb=embeddings_of(theta, width=8), iters=60)
    assert best_match(phi, m, vocab).min() >= 0.9


@pytest.mark.parametrize("prior", ["laplace", "dirichlet"])
def test_four_planted_topics_are_recovered(prior):
    docs, vocab, phi, _ = FOUR_TOPICS
    m = fit(ProdLDA(8, prior=prior, **RECOVERY), docs, iters=60)
    assert best_match(phi, m, vocab).min() >= 0.9


def test_zero_shot_places_a_relabelled_vocabulary_on_the_same_topics():
    docs, vocab, phi, theta = FOUR_TOPICS
    emb = embeddings_of(theta, width=8)
    m = ZeroShotTM(8, **RECOVERY).fit(docs, emb, iters=60)
    assert best_match(phi, m, vocab).min() >= 0.9
    # New documents of the same process, written in another "language" (no word in common).
    new_docs, _, _, new_theta = planted(200, 4, 40, 50, 0.02, seed=7)
    new_emb = embeddings_of(new_theta, width=8)
    relabelled = [[w.replace("w", "x") for w in d] for d in new_docs]
    theta_hat = m.transform(relabelled, new_emb)
    np.testing.assert_array_equal(theta_hat, m.transform(new_docs, new_emb))
    # Each learned topic stands for the planted topic it matches best; documents land on the
    # learned topics of their dominant planted topic.
    learned_to_planted = np.argmax(topic_cosines(phi, m, vocab), axis=0)
    dominant = new_theta.argmax(axis=1)
    mass = np.array([theta_hat[d, learned_to_planted == dominant[d]].sum() for d in range(200)])
    assert np.mean(mass > 0.5) >= 0.9


# ---- model files ----------------------------------------------------------------------------

KINDS = {ProdLDA: 17, CombinedTM: 24, ZeroShotTM: 25}


@pytest.mark.parametrize("iters", [0, 6])
@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_save_load_round_trip(tmp_path, cls, iters):
    m = fit(make(cls, prior="stick_breaking", contrastive=True, seed=9, convergence_tol=0.25), iters=iters)
    m.topic_names = ["r", "s", "t"]
    back, data = assert_round_trip(m, tmp_path / "m.merova")
    assert data[:8] == b"MEROVA\x01" + bytes([KINDS[cls]])
    np.testing.assert_array_equal(transform(back, DOCS[:7]), transform(m, DOCS[:7]))
    fit(back, iters=2)  # a loaded model trains from scratch
    assert back.topic_names == ["topic_0", "topic_1", "topic_2"] and back.epochs_run == 2


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_save_and_load_errors(tmp_path, cls):
    path = tmp_path / "m.merova"
    with pytest.raises(TypeError, match="argument 'path'"):
        cls(3).save(None)
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        cls(3).save(str(path))
    assert not path.exists()
    m = fit(make(cls))
    for call in (lambda: m.save(path), lambda: cls.load(path)):
        with pytest.raises(TypeError, match="argument 'path'"):
            call()
    with pytest.raises(OSError):
        cls.load(str(tmp_path / "missing"))
    m.save(str(path))
    data = path.read_bytes()
    other_kind, other_name = {17: (24, "CombinedTM"), 24: (25, "ZeroShotTM"), 25: (17, "ProdLDA")}[KINDS[cls]]
    cases = header_cases(data, cls.__name__, other_kind, other_name) + [
        (data[:7] + b"\x1c" + data[8:], f"file was saved by model unknown but you are trying to load it as {cls.__name__}"),
        (data[:8] + struct.pack("<Q", 4) + data[16:], "not a valid merova model file: network of 3 topics"),
        (data[:104] + b"\x02" + data[105:], "not a valid merova model file: invalid u8 while decoding bool"),
    ]
    assert_load_refuses(path, cls.load, cases)


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_load_runs_the_constructors_checks_on_the_stored_settings(tmp_path, cls):
    # Settings the constructor refuses are refused as the file is read, fitted or not, in the
    # class's order (ProdLDA checks the tolerance first, the others after alpha).
    path = tmp_path / "m.merova"
    fit(make(cls)).save(str(path))
    data = path.read_bytes()
    assert struct.unpack_from("<Qd", data, 40)[1] == 0.01 and data[72:87] == struct.pack("<Q", 7) + b"laplace"
    lr_zero = data[:48] + struct.pack("<d", 0.0) + data[56:]
    both = data[:24] + struct.pack("<d", 0.0) + data[32:56] + struct.pack("<d", -1.0) + data[64:]
    prior = ('prior must be "laplace", "dirichlet", or "stick_breaking", got "LAPLACE"')
    file = "not a valid merova model file: "
    assert_load_refuses(path, cls.load, [
        (lr_zero, file + "lr must be finite and > 0 (got 0)"),
        (lr_zero[:104] + b"\x00" + lr_zero[105:], file + "lr must be finite and > 0 (got 0)"),
        (data[:80] + b"LAPLACE" + data[87:], file + prior),
        (both, file + ("convergence_tol must be finite and >= 0 (got -1)" if cls is ProdLDA else "alpha must be > 0")),
    ])


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_a_loaded_object_trains_with_its_stored_prior(tmp_path, cls):
    # The parse of the prior and the contrastive options comes with the loaded settings: a fit
    # of the loaded object is the fit of a new one.
    settings = dict(prior="dirichlet", contrastive=True, contrastive_weight=0.3, seed=4)
    path = tmp_path / "m.merova"
    fit(make(cls, **settings), iters=1).save(str(path))
    a, b = fit(cls.load(str(path)), iters=3), fit(make(cls, **settings), iters=3)
    np.testing.assert_array_equal(a.topic_word, b.topic_word)
    np.testing.assert_array_equal(a.bound_history, b.bound_history)


def test_cross_kind_loads(tmp_path):
    for cls in CLASSES:
        fit(make(cls)).save(str(tmp_path / f"{cls.__name__}.merova"))
    for saved in CLASSES:
        for loader in CLASSES:
            if saved is loader:
                continue
            with pytest.raises(ValueError, match=re.escape(
                    f"file was saved by model {saved.__name__} but you are trying to load it as {loader.__name__}")):
                loader.load(str(tmp_path / f"{saved.__name__}.merova"))


def header_end(data):
    """Offset of the field after the corpus (ProdLDA's doc_topic, CtmEmbState's embedding_dim)."""
    at = 8 + 8 * 8
    at += 8 + struct.unpack_from("<Q", data, at)[0]  # prior
    at += 1 + 16 + 1  # contrastive, weight, temperature, fitted
    count = struct.unpack_from("<Q", data, at)[0]
    at += 8
    for _ in range(count):
        at += 8 + struct.unpack_from("<Q", data, at)[0]
    assert data[at] == 1  # the corpus is present
    at += 1
    words = struct.unpack_from("<Q", data, at)[0]
    at += 8
    for _ in range(words):
        at += 8 + struct.unpack_from("<Q", data, at)[0]
    docs = struct.unpack_from("<Q", data, at)[0]
    at += 8
    for _ in range(docs):
        at += 8 + 4 * struct.unpack_from("<Q", data, at)[0]
    for _ in range(2):  # names, labels
        n = struct.unpack_from("<Q", data, at)[0]
        at += 8
        for _ in range(n):
            at += 8 + struct.unpack_from("<Q", data, at)[0]
    for _ in range(2):  # doc_freqs, word_counts
        at += 8 + 4 * struct.unpack_from("<Q", data, at)[0]
    return at


def test_loads_refuse_records_whose_parts_disagree(tmp_path):
    path = tmp_path / "m.merova"
    for cls, code in [(CombinedTM, 3), (ZeroShotTM, 2)]:
        m = fit(make(cls))
        m.save(str(path))
        data = path.read_bytes()
        at = header_end(data)
        assert struct.unpack_from("<QB", data, at) == (5, code)
        for bad, message in [
            (data[:at + 8] + bytes([5 - code]) + data[at + 9:],
             f"encoder code {5 - code} in a file of a class whose encoder code is {code}"),
            (data[:at] + struct.pack("<Q", 4) + data[at + 8:], "embedding_dim 4 stored with a network of 5"),
        ]:
            path.write_bytes(bad)
            with pytest.raises(ValueError, match="^" + re.escape("not a valid merova model file: " + message)):
                cls.load(str(path))
        # Unfitted records keep the settings and drop the network.
        path.write_bytes(data[:104] + b"\x00" + data[105:])
        back = cls.load(str(path))
        assert repr(back) == f"{cls.__name__}(num_topics=3, fitted=false)" and back.settings == m.settings
    m = fit(make(ProdLDA))
    m.save(str(path))
    data = path.read_bytes()
    at = header_end(data)
    assert data[at] == 1 and struct.unpack_from("<Q", data, at + 1)[0] == 40  # doc_topic rows
    path.write_bytes(data[:at + 1] + struct.pack("<Q", 0) + data[at + 1 + 8 + 40 * (8 + 24):])
    with pytest.raises(ValueError, match=re.escape("document-topic matrix has 0 rows, expected 40")):
        ProdLDA.load(str(path))


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_every_truncation_and_random_corruption_is_a_value_error(tmp_path, cls):
    docs = DOCS[:6]
    m = fit(cls(2, hidden_size=3, batch_size=4), docs, emb=EMB[:6, :2], iters=2)
    path = tmp_path / "m.merova"
    m.save(str(path))
    data = path.read_bytes()
    with InPlaceFile(path) as f:
        for n in range(len(data)):
            f.write(data[:n])
            with pytest.raises(ValueError):
                cls.load(f.path)
    probes = [lambda x: transform(x, docs, EMB[:6, :2]), lambda x: x.top_words(3), lambda x: x.coherence(3),
              lambda x: x.doc_topic, lambda x: x.topic_word, lambda x: x.settings, repr]
    # A damaged embedding width is refused by transform; the rest answers or is "not fitted".
    loaded = load_damaged_copies(cls, data, path, probes, ("model is not fitted yet", "retained", "doc_embeddings"),
                                 trials=1000)
    assert 0 < loaded < 1000
