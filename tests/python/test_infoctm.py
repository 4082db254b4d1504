"""InfoCTM: construction checks in order, language selection, fit conversions and edges,
per-language read-outs, transforms, interrupts, model file 43 and planted bilingual
recovery."""

import math
import re

import numpy as np
import pytest

from merova import InfoCTM
from model_file_util import InPlaceFile, assert_load_refuses, header_cases, load_damaged_copies, with_double
from model_checks import assert_interrupt_keeps, assert_round_trip

NOT_FITTED = re.escape("model is not fitted yet; call fit() first")


def bilingual(num_docs_a, num_docs_b, num_topics=3, block=6, length=20, seed=0):
    """Planted topics over two vocabularies: topic k is uniform over words a{k}_{i} in language a
    and b{k}_{i} in language b; documents are LDA draws with sparse proportions; the dictionary
    pairs a{k}_{i} with b{k}_{i}."""
    rng = np.random.default_rng(seed)

    def docs(prefix, n):
        out = []
        for _ in range(n):
            theta = rng.dirichlet([0.2] * num_topics)
            topics = rng.choice(num_topics, size=length, p=theta)
            out.append([f"{prefix}{k}_{rng.integers(block)}" for k in topics])
        return out

    dictionary = [(f"a{k}_{i}", f"b{k}_{i}") for k in range(num_topics) for i in range(block)]
    return docs("a", num_docs_a), docs("b", num_docs_b), dictionary


DOCS_A, DOCS_B, DICT = bilingual(24, 20)


def fitted(iters=3, **kw):
    m = InfoCTM(3, hidden_size=8, seed=kw.pop("seed", 1), **kw.pop("init", {}))
    return m.fit(DOCS_A, DOCS_B, dictionary=DICT, iters=iters, batch_size=8, **kw)


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((0,), {}, ValueError, "num_topics must be >= 1, got 0"),
    ((-3,), {}, ValueError, "num_topics must be >= 1, got -3"),
    ((1,), {}, ValueError, "need at least 2 topics"),
    ((1,), {"dropout": 2.0}, ValueError, "need at least 2 topics"),
    ((2,), {"dropout": 1.0}, ValueError, "dropout must be in [0, 1)"),
    ((2,), {"dropout": float("nan")}, ValueError, "dropout must be in [0, 1)"),
    ((2,), {"mi_temperature": float("inf")}, ValueError, "mi_temperature must be > 0"),
    ((2,), {"mi_temperature": 0.0}, ValueError, "mi_temperature must be > 0"),
    ((2,), {"mi_weight": -1.0}, ValueError, "mi_weight must be finite and > 0 (got -1)"),
    ((2,), {"lr": 0.0, "hidden_size": 0}, ValueError, "lr must be finite and > 0 (got 0)"),
    ((2,), {"convergence_tol": -1e-7}, ValueError, "convergence_tol must be finite and >= 0 (got -0.0000001)"),
    ((2,), {"hidden_size": 0}, ValueError, "hidden_size must be >= 1"),
    ((2,), {"pos_threshold": float("nan")}, ValueError, "pos_threshold must be finite (got NaN)"),
    ((2,), {"languages": ["en", "de"]}, TypeError, "argument 'languages'"),
    ((2,), {"languages": ("en",)}, ValueError, "expected tuple of length 2, but got tuple of length 1"),
    ((2,), {"languages": ("en", 3)}, TypeError, "argument 'languages'"),
    ((2,), {"seed": -1}, OverflowError, None),
    ((2,), {"mi_weight": "x"}, TypeError, "argument 'mi_weight'"),
    ((2, 3), {}, TypeError, "takes 1 positional argument"),
])
def test_constructor_checks_in_order(args, kwargs, error, message):
    with pytest.raises(error, match=message and re.escape(message)):
        InfoCTM(*args, **kwargs)


def test_accepted_edges_and_settings():
    m = InfoCTM(2, convergence_tol=-0.0, pos_threshold=-5.0, mi_weight=5e-324, languages=("en", "de"))
    assert m.settings == {"num_topics": 2, "mi_weight": 5e-324, "mi_temperature": 0.2, "pos_threshold": -5.0,
                          "hidden_size": 100, "dropout": 0.0, "lr": 0.002, "convergence_tol": -0.0, "seed": 13,
                          "languages": ("en", "de")}
    assert InfoCTM(2).settings["languages"] == ("a", "b")
    assert (m.seed, m.num_topics, m.fit_history, m.converged, m.early_stopped) == (13, 2, [], None, None)
    assert repr(m) == "InfoCTM(num_topics=2, unfitted)"
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.doc_topic()
    with pytest.raises(ValueError, match="lang must be one of"):
        m.vocabulary("fr")  # the selector runs before the fitted check
    with pytest.raises(AttributeError):
        m.seed = 3


