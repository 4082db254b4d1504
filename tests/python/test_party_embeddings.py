"""The PartyEmbeddings class: construction, fit from documents with group, control and anchor
labels, recovery of planted group positions, the vectors and their analyses (distance,
nearest words, guided positions), interrupts and borrows, and model files of fitted and
unfitted objects."""

import math
import re
import struct
import threading

import numpy as np
import pytest

import merova
from merova import PartyEmbeddings

from model_file_util import assert_load_refuses, check_damaged_copies, header_cases
from scaling_util import boolean, f64, model_file, opt, strs, u64, vec, vec_vec
from recipes import canonical
from model_checks import assert_round_trip, assert_unfitted

NOT_FITTED = re.escape("model is not fitted yet; call fit() first")


def planted(num_groups=12, docs_per_group=20, length=50, seed=0):
    """Documents whose groups sit at evenly spaced positions in [-1, 1]: half of each
    document's tokens are neutral, the other half come from a left or a right lexicon with
    the odds set by the group's position. Labels "g00" ... in position order."""
    rng = np.random.default_rng(seed)
    positions = np.linspace(-1.0, 1.0, num_groups)
    left, right = [f"l{i}" for i in range(40)], [f"r{i}" for i in range(40)]
    neutral = [f"n{i}" for i in range(200)]
    docs, group = [], []
    for g, p in enumerate(positions):
        for _ in range(docs_per_group):
            doc = []
            for _ in range(length):
                if rng.random() < 0.5:
                    doc.append(neutral[rng.integers(200)])
                elif rng.random() < (p + 1) / 2:
                    doc.append(right[rng.integers(40)])
                else:
                    doc.append(left[rng.integers(40)])
            docs.append(doc)
            group.append(f"g{g:02d}")
    return docs, group, positions, left, right


DOCS, GROUP, POSITIONS, LEFT, RIGHT = planted()
SMALL = dict(vector_size=16, window=2, min_count=1, sample=0.0)


def spearman(a, b):
    ra, rb = np.argsort(np.argsort(a)), np.argsort(np.argsort(b))
    return np.corrcoef(ra, rb)[0, 1]


@pytest.fixture(scope="module")
def model():
    return PartyEmbeddings(**SMALL).fit(DOCS, group=GROUP, iters=3)


@pytest.fixture(scope="module")
def controlled():
    control = ["odd" if i % 2 else "even" for i in range(len(DOCS))]
    return PartyEmbeddings(3, **SMALL).fit(DOCS, group=GROUP, control=control, anchors={"g11": 1.0}, iters=2)


# ---- construction ---------------------------------------------------------------------------

@pytest.mark.parametrize("kwargs, error, message", [
    (dict(num_dims=0, vector_size=1), ValueError, "num_dims must be >= 1"),
    (dict(vector_size=1), ValueError, "vector_size must be >= 2"),
    (dict(window=0), ValueError, "window must be >= 1"),
    (dict(negative=0), ValueError, "negative must be >= 1"),
    (dict(learning_rate=float("nan")), ValueError, "learning_rate must be finite and > 0 (got NaN)"),
    (dict(learning_rate=0.0), ValueError, "learning_rate must be finite and > 0 (got 0)"),
    (dict(sample=-1e-7), ValueError, "sample must be finite and >= 0 (got -0.0000001)"),
    (dict(sample=float("inf")), ValueError, "sample must be finite and >= 0 (got inf)"),
    (dict(vector_size=-1), OverflowError, ""),
    (dict(window="5"), TypeError, "argument 'window'"),
])
def test_constructor_checks(kwargs, error, message):
    with pytest.raises(error, match=re.escape(message) if message else None):
        PartyEmbeddings(**kwargs)


