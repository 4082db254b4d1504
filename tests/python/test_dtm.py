"""The DTM class: construction, the fit's checks and time slices, the early stop and its
record, the per-slice queries, interrupts and borrows, drift recovery, and model files."""

import _thread
import pathlib
import re
import threading

import numpy as np
import pytest

from merova import DTM, Corpus
from borrow_util import check_fit_holds_the_object
from model_file_util import assert_load_refuses, header_cases, load_damaged_copies
from model_checks import assert_interrupt_keeps, assert_round_trip, assert_unfitted

NOT_FITTED = re.escape("model is not fitted yet; call fit() first")
GROUPS = 3
PER_GROUP = 8
VOCAB = [f"g{k}w{i}" for k in range(GROUPS) for i in range(PER_GROUP)]


def planted(docs_per_slice=30, num_times=4, length=30, seed=0):
    """Documents drawn from the model's own process: three topics, each mostly its own block of
    eight words; in topic 0 the word g0w0 rises through the slices while g0w1 falls."""
    rng = np.random.default_rng(seed)
    docs, times = [], []
    for t in range(num_times):
        logw = np.full((GROUPS, len(VOCAB)), -6.0)
        for k in range(GROUPS):
            logw[k, k * PER_GROUP:(k + 1) * PER_GROUP] = 0.0
        logw[0, 0] = -1.5 + 1.0 * t
        logw[0, 1] = 1.5 - 1.0 * t
        p = np.exp(logw)
        p /= p.sum(1, keepdims=True)
        for _ in range(docs_per_slice):
            z = rng.choice(GROUPS, size=length, p=rng.dirichlet([0.2] * GROUPS))
            docs.append([VOCAB[rng.choice(len(VOCAB), p=p[k])] for k in z])
            times.append(t)
    return docs, times


DOCS, TIMES = planted()
SMALL = [["a", "b", "c", "a"], ["b", "c", "d"], ["a", "d", "d"], ["c", "c", "b"], ["a", "b"], ["d", "a"]]
SMALL_TIMES = [0, 0, 1, 1, 2, 2]


@pytest.fixture(scope="module")
def model():
    return DTM(3, chain_variance=0.05, seed=1).fit(DOCS, TIMES, iters=20, progress=False)


@pytest.fixture(scope="module")
def small():
    return DTM(2).fit(SMALL, SMALL_TIMES, iters=4, progress=False)


def drifting_topic(m):
    return next(k for k in range(m.num_topics) if "g0w0" in m.top_words(k, m.num_times - 1, 3))


# ---- construction ---------------------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, error, message", [
    ((0,), {}, ValueError, "num_topics must be >= 1, got 0"),
    ((-3,), {"init": "x"}, ValueError, "num_topics must be >= 1, got -3"),
    ((1,), {"init": "x"}, ValueError, "num_topics must be >= 2"),
    ((2,), {"chain_variance": 0.0}, ValueError, "alpha, chain_variance, obs_variance must be > 0"),
    ((2,), {"obs_variance": float("inf")}, ValueError, "alpha, chain_variance, obs_variance must be > 0"),
    ((2,), {"alpha": float("nan")}, ValueError, "alpha, chain_variance, obs_variance must be > 0"),
    ((2,), {"alpha": -1.0, "init": "x"}, ValueError, "alpha, chain_variance, obs_variance must be > 0"),
    ((2,), {"init": "Spectral"}, ValueError, "init must be 'spectral' or 'random'"),
    ((2,), {"alpha": None}, TypeError, "argument 'alpha'"),
    ((2,), {"seed": -1}, OverflowError, ""),
    (("2",), {}, TypeError, "argument 'num_topics'"),
    ((2, 0.1), {}, TypeError, "positional"),
])
def test_constructor_checks(args, kwargs, error, message):
    with pytest.raises(error, match=re.escape(message) if message else None):
        DTM(*args, **kwargs)