@pytest.mark.parametrize("languages, lang, index", [
    (("en", "de"), "en", 0), (("en", "de"), "a", 0), (("en", "de"), "0", 0),
    (("en", "de"), "de", 1), (("en", "de"), "b", 1), (("en", "de"), "1", 1),
    (("b", "a"), "b", 0), (("b", "a"), "a", 0), (("b", "a"), "0", 0), (("b", "a"), "1", 1),
])
def test_select_language(languages, lang, index):
    m = InfoCTM(3, hidden_size=8, languages=languages).fit(DOCS_A, DOCS_B, dictionary=DICT, iters=1)
    assert m.vocabulary(lang) == m.vocabulary("0" if index == 0 else "1")
    assert m.doc_topic(lang).shape[0] == (len(DOCS_A) if index == 0 else len(DOCS_B))


def test_select_language_refusals():
    m = InfoCTM(3, hidden_size=8, languages=("en", 'd"e')).fit(DOCS_A, DOCS_B, dictionary=DICT, iters=1)
    for bad in ["EN", "c"]:
        with pytest.raises(ValueError) as e:
            m.topic_word(bad)
        assert str(e.value) == f'lang must be one of "en", "d\\"e", "a", or "b"; got "{bad}"'
    with pytest.raises(TypeError, match="argument 'lang'"):
        m.doc_topic(0)


@pytest.mark.parametrize("kwargs, error, message", [
    ({"dictionary": "ab"}, TypeError, "argument 'dictionary'"),
    ({"dictionary": (p for p in DICT)}, TypeError, "argument 'dictionary'"),
    ({"dictionary": [("a0_0", "b0_0", "x")]}, ValueError, "expected tuple of length 2, but got tuple of length 3"),
    ({"dictionary": [["a0_0", "b0_0"]]}, TypeError, "argument 'dictionary'"),
    ({"dictionary": [("a0_0", 1)]}, TypeError, "argument 'dictionary'"),
    ({}, TypeError, "missing 1 required keyword-only argument: 'dictionary'"),
    ({"dictionary": DICT, "embeddings_a": [1.0]}, TypeError, "argument 'embeddings_a'"),
    ({"dictionary": DICT, "embeddings_b": {"b0_0": "xy"}}, TypeError, "argument 'embeddings_b'"),
    ({"dictionary": DICT, "batch_size": None}, TypeError, "argument 'batch_size'"),
    ({"dictionary": DICT, "iters": -1}, OverflowError, None),
    ({"dictionary": DICT, "progress": 3}, TypeError, "progress must be callable, a bool, or None, got int"),
])
def test_fit_argument_conversions(kwargs, error, message):
    m = InfoCTM(3, hidden_size=8)
    with pytest.raises(error, match=message and re.escape(message)):
        m.fit(DOCS_A, DOCS_B, **kwargs)
    assert repr(m) == "InfoCTM(num_topics=3, unfitted)"


