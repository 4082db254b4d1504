"""The TopicsOverTime class: construction, fit with its time arguments, the time profiles,
the read surface, interrupts and borrows, model files, and recovery of planted profiles."""

import re
import struct
import warnings

import numpy as np
import pytest

import merova
from model_file_util import load_damaged_copies
from merova import TopicsOverTime
from model_checks import assert_interrupt_keeps, assert_round_trip, assert_unfitted, differing, surface_of

NOT_FITTED = re.escape("model is not fitted yet; call fit() first")
IDENTICAL = "TopicsOverTime: all timestamps are identical; the temporal factor is uniform and the model reduces to LDA"
PROFILES = [(2.0, 8.0), (8.0, 8.0), (8.0, 2.0)]  # planted Beta time profiles: means 0.2, 0.5, 0.8


def timed_docs(num_docs=300, length=30, seed=0, profiles=PROFILES, block=10, noise=0.1):
    """Documents of one planted topic each: its own word block (with `noise` tokens from any
    block) and a time drawn from its Beta profile. Returns (docs, times, topics)."""
    rng = np.random.default_rng(seed)
    k = len(profiles)
    topics = rng.integers(k, size=num_docs)
    times = np.array([rng.beta(*profiles[z]) for z in topics])
    docs = []
    for z in topics:
        blocks = np.where(rng.random(length) < noise, rng.integers(k, size=length), z)
        docs.append([f"t{b}w{w}" for b, w in zip(blocks, rng.integers(block, size=length))])
    return docs, times, topics


DOCS, TIMES, TOPICS = timed_docs(num_docs=60, length=12, seed=1)


def fit_small(k=3, seed=13, iters=30, **kwargs):
    return TopicsOverTime(k, seed=seed).fit(DOCS, TIMES, iters=iters, **{"progress": False, **kwargs})


@pytest.fixture(scope="module")
def model():
    return fit_small()


# ---- construction ---------------------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, error, message", [
    ((0,), {}, ValueError, "num_topics must be >= 1, got 0"),
    ((-1,), {}, OverflowError, "negative"),
    ((3,), dict(alpha=0.0), ValueError, "alpha must be finite and > 0"),
    ((3,), dict(alpha=-0.0), ValueError, "alpha must be finite and > 0"),
    ((3,), dict(alpha=float("inf")), ValueError, "alpha must be finite and > 0"),
    ((3,), dict(beta=float("nan")), ValueError, "beta must be finite and > 0"),
    ((3,), dict(beta=None), TypeError, "argument 'beta'"),
    ((3,), dict(alpha="x"), TypeError, "argument 'alpha'"),
    ((3,), dict(seed=1.5), TypeError, "argument 'seed'"),
    ((3, 0.1), {}, TypeError, ""),
])
def test_constructor_errors(args, kwargs, error, message):
    with pytest.raises(error, match=re.escape(message) if message else None):
        TopicsOverTime(*args, **kwargs)


def test_unfitted_surface(tmp_path):
    m = TopicsOverTime(4)
    assert repr(m) == "TopicsOverTime(num_topics=4, fitted=false)"
    assert m.num_topics == 4 and m.seed == 13
    assert m.settings == {"num_topics": 4, "alpha": 12.5, "beta": 0.1, "seed": 13}
    assert list(m.settings) == ["num_topics", "alpha", "beta", "seed"]
    assert TopicsOverTime(2, alpha=5e-324, beta=3).settings["alpha"] == 5e-324
    assert_unfitted(m, tmp_path / "never.merova")
    # The setter works before a fit, against the constructor's K; fit replaces the names.
    m.topic_names = ["a", "b", "c", "d"]
    with pytest.raises(ValueError, match=re.escape("topic_names must have length 4 (got 1)")):
        m.topic_names = ["x"]
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del m.topic_names
    m.fit(DOCS, TIMES, iters=2, progress=False)
    assert m.topic_names == ["topic_0", "topic_1", "topic_2", "topic_3"]


# ---- fit ------------------------------------------------------------------------------------

