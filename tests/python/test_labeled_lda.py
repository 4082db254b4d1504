"""The LabeledLDA class: construction, the label set, both samplers, the read surface,
transform, interrupts and borrows, and model files."""

import _thread
import random
import re
import threading
import warnings

import numpy as np
import pytest

import merova
from model_file_util import load_damaged_copies
from merova import LabeledLDA
from model_checks import assert_round_trip, assert_unfitted

NOT_FITTED = re.escape("model is not fitted yet; call fit() first")
TOPICS = {name: [f"{name}{i}" for i in range(8)] for name in ("river", "music", "stock")}


def labeled_docs(num_docs=36, length=25, seed=0):
    """Documents drawn from the labeled process: one or two labels each, every token from
    the planted word block of one of its labels (10% noise)."""
    rng = random.Random(seed)
    names = sorted(TOPICS)
    docs, labels = [], []
    for d in range(num_docs):
        own = rng.sample(names, 1 + d % 2)
        words = [w for ws in TOPICS.values() for w in ws]
        docs.append([rng.choice(TOPICS[rng.choice(own)]) if rng.random() < 0.9 else rng.choice(words)
                     for _ in range(length)])
        labels.append(own)
    return docs, labels


DOCS, LABELS = labeled_docs()
FAST = dict(iters=30, num_samples=2, sample_interval=3, progress=False)


def fit_small(sampler="sparse", threads=1, seed=13, **kwargs):
    args = dict(FAST)
    args.update(kwargs)
    return LabeledLDA(sampler=sampler, seed=seed, num_threads=threads).fit(DOCS, LABELS, **args)


@pytest.fixture(scope="module")
def model():
    return fit_small()


# ---- construction ---------------------------------------------------------------------------

@pytest.mark.parametrize("kwargs, error, message", [
    (dict(alpha=0.0, beta=0.0, sampler="x"), ValueError, "alpha must be > 0"),
    (dict(alpha=float("nan")), ValueError, "alpha must be > 0"),
    (dict(beta=-1.0), ValueError, "beta must be > 0"),
    (dict(beta=float("inf")), ValueError, "beta must be > 0"),
    (dict(sampler="Sparse"), ValueError, 'unknown sampler "Sparse"; expected "sparse" or "cvb0"'),
    (dict(sampler='a"b'), ValueError, 'unknown sampler "a\\"b"; expected "sparse" or "cvb0"'),
    (dict(alpha=None), TypeError, "argument 'alpha'"),
    (dict(seed=-1), OverflowError, "negative"),
])
def test_constructor_errors(kwargs, error, message):
    with pytest.raises(error, match=re.escape(message)):
        LabeledLDA(**kwargs)


def test_constructor_refuses_positional_arguments():
    with pytest.raises(TypeError):
        LabeledLDA(0.1)


def test_unfitted_surface(tmp_path):
    m = LabeledLDA()
    assert m.seed == 13 and m.theta_draws is None
    assert m.settings == {"alpha": 0.1, "beta": 0.01, "seed": 13, "sampler": "sparse", "num_threads": 1}
    assert list(m.settings) == ["alpha", "beta", "seed", "sampler", "num_threads"]
    assert repr(m) == "LabeledLDA(num_topics=0, fitted=false)"
    assert_unfitted(m, tmp_path / "never.merova")
    m.topic_names = []
    with pytest.raises(ValueError, match=re.escape("topic_names must have length 0 (got 1)")):
        m.topic_names = ["x"]
    with pytest.raises(TypeError, match="argument 'names'"):
        m.topic_names = "abc"
    assert LabeledLDA(sampler="cvb", num_threads=0).settings["sampler"] == "cvb0"
    assert LabeledLDA(num_threads=0).settings["num_threads"] == 1


# ---- the label set --------------------------------------------------------------------------

TWO = [["x", "y"], ["y", "z"], ["z", "x"]]


