"""The PT class: construction, fit with its thinning, trace, tolerance and thread count, the
P >= D warning, the read surface, transform, top words and coherence, progress, interrupts
and borrows, model files, and recovery of topics from short texts drawn from pseudo-documents."""

import re
import struct
import warnings

import numpy as np
import pytest

import merova
from model_file_util import assert_load_refuses, header_cases, load_damaged_copies
from merova import PT
from model_checks import assert_interrupt_keeps, assert_round_trip, assert_unfitted, differing, surface_of

NOT_FITTED = re.escape("model is not fitted yet; call fit() first")
MANY_PSEUDO = ("num_pseudo ({}) >= number of documents ({}); PTM's regime is P << D. With this many pseudo-documents "
               "each pools at most one real document, so the pseudo-document aggregation collapses toward "
               "per-document LDA. Use a num_pseudo well below the corpus size.")


def pseudo_docs(num_topics=4, num_pseudo=40, num_docs=2000, vocab=200, seed=0, length=(3, 9), eta=0.02):
    """Short texts from pseudo-documents: each pseudo-document has a sparse topic mixture, each
    short document picks a pseudo-document and draws 3 to 8 tokens from its mixture. Returns
    (docs, phi)."""
    rng = np.random.default_rng(seed)
    phi = rng.dirichlet(np.full(vocab, eta), size=num_topics)
    theta = rng.dirichlet(np.full(num_topics, 0.1), size=num_pseudo)
    docs = []
    for p in rng.integers(num_pseudo, size=num_docs):
        z = rng.choice(num_topics, size=rng.integers(*length), p=theta[p])
        docs.append([f"w{rng.choice(vocab, p=phi[k])}" for k in z])
    return docs, phi


DOCS, _ = pseudo_docs(num_docs=120, vocab=40, seed=2)


def fit_small(k=3, iters=20, num_pseudo=10, **kwargs):
    return PT(k, num_pseudo=num_pseudo).fit(DOCS, iters=iters, **{"progress": False, **kwargs})


@pytest.fixture(scope="module")
def model():
    return fit_small()


# ---- construction ---------------------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, error, message", [
    ((0,), {}, ValueError, "num_topics must be >= 1, got 0"),
    ((1,), {}, ValueError, "num_topics must be >= 2"),
    ((-1,), {}, OverflowError, "negative"),
    ((3,), dict(num_pseudo=0), ValueError, "num_pseudo must be >= 1, got 0"),
    ((1,), dict(num_pseudo=0), ValueError, "num_pseudo must be >= 1, got 0"),  # converted in order, checked at once
    ((3,), dict(alpha=0.0), ValueError, "alpha and beta must be > 0"),
    ((3,), dict(beta=-1.0), ValueError, "alpha and beta must be > 0"),
    ((3,), dict(alpha=float("nan")), ValueError, "alpha and beta must be > 0"),
    ((3,), dict(beta=float("inf")), ValueError, "alpha and beta must be > 0"),
    ((3,), dict(pseudo_doc_prior=0.0), ValueError, "pseudo_doc_prior must be > 0"),
    ((3,), dict(pseudo_doc_prior=float("inf")), ValueError, "pseudo_doc_prior must be > 0"),
    ((1,), dict(alpha=0.0), ValueError, "num_topics must be >= 2"),
    ((3,), dict(alpha="x"), TypeError, "argument 'alpha'"),
    ((3,), dict(num_threads=-1), OverflowError, "negative"),
    ((), {}, TypeError, "num_topics"),
    ((3, 10), {}, TypeError, "takes 1 positional argument"),
])
def test_constructor_errors(args, kwargs, error, message):
    with pytest.raises(error, match=re.escape(message)):
        PT(*args, **kwargs)


def test_unfitted_surface(tmp_path):
    m = PT(10, num_threads=0)
    assert repr(m) == "PT(num_topics=10, num_pseudo=100, fitted=false)"
    assert m.seed == 13 and m.num_topics == 10 and m.theta_draws is None
    assert m.settings == {"num_topics": 10, "num_pseudo": 100, "alpha": 0.1, "beta": 0.01, "pseudo_doc_prior": 0.1,
                          "seed": 13, "num_threads": 1}
    assert list(m.settings) == ["num_topics", "num_pseudo", "alpha", "beta", "pseudo_doc_prior", "seed",
                                "num_threads"]
    assert_unfitted(m, tmp_path / "never")
    for name in ("log_likelihood_history", "topic_count_history", "concentration_history", "gamma"):
        assert not hasattr(PT, name)
    # K names are accepted before a fit (the fit replaces them); any other count is not.
    m = PT(4)
    m.topic_names = ["a", "b", "c", "d"]
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.topic_names
    with pytest.raises(ValueError, match=re.escape("topic_names must have length 4 (got 3)")):
        m.topic_names = ["a", "b", "c"]
    with pytest.raises(TypeError, match="argument 'names'"):
        m.topic_names = "abcd"
    m.fit(DOCS, iters=2, progress=False)
    assert m.topic_names == ["topic_0", "topic_1", "topic_2", "topic_3"]


