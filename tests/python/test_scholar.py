"""Scholar: construction, metadata resolution in fit and prediction, read-outs, the model file
(kind 41) and recovery of a corpus drawn from Scholar's own process."""

import math
import re
import struct

import numpy as np
import pytest

import merova
from merova import Scholar
from borrow_util import check_fit_holds_the_object
from model_file_util import assert_load_refuses, header_cases, load_damaged_copies, with_double
from model_checks import assert_interrupt_keeps, assert_round_trip, assert_unfitted

NOT_FITTED = re.escape("model is not fitted yet; call fit() first")
SMALL = dict(hidden_size=8, batch_size=16, lr=0.01)


def scholar_corpus(n, seed=0, k=3, v=60, length=60):
    """Documents from Scholar's process: a binary covariate shifts the prior logits of topic 0
    by +2 and of topic 1 by -2; topic t's decoder logits are +3 on its block of v / k words and
    -3 elsewhere; a binary content column adds 3 to the logits of w5, w25 and w45; the label is
    drawn from sigmoid(8 (theta_0 - theta_1)). Returns the documents, the covariates, the content,
    the labels and the accuracy of the planted classifier (its mean max probability)."""
    rng = np.random.default_rng(seed)
    block = v // k
    beta = np.full((k, v), -3.0)
    for t in range(k):
        beta[t, t * block:(t + 1) * block] = 3.0
    shift = np.array([2.0, -2.0, 0.0])
    dev = np.zeros(v)
    dev[[5, 25, 45]] = 3.0
    x = rng.integers(0, 2, size=n).astype(float)
    c = rng.integers(0, 2, size=n).astype(float)
    z = shift[None, :] * x[:, None] + 2.0 * rng.normal(size=(n, k))
    theta = np.exp(z)
    theta /= theta.sum(1, keepdims=True)
    logits = theta @ beta + c[:, None] * dev[None, :]
    p = np.exp(logits - logits.max(1, keepdims=True))
    p /= p.sum(1, keepdims=True)
    docs = [[f"w{j}" for j in np.repeat(np.arange(v), rng.multinomial(length, p[d]))] for d in range(n)]
    py = 1 / (1 + np.exp(-8.0 * (theta[:, 0] - theta[:, 1])))
    y = (rng.random(n) < py).astype(int)
    return docs, x[:, None], c[:, None], [int(v) for v in y], float(np.maximum(py, 1 - py).mean())


DOCS, COV, CONTENT, LABELS, _ = scholar_corpus(40, seed=5, length=20)
COV2 = np.hstack([COV, np.linspace(0, 1, 40)[:, None]])


def make(num_topics=3, **kwargs):
    return Scholar(num_topics, **{**SMALL, **kwargs})


def fit(model=None, docs=DOCS, **kwargs):
    kwargs.setdefault("iters", 4)
    kwargs.setdefault("progress", False)
    return (model or make()).fit(docs, **kwargs)


@pytest.fixture(scope="module")
def full():
    """Fit with every role: two covariates, one content column with interactions, labels."""
    return fit(make(interactions=True, covariate_names=["x", "ramp"]), covariates=COV2, content=CONTENT,
               labels=LABELS, iters=6)


def snapshot(m):
    return (m.doc_topic, m.topic_word, m.bound_history, m.topic_names, m.classes, m.settings)


def assert_unchanged(m, before):
    after = snapshot(m)
    np.testing.assert_array_equal(after[0], before[0])
    np.testing.assert_array_equal(after[1], before[1])
    assert after[2:] == before[2:]


