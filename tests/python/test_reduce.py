"""The reduction functions: `project` (check order, warnings, shapes, the three methods and the
t-SNE paths) and `_hdbscan_labels_debug` (defaults, min_samples, non-finite rows)."""

import time
import warnings

import numpy as np
import pytest

import merova
from signal_util import STOP_SHARE, stop_seconds

UMAP_WARNING = ("method='umap' preserves local neighborhoods but distorts global geometry (between-cluster "
                "distances and cluster sizes are not meaningful). Use method='pca' for a distance-faithful "
                "projection.")
TSNE_WARNING = ("method='tsne' preserves local neighborhoods but distorts global geometry (between-cluster "
                "distances and cluster sizes are not meaningful) and is not reproducible across runs. Use "
                "method='pca' for a distance-faithful projection.")


def planted(clusters=3, per=30, dim=8, spread=8.0, seed=0):
    rng = np.random.default_rng(seed)
    centres = rng.normal(size=(clusters, dim)) * spread
    truth = np.tile(np.arange(clusters), per)
    return centres[truth] + rng.normal(size=(len(truth), dim)), truth


def ari(a, b):
    """Adjusted Rand index of two labelings."""
    a, b = np.asarray(a), np.asarray(b)
    _, ia = np.unique(a, return_inverse=True)
    _, ib = np.unique(b, return_inverse=True)
    table = np.zeros((ia.max() + 1, ib.max() + 1))
    np.add.at(table, (ia, ib), 1)
    pairs = lambda x: (x * (x - 1) / 2).sum()  # noqa: E731
    joint, ra, rb = pairs(table), pairs(table.sum(1)), pairs(table.sum(0))
    expected = ra * rb / pairs(np.array([len(a)]))
    return 1.0 if (ra + rb) / 2 == expected else (joint - expected) / ((ra + rb) / 2 - expected)


X, TRUTH = planted()


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((X,), {"method": "PCA"}, ValueError, "unknown method \"PCA\"; expected 'pca', 'umap', or 'tsne'"),
        ((X,), {"method": "pca", "metric": "manhattan"}, ValueError,
         "unknown metric \"manhattan\"; expected 'cosine' or 'euclidean'"),
        ((X,), {"spread": 0.0}, ValueError, None),
        ((X, 1.5), {}, TypeError, "argument 'n_components': 'float' object cannot be interpreted as an integer"),
        ((X, -1), {}, OverflowError, None),
        ((X,), {"method": 3}, TypeError, "argument 'method': 'int' object cannot be converted to 'PyString'"),
        # `data` converts last: a bad keyword is reported before bad data.
        (("not numbers",), {"seed": "x"}, TypeError, None),
        ((np.zeros((2, 2, 2)),), {}, ValueError, "data must be a 1-D or 2-D array; got a 3-D array"),
        (([[1.0, 2.0], [float("nan"), 0.0]],), {}, ValueError,
         "data contains non-finite values (NaN or inf) at row 1, col 0"),
        (([[1.0, np.inf]],), {"metric": "bad"}, ValueError,
         "data contains non-finite values (NaN or inf) at row 0, col 1"),
        ((X, 0), {}, ValueError, "n_components must be >= 1"),
        ((X,), {"method": "tsne", "perplexity": float("nan")}, ValueError, "perplexity must be a number, got NaN"),
        # Finite in double precision but infinite in the engine's single precision.
        ((X * 1e39,), {"method": "tsne"}, ValueError,
         "data holds a value beyond single precision at row 0, col 0; method='tsne' works in single precision, so "
         "rescale the data"),
        ((X, 2, "pca"), {}, TypeError, "project() takes 2 positional arguments but 3 were given"),
        ((), {"n_components": 2}, TypeError, "project() missing 1 required positional argument: 'data'"),
    ],
)
def test_project_errors(args, kwargs, error, message):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(error) as err:
            merova.project(*args, **kwargs)
    if message is not None:
        assert str(err.value) == message
    if kwargs.get("seed") == "x":
        assert str(err.value).startswith("argument 'seed': ")


