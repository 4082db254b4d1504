"""The CorEx class: construction checks in order, fit input and anchors, transform, planted
recovery, the read surface, Ctrl-C and model files (kind 48)."""

import math
import re
import struct

import numpy as np
import pytest

from merova import CorEx, Corpus

from corex_s3_util import adjusted_rand_index, planted_factor_docs
from factorisation_util import Record
from model_file_util import assert_load_refuses, check_damaged_copies, header_cases
from model_checks import assert_round_trip, assert_unfitted, state_of

DOCS, GROUP_OF, FACTORS, WORDS = planted_factor_docs(num_docs=200, groups=3, per_group=5, seed=1)
NOT_FITTED = re.escape("model is not fitted yet; call fit() first")
NAN = float("nan")


@pytest.fixture(scope="module")
def fitted():
    return CorEx(3).fit(DOCS, iters=60)


# ---------------------------------------------------------------------------- construction

def test_defaults_before_a_fit(tmp_path):
    m = CorEx()
    assert repr(m) == "CorEx(num_topics=2, anchors=0, fitted=false)"
    assert m.settings == {"num_topics": 2, "anchor_strength": 1.0, "count": "binarize", "convergence_tol": 1e-5,
                          "seed_match": "fixed", "case_insensitive": False, "seed": 13}
    assert list(m.settings) == ["num_topics", "anchor_strength", "count", "convergence_tol", "seed_match",
                                "case_insensitive", "seed"]
    assert (m.num_topics, m.seed) == (2, 13)
    assert_unfitted(m, tmp_path / "never.bin")


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        ((0,), {}, ValueError, "num_topics must be >= 1, got 0"),
        ((-3,), {}, ValueError, "num_topics must be >= 1, got -3"),
        # num_topics is checked as soon as it converts, before anchor_words.
        ((0,), {"anchor_words": ["x"]}, ValueError, "num_topics must be >= 1, got 0"),
        ((2,), {"anchor_words": [("a", ["x"])]}, TypeError,
         "argument 'anchor_words': 'list' object cannot be converted to 'PyDict'"),
        # Every conversion runs before the value checks.
        ((2,), {"count": "bad", "seed": "x"}, TypeError, "argument 'seed'"),
        ((2,), {"convergence_tol": NAN, "count": "bad"}, ValueError, "convergence_tol must be finite and >= 0 (got NaN)"),
        ((2,), {"convergence_tol": -1.0}, ValueError, "convergence_tol must be finite and >= 0 (got -1)"),
        ((2,), {"count": "Fraction", "seed_match": "bad"}, ValueError,
         "count='fraction' is not yet implemented; use count='binarize'"),
        ((2,), {"count": "", "seed_match": "bad"}, ValueError, "count must be 'binarize' (got \"\")"),
        ((2,), {"count": 'Ti"f', "seed_match": "bad"}, ValueError, "count must be 'binarize' (got \"ti\\\"f\")"),
        ((2,), {"seed_match": "Fixed", "anchor_words": {}}, ValueError,
         'seed_match must be "fixed", "glob", or "regex", got "Fixed"'),
        ((2,), {"anchor_words": {}, "anchor_strength": 0.0}, ValueError, "provide at least one seeded/keyword topic"),
        ((2,), {"anchor_words": {"a": "xy"}}, ValueError, "seed/keyword dict values must be lists of strings"),
        ((2,), {"anchor_words": {"a": ["x"], "b": ["y"], "c": ["z"]}, "anchor_strength": 0.0}, ValueError,
         "num_topics (2) must be >= the number of anchor groups (3)"),
        ((2,), {"anchor_strength": 0.0}, ValueError, "anchor_strength must be finite and > 0"),
        ((2,), {"anchor_strength": math.inf}, ValueError, "anchor_strength must be finite and > 0"),
    ],
)
def test_constructor_checks_in_order(args, kwargs, exc, message):
    with pytest.raises(exc, match="^" + re.escape(message)):
        CorEx(*args, **kwargs)


