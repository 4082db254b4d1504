"""The TBIP class: construction, fit from documents with author labels (vocabulary and author
order, the rate schedule, minibatches, threads), progress, interrupts and borrows, the read
surface of the variational parameters, model files of fitted and unfitted objects, and the
recovery of planted ideal points."""

import math
import re

import numpy as np
import pytest

import merova
from merova import TBIP

from borrow_util import check_fit_holds_the_object
from model_file_util import assert_load_refuses, check_damaged_copies, header_cases
from scaling_util import (boolean, f64, model_file, opt, planted_tbip, strs, u64, vec,
                          vec_vec)
from model_checks import assert_interrupt_keeps, assert_round_trip, assert_unfitted

NOT_FITTED = re.escape("model is not fitted yet; call fit() first")
RNG = np.random.default_rng(4)
DOCS = [[f"w{j}" for j in RNG.integers(0, 25, 20 + i % 7)] for i in range(30)]
GROUP = [f"a{i % 10}" for i in range(30)]


@pytest.fixture(scope="module")
def model():
    return TBIP(4, iters=15, batch_size=8).fit(DOCS, group=GROUP, progress=False)


# ---- construction ---------------------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, error, message", [
    ((0,), {}, ValueError, "num_topics must be >= 1, got 0"),
    ((-3,), {}, ValueError, "num_topics must be >= 1, got -3"),
    ((1,), {}, ValueError, "num_topics must be >= 2"),
    ((5,), dict(a_gamma=0), ValueError, "a_gamma and b_gamma must be > 0"),
    ((5,), dict(b_gamma=math.inf), ValueError, "a_gamma and b_gamma must be > 0"),
    ((5,), dict(a_gamma=math.nan), ValueError, "a_gamma and b_gamma must be > 0"),
    ((5,), dict(learning_rate=-0.1), ValueError, "learning_rate must be > 0"),
    ((5,), dict(learning_rate=math.inf), ValueError, "learning_rate must be > 0"),
    ((5,), dict(iters=0), ValueError, "iters must be >= 1"),
    ((1,), dict(a_gamma=-1, iters=0), ValueError, "num_topics must be >= 2"),  # first check only
    ((0,), dict(a_gamma="x"), ValueError, "num_topics must be >= 1, got 0"),  # before any conversion
    ((1,), dict(a_gamma="x"), TypeError, "argument 'a_gamma'"),
    ((5,), dict(iters=-1), OverflowError, ""),
    ((5,), dict(seed=2**64), OverflowError, ""),
    ((2**63,), {}, OverflowError, ""),
    ((5, 3), {}, TypeError, "positional"),
    ((), {}, TypeError, "num_topics"),
])
def test_constructor_checks_in_order(args, kwargs, error, message):
    with pytest.raises(error, match=re.escape(message) if message else None):
        TBIP(*args, **kwargs)


def test_settings_and_the_unfitted_surface(tmp_path):
    assert TBIP(5).settings == {"num_topics": 5, "a_gamma": 0.3, "b_gamma": 0.3, "iters": 7000, "batch_size": 512,
                                "learning_rate": 0.05, "min_count": 1, "seed": 13}
    assert list(TBIP(5).settings) == ["num_topics", "a_gamma", "b_gamma", "iters", "batch_size", "learning_rate",
                                      "min_count", "seed"]
    m = TBIP(num_topics=5, batch_size=0, min_count=0, a_gamma=1e-320, seed=2**64 - 1)
    assert (m.settings["batch_size"], m.settings["min_count"], m.seed, m.num_topics) == (1, 1, 2**64 - 1, 5)
    assert repr(TBIP(20)) == "TBIP(num_topics=20, fitted=false)"
    assert_unfitted(m, tmp_path / "unfitted.merova")
    with pytest.raises(OverflowError):
        m.top_words(-1)  # arguments convert before the fitted state is looked at
    for n, text in ((True, "must be a non-negative int, got a bool."), (-1, "must be a non-negative int."),
                    (2.5, "must be a non-negative int."), (DOCS, "not the reference texts"),
                    (None, "not the reference texts")):
        with pytest.raises(TypeError, match=re.escape(text)):
            m.coherence(n)
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.coherence()
    # topic_names: assigned before a fit (the getter still refuses), checked for length and type.
    m.topic_names = list("abcde")
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.topic_names
    with pytest.raises(ValueError, match=re.escape("topic_names must have length 5 (got 4)")):
        m.topic_names = list("abcd")
    with pytest.raises(TypeError):
        m.topic_names = "abcde"
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del m.topic_names