def test_fit_results(model):
    k, v, d = 3, len(model.vocabulary), len(DOCS)
    assert repr(model) == "TopicsOverTime(num_topics=3, fitted=true)"
    assert model.topic_word.shape == (k, v) and model.doc_topic.shape == (d, k)
    np.testing.assert_allclose(model.topic_word.sum(axis=1), 1.0)
    np.testing.assert_allclose(model.doc_topic.sum(axis=1), 1.0)
    assert model.topic_time.shape == (k, 2) and model.topic_time_peak.shape == (k,)
    assert model.time_range == (TIMES.min(), TIMES.max())
    assert all(isinstance(x, float) for x in model.time_range)
    lo, hi = model.time_range
    a, b = model.topic_time[:, 0], model.topic_time[:, 1]
    np.testing.assert_allclose(model.topic_time_mean, (hi - lo) * a / (a + b) + lo)
    assert model.converged is False and model.early_stopped is False
    assert [s for s, _ in model.fit_history] == list(range(1, 31))
    assert all(ll < 0 for _, ll in model.fit_history)
    assert model.doc_names == [f"doc_{i}" for i in range(d)]
    assert len(model.top_words(4)) == 3 and model.coherence(4).shape == (3,)
    with pytest.raises(ValueError, match="^topic out of range$"):
        model.top_words(topic=3)


def test_times_timestamps_and_inputs():
    a = fit_small(iters=5)
    b = TopicsOverTime(3).fit(DOCS, timestamps=list(TIMES), iters=5, progress=False)
    np.testing.assert_array_equal(a.doc_topic, b.doc_topic)
    c = TopicsOverTime(3).fit(merova.Corpus.from_documents(DOCS), tuple(TIMES), iters=5, progress=False)
    assert c.vocabulary == a.vocabulary
    np.testing.assert_array_equal(c.doc_topic, a.doc_topic)
    # Only the times relative to their range matter: shifted whole years give the same model.
    years = [1990 + round(30 * t) for t in TIMES]
    d = TopicsOverTime(3).fit(DOCS, np.array(years), iters=5, progress=False)
    e = TopicsOverTime(3).fit(DOCS, [y - 1990 for y in years], iters=5, progress=False)
    np.testing.assert_array_equal(d.doc_topic, e.doc_topic)
    assert d.time_range == (min(years), max(years))
    np.testing.assert_allclose(d.topic_time_mean, e.topic_time_mean + 1990)
    assert TopicsOverTime(3).fit(DOCS, TIMES, iters=0, progress=False).fit_history == []


@pytest.mark.parametrize("data, kwargs, error, message", [
    (None, dict(times=[1], timestamps=[1]), ValueError, "pass either times= or timestamps=, not both"),
    (None, {}, ValueError, "fit() requires per-document times= (numeric timestamps)"),
    (None, dict(times=[1.0, float("nan")]), ValueError, "times must all be finite (no NaN/inf)"),
    (None, dict(timestamps=[float("inf")]), ValueError, "times must all be finite (no NaN/inf)"),
    ("text", dict(times=[1.0]), ValueError, "fit() expects a Corpus or a list of token lists"),
    ([["a"], ["b"]], dict(times=[1.0]), ValueError, "times has 1 entries but there are 2 documents"),
    ([], dict(times=[]), ValueError, "corpus has no words"),
    (DOCS, dict(times="abc"), TypeError, "argument 'times'"),
    (DOCS, dict(times=[1, "x"]), TypeError, "argument 'times'"),
    (DOCS, dict(times=TIMES, iters=-1), OverflowError, ""),
    (DOCS, dict(times=TIMES, progress=3), TypeError, "progress must be callable"),
])
def test_fit_errors_leave_the_model_as_it_was(model, data, kwargs, error, message):
    before = model.doc_topic
    with pytest.raises(error, match=re.escape(message) if message else None):
        model.fit(data, **kwargs)
    np.testing.assert_array_equal(model.doc_topic, before)


def test_identical_times_reduce_to_lda():
    with pytest.warns(UserWarning, match=re.escape(IDENTICAL)):
        m = TopicsOverTime(3).fit(DOCS, [2001.5] * len(DOCS), iters=5, progress=False)
    assert m.time_range == (2001.5, 2001.5)
    np.testing.assert_array_equal(m.topic_time, np.ones((3, 2)))
    assert np.all(np.isnan(m.topic_time_peak))
    np.testing.assert_array_equal(m.topic_time_mean, [2001.5] * 3)
    with pytest.warns(UserWarning, match=re.escape(IDENTICAL)):
        one = TopicsOverTime(2).fit([["a", "b"]], [7.0], iters=3, progress=False)
    assert one.time_range == (7.0, 7.0) and one.doc_topic.shape == (1, 2)
    # A warning turned into an error stops the fit and stores nothing.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            one.fit([["x"]], [1.0], iters=3, progress=False)
    assert one.vocabulary == ["a", "b"]


