"""FASTopic: the constructor's checks and em_tol fold, fit and transform checks in order,
the epoch loop's endings and reports, Ctrl-C, save/load with damaged files, and recovery of
planted topics from embeddings drawn from the model's geometry."""

import math
import re
import struct
import warnings

import numpy as np
import pytest

import merova
from merova import FASTopic
from model_file_util import assert_load_refuses, check_damaged_copies, header_cases, with_double
from model_checks import assert_interrupt_keeps, assert_round_trip, assert_unfitted, differing, surface_of

NOT_FITTED = re.escape("model is not fitted yet; call fit() first")
DEPRECATED = "FASTopic(em_tol=) is deprecated; use convergence_tol= instead"


def planted(n=200, k=4, v=40, e=8, length=30, seed=0):
    """Topic points on the axes, documents near their theta-weighted points, words from a beta
    whose topics own disjoint word blocks."""
    rng = np.random.default_rng(seed)
    points = 2.0 * np.eye(e)[:k]
    beta = np.full((k, v), 0.02 / v)
    block = v // k
    for t in range(k):
        beta[t, t * block:(t + 1) * block] += 1.0
    beta /= beta.sum(1, keepdims=True)
    theta = rng.dirichlet(np.full(k, 0.2), size=n)
    emb = theta @ points + 0.05 * rng.normal(size=(n, e))
    vocab = [f"w{j}" for j in range(v)]
    docs = [[vocab[j] for j in rng.choice(v, size=length, p=theta[d] @ beta)] for d in range(n)]
    return docs, emb, beta, vocab


DOCS, EMB, BETA, VOCAB = planted(n=40, v=24, e=5, length=15, seed=3)


def fitted(k=3, iters=8, **kw):
    return FASTopic(k, seed=2, sinkhorn_iters=200, **kw).fit(DOCS, EMB, iters=iters, convergence_tol=0.0)


def snapshot(m):
    if m.__repr__().endswith("fitted=false)"):
        return repr(m)
    return (repr(m), m.topic_word.tolist(), m.doc_topic.tolist(), m.loss_history, m.vocabulary, m.topic_names)


# ---- constructor ----

@pytest.mark.parametrize("kwargs, error, message", [
    (dict(num_topics=1), ValueError, "need at least 2 topics"),
    (dict(num_topics=0), ValueError, "num_topics must be >= 1, got 0"),
    (dict(num_topics=1, lr=0), ValueError, "need at least 2 topics"),
    (dict(num_topics=3, lr=0), ValueError, "lr must be finite and > 0 (got 0)"),
    (dict(num_topics=3, lr=-1, theta_temp=0), ValueError, "theta_temp must be finite and > 0 (got 0)"),
    (dict(num_topics=3, lr=-1, dt_alpha=math.nan), ValueError, "dt_alpha must be finite and > 0 (got NaN)"),
    (dict(num_topics=3, lr=-1, tw_alpha=math.inf), ValueError, "tw_alpha must be finite and > 0 (got inf)"),
    (dict(num_topics=3, lr=-0.0), ValueError, "lr must be finite and > 0 (got -0)"),
    (dict(num_topics=3, lr=-1, convergence_tol=-1), ValueError, "lr must be finite and > 0 (got -1)"),
    (dict(num_topics=3, convergence_tol=-1, sinkhorn_tol=-1), ValueError,
     "convergence_tol must be finite and >= 0 (got -1)"),
    (dict(num_topics=3, sinkhorn_tol=1e-7 - 1), ValueError, "sinkhorn_tol must be finite and >= 0 (got -0.9999999)"),
    (dict(num_topics=3, lr="fast"), TypeError, "argument 'lr'"),
    (dict(num_topics="3"), TypeError, "argument 'num_topics'"),
    (dict(num_topics=3, sinkhorn_iters=-1), OverflowError, ""),
    (dict(num_topics=3, seed=None), TypeError, "argument 'seed'"),
])
def test_constructor_refuses_in_order(kwargs, error, message):
    with pytest.raises(error, match=re.escape(message) if message else None):
        FASTopic(**kwargs)


