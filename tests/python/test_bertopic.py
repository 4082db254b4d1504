"""BERTopic after a fit: the fit's checks in order, the no-cluster path, greedy merging to
nr_topics, the mixture path, merge_topics and reduce_outliers, the window distribution
against a reference written from its definition, inputs of transform, thread counts, the
read surface, the model file (exact round trip, damaged copies) and planted recovery."""

import warnings
from collections import Counter

import numpy as np
import pytest

import merova
from test_reduce import ari
from embed_cluster_util import planted_topics
from model_file_util import assert_load_refuses, corrupted_copies, header_cases, InPlaceFile
from model_checks import assert_round_trip

# ---- fixtures ----


def groups(sizes, dim=8, seed=0, length=(6, 14)):
    """Documents in tight embedding groups along separate axes, each drawing most tokens from
    its group's words: (token lists, embeddings, group of each)."""
    rng = np.random.default_rng(seed)
    docs, rows, group = [], [], []
    for g, n in enumerate(sizes):
        own = [f"g{g}{c}" for c in "abcd"] + [f"h{g // 2}"]
        for _ in range(n):
            centre = np.zeros(dim)
            centre[g % dim] = 10.0 + 10.0 * (g // dim)
            rows.append(centre + rng.normal(size=dim) * 0.01)
            words = [own[i] for i in rng.integers(0, len(own), rng.integers(*length))]
            docs.append(words + ["common"] * int(rng.integers(0, 3)))
            group.append(g)
    return docs, np.array(rows), group


def agglomerative(k, **kw):
    return merova.BERTopic(n_components=0, clusterer="agglomerative", num_clusters=k, diagnostics=False, **kw)


@pytest.fixture(scope="module")
def four():
    docs, rows, group = groups([6, 5, 7, 4])
    return agglomerative(4).fit(docs, rows), docs, rows, group


def windows(n, window, stride):
    window, stride = max(window, 1), max(stride, 1)
    out, start = [], 0
    while start < n:
        out.append((start, min(n, start + window)))
        if start + window >= n:
            break
        start += stride
    return out


def reference_distribution(m, train, docs, window=4, stride=1, min_similarity=0.0):
    """The window distribution from its definition, for a model fitted without bm25 and
    reduce_frequent (so each topic_word row is its c-TF-IDF row scaled to sum 1)."""
    vocab = {w: i for i, w in enumerate(m.vocabulary)}
    k, v = m.num_topics, len(vocab)
    freq = np.zeros(v)
    for doc, label in zip(train, m.labels):
        if label >= 0:
            for w in doc:
                freq[vocab[w]] += 1
    a = freq.sum() / (max(m.labels) + 1)
    idf = np.where(freq > 0, np.log(a / np.maximum(freq, 1) + 1), 0.0)
    rows = m.topic_word
    norms = np.linalg.norm(rows, axis=1)
    out = np.zeros((len(docs), k))
    for d, doc in enumerate(docs):
        ids = [vocab[w] for w in doc if w in vocab]
        acc = np.zeros(k)
        for start, end in windows(len(ids), window, stride):
            counts = Counter(ids[start:end])
            words = sorted(counts)
            x = np.array([counts[w] * idf[w] for w in words])
            s = np.sqrt((x * x).sum())
            if s > 0:
                sims = rows[:, words] @ x / (norms * s)
                acc += np.where((sims > 0) & (sims >= min_similarity), sims, 0.0)
        out[d] = acc / acc.sum() if acc.sum() > 0 else 1.0 / k
    return out


def quiet_fit(m, docs, rows):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return m.fit(docs, rows)


# ---- fit ----


class Unconvertible:
    def __array__(self, *args, **kwargs):
        raise AssertionError("doc_embeddings converted after a corpus error")


def test_fit_errors_in_step_order():
    docs, rows, _ = groups([5, 5])
    m = agglomerative(2)
    nan = rows.copy()
    nan[2, 5] = np.nan
    cases = [
        ("fit() expects a Corpus or a list of token lists", (5, Unconvertible())),
        ("fit() expects a Corpus or a list of token lists", ("abc", Unconvertible())),
        ("corpus has no words after tokenization (all documents are empty)", ([], Unconvertible())),
        ("corpus has no words after tokenization (all documents are empty)", ([[], []], Unconvertible())),
        ("could not convert the input to a float64 matrix", (docs, [["x"] * 8] * 10)),
        ("doc_embeddings has 9 rows but corpus has 10 documents", (docs, rows[:9])),
        ("doc_embeddings contains non-finite values (NaN or inf) at row 2, col 5", (docs, nan)),
    ]
    for message, args in cases:
        with pytest.raises(ValueError) as e:
            m.fit(*args)
        assert str(e.value).startswith(message), (message, str(e.value))
        assert repr(m) == "BERTopic(fitted=false, num_topics=0)"
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'doc_embeddings'"):
        m.fit(docs)


def test_no_cluster_path(tmp_path):
    docs, rows, _ = groups([3, 3])
    m = merova.BERTopic(n_components=0, min_cluster_size=20)
    with pytest.warns(UserWarning, match=r"^BERTopic: clustering found no clusters \(num_topics=0\)") as record:
        assert m.fit(docs, rows) is m
    assert len(record) == 1
    assert m.num_topics == 0 and m.labels == [-1] * 6 and m.topic_names == []
    assert m.doc_topic.shape == (6, 0) and m.topic_word.shape == (0, 0)
    for call in (lambda: m.transform(docs), lambda: m.approximate_distribution(docs), lambda: m.top_words()):
        with pytest.raises(RuntimeError, match=r"^model found no topics \(num_topics=0\)"):
            call()
    assert m.coherence(3).shape == (0,) and m.reduce_outliers() == 0
    m.save(str(tmp_path / "k0.mrv"))
    back = merova.BERTopic.load(str(tmp_path / "k0.mrv"))
    assert back.num_topics == 0 and back.topic_names == [] and back.topic_word.shape == (0, 0)


def test_warning_turned_into_error_keeps_previous_fit():
    docs, rows, _ = groups([6, 6, 6])
    m = merova.BERTopic(n_components=0, min_cluster_size=5, diagnostics=False).fit(docs, rows)
    before = (m.labels, m.doc_topic, m.vocabulary)
    assert m.num_topics == 3
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="found no clusters"):
            m.fit([["only", "these"]] * 4, rows[:4])
    assert (m.labels, m.vocabulary) == (before[0], before[2]) and np.array_equal(m.doc_topic, before[1])


