"""The HDP class: construction and its deprecated alias, fit and its trace schedule, the read
surface, transform, top words and coherence, interrupts and borrows, model files, and recovery
of a corpus drawn from the model's own process."""

import re
import struct
import warnings

import numpy as np
import pytest

import merova
from model_file_util import assert_load_refuses, header_cases, load_damaged_copies
from merova import HDP
from model_checks import assert_round_trip, assert_unfitted, differing, state_of, surface_of

NOT_FITTED = re.escape("model is not fitted yet; call fit() first")


def hdp_docs(num_topics=6, num_docs=400, length=50, vocab=120, seed=0, alpha0=0.2, eta=0.02):
    """Documents from a finite hierarchical Dirichlet process: corpus-level topic weights,
    sparse per-document mixtures around them, topics drawn from a sparse Dirichlet over the
    words. Returns (docs, phi)."""
    rng = np.random.default_rng(seed)
    weights = rng.dirichlet(np.full(num_topics, 3.0))
    phi = rng.dirichlet(np.full(vocab, eta), size=num_topics)
    docs = []
    for _ in range(num_docs):
        z = rng.choice(num_topics, size=length, p=rng.dirichlet(alpha0 * num_topics * weights))
        docs.append([f"w{rng.choice(vocab, p=phi[k])}" for k in z])
    return docs, phi


DOCS, _ = hdp_docs(num_docs=60, length=20, vocab=40, seed=5, alpha0=0.1)


def fit_small(seed=13, iters=30, **kwargs):
    return HDP(seed=seed).fit(DOCS, iters=iters, **kwargs)


@pytest.fixture(scope="module")
def model():
    return fit_small()


# ---- construction ---------------------------------------------------------------------------

CONC_MAX = ("concentration_max must be finite and > 1e-3 (it is the upper clamp for the resampled concentrations, "
            "whose lower floor is 1e-3)")


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(alpha=0.0), ValueError, "alpha and gamma must be > 0"),
    (dict(gamma=-1.0), ValueError, "alpha and gamma must be > 0"),
    (dict(alpha=float("nan")), ValueError, "alpha and gamma must be > 0"),
    (dict(gamma=float("inf")), ValueError, "alpha and gamma must be > 0"),
    (dict(beta=0.0), ValueError, "beta must be > 0"),
    (dict(beta=float("inf")), ValueError, "beta must be > 0"),
    (dict(concentration_max=1e-3), ValueError, CONC_MAX),
    (dict(concentration_max=float("inf")), ValueError, CONC_MAX),
    (dict(alpha="x"), TypeError, "argument 'alpha'"),
    (dict(alpha=None), TypeError, "argument 'alpha'"),
    (dict(resample_conc=1), TypeError, "argument 'resample_conc'"),
    (dict(seed=-1), OverflowError, "negative"),
    (dict(num_topics=5), TypeError, "unexpected keyword argument 'num_topics'"),
])
def test_constructor_errors(kwargs, error, message):
    with pytest.raises(error, match=re.escape(message)):
        HDP(**kwargs)


@pytest.mark.parametrize("kwargs, beta", [
    (dict(eta=0.05), 0.05),
    (dict(beta=0.02, eta=0.05), 0.02),
    (dict(beta=0.01, eta=0.05), 0.05),  # an explicit default counts as not given
])
def test_eta_is_a_deprecated_alias_of_beta(kwargs, beta):
    with pytest.warns(DeprecationWarning, match=re.escape("HDP(eta=) is deprecated; use beta= instead")):
        m = HDP(**kwargs)
    assert m.settings["beta"] == beta and m.settings["eta"] is None
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning):
            HDP(eta=0.05)
    with pytest.warns(DeprecationWarning), pytest.raises(ValueError, match="beta must be > 0"):
        HDP(eta=0.0)  # the warning comes first, then the folded value is checked