def test_accepted_edge_settings():
    assert CorEx(count="BiNaRiZe").settings["count"] == "binarize"
    assert CorEx(convergence_tol=-0.0).settings["convergence_tol"] == 0.0
    assert CorEx(anchor_strength=5e-324).settings["anchor_strength"] == 5e-324
    m = CorEx(3, anchor_words={"a": ["x"]})
    assert repr(m) == "CorEx(num_topics=3, anchors=1, fitted=false)"
    m.topic_names = ["p", "q", "r"]  # the setter needs no fit
    with pytest.raises(ValueError, match=re.escape("topic_names must have length 3 (got 2)")):
        m.topic_names = ["p", "q"]
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del m.topic_names


# ---------------------------------------------------------------------------- fit

@pytest.mark.parametrize(
    "model, data, exc, message",
    [
        (CorEx(2), 5, ValueError, "fit() expects a Corpus or a list of token lists"),
        (CorEx(2), "ab", ValueError, "fit() expects a Corpus or a list of token lists"),
        (CorEx(2), [], ValueError, "corpus has no words after tokenization (all documents are empty)"),
        (CorEx(5), [["a", "b"], ["c"]], ValueError, "vocabulary must have at least num_topics words"),
        (CorEx(2, anchor_words={'q"x': ["zz"]}), [["a", "b"]], ValueError,
         'anchor group "q\\"x" matched no vocabulary words'),
        (CorEx(2, anchor_words={"a": ["("]}, seed_match="regex"), [["a", "b"]], ValueError, "invalid seed pattern \"(\": "),
    ],
)
def test_fit_errors(model, data, exc, message):
    with pytest.raises(exc, match="^" + re.escape(message)):
        model.fit(data)
    assert repr(model).endswith("fitted=false)")


def test_tables_beyond_memory_raise_memory_error_naming_num_topics():
    m = CorEx(100000)
    with pytest.raises(MemoryError, match="^num_topics is too large"):
        m.fit([[f"w{i}" for i in range(100000)]])
    assert repr(m).endswith("fitted=false)")


def test_fit_argument_conversion_and_a_failed_fit_keeps_the_old_one(fitted):
    m = CorEx(2).fit(DOCS[:40], iters=5)
    before = m.doc_topic
    with pytest.raises(TypeError, match="argument 'iters'"):
        m.fit(DOCS, iters="5")
    with pytest.raises(ValueError, match="vocabulary must have at least num_topics words"):
        CorEx(40).fit(DOCS)
    with pytest.raises(ValueError):
        m.fit([])
    np.testing.assert_array_equal(m.doc_topic, before)
    assert m.iters_run == 5


def test_planted_groups_are_recovered(fitted):
    words = fitted.vocabulary
    keep = [i for i, w in enumerate(words) if GROUP_OF[w] >= 0]
    assert adjusted_rand_index([GROUP_OF[words[i]] for i in keep], [fitted.clusters[i] for i in keep]) >= 0.9
    # Each topic's labels follow one planted factor.
    for k in range(3):
        agree = max(np.mean(fitted.labels[:, k] == FACTORS[:, g]) for g in range(3))
        assert agree >= 0.9
    tc = fitted.topic_tc
    assert tc == sorted(tc, reverse=True)
    assert fitted.total_correlation == pytest.approx(sum(tc))


def test_anchors_map_to_topics_in_dict_order():
    m = CorEx(3, anchor_words={"second": ["g1w0", "g1w1"], "first": ["g0w0"]}, anchor_strength=3.0).fit(DOCS, iters=40)
    assert m.topic_names == ["topic_0", "topic_1", "topic_2"]
    alpha = m.alpha
    v = {w: i for i, w in enumerate(m.vocabulary)}
    assert alpha[0, v["g1w0"]] == 3.0 and alpha[1, v["g0w0"]] == 3.0
    assert alpha[1, v["g1w0"]] == 0.0 and alpha[2, v["g0w0"]] == 0.0
    # The anchor pulls the rest of its group to its topic.
    assert [m.clusters[v[f"g1w{i}"]] for i in range(5)] == [0] * 5
    assert [m.clusters[v[f"g0w{i}"]] for i in range(5)] == [1] * 5
    # Case-insensitive glob matching.
    m2 = CorEx(2, anchor_words={"a": ["G2W*"]}, seed_match="glob", case_insensitive=True).fit(DOCS, iters=3)
    assert all(m2.alpha[0, v[f"g2w{i}"]] == 1.0 for i in range(5))