@pytest.mark.parametrize("nr_topics, expect", [(3, 3), (0, 1), (1, 1), (7, 7), (20, 7)])
def test_nr_topics_merges_greedily(nr_topics, expect):
    docs, rows, _ = groups([5, 4, 6, 5, 4, 6, 5])
    full = agglomerative(7).fit(docs, rows)
    merged = agglomerative(7, nr_topics=nr_topics).fit(docs, rows)
    assert full.num_topics == 7 and merged.num_topics == expect
    assert merged.settings["nr_topics"] == nr_topics and len(merged.topic_names) == expect
    # Merging coarsens the labels; the lower id survives and the rest close up, so the new
    # topics keep the order of their smallest original member.
    members = {}
    for old, new in zip(full.labels, merged.labels):
        members.setdefault(new, set()).add(old)
    assert sorted(members) == list(range(expect))
    assert sum(len(s) for s in members.values()) == 7
    smallest = [min(members[t]) for t in range(expect)]
    assert smallest == sorted(smallest) and smallest[0] == 0
    assert np.allclose(merged.doc_topic, merged.approximate_distribution(docs), rtol=0, atol=0)


KEPT_WORDING = ("This can be the corpus's genuine density structure at this min_cluster_size (it matches what the "
                "reference umap+HDBSCAN pipeline finds), not necessarily an error. For finer or more numerous "
                'topics, lower min_cluster_size, or use a fixed-K clusterer (clusterer="kmeans", num_clusters=...) '
                "or nr_topics.")
