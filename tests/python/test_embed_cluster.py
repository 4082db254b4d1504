"""Top2Vec and BERTopic before any fit: keyword-only constructors with their conversion and
check order, the stored settings, `seed`, `__repr__` and the class glue; and the settings a
model file keeps, refused at load where the constructor would refuse them."""

import math
import struct

import pytest

import merova
from test_top2vec import blobs

TOP2VEC_SIGNATURE = ('(*, n_components=5, min_cluster_size=15, min_samples=None, reducer="umap", n_neighbors=15, '
                     'clusterer="hdbscan", num_clusters=None, resolution=1.0, knn_neighbors=15, diagnostics=True, '
                     'min_dist=0.0, spread=1.0, n_epochs=0, negative_sample_rate=5, repulsion_strength=1.0, '
                     'metric="cosine", seed=13)')
BERTOPIC_SIGNATURE = ('(*, n_components=5, min_cluster_size=15, min_samples=None, nr_topics=None, window=4, '
                      'stride=1, reducer="umap", n_neighbors=15, bm25=False, reduce_frequent=False, '
                      'weighting="c-tf-idf", min_similarity=0.0, clusterer="hdbscan", num_clusters=None, '
                      'resolution=1.0, knn_neighbors=15, diagnostics=True, min_dist=0.0, spread=1.0, n_epochs=0, '
                      'negative_sample_rate=5, repulsion_strength=1.0, metric="cosine", seed=13)')

SHARED_DEFAULTS = {
    "n_components": 5, "min_cluster_size": 15, "min_samples": 15, "reducer": "umap", "n_neighbors": 15,
    "clusterer": "hdbscan", "num_clusters": None, "resolution": 1.0, "knn_neighbors": 15, "diagnostics": True,
    "min_dist": 0.0, "spread": 1.0, "n_epochs": 0, "negative_sample_rate": 5, "repulsion_strength": 1.0,
    "metric": "cosine", "seed": 13,
}
BERTOPIC_ONLY = {"nr_topics": None, "window": 4, "stride": 1, "bm25": False, "reduce_frequent": False,
                 "weighting": "c-tf-idf", "min_similarity": 0.0}
BERTOPIC_KEYS = ["n_components", "min_cluster_size", "min_samples", "nr_topics", "window", "stride", "reducer",
                 "n_neighbors", "bm25", "reduce_frequent", "weighting", "min_similarity", "clusterer",
                 "num_clusters", "resolution", "knn_neighbors", "diagnostics", "min_dist", "spread", "n_epochs",
                 "negative_sample_rate", "repulsion_strength", "metric", "seed"]

BOTH = [merova.Top2Vec, merova.BERTopic]


def test_defaults_settings_and_repr():
    t = merova.Top2Vec()
    assert list(t.settings.items()) == list(SHARED_DEFAULTS.items())
    assert repr(t) == "Top2Vec(fitted=false, num_topics=0)" and t.seed == 13
    b = merova.BERTopic()
    assert list(b.settings) == BERTOPIC_KEYS
    assert b.settings == {**SHARED_DEFAULTS, **BERTOPIC_ONLY}
    assert repr(b) == "BERTopic(fitted=false, num_topics=0)"
    assert type(t.settings["resolution"]) is float and type(t.settings["seed"]) is int


def test_class_glue():
    for cls, signature in [(merova.Top2Vec, TOP2VEC_SIGNATURE), (merova.BERTopic, BERTOPIC_SIGNATURE)]:
        name = cls.__name__
        assert cls.__module__ == "merova"
        # The docstring's signature line becomes the class's text signature.
        assert cls.__text_signature__ == signature
        assert cls.__doc__.startswith(f"{name}: ")
        obj = cls()
        with pytest.raises(AttributeError):
            obj.settings = {}
        other = (set(BOTH) - {cls}).pop()()
        with pytest.raises(TypeError, match=rf"^'{type(other).__name__}' object cannot be converted to '{name}'$"):
            cls.settings.fget(other)
        with pytest.raises(TypeError, match=rf"^'{type(other).__name__}' object cannot be converted to '{name}'$"):
            cls.__repr__(other)


@pytest.mark.parametrize("cls", BOTH)
@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"min_cluster_size": 1}, ValueError, "min_cluster_size must be >= 2"),
        ({"min_cluster_size": 0}, ValueError, "min_cluster_size must be >= 2"),
        ({"min_cluster_size": -1}, OverflowError, None),
        ({"min_cluster_size": 1, "reducer": "tsne"}, ValueError, "min_cluster_size must be >= 2"),
        ({"reducer": "UMAP"}, ValueError, "unknown reducer \"UMAP\"; expected 'pca' or 'umap'"),
        ({"clusterer": "kmeans"}, ValueError, "clusterer=\"kmeans\" needs num_clusters (the number of clusters to form)"),
        ({"clusterer": "gmm", "num_clusters": 0}, ValueError, "num_clusters must be >= 1, got 0"),
        ({"clusterer": "agglomerative", "num_clusters": -2}, ValueError, "num_clusters must be >= 1, got -2"),
        ({"clusterer": "dbscan"}, ValueError,
         "unknown clusterer \"dbscan\"; expected 'hdbscan', 'louvain', 'leiden', 'kmeans', 'gmm', or 'agglomerative'"),
        ({"resolution": 0.0}, ValueError, "resolution must be a positive finite number, got 0"),
        ({"resolution": float("nan"), "knn_neighbors": 0}, ValueError, "resolution must be a positive finite number, got NaN"),
        ({"clusterer": "kmeans", "num_clusters": 3, "knn_neighbors": 0}, ValueError, "knn_neighbors must be >= 1"),
        ({"reducer": "pca", "metric": "manhattan"}, ValueError,
         "unknown metric \"manhattan\"; expected 'cosine' or 'euclidean'"),
        ({"diagnostics": 1}, TypeError, "argument 'diagnostics': 'int' object cannot be converted to 'PyBool'"),
        ({"n_components": 1.5}, TypeError, "argument 'n_components': 'float' object cannot be interpreted as an integer"),
        ({"reducer": None}, TypeError, "argument 'reducer': 'NoneType' object cannot be converted to 'PyString'"),
        # Keywords convert in order before any value check.
        ({"seed": "x", "min_cluster_size": 0}, TypeError, None),
        ({"seed": "x", "n_components": "y"}, TypeError, None),
        ({"x": 1}, TypeError, "{}.__new__() got an unexpected keyword argument 'x'"),
    ],
)
def test_constructor_errors(cls, kwargs, error, message):
    with pytest.raises(error) as err:
        cls(**kwargs)
    if message is not None:
        assert str(err.value) == message.replace("{}", cls.__name__)
    if "seed" in kwargs:
        expected = "n_components" if "n_components" in kwargs else "seed"
        assert str(err.value).startswith(f"argument '{expected}': ")