@pytest.mark.parametrize("kwargs", [
    dict(convergence_tol=0), dict(convergence_tol=-0.0), dict(sinkhorn_tol=0), dict(sinkhorn_iters=0),
    dict(lr=5e-324), dict(lr=1, dt_alpha=2, tw_alpha=3, theta_temp=4),
])
def test_constructor_accepts_edges(kwargs):
    m = FASTopic(3, **kwargs)
    for key, value in kwargs.items():
        assert m.settings[key] == value


def test_settings_and_repr(tmp_path):
    m = FASTopic(5)
    assert repr(m) == "FASTopic(num_topics=5, fitted=false)"
    assert m.settings == {"num_topics": 5, "lr": 0.002, "dt_alpha": 3.0, "tw_alpha": 2.0, "theta_temp": 1.0,
                          "convergence_tol": 1e-6, "sinkhorn_iters": 5000, "sinkhorn_tol": 0.005, "seed": 13,
                          "em_tol": None}
    assert list(m.settings) == ["num_topics", "lr", "dt_alpha", "tw_alpha", "theta_temp", "convergence_tol",
                                "sinkhorn_iters", "sinkhorn_tol", "seed", "em_tol"]
    assert (m.seed, m.num_topics) == (13, 5)
    assert_unfitted(m, tmp_path / "never.merova")


@pytest.mark.parametrize("kwargs, tol", [
    (dict(em_tol=0.001), 0.001),
    (dict(convergence_tol=0.0001, em_tol=0.001), 0.0001),
    (dict(convergence_tol=0.0001, em_tol=-1), 0.0001),
    (dict(convergence_tol=1e-6, em_tol=0.25), 0.25),
    (dict(convergence_tol=math.nan, em_tol=0.01), 0.01),
    (dict(em_tol=-1), ValueError("convergence_tol must be finite and >= 0 (got -1)")),
])
def test_em_tol_warns_and_folds(kwargs, tol):
    with pytest.warns(DeprecationWarning, match=re.escape(DEPRECATED)):
        if isinstance(tol, Exception):
            with pytest.raises(ValueError, match=re.escape(str(tol))):
                FASTopic(3, **kwargs)
            return
        m = FASTopic(3, **kwargs)
    assert m.settings["convergence_tol"] == tol and m.settings["em_tol"] is None


def test_em_tol_warning_as_error_ends_the_constructor():
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning, match=re.escape(DEPRECATED)):
            FASTopic(3, em_tol=0.1)


# ---- fit ----

FOUR = [["a", "b"], ["b", "c"], ["c", "A"], ["a", "c", "b"]]
E4 = np.arange(12.0).reshape(4, 3) / 10
NAN_AT_2_5 = np.zeros((4, 7))
NAN_AT_2_5[2, 5] = np.nan


@pytest.mark.parametrize("data, emb, kwargs, error, message", [
    ("bad", np.full((4, 3), np.nan), dict(convergence_tol=-1), ValueError,
     "convergence_tol must be finite and >= 0 (got -1)"),
    ("bad", E4, dict(iters="x", convergence_tol=-1), TypeError, "argument 'iters'"),
    (5, E4, {}, ValueError, "fit() expects a Corpus or a list of token lists"),
    ([], E4, {}, ValueError, "corpus has no words after tokenization (all documents are empty)"),
    ([[], []], E4, {}, ValueError, "corpus has no words after tokenization (all documents are empty)"),
    (FOUR, E4[:3], {}, ValueError, "doc_embeddings has 3 rows but corpus has 4 documents"),
    (FOUR, NAN_AT_2_5, {}, ValueError, "doc_embeddings contains non-finite values (NaN or inf) at row 2, col 5"),
    (FOUR, [[1, 2], [1], [1, 2], [1, 2]], {}, ValueError, "doc_embeddings rows must all have the same length"),
    (FOUR, np.zeros((4, 0)), {}, ValueError, "doc_embeddings must have at least one column"),
    (FOUR, np.zeros((4, 2, 2)), {}, ValueError, "doc_embeddings must be a 1-D or 2-D array; got a 3-D array"),
    (FOUR, E4, dict(progress="yes"), TypeError, "progress must be callable, a bool, or None, got str"),
    (FOUR, E4, dict(iters=-1), OverflowError, ""),
])
def test_fit_checks_in_order_and_leaves_the_object(data, emb, kwargs, error, message):
    for m in [FASTopic(3), fitted()]:
        before = snapshot(m)
        with pytest.raises(error, match=re.escape(message) if message else None):
            m.fit(data, emb, **kwargs)
        assert snapshot(m) == before