MERGE_WORDING = ("The merge joins the most similar pair of topics at each step, so one topic can absorb many of the "
                 "others. For more even topics, raise nr_topics, or leave it unset and join chosen topics with "
                 'merge_topics(groups), or use a fixed-K clusterer (clusterer="kmeans", num_clusters=...).')


@pytest.mark.parametrize("sizes, nr_topics, expect", [
    # Eight clusters merged to two: 150 of 200 documents end in one topic, 25 was the largest before.
    ([25] * 8, 2, "BERTopic: clustering produced 8 topic(s) from 200 documents, and merging them to nr_topics=2 "
                  "left 2, with the largest holding 75% of the assigned documents (before the merge the largest "
                  "held 13%). " + MERGE_WORDING),
    # Twelve to three: the share (160 of 240) fires, not the topic count.
    ([20] * 12, 3, "BERTopic: clustering produced 12 topic(s) from 240 documents, and merging them to nr_topics=3 "
                   "left 3, with the largest holding 67% of the assigned documents (before the merge the largest "
                   "held 8%). " + MERGE_WORDING),
    ([25] * 8, 4, None),  # an even merge warns of nothing
    # No merge: the clustering's own wording, with or without nr_topics.
    ([100, 100], None, "BERTopic: clustering produced 2 topic(s) from 200 documents, with the largest holding 50% "
                       "of the assigned documents. " + KEPT_WORDING),
    ([100, 100], 2, "BERTopic: clustering produced 2 topic(s) from 200 documents, with the largest holding 50% of "
                    "the assigned documents. " + KEPT_WORDING),
])
def test_dominant_topic_warning_says_what_the_merge_did(sizes, nr_topics, expect):
    docs, rows, _ = groups(sizes)
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        m = merova.BERTopic(n_components=0, min_cluster_size=10, nr_topics=nr_topics).fit(docs, rows)
    assert [(w.category, str(w.message)) for w in seen] == ([] if expect is None else [(UserWarning, expect)])
    assert m.num_topics == min(len(sizes), nr_topics or len(sizes))


def test_merge_joins_the_most_similar_topics():
    # Topics 0/1 and 2/3 share their "h" word; merging to 5 of 7 joins exactly those pairs.
    docs, rows, _ = groups([5, 5, 5, 5, 5, 5, 5])
    full = agglomerative(7).fit(docs, rows)
    merged = agglomerative(7, nr_topics=5).fit(docs, rows)
    pairs = {frozenset(a for a, b in zip(full.labels, merged.labels) if b == t) for t in range(5)}
    assert sum(len(p) == 2 for p in pairs) == 2
    for p in pairs:
        if len(p) == 2:
            a, b = sorted(p)
            assert a // 2 == b // 2


def test_mixture_path():
    # Three distinct points, repeated: the mixture of five keeps three owned components.
    rows = np.array([[0.0, 0.0], [10.0, 0.0], [0.0, 10.0]] * 6)
    docs = [[f"w{i % 3}", f"w{i % 3}", "common", f"x{i % 2}"] for i in range(18)]
    m = quiet_fit(merova.BERTopic(n_components=0, clusterer="gmm", num_clusters=5), docs, rows)
    assert m.num_topics == 3 and m.doc_topic.shape == (18, 3)
    assert np.allclose(m.doc_topic.sum(axis=1), 1.0)
    assert all(m.doc_topic[d, m.labels[d]] > 0.99 for d in range(18))
    assert not np.array_equal(m.doc_topic, m.approximate_distribution(docs))
    assert m.reduce_outliers() == 0
    assert np.array_equal(m.doc_topic, m.approximate_distribution(docs)) and m.num_topics == 3
    merged = quiet_fit(merova.BERTopic(n_components=0, clusterer="gmm", num_clusters=3, nr_topics=3), docs, rows)
    assert merged.num_topics == 3 and np.array_equal(merged.doc_topic, merged.approximate_distribution(docs))