# ---- construction ---------------------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, error, message", [
    ((0,), {}, ValueError, "num_topics must be >= 1, got 0"),
    ((-3,), {"alpha": "x"}, ValueError, "num_topics must be >= 1, got -3"),
    ((1,), {"alpha": "x"}, TypeError, "argument 'alpha'"),
    ((1,), {"alpha": 0.0}, ValueError, "need at least 2 topics"),
    ((2,), {"alpha": 0.0, "convergence_tol": -1.0}, ValueError, "alpha must be > 0"),
    ((2,), {"alpha": -1.0}, ValueError, "alpha must be > 0"),
    ((2,), {"alpha": math.nan}, ValueError, "alpha must be > 0"),
    ((2,), {"alpha": math.inf}, ValueError, "alpha must be > 0"),
    ((2,), {"convergence_tol": -1e-9, "dropout": 1.0}, ValueError,
     "convergence_tol must be finite and >= 0 (got -0.000000001)"),
    ((2,), {"convergence_tol": math.nan}, ValueError, "convergence_tol must be finite and >= 0 (got NaN)"),
    ((2,), {"dropout": 1.0, "l2_prior_reg": -1.0}, ValueError, "dropout must be in [0, 1)"),
    ((2,), {"dropout": -0.1}, ValueError, "dropout must be in [0, 1)"),
    ((2,), {"l2_prior_reg": math.inf, "l1_content_reg": -1.0}, ValueError, "l2_prior_reg must be >= 0 and finite"),
    ((2,), {"l1_content_reg": math.nan}, ValueError, "l1_content_reg must be >= 0 and finite"),
    ((2,), {"covariates": [[1.0, 2.0]], "covariate_names": ["a"]}, ValueError,
     "covariate_names has length 1 but covariates has 2 columns"),
    ((2,), {"content": [[1.0]], "content_names": ["a", "b"]}, ValueError,
     "content_names has length 2 but content has 1 columns"),
    ((2,), {"covariates": np.zeros((2, 2, 2))}, ValueError, "covariates must be a 1-D or 2-D array; got a 3-D array"),
    ((2,), {"interactions": None}, TypeError, "argument 'interactions'"),
    ((2,), {"covariate_names": "ab"}, TypeError, "argument 'covariate_names'"),
    ((2,), {"hidden_size": -1}, OverflowError, None),
    ((2, 3), {}, TypeError, "takes 1 positional argument"),
    ((), {}, TypeError, "missing 1 required positional argument: 'num_topics'"),
    ((2,), {"topics": 3}, TypeError, "unexpected keyword argument 'topics'"),
])
def test_constructor_checks_in_order(args, kwargs, error, message):
    with pytest.raises(error, match=None if message is None else re.escape(message)):
        Scholar(*args, **kwargs)


def test_constructor_accepts_edge_values_and_shows_its_settings(tmp_path):
    m = Scholar(2, lr=0.0, batch_size=0, dropout=0.0, convergence_tol=-0.0, covariate_names=["a", "b"],
                covariates=np.zeros((0, 3)))
    assert repr(m) == "Scholar(num_topics=2, n_covariates=0, fitted=false)"
    assert list(m.settings) == ["num_topics", "covariate_names", "content_names", "interactions", "alpha",
                                "hidden_size", "dropout", "batch_size", "lr", "l2_prior_reg", "l1_content_reg",
                                "convergence_tol", "seed"]
    assert m.settings["covariate_names"] == ["a", "b"] and m.settings["content_names"] is None
    assert (m.seed, m.num_topics, m.model_family) == (13, 2, "none")
    assert repr(Scholar(3, covariates=[[1, 2, 3]])) == "Scholar(num_topics=3, n_covariates=3, fitted=false)"
    assert_unfitted(m, tmp_path / "never.mrv")
    for call in (lambda: m.transform(DOCS), lambda: m.predict(DOCS)):
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            call()
    m.topic_names = ["p", "q"]
    # The constructor takes any lr; fit refuses one that cannot train, and a covariates matrix
    # without rows.
    with pytest.raises(ValueError, match=re.escape("covariates has 0 rows but there are 40 documents")):
        fit(m)
    with pytest.raises(ValueError, match=re.escape("lr must be finite and > 0 (got 0)")):
        fit(Scholar(2, lr=0.0), labels=LABELS)


# ---- fit: roles and names -------------------------------------------------------------------

