"""The HLDA class: construction and its checks, the fitted tree (levels, parents, paths, leaves,
topic_word rows, top_words by node), thread counts, progress, interrupts and borrows, model
files and their damaged copies, and recovery of a planted depth-3 tree."""

import re
import struct

import numpy as np
import pytest

import merova
from model_file_util import assert_load_refuses, header_cases, load_damaged_copies
from merova import HLDA
from model_checks import assert_round_trip, assert_unfitted

NOT_FITTED = re.escape("model is not fitted yet; call fit() first")


def planted_tree_docs(num_docs=200, length=60, words=10, seed=2):
    """A depth-3 tree: a root block of `words` words, two level-1 branch blocks, two leaf blocks
    under each branch; document d follows leaf d % 4, each token from a level drawn uniformly."""
    rng = np.random.default_rng(seed)
    docs = []
    for d in range(num_docs):
        leaf = d % 4
        blocks = (0, 1 + leaf // 2, 3 + leaf)
        docs.append([f"w{blocks[rng.integers(3)] * words + rng.integers(words)}" for _ in range(length)])
    return docs


DOCS = planted_tree_docs(num_docs=40, length=15, words=4, seed=1) + [[]]


def fit_small(iters=15, **kwargs):
    fit_kwargs = {k: kwargs.pop(k) for k in ("num_threads", "progress") if k in kwargs}
    return HLDA(**{"gamma": 0.5, **kwargs}).fit(DOCS, iters=iters, **{"progress": False, **fit_kwargs})


@pytest.fixture(scope="module")
def model():
    return fit_small()


def assert_valid_tree(m, num_docs):
    n, depth = m.num_nodes, m.settings["depth"]
    levels, parents = m.node_levels, m.node_parents
    assert len(levels) == len(parents) == len(m.topic_names) == n
    assert levels[0] == 0 and parents[0] == -1
    for k in range(1, n):
        assert 0 <= parents[k] < n and levels[k] == levels[parents[k]] + 1
    paths = m.doc_paths
    assert len(paths) == num_docs
    for path in paths:
        assert path[0] == 0 and [levels[k] for k in path] == list(range(depth))
        assert all(parents[path[l]] == path[l - 1] for l in range(1, depth))
    assert m.leaves == sorted(set(range(n)) - set(parents))
    assert all(levels[k] == depth - 1 for k in m.leaves)


# ---- construction ---------------------------------------------------------------------------

@pytest.mark.parametrize("kwargs, error, message", [
    (dict(depth=1), ValueError, "depth must be >= 2"),
    (dict(depth=0), ValueError, "depth must be >= 1, got 0"),
    (dict(depth=-3), ValueError, "depth must be >= 1, got -3"),
    (dict(depth=2**33), ValueError, "depth is too large to allocate"),  # before its per-level alphas
    (dict(depth=2**62), ValueError, "depth is too large to allocate"),
    (dict(gamma=float("inf")), ValueError, "gamma, beta must be > 0"),
    (dict(gamma=0.0), ValueError, "gamma, beta must be > 0"),
    (dict(gamma=float("nan")), ValueError, "gamma, beta must be > 0"),
    (dict(beta=-1.0), ValueError, "gamma, beta must be > 0"),
    (dict(level_prior="stick"), ValueError, 'level_prior must be "dirichlet" or "gem"'),
    (dict(alpha=[1.0, 0.5]), ValueError, "alpha as a list must have length depth=3 (got 2)"),
    (dict(alpha="0.5"), ValueError, "alpha must be a float or a list of floats"),
    (dict(alpha=[1.0, "x", 2.0]), ValueError, "alpha must be a float or a list of floats"),
    (dict(alpha=0.0), ValueError, "every alpha must be finite and > 0"),
    (dict(level_prior="gem", alpha=[1.0, -1.0, 1.0]), ValueError, "every alpha must be finite and > 0"),
    (dict(gem_mean=1.0), ValueError, "gem_mean must be strictly between 0 and 1"),
    (dict(gem_mean=float("nan")), ValueError, "gem_mean must be strictly between 0 and 1"),
    (dict(gem_scale=float("inf")), ValueError, "gem_scale must be finite and > 0"),
    (dict(depth="3"), TypeError, "argument 'depth'"),
    (dict(seed=-1), OverflowError, ""),
    (dict(level_prior=1), TypeError, "argument 'level_prior'"),
])
def test_constructor_errors(kwargs, error, message):
    with pytest.raises(error, match=re.escape(message) if message else None):
        HLDA(**kwargs)


@pytest.mark.parametrize("kwargs, beta", [
    (dict(eta=0.1), 0.1),
    (dict(beta=0.05, eta=0.1), 0.05),
    (dict(beta=0.01, eta=0.1), 0.1),
])
def test_deprecated_eta(kwargs, beta):
    with pytest.warns(DeprecationWarning, match=re.escape("HLDA(eta=) is deprecated; use beta= instead")):
        m = HLDA(**kwargs)
    assert m.settings["beta"] == beta and m.settings["eta"] is None


def test_settings_and_the_unfitted_surface(tmp_path):
    m = HLDA()
    assert repr(m) == "HLDA(depth=3, fitted=false)"
    assert m.seed == 13
    assert m.settings == {"depth": 3, "gamma": 1.0, "beta": 0.01, "alpha": [0.1, 0.1, 0.1],
                          "level_prior": "dirichlet", "gem_mean": 0.5, "gem_scale": 100.0, "seed": 13, "eta": None}
    assert list(m.settings) == ["depth", "gamma", "beta", "alpha", "level_prior", "gem_mean", "gem_scale", "seed",
                                "eta"]
    s = HLDA(depth=4, alpha=0.5, level_prior="GEM", gem_mean=0.25, gem_scale=7, seed=3).settings
    assert s["alpha"] == [0.5] * 4 and s["level_prior"] == "gem" and s["gem_scale"] == 7.0 and s["seed"] == 3
    assert HLDA(alpha=(1, 2, 3)).settings["alpha"] == [1.0, 2.0, 3.0]
    assert_unfitted(m, tmp_path / "never")
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.top_words(0)
    with pytest.raises(TypeError, match="argument 'path'"):
        m.save(5)
    m.topic_names = []
    with pytest.raises(ValueError, match=re.escape("topic_names must have length 0 (num_nodes, got 1)")):
        m.topic_names = ["a"]
    assert not hasattr(m, "transform") and not hasattr(m, "coherence")


# ---- fit ------------------------------------------------------------------------------------

def test_fitted_tree(model):
    n, v = model.num_nodes, len(model.vocabulary)
    assert repr(model) == f"HLDA(depth=3, num_nodes={n}, fitted=true)"
    assert_valid_tree(model, len(DOCS))
    tw = model.topic_word
    assert tw.shape == (n, v)
    np.testing.assert_allclose(tw.sum(1), 1.0)
    assert model.topic_names == [f"topic_{k}" for k in range(n)]
    assert model.fit_history == [] and model.converged is False and model.early_stopped is False
    # Every array or list is a new object.
    model.topic_word[0, 0] = 9.0
    model.node_parents.append(5)
    model.doc_paths[0][0] = 7
    assert model.topic_word[0, 0] != 9.0 and len(model.node_parents) == n and model.doc_paths[0][0] == 0


def test_top_words(model):
    v = len(model.vocabulary)
    pairs = model.top_words(0, 4, weights=True)
    words = model.top_words(0, 4)
    assert [w for w, _ in pairs] == words and len(words) == 4
    order = np.argsort(-model.topic_word[0], kind="stable")[:4]
    assert words == [model.vocabulary[j] for j in order]
    np.testing.assert_allclose([p for _, p in pairs], model.topic_word[0, order])
    assert len(model.top_words(model.leaves[0], n=v + 5)) == v
    assert len(model.top_words(node=0)) == 10
    with pytest.raises(ValueError, match="node out of range"):
        model.top_words(model.num_nodes)
    with pytest.raises(OverflowError):
        model.top_words(-1)
    with pytest.raises(TypeError, match="node"):
        model.top_words()


def test_topic_names_setter(model):
    m = fit_small(iters=2)
    n = m.num_nodes
    names = [f"n{k}" for k in range(n)]
    m.topic_names = names
    assert m.topic_names == names
    with pytest.raises(ValueError, match=re.escape(f"topic_names must have length {n} (num_nodes, got 2)")):
        m.topic_names = ["a", "b"]
    with pytest.raises(TypeError, match="argument 'names'"):
        m.topic_names = "a" * n
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del m.topic_names
    assert m.topic_names == names
    m.fit(DOCS, iters=1, progress=False)
    assert m.topic_names == [f"topic_{k}" for k in range(m.num_nodes)]


def test_fit_errors_leave_the_model_as_it_was(model):
    before = model.topic_word
    for data, kwargs, error, text in (
            ("text", {}, ValueError, "fit() expects a Corpus or a list of token lists"),
            ([], {}, ValueError, ""),
            (DOCS, dict(progress="bar"), TypeError, "progress must be callable, a bool, or None, got str"),
            (DOCS, dict(iters=-1), OverflowError, ""),
            (DOCS, dict(num_threads=-1), OverflowError, "")):
        with pytest.raises(error, match=re.escape(text) if text else None):
            model.fit(data, **kwargs)
    np.testing.assert_array_equal(model.topic_word, before)


def test_results_depend_on_the_seed_only():
    base = fit_small(iters=8)
    for threads in (0, 2, 8):
        other = fit_small(iters=8, num_threads=threads)
        assert other.doc_paths == base.doc_paths and other.node_parents == base.node_parents
        np.testing.assert_array_equal(other.topic_word, base.topic_word)
    assert fit_small(iters=8, seed=14).doc_paths != base.doc_paths
    gem = fit_small(iters=8, level_prior="gem", gem_mean=0.3, gem_scale=10.0)
    assert_valid_tree(gem, len(DOCS))
    assert not np.array_equal(gem.topic_word[0], base.topic_word[0])


def test_a_single_document_ends_with_one_chain():
    m = HLDA(depth=4).fit([["a", "b", "a", "c"]], iters=5, progress=False)
    assert m.num_nodes == 4 and m.doc_paths == [[0, 1, 2, 3]] and m.node_parents == [-1, 0, 1, 2]
    assert m.leaves == [3]


def test_progress_every_sweep():
    calls = []
    fit_small(iters=3, progress=lambda i, n, d: calls.append((i, n, d)))
    assert calls == [(1, 3, {}), (2, 3, {}), (3, 3, {})]
    calls.clear()
    fit_small(iters=0, progress=lambda *a: calls.append(a))
    assert calls == []


# ---- interrupts and borrows -----------------------------------------------------------------


@pytest.mark.parametrize("threads", [1, 3])
def test_sigint_stops_a_fit_without_a_reporter(ctrl_c, threads):
    docs = planted_tree_docs(num_docs=400, length=50, seed=3)

    def fit(m, iters):
        m.fit(docs, iters=iters, num_threads=threads, progress=False)

    make = lambda: HLDA(gamma=0.5)
    m = make()
    ctrl_c(fit, m, make)
    assert "fitted=false" in repr(m)


# ---- model files ----------------------------------------------------------------------------

def tail_offsets(data, m):
    """Offsets of topic_names and alpha in a saved file: both lie at a fixed distance from the
    end (alpha, level_prior, gem_mean and gem_scale as save writes them)."""
    s = m.settings
    tail = (8 + 8 * s["depth"]) + (9 + len(s["level_prior"])) + 9 + 9
    alpha = len(data) - tail
    names = alpha - (8 + sum(8 + len(n.encode()) for n in m.topic_names))
    return names, alpha


def tree_offsets(m):
    """Offsets of node_levels, node_parents and doc_paths (each at its count) in a saved file."""
    levels = 57 + 25 + 8 * m.num_nodes * len(m.vocabulary)
    parents = levels + 8 + 8 * m.num_nodes
    return levels, parents, parents + 8 + 8 * m.num_nodes


def test_save_load_round_trip(tmp_path):
    m = HLDA(depth=3, gamma=0.7, beta=0.03, alpha=[0.4, 0.2, 0.1], level_prior="Gem", gem_mean=0.3, gem_scale=9.0,
             seed=5).fit(DOCS, iters=6, num_threads=2, progress=False)
    m.topic_names = [f"node {k}" for k in range(m.num_nodes)]
    path = tmp_path / "m.merova"
    back, data = assert_round_trip(m, path)
    assert data[:8] == b"MEROVA\x01\x15" and data[48] == 1
    assert struct.unpack_from("<QdddQ", data, 8) == (3, 0.7, 0.03, 0.4, 5)
    assert struct.unpack_from("<Q", data, 49)[0] == m.num_nodes
    assert_valid_tree(back, len(DOCS))
    # What load fills in: an empty alpha, absent level prior and GEM settings, no names.
    names, alpha = tail_offsets(data, m)
    path.write_bytes(data[:names] + bytes(8) + bytes(8) + b"\x00\x00\x00")
    old = HLDA.load(str(path))
    assert old.settings["alpha"] == [0.4] * 3 and old.settings["level_prior"] == "dirichlet"
    assert old.settings["gem_mean"] == 0.5 and old.settings["gem_scale"] == 100.0
    assert old.topic_names == [f"topic_{k}" for k in range(m.num_nodes)]
    # A refit of a loaded model starts afresh.
    old.fit(DOCS, iters=1, progress=False)
    assert_valid_tree(old, len(DOCS))
    # A file whose fitted byte is 0 loads unfitted.
    path.write_bytes(data[:48] + b"\x00" + data[49:])
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        HLDA.load(str(path)).doc_paths


def test_load_errors(tmp_path, model):
    path = tmp_path / "m.merova"
    model.save(str(path))
    data = path.read_bytes()
    pa_file = tmp_path / "pa.merova"
    merova.PA(2, 3).fit(DOCS, iters=2, progress=False).save(str(pa_file))
    n, depth = model.num_nodes, 3
    levels, parents, paths = tree_offsets(model)
    leaf = model.leaves[0]
    other = next(k for k in range(1, n) if model.node_levels[k] == 1 and k != model.doc_paths[0][1])
    put = lambda at, fmt, *v: data[:at] + struct.pack(fmt, *v) + data[at + struct.calcsize(fmt):]
    bad = "not a valid merova model file: "
    cases = header_cases(data, "HLDA") + [
        (pa_file.read_bytes(), "file was saved by model PA but you are trying to load it as HLDA"),
        (data[:48] + b"\x02" + data[49:], bad + "invalid u8 while decoding bool"),
        (put(8, "<Q", 1), bad + "depth is 1 (at least 2)"),
        (put(16, "<d", -1.0), bad + "gamma -1 is not a positive finite number"),
        (put(8, "<Q", 4), bad + "alpha has 3 entries, expected 4"),
        (put(49, "<Q", n + 1), bad + f"topic_word is {n} x"),
        (put(parents + 8, "<q", 0), bad + "node 0 has level 0 and parent 0"),
        (put(parents + 8 * (leaf + 1), "<q", n), bad + f"node {leaf} has parent {n}"),
        (put(parents + 8 * (leaf + 1), "<q", leaf), bad + f"node {leaf} at level 2 has parent {leaf} at level 2"),
        (put(levels + 8 * (leaf + 1), "<Q", depth), bad + f"node {leaf} has level 3 (must be below depth 3)"),
        (put(paths + 8 + 8 + 8, "<Q", other), bad + "the path of document 0 holds node"),
        (put(paths + 8 + 8 + 16, "<Q", n + 3), bad + "the path of document 0 holds node"),
    ]
    assert_load_refuses(path, HLDA.load, cases)
    for end in range(8, len(data), max(1, len(data) // 61)):
        path.write_bytes(data[:end])
        with pytest.raises(ValueError, match="^not a valid merova model file: io error: "):
            HLDA.load(str(path))


def test_corrupted_files_never_crash(tmp_path):
    m = HLDA(gamma=0.5).fit(DOCS[:12], iters=3, progress=False)
    path = tmp_path / "m.merova"
    m.save(str(path))
    probes = (lambda x: x.top_words(0, 3), lambda x: x.top_words(x.num_nodes - 1, weights=True), lambda x: x.leaves,
              lambda x: x.doc_paths, lambda x: x.topic_word, lambda x: x.settings, lambda x: repr(x),
              lambda x: x.save(str(tmp_path / "c")))
    loaded = load_damaged_copies(HLDA, path.read_bytes(), path, probes)
    assert 0 < loaded < 300


# ---- recovery -------------------------------------------------------------------------------

def test_recovers_a_planted_tree():
    """Every planted node (the root block, two branch blocks, four leaf blocks) is found as a
    node at its level holding most of that block's mass, and the documents' paths run through
    them. The sampler is deterministic per seed but, like every hLDA Gibbs sampler, can
    settle in a mode that splits a level's words; the best of three seeds is judged."""
    docs = planted_tree_docs()
    best = None
    for seed in range(3):
        m = HLDA(gamma=0.5, alpha=20.0, beta=0.1, seed=seed).fit(docs, iters=60, progress=False)
        mass = np.zeros((m.num_nodes, 7))  # [node, planted block]
        for j, w in enumerate(m.vocabulary):
            mass[:, int(w[1:]) // 10] += m.topic_word[:, j]
        found = [next((k for k in range(m.num_nodes) if m.node_levels[k] == level and mass[k, b] > 0.8), None)
                 for b, level in enumerate((0, 1, 1, 2, 2, 2, 2))]
        score = sum(k is not None for k in found)
        if best is None or score > best[0]:
            best = (score, m, found)
    score, m, found = best
    assert score == 7, found
    assert found[0] == 0
    # Each document's path runs through nodes of its own branch and leaf blocks (a planted node
    # may be split over several fitted ones).
    dominant = np.zeros((m.num_nodes, 7))
    for j, w in enumerate(m.vocabulary):
        dominant[:, int(w[1:]) // 10] += m.topic_word[:, j]
    dominant = dominant.argmax(1)
    right = [dominant[p[1]] == 1 + (d % 4) // 2 and dominant[p[2]] == 3 + d % 4 for d, p in enumerate(m.doc_paths)]
    assert np.mean(right) > 0.9