@pytest.mark.parametrize("cls", BOTH)
def test_stored_values(cls):
    assert cls(min_cluster_size=40).settings["min_samples"] == 40
    assert cls(min_cluster_size=40, min_samples=0).settings["min_samples"] == 0
    assert cls(clusterer="hdbscan", num_clusters=-2).settings["num_clusters"] is None
    assert cls(clusterer="leiden", num_clusters=7).settings["num_clusters"] is None
    assert cls(clusterer="gmm", num_clusters=3).settings["num_clusters"] == 3
    assert cls(resolution=5e-324).settings["resolution"] == 5e-324
    assert cls(reducer="pca", seed=2**64 - 1).seed == 2**64 - 1
    assert cls(diagnostics=False, min_dist=-0.0).settings["diagnostics"] is False
    with pytest.raises(TypeError, match=r"takes 0 positional arguments but 1 was given"):
        cls(5)


def test_bertopic_options():
    s = merova.BERTopic(window=0, stride=0, nr_topics=0, min_similarity=-1.0).settings
    assert (s["window"], s["stride"], s["nr_topics"], s["min_similarity"]) == (1, 1, 0, -1.0)
    assert merova.BERTopic(weighting="C-TF-IDF").settings["weighting"] == "c-tf-idf"
    assert merova.BERTopic(weighting="TFIDF_IDF").settings["weighting"] == "tfidf-idf"
    with pytest.raises(ValueError) as err:
        merova.BERTopic(weighting="BM25")
    assert str(err.value) == "weighting must be 'c-tf-idf' or 'tfidf-idf' (TFIDF\u00d7IDF_i), got \"bm25\""
    with pytest.raises(ValueError, match="^min_similarity must be finite$"):
        merova.BERTopic(min_similarity=math.nan, weighting="nonsense")
    # min_similarity is checked only after every UMAP check passed.
    with pytest.raises(ValueError, match="^unknown metric"):
        merova.BERTopic(min_similarity=math.inf, metric="l1")
    with pytest.raises(TypeError, match="^argument 'bm25': "):
        merova.BERTopic(bm25=0)


# Each damage of the settings a file keeps (as bytes replaced once) and the constructor's message
# for it; the file is one of n_components=0, min_cluster_size=3 and kmeans with 4 clusters.
SETTINGS_DAMAGE = [
    (struct.pack("<3Q", 15, 3, 3), struct.pack("<3Q", 15, 1, 3), "min_cluster_size must be >= 2"),
    (b"kmeans", b"kmeanz",
     "unknown clusterer \"kmeanz\"; expected 'hdbscan', 'louvain', 'leiden', 'kmeans', 'gmm', or 'agglomerative'"),
    (b"kmeans\x01" + struct.pack("<q", 4), b"kmeans\x01" + struct.pack("<q", 0), "num_clusters must be >= 1, got 0"),
    (b"T2VSETS1G" + bytes(7) + struct.pack("<d", 1.0), b"T2VSETS1G" + bytes(7) + struct.pack("<d", -2.0),
     "resolution must be a positive finite number, got -2"),
    (b"cosine", b"cosinx", "unknown metric \"cosinx\"; expected 'cosine' or 'euclidean'"),
]
BERTOPIC_DAMAGE = [
    (b"c-tf-idf", b"c-tf-iDX", "weighting must be 'c-tf-idf' or 'tfidf-idf' (TFIDF\u00d7IDF_i), got \"c-tf-idx\""),
    (b"c-tf-idf" + struct.pack("<d", 0.0), b"c-tf-idf" + struct.pack("<d", math.inf), "min_similarity must be finite"),
]


@pytest.mark.parametrize("cls, old, new, message",
                         [(cls, *case) for cls in BOTH for case in SETTINGS_DAMAGE]
                         + [(merova.BERTopic, *case) for case in BERTOPIC_DAMAGE])
def test_load_runs_the_constructor_checks(cls, old, new, message, tmp_path):
    docs, rows, _ = blobs([4, 3, 5, 2, 6])
    m = cls(n_components=0, min_cluster_size=3, clusterer="kmeans", num_clusters=4, diagnostics=False).fit(docs, rows)
    path = tmp_path / "model.mrv"
    m.save(str(path))
    data = path.read_bytes()
    assert old in data
    path.write_bytes(data.replace(old, new, 1))
    with pytest.raises(ValueError) as err:
        cls.load(str(path))
    assert str(err.value) == "not a valid merova model file: settings: " + message
    path.write_bytes(data)
    assert cls.load(str(path)).settings == m.settings