def test_iteration_schedule_and_history():
    m = CorEx(2).fit(DOCS, iters=0)
    assert (m.iters_run, m.converged, m.tc_history, m.total_correlation) == (0, False, [], 0.0)
    assert np.all(m.doc_topic == 0.999999) and np.all(m.labels == 1)
    m.fit(DOCS, iters=3, convergence_tol=0.0)
    h = m.tc_history
    assert m.fit_history == [(1, h[0]), (2, h[1]), (3, h[2])]
    m.fit(DOCS, iters=100, convergence_tol=1e300)
    assert (m.iters_run, m.converged, m.early_stopped) == (11, True, True)
    assert m.labels.dtype == np.int64
    np.testing.assert_array_equal(m.labels, (m.doc_topic > 0.5).astype(np.int64))


def test_same_result_for_any_thread_count_and_refit(fitted):
    runs = [CorEx(3).fit(DOCS, iters=60, num_threads=t) for t in (None, 0, 1, 4)]
    for r in runs:
        np.testing.assert_array_equal(r.doc_topic, fitted.doc_topic)
        np.testing.assert_array_equal(r.alpha, fitted.alpha)
        assert r.tc_history == fitted.tc_history


def test_corpus_input_and_case_sensitive_tokens():
    docs = [["Apple", "apple", "b"], ["apple", "b", "c"], ["Apple", "c"]] * 5
    m = CorEx(2).fit(docs, iters=5)
    assert m.vocabulary == ["Apple", "apple", "b", "c"]
    m2 = CorEx(2).fit(Corpus.from_documents(docs), iters=5)
    assert m2.vocabulary == m.vocabulary
    np.testing.assert_array_equal(m2.doc_topic, m.doc_topic)


# ---------------------------------------------------------------------------- transform

def test_transform(fitted):
    np.testing.assert_allclose(fitted.transform(DOCS), fitted.doc_topic, rtol=0, atol=1e-12)
    assert fitted.transform([]).shape == (0, 0)
    empty = fitted.transform([[], ["nothing", "G0W0"], DOCS[0] + DOCS[0]])
    np.testing.assert_array_equal(empty[0], empty[1])  # unknown (also differently cased) tokens drop
    np.testing.assert_array_equal(empty[2], fitted.transform([DOCS[0]])[0])  # repeats count once
    assert np.all((empty >= 1e-6) & (empty <= 0.999999))
    other = Corpus.from_documents([["zz"] + DOCS[5], DOCS[7]])
    np.testing.assert_array_equal(fitted.transform(other), fitted.transform([["zz"] + DOCS[5], DOCS[7]]))
    with pytest.raises(ValueError, match=re.escape("transform() expects a Corpus or a list of token lists")):
        fitted.transform(3)


def test_top_words_and_coherence(fitted):
    tw = fitted.topic_word
    np.testing.assert_array_equal(tw, fitted.alpha * fitted.mis)
    top = fitted.top_words(3, topic=1, weights=True)
    order = np.argsort(-tw[1], kind="stable")[:3]
    assert top == [(fitted.vocabulary[i], tw[1, i]) for i in order]
    assert fitted.top_words(0) == [[], [], []]
    assert len(fitted.top_words(1000)[0]) == len(fitted.vocabulary)
    with pytest.raises(ValueError, match="topic out of range"):
        fitted.top_words(topic=3)
    c = fitted.coherence(5)
    assert c.shape == (3,) and np.all(np.isfinite(c))
    with pytest.raises(TypeError, match="must be a non-negative int, got a bool"):
        fitted.coherence(True)


