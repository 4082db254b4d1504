"""The GSDMM class: construction, fit and its warnings, the read surface, transform,
interrupts and borrows, model files, and recovery of a planted mixture."""

import re
import struct
import warnings

import numpy as np
import pytest

import merova
from model_checks import assert_interrupt_keeps, assert_round_trip, assert_unfitted, differing, state_of, surface_of
from model_file_util import load_damaged_copies
from merova import GSDMM

# The post-fit warnings are tested where they are meant to fire; elsewhere they are noise.
pytestmark = pytest.mark.filterwarnings("ignore:GSDMM (used|fragmented|documents average):UserWarning")

NOT_FITTED = re.escape("model is not fitted yet; call fit() first")
THREADS = ("GSDMM's Movie Group Process discovers the cluster count K sequentially (within-sweep reinforcement "
           "drives the collapse), so num_threads>1 would make K depend on the thread count. Only num_threads=1 is "
           "supported. Use num_threads>1 on the other collapsed-Gibbs count models (DMR, LabeledLDA, SeededLDA, BTM) "
           "instead.")


def mixture_docs(num_clusters=8, num_docs=800, vocab=300, seed=0, concentration=0.05):
    """Short texts from a Dirichlet-multinomial mixture: cluster word distributions drawn from
    a sparse Dirichlet, each document one cluster's 6 to 14 draws. Returns (docs, labels)."""
    rng = np.random.default_rng(seed)
    phi = rng.dirichlet(np.full(vocab, concentration), size=num_clusters)
    labels = rng.integers(num_clusters, size=num_docs)
    docs = [[f"w{w}" for w in rng.choice(vocab, size=rng.integers(6, 15), p=phi[z])] for z in labels]
    return docs, labels


def adjusted_rand_index(a, b):
    a, b = np.unique(a, return_inverse=True)[1], np.unique(b, return_inverse=True)[1]
    table = np.zeros((a.max() + 1, b.max() + 1))
    np.add.at(table, (a, b), 1)
    pairs = lambda x: (x * (x - 1) / 2).sum()
    n = len(a)
    index, rows, cols = pairs(table), pairs(table.sum(1)), pairs(table.sum(0))
    expected = rows * cols / (n * (n - 1) / 2)
    return (index - expected) / ((rows + cols) / 2 - expected)


DOCS, LABELS = mixture_docs(num_clusters=3, num_docs=90, vocab=40, seed=1)


def fit_small(k=10, seed=13, **kwargs):
    args = dict(iters=15, progress=False)
    args.update(kwargs)
    return GSDMM(k, seed=seed).fit(DOCS, **args)


@pytest.fixture(scope="module")
def model():
    return fit_small()


# ---- construction ---------------------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, error, message", [
    ((1,), {}, ValueError, "num_topics (max clusters) must be >= 2"),
    ((0,), {}, ValueError, "num_topics must be >= 1, got 0"),
    ((-3,), {}, ValueError, "num_topics must be >= 1, got -3"),
    ((4,), dict(alpha=0.0), ValueError, "alpha and beta must be > 0"),
    ((4,), dict(beta=-1.0), ValueError, "alpha and beta must be > 0"),
    ((4,), dict(beta=float("inf")), ValueError, "alpha and beta must be > 0"),
    ((4,), dict(alpha=float("nan")), ValueError, "alpha and beta must be > 0"),
    ((4,), dict(num_threads=2), ValueError, THREADS),
    ((1,), dict(alpha="x"), TypeError, "argument 'alpha'"),   # every conversion before the checks
    ((4,), dict(alpha=None), TypeError, "argument 'alpha'"),
    ((4,), dict(seed=-1), OverflowError, "negative"),
    ((), dict(alpha=0.1), TypeError, "num_topics"),
])
def test_constructor_errors(args, kwargs, error, message):
    with pytest.raises(error, match=re.escape(message)):
        GSDMM(*args, **kwargs)