@pytest.mark.parametrize("data_a, data_b, message", [
    ("text", DOCS_B, "fit() expects a Corpus or a list of token lists"),
    (DOCS_A, [["x", 1]], "fit() expects a Corpus or a list of token lists"),
    (DOCS_A, [["x", "y"]], "each vocabulary must have at least num_topics words"),
])
def test_fit_data_errors_come_before_progress(data_a, data_b, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        InfoCTM(3).fit(data_a, data_b, dictionary=DICT, progress=3)


def test_a_hidden_size_beyond_memory_is_refused_before_allocation():
    # Both networks' layers, gradients and Adam moments would not fit in memory together.
    m = InfoCTM(2, hidden_size=2**20)
    with pytest.raises(MemoryError, match=re.escape("hidden_size is too large: the computation needs")):
        m.fit(DOCS_A, DOCS_B, dictionary=DICT, iters=1)
    assert m.fit_history == []


def test_fit_accepts_sequences_and_embeddings():
    # A tuple dictionary with unknown and repeated pairs; maps that miss words, vectors of
    # different lengths, NumPy rows.
    emb_a = {"a0_0": [1.0, 0.0], "a0_1": np.array([1.0, 0.0, 0.0]), "zz": (3.0,)}
    m = InfoCTM(3, hidden_size=8).fit(DOCS_A, DOCS_B, dictionary=tuple(DICT) + (("nope", "b0_0"),) + tuple(DICT),
                                      embeddings_a=emb_a, embeddings_b={}, iters=2, batch_size=8)
    assert len(m.fit_history) == 2 and all(math.isfinite(b) for b in m.fit_history)
    assert m.fit(DOCS_A, DOCS_B, dictionary=[], iters=1) is m


@pytest.mark.parametrize("da, db", [(10, 3), (5, 9)])
def test_uneven_corpora(da, db):
    a, b, d = bilingual(da, db, seed=3)
    m = InfoCTM(3, hidden_size=8).fit(a, b, dictionary=d, iters=2, batch_size=4)
    assert m.doc_topic("a").shape == (da, 3) and m.doc_topic("b").shape == (db, 3)
    assert all(math.isfinite(x) for x in m.fit_history)


def test_no_epochs_and_one_document_corpora():
    m = fitted(iters=0)
    assert (m.fit_history, m.converged, m.early_stopped) == ([], False, False)
    np.testing.assert_allclose(m.doc_topic().sum(axis=1), 1.0)
    one = InfoCTM(2, hidden_size=4).fit([["x", "y"]], [["u", "v", "u"]], dictionary=[("x", "u")], iters=2)
    assert [math.copysign(1.0, b) for b in one.fit_history] == [-1.0, -1.0]
    assert one.fit_history == [0.0, 0.0]
    assert one.doc_topic("b").shape == (1, 2)


def test_read_outs_per_language():
    m = fitted()
    va, vb = m.vocabulary("a"), m.vocabulary("1")
    assert vb == list(dict.fromkeys(w for doc in DOCS_B for w in doc))
    assert m.doc_topic().shape == (len(DOCS_A), 3) and m.doc_topic("b").shape == (len(DOCS_B), 3)
    tw = m.topic_word("1")
    assert tw.shape == (3, len(vb))
    np.testing.assert_allclose(tw.sum(axis=1), 1.0)
    np.testing.assert_allclose(m.doc_topic("b").sum(axis=1), 1.0)
    assert m.top_words(0, lang="b") == [[], [], []]
    assert all(len(t) == len(va) for t in m.top_words(1000))
    weighted = m.top_words(4, lang="b", weights=True)
    for k, topic in enumerate(weighted):
        assert [w for w, _ in topic] == m.top_words(4, lang="b")[k]
        assert all(p == tw[k, vb.index(w)] for w, p in topic)
    assert repr(m) == "InfoCTM(num_topics=3, fitted)"
    assert m.converged is False


def test_transform():
    m = fitted()
    assert m.transform([]).shape == (0, 0)
    out = m.transform([["zzz"], DOCS_B[0]], lang="b")
    assert out.shape == (2, 3)
    np.testing.assert_allclose(out[1], m.doc_topic("b")[0], rtol=1e-12)
    # Capitalised tokens match lower-case training words.
    np.testing.assert_array_equal(m.transform([[w.upper() for w in DOCS_A[0]]]), m.transform([DOCS_A[0]]))
    with pytest.raises(ValueError, match=re.escape("transform() expects a Corpus or a list of token lists")):
        m.transform("text")


def test_same_seed_same_bits_and_early_stop():
    a, b = fitted(seed=4), fitted(seed=4)
    np.testing.assert_array_equal(a.topic_word("b"), b.topic_word("b"))
    assert a.fit_history == b.fit_history
    reports = []
    m = fitted(iters=50, init={"convergence_tol": 0.5}, progress=lambda i, n, d: reports.append((i, n)))
    assert m.converged is True and len(m.fit_history) == reports[-1][0] < 50
    assert reports[-2:] == [(reports[-1][0], 50), (reports[-1][0], reports[-1][0])]


def test_keyboard_interrupt_in_a_refit_keeps_the_model():
    m = fitted()
    # The interrupted refit swaps the languages' documents: none of it may reach the model.
    assert_interrupt_keeps(m, lambda **kw: m.fit(DOCS_B, DOCS_A, dictionary=[], iters=5, **kw), at=2)
    # An ordinary exception of the reporter is ignored.
    m.fit(DOCS_A, DOCS_B, dictionary=DICT, iters=2, progress=lambda i, n, d: 1 / 0)
    assert len(m.fit_history) == 2


def test_sigint_stops_a_fit(ctrl_c):
    a, b, d = bilingual(200, 200, seed=5)

    def run(model, iters):
        model.fit(a, b, dictionary=d, iters=iters, batch_size=32)

    m = InfoCTM(3, hidden_size=16)
    ctrl_c(run, m, lambda: InfoCTM(3, hidden_size=16), probe=5)
    assert repr(m) == "InfoCTM(num_topics=3, unfitted)"


def test_save_load_exact(tmp_path):
    m = fitted(init={"languages": ("en", "de")})
    back, data = assert_round_trip(m, tmp_path / "m.bin")
    assert data[:8] == b"MEROVA\x01\x2b"
    for lang, docs in (("a", DOCS_A[:3]), ("b", DOCS_B[:3])):
        np.testing.assert_array_equal(back.transform(docs, lang=lang), m.transform(docs, lang=lang))
    assert repr(back) == "InfoCTM(num_topics=3, fitted)"
    with pytest.raises(TypeError, match="argument 'path'"):
        m.save(3)


def test_fitted_byte_and_header(tmp_path):
    m = fitted()
    path = str(tmp_path / "m.bin")
    m.save(path)
    data = open(path, "rb").read()
    assert data[98] == 1  # the fitted flag follows the names "a" and "b"
    with InPlaceFile(path) as f:
        f.write(data[:98] + b"\x02" + data[99:])
        with pytest.raises(ValueError, match=re.escape(
                "not a valid merova model file: invalid u8 while decoding bool, expected 0 or 1, found 2")):
            InfoCTM.load(path)
        f.write(data[:98] + b"\x00" + data[99:])
        unfitted = InfoCTM.load(path)
        assert repr(unfitted) == "InfoCTM(num_topics=3, unfitted)"
        np.testing.assert_array_equal(unfitted.topic_word(), m.topic_word())
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            unfitted.save(str(tmp_path / "x.bin"))
        f.write(data + b"extra")
        InfoCTM.load(path)
        # The settings' topic count (the body's first field) must be the networks'.
        for k in (2, 4):
            f.write(data[:8] + bytes([k]) + data[9:])
            with pytest.raises(ValueError, match=re.escape(
                    f"not a valid merova model file: InfoCTM settings hold {k} topics but its networks have 3")):
                InfoCTM.load(path)
        for bad, message in header_cases(data, "InfoCTM", 17, "ProdLDA"):
            f.write(bad)
            with pytest.raises(ValueError, match=re.escape(message)):
                InfoCTM.load(path)


def test_every_truncation_and_random_corruption(tmp_path):
    m = InfoCTM(2, hidden_size=2).fit([["x", "y"], ["y", "z"]], [["u", "v"], ["v", "u"]],
                                      dictionary=[("x", "u")], iters=1)
    path = str(tmp_path / "m.bin")
    m.save(path)
    data = open(path, "rb").read()
    with InPlaceFile(path) as f:
        loaded_cuts = []
        for cut in range(len(data)):
            f.write(data[:cut])
            try:
                InfoCTM.load(path)
                loaded_cuts.append(cut)
            except ValueError as e:
                assert str(e).startswith("not a ")
        assert loaded_cuts == []
    probes = [lambda x: (x.topic_word(l), x.doc_topic(l), x.top_words(3, lang=l), x.transform([["x", "u"]], lang=l))
              for l in "ab"]
    loaded = load_damaged_copies(InfoCTM, data, path, probes, trials=1000)
    assert 0 < loaded < 1000


def alignment(model, n=5):
    """Share of topic k's top-n words of language a whose dictionary translation is among
    topic k's top-n words of language b, over all topics."""
    hits = total = 0
    for ta, tb in zip(model.top_words(n, lang="a"), model.top_words(n, lang="b")):
        hits += sum(("b" + w[1:]) in tb for w in ta)
        total += len(ta)
    return hits / total


def test_planted_bilingual_topics_align():
    a, b, d = bilingual(300, 300, num_topics=4, block=6, length=30, seed=11)
    joint = InfoCTM(4, hidden_size=32, lr=0.01, seed=2).fit(a, b, dictionary=d, iters=40, batch_size=64)
    apart = InfoCTM(4, hidden_size=32, lr=0.01, seed=2).fit(a, b, dictionary=[], iters=40, batch_size=64)
    assert alignment(joint) >= 0.8
    assert alignment(apart) < 0.8


def test_load_runs_the_constructors_checks_on_the_stored_settings(tmp_path):
    # A stored setting the constructor refuses is refused as the file is read, with the
    # constructor's message, in the constructor's order.
    path = tmp_path / "m.mrv"
    fitted(init=dict(mi_temperature=0.375, lr=0.0078125)).save(str(path))
    data = path.read_bytes()

    file = "not a valid merova model file: settings: "
    assert_load_refuses(path, InfoCTM.load, [
        (with_double(data, 0.375, 0.0), file + "mi_temperature must be > 0"),
        (with_double(data, 0.0078125, -1.0), file + "lr must be finite and > 0 (got -1)"),
        (with_double(with_double(data, 0.0078125, -1.0), 0.375, 0.0), file + "mi_temperature must be > 0"),
    ])