# ---- fit --------------------------------------------------------------------------------------

SMALL = [["a", "b", "a"], ["b", "c"], ["c", "a", "d"]]


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((5,), {}, ValueError, "fit() expects a Corpus or a list of token lists"),
    (("abc",), {}, ValueError, "fit() expects a Corpus or a list of token lists"),
    (([],), {}, ValueError, "data contains no documents"),
    ((SMALL,), dict(group=["x", "y"]), ValueError, "group must have length num_docs (3), got 2"),
    ((SMALL,), dict(min_count_model=3), ValueError,
     "vocabulary must have at least num_topics words after min_count pruning"),
    ((SMALL,), dict(learning_rate=0.0), ValueError, "learning_rate must be > 0"),
    ((SMALL,), dict(learning_rate=-1), ValueError, "learning_rate must be > 0"),
    ((SMALL,), dict(learning_rate=math.nan), ValueError, "learning_rate must be > 0"),
    ((SMALL,), dict(progress=5), TypeError, "progress must be callable, a bool, or None, got int"),
    ((SMALL,), dict(group="xyz"), TypeError, "argument 'group'"),
    ((SMALL,), dict(iters=-1), OverflowError, ""),
    ((SMALL,), dict(batch_size=1.5), TypeError, "argument 'batch_size'"),
    ((SMALL,), dict(learning_rate="x"), TypeError, "argument 'learning_rate'"),
    ((5,), dict(group="xyz"), TypeError, "argument 'group'"),  # conversions come first
    ((SMALL, 1), {}, TypeError, "positional"),
])
def test_fit_checks_leave_the_object_as_it_was(model, args, kwargs, error, message):
    min_count = kwargs.pop("min_count_model", 1)
    m = TBIP(3, min_count=min_count)
    with pytest.raises(error, match=re.escape(message) if message else None):
        m.fit(*args, **{"iters": 2, **kwargs})
    assert repr(m) == "TBIP(num_topics=3, fitted=false)"
    if min_count > 1:
        return
    before = model.ideal_points
    with pytest.raises(error):
        model.fit(*args, **kwargs)
    np.testing.assert_array_equal(model.ideal_points, before)


def test_vocabulary_authors_and_documents_follow_their_rules():
    # Totals: c 4, a 3, b 3, d 1, e 1; min_count 2 keeps c, then the tie a before b.
    docs = [["b", "c", "a", "c", "e"], ["a", "b", "c"], ["d"], ["a", "c", "b"]]
    m = TBIP(3, min_count=2, iters=3).fit(docs, group=["b", "a", "b", "B"], progress=False)
    assert m.vocabulary == ["c", "a", "b"]  # exactly num_topics words is enough
    assert m.author_names == ["B", "a", "b"]  # bytes: upper case first
    assert m.num_authors == 3 and m.ideal_points.shape == (3,)
    assert m.doc_names == ["doc_0", "doc_1", "doc_2", "doc_3"]  # the emptied document stays
    assert m.doc_topic.shape == (4, 3) and m.topic_word.shape == (3, 3)
    assert m.topic_names == ["topic_0", "topic_1", "topic_2"]
    m = TBIP(2, iters=2).fit(SMALL, progress=False)
    assert m.author_names == ["doc_0", "doc_1", "doc_2"]
    # A Corpus gives the fit of its token lists; only the document names differ.
    corpus = merova.Corpus.from_documents(DOCS, doc_names=[f"speech {i}" for i in range(30)])
    a = TBIP(4, iters=6, batch_size=8).fit(corpus, group=GROUP, progress=False)
    b = TBIP(4, iters=6, batch_size=8).fit(DOCS, group=GROUP, progress=False)
    assert a.vocabulary == b.vocabulary and a.doc_names == [f"speech {i}" for i in range(30)]
    np.testing.assert_array_equal(a.ideal_points, b.ideal_points)
    np.testing.assert_array_equal(a.topic_word, b.topic_word)