def test_pca_and_no_reduction_paths():
    docs, rows, group = groups([6, 6, 6], dim=20)
    for kw in ({"n_components": 20}, {"n_components": 0}, {"n_components": 4, "reducer": "pca"}):
        m = merova.BERTopic(clusterer="kmeans", num_clusters=3, **kw).fit(docs, rows)
        assert ari(group, m.labels) == 1.0, kw


# ---- merge_topics and reduce_outliers ----


def test_merge_topics_names_follow():
    docs, rows, _ = groups([4] * 8)
    m = agglomerative(8).fit(docs, rows)
    m.topic_names = list("abcdefgh")
    old = m.labels
    assert m.merge_topics([[3, 7], [1, 2]]) is None
    assert m.num_topics == 6 and m.topic_names == list("abdefg")
    mapping = {0: 0, 1: 1, 2: 1, 3: 2, 4: 3, 5: 4, 6: 5, 7: 2}
    assert m.labels == [mapping[l] for l in old]
    assert m.topic_word.shape == (6, len(m.vocabulary)) and m.doc_topic.shape == (32, 6)
    assert np.array_equal(m.doc_topic, m.approximate_distribution(docs))
    for bad in ([["x"]], [[-1]], "ab", [3]):
        with pytest.raises((TypeError, OverflowError)):
            m.merge_topics(bad)
    assert m.num_topics == 6
    with pytest.raises(RuntimeError, match="not fitted"):
        merova.BERTopic().merge_topics([[0, 1]])
    with pytest.raises(RuntimeError, match="not fitted"):
        merova.BERTopic().reduce_outliers()


def test_reduce_outliers_moves_noise():
    docs, rows, _ = groups([6, 6])
    docs += [["g0a", "g0b"], []]
    rows = np.vstack([rows, np.eye(2, 8, 3) * 40.0])
    m = merova.BERTopic(n_components=0, min_cluster_size=3, diagnostics=False).fit(docs, rows)
    assert m.labels[-2:] == [-1, -1]
    assert m.reduce_outliers() == 1
    assert m.labels[-2:] == [m.labels[0], -1] and m.reduce_outliers() == 0
    assert np.array_equal(m.doc_topic, m.approximate_distribution(docs))


# ---- the window distribution ----


WINDOW_CASES = [(4, 1), (1, 1), (0, 0), (3, 3), (2, 20), (30, 1), (2, 2**64 - 1), (2**64 - 1, 2**64 - 1)]


@pytest.mark.parametrize("window, stride", WINDOW_CASES)
def test_approximate_distribution_matches_reference(four, window, stride):
    m, docs, _, _ = four
    new = docs[::3] + [["g1a"] * 3, ["g0a", "zz", "g2b", "g2b", "g3c", "common"] * 2, [], ["unknown"]]
    got = m.approximate_distribution(new, window=window, stride=stride)
    assert got.shape == (len(new), 4)
    assert np.allclose(got, reference_distribution(m, docs, new, window, stride), rtol=0, atol=1e-12)
    assert np.allclose(got.sum(axis=1), 1.0)


def test_min_similarity(four):
    m, docs, _, _ = four
    base = m.approximate_distribution(docs)
    assert np.array_equal(m.approximate_distribution(docs, min_similarity=-5), base)
    high = m.approximate_distribution(docs, min_similarity=0.5)
    assert np.allclose(high, reference_distribution(m, docs, docs, min_similarity=0.5), rtol=0, atol=1e-12)
    assert np.array_equal(m.approximate_distribution(docs, min_similarity=2.0), np.full((len(docs), 4), 0.25))
    for bad in (np.nan, np.inf, -np.inf):
        with pytest.raises(ValueError, match="^min_similarity must be finite$"):
            m.approximate_distribution(docs, min_similarity=bad)
    for name, bad, kind in [("window", -1, OverflowError), ("stride", 1.5, TypeError),
                            ("min_similarity", "x", TypeError)]:
        with pytest.raises(kind):
            m.approximate_distribution(docs, **{name: bad})