def test_fit_vocabulary_smaller_than_k_and_case_sensitive_words():
    with pytest.raises(ValueError, match="vocabulary must have at least num_topics words"):
        FASTopic(5).fit(FOUR, E4)
    m = FASTopic(4, sinkhorn_iters=50)
    assert m.fit(FOUR, E4, iters=3) is m
    assert m.vocabulary == ["a", "b", "c", "A"]
    assert m.doc_names == ["doc_0", "doc_1", "doc_2", "doc_3"]
    assert repr(m) == "FASTopic(num_topics=4, fitted=true)"
    # A 1-D array is one column; a Corpus works like its token lists.
    one = FASTopic(2, seed=4).fit(FOUR, np.arange(4.0), iters=3)
    assert one.topic_embeddings.shape == (2, 1) and one.word_embeddings.shape == (4, 1)
    corpus = merova.Corpus.from_documents(FOUR)
    again = FASTopic(2, seed=4).fit(corpus, np.arange(4.0), iters=3)
    assert again.vocabulary == corpus.vocabulary
    assert again.topic_word.shape == (2, len(corpus.vocabulary))


def test_results_shapes_and_relations():
    m = fitted(k=3, iters=6)
    k, v, d, e = 3, len(m.vocabulary), len(DOCS), EMB.shape[1]
    assert m.topic_word.shape == (k, v) and m.doc_topic.shape == (d, k)
    assert m.topic_embeddings.shape == (k, e) and m.word_embeddings.shape == (v, e)
    np.testing.assert_allclose(m.topic_word.sum(1), 1.0, atol=1e-9)
    np.testing.assert_allclose(m.doc_topic.sum(1), 1.0, atol=1e-12)
    assert len(m.loss_history) == 6 and not m.converged and m.converged == m.early_stopped
    assert m.fit_history == [(i + 1, -x) for i, x in enumerate(m.loss_history)]
    assert m.topic_names == ["topic_0", "topic_1", "topic_2"]
    np.testing.assert_array_equal(m.transform(None, EMB), m.doc_topic)
    np.testing.assert_array_equal(m.transform(doc_embeddings=EMB), m.doc_topic)
    # The same seed gives the same fit; fit_transform is doc_topic.
    np.testing.assert_array_equal(fitted(k=3, iters=6).topic_word, m.topic_word)
    f = FASTopic(3, seed=2, sinkhorn_iters=20)
    np.testing.assert_array_equal(f.fit_transform(DOCS, EMB), f.doc_topic)
    assert len(f.loss_history) <= 200


def test_zero_epochs_and_early_stop():
    m = FASTopic(3, seed=2).fit(DOCS, EMB, iters=0)
    assert m.loss_history == [] and m.fit_history == [] and m.converged is False
    np.testing.assert_allclose(m.topic_word.sum(1), 1.0, atol=1e-9)
    calls = []
    m = FASTopic(3, seed=2, sinkhorn_iters=200).fit(DOCS, EMB, iters=100, convergence_tol=0.5,
                                                    progress=lambda i, n, d: calls.append((i, n, d["ll"])))
    # The override trains with 0.5 (the second epoch stops), the setting stays.
    assert m.converged and m.early_stopped and len(m.loss_history) == 2
    assert m.settings["convergence_tol"] == 1e-6
    assert calls == [(1, 100, -m.loss_history[0]), (2, 100, -m.loss_history[1]), (2, 2, -m.loss_history[1])]