def test_sigint_stops_the_fit_and_stores_nothing(ctrl_c):
    docs = DOCS * 10

    def fit(m, iters):
        m.fit(docs, iters=iters, convergence_tol=0.0)

    m = CorEx(3)
    ctrl_c(fit, m, lambda: CorEx(3), probe=10)
    assert repr(m).endswith("fitted=false)")
    fit(m, 4)
    before = state_of(m)
    ctrl_c(fit, m, lambda: CorEx(3), probe=10)
    assert state_of(m) == before
    assert m.iters_run == 4


# ---------------------------------------------------------------------------- model files

def test_save_load_round_trip(tmp_path, fitted):
    m = CorEx(3, anchor_words={"a": ["g0w0"]}, seed_match="glob", seed=4).fit(DOCS, iters=15)
    m.topic_names = ["x", "y", "z"]
    back, data = assert_round_trip(m, tmp_path / "c.bin")
    assert data[:8] == b"MEROVA\x01\x30"
    np.testing.assert_array_equal(back.transform(DOCS[:9]), m.transform(DOCS[:9]))
    assert back.top_words(4) == m.top_words(4)


def patched(data, offset, raw):
    return data[:offset] + raw + data[offset + len(raw):]


# Offsets in a file of CorEx(2) without anchors: num_topics at 8, anchor_strength at 32, count's
# text at 48, convergence_tol at 56, seed_match's text at 72.
@pytest.mark.parametrize(
    "offset, raw, message",
    [
        (8, b"\0", "num_topics must be >= 1, got 0"),
        (32, struct.pack("<d", 0.0), "anchor_strength must be finite and > 0"),
        (48, b"binarizx", "count must be 'binarize' (got \"binarizx\")"),
        (56, struct.pack("<d", NAN), "convergence_tol must be finite and >= 0 (got NaN)"),
        (72, b"fixex", 'seed_match must be "fixed", "glob", or "regex", got "fixex"'),
    ],
)
def test_load_refuses_settings_the_constructor_refuses(tmp_path, offset, raw, message):
    path = tmp_path / "c.bin"
    CorEx(2).fit(DOCS[:12], iters=2).save(str(path))
    data = path.read_bytes()
    path.write_bytes(patched(data, offset, raw))
    with pytest.raises(ValueError, match=re.escape("not a valid merova model file: settings: " + message)):
        CorEx.load(str(path))
    path.write_bytes(data)
    assert CorEx.load(str(path)).fit(DOCS[:12], iters=2).num_topics == 2


def test_damaged_files_are_refused_or_answer_cleanly(tmp_path, fitted):
    path = tmp_path / "c.bin"
    small = CorEx(2).fit(DOCS[:12], iters=3)
    small.save(str(path))
    data = path.read_bytes()
    assert_load_refuses(path, CorEx.load, header_cases(data, "CorEx"))
    probes = [lambda m: m.transform(DOCS[:3]), lambda m: m.top_words(3), lambda m: m.coherence(3),
              lambda m: m.doc_topic, lambda m: m.labels, lambda m: m.topic_names]
    check_damaged_copies(tmp_path / "d.bin", data, CorEx.load, probes,
                         allowed=("model is not fitted yet", "inconsistent", "no training corpus", "topic out of range"))