def test_unfitted_surface(tmp_path):
    with pytest.raises(TypeError):
        HDP(0.1)  # keywords only
    m = HDP()
    assert repr(m) == "HDP(alpha=0.1, gamma=0.1, fitted=false)"
    assert repr(HDP(alpha=1.0, gamma=0.25)) == "HDP(alpha=1, gamma=0.25, fitted=false)"
    assert m.seed == 13 and m.alpha == 0.1 and m.gamma == 0.1 and m.theta_draws is None
    assert m.settings == {"alpha": 0.1, "gamma": 0.1, "beta": 0.01, "seed": 13, "resample_conc": True,
                          "concentration_max": 1e6, "eta": None}
    assert list(m.settings) == ["alpha", "gamma", "beta", "seed", "resample_conc", "concentration_max", "eta"]
    assert_unfitted(m, tmp_path / "never.merova")
    with pytest.raises(TypeError, match="argument 'path'"):
        m.save(tmp_path / "never.merova")  # a path-like object is not a str, even unfitted
    m.topic_names = []
    with pytest.raises(ValueError, match=re.escape("topic_names must have length 0 (got 1)")):
        m.topic_names = ["a"]
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del m.topic_names


# ---- fit ------------------------------------------------------------------------------------

def test_fit_results(model):
    k = model.num_topics
    assert k >= 1 and repr(model) == f"HDP(num_topics={k} [inferred], fitted=true)"
    v, d = len(model.vocabulary), len(DOCS)
    assert model.topic_word.shape == (k, v) and model.doc_topic.shape == (d, k)
    np.testing.assert_allclose(model.topic_word.sum(1), 1.0)
    np.testing.assert_allclose(model.doc_topic.sum(1), 1.0)
    assert model.theta_draws.shape == (25, d, k) and model.theta_draws.dtype == np.float32
    np.testing.assert_allclose(model.theta_draws.sum(2), 1.0, rtol=1e-5)
    assert model.doc_lengths == [len(doc) for doc in DOCS]
    assert model.doc_names == [f"doc_{i}" for i in range(d)]
    assert model.topic_names == [f"topic_{i}" for i in range(k)]
    assert model.converged is False and model.early_stopped is False
    ll, counts, conc = model.log_likelihood_history, model.topic_count_history, model.concentration_history
    assert model.fit_history == ll and len(ll) == len(counts) == len(conc) == 30
    assert [p[0] for p in ll] == [p[0] for p in counts] == [p[0] for p in conc] == list(range(1, 31))
    assert counts[-1][1] == k and isinstance(counts[-1][1], int)
    assert conc[-1][1:] == (model.alpha, model.gamma)
    assert all(np.isfinite(x) and x < 0 for _, x in ll)
    # Every array is a new object.
    model.topic_word[0, 0] = 5.0
    assert model.topic_word[0, 0] != 5.0


@pytest.mark.parametrize("iters, kwargs, sweeps", [
    (150, {}, list(range(3, 151, 3))),
    (10, {}, list(range(1, 11))),
    (150, dict(progress_interval=200), [150]),
    (7, dict(progress_interval=3), [3, 6, 7]),
    (0, {}, []),
])
def test_trace_schedule(iters, kwargs, sweeps):
    m = HDP().fit(DOCS[:10], iters=iters, keep_theta_draws=False, **kwargs)
    assert [s for s, _ in m.topic_count_history] == sweeps


@pytest.mark.parametrize("kwargs, sweeps", [
    (dict(report_interval=5), [5, 10, 15, 20]),
    (dict(report_interval=5, progress_interval=7), [7, 14, 20]),
    (dict(report_interval=0), list(range(1, 21))),
])
def test_report_interval_is_a_deprecated_alias(kwargs, sweeps):
    m = HDP()
    with pytest.warns(DeprecationWarning,
                      match=re.escape("HDP.fit(report_interval=) is deprecated; use progress_interval= instead")):
        m.fit(DOCS[:10], iters=20, **kwargs)
    assert [s for s, _ in m.fit_history] == sweeps
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning):
            HDP().fit(DOCS, report_interval=5)
    # The warning follows the keywords' conversion and precedes the documents'.
    with pytest.warns(DeprecationWarning), pytest.raises(ValueError, match="fit\\(\\) expects a Corpus"):
        HDP().fit(42, report_interval=5)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(TypeError, match="argument 'iters'"):
            HDP().fit(42, iters="x", report_interval=5)


