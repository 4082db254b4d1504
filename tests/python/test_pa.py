"""The PA class: construction, fit with its trace, tolerance and thread count, the read surface
(super_sub, doc_super), transform, top words and coherence, progress, interrupts and borrows,
model files, and recovery of planted super- and sub-topics from the pachinko process."""

import re
import struct

import numpy as np
import pytest

import merova
from model_file_util import assert_load_refuses, header_cases, load_damaged_copies
from merova import PA
from model_checks import assert_round_trip, assert_unfitted

NOT_FITTED = re.escape("model is not fitted yet; call fit() first")
NO_DOC_SUPER = "doc_super is unavailable; this model was saved before doc_super existed -- refit to populate it"


def pachinko_docs(num_docs=300, length=40, seed=0):
    """Super-topic s mixes sub-topics s and s + 1 (of 4) with a share drawn per document; each
    sub-topic owns 5 of 20 words; a document's tokens come from super-topic d mod 3 (85%) or
    any. Returns the documents."""
    rng = np.random.default_rng(seed)
    docs = []
    for d in range(num_docs):
        share = rng.random(3)
        doc = []
        for _ in range(length):
            s = d % 3 if rng.random() < 0.85 else int(rng.integers(3))
            k = s if rng.random() < share[s] else s + 1
            doc.append(f"w{k * 5 + int(rng.integers(5))}")
        docs.append(doc)
    return docs


def pair_docs(num_docs=300, length=40, seed=0, dominant=None):
    """Super-topic s holds the pair of sub-topics 2s and 2s + 1 (of 4); every document mixes both
    super-topics, and each super-topic's pair, in shares drawn per document, so every sub-topic
    co-occurs with every other in varying proportions; each sub-topic owns 5 of 20 words. The
    share of super-topic 0 is uniform in [0, 1), or with `dominant` the share of super-topic
    d mod 2 is uniform in [dominant, 1)."""
    rng = np.random.default_rng(seed)
    docs = []
    for d in range(num_docs):
        share, pair = rng.random(), rng.random(2)
        if dominant is not None:
            share = dominant + (1 - dominant) * share
            share = share if d % 2 == 0 else 1 - share
        doc = []
        for _ in range(length):
            s = 0 if rng.random() < share else 1
            k = 2 * s + (0 if rng.random() < pair[s] else 1)
            doc.append(f"w{k * 5 + int(rng.integers(5))}")
        docs.append(doc)
    return docs


DOCS = pachinko_docs(num_docs=60, length=12, seed=2) + [[]]


def fit_small(s=2, k=4, iters=20, **kwargs):
    return PA(s, k).fit(DOCS, iters=iters, **{"progress": False, **kwargs})


@pytest.fixture(scope="module")
def model():
    return fit_small()


# ---- construction ---------------------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, error, message", [
    ((0, 4), {}, ValueError, "num_super must be >= 1, got 0"),
    ((2, 0), {}, ValueError, "num_sub must be >= 1, got 0"),
    ((3, 1), {}, ValueError, "num_super must be >= 1 and num_sub >= 2"),
    ((2, 4), dict(alpha=float("inf")), ValueError, "alpha and beta must be > 0"),
    ((2, 4), dict(beta=0.0), ValueError, "alpha and beta must be > 0"),
    ((2, 4), dict(alpha=float("nan")), ValueError, "alpha and beta must be > 0"),
    ((2, 4), dict(alpha="x"), TypeError, "argument 'alpha'"),
    ((-1, 4), {}, OverflowError, "negative"),
    ((2,), {}, TypeError, "num_sub"),
])
def test_constructor_errors(args, kwargs, error, message):
    with pytest.raises(error, match=re.escape(message)):
        PA(*args, **kwargs)