def corex_file(m, k=None, fitted=True, corpus=True, **override):
    """A kind-48 record from a fitted model's properties (zero tables for those it does not
    expose); `override` replaces fields by name."""
    vocab, docs_words = m.vocabulary, DOCS
    index = {w: i for i, w in enumerate(vocab)}
    docs = [[index[w] for w in d] for d in docs_words]
    k = m.num_topics if k is None else k
    v, d = len(vocab), len(docs)
    f = dict(vocab_size=v, topic_word=m.topic_word.tolist(), doc_topic=m.doc_topic.tolist(), mis=m.mis.tolist(),
             alpha=m.alpha.tolist(), labels=m.labels.tolist(), clusters=list(m.clusters),
             signs=[[0] * v for _ in range(m.num_topics)], topic_tc=m.topic_tc, log_p_y=[-0.5] * m.num_topics,
             table=[[-0.5] * m.num_topics for _ in range(v)], log_p_x0=[-0.5] * v, log_odds=[0.1] * v,
             total_correlation=None, tc_history=[1.0])
    f.update(override)
    if f["total_correlation"] is None:
        f["total_correlation"] = sum(f["topic_tc"])
    r = Record(48).u64(k).strings([]).u64(0).f64(1.0).string("binarize").f64(1e-5).string("fixed").u8(0).u64(13)
    r.u8(1 if fitted else 0).strings([f"topic_{i}" for i in range(k)])
    if corpus:
        r.present().corpus(vocab, docs)
    else:
        r.absent()
    r.present().u64(f["vocab_size"]).present().u64(0)
    for name in ("topic_word", "doc_topic", "mis", "alpha"):
        r.present().rows(f[name])
    for name in ("labels",):
        r.present().u64(len(f[name]))
        for row in f[name]:
            r.u64(len(row))
            for b in row:
                r.u8(b)
    r.present().u64(len(f["clusters"]))
    for c in f["clusters"]:
        r.u64(c)
    r.present().u64(len(f["signs"]))
    for row in f["signs"]:
        r.u64(len(row))
        for b in row:
            r.u8(b & 0xFF)
    r.present().f64s(f["topic_tc"]).present().f64(f["total_correlation"]).present().f64s(f["tc_history"])
    r.present().u8(0).present().u64(1).present().f64s(f["log_p_y"]).present()
    for _ in range(4):
        r.rows(f["table"])
    r.present().f64s(f["log_p_x0"]).present().f64s(f["log_odds"])
    return r


def changed(rows, row, col, value):
    """A copy of the nested list `rows` with one entry replaced."""
    out = [list(r) for r in rows]
    out[row][col] = value
    return out


def fitted_fields(m):
    """The fitted model's values the consistency cases start from."""
    return {"topic_word": m.topic_word.tolist(), "doc_topic": m.doc_topic.tolist(), "mis": m.mis.tolist(),
            "alpha": m.alpha.tolist(), "labels": m.labels.tolist(), "clusters": list(m.clusters)}


def other_cluster(m):
    clusters = list(m.clusters)
    clusters[0] = (clusters[0] + 1) % m.num_topics
    return {"clusters": clusters}


def flipped_label(m):
    labels = m.labels.tolist()
    labels[0][0] = 1 - labels[0][0]
    return {"labels": labels}


def off_product(m):
    return {"topic_word": changed(m.topic_word.tolist(), 0, 0, float(m.topic_word[0, 0]) + 0.25)}


def bad_mis(m):
    # mis and topic_word together, so that only the range of mis is wrong
    return {"mis": changed(m.mis.tolist(), 0, 0, -0.5),
            "topic_word": changed(m.topic_word.tolist(), 0, 0, float(m.alpha[0, 0]) * -0.5)}


def bad_alpha(m):
    return {"alpha": changed(m.alpha.tolist(), 0, 0, 1.5),
            "topic_word": changed(m.topic_word.tolist(), 0, 0, 1.5 * float(m.mis[0, 0]))}