@pytest.mark.parametrize("kwargs, message", [
    ({}, "Scholar needs covariates, labels, and/or content: pass covariates=, labels=, and/or content="),
    ({"labels": None}, "Scholar needs covariates, labels, and/or content"),
    ({"labels": "ab"}, "labels must be a sequence of class labels (str or int), one per document"),
    ({"labels": [1.5] * 40}, "labels must be a sequence of class labels (str or int), one per document"),
    ({"labels": ["a", 1] * 20}, "labels must be a sequence of class labels (str or int), one per document"),
    ({"labels": [1, 2]}, "labels has 2 entries but there are 40 documents"),
    ({"labels": [7] * 40}, "need at least 2 distinct labels"),
    ({"covariates": COV[:5]}, "covariates has 5 rows but there are 40 documents"),
    ({"covariates": np.zeros((40, 0))}, "covariates must have at least one column"),
    ({"covariates": [[1.0]] * 39 + [[1.0, 2.0]]}, "all covariate rows must have the same number of columns"),
    ({"covariates": np.where(np.arange(40)[:, None] == 3, np.nan, COV)},
     "covariates contains non-finite values (NaN or inf) at row 3, col 0"),
    ({"content": CONTENT[:3]}, "content has 3 rows but there are 40 documents"),
    ({"content": np.zeros((40, 0))}, "content must have at least one column"),
    ({"content": [[1.0, 0.0]] * 39 + [[1.0]]}, "all content rows must have the same number of columns"),
    ({"content": np.full((40, 1), np.inf)}, "content contains non-finite values (NaN or inf) at row 0, col 0"),
])
def test_fit_errors_leave_a_fitted_model_as_it_was(full, kwargs, message):
    before = snapshot(full)
    with pytest.raises(ValueError, match=re.escape(message)):
        full.fit(DOCS, progress=False, iters=1, **kwargs)
    assert_unchanged(full, before)


@pytest.mark.parametrize("kwargs, error, message", [
    ({"iters": "x", "convergence_tol": "y"}, TypeError,
     "argument 'iters': 'str' object cannot be interpreted as an integer"),
    ({"convergence_tol": "y"}, TypeError, "argument 'convergence_tol': must be real number, not str"),
    ({"iters": -1}, OverflowError, "can't convert negative int to unsigned"),
])
def test_fit_converts_its_keywords_in_order_before_the_documents(kwargs, error, message):
    with pytest.raises(error, match=re.escape(message)):
        make().fit(42, **kwargs)


@pytest.mark.parametrize("hidden_size, error, message", [
    (2 ** 26, MemoryError, "hidden_size is too large: the computation needs "),  # weights past any memory
    (2 ** 31, ValueError, "the network's hidden layer is too large to allocate"),
])
def test_a_network_too_large_is_refused_before_it_is_allocated(hidden_size, error, message):
    m = make(hidden_size=hidden_size)
    with pytest.raises(error, match=re.escape(message)):
        fit(m, labels=LABELS, iters=1)
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.doc_topic