def test_unfitted_surface(tmp_path):
    m = PA(2, 4, num_threads=0)
    assert repr(m) == "PA(num_super=2, num_sub=4, fitted=false)"
    assert m.seed == 13 and m.num_super == 2 and m.num_sub == 4 and m.num_topics == 4 and m.theta_draws is None
    assert m.settings == {"num_super": 2, "num_sub": 4, "alpha": 0.1, "beta": 0.01, "seed": 13, "num_threads": 1}
    assert list(m.settings) == ["num_super", "num_sub", "alpha", "beta", "seed", "num_threads"]
    assert_unfitted(m, tmp_path / "never")
    m = PA(2, 8)
    with pytest.raises(ValueError, match=re.escape("topic_names must have length 8 (got 3)")):
        m.topic_names = ["a", "b", "c"]
    with pytest.raises(TypeError, match="argument 'names'"):
        m.topic_names = "abcdefgh"
    m.topic_names = list("abcdefgh")
    m.fit(DOCS, iters=2, progress=False)
    assert m.topic_names == [f"topic_{i}" for i in range(8)]


# ---- fit ------------------------------------------------------------------------------------

def test_fit_results(model):
    d, v = len(DOCS), len(model.vocabulary)
    assert repr(model) == "PA(num_super=2, num_sub=4, fitted=true)"
    assert model.topic_word.shape == (4, v) and model.doc_topic.shape == (d, 4)
    assert model.super_sub.shape == (2, 4) and model.doc_super.shape == (d, 2)
    for name in ("topic_word", "doc_topic", "super_sub", "doc_super"):
        np.testing.assert_allclose(getattr(model, name).sum(1), 1.0)
    np.testing.assert_array_equal(model.alpha, [0.1] * 4)
    # The empty document: uniform rows.
    np.testing.assert_allclose(model.doc_topic[-1], 0.25)
    np.testing.assert_allclose(model.doc_super[-1], 0.5)
    assert model.theta_draws.shape == (20, d, 4)
    np.testing.assert_array_equal(model.theta_draws[-1], model.doc_topic.astype(np.float32))
    assert [s for s, _ in model.fit_history] == [10, 20]
    assert model.converged is False and model.early_stopped is False
    assert model.doc_lengths == [len(x) for x in DOCS]
    # Every array is a new object.
    model.super_sub[0, 0] = 7.0
    assert model.super_sub[0, 0] != 7.0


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


@pytest.mark.parametrize("tol, message", [
    (-1.0, "convergence_tol must be finite and >= 0 (got -1)"),
    (float("nan"), "convergence_tol must be finite and >= 0 (got NaN)"),
])
def test_fit_errors_leave_the_model_as_it_was(model, tol, message):
    before = model.doc_topic
    for data, kwargs, error, text in (
            (DOCS, dict(convergence_tol=tol), ValueError, message),
            ("text", {}, ValueError, "fit() expects a Corpus or a list of token lists"),
            (DOCS, dict(progress="bar"), TypeError, "progress must be callable, a bool, or None, got str")):
        with pytest.raises(error, match=re.escape(text)):
            model.fit(data, **kwargs)
    np.testing.assert_array_equal(model.doc_topic, before)


def test_results_depend_on_seed_and_thread_count():
    serial = fit_small(iters=10)
    np.testing.assert_array_equal(fit_small(iters=10).doc_topic, serial.doc_topic)
    np.testing.assert_array_equal(fit_small(iters=10, num_threads=0).doc_topic, serial.doc_topic)
    four = PA(2, 4, num_threads=4).fit(DOCS, iters=10, progress=False)
    np.testing.assert_array_equal(fit_small(iters=10, num_threads=4).super_sub, four.super_sub)
    assert not np.array_equal(four.doc_topic, serial.doc_topic)
    assert PA(2, 4, num_threads=4).fit(DOCS, iters=10, num_threads=1, progress=False).settings["num_threads"] == 4
    assert not np.array_equal(PA(2, 4, seed=14).fit(DOCS, iters=10, progress=False).doc_topic, serial.doc_topic)


def test_huge_tables_are_refused_before_allocation():
    for args, name in (((2, 2**40), "num_sub"), ((2**40, 2), "num_super"), ((2**31, 2**31), "num_super")):
        with pytest.raises(ValueError, match=f"{name} is too large to allocate"):
            PA(*args).fit(DOCS, iters=1, keep_theta_draws=False, progress=False)