def test_constructor_defaults_settings_and_an_unfitted_object(tmp_path):
    m = PartyEmbeddings()
    assert repr(m) == "PartyEmbeddings(num_dims=2, vector_size=200, fitted=false)"
    assert m.settings == {"num_dims": 2, "vector_size": 200, "window": 20, "min_count": 5, "negative": 5,
                          "sample": 1e-4, "learning_rate": 0.025, "seed": 13}
    assert list(m.settings) == ["num_dims", "vector_size", "window", "min_count", "negative", "sample",
                                "learning_rate", "seed"]
    m = PartyEmbeddings(4, min_count=0, sample=0.0, seed=7)
    assert (m.settings["min_count"], m.settings["sample"], m.seed) == (1, 0.0, 7)
    with pytest.raises(TypeError):
        PartyEmbeddings(2, 200)  # only num_dims is positional
    assert_unfitted(m, tmp_path / "unfitted.merova")
    for read in (lambda: m.distance("a", "b"), lambda: m.nearest_words("a"), lambda: m.guided_positions(["a"], ["b"])):
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            read()
    # Arguments convert before the fitted test.
    with pytest.raises(TypeError, match="argument 'group_a'"):
        m.distance(3, "b")
    with pytest.raises(TypeError, match="argument 'left'"):
        m.guided_positions("abc", ["b"])


# ---- fit ------------------------------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, error, message", [
    ([[["a", "b"]]], dict(), TypeError, "group"),
    ([[["a", "b"]]], dict(group="x"), TypeError, "argument 'group'"),
    ([[["a", "b"]]], dict(group=["x"], control=[1]), TypeError, "argument 'control'"),
    ([[["a", "b"]]], dict(group=["x"], anchors=["x"]), TypeError, "argument 'anchors'"),
    ([[["a", "b"]]], dict(group=["x"], iters=-1), OverflowError, ""),
    ([42], dict(group=["x"]), ValueError, "fit() expects a Corpus or a list of token lists"),
    ([[]], dict(group=[]), ValueError, "data contains no documents"),
    ([[["a", "b"]]], dict(group=["x", "y"]), ValueError, "group must have length num_docs (1), got 2"),
    ([[["a", "b"]]], dict(group=["x"], control=[]), ValueError, "control must have length num_docs (1), got 0"),
    ([[["a", "b"]]], dict(group=["x"], iters=0), ValueError, "iters (epochs) must be >= 1"),
    ([[["a", "a"]]], dict(group=["x"]), ValueError, "vocabulary has fewer than 2 words after min_count pruning"),
    ([[["a", "b"], ["a"]]], dict(group=["x", "x"]), ValueError, "PartyEmbeddings needs at least 2 groups to scale"),
    ([[["a", "b"], ["a"]]], dict(group=["x", "y"], anchors={"z": 1.0}), ValueError,
     "anchor label z is not a group label"),
])
def test_fit_checks_in_order(args, kwargs, error, message):
    m = PartyEmbeddings(vector_size=4, min_count=1)
    with pytest.raises(error, match=re.escape(message) if message else None):
        m.fit(*args, **kwargs)
    assert repr(m).endswith("fitted=false)")


def test_labels_vocabulary_and_shapes():
    docs = [["b", "B", "a", "b"], ["a", "c"], [], ["b"]]
    m = PartyEmbeddings(3, vector_size=5, min_count=1).fit(docs, group=["9", "10", "B", "a"], control=["u", "v", "u", "u"])
    assert m.author_names == ["10", "9", "B", "a"]  # byte-wise order
    assert m.vocabulary == ["b", "a", "B", "c"]     # by count, ties byte-wise; case kept
    assert m.num_authors == 4 and m.converged is None and m.early_stopped is None
    assert m.word_vectors.shape == (4, 5) and m.word_vectors.dtype == np.float64
    assert m.author_vectors.shape == (4, 5)         # control rows never shown
    assert m.author_positions.shape == (4, 3)
    assert [e for e, _ in m.fit_history] == [1, 2, 3, 4, 5]
    # min_count drops rare words; documents that lose every token stay (and train nothing).
    m = PartyEmbeddings(vector_size=4, min_count=2).fit(docs, group=["x", "y", "x", "y"], iters=1)
    assert m.vocabulary == ["b", "a"] and len(m.fit_history) == 1


def test_a_corpus_trains_like_its_token_lists(model):
    corpus = merova.Corpus.from_documents(DOCS)
    again = PartyEmbeddings(**SMALL).fit(corpus, group=GROUP, iters=3)
    np.testing.assert_array_equal(again.word_vectors, model.word_vectors)
    assert again.vocabulary == model.vocabulary