def test_method_warnings_and_their_order():
    for method, text in [("umap", UMAP_WARNING), ("tsne", TSNE_WARNING)]:
        with pytest.warns(UserWarning) as record:
            merova.project(X[:20], 2, method=method, n_epochs=5)
        assert [str(r.message) for r in record] == [text]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        merova.project(X, 2)  # pca warns nothing
        with pytest.raises(UserWarning, match="method='umap'"):
            merova.project(X, 2, method="umap")
    # The warning comes before the n_components check.
    with pytest.warns(UserWarning):
        with pytest.raises(ValueError, match=r"^n_components must be >= 1$"):
            merova.project(X, 0, method="umap")


def test_shapes_and_the_pca_path():
    assert merova.project(np.arange(6.0), 2).shape == (6, 2)  # 1-D data is one column
    empty = merova.project(np.zeros((0, 4)), 3)
    assert empty.shape == (0, 3) and empty.dtype == np.float64
    wide = merova.project(X[:5, :3], 5)
    np.testing.assert_allclose(wide[:, :3], X[:5, :3] - X[:5, :3].mean(axis=0), atol=1e-12)
    assert (wide[:, 3:] == 0).all()
    a = merova.project(X, 2, seed=4)
    np.testing.assert_array_equal(a, merova.project(X.tolist(), 2, seed=4))
    # The scores are the projections on the leading axes (signs are free).
    u, s, vt = np.linalg.svd(X - X.mean(axis=0), full_matrices=False)
    np.testing.assert_allclose(np.abs(a), np.abs(u[:, :2] * s[:2]), rtol=1e-6, atol=1e-8)


def test_umap_is_fixed_by_its_seed():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        a = merova.project(X, 2, method="umap", seed=3, n_epochs=50)
        np.testing.assert_array_equal(a, merova.project(X, 2, method="umap", seed=3, n_epochs=50))
        assert not np.array_equal(a, merova.project(X, 2, method="umap", seed=4, n_epochs=50))


def test_tsne_paths():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        # Three rows: the PCA layout for the seed.
        np.testing.assert_array_equal(merova.project(X[:3], 2, method="tsne", seed=5), merova.project(X[:3], 2, seed=5))
        assert merova.project(X[:0], 2, method="tsne").shape == (0, 2)
        # 100 rows with perplexity 50 run at 33, 0.2 at 1; unseeded, so runs differ.
        data, truth = planted(4, 25, 10, 8.0, 2)
        a = merova.project(data, 2, method="tsne", perplexity=50.0)
        b = merova.project(data, 2, method="tsne", perplexity=50.0)
        assert a.shape == (100, 2) and np.isfinite(a).all() and not np.array_equal(a, b)
        assert np.isfinite(merova.project(data, 2, method="tsne", perplexity=0.2)).all()
        # The layout keeps neighbourhoods: nearly all of each row's 5 nearest rows share its cluster.
        # The seed does not fix the layout and about one in fifty splits or joins a cluster under
        # HDBSCAN, so the clustering is asked of the best of three layouts.
        gap = ((a[:, None, :] - a[None, :, :]) ** 2).sum(-1)
        np.fill_diagonal(gap, np.inf)
        assert (truth[np.argsort(gap, 1)[:, :5]] == truth[:, None]).mean() >= 0.9
        layouts = [a, b, merova.project(data, 2, method="tsne", perplexity=50.0, seed=1)]
        assert max(ari(merova._hdbscan_labels_debug(x, 10), truth) for x in layouts) >= 0.95
        # Components above 3 use the exact repulsion; any count has a layout.
        assert np.isfinite(merova.project(data[:12], 300, method="tsne")).all()