# ---- fit ------------------------------------------------------------------------------------

def test_fit_results(model):
    d, v = len(DOCS), len(model.vocabulary)
    assert repr(model) == "PT(num_topics=3, num_pseudo=10, fitted=true)"
    assert model.topic_word.shape == (3, v) and model.doc_topic.shape == (d, 3)
    np.testing.assert_allclose(model.topic_word.sum(1), 1.0)
    np.testing.assert_allclose(model.doc_topic.sum(1), 1.0)
    np.testing.assert_array_equal(model.alpha, [0.1, 0.1, 0.1])
    # Documents sharing a pseudo-document share their row: at most num_pseudo distinct rows.
    assert len(np.unique(model.doc_topic, axis=0)) <= 10
    # iters 20, 25 draws: one per sweep, the last 20 remain; the last is the final estimate.
    assert model.theta_draws.shape == (20, d, 3)
    np.testing.assert_array_equal(model.theta_draws[-1], model.doc_topic.astype(np.float32))
    assert [s for s, _ in model.fit_history] == [10, 20]
    assert model.converged is False and model.early_stopped is False
    assert model.doc_lengths == [len(x) for x in DOCS]
    assert model.topic_names == ["topic_0", "topic_1", "topic_2"]


@pytest.mark.parametrize("kwargs, sweeps, draws", [
    (dict(iters=0), [], None),
    (dict(iters=10, check_every=0), [], 10),
    (dict(iters=10, keep_theta_draws=False), [10], None),
    (dict(iters=10, num_theta_draws=0), [10], None),
    (dict(iters=100, num_theta_draws=5, check_every=30), [30, 60, 90], 5),
])
def test_trace_and_draw_schedules(kwargs, sweeps, draws):
    m = fit_small(**kwargs)
    assert [s for s, _ in m.fit_history] == sweeps and m.converged is False
    assert (m.theta_draws is None) if draws is None else (m.theta_draws.shape[0] == draws)


def test_progress_every_sweep_and_the_call_on_convergence():
    calls = []
    fit_small(iters=4, check_every=2, progress=lambda i, n, d: calls.append((i, n, d)))
    assert calls == [(1, 4, {}), (2, 4, {}), (3, 4, {}), (4, 4, {})]
    calls.clear()
    m = fit_small(iters=500, check_every=3, convergence_tol=0.5, progress=lambda i, n, d: calls.append((i, n, d)))
    assert m.converged is True and m.early_stopped is True
    assert [s for s, _ in m.fit_history] == [3, 6]
    assert calls[-2:] == [(5, 500, {}), (6, 6, {})]
    # Ordinary errors from the reporter are swallowed.
    def broken(i, n, d):
        raise ValueError("reporter bug")
    assert fit_small(iters=3, progress=broken).fit_history == []


@pytest.mark.parametrize("tol, message", [
    (-1.0, "convergence_tol must be finite and >= 0 (got -1)"),
    (float("nan"), "convergence_tol must be finite and >= 0 (got NaN)"),
    (float("inf"), "convergence_tol must be finite and >= 0 (got inf)"),
])
def test_fit_errors_leave_the_model_as_it_was(model, tol, message):
    before = model.doc_topic
    for data, kwargs, error, text in (
            (DOCS, dict(convergence_tol=tol), ValueError, message),
            ("text", {}, ValueError, "fit() expects a Corpus or a list of token lists"),
            (DOCS, dict(progress="bar"), TypeError, "progress must be callable, a bool, or None, got str"),
            (DOCS, dict(iters=-1), OverflowError, "negative")):
        with pytest.raises(error, match=re.escape(text)):
            model.fit(data, **kwargs)
    np.testing.assert_array_equal(model.doc_topic, before)
    fit_small(iters=1, convergence_tol=-0.0)  # -0.0 is zero


def test_many_pseudo_documents_warn(model):
    few = DOCS[:8]
    with pytest.warns(UserWarning, match=re.escape(MANY_PSEUDO.format(8, 8))):
        m = PT(3, num_pseudo=8).fit(few, iters=3, progress=False)
    assert m.topic_word.shape[0] == 3
    before = model.topic_word
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            model.fit(few, iters=3, progress=False)
        fit_small(iters=1)  # P < D: no warning
    np.testing.assert_array_equal(model.topic_word, before)