def test_theta_draws_kept_or_not():
    assert HDP().fit(DOCS, iters=3, keep_theta_draws=False).theta_draws is None
    assert HDP().fit(DOCS, iters=3, num_theta_draws=0).theta_draws is None
    assert HDP().fit(DOCS, iters=3, num_theta_draws=2).theta_draws.shape[0] == 2
    # The theta generator is seeded from seed + 1, wrapping at 2^64.
    top = HDP(seed=2**64 - 1).fit(DOCS, iters=3, num_theta_draws=2)
    assert np.all(np.isfinite(top.theta_draws))
    # A table of draws beyond the machine's memory is refused before it is allocated; the warning
    # before it says what the draws cost in memory and, for HDP, in time.
    k = HDP().fit(DOCS, iters=1, keep_theta_draws=False).num_topics
    with pytest.warns(UserWarning) as record, \
            pytest.raises(ValueError, match=re.escape("num_theta_draws is too large to allocate")):
        HDP().fit(DOCS, iters=1, num_theta_draws=2**40)
    assert [str(w.message) for w in record] == [
        f"keep_theta_draws will retain ~{min(2**40 * len(DOCS) * k * 4, 2**64 - 1) >> 20} MB of MCMC theta "
        f"draws ({2**40} draws x {len(DOCS)} docs x {k} topics, f32). Pass keep_theta_draws=False, or a smaller "
        "num_theta_draws, to avoid this. HDP also spends time on them: each value is a gamma variate drawn after the "
        "sweeps, on one thread, which can take longer than the sweeps themselves."]


@pytest.mark.parametrize("data, message", [
    ("just a string", "fit() expects a Corpus or a list of token lists"),
    (42, "fit() expects a Corpus or a list of token lists"),
    ([["a"], "bc"], "fit() expects a Corpus or a list of token lists"),
    ([], "corpus has no words after tokenization"),  # the builder's own error
])
def test_fit_errors_leave_the_model_as_it_was(model, data, message):
    before = model.topic_word
    with pytest.raises(ValueError, match=re.escape(message)):
        model.fit(data)
    np.testing.assert_array_equal(model.topic_word, before)
    with pytest.raises(ValueError, match=re.escape("corpus has no words after tokenization")):
        HDP().fit([[], []])


def test_fits_repeat_and_restart_from_the_constructor_values():
    a, b = fit_small(), fit_small()
    for name in ("topic_word", "doc_topic", "theta_draws"):
        np.testing.assert_array_equal(getattr(a, name), getattr(b, name))
    assert a.concentration_history == b.concentration_history
    assert a.alpha != 0.1  # resampled
    a.fit(DOCS, iters=30)  # starts again from alpha = gamma = 0.1
    np.testing.assert_array_equal(a.topic_word, b.topic_word)
    assert a.alpha == b.alpha and a.topic_names == b.topic_names
    assert not np.array_equal(fit_small(seed=14).doc_topic, b.doc_topic)


def test_fixed_concentrations():
    m = HDP(alpha=0.7, gamma=0.3, resample_conc=False).fit(DOCS, iters=10)
    assert all(a == 0.7 and g == 0.3 for _, a, g in m.concentration_history)
    assert (m.alpha, m.gamma) == (0.7, 0.3)
    clamped = HDP(concentration_max=0.5).fit(DOCS, iters=20)
    assert all(1e-3 <= a <= 0.5 and 1e-3 <= g <= 0.5 for _, a, g in clamped.concentration_history)


# ---- top words, coherence, transform --------------------------------------------------------