def test_hdbscan_labels_debug():
    labels = merova._hdbscan_labels_debug(X, 10)
    assert all(type(v) is int for v in labels)
    assert ari(labels, TRUTH) >= 0.95
    assert merova._hdbscan_labels_debug(X[:15]) == [-1] * 15
    assert merova._hdbscan_labels_debug([]) == []
    # min_samples 0 stands for min_cluster_size; both 0 end up as 2 and 1.
    assert labels == merova._hdbscan_labels_debug(X, 10, 10)
    assert merova._hdbscan_labels_debug(X, min_cluster_size=0, min_samples=0) == merova._hdbscan_labels_debug(X, 2, 1)
    with pytest.raises(ValueError, match=r"^data contains non-finite values \(NaN or inf\) at row 0, col 1$"):
        merova._hdbscan_labels_debug([[0.0, float("nan")]])
    with pytest.raises(ValueError, match="^could not convert the input to a float64 matrix"):
        merova._hdbscan_labels_debug([[0.0, 1.0], [1.0]] * 10, 2)
    with pytest.raises(OverflowError):
        merova._hdbscan_labels_debug(X, -1)
    with pytest.raises(TypeError, match="^argument 'min_samples': "):
        merova._hdbscan_labels_debug("x", 2, 1.0)


@pytest.mark.parametrize("dim, min_samples, exact", [(2, 1, True), (5, 1, True), (3, 10, False), (5, 15, False)])
def test_hdbscan_tree_search_agrees_with_the_dense_one(dim, min_samples, exact):
    # Points of up to 16 columns take the tree search; zero columns added past 16 force the
    # dense one without changing a single distance. With min_samples 1 the candidate edges'
    # weights differ and the labels are equal; otherwise ties may move a boundary point.
    rng = np.random.default_rng(dim)
    centres = rng.normal(size=(6, dim)) * 6.0
    x = np.vstack([centres[np.arange(1800) % 6] + rng.normal(size=(1800, dim)) * rng.uniform(0.3, 1.5),
                   rng.uniform(-15.0, 15.0, size=(300, dim))])
    fast = merova._hdbscan_labels_debug(x, 15, min_samples)
    dense = merova._hdbscan_labels_debug(np.hstack([x, np.zeros((len(x), 17 - dim))]), 15, min_samples)
    assert max(fast) == max(dense) >= 2
    if exact:
        assert fast == dense
    else:
        assert ari(fast, dense) >= 0.99


def test_docstrings_and_signatures():
    import inspect

    assert str(inspect.signature(merova.project)).startswith("(data, n_components=2, *, method='pca'")
    assert str(inspect.signature(merova._hdbscan_labels_debug)) == "(data, min_cluster_size=15, min_samples=0)"
    assert "not reproducible" in merova.project.__doc__
    assert "min_cluster_size" in merova._hdbscan_labels_debug.__doc__


def test_ctrl_c_stops_project_with_the_lock_released():
    # Ctrl-C ends a layout of 10^5 epochs within a share of one of 50, timed beside it.
    data = np.random.default_rng(0).normal(size=(3000, 20))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        started = time.monotonic()
        merova.project(data, 2, method="umap", n_epochs=50)
        fifty = time.monotonic() - started
        stop = stop_seconds(lambda: merova.project(data, 2, method="umap", n_epochs=100000), 0.3, thread=True)
    assert stop is not None and stop < STOP_SHARE * fifty


def test_ctrl_c_stops_hdbscan_with_the_lock_held():
    # The lock stays held, so the signal comes from another process. The dense search of 60000
    # rows does at least 12 times the work of 5000 rows (timed beside it; in fact about 144).
    data = np.random.default_rng(0).normal(size=(60000, 20))
    started = time.monotonic()
    merova._hdbscan_labels_debug(data[:5000], 5)
    whole = 12 * (time.monotonic() - started)
    stop = stop_seconds(lambda: merova._hdbscan_labels_debug(data, 5), 0.3)
    assert stop is not None and stop < STOP_SHARE * whole