def test_recovers_planted_group_positions(model):
    m = PartyEmbeddings(**SMALL).fit(DOCS, group=GROUP, anchors={"g00": -1.0, "g11": 1.0}, iters=10)
    x = m.author_positions[:, 0]
    assert abs(spearman(x, POSITIONS)) >= 0.9
    assert x[11] > x[0]  # the anchors orient the axis
    assert abs(spearman(m.guided_positions(LEFT, RIGHT), POSITIONS)) >= 0.9
    assert spearman(m.guided_positions(LEFT, RIGHT), POSITIONS) > 0  # the right end is positive
    # Standardised columns: mean 0, population sd 1.
    np.testing.assert_allclose(m.author_positions.mean(axis=0), 0.0, atol=1e-12)
    np.testing.assert_allclose(m.author_positions.std(axis=0), 1.0, rtol=1e-12)


def test_anchors_orient_each_column_and_refits_repeat(model):
    plain = PartyEmbeddings(**SMALL).fit(DOCS, group=GROUP, iters=3)
    np.testing.assert_array_equal(plain.word_vectors, model.word_vectors)  # fixed by the seed
    pos = plain.author_positions
    # One anchor whose value makes column 0's sum negative; each column flips by its own sum.
    value = -float(np.sign(pos[0, 0]))
    anchored = PartyEmbeddings(**SMALL).fit(DOCS, group=GROUP, anchors={"g00": value}, iters=3).author_positions
    for c in range(2):
        np.testing.assert_array_equal(anchored[:, c], -pos[:, c] if value * pos[0, c] < 0 else pos[:, c])
    assert not np.array_equal(anchored[:, 0], pos[:, 0])
    for empty in ({}, {"g00": 0.0, "g05": 0.0}):
        np.testing.assert_array_equal(
            PartyEmbeddings(**SMALL).fit(DOCS, group=GROUP, anchors=empty, iters=3).author_positions, pos)


def test_more_dimensions_than_groups_or_vector_size():
    docs, group = DOCS[:40], GROUP[:40]  # two groups
    m = PartyEmbeddings(3, **SMALL).fit(docs, group=group, iters=1)
    np.testing.assert_array_equal(m.author_positions[:, 2], 0.0)
    m = PartyEmbeddings(20, **SMALL).fit(DOCS, group=GROUP, iters=1)  # num_dims > vector_size
    assert m.author_positions.shape == (12, 20)
    np.testing.assert_array_equal(m.author_positions[:, 16:], 0.0)
    centred = m.author_vectors - m.author_vectors.mean(axis=0)
    np.testing.assert_allclose(m.author_positions[:, :16], centred / centred.std(axis=0), atol=1e-9)


def test_huge_sizes_are_refused_before_allocating():
    docs, group = [["a", "b"], ["b", "a"]], ["x", "y"]
    with pytest.raises(ValueError, match="vector_size is too large to allocate"):
        PartyEmbeddings(vector_size=2**62, min_count=1).fit(docs, group=group)
    with pytest.raises(MemoryError, match="vector_size"):
        PartyEmbeddings(vector_size=2**50, min_count=1).fit(docs, group=group)
    with pytest.raises(ValueError, match="num_dims is too large to allocate"):
        PartyEmbeddings(2**63, vector_size=2, min_count=1).fit(docs, group=group)
    # The placement's memory names the user's argument, and is checked before training (a
    # billion epochs would never end).
    with pytest.raises(MemoryError, match="^num_dims is too large"):
        PartyEmbeddings(2**40, vector_size=2, min_count=1).fit(docs, group=group, iters=10**9)


def test_same_results_for_one_and_eight_threads(run_python):
    code = """
import hashlib, merova, numpy as np
rng = np.random.default_rng(4)
docs = [[f"w{i}" for i in rng.integers(0, 300, size=30)] for _ in range(400)]
group = [f"g{i % 40}" for i in range(400)]
m = merova.PartyEmbeddings(5, vector_size=24, window=3, min_count=1).fit(docs, group=group, iters=2)
print(hashlib.sha256(m.word_vectors.tobytes() + m.author_vectors.tobytes() + m.author_positions.tobytes()).hexdigest())
"""
    assert run_python(code, {"OMP_NUM_THREADS": "1"}) == run_python(code, {"OMP_NUM_THREADS": "8"})