def test_unfitted_surface(tmp_path):
    m = GSDMM(8)
    assert repr(m) == "GSDMM(num_topics=0, k_max=8, fitted=false)"
    assert m.num_topics == 0 and m.max_topics == 8 and m.seed == 13
    assert m.settings == {"num_topics": 8, "alpha": 0.1, "beta": 0.1, "seed": 13, "num_threads": 1}
    assert list(m.settings) == ["num_topics", "alpha", "beta", "seed", "num_threads"]
    assert_unfitted(m, tmp_path / "never.merova")
    m.topic_names = []
    with pytest.raises(ValueError, match=re.escape("topic_names must have length 0 (got 1)")):
        m.topic_names = ["x"]
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del m.topic_names
    # coherence checks its arguments before the fitted state.
    for n, message in [(True, "got a bool"), (-1, "must be a non-negative int."), (2.5, "must be a non-negative int."),
                       ([["a"]], "not the reference texts"), (None, "not the reference texts")]:
        with pytest.raises(TypeError, match=re.escape("argument 'n': ") + ".*" + re.escape(message)):
            m.coherence(n)
    assert GSDMM(2, alpha=5e-324, num_threads=0).settings["num_threads"] == 1


# ---- fit ------------------------------------------------------------------------------------

def test_fit_results(model):
    k, v, d = model.num_topics, len(model.vocabulary), len(DOCS)
    assert 1 <= k <= model.max_topics == 10
    assert repr(model) == f"GSDMM(num_topics={k}, k_max=10, fitted=true)"
    assert model.topic_word.shape == (k, v) and model.doc_topic.shape == (d, k)
    np.testing.assert_allclose(model.topic_word.sum(axis=1), 1.0)
    np.testing.assert_allclose(model.doc_topic.sum(axis=1), 1.0)
    c = model.doc_cluster
    assert c.dtype == np.int64 and c.shape == (d,) and set(c.tolist()) == set(range(k))
    assert model.topic_names == [f"topic_{j}" for j in range(k)]
    assert model.converged is False and model.early_stopped is False
    assert len(model.doc_names) == d
    assert [s for s, _ in model.cluster_count_history] == [s for s, _ in model.log_likelihood_history] == list(range(1, 16))
    assert model.fit_history == model.log_likelihood_history
    assert all(isinstance(n, int) and 1 <= n <= 10 for _, n in model.cluster_count_history)
    assert model.cluster_count_history[-1][1] == k
    # Each cluster's hard label is its most probable soft one for nearly every document.
    assert np.mean(model.doc_topic.argmax(axis=1) == c) > 0.95
    assert adjusted_rand_index(c, LABELS) > 0.9


def test_fit_is_deterministic_and_refits_replace_everything():
    a, b = fit_small(seed=4), fit_small(seed=4)
    np.testing.assert_array_equal(a.doc_topic, b.doc_topic)
    assert a.fit_history == b.fit_history
    assert not np.array_equal(a.doc_cluster, fit_small(seed=5).doc_cluster) or a.fit_history != fit_small(seed=5).fit_history
    a.fit([["x", "y"], ["y", "z"], ["x"]], iters=3, progress=False)
    assert a.vocabulary == ["x", "y", "z"] and a.doc_topic.shape[0] == 3


def test_no_sweeps():
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no post-fit warning is considered
        m = GSDMM(3).fit([["a"] * 60, ["b"] * 60], iters=0, progress=False)
    assert m.fit_history == [] and m.cluster_count_history == []
    assert m.num_topics >= 1 and m.doc_topic.shape == (2, m.num_topics)


@pytest.mark.parametrize("data, kwargs, error, message", [
    (None, dict(num_threads=2), ValueError, THREADS),        # refused before the data is looked at
    ("text", {}, ValueError, "fit() expects a Corpus or a list of token lists"),
    ([[1, 2]], {}, ValueError, "fit() expects a Corpus or a list of token lists"),
    ([], {}, ValueError, "corpus has no words"),
    ([[], []], {}, ValueError, "corpus has no words"),
    (DOCS, dict(progress=3), TypeError, "progress must be callable"),
    (DOCS, dict(iters=None), TypeError, "argument 'iters'"),
    (DOCS, dict(verbose=1), TypeError, "argument 'verbose'"),
])
def test_fit_errors_leave_the_model_as_it_was(model, data, kwargs, error, message):
    before = model.doc_topic
    with pytest.raises(error, match=re.escape(message)):
        model.fit(data, **{"progress": False, **kwargs})
    np.testing.assert_array_equal(model.doc_topic, before)