def test_reporter_stop_in_epoch_e_keeps_the_object():
    for m in [FASTopic(3, seed=2), fitted()]:
        seen = assert_interrupt_keeps(m, lambda **kw: m.fit(DOCS, EMB, iters=10, convergence_tol=0.0, **kw), at=3)
        assert [i for i, _, _ in seen] == [1, 2, 3]
    # An ordinary exception from the reporter is ignored.
    def failing(i, n, d):
        seen.append(i)
        raise ValueError("ignored")
    seen.clear()
    m = FASTopic(3, seed=2).fit(DOCS, EMB, iters=4, convergence_tol=0.0, progress=failing)
    assert seen == [1, 2, 3, 4] and len(m.loss_history) == 4


def test_progress_true_uses_the_host_factory(monkeypatch):
    labels, calls = [], []

    def factory(label):
        labels.append(label)
        return lambda i, n, d: calls.append(i)
    monkeypatch.setattr(merova, "progress", factory)
    FASTopic(3, seed=2).fit(DOCS, EMB, iters=3, convergence_tol=0.0, progress=True)
    assert labels == ["FASTopic"] and calls == [1, 2, 3]


def test_sigint_stops_a_fit_and_keeps_the_model(ctrl_c):
    docs, emb, _, _ = planted(n=300, v=200, e=8, seed=5)

    def new():
        return FASTopic(4, seed=1, sinkhorn_tol=0.0, sinkhorn_iters=50)

    def run(model, iters):
        model.fit(docs, emb, iters=iters, convergence_tol=0.0)

    m = new()
    ctrl_c(run, m, new, probe=5)
    assert repr(m) == "FASTopic(num_topics=4, fitted=false)"
    run(m, 2)
    before = snapshot(m)
    ctrl_c(run, m, new, probe=5)
    assert snapshot(m) == before


# ---- transform and read-outs ----

def test_transform_errors():
    new = FASTopic(3)
    with pytest.raises(ValueError, match="FASTopic.transform requires doc_embeddings"):
        new.transform()
    with pytest.raises(ValueError, match="FASTopic.transform requires doc_embeddings"):
        new.transform(EMB)  # the one positional argument is `data`
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        new.transform(doc_embeddings=EMB)
    m = fitted()
    bad = EMB[:3].copy()
    bad[1, 2] = np.inf
    for rows, message in [
        (bad, "doc_embeddings contains non-finite values (NaN or inf) at row 1, col 2"),
        (EMB[:, :3], "doc_embeddings has 3 columns but the model was fit with 5"),
        ([[0.0] * 5, [0.0] * 4], "doc_embeddings has 4 columns but the model was fit with 5"),
    ]:
        with pytest.raises(ValueError, match=re.escape(message)):
            m.transform(doc_embeddings=rows)
    assert m.transform(doc_embeddings=np.zeros((0, 5))).shape == (0, 0)


def test_top_words_coherence_and_topic_names():
    m = fitted()
    assert len(m.top_words(4)) == 3 and len(m.top_words(4, topic=2)) == 4
    words = m.top_words(2, weights=True)
    assert all(isinstance(w, str) and isinstance(x, float) for row in words for w, x in row)
    with pytest.raises(ValueError, match="topic out of range"):
        m.top_words(topic=3)
    assert m.coherence(5).shape == (3,)
    for n, text in [(True, "must be a non-negative int, got a bool."), (-1, "must be a non-negative int."),
                    (2.0, "must be a non-negative int."), (["a"], "not the reference texts")]:
        with pytest.raises(TypeError, match=re.escape(text)):
            m.coherence(n)
    with pytest.raises(ValueError, match=re.escape("topic_names must have length 3 (got 2)")):
        m.topic_names = ["x", "y"]
    m.topic_names = ["x", "y", "z"]
    assert m.topic_names == ["x", "y", "z"]
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del m.topic_names
    m.fit(DOCS, EMB, iters=2)
    assert m.topic_names == ["topic_0", "topic_1", "topic_2"]
    FASTopic(3).topic_names = ["a", "b", "c"]  # accepted before any fit