# ---- interrupts and borrows -------------------------------------------------------------------

def test_ctrl_c_stops_the_fit_and_keeps_the_earlier_one(ctrl_c, model):
    rng = np.random.default_rng(2)
    docs = [[f"w{i}" for i in rng.integers(0, 500, size=20)] for _ in range(3000)]
    group = [f"g{i % 10}" for i in range(3000)]
    before = model.word_vectors.copy()
    ctrl_c(lambda m, iters: m.fit(docs, group=group, iters=iters), model,
           lambda: PartyEmbeddings(vector_size=16, window=3, min_count=1))
    np.testing.assert_array_equal(model.word_vectors, before)
    assert model.author_names == sorted(set(GROUP))


def test_ctrl_c_stops_within_a_document(ctrl_c):
    # Two documents never reach the per-document poll: a large `negative` used to hold off
    # Ctrl-C for as long as the document took.
    docs = [[f"w{i % 10}" for i in range(20)], ["w1", "w2"]]

    def fit(_, n):
        model = PartyEmbeddings(vector_size=8, window=2, min_count=1, sample=0.0, negative=500 * n)
        return model.fit(docs, group=["a", "b"], iters=1)

    ctrl_c(fit, None, lambda: None)


class BlockingLabels:
    """A label sequence whose first item waits until released: holds a fit in its argument
    conversion, with the object borrowed."""

    def __init__(self, labels):
        self.labels, self.started, self.release = labels, threading.Event(), threading.Event()

    def __len__(self):
        return len(self.labels)

    def __getitem__(self, i):
        if i == 0:
            self.started.set()
            self.release.wait(10)
        return self.labels[i]


def test_a_running_fit_holds_the_object_for_nearest_words(model):
    labels = BlockingLabels(GROUP)
    t = threading.Thread(target=lambda: model.fit(DOCS, group=labels, iters=1))
    t.start()
    try:
        assert labels.started.wait(10)
        with pytest.raises(RuntimeError, match="Already mutably borrowed"):
            model.nearest_words("g00")
    finally:
        labels.release.set()
        t.join(10)


# ---- analyses ---------------------------------------------------------------------------------

def test_distance_and_nearest_words(model):
    assert model.distance("g03", "g03") == 0.0
    assert model.distance("g00", "g05") == model.distance("g05", "g00")
    a, b = model.author_vectors[0], model.author_vectors[5]
    assert model.distance("g00", "g05") == pytest.approx(np.linalg.norm(a - b), rel=1e-12)
    for call, label in ((lambda: model.distance("G00", "nope"), '"G00"'), (lambda: model.distance("g00", 'q"\n'), r'"q\"\n"'),
                        (lambda: model.nearest_words("x y"), '"x y"')):
        with pytest.raises(ValueError, match=re.escape(label + " is not a group label")):
            call()
    assert model.nearest_words("g00", 0) == []
    every = model.nearest_words("g00", 10**6)
    assert len(every) == len(model.vocabulary)
    w, q = model.word_vectors, model.author_vectors[0]
    cos = w @ q / (np.linalg.norm(w, axis=1) * np.linalg.norm(q))
    assert [word for word, _ in every] == [model.vocabulary[i] for i in np.argsort(-cos, kind="stable")]
    np.testing.assert_allclose([c for _, c in every], np.sort(cos)[::-1], rtol=1e-12)


def test_nearest_words_ties_keep_vocabulary_order(tmp_path, model):
    # Rewrite the saved word vectors so that words 1 and 3 equal word 0 and word 2 is zero.
    path = tmp_path / "m.merova"
    model.save(str(path))
    d, v = 16, len(model.vocabulary)
    vectors = model.word_vectors.astype(np.float32)
    vectors[1] = vectors[3] = vectors[0]
    vectors[2] = 0.0
    data = path.read_bytes()
    start = data.index(struct.pack("<Q", v * d) + model.word_vectors.astype(np.float32).tobytes()) + 8
    path.write_bytes(data[:start] + vectors.tobytes() + data[start + 4 * v * d:])
    m = PartyEmbeddings.load(str(path))
    ranked = m.nearest_words("g04", v)
    ids = [m.vocabulary.index(word) for word, _ in ranked]
    tied = [i for i in ids if i in (0, 1, 3)]
    assert tied == [0, 1, 3]
    assert dict(ranked)[m.vocabulary[2]] == 0.0