def test_a_huge_beta_or_cap_is_refused():
    with pytest.raises(ValueError, match=re.escape("beta=1" + "0" * 308 + " is too large: V*beta overflows to "
                                                   "infinity (V=3)")):
        GSDMM(3, beta=1e308).fit([["a", "b", "c"]] * 4, progress=False)
    with pytest.raises(ValueError, match="num_topics is too large to allocate"):
        GSDMM(2**62).fit(DOCS, progress=False)


def test_report_interval_is_a_deprecated_alias():
    with pytest.warns(DeprecationWarning, match=re.escape(
            "GSDMM.fit(report_interval=) is deprecated; use progress_interval= instead")) as caught:
        m = fit_small(iters=30, report_interval=5)
    assert caught[0].filename == __file__  # stack level 2: the caller of fit
    assert [s for s, _ in m.fit_history] == [5, 10, 15, 20, 25, 30]
    with pytest.warns(DeprecationWarning):
        m = fit_small(iters=30, report_interval=5, progress_interval=7)
    assert [s for s, _ in m.fit_history] == [7, 14, 21, 28, 30]
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning):
            m.fit(DOCS, report_interval=0, progress=False)
    assert [s for s, _ in m.fit_history] == [7, 14, 21, 28, 30]


def test_progress_and_verbose(capfd):
    calls = []
    m = fit_small(iters=4, progress=lambda i, n, d: calls.append((i, n, d)), progress_interval=2, verbose=True)
    assert [(i, n, list(d)) for i, n, d in calls] == [(2, 4, ["clusters", "ll"]), (4, 4, ["clusters", "ll"])]
    assert all(isinstance(d["clusters"], int) and isinstance(d["ll"], float) for _, _, d in calls)
    assert calls[-1][2] == {"clusters": m.num_topics, "ll": m.fit_history[-1][1]}
    lines = capfd.readouterr().err.splitlines()
    assert len(lines) == 2
    assert re.fullmatch(r"\[GSDMM\] sweep 2/4  \d+ clusters  ll=-\d+\.\d{4}  \(\d+\.\ds\)", lines[0]), lines[0]

    def failing(i, n, d):
        raise ValueError("ignored")
    assert fit_small(progress=failing).num_topics >= 1

    GSDMM(2).fit(merova.Corpus.from_documents([["a"], ["b"]]), iters=1, verbose=True, progress=False)
    assert "ll=-" in capfd.readouterr().err


# ---- post-fit warnings ----------------------------------------------------------------------

def warnings_of(docs, k, **kwargs):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        GSDMM(k, **kwargs).fit(docs, iters=5, progress=False)
    return [str(w.message)[:22] for w in caught if w.category is UserWarning]


def test_post_fit_warnings_at_their_boundaries():
    fifty = [[f"a{i % 5}" for i in range(50)], [f"b{i % 5}" for i in range(50)]] * 10
    assert warnings_of(fifty, 20) == []
    longer = [[f"a{i % 5}" for i in range(50)], [f"b{i % 5}" for i in range(51)]] * 10
    assert warnings_of(longer, 20) == ["GSDMM documents averag"]
    # Two separable groups and a cap of 2: the cap is filled.
    assert warnings_of([["a", "b"], ["c", "d"]] * 10, 2) == ["GSDMM used 2 of 2 clus"]
    # Six documents with nothing in common under a cap of 20: six clusters of one document.
    unique = [[f"u{d}_{i}" for i in range(4)] for d in range(6)]
    assert warnings_of(unique, 20, beta=0.01) == ["GSDMM fragmented into "]
    # A filter that turns them into errors does not stop the fit.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        m = GSDMM(2).fit([["a", "b"], ["c", "d"]] * 10, iters=5, progress=False)
    assert m.num_topics == 2


# ---- read surface ---------------------------------------------------------------------------

def test_topic_names_top_words_and_coherence():
    m = fit_small()
    k = m.num_topics
    m.topic_names = [f"c{j}" for j in range(k)]
    assert m.topic_names == [f"c{j}" for j in range(k)]
    with pytest.raises(ValueError, match=re.escape(f"topic_names must have length {k} (got 1)")):
        m.topic_names = ["x"]
    with pytest.raises(TypeError, match="argument 'names'"):
        m.topic_names = "abc"
    words = m.top_words(3)
    assert len(words) == k and all(len(w) == 3 for w in words)
    pairs = m.top_words(3, topic=k - 1, weights=True)
    assert [w for w, _ in pairs] == words[k - 1]
    assert pairs[0][1] == m.topic_word[k - 1, m.vocabulary.index(pairs[0][0])]
    with pytest.raises(ValueError, match="^topic out of range$"):
        m.top_words(topic=k)
    c = m.coherence(5)
    assert c.shape == (k,) and np.all(c <= 0)
    a = m.topic_word
    a[:] = 0
    assert m.topic_word.sum() > 0  # copies