@pytest.mark.parametrize("labels, label_names, expected", [
    ([["b"], ["a", "c"], []], None, ["a", "b", "c"]),
    ([["a", "c"], [], ["b"]], None, ["a", "b", "c"]),                  # order of documents does not matter
    ([["a"], ["B"], ["ab"]], None, ["B", "a", "ab"]),                  # UTF-8 bytes, prefixes first
    ([["é"], ["z"], ["e"]], None, ["e", "z", "é"]),
    ([["b"], ["a", "c"], []], ["c", "a", "b"], ["c", "a", "b"]),      # label_names fixes the order
    ([["b"], ["a", "c"], []], ["c", "a", "b", "z"], ["c", "a", "b", "z"]),  # unused names are topics
    ([["a", "a"], ["b", "a", "b"], []], None, ["a", "b"]),             # repeats in a list are ignored
    ([[], [], []], ["q"], ["q"]),
])
def test_label_sets(labels, label_names, expected):
    docs = [["w1", "w2"], ["w2", "w3"], ["w3", "w1"]]
    m = LabeledLDA().fit(docs, labels, label_names=label_names, iters=3, num_samples=1, sample_interval=1,
                         progress=False)
    assert m.labels == expected and m.num_topics == len(expected)
    assert m.doc_topic.shape == (3, len(expected)) and m.topic_word.shape == (len(expected), 3)
    assert m.topic_names == [f"topic_{k}" for k in range(len(expected))]
    for d, own in enumerate(labels):
        allowed = {expected.index(l) for l in own} or set(range(len(expected)))
        row = m.doc_topic[d]
        assert all(row[k] == 0 for k in range(len(expected)) if k not in allowed)
        assert row.sum() == pytest.approx(1.0)


@pytest.mark.parametrize("labels, label_names, message", [
    ([["a"], ["b"], ["a"]], ["a", "b", "a"], 'label_names contains duplicate label "a"'),
    ([["a"], ["b"], ["a"]], [], "no labels found; provide labels or label_names"),
    ([[], [], []], None, "no labels found; provide labels or label_names"),
    ([["a"], ["a"], ["b"]], ["a"], 'labels[2] contains "b", which is absent from label_names'),
    ([["a"], ["b"]], None, "labels has 2 entries but corpus has 3 documents"),
])
def test_label_set_errors(labels, label_names, message):
    docs = [["w1", "w2"], ["w2", "w3"], ["w3", "w1"]]
    with pytest.raises(ValueError, match=re.escape(message)):
        LabeledLDA().fit(docs, labels, label_names=label_names, progress=False)


@pytest.mark.parametrize("labels", [["a", "b", "c"], [["a"], [1], ["b"]], 5])
def test_labels_must_be_lists_of_strings(labels):
    with pytest.raises(TypeError, match="argument 'labels'"):
        LabeledLDA().fit([["w"]] * 3, labels, progress=False)


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(convergence_tol=-1.0), ValueError, "convergence_tol must be finite and >= 0 (got -1)"),
    (dict(convergence_tol=float("nan")), ValueError, "convergence_tol must be finite and >= 0 (got NaN)"),
    (dict(progress=3), TypeError, "progress must be callable"),
    (dict(num_samples=0), ValueError, "num_samples must be >= 1"),
    (dict(iters=None), TypeError, "argument 'iters'"),
])
def test_fit_errors_leave_the_model_as_it_was(model, kwargs, error, message):
    before = model.doc_topic
    with pytest.raises(error, match=re.escape(message)):
        model.fit(DOCS, LABELS, **{**FAST, **kwargs})
    np.testing.assert_array_equal(model.doc_topic, before)
    for data in (None, "text", [[1, 2]]):
        with pytest.raises(ValueError, match=re.escape("fit() expects a Corpus or a list of token lists")):
            model.fit(data, LABELS, progress=False)
    with pytest.raises(ValueError, match="corpus has no words|corpus contains no documents"):
        model.fit([], [], progress=False)


def test_cvb0_accepts_num_samples_zero_and_keeps_no_trace():
    m = fit_small("cvb0", num_samples=0, keep_theta_draws=True, check_every=1, convergence_tol=0.5, threads=4)
    assert m.fit_history == [] and m.converged is False and m.early_stopped is False and m.theta_draws is None
    assert m.doc_topic.sum(axis=1) == pytest.approx(np.ones(len(DOCS)))


def test_fit_on_a_corpus_matches_token_lists():
    corpus = merova.Corpus.from_documents(DOCS)
    a = LabeledLDA().fit(corpus, LABELS, **FAST)
    b = LabeledLDA().fit(DOCS, LABELS, **FAST)
    if a.vocabulary == b.vocabulary:
        np.testing.assert_array_equal(a.topic_word, b.topic_word)
    assert a.doc_lengths == [len(d) for d in DOCS]