# ---- top words, coherence, transform --------------------------------------------------------

def test_top_words_coherence_and_transform(model):
    words = model.top_words(4)
    assert len(words) == 4 and all(len(t) == 4 for t in words)
    pairs = model.top_words(4, topic=1, weights=True)
    assert [w for w, _ in pairs] == words[1]
    with pytest.raises(ValueError, match="topic out of range"):
        model.top_words(topic=4)
    assert model.coherence(5).shape == (4,)
    for n, message in ((True, "must be a non-negative int, got a bool."),
                       (DOCS, "coherence()'s first positional argument is `n`")):
        with pytest.raises(TypeError, match=re.escape(message)):
            model.coherence(n)
    theta = model.transform(DOCS[:6])
    assert theta.shape == (6, 4)
    np.testing.assert_allclose(theta.sum(1), 1.0)
    np.testing.assert_array_equal(theta, model.transform(DOCS[:6], seed=13))
    with pytest.warns(DeprecationWarning):
        short = model.transform(DOCS[:2], iterations=50)
    np.testing.assert_array_equal(short, model.transform(DOCS[:2], iters=50))


# ---- interrupts and borrows -----------------------------------------------------------------


@pytest.mark.parametrize("threads", [1, 3])
def test_sigint_stops_a_fit_without_a_reporter(ctrl_c, threads):
    docs = pachinko_docs(num_docs=1500, length=40, seed=3)

    def fit(m, iters):
        m.fit(docs, iters=iters, keep_theta_draws=False, check_every=0, progress=False)

    make = lambda: PA(4, 12, num_threads=threads)
    m = make()
    ctrl_c(fit, m, make)
    assert "fitted=false" in repr(m)


# ---- model files ----------------------------------------------------------------------------

def doc_super_span(data, s, k, v, d):
    """(start, end) of the doc_super field in a saved PA file."""
    start = 49 + (25 + 8 * k * v) + (25 + 8 * d * k) + (25 + 8 * s * k)
    return start, start + 25 + 8 * d * s


def test_save_load_round_trip(tmp_path):
    m = PA(2, 3, alpha=0.2, beta=0.03, seed=5, num_threads=2).fit(DOCS, iters=12, check_every=4, progress=False)
    m.topic_names = ["x", "y", "z"]
    path = tmp_path / "m.merova"
    back, data = assert_round_trip(m, path)  # the file keeps no theta draws
    assert data[:8] == b"MEROVA\x01\x14"
    assert struct.unpack_from("<QQddQ", data, 8) == (2, 3, 0.2, 0.03, 5) and data[48] == 1
    assert struct.unpack("<Q", data[-8:])[0] == 2
    path.write_bytes(data[:-8] + bytes(8) + b"\x09" * 3)  # num_threads 0 reads as 1; extra bytes ignored
    assert PA.load(str(path)).settings["num_threads"] == 1
    # A file without doc_super loads; only doc_super refuses.
    start, end = doc_super_span(data, 2, 3, len(m.vocabulary), len(DOCS))
    assert data[start] == 1
    path.write_bytes(data[:start] + b"\x00" + data[end:])
    old = PA.load(str(path))
    with pytest.raises(RuntimeError, match=re.escape(NO_DOC_SUPER)):
        old.doc_super
    np.testing.assert_array_equal(old.super_sub, m.super_sub)