def test_guided_positions_rules(model):
    g = model.guided_positions(LEFT[:5] + ["not-a-word"], RIGHT[:5])
    assert g.shape == (12,) and g.dtype == np.float64
    assert abs(g.mean()) < 1e-12 and g.std() == pytest.approx(1.0, rel=1e-12)
    np.testing.assert_array_equal(model.guided_positions(RIGHT[:5], LEFT[:5] + ["not-a-word"]), -g)
    np.testing.assert_array_equal(model.guided_positions(LEFT[:3], LEFT[:3]), np.zeros(12))
    twice = model.guided_positions([LEFT[0], LEFT[0], LEFT[1]], RIGHT[:1])
    w, v = model.word_vectors, model.vocabulary
    axis = w[v.index(RIGHT[0])] - (2 * w[v.index(LEFT[0])] + w[v.index(LEFT[1])]) / 3
    p = model.author_vectors @ axis
    np.testing.assert_allclose(twice, (p - p.mean()) / p.std(), rtol=1e-9, atol=1e-12)
    with pytest.raises(ValueError, match="no left-lexicon words are in the vocabulary"):
        model.guided_positions([LEFT[0].upper()], [])
    with pytest.raises(ValueError, match="no right-lexicon words are in the vocabulary"):
        model.guided_positions(LEFT[:1], [])


# ---- model files ------------------------------------------------------------------------------

def read_all(m):
    return dict(words=m.word_vectors, groups=m.author_vectors, positions=m.author_positions, names=m.author_names,
                vocabulary=m.vocabulary, history=m.fit_history, num=m.num_authors, settings=m.settings,
                near=m.nearest_words("g02", 7), guided=m.guided_positions(LEFT, RIGHT))


def test_unfitted_file_is_103_bytes_and_loads_unfitted(tmp_path):
    path = tmp_path / "m.merova"
    PartyEmbeddings(3, min_count=0, seed=9).save(str(path))
    data = path.read_bytes()
    assert len(data) == 103 and data[:8] == b"MEROVA\x01\x24"
    assert data[8 + 24:8 + 32] == struct.pack("<Q", 1)  # min_count saved as floored
    back = PartyEmbeddings.load(str(path))
    assert repr(back) == "PartyEmbeddings(num_dims=3, vector_size=200, fitted=false)"
    assert back.settings == PartyEmbeddings(3, min_count=1, seed=9).settings
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        back.vocabulary


def test_exact_save_and_load(tmp_path, model, controlled):
    path = tmp_path / "m.merova"
    for m in (model, controlled):
        back, _ = assert_round_trip(m, path)
        assert canonical(read_all(back)) == canonical(read_all(m))  # the nearest words and guided positions too
        assert back.author_vectors.shape[0] == 12
    data = path.read_bytes()
    v, g, e = len(controlled.vocabulary), 12, 2
    names = sum(8 + len(s.encode()) for s in controlled.author_names)
    words = sum(8 + len(s.encode()) for s in controlled.vocabulary)
    body = 65 + 8 + names + 8 + words + 9 + g * (8 + 8 * 3) + 27 + 9 + 4 * v * 16 + 9 + 4 * (g + 2) * 16 + 8 + 8 * e
    assert len(data) == 8 + body
    path.write_bytes(data + b"extra")
    np.testing.assert_array_equal(PartyEmbeddings.load(str(path)).author_positions, controlled.author_positions)