# ---- the samplers ---------------------------------------------------------------------------

@pytest.mark.parametrize("sampler, threads", [("sparse", 1), ("sparse", 3), ("cvb0", 1)])
def test_each_label_topic_recovers_its_planted_block(sampler, threads):
    m = fit_small(sampler, threads, iters=60)
    assert m.labels == ["music", "river", "stock"]
    vocab = m.vocabulary
    for k, label in enumerate(m.labels):
        mass = sum(m.topic_word[k, i] for i, w in enumerate(vocab) if w.startswith(label))
        assert mass > 0.85, (label, mass)
    assert m.topic_word.sum(axis=1) == pytest.approx(np.ones(3))


@pytest.mark.parametrize("sampler", ["sparse", "cvb0"])
def test_a_one_label_document_keeps_its_topic(sampler):
    m = fit_small(sampler, iters=12, num_theta_draws=100)
    one = [d for d, l in enumerate(LABELS) if len(l) == 1]
    rows = [m.doc_topic] + ([] if sampler == "cvb0" else list(m.theta_draws))
    if sampler == "sparse":
        assert len(rows) == 13  # a draw after every sweep
    for theta in rows:
        for d in one:
            k = m.labels.index(LABELS[d][0])
            assert theta[d, k] == 1.0 and np.count_nonzero(theta[d]) == 1


def test_draw_schedule():
    m = fit_small(iters=100, num_theta_draws=25)
    assert m.theta_draws.shape == (25, len(DOCS), 3) and m.theta_draws.dtype == np.float32
    assert fit_small(keep_theta_draws=False).theta_draws is None
    assert fit_small(num_theta_draws=0).theta_draws is None
    with pytest.warns(UserWarning, match="keep_theta_draws will retain"):
        huge = fit_small(num_theta_draws=2**63 + 5, iters=4)
    assert huge.theta_draws.shape[0] == 4  # the interval is 1, not an overflow


def test_trace_and_early_stop():
    m = fit_small(iters=200, check_every=10, convergence_tol=0.5)
    assert m.converged and m.early_stopped and [s for s, _ in m.fit_history] == [10, 20]
    full = fit_small(iters=40, check_every=10)
    assert not full.converged and [s for s, _ in full.fit_history] == [10, 20, 30, 40]
    assert all(isinstance(s, int) and ll < 0 for s, ll in full.fit_history)
    assert fit_small(check_every=0).fit_history == []


@pytest.mark.parametrize("sampler, threads", [("sparse", 1), ("sparse", 4), ("cvb0", 2)])
def test_fit_is_deterministic_per_seed_and_thread_count(sampler, threads):
    a, b = fit_small(sampler, threads, seed=5), fit_small(sampler, threads, seed=5)
    np.testing.assert_array_equal(a.topic_word, b.topic_word)
    np.testing.assert_array_equal(a.doc_topic, b.doc_topic)
    if sampler == "sparse":
        np.testing.assert_array_equal(a.theta_draws, b.theta_draws)
        assert a.fit_history == b.fit_history


def test_thread_counts_and_seeds_give_other_chains():
    base = fit_small(threads=1).topic_word
    assert not np.array_equal(base, fit_small(threads=4).topic_word)
    assert not np.array_equal(base, fit_small(seed=99).topic_word)
    # fit(num_threads=) overrides the constructor's for that call only.
    m = LabeledLDA(num_threads=4)
    m.fit(DOCS, LABELS, num_threads=1, **FAST)
    np.testing.assert_array_equal(m.topic_word, base)
    assert m.settings["num_threads"] == 4


# ---- progress, interrupts, borrows ----------------------------------------------------------

def test_progress_reports():
    calls = []
    fit_small(iters=120, progress=lambda i, n, m: calls.append((i, n, m)), progress_interval=50)
    assert [c[0] for c in calls] == [50, 100, 120]
    assert all(c[1] == 120 and set(c[2]) == {"ll"} and c[2]["ll"] < 0 for c in calls)

    def failing(i, n, m):
        raise ValueError("ignored")
    assert fit_small(progress=failing, progress_interval=5).num_topics == 3