def test_results_depend_on_seed_and_thread_count():
    serial = fit_small(iters=10)
    np.testing.assert_array_equal(fit_small(iters=10).doc_topic, serial.doc_topic)
    zero = fit_small(iters=10, num_threads=0)  # an override of 0 runs the serial sweep
    np.testing.assert_array_equal(zero.doc_topic, serial.doc_topic)
    four = PT(3, num_pseudo=10, num_threads=4).fit(DOCS, iters=10, progress=False)
    np.testing.assert_array_equal(fit_small(iters=10, num_threads=4).doc_topic, four.doc_topic)
    assert not np.array_equal(four.doc_topic, serial.doc_topic)
    assert four.settings["num_threads"] == 4
    m = PT(3, num_pseudo=10, num_threads=4).fit(DOCS, iters=10, num_threads=1, progress=False)
    assert m.settings["num_threads"] == 4  # an override is not stored
    np.testing.assert_array_equal(m.doc_topic, serial.doc_topic)
    assert not np.array_equal(PT(3, num_pseudo=10, seed=14).fit(DOCS, iters=10, progress=False).doc_topic,
                              serial.doc_topic)


@pytest.mark.filterwarnings("ignore:num_pseudo .* >= number of documents:UserWarning")
def test_huge_tables_are_refused_before_allocation():
    for kwargs, name in ((dict(num_topics=2**62), "num_topics"), (dict(num_topics=3, num_pseudo=2**62), "num_pseudo"),
                         (dict(num_topics=3, num_pseudo=2**40), "num_pseudo")):
        with pytest.raises(ValueError, match=f"{name} is too large to allocate"):
            PT(**kwargs).fit(DOCS, iters=1, keep_theta_draws=False, progress=False)


# ---- top words, coherence, transform --------------------------------------------------------

def test_top_words_and_coherence(model):
    words = model.top_words(4)
    assert len(words) == 3 and all(len(t) == 4 for t in words)
    pairs = model.top_words(4, topic=2, weights=True)
    assert [w for w, _ in pairs] == words[2]
    np.testing.assert_allclose([p for _, p in pairs], np.sort(model.topic_word[2])[::-1][:4])
    with pytest.raises(ValueError, match="topic out of range"):
        model.top_words(topic=3)
    assert model.coherence(5).shape == (3,)
    int_n = "coherence()'s `n` (number of top words per topic) must be a non-negative int."
    for n, message in ((True, "must be a non-negative int, got a bool."), (-1, int_n), (2.5, int_n),
                       (DOCS, "coherence()'s first positional argument is `n`")):
        with pytest.raises(TypeError, match=re.escape(f"argument 'n': ") + ".*" + re.escape(message)):
            model.coherence(n)


def test_transform(model):
    theta = model.transform(DOCS[:6])
    assert theta.shape == (6, 3)
    np.testing.assert_allclose(theta.sum(1), 1.0)
    np.testing.assert_array_equal(theta, model.transform(DOCS[:6], seed=13))
    with pytest.warns(DeprecationWarning, match=re.escape("transform(iterations=) is deprecated; use iters= instead")):
        short = model.transform(DOCS[:2], iterations=50)
    np.testing.assert_array_equal(short, model.transform(DOCS[:2], iters=50))
    with pytest.warns(DeprecationWarning):
        kept = model.transform(DOCS[:2], iters=200, iterations=50)
    np.testing.assert_array_equal(kept, model.transform(DOCS[:2], iters=200))
    with pytest.raises(ValueError, match=re.escape("transform() expects a Corpus or a list of token lists")):
        model.transform(7)


# ---- interrupts and borrows -----------------------------------------------------------------

def test_an_interrupt_from_the_reporter_stores_nothing(model):
    # Stopped at the third report of a fit on fewer documents.
    assert_interrupt_keeps(model, lambda **kw: model.fit(DOCS[:50], iters=100, **kw), at=3)


@pytest.mark.parametrize("threads", [1, 3])
def test_sigint_stops_a_fit_without_a_reporter(ctrl_c, threads):
    docs, _ = pseudo_docs(num_docs=3000, seed=3)

    def fit(m, iters):
        m.fit(docs, iters=iters, keep_theta_draws=False, check_every=0, progress=False)

    make = lambda: PT(10, num_pseudo=50, num_threads=threads)
    m = make()
    ctrl_c(fit, m, make)
    assert "fitted=false" in repr(m)


# ---- model files ----------------------------------------------------------------------------