def test_load_errors(tmp_path, model):
    path = tmp_path / "m.merova"
    model.save(str(path))
    data = path.read_bytes()
    hdp_file = tmp_path / "hdp.merova"
    merova.HDP().fit(DOCS, iters=2).save(str(hdp_file))
    s, k, v, d = 2, 4, len(model.vocabulary), len(DOCS)
    start, _ = doc_super_span(data, s, k, v, d)
    cases = header_cases(data, "PA") + [
        (hdp_file.read_bytes(), "file was saved by model HDP but you are trying to load it as PA"),
        (data[:48] + b"\x02" + data[49:], "not a valid merova model file: invalid u8 while decoding bool"),
        (data[:16] + struct.pack("<Q", 1) + data[24:], "not a valid merova model file: num_sub is 1 (at least 2)"),
        (data[:8] + struct.pack("<Q", 3) + data[16:], "not a valid merova model file: super_sub is 2 x 4, expected 3 x 4"),
        (data[:16] + struct.pack("<Q", 5) + data[24:], "not a valid merova model file: topic_names has 4 entries, expected 5"),
        (data[:start + 9] + struct.pack("<Q", d - 1) + data[start + 17:],
         "not a valid merova model file: doc_super is"),
        (data[:24] + struct.pack("<d", -0.5) + data[32:],
         "not a valid merova model file: alpha -0.5 is not a positive finite number"),
    ]
    assert_load_refuses(path, PA.load, cases)
    for end in range(8, len(data), max(1, len(data) // 89)):
        path.write_bytes(data[:end])
        with pytest.raises(ValueError, match="^not a valid merova model file: io error: "):
            PA.load(str(path))


def test_corrupted_files_never_crash(tmp_path):
    m = PA(2, 3).fit(DOCS[:15], iters=4, check_every=2, progress=False)
    path = tmp_path / "m.merova"
    m.save(str(path))
    probes = (lambda x: x.top_words(3), lambda x: x.coherence(3), lambda x: x.transform(DOCS[:2], iters=3),
              lambda x: x.super_sub, lambda x: x.doc_super, lambda x: x.doc_lengths,
              lambda x: x.save(str(tmp_path / "c")))
    loaded = load_damaged_copies(PA, path.read_bytes(), path, probes, ("not fitted", "doc_super is unavailable"))
    assert 0 < loaded < 300


# ---- recovery -------------------------------------------------------------------------------

def planted_mass(m):
    """[planted, fitted]: a fitted sub-topic's mass on a planted one's words."""
    mass = np.zeros((4, 4))
    for j, w in enumerate(m.vocabulary):
        mass[int(w[1:]) // 5] += m.topic_word[:, j]
    return mass


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("seed", range(1, 11))
def test_recovers_planted_super_and_sub_topics(seed, threads):
    # Every planted sub-topic is one fitted sub-topic holding > 90% of its mass on its words, and
    # each fitted super-topic puts > 90% of its mass on one planted pair, a different pair for
    # each. (The super-topics start on the block-diagonal alpha_sub, which pairs fitted
    # sub-topics 0 and 1 whichever planted ones they take; where those are not a planted pair the
    # chain leaves that start only slowly, hence the long run.)
    docs = pair_docs(num_docs=200, seed=1, dominant=0.7)
    m = PA(2, 4, alpha=0.5, beta=0.01, seed=seed, num_threads=threads).fit(docs, iters=1500, check_every=0,
                                                                            progress=False)
    mass = planted_mass(m)
    match = mass.argmax(1)
    assert sorted(match) == [0, 1, 2, 3] and mass.max(1).min() > 0.9, np.round(mass, 2)
    pair_mass = np.array([[m.super_sub[s, match[2 * p]] + m.super_sub[s, match[2 * p + 1]] for p in range(2)]
                          for s in range(2)])
    assert sorted(pair_mass.argmax(1)) == [0, 1] and pair_mass.max(1).min() > 0.9, np.round(pair_mass, 2)


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("seed", range(1, 11))
def test_recovers_planted_sub_topics_that_all_co_occur(seed, threads):
    # Every planted sub-topic is one fitted sub-topic holding > 90% of its mass on its words.
    # (In a run this short the super-topics mostly keep the block-diagonal start of alpha_sub:
    # the super level is checked on the longer run above.)
    docs = pair_docs(seed=1)
    m = PA(2, 4, alpha=0.5, beta=0.01, seed=seed, num_threads=threads).fit(docs, iters=150, check_every=0,
                                                                            progress=False)
    mass = planted_mass(m)
    assert sorted(mass.argmax(1)) == [0, 1, 2, 3] and mass.max(1).min() > 0.9, np.round(mass, 2)