def test_peaks_and_means_in_raw_units(model):
    lo, hi = model.time_range
    for (a, b), peak, mean in zip(model.topic_time, model.topic_time_peak, model.topic_time_mean):
        assert lo <= mean <= hi
        if a > 1 and b > 1:
            assert peak == pytest.approx((hi - lo) * (a - 1) / (a + b - 2) + lo)
    # Far apart raw times stay finite through the profiles.
    big = np.finfo(float).max
    m = TopicsOverTime(2).fit(DOCS[:4], [-big, big, 0.0, big / 2], iters=3, progress=False)
    assert m.time_range == (-big, big)
    assert np.all(np.isfinite(m.topic_time_mean))


def test_topics_at_the_shape_cap_warn():
    # Two word blocks, each in a narrow stretch at one end of the time range: both topics end as
    # narrow in time as the model allows (one of them at 1000 plus a rounding error).
    rng = np.random.default_rng(3)
    docs = [[f"b{d % 2}w{w}" for w in rng.integers(6, size=12)] for d in range(40)]
    times = [(d % 2) * 100.0 + d * 0.01 for d in range(40)]
    with pytest.warns(UserWarning, match=re.escape(
            "TopicsOverTime: 2 of 2 topics reached the Beta shape cap of 1000 (see topic_time): each is as narrow "
            "in time as the model allows.")):
        m = TopicsOverTime(2, alpha=0.1, seed=1).fit(docs, times, iters=10, progress=False)
    np.testing.assert_allclose(m.topic_time.max(axis=1), [1000, 1000])
    vocabulary = m.vocabulary
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        # Turned into an error, the warning stops the fit and the previous fit stays.
        with pytest.raises(UserWarning, match="shape cap"):
            m.fit([[w.replace("b", "c") for w in d] for d in docs], times, iters=10, progress=False)
        # Profiles well inside the cap give no warning.
        assert fit_small().topic_time.max() < 1000
    assert m.vocabulary == vocabulary


def test_a_word_beyond_the_packing_limit():
    with pytest.raises(ValueError, match=re.escape(
            "merova: a word occurs 32768 times, but the packed (count, topic) table for num_topics=65537 can "
            "represent at most 32767 occurrences")):
        TopicsOverTime(65537).fit([["w"] * 32768, ["v"]], [0.0, 1.0], iters=1, progress=False)
    with pytest.raises(ValueError, match="^num_topics is too large to allocate$"):
        TopicsOverTime(2**62).fit(DOCS, TIMES, progress=False)


# ---- progress, interrupts, borrows ----------------------------------------------------------

def test_progress_every_sweep():
    calls = []
    fit_small(iters=4, progress=lambda i, n, d: calls.append((i, n, d)))
    assert calls == [(1, 4, {}), (2, 4, {}), (3, 4, {}), (4, 4, {})]

    def failing(i, n, d):
        raise ValueError("ignored")
    assert len(fit_small(iters=3, progress=failing).fit_history) == 3


def test_an_interrupt_from_the_reporter_stores_nothing(model):
    # Stopped at the third report of a fit on fewer documents.
    assert_interrupt_keeps(model, lambda **kw: model.fit(DOCS[:10], TIMES[:10], iters=50, **kw), at=3)


def test_sigint_stops_a_fit_without_a_reporter(ctrl_c):
    docs, times, _ = timed_docs(num_docs=100, length=20, seed=3)

    def fit(m, iters):
        m.fit(docs, times, iters=iters, progress=False)

    m = TopicsOverTime(4)
    ctrl_c(fit, m, lambda: TopicsOverTime(4))
    assert "fitted=false" in repr(m)


# ---- model files ----------------------------------------------------------------------------