# ---- files ----

def test_save_load_exact_and_byte_identical(tmp_path):
    m = fitted(convergence_tol=0.25)
    m.topic_names = ["x", "y", "z"]
    back, data = assert_round_trip(m, tmp_path / "m.merova")
    assert data[:8] == b"MEROVA\x01\x12"
    np.testing.assert_array_equal(back.transform(doc_embeddings=EMB[:7]), m.transform(doc_embeddings=EMB[:7]))
    np.testing.assert_array_equal(back.coherence(4), m.coherence(4))
    with pytest.raises(TypeError, match="path"):
        m.save(3)


def test_damaged_and_inconsistent_files(tmp_path):
    m = fitted()
    path = tmp_path / "m.merova"
    m.save(str(path))
    data = path.read_bytes()
    cases = header_cases(data, "FASTopic", 17, "ProdLDA") + [
        (data[:80] + b"\x02" + data[81:], "not a valid merova model file: invalid u8 while decoding bool, "
                                          "expected 0 or 1, found 2"),
        (data[:7] + b"\x00" + data[8:], "file was saved by model unknown but you are trying to load it as FASTopic"),
        # One topic more than the file holds: names and matrices no longer fit.
        (data[:8] + struct.pack("<Q", 4) + data[16:], "not a valid merova model file: topic_names has 3 entries"),
    ]
    for bad, message in cases:
        path.write_bytes(bad)
        with pytest.raises(ValueError, match=re.escape(message)):
            FASTopic.load(str(path))
    path.write_bytes(data + b"\x00" * 9)
    assert differing(surface_of(FASTopic.load(str(path))), surface_of(m)) == []
    # A cleared fitted flag loads unfitted, with the stored settings.
    path.write_bytes(data[:80] + b"\x00" + data[81:])
    unfitted = FASTopic.load(str(path))
    assert repr(unfitted) == "FASTopic(num_topics=3, fitted=false)" and unfitted.settings == m.settings
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        unfitted.topic_word
    probes = [lambda x: x.transform(doc_embeddings=EMB[:4]), lambda x: x.top_words(3), lambda x: x.coherence(3),
              lambda x: x.doc_topic, lambda x: x.doc_names, lambda x: repr(x)]
    check_damaged_copies(tmp_path / "bad.merova", data, FASTopic.load, probes, trials=200)


# ---- recovery ----

def test_recovers_planted_topic_word():
    docs, emb, beta, vocab = planted(n=300, k=4, v=60, e=8, length=40, seed=0)
    m = FASTopic(4, lr=0.01, seed=1).fit(docs, emb, iters=150)
    tw = m.topic_word[:, [m.vocabulary.index(w) for w in vocab]]
    a = beta / np.linalg.norm(beta, axis=1, keepdims=True)
    b = tw / np.linalg.norm(tw, axis=1, keepdims=True)
    best = (a @ b.T).max(axis=1)
    assert best.min() >= 0.9, best


def test_load_runs_the_constructors_checks_on_the_stored_settings(tmp_path):
    # A stored setting the constructor refuses is refused as the file is read, with the
    # constructor's message, in the constructor's order.
    path = tmp_path / "m.mrv"
    fitted(theta_temp=1.375, dt_alpha=3.125, sinkhorn_tol=0.0078125).save(str(path))
    data = path.read_bytes()

    file = "not a valid merova model file: settings: "
    assert_load_refuses(path, FASTopic.load, [
        (with_double(data, 1.375, 0.0), file + "theta_temp must be finite and > 0 (got 0)"),
        (with_double(data, 0.0078125, -1.0), file + "sinkhorn_tol must be finite and >= 0 (got -1)"),
        (with_double(with_double(data, 0.0078125, -1.0), 3.125, math.inf), file + "dt_alpha must be finite and > 0 (got inf)"),
    ])