def test_another_class_is_refused():
    lda = merova.LDA(2)
    with pytest.raises(TypeError, match=r"^'LDA' object cannot be converted to 'GSDMM'$"):
        GSDMM.top_words(lda)
    with pytest.raises(TypeError, match=r"^'LDA' object cannot be converted to 'GSDMM'$"):
        GSDMM.num_topics.fget(lda)


# ---- transform ------------------------------------------------------------------------------

def test_transform(model):
    k = model.num_topics
    theta = model.transform(DOCS)
    assert theta.shape == (len(DOCS), k)
    np.testing.assert_allclose(theta, model.doc_topic, rtol=1e-12, atol=1e-300)
    np.testing.assert_array_equal(theta, model.transform(DOCS))
    assert model.transform([]).shape == (0, k)
    # Only unknown tokens, or none: the cluster-size prior over the clusters in use.
    sizes = np.bincount(model.doc_cluster, minlength=k) + 0.1
    np.testing.assert_allclose(model.transform([["nope", "NOPE"], []]), np.tile(sizes / sizes.sum(), (2, 1)))
    word = model.vocabulary[0]
    assert np.array_equal(model.transform([[word.upper()]]), model.transform([[]]))  # exact lookup
    assert not np.array_equal(model.transform([[word, word]]), model.transform([[word]]))
    # A Corpus with its own word order gives the rows of the same token lists.
    docs = [list(reversed(d)) for d in DOCS[:5]] + [["nope"] + DOCS[5]]
    corpus = merova.Corpus.from_documents(docs)
    assert corpus.vocabulary != model.vocabulary
    np.testing.assert_array_equal(model.transform(corpus), model.transform(docs))
    for bad in ("text", ["a", "b"], [[1]], None):
        with pytest.raises(ValueError, match=re.escape("transform() expects a Corpus or a list of token lists")):
            model.transform(bad)


# ---- interrupts and borrows -----------------------------------------------------------------

def test_an_interrupt_from_the_reporter_stores_nothing(model):
    docs = mixture_docs(num_docs=50, seed=4)[0]
    assert_interrupt_keeps(model, lambda **kw: model.fit(docs, iters=100, progress_interval=1, **kw), at=3)


def test_sigint_stops_a_fit_without_a_reporter(ctrl_c):
    docs, _ = mixture_docs(num_docs=300, seed=2)

    def fit(m, iters):
        m.fit(docs, iters=iters, progress=False)

    m = GSDMM(20)
    ctrl_c(fit, m, lambda: GSDMM(20))
    assert "fitted=false" in repr(m)
    fit(m, 3)
    before = state_of(m)
    ctrl_c(fit, m, lambda: GSDMM(20))
    assert state_of(m) == before


# ---- model files ----------------------------------------------------------------------------

def model_offset(data, m):
    """Offset of the retained counts' tag byte: the last field, starting with K, V, alpha, beta."""
    return data.rindex(b"\x01" + struct.pack("<QQdd", m.max_topics, len(m.vocabulary), 0.1, 0.1))


def test_save_load_round_trip(tmp_path, model):
    model.topic_names = [f"t{j}" for j in range(model.num_topics)]
    path = tmp_path / "m.merova"
    back, data = assert_round_trip(model, path)
    assert data[:8] == b"MEROVA\x01\x0c" and data[40] == 1
    np.testing.assert_array_equal(back.transform(DOCS[:4]), model.transform(DOCS[:4]))
    # Files without the retained counts load; only transform needs them.
    path.write_bytes(data[:model_offset(data, model)] + b"\x00")
    old = GSDMM.load(str(path))
    assert differing(surface_of(model), surface_of(old)) == []
    with pytest.raises(RuntimeError, match=re.escape(
            "this GSDMM was loaded from a pre-transform save (no retained Gibbs state); refit to enable transform()")):
        old.transform(DOCS)
    old.fit(DOCS, iters=2, progress=False)
    assert old.transform(DOCS[:1]).shape == (1, old.num_topics)