@pytest.mark.parametrize("data, message", [
    ([], "corpus has no words after tokenization (all documents are empty)"),
    ([[], []], "corpus has no words after tokenization (all documents are empty)"),
    ("text", "fit() expects a Corpus or a list of token lists"),
    ([["a", "b"]], "vocabulary must have at least num_topics words"),
])
def test_fit_data_errors(data, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        make().fit(data, covariates=[[1.0]] * len(data), progress=False)


def test_roles_resolve_with_their_names():
    labels_only = fit(make(), labels=[2, 10, 1] * 13 + [2])
    assert labels_only.classes == ["1", "10", "2"]
    assert labels_only.covariate_names == [] and labels_only.content_names == []
    assert labels_only.settings["covariate_names"] == [] and labels_only.settings["content_names"] == []
    assert labels_only.covariate_effects.shape == (0, 0) and labels_only.content_effects.shape == (0, 0)
    content_only = fit(make(content_names=["grp"]), content=CONTENT)
    assert content_only.classes == [] and content_only.content_names == ["grp"]
    assert content_only.content_effects.shape == (1, len(content_only.vocabulary))
    with pytest.raises(ValueError, match=re.escape("model was fit without labels; predict is unavailable")):
        content_only.predict("not data")
    with pytest.raises(ValueError, match=re.escape("model was fit without labels; predict_proba is unavailable")):
        content_only.predict_proba("not data")
    # Covariates given to fit override the constructor's; names of another width give way to
    # the defaults, and the next fit starts from the names the last one resolved.
    m = make(covariates=COV, covariate_names=["x"])
    fit(m)
    assert m.covariate_names == ["x"] and m.covariate_effects.shape == (1, 3)
    fit(m, covariates=COV2)
    assert m.covariate_names == ["covariate_0", "covariate_1"] and m.settings["covariate_names"] == m.covariate_names
    fit(m)
    assert m.covariate_names == ["covariate_0"]
    m.topic_names = ["a", "b", "c"]
    fit(m, iters=0)
    assert m.topic_names == ["topic_0", "topic_1", "topic_2"]


def test_no_epochs_and_one_document():
    m = fit(make(), covariates=COV, iters=0)
    assert (m.epochs_run, m.bound_history, m.fit_history, m.converged) == (0, [], [], False)
    assert math.isnan(m.bound)
    np.testing.assert_allclose(m.doc_topic.sum(1), 1.0)
    one = fit(make(), docs=[["a", "b", "c", "a"]], covariates=[[1.0]], iters=2)
    assert one.bound_history == [0.0, 0.0] and math.copysign(1.0, one.bound) == -1.0
    np.testing.assert_array_equal(one.covariate_effects, np.zeros((1, 3)))
    assert one.doc_topic.shape == (1, 3)


def test_same_seed_same_fit_and_progress_reports():
    calls = []
    a = fit(make(), covariates=COV, labels=LABELS, progress=lambda i, n, d: calls.append((i, n, sorted(d))))
    b = fit(make(), covariates=COV, labels=LABELS)
    np.testing.assert_array_equal(a.doc_topic, b.doc_topic)
    assert a.bound_history == b.bound_history
    assert calls == [(i, 4, ["ll"]) for i in range(1, 5)]
    assert a.fit_history == [(i + 1, v) for i, v in enumerate(a.bound_history)] and a.bound == a.bound_history[-1]
    tol = fit(make(), covariates=COV, iters=50, convergence_tol=0.5)
    assert tol.converged and tol.early_stopped and tol.epochs_run == 2


def test_keyboard_interrupt_keeps_the_fitted_model(full):
    assert_interrupt_keeps(full, lambda **kw: full.fit(DOCS, labels=LABELS, iters=20, **kw), at=2)
    fresh = make(covariates=COV, covariate_names=["x"])
    assert_interrupt_keeps(fresh, lambda **kw: fresh.fit(DOCS, iters=20, **kw), at=2)
    assert fresh.settings["covariate_names"] == ["x"]


def test_sigint_stops_a_fit_without_a_reporter(ctrl_c, full):
    before = snapshot(full)

    def run(model, iters):
        model.fit(DOCS, labels=LABELS, iters=iters, progress=False)
    ctrl_c(run, full, make, probe=5)
    assert_unchanged(full, before)


def test_a_running_fit_holds_the_object_for_predict():
    m = fit(make(), labels=LABELS)
    check_fit_holds_the_object(lambda reporter: m.fit(DOCS, labels=LABELS, iters=2, progress=reporter),
                               reads=[lambda: m.predict(DOCS[:1])], writes=[])
    assert m.epochs_run == 2


# ---- prediction and read-outs ---------------------------------------------------------------

def test_prediction_resolves_the_fitted_roles(full):
    n = 5
    theta = full.transform(DOCS[:n], COV2[:n], CONTENT[:n])
    assert theta.shape == (n, 3)
    np.testing.assert_allclose(theta.sum(1), 1.0)
    np.testing.assert_array_equal(full.transform(DOCS, COV2, CONTENT), full.doc_topic)
    probs = full.predict_proba(DOCS[:n], covariates=COV2[:n], content=CONTENT[:n])
    assert probs.shape == (n, 2)
    np.testing.assert_allclose(probs.sum(1), 1.0)
    assert full.predict(DOCS[:n], COV2[:n], CONTENT[:n]) == [full.classes[i] for i in probs.argmax(1)]
    assert full.covariate_effects.shape == (2, 3) and full.content_effects.shape == (1, len(full.vocabulary))
    assert full.covariate_names == ["x", "ramp"] and full.content_names == ["content_0"]
    for kwargs, message in [
        ({"covariates": COV2[:2], "content": CONTENT[:n]}, "covariates has 2 rows but there are 5 documents"),
        ({"covariates": COV[:n], "content": CONTENT[:n]}, "covariates has 1 columns but the model was fit with 2"),
        ({"covariates": COV2[:n], "content": np.hstack([CONTENT, CONTENT])[:n]},
         "content has 2 columns but the model was fit with 1"),
        ({"covariates": np.full((n, 2), np.nan), "content": CONTENT[:n]},
         "covariates contains non-finite values (NaN or inf) at row 0, col 0"),
        ({"covariates": COV2[:n]}, "content is required: pass content= to Scholar(...) or to fit()"),
    ]:
        for method in (full.transform, full.predict, full.predict_proba):
            with pytest.raises(ValueError, match=re.escape(message)):
                method(DOCS[:n], **kwargs)
    with pytest.raises(ValueError, match=re.escape("transform() expects a Corpus or a list of token lists")):
        full.predict(5, COV2[:n], CONTENT[:n])
    empty = full.transform([[], ["unknown"]], np.repeat(COV2[:1], 2, 0), np.repeat(CONTENT[:1], 2, 0))
    np.testing.assert_allclose(empty.sum(1), 1.0)
    np.testing.assert_array_equal(empty[0], empty[1])


def test_prediction_with_constructor_matrices_and_without_covariates():
    m = fit(make(covariates=COV), labels=LABELS)
    np.testing.assert_array_equal(m.transform(DOCS), m.doc_topic)
    with pytest.raises(ValueError, match=re.escape("covariates has 40 rows but there are 2 documents")):
        m.transform(DOCS[:2])
    labels_only = fit(make(), labels=LABELS)
    np.testing.assert_array_equal(labels_only.transform(DOCS[:3], covariates="ignored"),
                                  labels_only.transform(DOCS[:3]))


def test_ties_go_to_the_later_class_and_int_labels_come_back_as_text():
    # Without an epoch the classifier is all zeros: every class is equally probable.
    m = fit(make(), labels=[1, 2] * 20, iters=0)
    np.testing.assert_array_equal(m.predict_proba(DOCS[:3]), np.full((3, 2), 0.5))
    assert m.predict(DOCS[:3]) == ["2", "2", "2"]


def test_transform_maps_tokens_exactly_then_lower_cased():
    docs = [["Apple", "pear", "fig", "kiwi"], ["pear", "fig", "lime", "Apple"]] * 4
    m = fit(make(), docs=docs, labels=[0, 1] * 4)
    # "Apple" matches as written (the training word keeps its case), "PEAR" by its lower case.
    np.testing.assert_array_equal(m.transform([["Apple", "pear"]]), m.transform([["Apple", "PEAR"]]))
    assert not np.array_equal(m.transform([["Apple", "pear"]]), m.transform([["pear"]]))


def test_top_words_coherence_and_topic_names(full):
    k, v = 3, len(full.vocabulary)
    tops = full.top_words(4)
    assert len(tops) == k and all(len(t) == 4 for t in tops)
    pairs = full.top_words(2, topic=1, weights=True)
    assert [w for w, _ in pairs] == tops[1][:2] and pairs[0][1] == pytest.approx(full.topic_word[1].max())
    with pytest.raises(ValueError, match="^topic out of range$"):
        full.top_words(topic=k)
    assert full.topic_word.shape == (k, v)
    assert full.coherence(5).shape == (k,)
    with pytest.raises(TypeError, match=re.escape("argument 'n': coherence()'s `n` (number of top words per topic) "
                                                  "must be a non-negative int, got a bool.")):
        full.coherence(True)
    with pytest.raises(ValueError, match=re.escape("topic_names must have length 3 (got 2)")):
        full.topic_names = ["a", "b"]
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del full.topic_names


# ---- model file -----------------------------------------------------------------------------

def fitted_byte_offset(data):
    """Offset of the `fitted` bool: after nine 8-byte settings, two name lists, l1_content_reg,
    interactions and the classes."""
    pos = 8 + 9 * 8

    def skip_strings(pos):
        (n,) = struct.unpack_from("<Q", data, pos)
        pos += 8
        for _ in range(n):
            (length,) = struct.unpack_from("<Q", data, pos)
            pos += 8 + length
        return pos
    pos = skip_strings(skip_strings(pos)) + 9
    return skip_strings(pos)


def test_save_load_round_trip_is_exact(full, tmp_path):
    path = tmp_path / "scholar.mrv"
    loaded, data = assert_round_trip(full, path)
    assert data[:8] == b"MEROVA\x01\x29"
    np.testing.assert_array_equal(loaded.predict_proba(DOCS, COV2, CONTENT), full.predict_proba(DOCS, COV2, CONTENT))
    with pytest.raises(ValueError, match=re.escape("covariates are required: pass covariates= to Scholar(...) or "
                                                   "to fit()")):
        loaded.transform(DOCS)
    cut = fitted_byte_offset(data)
    assert data[cut] == 1
    unfitted = tmp_path / "unfitted.mrv"
    unfitted.write_bytes(data[:cut] + b"\x00" + data[cut + 1:])
    u = Scholar.load(str(unfitted))
    assert repr(u) == "Scholar(num_topics=3, n_covariates=0, fitted=false)"
    assert u.settings["covariate_names"] == ["x", "ramp"]
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        u.doc_topic
    assert_load_refuses(tmp_path / "bad.mrv", Scholar.load, header_cases(data, "Scholar") + [
        (data[:cut] + b"\x02" + data[cut + 1:],
         "not a valid merova model file: invalid u8 while decoding bool, expected 0 or 1, found 2"),
        (data[:7] + b"\x00" + data[8:], "file was saved by model unknown but you are trying to load it as Scholar"),
    ])
    assert Scholar.load(str(path)).bound == full.bound
    with pytest.raises(TypeError, match="argument 'path'"):
        Scholar.load(3)


def test_labels_only_file_and_damaged_copies(tmp_path):
    m = fit(make(), labels=["b", "a"] * 20)
    path = tmp_path / "labels.mrv"
    m.save(str(path))
    loaded = Scholar.load(str(path))
    assert loaded.covariate_names == [] and loaded.content_names == []
    assert loaded.settings["covariate_names"] is None
    assert loaded.predict(DOCS) == m.predict(DOCS)
    loaded_count = load_damaged_copies(
        Scholar, path.read_bytes(), tmp_path / "damaged.mrv",
        [lambda x: x.predict(DOCS[:2]), lambda x: x.topic_word, lambda x: x.covariate_effects,
         lambda x: x.content_effects, lambda x: x.top_words(3), lambda x: repr(x)],
        allowed=("model is not fitted yet", "model was fit without labels"), trials=200)
    assert 0 < loaded_count < 200


# ---- recovery -------------------------------------------------------------------------------

def test_recovers_planted_covariates_content_and_labels():
    docs, x, c, y, planted_accuracy = scholar_corpus(800, seed=1)
    train, test = slice(0, 600), slice(600, 800)
    m = Scholar(3, hidden_size=50, batch_size=64, lr=0.005, dropout=0.0, seed=1)
    m.fit(docs[train], covariates=x[train], content=c[train], labels=y[train], iters=150, progress=False)
    order = [m.vocabulary.index(f"w{i}") for i in range(60)]
    tw = m.topic_word[:, order]
    blocks = np.array([[tw[k, b * 20:(b + 1) * 20].sum() for b in range(3)] for k in range(3)])
    match = blocks.argmax(0)  # the learned topic of each planted one
    assert sorted(match) == [0, 1, 2]
    effect = m.covariate_effects[0, match]
    assert effect[0] > effect[2] > effect[1] and effect[0] > 0 > effect[1]
    deviation = m.content_effects[0, order]
    assert set(np.argsort(-deviation)[:3]) == {5, 25, 45}
    predicted = m.predict(docs[test], covariates=x[test], content=c[test])
    accuracy = np.mean([p == str(t) for p, t in zip(predicted, y[test])])
    assert accuracy > planted_accuracy - 0.08


def test_load_runs_the_constructors_checks_on_the_stored_settings(tmp_path):
    # A stored setting the constructor refuses is refused as the file is read, with the
    # constructor's message, in the constructor's order.
    path = tmp_path / "m.mrv"
    fit(make(alpha=1.375, dropout=0.3125, l2_prior_reg=0.0625), covariates=COV2).save(str(path))
    data = path.read_bytes()

    file = "not a valid merova model file: settings: "
    assert_load_refuses(path, Scholar.load, [
        (with_double(data, 1.375, -1.0), file + "alpha must be > 0"),
        (with_double(data, 0.3125, 1.0), file + "dropout must be in [0, 1)"),
        (with_double(data, 0.0625, math.inf), file + "l2_prior_reg must be >= 0 and finite"),
        (with_double(with_double(data, 0.3125, 1.0), 1.375, 0.0), file + "alpha must be > 0"),
    ])