def test_unfitted_surface(tmp_path):
    m = DTM(num_topics=4, alpha=0.5, seed=7, init="spectral")
    assert (m.num_topics, m.seed, m.initialization) == (4, 7, None)
    assert m.settings == {"num_topics": 4, "alpha": 0.5, "chain_variance": 0.005, "obs_variance": 0.5, "seed": 7,
                          "init": "spectral"}
    assert list(m.settings) == ["num_topics", "alpha", "chain_variance", "obs_variance", "seed", "init"]
    assert repr(m) == "DTM(num_topics=4, fitted=false)"
    m.topic_names = ["a", "b", "c", "d"]
    assert_unfitted(m, tmp_path / "never.merova")
    for read in (lambda: m.top_words(0, 0), lambda: m.topic_word(0), lambda: m.word_drift(0),
                 lambda: m.word_evolution(0, "a")):
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            read()


# ---- fit checks and time slices -------------------------------------------------------------

@pytest.mark.parametrize("data, times, error, message", [
    ([], [], ValueError, "corpus has no words after tokenization (all documents are empty)"),
    ("not documents", [0], ValueError, "fit() expects a Corpus or a list of token lists"),
    ([["a"], ["b"]], [0, 0, 0], ValueError, "times has length 3 but there are 2 documents"),
    ([["a"], ["b"]], [0, -1], ValueError, "time-slice indices must be >= 0"),
    ([["a"], ["b"], ["c"]], [0, 2, 2], ValueError, "time slices must be contiguous 0..max; some slice has no"),
    ([["a"], ["b"]], [1, 1], ValueError, "time slices must be contiguous 0..max; some slice has no documents"),
    ([["a"], ["b"]], [0, 10**18], ValueError, "time slices must be contiguous 0..max"),
    ([["a"], ["b"]], "01", TypeError, "argument 'times'"),
    ([["a"], ["b"]], [0.0, 1.0], TypeError, "argument 'times'"),
])
def test_fit_checks(data, times, error, message):
    m = DTM(2)
    with pytest.raises(error, match=re.escape(message) if message else None):
        m.fit(data, times, progress=False)
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.bound


@pytest.mark.parametrize("num_topics", [2**31, 2**36])
def test_a_num_topics_beyond_memory_is_refused_before_allocation(num_topics):
    # Every topic's word chains are many small buffers: without the check they fill memory
    # one by one instead of failing at once.
    m = DTM(num_topics)
    with pytest.raises(MemoryError, match=re.escape("num_topics is too large: the computation needs")):
        m.fit(SMALL, SMALL_TIMES, iters=1, progress=False)
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.bound


def test_fit_argument_types():
    m = DTM(2)
    for kwargs, message in [({"iters": -1}, ""), ({"iters": None}, "argument 'iters'"),
                            ({"progress": 3}, "progress must be callable, a bool, or None, got int")]:
        with pytest.raises((TypeError, OverflowError), match=re.escape(message) if message else None):
            m.fit(SMALL, SMALL_TIMES, **kwargs)


def test_one_slice_numpy_times_and_a_corpus():
    m = DTM(2).fit(SMALL, np.zeros(6, dtype=np.int64), iters=2, progress=False)
    assert m.num_times == 1 and m.topic_word(0).shape == (2, 4)
    c = Corpus.from_documents(SMALL)
    via_corpus = DTM(2).fit(c, SMALL_TIMES, iters=2, progress=False)
    via_lists = DTM(2).fit(SMALL, SMALL_TIMES, iters=2, progress=False)
    np.testing.assert_array_equal(via_corpus.topic_word(1), via_lists.topic_word(1))
    assert via_corpus.vocabulary == c.vocabulary


def test_no_iterations():
    calls = []
    m = DTM(3).fit(SMALL, SMALL_TIMES, iters=0, progress=lambda *a: calls.append(a))
    assert calls == [] and m.bound == 0.0 and m.fit_history == [] and m.converged is False
    np.testing.assert_allclose(m.doc_topic, np.full((6, 3), 1 / 3), rtol=1e-15)
    assert m.initialization == "random"


def test_progress_and_the_earliest_early_stop():
    calls = []
    m = DTM(2).fit([["a"] * 5] * 4, [0, 0, 1, 1], iters=20, progress=lambda i, n, d: calls.append((i, n, d)))
    assert [(i, n) for i, n, _ in calls] == [(i, 20) for i in range(1, 7)] + [(6, 6)]
    assert all(list(d) == ["ll"] and isinstance(d["ll"], float) for _, _, d in calls)
    # The stop is reported and its (iteration, bound) pairs kept.
    assert m.converged is True and m.early_stopped is True
    assert m.fit_history == [(i, d["ll"]) for i, _, d in calls[:6]]
    assert m.bound == calls[-1][2]["ll"]
    # A run that does not stop early reports iters as the total and is not converged.
    calls.clear()
    m = DTM(2).fit(SMALL, SMALL_TIMES, iters=3, progress=lambda i, n, d: calls.append((i, n)))
    assert calls == [(1, 3), (2, 3), (3, 3)] and m.converged is False and len(m.fit_history) == 3

    def failing(i, n, d):
        raise ValueError("ignored")
    assert DTM(2).fit(SMALL, SMALL_TIMES, iters=2, progress=failing).num_times == 3