def test_save_and_load_errors(tmp_path, model):
    path = tmp_path / "m.merova"
    for call in (lambda: model.save(path), lambda: GSDMM.load(path)):
        with pytest.raises(TypeError, match="argument 'path'"):
            call()
    with pytest.raises(OSError):
        GSDMM.load(str(tmp_path / "missing"))
    model.save(str(path))
    data = path.read_bytes()
    lda_path = tmp_path / "lda.merova"
    merova.LDA(2).fit(DOCS[:10], iters=2, num_samples=1, progress=False).save(str(lda_path))
    cases = [
        (data[:7], "not a merova model file (unrecognized header"),
        (data[:6] + b"\x02\x0c" + data[8:], "unsupported save-format version 2 (this build supports version 1)"),
        (lda_path.read_bytes(), "file was saved by model LDA but you are trying to load it as GSDMM"),
        (data[:7] + b"\x1c" + data[8:], "file was saved by model unknown but you are trying to load it as GSDMM"),
        (data[:8], "not a valid merova model file: io error: unexpected end of file"),
        (data[:40] + b"\x02" + data[41:], "not a valid merova model file"),
        (data[:8] + (1).to_bytes(8, "little") + data[16:], "not a valid merova model file: max_topics is 1"),
        (data[:16] + bytes(8) + data[24:], "not a valid merova model file: alpha 0 is not a positive finite number"),
    ]
    for bad, message in cases:
        path.write_bytes(bad)
        with pytest.raises(ValueError, match=re.escape(message)):
            GSDMM.load(str(path))
    # A cut anywhere in the body.
    for cut in range(8, len(data), max(1, len(data) // 97)):
        path.write_bytes(data[:cut])
        with pytest.raises(ValueError, match="^not a valid merova model file: "):
            GSDMM.load(str(path))


def test_swapped_counts_header_is_refused(tmp_path, model):
    path = tmp_path / "m.merova"
    model.save(str(path))
    data = path.read_bytes()
    i = model_offset(data, model) + 1
    k, v = data[i:i + 8], data[i + 8:i + 16]
    path.write_bytes(data[:i] + v + k + data[i + 16:])
    with pytest.raises(ValueError, match="^not a valid merova model file: "):
        GSDMM.load(str(path))


def test_unfitted_flag_and_empty_names(tmp_path, model):
    path = tmp_path / "m.merova"
    model.save(str(path))
    data = bytearray(path.read_bytes())
    data[40] = 0
    path.write_bytes(bytes(data))
    m = GSDMM.load(str(path))
    assert "fitted=false" in repr(m) and m.max_topics == model.max_topics
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.save(str(tmp_path / "x"))
    m.fit(DOCS, iters=2, progress=False)
    assert "fitted=true" in repr(m)

    model.topic_names = [f"n{j}" for j in range(model.num_topics)]
    model.save(str(path))
    data = path.read_bytes()
    names = model.num_topics.to_bytes(8, "little") + b"".join(
        len(n).to_bytes(8, "little") + n.encode() for n in model.topic_names)
    i = data.index(names)
    path.write_bytes(data[:i] + bytes(8) + data[i + len(names):])
    assert GSDMM.load(str(path)).topic_names == [f"topic_{j}" for j in range(model.num_topics)]


def test_corrupted_files_never_crash(tmp_path):
    m = GSDMM(4).fit(DOCS[:20], iters=3, progress=False)
    path = tmp_path / "m.merova"
    m.save(str(path))
    probes = (lambda x: x.transform(DOCS[:3]), lambda x: x.top_words(3), lambda x: x.coherence(3),
              lambda x: x.doc_topic, lambda x: x.cluster_count_history, lambda x: x.save(str(tmp_path / "c")))
    loaded = load_damaged_copies(GSDMM, path.read_bytes(), path, probes, ("not fitted", "pre-transform"))
    assert 0 < loaded < 300


# ---- recovery -------------------------------------------------------------------------------

def test_recovers_a_planted_eight_cluster_mixture():
    docs, labels = mixture_docs(num_clusters=8, num_docs=800, vocab=300, seed=3)
    m = GSDMM(40, alpha=0.1, beta=0.1, seed=1).fit(docs, iters=30, progress=False)
    assert m.num_topics == 8
    assert adjusted_rand_index(m.doc_cluster, labels) >= 0.9