def test_save_load_round_trip(tmp_path):
    m = PT(3, num_pseudo=7, alpha=0.2, beta=0.03, pseudo_doc_prior=0.4, seed=5, num_threads=2).fit(
        DOCS, iters=40, check_every=4, convergence_tol=0.2, progress=False)
    assert m.converged
    m.topic_names = ["x", "y", "z"]
    path = tmp_path / "m.merova"
    back, data = assert_round_trip(m, path)  # the file keeps no theta draws
    assert data[:8] == b"MEROVA\x01\x0b"
    assert struct.unpack_from("<QQdddQ", data, 8) == (3, 7, 0.2, 0.03, 0.4, 5) and data[56] == 1
    assert data[-9] == 1 and struct.unpack("<Q", data[-8:])[0] == 2  # converged, num_threads
    assert back.converged and back.early_stopped
    path.write_bytes(data[:-8] + bytes(8) + b"\x09" * 3)  # num_threads 0 reads as 1; extra bytes ignored
    assert PT.load(str(path)).settings["num_threads"] == 1


def test_load_errors(tmp_path, model):
    path = tmp_path / "m.merova"
    with pytest.raises(TypeError, match="argument 'path'"):
        PT.load(path)
    model.save(str(path))
    data = path.read_bytes()
    hdp_file = tmp_path / "hdp.merova"
    merova.HDP().fit(DOCS, iters=2).save(str(hdp_file))
    cases = header_cases(data, "PT") + [
        (hdp_file.read_bytes(), "file was saved by model HDP but you are trying to load it as PT"),
        (data[:-8], "not a valid merova model file: io error: unexpected end of file"),  # ends after converged
        (data[:-9] + b"\x02" + data[-8:], "not a valid merova model file: invalid u8 while decoding bool"),
        (data[:8] + struct.pack("<Q", 1) + data[16:], "not a valid merova model file: num_topics is 1 (at least 2)"),
        (data[:8] + struct.pack("<Q", 4) + data[16:], "not a valid merova model file: topic_names"),
        (data[:40] + struct.pack("<d", -0.5) + data[48:],
         "not a valid merova model file: pseudo_doc_prior -0.5 is not a positive finite number"),
        (data[:56] + b"\x07" + data[57:], "not a valid merova model file: invalid u8 while decoding bool"),
    ]
    assert_load_refuses(path, PT.load, cases)
    for end in range(8, len(data), max(1, len(data) // 89)):
        path.write_bytes(data[:end])
        with pytest.raises(ValueError, match="^not a valid merova model file: io error: "):
            PT.load(str(path))


def test_an_unfitted_file_loads_unfitted(tmp_path, model):
    path = tmp_path / "m.merova"
    model.save(str(path))
    data = bytearray(path.read_bytes())
    data[56] = 0
    path.write_bytes(bytes(data))
    m = PT.load(str(path))
    assert repr(m) == "PT(num_topics=3, num_pseudo=10, fitted=false)" and m.settings == model.settings
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.topic_word
    m.fit(DOCS, iters=20, progress=False)
    assert differing(surface_of(m), surface_of(model)) == []


def test_corrupted_files_never_crash(tmp_path):
    m = PT(2, num_pseudo=3).fit(DOCS[:15], iters=4, check_every=2, progress=False)
    path = tmp_path / "m.merova"
    m.save(str(path))
    probes = (lambda x: x.top_words(3), lambda x: x.coherence(3), lambda x: x.transform(DOCS[:2], iters=3),
              lambda x: x.alpha, lambda x: x.doc_lengths, lambda x: x.save(str(tmp_path / "c")))
    loaded = load_damaged_copies(PT, path.read_bytes(), path, probes, ("not fitted",))
    assert 0 < loaded < 300


# ---- recovery -------------------------------------------------------------------------------

@pytest.mark.parametrize("threads", [1, 4])
def test_recovers_topics_from_short_texts(threads):
    docs, phi = pseudo_docs(seed=4)
    m = PT(4, num_pseudo=40, num_threads=threads, seed=1).fit(docs, iters=150, keep_theta_draws=False, progress=False)
    ids = np.array([int(w[1:]) for w in m.vocabulary])
    est = np.zeros((4, phi.shape[1]))
    est[:, ids] = m.topic_word
    cos = (est @ phi.T) / np.outer(np.linalg.norm(est, axis=1), np.linalg.norm(phi, axis=1))
    assert sorted(cos.argmax(axis=1)) == [0, 1, 2, 3], np.round(cos, 2)
    assert np.all(cos.max(axis=0) > 0.9), np.round(cos.max(axis=0), 3)