def test_the_rate_schedule_and_the_overrides():
    # One step runs at a quarter of the rate: Adam's first move is about the rate times the sign
    # of the gradient, so two rates' fits differ by a quarter of their difference.
    big = TBIP(4, iters=1, learning_rate=0.4).fit(DOCS, group=GROUP, progress=False).ideological_topics
    small = TBIP(4).fit(DOCS, group=GROUP, iters=1, learning_rate=0.2, progress=False).ideological_topics
    np.testing.assert_allclose(np.abs(big - small), 0.05, atol=1e-6)
    # Ten steps: five at the full rate, three at half, two at a quarter. Eleven steps share that
    # schedule; twelve keep the full rate for step 5 (the trace parts at entry 6), nine halve it
    # from step 4 (entry 5).
    history = {n: [e for _, e in TBIP(4, iters=n, batch_size=8).fit(DOCS, progress=False).fit_history]
               for n in (9, 10, 11, 12)}
    assert history[11][:10] == history[10]
    assert history[12][:6] == history[10][:6] and history[12][6] != history[10][6]
    assert history[9][:5] == history[10][:5] and history[9][5] != history[10][5]
    # Overrides hold for the call; settings keep the constructor's values.
    m = TBIP(4, iters=3).fit(DOCS, iters=0, batch_size=0, progress=False)
    assert m.fit_history == [] and m.iters_run == 0
    assert m.settings["iters"] == 3 and m.settings["batch_size"] == 512
    np.testing.assert_array_equal(m.doc_topic, np.full((30, 4), 0.25))


def test_same_results_for_one_and_eight_threads(run_python):
    # 16 chunks of up to two slots (the last 7 empty) over some 26000 words: large enough for a team.
    code = ("import hashlib, numpy as np, merova\n"
            "rng = np.random.default_rng(4)\n"
            "docs = [[f'w{j}' for j in rng.integers(0, 30000, 1500)] for i in range(40)]\n"
            "m = merova.TBIP(10, iters=3, batch_size=17).fit(docs, progress=False)\n"
            "print(hashlib.sha256(m.ideal_points.tobytes() + m.topic_word.tobytes()"
            " + np.array([e for _, e in m.fit_history]).tobytes()).hexdigest())\n")
    assert run_python(code, {"OMP_NUM_THREADS": "1"}) == run_python(code, {"OMP_NUM_THREADS": "8"})


def test_a_refit_starts_afresh_and_resets_topic_names():
    m = TBIP(4, iters=4, batch_size=8).fit(DOCS, group=GROUP, progress=False)
    first = m.ideal_points
    m.topic_names = ["p", "q", "r", "s"]
    assert m.topic_names == ["p", "q", "r", "s"]
    m.fit(DOCS, group=GROUP, progress=False)
    np.testing.assert_array_equal(m.ideal_points, first)
    assert m.topic_names == ["topic_0", "topic_1", "topic_2", "topic_3"]


# ---- progress, interrupts, borrows ------------------------------------------------------------

def test_progress_reports_every_step(model):
    calls = []
    m = TBIP(4, iters=3, batch_size=8).fit(DOCS, progress=lambda *a: calls.append(a))
    assert [(k, n) for k, n, _ in calls] == [(1, 3), (2, 3), (3, 3)]
    assert [c[2] for c in calls] == [{"ll": e} for _, e in m.fit_history]
    assert [k for k, _ in m.fit_history] == [1, 2, 3] and m.iters_run == 3

    def raises(*_):
        raise ValueError("ignored")

    assert TBIP(4, iters=3).fit(DOCS, progress=raises).iters_run == 3


def test_an_interrupt_in_the_reporter_leaves_the_earlier_fit(model):
    # The interrupted refit reads fewer documents: none of it may reach the model.
    assert_interrupt_keeps(model, lambda **kw: model.fit(DOCS[:10], iters=50, **kw), at=2)


def test_ctrl_c_without_a_reporter_stops_the_fit(ctrl_c):
    docs, group, _ = planted_tbip(num_authors=40, num_words=300, seed=1)
    target = TBIP(10, iters=2).fit(docs[:20], progress=False)
    ctrl_c(lambda m, iters: m.fit(docs, group=group, iters=iters, progress=False), target, lambda: TBIP(10))
    assert target.num_authors == 20 and target.iters_run == 2


# ---- results ----------------------------------------------------------------------------------

def test_results_of_a_fit(model):
    np.testing.assert_allclose(model.doc_topic.sum(axis=1), 1.0, rtol=1e-12)
    np.testing.assert_allclose(model.topic_word.sum(axis=1), 1.0, rtol=1e-12)
    assert model.ideological_topics.shape == (4, len(model.vocabulary))
    assert model.ideal_points.shape == model.position_se.shape == (10,)
    assert (model.position_se > 0).all()
    assert model.author_names == [f"a{i}" for i in range(10)]
    tw = model.topic_word
    top = model.top_words(3, weights=True)
    assert len(top) == 4 and all(len(t) == 3 for t in top)
    order = np.argsort(-tw[1], kind="stable")[:3]
    assert model.top_words(3, topic=1) == [model.vocabulary[i] for i in order]
    assert [w for w, _ in top[1]] == model.top_words(3, topic=1) and top[1][0][1] == tw[1, order[0]]
    assert model.top_words(0) == [[]] * 4
    assert [len(t) for t in model.top_words(10**6)] == [len(model.vocabulary)] * 4
    with pytest.raises(ValueError, match="topic out of range"):
        model.top_words(topic=4)
    c = model.coherence(5)
    assert c.shape == (4,) and np.isfinite(c).all()