def test_same_seed_same_fit_and_spectral_routes():
    a = DTM(2, seed=5).fit(SMALL, SMALL_TIMES, iters=3, progress=False)
    b = DTM(2, seed=5).fit(SMALL, SMALL_TIMES, iters=3, progress=False)
    assert a.bound == b.bound
    np.testing.assert_array_equal(a.doc_topic, b.doc_topic)
    # One token per document: the spectral start gives up and falls back to the seeded route.
    singles = [[w] for w in "abcdabcd"]
    times = [0, 0, 0, 0, 1, 1, 1, 1]
    r = DTM(2, seed=3).fit(singles, times, iters=2, progress=False)
    s = DTM(2, seed=3, init="spectral").fit(singles, times, iters=2, progress=False)
    assert (r.initialization, s.initialization) == ("random", "random-fallback")
    assert r.bound == s.bound
    spectral = [DTM(3, seed=seed, init="spectral").fit(DOCS[:60], TIMES[:60], iters=2, progress=False)
                for seed in (1, 2)]
    assert spectral[0].initialization == "spectral" and spectral[0].bound == spectral[1].bound


# ---- interrupts and borrows -----------------------------------------------------------------

def test_an_interrupt_keeps_the_previous_fit(small):
    assert_interrupt_keeps(small, lambda **kw: small.fit(DOCS, TIMES, iters=5, **kw))


def test_ctrl_c_stops_a_fit_without_a_reporter():
    # The fit stops early once its bound settles, so the corpus must be large enough that it
    # is still running when the interrupt comes (a couple of seconds on an idle machine).
    docs = [d for d in DOCS for _ in range(500)]
    times = [t for t in TIMES for _ in range(500)]
    m = DTM(3)
    timer = threading.Timer(0.2, _thread.interrupt_main)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            m.fit(docs, times, iters=100_000, progress=False)
    finally:
        timer.cancel()
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.bound


def test_a_running_fit_holds_the_object_for_word_drift():
    m = DTM(2).fit(SMALL, SMALL_TIMES, iters=1, progress=False)
    check_fit_holds_the_object(lambda reporter: m.fit(SMALL, SMALL_TIMES, iters=1, progress=reporter),
                               reads=[lambda: m.word_drift(0)], writes=[])
    assert m.num_times == 3


# ---- queries --------------------------------------------------------------------------------

def test_properties(model):
    assert repr(model) == "DTM(num_topics=3, num_times=4, fitted=true)"
    assert model.num_times == 4 and model.initialization == "random"
    assert sorted(model.vocabulary) == sorted(VOCAB)
    assert model.topic_names == ["topic_0", "topic_1", "topic_2"]
    theta = model.doc_topic
    assert theta.shape == (len(DOCS), 3) and theta.dtype == np.float64
    np.testing.assert_allclose(theta.sum(1), 1.0)
    for t in range(4):
        tw = model.topic_word(t)
        assert tw.shape == (3, len(VOCAB))
        np.testing.assert_allclose(tw.sum(1), 1.0)
    assert model.topic_word(0) is not model.topic_word(0)


def test_topic_names():
    m = DTM(2)
    m.topic_names = ["x", "y"]
    m.fit(SMALL, SMALL_TIMES, iters=1, progress=False)
    assert m.topic_names == ["topic_0", "topic_1"]
    m.topic_names = ["x", "y"]
    assert m.topic_names == ["x", "y"]
    with pytest.raises(ValueError, match=re.escape("topic_names must have length 2 (got 1)")):
        m.topic_names = ["x"]
    with pytest.raises(TypeError, match="argument 'names'"):
        m.topic_names = "xy"
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del m.topic_names