def test_top_words_and_coherence(model):
    k, v = model.num_topics, len(model.vocabulary)
    words = model.top_words(3)
    assert len(words) == k and all(len(t) == 3 for t in words)
    pairs = model.top_words(3, topic=0, weights=True)
    assert [w for w, _ in pairs] == words[0]
    assert [p for _, p in pairs] == sorted((p for _, p in pairs), reverse=True)
    assert model.top_words(0) == [[]] * k
    assert all(len(t) == v for t in model.top_words(v + 5))
    with pytest.raises(ValueError, match="topic out of range"):
        model.top_words(topic=k)
    scores = model.coherence(5)
    assert scores.shape == (k,) and np.all(np.isfinite(scores))
    bool_n = "coherence()'s `n` (number of top words per topic) must be a non-negative int, got a bool."
    int_n = "coherence()'s `n` (number of top words per topic) must be a non-negative int."
    texts_n = "coherence()'s first positional argument is `n`, the number of top words per topic (an int)"
    for n, message in ((True, bool_n), (-1, int_n), (2.5, int_n), (DOCS, texts_n), (None, texts_n)):
        with pytest.raises(TypeError, match=re.escape(f"argument 'n': {message}")):
            model.coherence(n)


def test_transform(model):
    theta = model.transform(DOCS[:5])
    assert theta.shape == (5, model.num_topics)
    np.testing.assert_allclose(theta.sum(1), 1.0)
    np.testing.assert_array_equal(theta, model.transform(DOCS[:5], seed=13))  # None: the model's seed
    assert not np.array_equal(theta, model.transform(DOCS[:5], seed=14))
    with pytest.warns(DeprecationWarning, match=re.escape("transform(iterations=) is deprecated; use iters= instead")):
        via_old = model.transform(DOCS[:2], iterations=50)
    np.testing.assert_array_equal(via_old, model.transform(DOCS[:2], iters=50))
    with pytest.warns(DeprecationWarning):
        kept = model.transform(DOCS[:2], iters=80, iterations=50)
    np.testing.assert_array_equal(kept, model.transform(DOCS[:2], iters=80))
    with pytest.raises(ValueError, match=re.escape("transform() expects a Corpus or a list of token lists")):
        model.transform("text")


def test_transform_looks_tokens_up_exactly_then_lower_cased():
    # "Apple" and "apple" are two words of two topics: each matches itself; "APPLE" falls back
    # to "apple".
    m = HDP().fit([["Apple", "pie"]] * 6 + [["apple", "tart"]] * 6, iters=20)
    assert m.num_topics == 2
    exact = m.transform([["Apple"]] * 3, iters=30)
    lower = m.transform([["APPLE"]] * 3, iters=30)
    np.testing.assert_array_equal(lower, m.transform([["apple"]] * 3, iters=30))
    assert not np.array_equal(exact, lower)
    unknown = m.transform([["zzz"]])
    np.testing.assert_allclose(unknown, np.full((1, m.num_topics), 1 / m.num_topics))


# ---- interrupts and borrows -----------------------------------------------------------------

def test_sigint_stops_a_fit(ctrl_c):
    docs, _ = hdp_docs(num_docs=300, seed=2)

    def fit(m, iters):
        m.fit(docs, iters=iters, keep_theta_draws=False)

    m = HDP()
    ctrl_c(fit, m, HDP)
    assert repr(m) == "HDP(alpha=0.1, gamma=0.1, fitted=false)"
    fit(m, 3)
    before = state_of(m)
    ctrl_c(fit, m, HDP)
    assert state_of(m) == before


# ---- model files ----------------------------------------------------------------------------

def test_save_load_round_trip(tmp_path, model):
    path = tmp_path / "m.merova"
    m = fit_small(iters=6)
    names = [f"t{i}" for i in range(m.num_topics)]
    m.topic_names = names
    back, data = assert_round_trip(m, path)  # the file keeps no theta draws
    assert data[:8] == b"MEROVA\x01\x08" and data[40] == 1 and data[49] == 1
    assert struct.unpack_from("<dddQ", data, 8) == (0.1, 0.1, 0.01, 13)
    assert struct.unpack_from("<Q", data, 50)[0] == m.num_topics
    assert m.theta_draws is not None
    fixed = HDP(resample_conc=False).fit(DOCS, iters=2)
    fixed.save(str(path))
    assert path.read_bytes()[40] == 0