def tbip_record(fitted=True, k=2, names=("t0", "t1"), authors=("x", "y"), vocabulary=("a", "b", "c"),
                docs=((0, 1), (2,)), mu_theta=None, mu_beta=None, mu_eta=None, mu_x=(0.5, -0.5), rho_x=(0.0, 0.0),
                doc_author=(0, 1), trace=(-3.0,), iters_run=1, num_docs=None, num_words=None, learning_rate=0.05,
                corpus=True):
    """A TBIP record; None leaves a fit field absent (the integers default from the data)."""
    v, d = len(vocabulary), len(docs)
    mu_theta = [0.0] * (d * k) if mu_theta is None else mu_theta
    mu_beta = [0.0] * (k * v) if mu_beta is None else mu_beta
    mu_eta = [0.0] * (k * v) if mu_eta is None else mu_eta
    corpus_fields = (strs(list(vocabulary)) + vec_vec(docs, "I") + strs([f"n{i}" for i in range(d)])
                     + strs([""] * d) + vec([1] * v, "I") + vec([1] * v, "I"))
    return model_file(35, [
        u64(k), f64(0.3), f64(0.3), u64(7000), u64(512), f64(learning_rate), u64(1), u64(13), boolean(fitted),
        strs(list(names)), strs(list(authors)), strs(list(vocabulary)), opt(corpus_fields if corpus else None),
        opt(u64(v if num_words is None else num_words)), opt(u64(len(authors))),
        opt(u64(d if num_docs is None else num_docs)), opt(vec(mu_theta, "d")), opt(vec([0.0] * (d * k), "d")),
        opt(vec(mu_beta, "d")), opt(vec([0.0] * (k * v), "d")), opt(vec(mu_eta, "d")),
        opt(vec([0.0] * (k * v), "d")), opt(None if mu_x is None else vec(mu_x, "d")), opt(vec(rho_x, "d")),
        opt(vec(doc_author, "Q")), opt(vec(trace, "d")), opt(u64(iters_run))])


def test_derived_results_follow_their_formulas(tmp_path):
    path = tmp_path / "m.merova"
    path.write_bytes(tbip_record(authors=("x", "y", "z"), mu_x=(1.0, 2.0, 3.0), rho_x=(25.0, -25.0, 0.0),
                                 mu_beta=[0.0, 1.0, 2.0, -1000.0, -1000.0, -1000.0], mu_theta=[0.5, -0.5, 3.0, 3.0],
                                 mu_eta=[0.1, 0.2, 0.3, 0.4, 0.5, 0.6]))
    m = TBIP.load(str(path))
    np.testing.assert_array_equal(m.position_se, [25.0001, math.exp(-25) + 0.0001, math.log(2) + 0.0001])
    tw = m.topic_word
    np.testing.assert_allclose(tw[0], np.exp([0.0, 1.0, 2.0]) / np.exp([0.0, 1.0, 2.0]).sum(), rtol=1e-15)
    np.testing.assert_array_equal(tw[1], [0.0, 0.0, 0.0])  # every exponential underflows: zeros, not NaN
    np.testing.assert_allclose(m.doc_topic, [[1 / (1 + math.exp(-1)), 1 / (1 + math.exp(1))], [0.5, 0.5]])
    np.testing.assert_array_equal(m.ideological_topics, [[0.1, 0.2, 0.3], [0.4, 0.5, 0.6]])
    np.testing.assert_array_equal(m.ideal_points, [1.0, 2.0, 3.0])
    assert m.fit_history == [(1, -3.0)] and m.iters_run == 1 and m.num_authors == 3
    assert m.doc_names == ["n0", "n1"]


# ---- model files ------------------------------------------------------------------------------

def read_all(m):
    return dict(doc_topic=m.doc_topic, topic_word=m.topic_word, eta=m.ideological_topics, x=m.ideal_points,
                se=m.position_se, history=m.fit_history, iters=m.iters_run, authors=m.num_authors,
                topics=m.topic_names, names=m.author_names, vocabulary=m.vocabulary, docs=m.doc_names,
                settings=m.settings, top=m.top_words(4, weights=True), coherence=list(m.coherence(4)))