@pytest.mark.parametrize("sampler", ["sparse", "cvb0"])
def test_ctrl_c_stops_a_fit_without_a_reporter(model, sampler):
    before = model.doc_topic
    m = LabeledLDA(sampler=sampler)
    timer = threading.Timer(0.1, _thread.interrupt_main)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            m.fit(DOCS, LABELS, iters=10_000_000, progress=False)
    finally:
        timer.cancel()
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.doc_topic
    np.testing.assert_array_equal(model.doc_topic, before)


# ---- read surface ---------------------------------------------------------------------------

def test_properties(model):
    assert repr(model) == "LabeledLDA(num_topics=3, fitted=true)"
    np.testing.assert_array_equal(model.alpha, [0.1] * 3)
    assert len(model.doc_names) == len(DOCS)
    assert sum(model.doc_lengths) == sum(map(len, DOCS))
    a = model.topic_word
    a[:] = 0
    assert model.topic_word.sum() > 0  # copies
    m = fit_small()
    m.topic_names = ["x", "y", "z"]
    assert m.topic_names == ["x", "y", "z"]
    with pytest.raises(ValueError, match=re.escape("topic_names must have length 3 (got 1)")):
        m.topic_names = ["x"]
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del m.topic_names
    m.fit(DOCS, LABELS, **FAST)
    assert m.topic_names == ["topic_0", "topic_1", "topic_2"]


def test_top_words_and_coherence(model):
    words = model.top_words(3)
    assert len(words) == 3 and all(len(w) == 3 for w in words)
    pairs = model.top_words(3, weights=True)
    assert [[w for w, _ in p] for p in pairs] == words
    for k, p in enumerate(pairs):
        probs = [x for _, x in p]
        assert probs == sorted(probs, reverse=True)
        assert probs[0] == model.topic_word[k, model.vocabulary.index(p[0][0])]
    assert len(model.top_words(2, topic=2)) == 2
    with pytest.raises(ValueError, match=re.escape("topic 3 out of range (num_topics=3)")):
        model.top_words(topic=3)
    with pytest.raises(TypeError, match="argument 'topic'"):
        model.top_words(topic="river")
    c = model.coherence(5)
    assert c.shape == (3,) and np.all(c <= 0)
    with pytest.raises(TypeError, match="got a bool"):
        model.coherence(True)


def test_transform(model):
    theta = model.transform(DOCS)
    assert theta.shape == (len(DOCS), 3) and theta.sum(axis=1) == pytest.approx(np.ones(len(DOCS)))
    np.testing.assert_array_equal(theta, model.transform(DOCS, seed=None))
    river = model.labels.index("river")
    assert model.transform([["River1", "river2"]])[0, river] > 0.5  # exact, then lower-cased lookup
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model.transform(DOCS[:2], iterations=5)
    assert [w.category for w in caught] == [DeprecationWarning]
    with pytest.raises(ValueError, match=re.escape("transform() expects a Corpus or a list of token lists")):
        model.transform("text")


# ---- model files ----------------------------------------------------------------------------

@pytest.mark.parametrize("sampler, kwargs", [("sparse", {}), ("cvb0", {}), ("sparse", dict(keep_theta_draws=False))])
def test_save_load_round_trip(tmp_path, sampler, kwargs):
    m = fit_small(sampler, threads=3, **kwargs)
    m.topic_names = ["r", "s", "t"]
    path = tmp_path / "m.merova"
    # The file keeps neither the sampler nor the thread count.
    back, data = assert_round_trip(m, path, comes_back={
        "settings": {"alpha": 0.1, "beta": 0.01, "seed": 13, "sampler": "sparse", "num_threads": 1}})
    assert data[:8] == b"MEROVA\x01\x03" and data[32] == 1 and int.from_bytes(data[33:41], "little") == 3
    np.testing.assert_array_equal(back.transform(DOCS[:3]), m.transform(DOCS[:3]))