def names_offset(data, m):
    """Offset of the topic_names count: after the trace (count + 40 bytes a point)."""
    trace = struct.pack("<Q", len(m.fit_history))
    end = len(data) - 8 - sum(8 + len(n.encode()) for n in m.topic_names)
    assert data[end - 40 * len(m.fit_history) - 8:end - 40 * len(m.fit_history)] == trace
    return end


def test_load_errors(tmp_path, model):
    path = tmp_path / "m.merova"
    with pytest.raises(TypeError, match="argument 'path'"):
        HDP.load(path)
    model.save(str(path))
    data = path.read_bytes()
    pt_file = tmp_path / "pt.merova"
    merova.PT(2, num_pseudo=3).fit(DOCS, iters=2, progress=False).save(str(pt_file))
    cut = names_offset(data, model)
    # (Cut inside a string, the body reader's detail is the short "io error: ".)
    cases = header_cases(data, "HDP")[:-1] + [
        (pt_file.read_bytes(), "file was saved by model PT but you are trying to load it as HDP"),
        (data[:40] + b"\x02" + data[41:], "not a valid merova model file: invalid u8 while decoding bool, "
                                          "expected 0 or 1, found 2"),
        (data[:8] + struct.pack("<d", -1.0) + data[16:],
         "not a valid merova model file: alpha -1 is not a positive finite number"),
        (data[:41] + struct.pack("<d", 1e-4) + data[49:], "not a valid merova model file: concentration_max"),
        (data[:50] + struct.pack("<Q", model.num_topics + 1) + data[58:], "not a valid merova model file: topic_names"),
        (data[:cut] + struct.pack("<Q", 0), None),
    ]
    assert_load_refuses(path, HDP.load, [(b, msg) for b, msg in cases if msg])
    # A file holding no names loads with the defaults.
    path.write_bytes(data[:cut] + struct.pack("<Q", 0))
    assert HDP.load(str(path)).topic_names == [f"topic_{i}" for i in range(model.num_topics)]
    for end in range(8, len(data), max(1, len(data) // 89)):
        path.write_bytes(data[:end])
        with pytest.raises(ValueError, match="^not a valid merova model file: io error: "):
            HDP.load(str(path))
    with pytest.raises(OSError):
        HDP.load(str(tmp_path / "missing.merova"))


def test_an_unfitted_file_loads_unfitted(tmp_path, model):
    path = tmp_path / "m.merova"
    model.save(str(path))
    data = bytearray(path.read_bytes())
    data[49] = 0
    path.write_bytes(bytes(data))
    m = HDP.load(str(path))
    assert repr(m) == "HDP(alpha=0.1, gamma=0.1, fitted=false)" and m.settings == model.settings
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.num_topics
    m.fit(DOCS, iters=30)
    assert differing(surface_of(m), surface_of(model)) == []


def test_corrupted_files_never_crash(tmp_path):
    m = HDP().fit(DOCS[:12], iters=3)
    path = tmp_path / "m.merova"
    m.save(str(path))
    probes = (lambda x: x.top_words(3), lambda x: x.coherence(3), lambda x: x.transform(DOCS[:2], iters=3),
              lambda x: x.doc_topic, lambda x: x.concentration_history, lambda x: x.save(str(tmp_path / "c")))
    loaded = load_damaged_copies(HDP, path.read_bytes(), path, probes, ("not fitted",))
    assert 0 < loaded < 300


# ---- recovery -------------------------------------------------------------------------------

def planted_match(m, phi):
    """Cosine similarity of every learned topic (rows) with every planted one (columns)."""
    ids = np.array([int(w[1:]) for w in m.vocabulary])
    est = np.zeros((m.num_topics, phi.shape[1]))
    est[:, ids] = m.topic_word
    return (est @ phi.T) / np.outer(np.linalg.norm(est, axis=1), np.linalg.norm(phi, axis=1))


def test_recovers_the_planted_topics_and_their_number():
    docs, phi = hdp_docs(seed=1)
    m = HDP(seed=1).fit(docs, iters=300, keep_theta_draws=False)
    share = m.doc_topic.mean(0)
    cos = planted_match(m, phi)
    # Every planted topic has a learned one; the posterior keeps a few small extra topics, which
    # together carry little of the mass.
    big = share >= 0.03
    assert big.sum() == 6 and np.all(cos[big].max(axis=0) > 0.95), (np.round(share, 3), np.round(cos.max(0), 3))
    assert share[~big].sum() < 0.05 and m.num_topics <= 15, np.round(share, 3)


@pytest.mark.parametrize("num_docs", [400, 1600])
def test_documents_of_one_topic_each_are_split_into_their_topics(num_docs):
    # Eight topics over disjoint blocks of 12 words, every document 40 tokens of one of them.
    # Token by token the sampler cannot leave the few topics its first pass builds (a token's
    # way out weighs alpha beta_new against the n_dk tokens that hold it), so whole documents
    # must move; the topics found must not get fewer as the corpus grows.
    rng = np.random.default_rng(3)
    blocks = rng.integers(8, size=num_docs)
    docs = [[f"w{k * 12 + rng.integers(12)}" for _ in range(40)] for k in blocks]
    m = HDP(seed=2).fit(docs, iters=40, keep_theta_draws=False)
    ids = np.array([int(w[1:]) for w in m.vocabulary])
    mass = np.zeros((m.num_topics, 8))
    np.add.at(mass.T, ids // 12, m.topic_word.T)
    # Blocks with a topic of their own (90% of its words from the block); a pair of blocks may
    # still share one topic after 40 sweeps.
    own = {int(np.argmax(row)) for row in mass if row.max() > 0.9}
    assert len(own) >= 6 and m.num_topics <= 12, (m.num_topics, np.round(mass.max(axis=1), 2))


def block_docs(seed, num_docs=300, length=40, num_topics=10, block=15):
    """Documents mixing (Dirichlet(0.3) proportions) topics on disjoint blocks of words; returns
    the documents and the block of every word of the vocabulary."""
    rng = np.random.default_rng(seed)
    phi = np.zeros((num_topics, num_topics * block))
    for k in range(num_topics):
        phi[k, k * block:(k + 1) * block] = rng.dirichlet(np.full(block, 2.0))
    docs = []
    for _ in range(num_docs):
        z = rng.choice(num_topics, size=length, p=rng.dirichlet(np.full(num_topics, 0.3)))
        docs.append([f"w{rng.choice(phi.shape[1], p=phi[k])}" for k in z])
    return docs


@pytest.mark.parametrize("seed", range(1, 11))
def test_planted_blocks_give_their_number_of_topics_and_it_stays(seed):
    # Ten topics on disjoint blocks of words, at the defaults: 10 +/- 2 topics that each hold at
    # least 1% of the tokens, each nearly all on one block, a count that changes by less than 10%
    # between the middle and the end of a 400-sweep run, and no run-away of small ones. (Without
    # the split-merge moves seeds 1 and 10 keep two blocks in one topic: no token and no
    # document's group of a block leaves it alone.)
    docs = block_docs(seed)
    lengths = np.array([len(d) for d in docs])
    counts = []
    for iters in (200, 400):  # the 200-sweep fit is the first half of the 400-sweep one
        m = HDP(seed=seed).fit(docs, iters=iters, keep_theta_draws=False)
        share = m.doc_topic.T @ lengths / lengths.sum()
        counts.append(int((share >= 0.01).sum()))
    assert abs(counts[0] - 10) <= 2 and abs(counts[1] - 10) <= 2, counts
    assert abs(counts[1] - counts[0]) < 0.1 * counts[0], counts
    ids = np.array([int(w[1:]) for w in m.vocabulary])
    mass = np.zeros((m.num_topics, 10))
    np.add.at(mass.T, ids // 15, m.topic_word.T)
    big = share >= 0.01
    assert len({int(np.argmax(row)) for row in mass[big] if row.max() > 0.9}) == counts[1], np.round(mass[big], 2)
    history = [k for _, k in m.topic_count_history]
    assert max(history[len(history) // 2:]) <= 2 * counts[1], history
