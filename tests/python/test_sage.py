"""SAGE: constructor and fit checks, the sampler's schedule (thinning, early stop, groups),
interrupts, the read surface, recovery of planted group words, and model files."""

import _thread
import re
import threading

import numpy as np
import pytest

from merova._merova import SAGE
from model_file_util import assert_load_refuses, header_cases, load_damaged_copies
from model_checks import assert_interrupt_keeps, assert_round_trip, assert_unfitted, state_of

NOT_FITTED = re.escape("model is not fitted yet; call fit() first")


def planted(k=4, g=3, docs=150, length=60, block=8, seed=0):
    """Documents from SAGE's process: topic k uses its block of words, and in group g it also
    uses two words of its own (the planted deviations), drawn 30% of the time."""
    rng = np.random.default_rng(seed)
    base = [[f"t{t}w{i}" for i in range(block)] for t in range(k)]
    own = [[[f"t{t}g{c}x{i}" for i in range(2)] for c in range(g)] for t in range(k)]
    out, groups = [], []
    for d in range(docs):
        c = d % g
        theta = rng.dirichlet([0.2] * k)
        doc = []
        for z in rng.choice(k, size=length, p=theta):
            words = own[z][c] if rng.random() < 0.3 else base[z]
            doc.append(words[rng.integers(len(words))])
        out.append(doc)
        groups.append(f"g{c}")
    return out, groups, base, own


DOCS, GROUPS, BASE, OWN = planted(docs=60, length=30)
FAST = dict(iters=40, sample_interval=2, num_samples=2)


def fit_small(**kw):
    m = SAGE(4, burn_in=10, optimize_interval=10)
    return m.fit(DOCS, GROUPS, **{**FAST, **kw})


@pytest.fixture(scope="module")
def model():
    return fit_small()


# ---- checks ---------------------------------------------------------------------------------