def test_load_refuses_damaged_files(tmp_path, model):
    path = tmp_path / "m.merova"
    model.save(str(path))
    data = path.read_bytes()
    assert_load_refuses(path, PartyEmbeddings.load, header_cases(data, "PartyEmbeddings"))
    for call in (lambda: model.save(tmp_path), lambda: PartyEmbeddings.load(tmp_path)):
        with pytest.raises(TypeError, match="argument 'path'"):
            call()
    with pytest.raises(OSError):
        PartyEmbeddings.load(str(tmp_path / "missing"))
    check_damaged_copies(path, data, PartyEmbeddings.load,
                         [read_all, lambda m: m.distance("g00", "g01"), lambda m: repr(m)],
                         allowed=("model is not fitted yet", "is not a group label", "lexicon words"))


def party_record(fitted=True, names=("x", "y"), vocabulary=("a", "b", "c"), d=2, num_dims=2, positions="auto",
                 num_groups="auto", num_controls=0, num_words="auto", words="auto", labels="auto", history=(0.5,),
                 vector_size=None, min_count=5):
    """A PartyEmbeddings record; "auto" sizes a field from the names and vocabulary, None leaves
    an optional field absent."""
    g, v = len(names), len(vocabulary)
    auto = lambda value, default: default() if isinstance(value, str) and value == "auto" else value
    positions = auto(positions, lambda: [[0.5 * (i + 1)] * num_dims for i in range(g)])
    words = auto(words, lambda: [0.25] * (v * d))
    labels = auto(labels, lambda: [1.0 + i for i in range((g + num_controls) * d)])
    return model_file(36, [
        u64(num_dims), u64(d if vector_size is None else vector_size), u64(20), u64(min_count), u64(5), f64(1e-4),
        f64(0.025), u64(13), boolean(fitted), strs(list(names)), strs(list(vocabulary)),
        opt(None if positions is None else vec_vec(positions, "d")), opt(u64(auto(num_groups, lambda: g))),
        opt(u64(num_controls)), opt(u64(auto(num_words, lambda: v))), opt(None if words is None else vec(words, "f")),
        opt(None if labels is None else vec(labels, "f")), vec(list(history), "d")])


def test_load_follows_the_record(tmp_path):
    path = tmp_path / "m.merova"
    path.write_bytes(party_record(num_controls=1))
    m = PartyEmbeddings.load(str(path))
    np.testing.assert_array_equal(m.author_vectors, [[1.0, 2.0], [3.0, 4.0]])  # the control row stays hidden
    assert m.distance("x", "y") == math.sqrt(8.0) and m.fit_history == [(1, 0.5)]
    # Flag set without word vectors: no fit, in repr and results.
    path.write_bytes(party_record(words=None))
    m = PartyEmbeddings.load(str(path))
    assert repr(m) == "PartyEmbeddings(num_dims=2, vector_size=2, fitted=false)"
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.word_vectors
    # Vectors without positions: the positions read as not fitted, the rest answers.
    path.write_bytes(party_record(positions=None))
    m = PartyEmbeddings.load(str(path))
    assert m.word_vectors.shape == (3, 2)
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.author_positions
    # A stored min_count of 0 reads as 1, as the constructor floors it.
    path.write_bytes(party_record(min_count=0))
    assert PartyEmbeddings.load(str(path)).settings["min_count"] == 1


@pytest.mark.parametrize("kwargs, detail", [
    (dict(vector_size=0, words=[]), "settings: vector_size must be >= 2"),
    (dict(num_words=4), "num_words is 4, but the record holds 3"),
    (dict(num_groups=3), "num_groups is 3, but the record holds 2"),
    (dict(words=[0.0] * 5), "word_vectors holds 5 values, expected 3 x 2"),
    (dict(labels=None), "label_vectors holds 0 values, expected 2 x 2"),
    (dict(num_controls=2**64 - 1, labels=[]), "num_controls 18446744073709551615 is too large"),
    (dict(positions=[[0.0, 0.0]]), "author_positions has 1 entries, expected 2"),
    (dict(positions=[[0.0], [1.0]]), "an author_positions row has 1 entries, expected 2"),
])
def test_load_refuses_inconsistent_records(tmp_path, kwargs, detail):
    path = tmp_path / "m.merova"
    path.write_bytes(party_record(**kwargs))
    with pytest.raises(ValueError, match=re.escape("not a valid merova model file: " + detail)):
        PartyEmbeddings.load(str(path))