def test_save_and_load_round_trip(tmp_path, model):
    path = tmp_path / "m.merova"
    TBIP(5, seed=7).save(str(path))
    data = path.read_bytes()
    assert len(data) == 112 and data[:8] == b"MEROVA\x01\x23"
    back = TBIP.load(str(path))
    assert repr(back) == "TBIP(num_topics=5, fitted=false)" and back.settings == TBIP(5, seed=7).settings
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        back.ideal_points
    m = TBIP(4, iters=5, batch_size=8).fit(DOCS, group=GROUP, progress=False)
    m.topic_names = ["left", "right", "up", "down"]
    assert repr(m) == "TBIP(num_topics=4, fitted=true)"
    assert_round_trip(m, path)


def test_the_fitted_flag_and_the_fit_fields(tmp_path):
    path = tmp_path / "m.merova"
    # The flag without ideal points: no fit, in repr and results; saved again as it was.
    path.write_bytes(tbip_record(mu_x=None))
    m = TBIP.load(str(path))
    assert repr(m) == "TBIP(num_topics=2, fitted=false)"
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.ideal_points
    m.save(str(path))
    data = path.read_bytes()
    assert data[8 + 64] == 1 and data.endswith(b"\x00" * 14)
    # No flag: no fit, whatever the fields hold.
    path.write_bytes(tbip_record(fitted=False))
    m = TBIP.load(str(path))
    assert repr(m) == "TBIP(num_topics=2, fitted=false)"
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.topic_word


def test_load_refuses_damaged_files(tmp_path, model):
    path = tmp_path / "m.merova"
    model.save(str(path))
    data = path.read_bytes()
    assert_load_refuses(path, TBIP.load, header_cases(data, "TBIP", other_kind=32, other_name="Wordfish"))
    for call in (lambda: model.save(tmp_path), lambda: TBIP.load(tmp_path)):
        with pytest.raises(TypeError, match="argument 'path'"):
            call()
    with pytest.raises(OSError):
        TBIP.load(str(tmp_path / "missing"))
    check_damaged_copies(path, data, TBIP.load, [read_all, lambda m: repr(m)])


@pytest.mark.parametrize("kwargs, detail", [
    (dict(learning_rate=0.0), "settings: learning_rate must be > 0"),
    (dict(k=1, names=("t0",)), "settings: num_topics must be >= 2"),
    (dict(names=("t0",)), "topic_names has 1 entries, expected 2"),
    (dict(authors=("x",)), "mu_x has 2 entries, expected 1"),
    (dict(num_words=4), "vocabulary has 3 entries, expected 4"),
    (dict(mu_beta=[0.0] * 5), "mu_beta has 5 entries, expected 6"),
    (dict(mu_theta=[0.0] * 3), "mu_theta has 3 entries, expected 4"),
    (dict(rho_x=(0.0,)), "rho_x has 1 entries, expected 2"),
    (dict(doc_author=(0, 2)), "doc_author entry 2 is out of range (must be below 2)"),
    (dict(doc_author=(0,)), "doc_author has 1 entries, expected 2"),
    (dict(iters_run=2), "elbo_trace has 1 entries for 2 steps"),
    (dict(num_docs=3), "mu_theta has 4 entries, expected 6"),
    (dict(corpus=False), "a fitted record has no training corpus"),
    (dict(num_docs=0), "a fitted record has no documents"),
])
def test_load_refuses_inconsistent_records(tmp_path, kwargs, detail):
    path = tmp_path / "m.merova"
    path.write_bytes(tbip_record(**kwargs))
    with pytest.raises(ValueError, match=re.escape("not a valid merova model file: " + detail)):
        TBIP.load(str(path))


# ---- recovery -----------------------------------------------------------------------------------

def test_recovers_planted_ideal_points():
    # The ELBO has local optima: on other planted corpora (and other seeds) a fit can settle where
    # the axis follows how much each author writes, at a clearly lower ELBO than a fit started at
    # the planted values. This corpus and seed reach the planted axis; bench_tbip_party.py reports
    # how often fits over ten corpora do.
    docs, group, x = planted_tbip(num_authors=100, num_topics=10, num_words=150, docs_per_author=2, seed=3)
    m = TBIP(10, iters=1000, batch_size=200).fit(docs, group=group, progress=False)
    planted = x[[int(name[1:]) for name in m.author_names]]
    ranks = lambda v: np.argsort(np.argsort(v))
    assert abs(np.corrcoef(ranks(m.ideal_points), ranks(planted))[0, 1]) >= 0.9