def test_inputs_of_transform(four):
    m, docs, _, _ = four
    base = m.approximate_distribution(docs)
    assert np.array_equal(m.transform(docs), base)
    assert np.array_equal(m.transform(docs, doc_embeddings=object()), base)
    assert np.array_equal(m.transform(merova.Corpus.from_documents(docs)), base)
    assert np.array_equal(m.doc_topic, base)
    # Lookup is exact: a token in other letter case is dropped.
    upper = m.approximate_distribution([[w.upper() for w in docs[0]]])
    assert np.array_equal(upper, np.full((1, 4), 0.25))
    assert m.approximate_distribution([]).shape == (0, 0)
    for bad in ("abc", ["abc"], 5, [[1, 2]]):
        for call in (m.transform, m.approximate_distribution):
            with pytest.raises(ValueError, match="^approximate_distribution expects a Corpus or token lists$"):
                call(bad)
    with pytest.raises(RuntimeError, match="not fitted"):
        merova.BERTopic().transform(docs)


def test_results_do_not_depend_on_the_thread_count(run_python):
    code = """
import hashlib, warnings, numpy as np, merova
rng = np.random.default_rng(2)
centres = rng.normal(size=(12, 16)) * 5
group = rng.integers(0, 12, 700)
rows = centres[group] + rng.normal(size=(700, 16)) * 0.3
docs = [[f"t{g}w{j}" for j in rng.integers(0, 30, 40)] + [f"n{j}" for j in rng.integers(0, 200, 10)]
        for g in group]
warnings.simplefilter("ignore")
m = merova.BERTopic(min_cluster_size=20, nr_topics=8, seed=5).fit(docs, rows)
x = m.approximate_distribution(docs[:300], window=6, stride=2)
print(m.num_topics, hashlib.sha256(m.doc_topic.tobytes() + m.topic_word.tobytes() + x.tobytes()).hexdigest())
"""
    assert run_python(code, {"OMP_NUM_THREADS": "1"}) == run_python(code, {"OMP_NUM_THREADS": "8"})


# ---- reads ----


def test_top_words_and_properties(four):
    m, docs, _, group = four
    v = len(m.vocabulary)
    assert m.top_words(0) == [[]] * 4 and all(len(t) == v for t in m.top_words(v + 5))
    with pytest.raises(ValueError, match="^topic out of range$"):
        m.top_words(3, topic=4)
    pairs = m.top_words(5, topic=0, weights=True)
    assert all(isinstance(w, str) and isinstance(x, float) for w, x in pairs)
    assert [x for _, x in pairs] == sorted((x for _, x in pairs), reverse=True)
    tw = m.topic_word
    assert tw.shape == (4, v) and np.allclose(tw.sum(axis=1), 1.0) and (tw >= 0).all()
    tw[:] = 0
    assert m.topic_word.sum() > 0  # a copy
    for t, top in enumerate(m.top_words(4)):
        g = Counter(group[d] for d, l in enumerate(m.labels) if l == t).most_common(1)[0][0]
        assert {w for w in top if w.startswith("g")} <= {f"g{g}{c}" for c in "abcd"}
    assert m.coherence(5).shape == (4,)
    assert m.fit_history == [] and m.converged is None and m.early_stopped is None
    fresh = merova.BERTopic()
    assert fresh.fit_history == [] and fresh.converged is None
    for name in ("num_topics", "labels", "topic_word", "doc_topic", "topic_names", "vocabulary"):
        with pytest.raises(RuntimeError, match="not fitted"):
            getattr(fresh, name)


def test_topic_names_setter(four):
    m = four[0]
    names = m.topic_names
    assert names == ["topic_0", "topic_1", "topic_2", "topic_3"]
    with pytest.raises(ValueError, match=r"^topic_names must have length 4 \(got 5\)$"):
        m.topic_names = names + ["x"]
    with pytest.raises(TypeError, match="argument 'names'"):
        m.topic_names = "abcd"
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del m.topic_names
    assert m.topic_names == names
    with pytest.raises(RuntimeError, match="not fitted"):
        merova.BERTopic().topic_names = []


