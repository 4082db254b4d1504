"""The CTM class: construction and fit checks, batch and stochastic inference, the eta
posteriors (kept, dropped and recomputed), progress, interrupts and borrows, the read surface,
transform, model files, and recovery of a planted correlated model."""

import re
import struct
import warnings

import numpy as np
import pytest

import merova
from borrow_util import check_fit_holds_the_object
from model_checks import assert_interrupt_keeps, assert_round_trip, assert_unfitted, state_of
from model_file_util import corrupted_copies
from eta_model_util import (CONSTRUCTOR_CASES, assert_same_fit, check_refused_beyond_memory, check_save_and_load_errors,
                            check_topic_names_setter)
from merova import CTM

NOT_FITTED = re.escape("model is not fitted yet; call fit() first")
ETA_COV_DROPPED = re.escape(
    "model was fit with keep_eta_cov=False; refit with keep_eta_cov=True, or use _recompute_eta_cov which "
    "recomputes it on demand")


def planted_ctm(k=4, v=60, d=120, length=30, sigma=None, seed=0):
    """Documents drawn from the CTM: topic t puts 90% of its mass on its own block of words,
    eta_d ~ N(0, sigma) over K-1 components, theta_d = softmax(eta_d, 0)."""
    rng = np.random.default_rng(seed)
    block = v // k
    tw = np.where(np.arange(v)[None, :] // block == np.arange(k)[:, None], 0.9 / block, 0.1 / v)
    tw = tw * (0.5 + rng.random((k, v)))
    tw /= tw.sum(axis=1, keepdims=True)
    sigma = np.eye(k - 1) if sigma is None else sigma
    eta = rng.multivariate_normal(np.zeros(k - 1), sigma, size=d)
    theta = np.exp(np.column_stack([eta, np.zeros(d)]))
    theta /= theta.sum(axis=1, keepdims=True)
    docs = []
    for row in theta:
        z = rng.choice(k, size=length, p=row)
        docs.append([f"w{rng.choice(v, p=tw[t])}" for t in z])
    return docs, tw


DOCS, PLANTED = planted_ctm()
FAST = dict(iters=8, convergence_tol=0.0, num_threads=1, progress=False)


def fit_small(docs=DOCS, k=4, variational="laplace", **kwargs):
    return CTM(k, variational=variational).fit(docs, **{**FAST, **kwargs})


@pytest.fixture(scope="module")
def model():
    return fit_small()


# ---- construction -------------------------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, error, message", CONSTRUCTOR_CASES)
def test_constructor_checks_in_order(args, kwargs, error, message):
    with pytest.raises(error, match=re.escape(message) if message else None):
        CTM(*args, **kwargs)


def test_unfitted_surface(tmp_path):
    m = CTM(5, sigma_shrink=1.0, seed=7, init="random", variational="diagonal")
    assert repr(m) == 'CTM(num_topics=5, variational="diagonal", fitted=false)'
    assert m.settings == {"num_topics": 5, "sigma_shrink": 1.0, "seed": 7, "init": "random",
                          "variational": "diagonal"}
    assert list(m.settings) == ["num_topics", "sigma_shrink", "seed", "init", "variational"]
    assert (m.seed, m.num_topics, m.variational, m.initialization) == (7, 5, "diagonal", None)
    assert CTM(5).settings["init"] == "spectral" and CTM(5, sigma_shrink=0.0).variational == "laplace"
    assert_unfitted(m, tmp_path / "never.mrv")
    for read in (lambda: m._recompute_eta_cov(), lambda: m.posterior_doc_topic(n_samples=0)):
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            read()
    # Arguments convert before the fitted check.
    with pytest.raises(TypeError, match="got a bool"):
        m.coherence(True)
    with pytest.raises(TypeError, match="argument 'n_samples'"):
        m.posterior_doc_topic(n_samples="x")
    # The setter works unfitted; the next fit names the topics anyway.
    check_topic_names_setter(m)
    with pytest.raises(TypeError):
        class Sub(CTM):  # final type
            pass


# ---- fit checks ----------------------------------------------------------------------------------

@pytest.mark.parametrize("data, kwargs, error, message", [
    (DOCS, dict(em_tol=-1.0, convergence_tol=1e-5), ValueError, "convergence_tol must be finite and >= 0 (got -1)"),
    ("not data", dict(convergence_tol=float("nan")), ValueError, "convergence_tol must be finite and >= 0 (got NaN)"),
    ("not data", dict(convergence_tol=float("nan"), em_tol=0.1), ValueError, "(got NaN)"),
    ("text", {}, ValueError, "fit() expects a Corpus or a list of token lists"),
    ([["a"], "b"], {}, ValueError, "fit() expects a Corpus or a list of token lists"),
    ([["a"], [1]], {}, ValueError, "fit() expects a Corpus or a list of token lists"),
    ([], {}, ValueError, "corpus has no words after tokenization"),
    (DOCS, dict(inference="online", beta_init=[[1.0]]), ValueError, 'unknown inference "online"; expected "batch" or "svi"'),
    (DOCS, dict(inference="Batch"), ValueError, 'unknown inference "Batch"'),
    (DOCS, dict(inference="svi", tau=-1.0), ValueError, "tau must be finite and >= 0 (got -1)"),
    (DOCS, dict(inference="svi", tau=float("inf")), ValueError, "tau must be finite and >= 0 (got inf)"),
    (DOCS, dict(inference="svi", kappa=float("nan")), ValueError, "kappa must be finite and >= 0 (got NaN)"),
    (DOCS, dict(inference="svi", beta_init=[[1.0]]), ValueError, 'beta_init is not supported with inference="svi" (batch only)'),
    (DOCS, dict(beta_init=np.ones((5, 60))), ValueError, "beta_init must have shape (num_topics=4, num_words=60); got 5x60"),
    (DOCS, dict(beta_init=[[1.0] * 60] * 3 + [[1.0]]), ValueError, "got 4x60"),
    (DOCS, dict(beta_init="x"), ValueError, ""),
    (DOCS, dict(progress=3), TypeError, "progress must be callable, a bool, or None, got int"),
    (DOCS, dict(iters="x"), TypeError, "argument 'iters'"),
    (DOCS, dict(iters=-1), OverflowError, ""),
    (DOCS, dict(keep_eta_cov=1), TypeError, "argument 'keep_eta_cov'"),
    (DOCS, dict(num_threads=-2), OverflowError, ""),
    (DOCS, dict(inference=None), TypeError, "argument 'inference'"),
])
def test_fit_checks_leave_the_model_as_it_was(model, data, kwargs, error, message):
    before = model.topic_word
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        with pytest.raises(error, match=re.escape(message) if message else None):
            model.fit(data, **{**FAST, **kwargs})
    np.testing.assert_array_equal(model.topic_word, before)


@pytest.mark.parametrize("kwargs", [dict(), dict(keep_eta_cov=False), dict(inference="svi")])
def test_a_num_topics_beyond_memory_is_refused_before_allocation(kwargs):
    # Its covariances and topic rows would each fit in memory alone, but not all together.
    check_refused_beyond_memory(CTM(2**20, init="random"), lambda m: m.fit(DOCS[:5], **{**FAST, **kwargs}))


def beta_with(change):
    b = np.full((4, 60), 1.0 / 60)
    change(b)
    return b


@pytest.mark.parametrize("beta, message", [
    (beta_with(lambda b: b.__setitem__((0, 1), np.nan)), "beta_init contains non-finite values (NaN or inf) at row 0, col 1"),
    (beta_with(lambda b: b.__setitem__((2, 3), np.inf)), "at row 2, col 3"),
    (beta_with(lambda b: b.__setitem__((1, 5), -0.5)), "beta_init must be >= 0; got -0.5 at row 1, col 5"),
    (beta_with(lambda b: b.__setitem__(3, 0.0)), "beta_init row 3 sums to 0"),
    (beta_with(lambda b: b.__setitem__((slice(None), 7), 0.0)), "beta_init column 7 is 0 in every row"),
])
def test_beta_init_values_are_checked(beta, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        fit_small(beta_init=beta)


def test_beta_init_is_used_as_given():
    beta = np.full((4, 60), 2.0)  # not normalised
    m = fit_small(beta_init=beta, iters=0)
    assert m.initialization == "provided"
    np.testing.assert_array_equal(m.topic_word, beta)
    np.testing.assert_array_equal(fit_small(beta_init=beta.tolist(), iters=0).topic_word, beta)


def test_em_tol_warns_and_yields_to_convergence_tol():
    with pytest.warns(DeprecationWarning, match=re.escape("CTM.fit(em_tol=) is deprecated; use convergence_tol= instead")):
        loose = fit_small(iters=50, convergence_tol=1e-5, em_tol=0.5)
    assert loose.converged and len(loose.bound_history) == 2
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        strict = fit_small(iters=5, convergence_tol=0.0, em_tol=0.5)
    assert [w.category for w in caught] == [DeprecationWarning]
    assert not strict.converged and len(strict.bound_history) == 5
    m = fit_small()
    before = m.topic_word
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning):
            m.fit(DOCS, em_tol=0.1, progress=False)
    np.testing.assert_array_equal(m.topic_word, before)


# ---- inference paths -----------------------------------------------------------------------------

@pytest.mark.parametrize("inference", ["batch", "svi"])
@pytest.mark.parametrize("variational", ["laplace", "diagonal"])
def test_fitted_shapes_and_invariants(inference, variational):
    docs = DOCS[:60] + [[]]
    m = fit_small(docs, variational=variational, inference=inference, batch_size=16)
    d, k, v = len(docs), 4, len(m.vocabulary)
    assert repr(m) == f'CTM(num_topics=4, variational="{variational}", fitted=true)'
    assert m.topic_word.shape == (k, v) and np.allclose(m.topic_word.sum(axis=1), 1)
    assert m.doc_topic.shape == (d, k) and np.allclose(m.doc_topic.sum(axis=1), 1)
    eta = m.eta_mean
    theta = np.exp(np.column_stack([eta, np.zeros(d)]))
    np.testing.assert_allclose(m.doc_topic, theta / theta.sum(axis=1, keepdims=True), rtol=1e-12)
    np.testing.assert_allclose(m.topic_correlation, np.corrcoef(m.doc_topic.T), atol=1e-10)
    cov = m.eta_cov
    assert cov.dtype == np.float32 and cov.shape == (d, k - 1, k - 1)
    off = ~np.eye(k - 1, dtype=bool)
    if variational == "diagonal":
        assert np.all(cov[:, off] == 0)
    sigma = m.topic_covariance
    assert sigma.shape == (k - 1, k - 1) and np.allclose(sigma, sigma.T)
    assert m.fit_history == [(i + 1, b) for i, b in enumerate(m.bound_history)] and len(m.bound_history) == 8
    assert m.converged is False and m.early_stopped is False and m.initialization == "spectral"
    if inference == "batch":
        assert m.bound == m.bound_history[-1]
    assert np.isfinite(m.bound)
    assert m.doc_names == [f"doc_{i}" for i in range(d)] and m.topic_names == [f"topic_{i}" for i in range(k)]


def test_token_lists_and_corpus_fit_alike():
    corpus = merova.Corpus.from_documents(DOCS)
    a, b = fit_small(corpus), fit_small(DOCS)
    assert a.vocabulary == b.vocabulary
    assert_same_fit(a, b)
    np.testing.assert_array_equal(a.transform(corpus), b.transform(DOCS))


@pytest.mark.parametrize("inference", ["batch", "svi"])
def test_same_results_for_one_and_four_threads(inference):
    docs, _ = planted_ctm(k=6, v=60, d=200, seed=4)
    one = fit_small(docs, k=6, inference=inference, num_threads=1, iters=4, batch_size=100)
    four = fit_small(docs, k=6, inference=inference, num_threads=4, iters=4, batch_size=100)
    assert_same_fit(one, four)
    np.testing.assert_array_equal(one.eta_cov, four.eta_cov)
    again = fit_small(docs, k=6, inference=inference, num_threads=1, iters=4, batch_size=100)
    assert_same_fit(one, again)  # a refit repeats itself


@pytest.mark.parametrize("inference", ["batch", "svi"])
def test_early_stop(inference):
    m = fit_small(inference=inference, iters=200, convergence_tol=0.5)
    assert m.converged and m.early_stopped and len(m.bound_history) == 2
    full = fit_small(inference=inference, iters=6, convergence_tol=0.0)
    assert not full.converged and len(full.bound_history) == 6


def test_svi_minibatch_edge_cases():
    for batch in (0, 1, 10_000):
        m = fit_small(DOCS[:20], inference="svi", batch_size=batch, iters=2)
        assert np.all(np.isfinite(m.topic_word)) and len(m.bound_history) == 2
    one = fit_small([DOCS[0]], inference="svi", iters=3)
    assert one.doc_topic.shape == (1, 4)
    zero = fit_small(inference="svi", iters=0)
    assert zero.bound_history == [] and not zero.converged
    np.testing.assert_array_equal(zero.topic_covariance, np.eye(3))


# ---- kept, dropped and recomputed covariances ----------------------------------------------------

@pytest.mark.parametrize("inference, variational", [("batch", "laplace"), ("batch", "diagonal"), ("svi", "laplace")])
def test_dropped_covariances_are_recomputed_exactly(inference, variational):
    kept = fit_small(inference=inference, variational=variational, batch_size=32)
    dropped = CTM(4, variational=variational)
    dropped.fit(DOCS, keep_eta_cov=False, inference=inference, batch_size=32, **FAST)
    np.testing.assert_array_equal(dropped.eta_mean, kept.eta_mean)
    with pytest.raises(RuntimeError, match=ETA_COV_DROPPED):
        dropped.eta_cov
    with pytest.raises(ValueError, match=re.escape(
            "posterior_doc_topic needs the variational covariance ν; refit with keep_eta_cov=True")):
        dropped.posterior_doc_topic()
    again = dropped._recompute_eta_cov()
    assert again.dtype == np.float32 and again.shape == kept.eta_cov.shape
    # At the last E-step's parameters: exactly what the fit would have kept.
    np.testing.assert_array_equal(again, kept.eta_cov)
    np.testing.assert_array_equal(dropped._recompute_eta_cov(), again)
    with pytest.raises(RuntimeError, match=ETA_COV_DROPPED):
        dropped.eta_cov  # nothing is stored
    if inference == "svi":  # its final globals are those of the final pass
        np.testing.assert_array_equal(kept._recompute_eta_cov(), kept.eta_cov)
    # A later default fit keeps them again.
    dropped.fit(DOCS, inference=inference, batch_size=32, **FAST)
    np.testing.assert_array_equal(dropped.eta_cov, kept.eta_cov)


def test_posterior_doc_topic(model):
    p = model.posterior_doc_topic()
    assert p.shape == (len(DOCS), 4) and np.allclose(p.sum(axis=1), 1)
    np.testing.assert_array_equal(p, model.posterior_doc_topic(n_samples=400, seed=13))
    assert not np.array_equal(p, model.posterior_doc_topic(seed=14))
    # The model's own seed plays no part (a spectral start draws nothing, so this fit is the same).
    other = CTM(4, seed=99).fit(DOCS, **FAST)
    np.testing.assert_array_equal(other.eta_mean, model.eta_mean)
    np.testing.assert_array_equal(other.posterior_doc_topic(), p)
    # One draw is one softmax per document.
    single = model.posterior_doc_topic(n_samples=1, seed=3)
    assert np.allclose(single.sum(axis=1), 1) and not np.array_equal(single, p)
    # Near the plug-in proportions for these well-determined documents.
    assert np.abs(p - model.doc_topic).mean() < 0.05
    with pytest.raises(ValueError, match=re.escape("n_samples must be >= 1")):
        model.posterior_doc_topic(n_samples=0)
    with pytest.raises(OverflowError):
        model.posterior_doc_topic(seed=-1)
    with pytest.raises(TypeError):
        model.posterior_doc_topic(400)


# ---- progress, interrupts, borrows ---------------------------------------------------------------

@pytest.mark.parametrize("inference", ["batch", "svi"])
def test_progress_reports(inference):
    calls = []
    m = fit_small(inference=inference, iters=5, progress=lambda i, n, metrics: calls.append((i, n, metrics)))
    assert [(i, n) for i, n, _ in calls] == [(i, 5) for i in range(1, 6)]
    assert [mt["ll"] for _, _, mt in calls] == m.bound_history and all(set(mt) == {"ll"} for _, _, mt in calls)
    calls.clear()
    fit_small(inference=inference, iters=50, convergence_tol=0.5, progress=lambda *c: calls.append(c[:2]))
    assert calls == [(1, 50), (2, 50), (2, 2)]

    def failing(i, n, metrics):
        raise ValueError("ignored")
    assert len(fit_small(inference=inference, iters=3, progress=failing).bound_history) == 3


@pytest.mark.parametrize("inference", ["batch", "svi"])
def test_an_interrupt_from_the_reporter_stores_nothing(model, inference):
    assert_interrupt_keeps(model, lambda **kw: model.fit(DOCS, inference=inference, iters=500, num_threads=1, **kw),
                           at=2)


@pytest.mark.parametrize("inference", ["batch", "svi"])
def test_ctrl_c_stops_a_long_fit(model, ctrl_c, inference):
    before = state_of(model)
    fit = lambda m, iters: m.fit(DOCS, inference=inference, iters=iters, convergence_tol=0.0, batch_size=32,
                                 num_threads=1, progress=False)
    ctrl_c(fit, model, lambda: CTM(4))
    assert state_of(model) == before


def test_a_running_fit_holds_the_object_for_its_posterior_reads():
    m = fit_small()
    check_fit_holds_the_object(lambda reporter: m.fit(DOCS, iters=2, progress=reporter, num_threads=1),
                               reads=[lambda: m.posterior_doc_topic(), lambda: m._recompute_eta_cov()], writes=[])
    assert len(m.bound_history) == 2


def test_members_refuse_a_foreign_self(model):
    lda = merova.LDA(2)
    for call in (lambda: CTM.transform(lda, DOCS), lambda: CTM.posterior_doc_topic(lda),
                 lambda: CTM._recompute_eta_cov(lda), lambda: CTM.eta_cov.fget(lda)):
        with pytest.raises(TypeError, match=re.escape("'LDA' object cannot be converted to 'CTM'")):
            call()


# ---- read surface ---------------------------------------------------------------------------------

def test_properties_are_copies_and_names_reset_on_fit(model):
    a = model.topic_word
    a[:] = 0
    assert model.topic_word.sum() > 0
    m = fit_small()
    m.topic_names = ("x", "y", "z", "w")
    assert m.topic_names == ["x", "y", "z", "w"]
    m.fit(DOCS, **FAST)
    assert m.topic_names == ["topic_0", "topic_1", "topic_2", "topic_3"]


def test_top_words_and_coherence(model):
    v = len(model.vocabulary)
    assert model.top_words(0) == [[]] * 4
    assert all(len(words) == v for words in model.top_words(v + 5))
    three = model.top_words(3, topic=3)
    assert len(three) == 3 and three == model.top_words(3)[3]
    with pytest.raises(ValueError, match="topic out of range"):
        model.top_words(topic=4)
    with pytest.raises(OverflowError):
        model.top_words(-1)
    for k, pairs in enumerate(model.top_words(5, weights=True)):
        weights = [w for _, w in pairs]
        assert weights == sorted(weights, reverse=True)
        assert weights[0] == model.topic_word[k].max()
    # Words of equal weight are listed by ascending id.
    tied = fit_small(beta_init=np.full((4, 60), 1.0), iters=0)
    assert tied.top_words(4, topic=0) == tied.vocabulary[:4]
    c = model.coherence(5)
    assert c.shape == (4,) and np.all(c <= 0)
    for n, text in ((True, "got a bool"), (2.5, "must be a non-negative int."), (DOCS, "not the reference texts")):
        with pytest.raises(TypeError, match=re.escape(text)):
            model.coherence(n)


def test_transform(model):
    theta = model.transform(DOCS[:10])
    assert theta.shape == (10, 4) and np.allclose(theta.sum(axis=1), 1)
    np.testing.assert_array_equal(theta, model.transform(DOCS[:10]))
    assert model.transform([]).shape == (0, 4)
    unknown = model.transform([["zzz", "yyy"], []])
    assert unknown.shape == (2, 4) and np.allclose(unknown.sum(axis=1), 1)
    np.testing.assert_array_equal(unknown[0], unknown[1])
    # Upper case finds a lower-case word; a vocabulary word with capitals is found as written.
    np.testing.assert_array_equal(model.transform([[w.upper() for w in DOCS[0]]]), model.transform([DOCS[0]]))
    caps = fit_small([["Apple", "pie"] * 5, ["Apple", "cake"] * 5, ["pear", "pie"] * 5], k=2, iters=3)
    assert not np.array_equal(caps.transform([["Apple"]]), caps.transform([["nothing"]]))
    # A document's row follows its words: block-0 words favour the topic of block 0.
    theta = model.transform([[f"w{i}" for i in range(15)] * 2])
    best = int(np.argmax(model.topic_word[:, [model.vocabulary.index(f"w{i}") for i in range(15)]].sum(axis=1)))
    assert int(np.argmax(theta[0])) == best
    for bad in ("text", 5, [["a"], "b"]):
        with pytest.raises(ValueError, match=re.escape("transform() expects a Corpus or a list of token lists")):
            model.transform(bad)


# ---- model files ---------------------------------------------------------------------------------

def parse_offsets(data):
    """Byte offsets of the CTM record's fields after `corpus` (bound, bound_history, converged,
    topic_names, variational, initialization) in a saved file."""
    pos = 8 + 8 + 8 + 8 + 1 + 1

    def u64():
        nonlocal pos
        value = struct.unpack_from("<Q", data, pos)[0]
        pos += 8
        return value

    def skip_values(width):
        nonlocal pos
        count = u64()
        pos += width * count

    for _ in range(4):  # topic_word, doc_topic, topic_correlation, eta_mean
        pos += 1
        if data[pos - 1]:
            pos += 16
            skip_values(8)
    pos += 1
    if data[pos - 1]:  # eta_cov
        pos += 24
        skip_values(8)
    skip_values(8)  # mu
    skip_values(8)  # sigma
    pos += 1
    if data[pos - 1]:  # corpus
        for _ in range(u64()):
            skip_values(1)
        for _ in range(u64()):
            skip_values(4)
        for _ in range(2):
            for _ in range(u64()):
                skip_values(1)
        skip_values(4)
        skip_values(4)
    out = {"bound": pos}
    pos += 8
    skip_values(8)
    out["converged"] = pos
    out["topic_names"] = pos + 1
    return out


def test_save_load_round_trip(tmp_path):
    m = CTM(4, sigma_shrink=0.3, seed=5, variational="diagonal").fit(DOCS, **FAST)
    m.topic_names = ["a", "b", "c", "d"]
    path = tmp_path / "ctm.mrv"
    back, data = assert_round_trip(m, path)
    assert data[:8] == b"MEROVA\x01\x05" and data[32] == 1 and data[33] == 1 and data[34] == 1
    assert struct.unpack_from("<Q", data, 8)[0] == 4 and struct.unpack_from("<d", data, 16)[0] == 0.3
    assert back.initialization == "spectral"
    np.testing.assert_array_equal(back.transform(DOCS[:5]), m.transform(DOCS[:5]))
    np.testing.assert_array_equal(back.posterior_doc_topic(n_samples=20), m.posterior_doc_topic(n_samples=20))
    # Names stored empty come back as the defaults.
    at = parse_offsets(data)["topic_names"]
    names_end = at + 8 + sum(8 + len(n) for n in ["a", "b", "c", "d"])
    path.write_bytes(data[:at] + struct.pack("<Q", 0) + data[names_end:])
    assert CTM.load(str(path)).topic_names == ["topic_0", "topic_1", "topic_2", "topic_3"]


def test_dropped_covariances_after_load(tmp_path):
    m = CTM(4)
    m.fit(DOCS, keep_eta_cov=False, **FAST)
    path = str(tmp_path / "d.mrv")
    m.save(path)
    back = CTM.load(path)
    with pytest.raises(RuntimeError, match=ETA_COV_DROPPED):
        back.eta_cov
    # Without the last E-step's parameters the final ones serve.
    final = back._recompute_eta_cov()
    assert final.shape == (len(DOCS), 3, 3) and not np.array_equal(final, m._recompute_eta_cov())


def test_save_and_load_errors(tmp_path, model):
    check_save_and_load_errors(CTM, model, tmp_path)


def test_damaged_files_raise_value_errors(tmp_path, model):
    path = tmp_path / "m.mrv"
    model.save(str(path))
    data = path.read_bytes()

    def load(blob):
        path.write_bytes(bytes(blob))
        return CTM.load(str(path))

    header = "not a merova model file (unrecognized header; file may be corrupt or saved by an older version)"
    for blob in (b"", b"MEROVA\x01", b"XEROVA\x01\x05" + data[8:]):
        with pytest.raises(ValueError, match=re.escape(header)):
            load(blob)
    with pytest.raises(ValueError, match=re.escape("unsupported save-format version 2 (this build supports version 1)")):
        load(data[:6] + b"\x02" + data[7:])
    for kind, name in ((6, "STM"), (27, "unknown"), (1, "LDA")):
        with pytest.raises(ValueError, match=re.escape(f"file was saved by model {name} but you are trying to load it as CTM")):
            load(data[:7] + bytes([kind]) + data[8:])
    with pytest.raises(ValueError, match=re.escape("not a valid merova model file: io error: unexpected end of file")):
        load(data[:8])
    for cut in range(9, len(data), max(1, len(data) // 97)):
        with pytest.raises(ValueError, match="not a valid merova model file"):
            load(data[:cut])
    with pytest.raises(ValueError, match="not a valid merova model file: invalid u8 while decoding bool"):
        load(data[:32] + b"\x02" + data[33:])
    # Shapes that disagree with K, V, D: refused before any object exists.
    bad = bytearray(data)
    bad[8:16] = struct.pack("<Q", 5)
    with pytest.raises(ValueError, match=re.escape("not a valid merova model file: topic_word is 4 x 60, expected 5 x 60")):
        load(bad)
    bad[8:16] = struct.pack("<Q", 2**62)
    with pytest.raises(ValueError, match="not a valid merova model file"):
        load(bad)
    # A file whose fitted byte is 0 holds an unfitted object (settings and initialization only).
    unfitted = load(data[:33] + b"\x00" + data[34:])
    assert unfitted.num_topics == 4 and unfitted.initialization == "spectral"
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        unfitted.save(str(tmp_path / "x.mrv"))
    # What the constructor refuses, a load refuses too, fitted or not, with the constructor's
    # message (a fitted record's own num_topics check comes first).
    unfitted_with = lambda k, shrink: data[:8] + struct.pack("<Qd", k, shrink) + data[24:33] + b"\x00" + data[34:]
    for blob, message in [
        (unfitted_with(1, 0.0), "settings: num_topics must be >= 2"),
        (unfitted_with(4, 2.0), "settings: sigma_shrink must be in [0, 1]"),
        (data[:16] + struct.pack("<d", float("nan")) + data[24:], "settings: sigma_shrink must be in [0, 1]"),
        (data[:8] + struct.pack("<Q", 1) + data[16:], "num_topics is 1; a fitted model has at least 2"),
    ]:
        with pytest.raises(ValueError, match="^" + re.escape("not a valid merova model file: " + message)):
            load(blob)
    # Random damage: a ValueError or a model whose members still answer without crashing.
    for blob in corrupted_copies(data, trials=200):
        try:
            m = load(blob)
        except ValueError:
            continue
        for use in (lambda: m.transform(DOCS[:2]), lambda: m.top_words(3), lambda: m.coherence(3),
                    lambda: m.posterior_doc_topic(n_samples=2), lambda: m._recompute_eta_cov(), lambda: m.eta_cov,
                    lambda: m.topic_covariance, lambda: repr(m)):
            try:
                use()
            except (ValueError, RuntimeError):
                pass


# ---- recovery ------------------------------------------------------------------------------------

@pytest.mark.parametrize("inference, kwargs", [("batch", dict(iters=60)),
                                               ("svi", dict(iters=60, batch_size=100, tau=0.0, kappa=0.5))])
def test_recovers_planted_topics_and_correlation_signs(inference, kwargs):
    k = 4
    sigma = np.eye(3)
    sigma[0, 1] = sigma[1, 0] = 0.8
    sigma[1, 2] = sigma[2, 1] = -0.7
    sigma[0, 2] = sigma[2, 0] = -0.5
    docs, planted = planted_ctm(k=k, v=80, d=800, length=50, sigma=sigma, seed=11)
    m = CTM(k).fit(docs, inference=inference, convergence_tol=1e-7, num_threads=2, progress=False, **kwargs)
    full = np.zeros((k, 80))
    full[:, [int(w[1:]) for w in m.vocabulary]] = m.topic_word
    a = planted / np.linalg.norm(planted, axis=1, keepdims=True)
    b = full / np.linalg.norm(full, axis=1, keepdims=True)
    cos = a @ b.T
    match = cos.argmax(axis=1)
    assert sorted(match) == list(range(k)) and cos.max(axis=1).min() > 0.9
    # The fitted eta covariance in the planted frame: eta'_p = eta_match[p] - eta_match[ref].
    frame = np.zeros((k - 1, k))
    for p in range(k - 1):
        frame[p, match[p]] += 1
        frame[p, match[k - 1]] -= 1
    full_sigma = np.zeros((k, k))
    full_sigma[:k - 1, :k - 1] = m.topic_covariance
    s = frame @ full_sigma @ frame.T
    corr = s / np.sqrt(np.outer(np.diag(s), np.diag(s)))
    assert corr[0, 1] > 0.3 and corr[1, 2] < -0.3 and corr[0, 2] < -0.2