def test_top_words(model):
    k = drifting_topic(model)
    row = model.topic_word(3)[k]
    words = model.top_words(k, 3, n=5)
    assert words == [model.vocabulary[i] for i in np.argsort(-row, kind="stable")[:5]]
    pairs = model.top_words(k, 3, 5, weights=True)
    assert [w for w, _ in pairs] == words and pairs[0][1] == row.max()
    assert len(model.top_words(k, 0, n=1000)) == len(VOCAB)
    assert model.top_words(k, 0, n=0) == []


def test_word_drift_order(model):
    k = drifting_topic(model)
    drift = model.word_drift(k, n=3)
    assert list(drift) == ["rising", "falling"]
    # The planted drifting words lead both lists.
    assert drift["rising"][0][0] == "g0w0" and drift["falling"][0][0] == "g0w1"
    delta = model.topic_word(3)[k] - model.topic_word(0)[k]
    rising = [(model.vocabulary[i], delta[i]) for i in np.argsort(-delta, kind="stable") if delta[i] > 0][:3]
    assert drift["rising"] == rising
    assert [d for _, d in drift["falling"]] == sorted(delta[delta < 0])[:3]
    # Backwards in time the roles swap.
    back = model.word_drift(k, n=3, from_time=3, to_time=0)
    assert back["rising"][0][0] == "g0w1" and back["falling"][0][0] == "g0w0"
    assert model.word_drift(k, from_time=2, to_time=2) == {"rising": [], "falling": []}
    assert model.word_drift(k, n=0) == {"rising": [], "falling": []}


def test_word_evolution(model):
    k = drifting_topic(model)
    path = model.word_evolution(k, "g0w0")
    assert path.shape == (4,) and np.all(np.diff(path) > 0)
    np.testing.assert_array_equal(path, [model.topic_word(t)[k][model.vocabulary.index("g0w0")] for t in range(4)])
    np.testing.assert_array_equal(model.word_evolution(k, 3), [model.topic_word(t)[k][3] for t in range(4)])
    m = DTM(2).fit([["3", "x"], ["x", "3"], ["y", "3"]], [0, 0, 1], iters=1, progress=False)
    np.testing.assert_array_equal(m.word_evolution(0, "3"), m.word_evolution(0, 0))
    np.testing.assert_array_equal(m.word_evolution(0, np.int64(2)), m.word_evolution(0, "y"))


@pytest.mark.parametrize("call, error, message", [
    (lambda m: m.top_words(3, 0), ValueError, "topic out of range"),
    (lambda m: m.top_words(0, 4), ValueError, "time out of range"),
    (lambda m: m.top_words(-1, 0), OverflowError, ""),
    (lambda m: m.top_words(0, 0, weights=1), TypeError, "argument 'weights'"),
    (lambda m: m.topic_word(4), ValueError, "time out of range"),
    (lambda m: m.word_drift(3), ValueError, "topic out of range"),
    (lambda m: m.word_drift(0, to_time=4), ValueError, "time slice out of range"),
    (lambda m: m.word_drift(0, from_time=9), ValueError, "time slice out of range"),
    (lambda m: m.word_evolution(3, "g0w0"), ValueError, "topic out of range"),
    (lambda m: m.word_evolution(0, 24), ValueError, "word id out of range"),
    (lambda m: m.word_evolution(0, "G0W0"), ValueError, 'word "G0W0" not in vocabulary'),
    (lambda m: m.word_evolution(0, 'q"\\'), ValueError, 'word "q\\"\\\\" not in vocabulary'),
    (lambda m: m.word_evolution(0, -1), TypeError, ""),
    (lambda m: m.word_evolution(0, 1.0), TypeError, ""),
])
def test_query_errors(model, call, error, message):
    with pytest.raises(error, match=re.escape(message) if message else None):
        call(model)


# ---- model files ----------------------------------------------------------------------------

def saved(m, tmp_path, name="m.merova"):
    path = tmp_path / name
    m.save(str(path))
    return path, path.read_bytes()


def field_tails(m):
    """Encoded lengths of fields 11-14 (names, init flag, initialization, doc_topic)."""
    names = 8 + sum(8 + len(n.encode()) for n in m.topic_names)
    init = 1 + 8 + len(m.initialization)
    d, k = m.doc_topic.shape
    return names, 1, init, 1 + 24 + 8 * d * k