@pytest.mark.parametrize("kw, message", [
    (dict(num_topics=0), "num_topics must be >= 1, got 0"),
    (dict(num_topics=2, prior="Laplace"), "prior must be 'laplace', 'gaussian', or 'jeffreys', got 'Laplace'"),
    (dict(num_topics=2, prior_variance=-0.0), "prior_variance must be > 0"),
    (dict(num_topics=2, prior_variance=float("nan")), "prior_variance must be > 0"),
    (dict(num_topics=2, alpha=float("inf")), "alpha must be > 0 and finite"),
    (dict(num_topics=2, lbfgs_iters=0), "lbfgs_iters must be >= 1"),
])
def test_constructor_refuses(kw, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        SAGE(**kw)


def test_a_new_object(tmp_path):
    m = SAGE(3, prior="normal")
    assert (m.num_topics, m.seed, m.prior) == (3, 13, "gaussian")
    assert m.settings == {"num_topics": 3, "alpha": 0.1, "prior": "gaussian", "prior_variance": 1.0,
                          "optimize_interval": 50, "burn_in": 200, "seed": 13, "lbfgs_iters": 20}
    assert m.theta_draws is None
    assert repr(m).endswith("fitted=false)")
    assert_unfitted(m, tmp_path / "never.mrv")
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.word_contrast(0, 0, 0)
    m.topic_names = ["a", "b", "c"]  # allowed before fit


@pytest.mark.parametrize("args, kw, message", [
    (([], []), {}, "corpus has no words after tokenization"),  # the shared builder refuses first
    ((DOCS, GROUPS), dict(num_samples=0), "num_samples must be >= 1 (it is the number of posterior snapshots"),
    ((DOCS, GROUPS), dict(convergence_tol=-1.0), "convergence_tol must be finite and >= 0"),
    ((DOCS, GROUPS), dict(convergence_tol=float("nan")), "convergence_tol must be finite and >= 0"),
    ((DOCS, GROUPS[:-1]), {}, f"groups has {len(DOCS) - 1} entries but corpus has {len(DOCS)} documents"),
    ((DOCS, GROUPS), dict(group_names=["g0", "g1", "g0"]), 'group_names contains a duplicate: "g0"'),
    ((DOCS, GROUPS), dict(group_names=["g0", "G1", "g2"]), 'group "g1" not in group_names'),
    ((DOCS, [1.5] * len(DOCS)), {}, "groups must be a list of strings or ints"),
    (("text", GROUPS), {}, "fit() expects a Corpus or a list of token lists"),
])
def test_fit_refuses_and_leaves_the_object(model, args, kw, message):
    before = model.topic_word
    with pytest.raises(ValueError, match=re.escape(message)):
        model.fit(*args, **{**FAST, **kw})
    np.testing.assert_array_equal(model.topic_word, before)


def test_cells_beyond_memory_are_a_memory_error(model):
    """Topic-group cell tables that cannot be held fail before the sampler fills them."""
    m = SAGE(2**26, burn_in=10, optimize_interval=10)
    with pytest.raises(MemoryError, match="^SAGE topic-group cells is too large: the computation needs"):
        m.fit(DOCS, GROUPS, keep_theta_draws=False, **FAST)
    assert repr(m).endswith("fitted=false)")


# ---- schedule -------------------------------------------------------------------------------

@pytest.mark.parametrize("kw, draws", [
    (dict(iters=30, num_theta_draws=25), 25),
    (dict(iters=10, num_theta_draws=25), 10),
    (dict(iters=0), None),
    (dict(iters=30, num_theta_draws=0), None),
    (dict(iters=30, keep_theta_draws=False), None),
])
def test_thinning(kw, draws):
    m = fit_small(**kw)
    if draws is None:
        assert m.theta_draws is None
    else:
        assert m.theta_draws.shape == (draws, len(DOCS), 4)
        assert m.theta_draws.dtype == np.float32


def test_early_stop_first_compares_sweeps_250_and_260():
    m = SAGE(2).fit(DOCS[:12], GROUPS[:12], iters=400, convergence_tol=10.0, sample_interval=1, num_samples=1)
    assert m.converged and m.early_stopped
    assert [s for s, _ in m.fit_history] == list(range(10, 261, 10))
    m = SAGE(2).fit(DOCS[:12], GROUPS[:12], iters=30, check_every=0, sample_interval=1, num_samples=1)
    assert m.fit_history == [] and not m.converged


def test_group_order():
    m = SAGE(2).fit(DOCS[:6], [1, 2, 10, 1, 2, 10], **FAST)
    assert m.groups == ["1", "10", "2"] and m.num_groups == 3
    m = SAGE(2).fit(DOCS[:6], [1, 2, 10, 1, 2, 10], group_names=["2", "1", "10", "none"], **FAST)
    assert m.groups == ["2", "1", "10", "none"]
    assert m.topic_word.shape[1] == 4
    with pytest.raises(TypeError):
        SAGE(2).fit(DOCS[:6], [1, 2, 10, 1, 2, 10], group_names=[1, 2, 10], **FAST)


def test_results_are_fixed_per_seed(model):
    again = fit_small()
    np.testing.assert_array_equal(again.topic_word, model.topic_word)
    np.testing.assert_array_equal(again.doc_topic, model.doc_topic)


# ---- progress and interrupts ----------------------------------------------------------------

def test_progress_reports():
    calls = []
    fit_small(iters=45, progress=lambda i, n, m: calls.append((i, n, m)), progress_interval=20)
    assert [c[0] for c in calls] == [20, 40, 45]
    assert all(c[1] == 45 and set(c[2]) == {"ll"} and c[2]["ll"] < 0 for c in calls)


def test_an_interrupt_from_the_reporter_stores_nothing(model):
    seen = assert_interrupt_keeps(model, lambda **kw: model.fit(DOCS, GROUPS, iters=500, progress_interval=10, **kw),
                                  at=2)
    assert [i for i, _, _ in seen] == [10, 20]


def test_ctrl_c_stops_a_fit_without_a_reporter(model):
    m = SAGE(4)
    timer = threading.Timer(0.1, _thread.interrupt_main)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            m.fit(DOCS, GROUPS, iters=10_000_000, progress=False)
    finally:
        timer.cancel()
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.doc_topic


def test_ctrl_c_stops_the_sampling_phase_even_without_sweeps(ctrl_c, model):
    """sample_interval 0 runs no sweep between snapshots: the phase still polls per snapshot."""
    before = state_of(model)

    def fit(m, n):
        m.fit(DOCS[:6], GROUPS[:6], iters=0, num_samples=n, sample_interval=0)
    ctrl_c(fit, model, lambda: SAGE(4), probe=20_000)
    assert state_of(model) == before


# ---- read surface ---------------------------------------------------------------------------

def test_properties(model):
    assert repr(model) == "SAGE(num_topics=4, num_groups=3, fitted=true)"
    assert model.groups == ["g0", "g1", "g2"]
    tw = model.topic_word
    assert tw.shape == (4, 3, len(model.vocabulary))
    np.testing.assert_allclose(tw.sum(axis=2), 1.0)
    np.testing.assert_allclose(model.topic_word_marginal, tw.mean(axis=1), rtol=1e-12)
    np.testing.assert_allclose(model.doc_topic.sum(axis=1), 1.0)
    kappa = model.content_kappa
    assert list(kappa) == ["topic", "group", "interaction"]
    assert [kappa[b].shape[0] for b in kappa] == [4, 3, 12]
    assert isinstance(model.doc_lengths, list) and sum(model.doc_lengths) == sum(map(len, DOCS))
    np.testing.assert_array_equal(model.alpha, [0.1] * 4)
    with pytest.raises(ValueError, match=re.escape("topic_names must have length 4 (got 5)")):
        model.topic_names = list("abcde")
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del model.topic_names


def test_top_words_and_groups(model):
    assert model.top_words(0) == [[]] * 4
    assert all(len(w) == len(model.vocabulary) for w in model.top_words(10_000))
    assert model.top_words(5, group=0) == model.top_words(5, group="g0")
    assert model.top_words(5, group=True) == model.top_words(5, group="g1")
    with pytest.raises(ValueError, match=re.escape("topic 4 out of range (num_topics=4)")):
        model.top_words(topic=4)
    for group, message in [(-1, "group must be a name (str) or index (int)"),
                           (3, "group index 3 out of range (num_groups=3)"),
                           ('x"y', 'unknown group "x\\"y"'), (1.0, "group must be a name (str) or index (int)")]:
        with pytest.raises(ValueError, match=re.escape(message)):
            model.top_words(group=group)
    same = model.word_contrast(0, "g1", "g1", n=5)
    assert same == [(w, 0.0) for w in model.vocabulary[:5]]
    with pytest.raises(ValueError, match="topic out of range"):
        model.word_contrast(4, 0, 1)
    with pytest.raises(TypeError, match="got a bool"):
        model.coherence(True)
    assert model.coherence(5).shape == (4,)


def test_transform(model):
    theta = model.transform(DOCS[:3], iters=20)
    assert theta.shape == (3, 4)
    np.testing.assert_allclose(theta.sum(axis=1), 1.0)
    with pytest.warns(DeprecationWarning, match=re.escape("transform(iterations=) is deprecated")):
        model.transform(DOCS[:1], iterations=5)


@pytest.mark.parametrize("k, docs, length, schedule", [
    (1, 150, 60, dict(burn_in=20, optimize_interval=10, iters=150)),
    (2, 150, 60, dict(burn_in=20, optimize_interval=10, iters=150)),
    # Ten topics: topic k must be the same topic in every group, or the marginal averages
    # different topics and the contrasts compare them.
    (10, 900, 80, dict(burn_in=50, optimize_interval=25, iters=400)),
])
def test_recovery_of_planted_group_words(k, docs, length, schedule):
    docs, groups, base, own = planted(k=k, docs=docs, length=length, seed=3)
    iters = schedule.pop("iters")
    m = SAGE(k, seed=1, **schedule).fit(docs, groups, iters=iters, sample_interval=5, num_samples=2)
    vocab = {w: i for i, w in enumerate(m.vocabulary)}
    marginal = m.topic_word_marginal
    found = set()
    for topic in range(k):
        t = int(np.argmax([marginal[j, [vocab[w] for w in base[topic]]].sum() for j in range(k)]))
        assert marginal[t, [vocab[w] for w in base[topic]]].sum() > 0.6, topic
        found.add(t)
        for c in range(3):
            top = [w for w, _ in m.word_contrast(t, f"g{c}", f"g{(c + 1) % 3}", n=2)]
            assert sorted(top) == sorted(own[topic][c]), (topic, c, top)
    assert len(found) == k


# ---- model files ----------------------------------------------------------------------------

def test_save_load_round_trip(model, tmp_path):
    path = str(tmp_path / "sage.mrv")
    assert_round_trip(model, tmp_path / "sage.mrv")
    none = fit_small(keep_theta_draws=False)
    none.save(path)
    assert SAGE.load(path).theta_draws is None


def test_older_bodies_load_with_defaults(model, tmp_path):
    path = tmp_path / "sage.mrv"
    model.save(str(path))
    data = path.read_bytes()
    k, g, v = 4, 3, len(model.vocabulary)
    sizes = [8 + len("laplace"), 8 + k * (8 + 8 * v), 8 + g * (8 + 8 * v), 8 + k * g * (8 + 8 * v)]
    for field in (16, 17, 18, 19):
        cut = data[:len(data) - sum(sizes[field - 16:])]
        path.write_bytes(cut)
        back = SAGE.load(str(path))
        assert back.prior == ("gaussian" if field == 16 else "laplace")
        assert back.content_kappa["interaction"].shape[0] == 0
        np.testing.assert_array_equal(back.topic_word, model.topic_word)
        assert back.content_kappa["topic"].shape[0] == (k if field >= 18 else 0)
    path.write_bytes(data + b"extra")
    SAGE.load(str(path))
    inside = data[:len(data) - sum(sizes) + 3]
    assert_load_refuses(path, SAGE.load, header_cases(data, "SAGE") + [
        (inside, "not a valid merova model file: io error: unexpected end of file")])


def test_damaged_files_raise_value_error(model, tmp_path):
    small = SAGE(2, burn_in=2, optimize_interval=2).fit(DOCS[:4], GROUPS[:4], iters=6, sample_interval=1,
                                                       num_samples=1, num_theta_draws=2)
    path = tmp_path / "sage.mrv"
    small.save(str(path))
    probes = [lambda m: m.topic_word, lambda m: m.top_words(3, group=0), lambda m: m.word_contrast(0, 0, 0),
              lambda m: m.transform(DOCS[:1], iters=2), lambda m: m.topic_word_marginal, lambda m: m.doc_topic,
              lambda m: m.coherence(3)]
    # A damaged prior name is refused with the constructor's message; every other refusal is
    # the corrupt-file ValueError.
    class Loader:
        @staticmethod
        def load(p):
            try:
                return SAGE.load(p)
            except ValueError as e:
                if str(e).startswith("prior must be"):
                    raise ValueError("not a valid merova model file: " + str(e)) from e
                raise
    loaded = load_damaged_copies(Loader, path.read_bytes(), str(tmp_path / "bad.mrv"), probes,
                                 allowed=("model is not fitted yet", "no training corpus", "topic_word does not"))
    assert loaded > 0