# (override of the fields, or a function of the fitted model giving one; the message after
# "not a valid merova model file: the CorEx fit is inconsistent: ", or None for a valid record)
INCONSISTENT = [
    ({}, None),
    ({"vocab_size": 3}, "vocab_size is 3"),
    ({"alpha": [[0.1] * 4] * 3}, "a topic-word table is not"),
    ({"table": [[0.0] * 2] * 5}, "a marginal table is not"),
    ({"log_p_y": [0.0]}, "a per-topic vector"),
    ({"log_odds": [0.0]}, "a per-word vector"),
    ({"clusters": [7] * 19}, "cluster 7 is not below 3"),
    ({"doc_topic": [[0.5] * 3]}, "doc_topic is not 200 x 3"),
    ({"k": 5}, "a topic-word table is not 5 x 19"),
    (bad_mis, "mis holds -0.5 at row 0, col 0"),
    (bad_alpha, "alpha holds 1.5 at row 0, col 0, outside [0, 1]"),
    (off_product, "at row 0, col 0, not alpha * mis"),
    ({"signs": [[2] * 19] * 3}, "signs hold 2 at row 0, col 0"),
    (other_cluster, "of word 0 is not its topic of largest alpha"),
    (lambda m: {"doc_topic": changed(m.doc_topic.tolist(), 0, 0, 1.0)}, "doc_topic holds 1 at row 0, col 0"),
    (lambda m: {"doc_topic": changed(m.doc_topic.tolist(), 0, 0, 0.0)}, "doc_topic holds 0 at row 0, col 0"),
    (flipped_label, "at row 0, col 0, where doc_topic is"),
    ({"topic_tc": [float("inf"), 0.0, 0.0]}, "topic_tc holds inf at entry 0"),
    ({"log_p_y": [-0.5, 0.5, -0.5]}, "log_p_y holds 0.5 at entry 1"),
    ({"log_p_y": [-0.5, -0.5, float("-inf")]}, "log_p_y holds -inf at entry 2"),
    ({"total_correlation": 123.0}, "total_correlation is 123, but topic_tc sums to"),
    ({"table": [[-0.5, float("inf"), -0.5]] * 19}, "log_p_x0_y0 holds inf"),
    ({"tc_history": [1.0, 2.0]}, "tc_history has 2 entries for 1 iterations"),
]


@pytest.mark.parametrize("override, fragment", INCONSISTENT)
def test_inconsistent_records_are_refused_at_load(tmp_path, fitted, override, fragment):
    kwargs = dict(override(fitted) if callable(override) else override)
    k = kwargs.pop("k", None)
    path = corex_file(fitted, k=k, **kwargs).write(tmp_path / "x.bin")
    if fragment is None:
        m = CorEx.load(path)
        assert m.transform(DOCS[:2]).shape == (2, 3) and len(m.top_words(2)) == 3
        return
    prefix = "not a valid merova model file: the CorEx fit is inconsistent: "
    with pytest.raises(ValueError, match="^" + re.escape(prefix) + ".*" + re.escape(fragment)):
        CorEx.load(path)


@pytest.mark.parametrize("field", ["log_p_x0", "log_odds", "mis"])
@pytest.mark.parametrize("value", [float("nan"), float("inf"), float("-inf")])
def test_non_finite_count_statistics_are_refused_at_load(tmp_path, fitted, field, value):
    fields = fitted_fields(fitted)
    override = {field: changed(fields["mis"], 1, 2, value)} if field == "mis" else {field: [-0.5] * 2 + [value] + [-0.5] * 16}
    path = corex_file(fitted, **override).write(tmp_path / "x.bin")
    name = "log_odds_x0" if field == "log_odds" else field
    where = "row 1, col 2" if field == "mis" else "entry 2"
    with pytest.raises(ValueError, match=re.escape(f"not a valid merova model file: {name} holds a non-finite value "
                                                   f"({'NaN' if value != value else value} at {where})")):
        CorEx.load(path)


def test_unfitted_record_and_missing_corpus(tmp_path, fitted):
    m = CorEx.load(corex_file(fitted, fitted=False).write(tmp_path / "u.bin"))
    assert repr(m) == "CorEx(num_topics=3, anchors=0, fitted=false)"
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.doc_topic
    m = CorEx.load(corex_file(fitted, corpus=False).write(tmp_path / "n.bin"))
    assert m.doc_topic.shape == (200, 3)
    for call in (lambda: m.vocabulary, lambda: m.doc_names, lambda: m.top_words(), lambda: m.transform(DOCS[:1])):
        with pytest.raises(ValueError, match="no training corpus"):
            call()