def test_save_load_round_trip(tmp_path):
    m = DTM(3, chain_variance=0.05, seed=1, init="spectral").fit(DOCS[:60], TIMES[:60], iters=2, progress=False)
    m.topic_names = ["rise", "fall", "flat"]
    # The stop record lives in memory only.
    back, data = assert_round_trip(m, tmp_path / "m.merova", comes_back={"converged": False, "fit_history": []})
    assert data[:8] == b"MEROVA\x01\x09" and data[48] == 1
    assert back.initialization == "spectral" and back.settings["init"] == "spectral"
    assert back.word_drift(0, n=4) == m.word_drift(0, n=4)
    np.testing.assert_array_equal(back.word_evolution(2, 5), m.word_evolution(2, 5))


def test_older_records(tmp_path, small):
    path, data = saved(small, tmp_path)
    names, flag, init, doc_topic = field_tails(small)
    # Cut after field 13: doc_topic absent, and it stays absent through a save.
    path.write_bytes(data[:-doc_topic])
    old = DTM.load(str(path))
    with pytest.raises(RuntimeError, match="doc_topic is unavailable; this model was saved before doc_topic"):
        old.doc_topic
    assert old.initialization == "random"
    _, again = saved(old, tmp_path, "again.merova")
    assert again == data[:-doc_topic] + b"\x00"
    # Cut after field 10: default names, "random" settings, no initialization.
    path.write_bytes(data[:-(names + flag + init + doc_topic)])
    older = DTM.load(str(path))
    assert older.topic_names == ["topic_0", "topic_1"] and older.initialization is None
    assert older.settings["init"] == "random"
    np.testing.assert_array_equal(older.topic_word(2), small.topic_word(2))
    # Cuts inside field 11 or earlier are refused.
    for cut in (names + flag + init + doc_topic + 1, len(data) - 70):
        path.write_bytes(data[:-cut])
        with pytest.raises(ValueError, match="not a valid merova model file"):
            DTM.load(str(path))


def test_fitted_flag(tmp_path, small):
    path, data = saved(small, tmp_path)
    path.write_bytes(data[:48] + b"\x00" + data[49:])
    m = DTM.load(str(path))
    assert m.settings == small.settings and repr(m) == "DTM(num_topics=2, fitted=false)"
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.bound
    path.write_bytes(data[:48] + b"\x02" + data[49:])
    with pytest.raises(ValueError, match="not a valid merova model file"):
        DTM.load(str(path))


def test_load_errors(tmp_path, small):
    path, data = saved(small, tmp_path)
    for call in (lambda: small.save(pathlib.Path(path)), lambda: DTM.load(pathlib.Path(path))):
        with pytest.raises(TypeError, match="argument 'path'"):
            call()
    with pytest.raises(OSError):
        DTM.load(str(tmp_path / "missing"))
    d, k = small.doc_topic.shape
    t_at = data.index((d).to_bytes(8, "little") + (k).to_bytes(8, "little") + (d * k).to_bytes(8, "little"))
    cases = header_cases(data, "DTM") + [
        # num_times disagreeing with the table, a setting a later fit could not use, doc_topic rows.
        (data[:49] + (4).to_bytes(8, "little") + data[57:], "not a valid merova model file: slice_topic_word is"),
        (data[:8] + (1).to_bytes(8, "little") + data[16:], "not a valid merova model file: num_topics is 1"),
        (data[:16] + bytes(8) + data[24:], "not a valid merova model file: alpha 0 is not a positive finite"),
        (data[:t_at] + (d * k).to_bytes(8, "little") + (1).to_bytes(8, "little") + data[t_at + 16:],
         f"not a valid merova model file: doc_topic is {d * k} x 1, expected {d} x {k}"),
        (data[:t_at + 16] + (d * k - 1).to_bytes(8, "little") + data[t_at + 24:-8], "corrupt saved 2-D array"),
    ]
    assert_load_refuses(path, DTM.load, cases)


def test_damaged_files_never_crash(tmp_path, small):
    path, data = saved(small, tmp_path)
    probes = [lambda m: m.top_words(1, 2), lambda m: m.word_drift(1), lambda m: m.doc_topic,
              lambda m: m.word_evolution(1, 3), lambda m: m.topic_word(2)]
    load_damaged_copies(DTM, data, tmp_path / "bad.merova", probes,
                        allowed=("model is not fitted yet", "doc_topic is unavailable", "out of range"))