# ---- model file ----


def test_save_load_exact(tmp_path):
    docs, rows, _ = groups([6, 5, 7, 4])
    m = agglomerative(4, nr_topics=3, window=3, stride=2, bm25=True, reduce_frequent=True, weighting="tfidf-idf",
                      min_similarity=0.05, resolution=2.5, metric="euclidean", n_epochs=7, knn_neighbors=4,
                      min_dist=0.25, spread=2.0, negative_sample_rate=3, repulsion_strength=0.5).fit(docs, rows)
    m.topic_names = ["a", "b", "c"]
    path = tmp_path / "bt.mrv"
    back, data = assert_round_trip(m, path)
    assert data[:8] == b"MEROVA\x01\x0f"
    assert back.top_words(3, weights=True) == m.top_words(3, weights=True)
    assert np.array_equal(back.coherence(3), m.coherence(3))
    assert np.array_equal(back.approximate_distribution(docs, window=5), m.approximate_distribution(docs, window=5))
    for edit in (lambda x: x.merge_topics([[0, 1]]), lambda x: x.reduce_outliers()):
        edit(back), edit(m)
        assert np.array_equal(back.doc_topic, m.doc_topic) and back.labels == m.labels
    assert repr(back) == "BERTopic(fitted=true, num_topics=2)"
    # A file without the trailing settings restores them at the constructor defaults.
    path.write_bytes(data[:data.index(b"T2VSETS1")])
    old = merova.BERTopic.load(str(path)).settings
    defaults = merova.BERTopic().settings
    for name in ("metric", "min_dist", "spread", "n_epochs", "negative_sample_rate", "repulsion_strength",
                 "resolution", "knn_neighbors", "diagnostics"):
        assert old[name] == defaults[name], name
    assert old["window"] == 3 and old["weighting"] == "tfidf-idf"


def test_damaged_files_raise_value_error(four, tmp_path):
    m = four[0]
    path = tmp_path / "bt.mrv"
    m.save(str(path))
    data = path.read_bytes()
    cases = header_cases(data, "BERTopic")[:-1] + [
        (data[:7] + b"\x0e" + data[8:], "file was saved by model Top2Vec but you are trying to load it as BERTopic"),
    ]
    assert_load_refuses(path, merova.BERTopic.load, cases)
    with InPlaceFile(tmp_path / "cut.mrv") as f:
        for cut in range(8, data.index(b"T2VSETS1"), 13):
            f.write(data[:cut])
            with pytest.raises(ValueError, match="^not a valid merova model file: "):
                merova.BERTopic.load(f.path)
        loaded = 0
        for bad in corrupted_copies(data, trials=100):
            f.write(bad)
            try:
                x = merova.BERTopic.load(f.path)
            except ValueError as e:
                assert str(e).startswith("not a valid merova model file"), str(e)
                continue
            loaded += 1
            for probe in (lambda: x.top_words(3), lambda: x.approximate_distribution(four[1][:5]),
                          lambda: x.coherence(3), lambda: x.merge_topics([[0, 1]]), lambda: x.reduce_outliers(),
                          lambda: x.doc_topic, lambda: x.topic_names):
                try:
                    probe()
                except (RuntimeError, ValueError):
                    pass
        assert loaded > 0


# ---- planted recovery ----


def test_planted_topics_are_recovered():
    docs, rows, truth, _, _ = planted_topics()
    m = merova.BERTopic(min_cluster_size=10).fit(docs, rows)
    assert ari(truth, m.labels) >= 0.9
    labels = np.array(m.labels)
    for t, top in enumerate(m.top_words(5)):
        planted = np.bincount(np.array(truth)[labels == t]).argmax()
        assert {w.split("w")[0] for w in top} == {f"t{planted}"}
