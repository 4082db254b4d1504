"""Top2Vec after a fit: the fit's checks in order, topics found or not, the size ordering,
word alignment, memberships, both top-word views, coherence, the searches, merges, outlier
reassignment, the names setter, the model file (exact round trip, damaged copies) and the
recovery of planted topics from clustered embeddings."""

import warnings

import numpy as np
import pytest

import merova
from test_reduce import ari
from embed_cluster_util import planted_topics
from model_file_util import assert_load_refuses, corrupted_copies, header_cases, InPlaceFile
from model_checks import assert_round_trip

# ---- fixtures ----


def blobs(sizes, dim=4, spread=0.01, seed=0):
    """Documents in tight groups along separate axes: (token lists, embeddings, group of each)."""
    rng = np.random.default_rng(seed)
    docs, rows, group = [], [], []
    for g, n in enumerate(sizes):
        for _ in range(n):
            centre = np.zeros(dim)
            centre[g % dim] = 10.0 + 10.0 * (g // dim)
            rows.append(centre + rng.normal(size=dim) * spread)
            docs.append([f"g{g}", f"g{g}", "common", f"x{len(docs) % 3}"])
            group.append(g)
    return docs, np.array(rows), group


def agglomerative(k, **kw):
    return merova.Top2Vec(n_components=0, clusterer="agglomerative", num_clusters=k, **kw)


def word_rows(docs, rows, group):
    """Word embeddings: each group word at its group's mean, the shared words at the origin."""
    vocab = sorted({w for d in docs for w in d})
    out = []
    for w in vocab:
        if w.startswith("g"):
            g = int(w[1:])
            out.append(rows[[i for i, x in enumerate(group) if x == g]].mean(axis=0))
        else:
            out.append(np.full(rows.shape[1], 0.01 * len(out)))
    return vocab, np.array(out)


@pytest.fixture(scope="module")
def five():
    docs, rows, group = blobs([4, 3, 5, 2, 6])
    vocab, words = word_rows(docs, rows, group)
    m = agglomerative(5).fit(docs, rows, word_embeddings=words, vocabulary=vocab)
    return m, docs, rows, group, vocab, words


def no_cluster_model(**kw):
    docs, rows, _ = blobs([3, 3])
    m = merova.Top2Vec(n_components=0, min_cluster_size=20, **kw)
    with pytest.warns(UserWarning, match=r"found no clusters \(num_topics=0\)") as record:
        m.fit(docs, rows)
    assert len(record) == 1
    return m, docs, rows


# ---- fit ----


def test_fit_errors_in_step_order():
    docs, rows, _ = blobs([3, 3])
    m = merova.Top2Vec(n_components=0)
    cases = [
        (ValueError, "fit() expects a Corpus or a list of token lists", (5, rows), {}),
        (ValueError, "corpus has no words after tokenization", ([], rows), {}),
        (ValueError, "doc_embeddings has 5 rows but corpus has 6 documents", (docs, rows[:5]), {}),
        (ValueError, "doc_embeddings contains non-finite values (NaN or inf) at row 1, col 2",
         (docs, np.where(np.arange(24).reshape(6, 4) == 6, np.nan, rows)), {}),
        (ValueError, "word_embeddings requires `vocabulary` to align them", (docs, rows),
         {"word_embeddings": np.zeros((2, 4))}),
        (ValueError, "word_embeddings has 2 rows but vocabulary has 1 words", (docs, rows),
         {"word_embeddings": np.zeros((2, 4)), "vocabulary": ["a"]}),
        (ValueError, "word_embeddings contains non-finite values (NaN or inf) at row 0, col 0", (docs, rows),
         {"word_embeddings": [[np.inf, 0, 0, 0]], "vocabulary": ["a"]}),
        (ValueError, "word_embeddings has ragged rows; every word vector must have the same length", (docs, rows),
         {"word_embeddings": [[0.0] * 4, [0.0] * 3], "vocabulary": ["a", "b"]}),
        (ValueError, "word_embeddings dim (3) must equal doc_embeddings dim (4)", (docs, rows),
         {"word_embeddings": np.zeros((1, 3)), "vocabulary": ["a"]}),
        (TypeError, "argument 'vocabulary'", (docs, rows), {"vocabulary": "abc"}),
    ]
    for kind, message, args, kwargs in cases:
        with pytest.raises(kind, match=None) as e:
            m.fit(*args, **kwargs)
        assert message in str(e.value), (message, str(e.value))
        assert repr(m) == "Top2Vec(fitted=false, num_topics=0)"


def test_no_cluster_is_a_fitted_model_without_topics(tmp_path):
    m, docs, rows = no_cluster_model()
    assert m.num_topics == 0 and m.topic_names == [] and m.topic_sizes == []
    assert m.doc_topic.shape == (6, 0) and m.topic_word.shape == (0, 0) and m.topic_vectors.shape == (0, 0)
    with pytest.warns(UserWarning):
        assert m.fit_transform(docs, rows).shape == (6, 0)
    for call in (lambda: m.transform(None), lambda: m.transform(None, rows), lambda: m.top_words()):
        with pytest.raises(RuntimeError, match=r"model found no topics \(num_topics=0\)"):
            call()
    assert m.coherence(3).shape == (0,)
    for call in (lambda: m.search_documents_by_topic(0), lambda: m.hierarchical_topic_reduction(1)):
        with pytest.raises(ValueError):
            call()
    m.merge_topics([[0, 1]])
    assert m.num_topics == 0 and m.reduce_outliers() == 0
    m.save(str(tmp_path / "k0.mrv"))
    back = merova.Top2Vec.load(str(tmp_path / "k0.mrv"))
    assert back.num_topics == 0 and back.topic_names == [] and back.doc_topic.shape == (6, 0)


def test_sizes_renumber_largest_first():
    docs, rows, group = blobs([3, 5, 5])
    m = agglomerative(3).fit(docs, rows)
    assert m.topic_sizes == [5, 5, 3]
    labels = np.array(m.labels)
    for k in range(3):
        members = labels == k
        assert len(set(np.array(group)[members])) == 1
        assert np.allclose(m.topic_vectors[k], rows[members].mean(axis=0))
        assert np.argmax(m.doc_topic[members].mean(axis=0)) == k
        word = m.vocabulary[int(np.argmax(m.topic_word[k]))]
        assert word == f"g{group[int(np.flatnonzero(members)[0])]}"
    assert np.allclose(m.doc_topic.sum(axis=1), 1.0) and np.allclose(m.topic_word.sum(axis=1), 1.0)
    assert m.topic_names == ["topic_0", "topic_1", "topic_2"]


def test_alignment_last_row_and_exact_case():
    docs, rows, _ = blobs([3, 3])
    vocab = ["g0", "G1", "g0"]
    words = np.array([[1.0, 0, 0, 0], [0, 1.0, 0, 0], [0, 0, 1.0, 0]])
    m = agglomerative(2).fit(docs, rows, word_embeddings=words, vocabulary=vocab)
    # g0 takes the last row ((0, 0, 1, 0)); g1 matches nothing (case counts) and scores 0.
    pairs = dict(m.search_words_by_vector([0.0, 0.0, 1.0, 0.0], n=10))
    assert pairs["g0"] == pytest.approx(1.0) and pairs["g1"] == 0.0
    # a vocabulary without word embeddings is ignored
    plain = agglomerative(2).fit(docs, rows, vocabulary=vocab)
    with pytest.raises(RuntimeError, match="to search words"):
        plain.similar_words(["g0"])


def test_pca_points_have_unit_length():
    # Two groups on opposite sides, at lengths 1 .. 100: unscaled, k-means splits by length;
    # scaled to unit length, the 1-D points are exactly -1 and 1.
    rng = np.random.default_rng(3)
    scale = np.repeat(np.geomspace(1, 100, 10), 2)  # symmetric, so centring moves nothing
    sign = np.array([1, -1] * 10)
    rows = np.column_stack([sign * scale, rng.normal(size=(20, 2)) * 1e-3 * scale[:, None]])
    docs = [["a"] if s > 0 else ["b"] for s in sign]
    m = merova.Top2Vec(n_components=1, reducer="pca", clusterer="kmeans", num_clusters=2).fit(docs, rows)
    labels = np.array(m.labels)
    assert len(set(labels[sign > 0])) == 1 and len(set(labels[sign < 0])) == 1
    assert labels[0] != labels[1]


def test_warning_turned_into_error_keeps_previous_fit():
    docs, rows, group = blobs([3, 5, 5])
    m = merova.Top2Vec(n_components=0, min_cluster_size=3).fit(docs, rows)
    labels = m.labels
    m.topic_names = [f"n{k}" for k in range(m.num_topics)]
    small_docs, small_rows, _ = blobs([3, 3])
    t = merova.Top2Vec(n_components=0, min_cluster_size=20)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            t.fit(small_docs, small_rows)
        with pytest.raises(UserWarning):
            m.fit(small_docs[:2], small_rows[:2])  # no cluster now: the warning ends the refit
    assert repr(t) == "Top2Vec(fitted=false, num_topics=0)"
    with pytest.raises(ValueError):
        m.fit(docs, rows[:3])
    assert m.num_topics >= 1 and m.labels == labels and m.topic_names == [f"n{k}" for k in range(m.num_topics)]


# ---- reads ----


def test_transform_and_top_words_views(five):
    m, docs, rows, group, vocab, words = five
    out = m.transform(None, rows[:3])
    assert out.shape == (3, 5) and np.allclose(out.sum(axis=1), 1.0)
    assert np.allclose(m.transform(docs, np.zeros((1, 4))), 0.2)
    assert m.transform(None, rows[:2, :2]).shape == (2, 5)  # narrower rows: leading entries
    with pytest.raises(ValueError, match="^could not convert the input to a float64 matrix"):
        m.transform(None, [[1.0] * 4, [1.0] * 3])  # ragged rows are no matrix
    with pytest.raises(ValueError, match="Top2Vec.transform requires doc_embeddings"):
        m.transform(docs)
    centroid = m.top_words(1)
    ctfidf = m.top_words(1, representation="c-tf-idf")
    assert centroid == ctfidf and all(w[0].startswith("g") for w in centroid)
    for name in ("ctfidf", "c_tf_idf"):
        assert m.top_words(2, representation=name, weights=True) == m.top_words(2, representation="c-tf-idf",
                                                                                   weights=True)
    word, cos = m.top_words(1, topic=0, weights=True)[0]
    assert isinstance(word, str) and cos == pytest.approx(1.0)
    assert m.top_words(0) == [[]] * 5 and len(m.top_words(99, topic=1)) == len(m.vocabulary)
    for bad, kind, message in [({"representation": "CTFIDF"}, ValueError,
                                'representation must be \'centroid\' or \'c-tf-idf\', got "CTFIDF"'),
                               ({"topic": 5}, ValueError, "topic out of range"),
                               ({"topic": 5, "representation": "c-tf-idf"}, ValueError, "topic out of range"),
                               ({"weights": 1}, TypeError, "argument 'weights'")]:
        with pytest.raises(kind, match=None) as e:
            m.top_words(**bad)
        assert message in str(e.value)
    plain = agglomerative(5).fit(docs, rows)
    with pytest.raises(ValueError, match=r"representation='centroid' requires fitting with word_embeddings"):
        plain.top_words(topic=9, representation="centroid")


def test_coherence_arguments(five):
    m = five[0]
    assert m.coherence(3).shape == (5,)
    for n, text in [(True, "got a bool."), (2.0, "must be a non-negative int."), (-1, "must be a non-negative int."),
                    (None, "first positional argument is `n`"), ([["a"]], "first positional argument is `n`")]:
        with pytest.raises(TypeError) as e:
            m.coherence(n)
        assert str(e.value).startswith("argument 'n': ") and text in str(e.value)
    with pytest.raises(RuntimeError, match="not fitted"):
        merova.Top2Vec().coherence(3)


def test_searches(five):
    m, docs, rows, group, vocab, words = five
    first = m.similar_words(["g2"], n=3)
    assert first[0][0] == "g2" and first[0][1] == pytest.approx(1.0)
    assert m.similar_words(["g2", "missing"], n=3) == first
    for bad in ([], ["missing"]):
        with pytest.raises(ValueError, match=r"none of the keywords \[.*\] are in the fitted vocabulary"):
            m.similar_words(bad)
    with pytest.raises(TypeError, match="argument 'keywords'"):
        m.similar_words("g2")
    # an all-zero query scores every word 0, in id order
    assert [w for w, _ in m.search_words_by_vector([0.0] * 4, n=3)] == m.vocabulary[:3]
    for bad, message in [([0.0] * 5, "query vector has length 5 but the embedding dimension is 4"),
                         ([np.nan, 0, 0, 0], "non-finite")]:
        with pytest.raises(ValueError, match=None) as e:
            m.search_words_by_vector(bad)
        assert message in str(e.value)
    topics = m.search_topics(["g4"])
    assert len(topics) == 5 and topics[0][1] == pytest.approx(1.0) and m.search_topics(["g4"], n=0) == []
    assert len(m.topic_neighbors(0, n=4)) == 4
    sizes = m.topic_sizes
    for t in range(5):
        hits = m.search_documents_by_topic(t, num_docs=100)
        assert len(hits) == sizes[t] and all(m.labels[d] == t for d, _ in hits)
    assert len(m.search_documents_by_keywords(["g0"], num_docs=100)) == len(docs)
    for call in (lambda: m.topic_neighbors(5), lambda: m.search_documents_by_topic(5)):
        with pytest.raises(ValueError, match="topic out of range"):
            call()


def test_search_ties_go_to_the_lower_index():
    docs = [["a"], ["a"], ["b"], ["b"]]
    rows = np.array([[1.0, 0], [1.0, 0], [0, 1.0], [0, 1.0]])
    m = agglomerative(2).fit(docs, rows, word_embeddings=[[1.0, 0], [0, 1.0]], vocabulary=["a", "b"])
    hits = m.search_documents_by_keywords(["a"], num_docs=4)
    assert [d for d, _ in hits] == [0, 1, 2, 3]
    plain = agglomerative(2).fit(docs, rows)
    with pytest.raises(RuntimeError, match="to use topic_neighbors"):
        plain.topic_neighbors(7)
    assert [d for d, _ in plain.search_documents_by_topic(0)] == [0, 1] or \
           [d for d, _ in plain.search_documents_by_topic(0)] == [2, 3]


# ---- edits ----


def fresh_five():
    docs, rows, group = blobs([4, 3, 5, 2, 6])
    return agglomerative(5).fit(docs, rows), rows


def test_merge_three_into_one():
    m, rows = fresh_five()
    sizes, vectors, labels = m.topic_sizes, m.topic_vectors, np.array(m.labels)
    m.topic_names = ["a", "b", "c", "d", "e"]
    m.merge_topics([[3, 1]])
    assert m.num_topics == 4 and m.topic_names == ["a", "b", "c", "e"]
    expect = {0: 0, 1: 1, 2: 2, 3: 1, 4: 3}
    assert m.labels == [expect[l] for l in labels]
    w = np.array([sizes[1], sizes[3]], dtype=float)
    assert np.allclose(m.topic_vectors[1], (w[0] * vectors[1] + w[1] * vectors[3]) / w.sum())
    assert m.topic_word.shape[0] == 4 and np.allclose(m.doc_topic.sum(axis=1), 1.0)
    m.merge_topics([[2, 99]])
    assert m.num_topics == 4
    with pytest.raises(TypeError, match="argument 'groups'"):
        m.merge_topics([["x"]])


def test_hierarchical_step_and_errors():
    m, rows = fresh_five()
    for bad, message in [(0, "num_topics must be >= 1"),
                         (5, "num_topics (5) must be less than the current number of topics (5)")]:
        with pytest.raises(ValueError) as e:
            m.hierarchical_topic_reduction(bad)
        assert str(e.value) == message and m.num_topics == 5
    sizes = m.topic_sizes
    m.hierarchical_topic_reduction(4)
    assert m.num_topics == 4 and sorted(m.topic_sizes, reverse=True) == m.topic_sizes
    assert sum(m.topic_sizes) == sum(sizes) and len(m.topic_names) == 4


def test_reduce_outliers_counts():
    docs, rows, _ = blobs([6, 6])
    docs += [["g0", "g0"], []]
    rows = np.vstack([rows, [[0, 0, 40.0, 0], [0, 0, 0, -40.0]]])
    m = merova.Top2Vec(n_components=0, min_cluster_size=3, diagnostics=False).fit(docs, rows)
    assert m.labels[-2:] == [-1, -1]
    topic_of_g0 = m.labels[0]
    assert m.reduce_outliers() == 1
    assert m.labels[-2:] == [topic_of_g0, -1] and m.reduce_outliers() == 0


def test_topic_names_setter(five):
    m = five[0]
    names = m.topic_names
    m.topic_names = names
    with pytest.raises(ValueError, match=r"topic_names must have length 5 \(got 4\)"):
        m.topic_names = names[:4]
    with pytest.raises(TypeError):
        m.topic_names = "abcde"
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del m.topic_names
    assert m.topic_names == names
    with pytest.raises(RuntimeError, match="not fitted"):
        merova.Top2Vec().topic_names = []
    assert merova.Top2Vec().fit_history == [] and merova.Top2Vec().converged is None


# ---- model file ----


def test_save_load_exact(five, tmp_path):
    docs, rows, group = blobs([4, 3, 5, 2, 6])
    vocab, words = word_rows(docs, rows, group)
    m = merova.Top2Vec(n_components=0, clusterer="agglomerative", num_clusters=5, resolution=2.5, metric="euclidean",
                       n_epochs=7, diagnostics=False).fit(docs, rows, word_embeddings=words, vocabulary=vocab)
    m.topic_names = list("abcde")
    path = tmp_path / "t2v.mrv"
    back, data = assert_round_trip(m, path)
    assert back.settings["metric"] == "euclidean"
    assert back.top_words(3) == m.top_words(3) and back.similar_words(["g1"]) == m.similar_words(["g1"])
    assert np.array_equal(back.coherence(3), m.coherence(3))
    assert data[:8] == b"MEROVA\x01\x0e" and data[16] == 1
    # a file without the trailing settings loads them at the constructor defaults
    path.write_bytes(data[:data.index(b"T2VSETS1")])
    old = merova.Top2Vec.load(str(path))
    assert old.settings == merova.Top2Vec(n_components=0, clusterer="agglomerative", num_clusters=5).settings
    assert old.labels == m.labels
    pca = merova.Top2Vec(n_components=2, reducer="pca", clusterer="kmeans", num_clusters=2).fit(docs, rows)
    pca.save(str(path))
    assert path.read_bytes()[16] == 0 and merova.Top2Vec.load(str(path)).settings["reducer"] == "pca"


def test_damaged_files_raise_value_error(five, tmp_path):
    m = five[0]
    path = tmp_path / "t2v.mrv"
    m.save(str(path))
    data = path.read_bytes()
    cases = header_cases(data, "Top2Vec")[:-1] + [
        (data[:7] + b"\x0f" + data[8:], "file was saved by model BERTopic but you are trying to load it as Top2Vec"),
        (data[:7] + b"\x00" + data[8:], "file was saved by model unknown"),
    ]
    assert_load_refuses(path, merova.Top2Vec.load, cases)
    with InPlaceFile(tmp_path / "cut.mrv") as f:
        for cut in range(8, data.index(b"T2VSETS1"), 11):  # the settings extension may be absent
            f.write(data[:cut])
            with pytest.raises(ValueError, match="^not a valid merova model file: "):
                merova.Top2Vec.load(f.path)
        loaded = 0
        for bad in corrupted_copies(data, trials=100):
            f.write(bad)
            try:
                x = merova.Top2Vec.load(f.path)
            except ValueError as e:
                assert str(e).startswith("not a valid merova model file"), str(e)
                continue
            loaded += 1
            for probe in (lambda: x.top_words(3), lambda: x.reduce_outliers(), lambda: x.coherence(3),
                          lambda: x.search_topics(["g1"]), lambda: x.merge_topics([[0, 1]]),
                          lambda: x.search_documents_by_topic(0), lambda: x.transform(None, [[1.0] * 4])):
                try:
                    probe()
                except (RuntimeError, ValueError):
                    pass
        assert loaded > 0


# ---- planted recovery ----


def test_planted_topics_are_recovered():
    docs, rows, truth, vocab, words = planted_topics()
    m = merova.Top2Vec(min_cluster_size=10).fit(docs, rows, word_embeddings=words, vocabulary=vocab)
    assert ari(truth, m.labels) >= 0.9
    labels = np.array(m.labels)
    for t, top in enumerate(m.top_words(5)):
        planted = np.bincount(np.array(truth)[labels == t]).argmax()
        assert {w.split("w")[0] for w in top} == {f"t{planted}"}