def test_save_load_round_trip(tmp_path):
    m = fit_small(iters=5)
    m.topic_names = ["early", "middle", "late"]
    path = tmp_path / "m.merova"
    _, data = assert_round_trip(m, path)
    assert data[:8] == b"MEROVA\x01\x33" and data[40] == 1
    # Identical times: NaN peaks survive the file.
    with pytest.warns(UserWarning):
        flat = TopicsOverTime(2).fit(DOCS, [3.0] * len(DOCS), iters=2, progress=False)
    flat.save(str(path))
    assert np.all(np.isnan(TopicsOverTime.load(str(path)).topic_time_peak))


def test_optional_tail_fields(tmp_path):
    m = fit_small(iters=3)
    path = tmp_path / "m.merova"
    m.save(str(path))
    data = path.read_bytes()
    # The file ends with fit_history (tag, count, pairs) and converged (tag, byte).
    history = b"\x01" + (3).to_bytes(8, "little") + b"".join(struct.pack("<Qd", s, ll) for s, ll in m.fit_history)
    assert data.endswith(history + b"\x01\x00")
    head = data[:-len(history) - 2]
    path.write_bytes(head + b"\x00" + b"\x00")
    back = TopicsOverTime.load(str(path))
    assert back.fit_history == [] and back.converged is False
    path.write_bytes(head + b"\x00" + b"\x02")
    with pytest.raises(ValueError, match="^not a valid merova model file: "):
        TopicsOverTime.load(str(path))


def test_save_and_load_errors(tmp_path, model):
    path = tmp_path / "m.merova"
    for call in (lambda: model.save(path), lambda: TopicsOverTime.load(path)):
        with pytest.raises(TypeError, match="argument 'path'"):
            call()
    model.save(str(path))
    data = path.read_bytes()
    cases = [
        (data[:7], "not a merova model file (unrecognized header"),
        (data[:7] + b"\x26" + data[8:], "file was saved by model BTM but you are trying to load it as TopicsOverTime"),
        (data[:8], "not a valid merova model file: io error: unexpected end of file"),
        (data[:8] + bytes(8) + data[16:], "not a valid merova model file: num_topics is 0"),
        (data[:24] + struct.pack("<d", float("inf")) + data[32:],
         "not a valid merova model file: beta inf is not a positive finite number"),
    ]
    for bad, message in cases:
        path.write_bytes(bad)
        with pytest.raises(ValueError, match=re.escape(message)):
            TopicsOverTime.load(str(path))
    for cut in range(8, len(data), max(1, len(data) // 97)):
        path.write_bytes(data[:cut])
        with pytest.raises(ValueError, match="^not a valid merova model file: "):
            TopicsOverTime.load(str(path))


def test_an_unfitted_file_loads_unfitted(tmp_path, model):
    path = tmp_path / "m.merova"
    model.save(str(path))
    data = bytearray(path.read_bytes())
    data[40] = 0
    path.write_bytes(bytes(data))
    m = TopicsOverTime.load(str(path))
    assert repr(m) == "TopicsOverTime(num_topics=3, fitted=false)" and m.settings == model.settings
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.topic_time
    m.fit(DOCS, TIMES, iters=30, progress=False)
    assert differing(surface_of(m), surface_of(model)) == []


def test_corrupted_files_never_crash(tmp_path):
    m = TopicsOverTime(2).fit(DOCS[:12], TIMES[:12], iters=3, progress=False)
    path = tmp_path / "m.merova"
    m.save(str(path))
    probes = (lambda x: x.top_words(3), lambda x: x.coherence(3), lambda x: x.topic_time_peak,
              lambda x: x.topic_time_mean, lambda x: x.doc_topic, lambda x: x.save(str(tmp_path / "c")))
    loaded = load_damaged_copies(TopicsOverTime, path.read_bytes(), path, probes, ("not fitted",))
    assert 0 < loaded < 300


# ---- recovery -------------------------------------------------------------------------------

def test_recovers_each_topics_mean_time():
    docs, times, topics = timed_docs(num_docs=300, length=30, seed=5)
    m = TopicsOverTime(3, seed=2).fit(docs, times, iters=100, progress=False)
    block = np.array([int(w[1]) for w in m.vocabulary])  # "t{block}w{i}"
    planted = [int(np.argmax([m.topic_word[k, block == b].sum() for b in range(3)])) for k in range(3)]
    assert sorted(planted) == [0, 1, 2]
    for k, p in enumerate(planted):
        a, b = PROFILES[p]
        assert abs(m.topic_time_mean[k] - a / (a + b)) < 0.05, (k, p, m.topic_time_mean[k])