def test_save_and_load_errors(tmp_path, model):
    path = tmp_path / "m.merova"
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        LabeledLDA().save(str(path))
    assert not path.exists()
    for call in (lambda: model.save(path), lambda: LabeledLDA.load(path)):
        with pytest.raises(TypeError, match="argument 'path'"):
            call()
    with pytest.raises(OSError):
        LabeledLDA.load(str(tmp_path / "missing"))
    model.save(str(path))
    data = path.read_bytes()
    cases = [
        (data[:7], "not a merova model file (unrecognized header"),
        (b"MEROVX\x02\x03" + data[8:], "not a merova model file (unrecognized header"),
        (data[:6] + b"\x02\x13" + data[8:], "unsupported save-format version 2 (this build supports version 1)"),
        (data[:7] + b"\x13" + data[8:], "file was saved by model KeyATM but you are trying to load it as LabeledLDA"),
        (data[:8], "not a valid merova model file: io error: unexpected end of file"),
        (data[:-3], "not a valid merova model file: io error: unexpected end of file"),
        (data[:32] + b"\x02" + data[33:], "not a valid merova model file"),
        (data[:33] + (0).to_bytes(8, "little") + data[41:], "not a valid merova model file: num_topics is 0"),
        (data[:8] + bytes(8) + data[16:], "not a valid merova model file: alpha 0 is not a positive finite number"),
    ]
    for bad, message in cases:
        path.write_bytes(bad)
        with pytest.raises(ValueError, match=re.escape(message)):
            LabeledLDA.load(str(path))


def test_load_refuses_inconsistent_records(tmp_path, model):
    path = tmp_path / "m.merova"
    model.save(str(path))
    data = path.read_bytes()
    v = len(model.vocabulary)
    # topic_word claims one word fewer than the vocabulary.
    tw = (3).to_bytes(8, "little") + v.to_bytes(8, "little")
    i = data.index(tw)
    path.write_bytes(data[:i + 8] + (v - 1).to_bytes(8, "little") + data[i + 16:])
    with pytest.raises(ValueError, match=re.escape(f"not a valid merova model file: topic_word is 3 x {v - 1}")):
        LabeledLDA.load(str(path))
    # A repeated label.
    labels = b"".join(len(l).to_bytes(8, "little") + l.encode() for l in model.labels)
    j = data.index(labels)
    twice = b"".join(len(l).to_bytes(8, "little") + l.encode() for l in ["music", "music", "stock"])
    path.write_bytes(data[:j] + twice + data[j + len(labels):])
    with pytest.raises(ValueError, match="labels lists \"music\" twice"):
        LabeledLDA.load(str(path))
    # topic_word's value count short of its shape: the array conversion reports it.
    count = (3 * v).to_bytes(8, "little")
    k = data.index(count, i)
    path.write_bytes(data[:k] + (3 * v - 1).to_bytes(8, "little") + data[k + 8:k + 8 + 8 * (3 * v - 1)]
                     + data[k + 8 + 8 * 3 * v:])
    with pytest.raises(ValueError, match="corrupt saved 2-D array|not a valid merova model file"):
        LabeledLDA.load(str(path))


def test_a_saved_unfitted_flag_loads_unfitted(tmp_path, model):
    path = tmp_path / "m.merova"
    model.save(str(path))
    data = bytearray(path.read_bytes())
    data[32] = 0
    path.write_bytes(bytes(data))
    m = LabeledLDA.load(str(path))
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.topic_word


def test_empty_topic_names_load_as_the_defaults(tmp_path, model):
    m = fit_small()
    m.topic_names = ["x1", "x2", "x3"]
    path = tmp_path / "m.merova"
    m.save(str(path))
    data = path.read_bytes()
    names = (3).to_bytes(8, "little") + b"".join((2).to_bytes(8, "little") + n.encode() for n in m.topic_names)
    i = data.index(names)
    path.write_bytes(data[:i] + bytes(8) + data[i + len(names):])
    assert LabeledLDA.load(str(path)).topic_names == ["topic_0", "topic_1", "topic_2"]


def test_corrupted_files_never_crash(tmp_path):
    m = fit_small(iters=6, num_theta_draws=2)
    path = tmp_path / "m.merova"
    m.save(str(path))
    probes = (lambda x: x.transform(DOCS[:2], iters=3), lambda x: x.top_words(3), lambda x: x.coherence(3),
              lambda x: x.doc_topic, lambda x: x.theta_draws, lambda x: x.save(str(tmp_path / "c.merova")))
    loaded = load_damaged_copies(LabeledLDA, path.read_bytes(), path, probes, ("model is not fitted yet", "retained"))
    assert 0 < loaded < 300
