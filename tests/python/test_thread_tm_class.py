"""ThreadTM: the constructor, fit's checks in order, transform, the readouts, save and load."""

import math
import warnings

import numpy as np
import pytest

import merova
from merova import ThreadTM
from model_file_util import assert_load_refuses, header_cases, load_damaged_copies
from test_thread_tm import reply_corpus
from model_checks import assert_round_trip

PARENT_NONE = "ThreadTM.fit called with parents=None"
GATE = "ThreadTM is experimental and unvalidated"


pytestmark = pytest.mark.usefixtures("gate_open")


def as_words(docs):
    return [[f"w{w}" for w in doc] for doc in docs]


@pytest.fixture(scope="module")
def threads():
    docs, parents, groups, _, _ = reply_corpus(threads=30, k=3, v=30, length=20, seed=1)
    return as_words(docs), parents, groups


@pytest.fixture(scope="module")
def fitted(threads):
    merova.enable_experimental(True)
    docs, parents, groups = threads
    return ThreadTM(3, em_iters=20).fit(docs, parents, groups)


def quiet_fit(model, *args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return model.fit(*args, **kwargs)


@pytest.mark.parametrize("kwargs, exc, message", [
    (dict(num_topics=1), ValueError, "num_topics must be >= 2"),
    (dict(num_topics=0), ValueError, "num_topics must be >= 2"),
    (dict(num_topics=-1), OverflowError, ""),
    (dict(num_topics="3"), TypeError, "argument 'num_topics'"),
    (dict(num_topics=3, em_iters=0), ValueError, "em_iters must be >= 1"),
    (dict(num_topics=3, coupling="Parent"), ValueError,
     'coupling must be "parent" (immediate parent), "root" (thread root), or "blend" (both); got "Parent"'),
    (dict(num_topics=3, coupling="root", blend_alpha=0.3), ValueError,
     'blend_alpha/blend_beta are only valid with coupling="blend"'),
    (dict(num_topics=3, blend_beta=7.0), ValueError, "only valid with coupling"),
    (dict(num_topics=3, coupling="blend", blend_alpha=math.nan), ValueError, "blend_alpha must be in [0, 1]"),
    (dict(num_topics=3, coupling="blend", blend_alpha=1.2, blend_beta=0.5), ValueError,
     "blend_alpha must be in [0, 1]"),
    (dict(num_topics=3, coupling="blend", blend_alpha=0.6, blend_beta=0.5), ValueError,
     "blend_alpha + blend_beta must be <= 1 (the anchor takes the remaining weight)"),
    (dict(num_topics=3, coupling="blend", blend_beta=-0.1), ValueError, "blend_beta must be in [0, 1]"),
    (dict(num_topics=3, blend_alpha=None), None, None),
    (dict(num_topics=2, coupling="blend", blend_alpha=0.5, blend_beta=0.5), None, None),
])
def test_constructor_checks(kwargs, exc, message):
    if exc is None:
        ThreadTM(**kwargs)
        return
    with pytest.raises(exc) as e:
        ThreadTM(**kwargs)
    assert message in str(e.value)


def test_gate_comes_after_conversion():
    merova.enable_experimental(False)
    with pytest.raises(RuntimeError, match=GATE):
        ThreadTM(1)
    with pytest.raises(TypeError, match="argument 'num_topics'"):
        ThreadTM("x")


def test_settings_and_repr_before_a_fit():
    m = ThreadTM(5)
    assert m.settings == {"num_topics": 5, "em_iters": 150, "seed": 13, "coupling": "parent",
                          "blend_alpha": None, "blend_beta": None}
    assert list(m.settings) == ["num_topics", "em_iters", "seed", "coupling", "blend_alpha", "blend_beta"]
    assert repr(m) == 'ThreadTM(num_topics=5, coupling="parent", unfitted)'
    assert (m.seed, m.coupling, m.num_topics, m.bound_history) == (13, "parent", 5, [])
    for name in ("kappa", "p0", "sigma2", "blend_alpha", "blend_beta", "blend_anchor", "blend_alpha_se",
                 "blend_beta_se", "blend_anchor_se"):
        assert math.isnan(getattr(m, name)), name
    for probe in (lambda: m.topic_word, lambda: m.fit_history, lambda: m.converged, lambda: m.blend_weights(),
                  lambda: m.group_labels(), lambda: m.top_words(), lambda: m.coherence(), lambda: m.corpus,
                  lambda: m.save("/nonexistent/x"), lambda: m.transform([["a"]])):
        with pytest.raises(RuntimeError, match="model is not fitted yet; call fit\\(\\) first"):
            probe()
    b = ThreadTM(3, coupling="blend", blend_alpha=0.25)
    assert (b.settings["blend_alpha"], b.settings["blend_beta"]) == (0.25, None)


def test_repr_forms(threads):
    docs, parents, groups = threads
    m = ThreadTM(3, em_iters=20, coupling="root").fit(docs, parents, groups)
    assert repr(m) == (f'ThreadTM(num_topics=3, coupling="root", fitted, kappa={m.kappa:.3f}, '
                       f'sigma2={m.sigma2:.3f})')
    b = ThreadTM(3, em_iters=18, coupling="blend").fit(docs, parents, groups)
    assert repr(b).startswith('ThreadTM(num_topics=3, coupling="blend", fitted, alpha=')
    assert "\u00b1" in repr(b) and f"sigma2={b.sigma2:.3f})" in repr(b)
    flat = quiet_fit(ThreadTM(3, em_iters=3), docs)
    assert repr(flat) == 'ThreadTM(num_topics=3, coupling="parent", fitted, kappa=NaN, sigma2=NaN)'


def test_fit_stores_and_returns_self(fitted, threads):
    docs, parents, groups = threads
    d, k = len(docs), 3
    assert fitted.doc_topic.shape == (d, k) and np.allclose(fitted.doc_topic.sum(1), 1)
    assert fitted.doc_eta.shape == fitted.doc_topic_var.shape == (d, k - 1)
    assert fitted.group_prevalence.shape == (2, k) and fitted.prevalence_se.shape == (2, k - 1)
    assert fitted.topic_word.shape == (k, len(fitted.vocabulary))
    assert fitted.group_labels() == ["group0", "group1"]
    assert fitted.topic_names == ["topic_0", "topic_1", "topic_2"]
    assert fitted.seed_matches == {} and fitted.content_labels == fitted.groups == []
    assert [i for i, _ in fitted.fit_history] == list(range(len(fitted.bound_history)))
    assert [b for _, b in fitted.fit_history] == fitted.bound_history
    assert fitted.converged == fitted.early_stopped
    w = fitted.blend_weights()
    assert list(w) == ["alpha", "beta", "anchor", "alpha_se", "beta_se", "anchor_se"]
    assert all(math.isnan(v) for v in w.values())
    c = fitted.corpus
    assert len(c) == d and c is not fitted.corpus
    assert fitted.vocabulary == list(dict.fromkeys(t for doc in docs for t in doc))
    tw = fitted.topic_word
    tw[:] = 0
    assert fitted.topic_word.sum() > 0
    assert len(fitted.top_words(4)) == 3 and len(fitted.top_words(4, topic=1, weights=True)[0]) == 2
    with pytest.raises(ValueError, match="topic out of range"):
        fitted.top_words(topic=3)
    assert fitted.coherence(5).shape == (3,)
    with pytest.raises(TypeError, match="got a bool"):
        fitted.coherence(True)
    m = ThreadTM(3, em_iters=2)
    assert quiet_fit(m, docs) is m


def test_topic_names_setter(threads):
    docs, parents, groups = threads
    m = ThreadTM(3, em_iters=2)
    with pytest.raises(RuntimeError, match="not fitted"):
        m.topic_names = ["a", "b", "c"]
    quiet_fit(m, docs, parents)
    with pytest.raises(ValueError, match="expected 3 topic names, got 2"):
        m.topic_names = ["a", "b"]
    with pytest.raises(TypeError):
        m.topic_names = "abc"
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del m.topic_names
    m.topic_names = ("a", "b", "c")
    assert m.topic_names == ["a", "b", "c"]


DOCS = [["a", "b"], ["b", "c"], ["c", "a"], ["a", "a"]]

FIT_ERRORS = [
    (dict(data="text"), "expected a Corpus or a list of token lists (list[list[str]])"),
    (dict(data=[[1, 2]]), "expected a Corpus or a list of token lists (list[list[str]])"),
    (dict(data=[]), "docs is empty"),
    (dict(data=[[], []]), "no words survive min_count; lower min_count"),
    (dict(data=[["a"], ["b"]], min_count=2), "no words survive min_count; lower min_count"),
    (dict(parents=[-1, 0, 0]), "parents has 3 entries but there are 4 documents"),
    (dict(parents=[0, 0, 0, 0]), "parents[0] points at itself"),
    (dict(parents=[-1, 5, 0, 0]), "parents[1] = 5 out of range; must be -1 or in [0, 4)"),
    (dict(parents=[-2, 0, 0, 0]), "parents[0] = -2 out of range; must be -1 or in [0, 4)"),
    (dict(parents=[1, 0, -1, -1]), "parents contains a cycle reachable from document 0; the reply tree must be acyclic"),
    (dict(parents=[-1, 2, 1, 0]), "parents contains a cycle reachable from document 1"),
    (dict(covariates=[0, -1, 0, 0]), "covariates[1] = -1 is negative"),
    (dict(covariates=[0, 2.5, 0, 0]), "covariates[1] = 2.5 is not a non-negative whole number"),
    (dict(covariates=[0, math.nan, 0, 0]), "covariates[1] = NaN is not a non-negative whole number"),
    (dict(covariates=[1, "a", 0, 0]), "covariates must be a sequence of dense integer group ids"),
    (dict(covariates="abcd"), "covariates must be a sequence of dense integer group ids"),
    (dict(covariates=[0, 1]), "covariates has 2 entries but there are 4 documents"),
    (dict(covariates=[0, 10**15, 0, 1]), "covariates[1] = 1000000000000000 is not below the number of documents (4)"),
    (dict(covariates=[0.0, 1e300, 0.0, 1.0]), "covariates[1] = 18446744073709551615 is not below the number"),
    (dict(covariates=["b", "a", "b", "b"], covariate_names=["x"]),
     "covariate_names has 1 names but the covariate has 2 groups"),
    (dict(content_prior="L1"), 'content_prior must be "l2" or "l1", got "L1"'),
    (dict(content_prior_var=0.0), "content_prior_var must be finite and > 0"),
    (dict(content_prior_var=math.nan), "content_prior_var must be finite and > 0"),
    (dict(content_smooth=-1.0), "content_smooth must be finite and >= 0 (0 disables adjacent-level smoothing)"),
    (dict(content="Depth"), 'content must be "depth" or a per-document label sequence, got "Depth"'),
    (dict(content="depth", depth_bins=[1, 2]), "depth_bins must be strictly ascending lower edges starting at 0"),
    (dict(content="depth", depth_bins=[0, 0, 1]), "depth_bins must be strictly ascending"),
    (dict(content="depth", depth_bins=[]), "depth_bins must be strictly ascending"),
    (dict(content="depth", depth_bins=[0, 1], content_names=["a", "b", "c"]),
     "content_names has 3 names but depth_bins define 2 levels"),
    (dict(content=[0, 1]), "content has 2 entries but there are 4 documents"),
    (dict(content=[0, 1, 0, 99]), "content[3] = 99 is not below the number of documents (4)"),
    (dict(content=5), "covariates must be a sequence of dense integer group ids"),
    (dict(content=["a", "b", "a", "a"], content_names=["x"]),
     "content_names has 1 names but the content covariate has 2 levels"),
    (dict(content="depth", seed_words={0: ["a"]}), "seed_words is not supported together with a content covariate"),
    (dict(seed_words={0: ["a"]}, seed_prior="flat"), 'seed_prior must be "frequency" or "uniform"'),
    (dict(seed_words={0: ["a"]}, weight=1.5), "weight must be finite and in [0, 1]"),
    (dict(seed_words={0: ["a"]}, seed_strength=-1.0), "seed_strength must be finite and >= 0"),
    (dict(seed_words={0: ["a"]}, seed_match="Glob"), 'seed_match must be "fixed", "glob", or "regex", got "Glob"'),
    (dict(seed_words=[("a", ["b"])]), "seed_words must be a dict mapping a topic"),
    (dict(seed_words={"a": "x"}), "seed_words values must be a list of keyword strings"),
    (dict(seed_words={True: ["x"]}), "seed_words keys must be an int topic index or a string topic name, not a bool"),
    (dict(seed_words={-1: ["x"]}), "seed_words keys must be an int topic index or a string topic name"),
    (dict(seed_words={1.5: ["x"]}), "seed_words keys must be an int topic index or a string topic name"),
    (dict(seed_words={7: ["x"]}), "seed_words topic index 7 is out of range for num_topics=3"),
    (dict(seed_words={"a": ["x"], "b": ["x"], "c": ["x"], "d": ["x"]}),
     "seed_words names 4 topics but num_topics=3; pass at most K names"),
    (dict(seed_words={0: ["a"], "s": ["b"]}),
     "seed_words keys must be all int topic indices or all string topic names, not a mix"),
    (dict(seed_words={0: ["("]}, seed_match="regex"), "invalid seed pattern"),
    (dict(prevalence_anchor={0: [1, 1, 1]}, prevalence_strength=2.0),
     "prevalence_strength must be finite and in [0, 1]"),
    (dict(prevalence_anchor=[1, 1, 1]), "prevalence_anchor must be a dict mapping a group"),
    (dict(prevalence_anchor={"x": [1, 1, 1]}),
     'prevalence_anchor label "x" is not one of the covariate groups ["all"]'),
    (dict(prevalence_anchor={1.5: [1, 1, 1]}),
     "prevalence_anchor keys must be an int group index or a string group label"),
    (dict(prevalence_anchor={1: [1, 1, 1]}), "prevalence_anchor group index 1 is out of range for 1 group(s)"),
    (dict(prevalence_anchor={0: "abc"}), "prevalence_anchor values must be a length-K list of numbers"),
    (dict(prevalence_anchor={0: [1, 1]}), "prevalence_anchor[0] has length 2, expected num_topics=3"),
    (dict(prevalence_anchor={0: [1, -1, 1]}), "prevalence_anchor[0] must be a non-negative topic mix"),
    (dict(seed_words={7: ["x"]}, prevalence_anchor=[1]), "seed_words topic index 7"),
]


@pytest.mark.parametrize("kwargs, message", FIT_ERRORS)
def test_fit_checks_in_order_leave_a_fitted_object_as_it_was(kwargs, message, fitted):
    args = dict(data=DOCS, parents=[-1, 0, 1, 0])
    args.update(kwargs)
    before = (fitted.doc_topic.copy(), fitted.vocabulary, fitted.bound_history)
    target = ThreadTM(3, em_iters=2)
    with pytest.raises(ValueError) as e, warnings.catch_warnings():
        warnings.simplefilter("ignore")
        target.fit(**args)
    assert message in str(e.value)
    with pytest.raises(RuntimeError):
        target.topic_word
    # The same failure on a fitted object changes nothing.
    with pytest.raises(ValueError), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        fitted.fit(**args)
    assert np.array_equal(fitted.doc_topic, before[0])
    assert (fitted.vocabulary, fitted.bound_history) == before[1:]


@pytest.mark.parametrize("num_topics", [2**40, 2**62, 2**63 - 1])
def test_huge_num_topics_is_refused_before_anything_is_allocated(num_topics):
    # The topic names used to be allocated before the size checks: a bare "vector::reserve"
    # or "std::bad_alloc" error.
    target = ThreadTM(num_topics, em_iters=2)
    with pytest.raises(ValueError, match="^num_topics is too large to allocate"):
        target.fit(DOCS, [-1, 0, 1, 0])
    with pytest.raises(RuntimeError):
        target.topic_word


@pytest.mark.parametrize("kwargs, message", [
    (dict(data=[["a", "b", "a"], ["c"]], parents=[-1, 0], min_count=2), "min_count=2 emptied 1 document(s)"),
    (dict(parents=None), PARENT_NONE),
    (dict(covariates=[0, 2, 2, 0]), "covariates has a gap"),
    (dict(weight=0.02), "weight/seed_strength was set but seed_words is None"),
    (dict(seed_strength=1.0), "weight/seed_strength was set but seed_words is None"),
    (dict(prevalence_strength=0.7), "prevalence_strength was set but prevalence_anchor is None"),
    (dict(seed_words={"2": ["a"]}), 'seed_words key "2" is a string, so it NAMES a topic and takes the next leading '
                                    'slot (slot 0), not index 2; pass the int 2 for a positional slot.'),
    (dict(seed_words={0: ["zzz"]}), "no seed words matched the fitted vocabulary"),
    (dict(seed_words={}), "no seed words matched the fitted vocabulary"),
    # Some topics keep seeds: each topic whose seed words all miss is named.
    (dict(seed_words={0: ["a"], 2: ["zzz", "yyy"]}), 'ThreadTM: the seed words of topic "topic_2" match no word of '
                                                    "the vocabulary, so the topic gets no seed prior"),
    (dict(seed_words={"x": ["zzz"], "y": ["b"]}), 'ThreadTM: the seed words of topic "x" match no word'),
])
def test_warnings_raised_as_errors_end_fit(kwargs, message, fitted):
    args = dict(data=DOCS, parents=[-1, 0, 1, 0])
    args.update(kwargs)
    before = fitted.doc_topic.copy()
    with pytest.warns(UserWarning, match=message.replace("(", "\\(").replace(")", "\\)")):
        ThreadTM(3, em_iters=2).fit(**args)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="^" + message[:30].replace("(", "\\(").replace(")", "\\)")):
            fitted.fit(**args)
    assert np.array_equal(fitted.doc_topic, before)


def test_no_warning_near_the_defaults():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        ThreadTM(3, em_iters=2).fit(DOCS, [-1, 0, 1, 0], weight=0.01 + 1e-15, seed_words=None)
        ThreadTM(3, em_iters=2).fit(DOCS, [-1, 0, 1, 0], seed_words={"9": ["a"]})
        ThreadTM(3, em_iters=2).fit(DOCS, [-1, 0, 1, 0], covariates=["b", "a", "b", "b"])


def test_blend_warning_and_pins():
    star = [-1, 0, 0, 0]
    with pytest.warns(UserWarning, match="are not separately identified"):
        ThreadTM(3, em_iters=2, coupling="blend").fit(DOCS, star)
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        ThreadTM(3, em_iters=2, coupling="blend").fit(DOCS)
    assert [str(w.message)[:20] for w in seen] == [PARENT_NONE[:20], 'coupling="blend": th']
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        m = ThreadTM(3, em_iters=18, coupling="blend", blend_alpha=0.3).fit(DOCS, star)
    assert m.blend_alpha == 0.3


def test_forests_groups_and_coupling_root():
    docs = [["a", "b"], ["b"], ["a"], ["b", "a"]]
    m = ThreadTM(2, em_iters=2, coupling="root").fit(docs, [-1, 0, 1, 2], covariates=["b", "a", "b", "b"])
    # The state keeps the root-coupled forest (saved and read back through the file).
    assert m.group_labels() == ["b", "a"]
    m2 = ThreadTM(2, em_iters=2).fit(docs, [1, -1, 1, 0], [0, 1, 1, 0], ["x", "y"])
    assert m2.group_labels() == ["x", "y"]
    with pytest.warns(UserWarning, match="gap"):
        m3 = ThreadTM(2, em_iters=2).fit(docs, [-1, 0, 0, 2], [0, 2, 2, 0])
    assert m3.group_labels() == ["group0", "group1", "group2"] and m3.group_prevalence.shape == (3, 2)
    with pytest.warns(UserWarning, match="parents=None"):
        m4 = ThreadTM(2, em_iters=2).fit(docs, covariate_names=["ignored"])
    assert m4.group_labels() == ["all"]
    # Words in order of first appearance; Apple and apple are two words; a Corpus' own
    # vocabulary order and unused words play no part.
    m5 = ThreadTM(2, em_iters=2).fit([["b", "Apple"], ["apple", "b"]], [-1, 0])
    assert m5.vocabulary == ["b", "Apple", "apple"]


def test_root_coupled_parents_are_stored(tmp_path):
    docs = [["a", "b"], ["b"], ["a"], ["b", "a"]]
    m = ThreadTM(2, em_iters=2, coupling="root").fit(docs, [-1, 0, 1, 2])
    path = tmp_path / "m.mrv"
    m.save(str(path))
    # Field 39 (the forest) then field 40 (the groups): the core's root-coupled forest.
    assert np.array([4, -1, 0, 0, 0, 4, 0, 0, 0, 0], dtype="<i8").tobytes() in path.read_bytes()


def test_seed_names_and_pseudocounts():
    docs = [["orbit", "planet", "bread"], ["bread", "soup"], ["orbit", "soup"], ["planet"]] * 2
    m = ThreadTM(4, em_iters=2).fit(docs, [-1, 0, 0, 1] * 2, seed_words={"space": ["orbit", "planet"],
                                                                          "food": ["bre*"]}, seed_match="glob")
    assert m.topic_names == ["space", "food", "topic_2", "topic_3"]
    assert m.seed_matches == {0: ["orbit", "planet"], 1: ["bread"]}
    with pytest.warns(UserWarning, match="no seed words matched"):
        m2 = ThreadTM(4, em_iters=2).fit(docs, [-1, 0, 0, 1] * 2, seed_words={"x": ["nothing"]})
    assert m2.topic_names[0] == "x" and m2.seed_matches == {}
    m3 = ThreadTM(4, em_iters=2).fit(docs, [-1, 0, 0, 1] * 2, seed_words={2: ["SOUP"]}, case_insensitive=True)
    assert m3.seed_matches == {2: ["soup"]} and m3.topic_names[2] == "topic_2"


def test_strong_seeds_land_on_their_topics():
    docs, parents, groups, _, _ = reply_corpus(threads=120, k=3, v=30, length=30, seed=4)
    words = as_words(docs)
    m = ThreadTM(3, em_iters=30).fit(words, parents, groups, seed_words={2: ["w0", "w1", "w2"], 0: ["w20", "w21"]},
                                     seed_strength=500.0)
    assert set(m.top_words(3, topic=2)) <= {f"w{i}" for i in range(10)}
    assert set(m.top_words(2, topic=0)) <= {f"w{i}" for i in range(20, 30)}


def test_recovers_group_prevalence():
    k, v = 4, 80
    docs, parents, groups, tw, anchors = reply_corpus(threads=300, k=k, v=v, length=40, seed=2)
    m = ThreadTM(k, em_iters=100).fit(as_words(docs), parents, groups)
    est = np.zeros((k, v))
    est[:, [int(w[1:]) for w in m.vocabulary]] = m.topic_word
    cos = (est / np.linalg.norm(est, axis=1, keepdims=True)) @ (tw / np.linalg.norm(tw, axis=1, keepdims=True)).T
    assert cos.max(axis=0).min() > 0.9
    match = cos.argmax(axis=0)  # topics are found up to a permutation
    truth = np.exp(np.hstack([anchors, np.zeros((2, 1))]))
    truth /= truth.sum(axis=1, keepdims=True)
    assert np.abs(m.group_prevalence[:, match] - truth).max() < 0.05


def test_refit_replaces_everything(threads):
    docs, parents, groups = threads
    m = ThreadTM(3, em_iters=18).fit(docs, parents, groups, content=[["x", "y"][d % 2] for d in range(len(docs))])
    assert m.content_labels == ["x", "y"]
    m.fit(DOCS, [-1, 0, 1, 0])
    assert m.content_labels == [] and m.vocabulary == ["a", "b", "c"]
    assert m.doc_topic.shape == (4, 3) and len(m.corpus) == 4 and m.group_labels() == ["all"]


def test_gate_closed_blocks_fit_not_load_or_readouts(fitted, tmp_path):
    m = ThreadTM(3, em_iters=2)
    path = tmp_path / "m.mrv"
    fitted.save(str(path))
    merova.enable_experimental(False)
    with pytest.raises(RuntimeError, match=GATE):
        m.fit(DOCS, [-1, 0, 1, 0])
    with pytest.raises(TypeError, match="argument 'min_count'"):
        m.fit(DOCS, min_count="x")
    with pytest.raises(RuntimeError, match="not fitted"):
        m.topic_word
    loaded = ThreadTM.load(str(path))
    assert loaded.transform(DOCS).shape == (4, 3)
    assert loaded.top_words(2)


@pytest.mark.parametrize("kwargs, message", [
    (dict(covariates=[0.5]), "covariates[0] = 0.5 is not a whole number"),
    (dict(covariates=["c"]), 'covariates[0] = "c" is not one of the fitted group labels ["group0", "group1"]'),
    (dict(covariates=object()), "covariates must be integer group ids or string/categorical labels"),
    (dict(content="depth", data="bad"), "content= was passed to transform, but the model was not fit with a content"),
    (dict(data=[]), "data is empty"),
    (dict(data="text"), "expected a Corpus or a list of token lists (list[list[str]])"),
    (dict(data=[[1, 2]]), "expected a Corpus or a list of token lists (list[list[str]])"),
    (dict(parents=[-1, 0]), "parents has 2 entries but there are 1 documents"),
    (dict(parents=[0]), "parents[0] points at itself"),
    (dict(covariates=[0, 1]), "covariates has 2 entries but there are 1 documents"),
    (dict(covariates=[3]), "covariates has group id 3, but the model was fit with 2 group(s); valid ids are 0 through 1"),
    (dict(covariates=[-1]), "covariates has group id -1"),
])
def test_transform_checks_in_order(kwargs, message, fitted):
    args = dict(data=[["w1", "w2"]])
    args.update(kwargs)
    with pytest.raises(ValueError) as e:
        fitted.transform(**args)
    assert message in str(e.value)


def test_transform_results(fitted, threads):
    docs, parents, groups = threads
    theta = fitted.transform(docs[:6], parents=[-1, 0, 1, -1, 3, 3], covariates=[0.0, 1.0, 0, 1, 1, 0])
    assert theta.shape == (6, 3) and np.allclose(theta.sum(1), 1)
    assert fitted.transform([["W1"]]).shape == (1, 3)
    with pytest.raises(TypeError, match="argument 'parents'"):
        fitted.transform(docs[:1], parents="x")
    with pytest.warns(UserWarning):
        flat = ThreadTM(3, em_iters=20).fit(docs)
    with pytest.raises(ValueError, match="transform needs a model fit with a reply tree"):
        flat.transform(docs[:1], parents=[-1])
    short = ThreadTM(3, em_iters=10).fit(docs, parents)
    with pytest.raises(ValueError, match="transform needs a model fit with a reply tree"):
        short.transform(docs[:1])


def test_transform_with_content(threads):
    docs, parents, groups = threads
    m = ThreadTM(3, em_iters=18).fit(docs, parents, content="depth")
    assert m.content_labels == ["root", "shallow", "deep"]
    assert m.transform(docs[:4], parents=[-1, 0, 1, 2], content="depth").shape == (4, 3)
    with pytest.raises(ValueError, match='content must be "depth" or a per-document label sequence, got "Depth"'):
        m.transform(docs[:1], content="Depth")
    with pytest.raises(ValueError, match="content level 5 is out of range; the model has 3 level\\(s\\)"):
        m.transform(docs[:1], content=[5])
    with pytest.raises(ValueError, match='covariates\\[0\\] = "x" is not one of the fitted group labels'):
        m.transform(docs[:1], content=["x"])
    with pytest.raises(ValueError, match="content has 2 entries but there are 1 documents"):
        m.transform(docs[:1], content=[0, 1])
    labelled = ThreadTM(3, em_iters=18).fit(docs, parents, content=[["a", "b"][d % 2] for d in range(len(docs))])
    with pytest.raises(ValueError, match='the model was not fit with content="depth"'):
        labelled.transform(docs[:1], content="depth")
    assert labelled.transform(docs[:2], content=["b", "a"]).shape == (2, 3)


def test_save_load_bit_for_bit(fitted, tmp_path):
    a = tmp_path / "a.mrv"
    loaded, data = assert_round_trip(fitted, a)
    assert data[:8] == b"MEROVA\x01\x39"
    assert math.isnan(loaded.blend_alpha)
    assert np.array_equal(loaded.transform([["w1", "w3"]]), fitted.transform([["w1", "w3"]]))
    assert type(ThreadTM.load(str(a))) is ThreadTM
    with pytest.raises(TypeError, match="argument 'path'"):
        fitted.save(a)


def test_load_refuses_damaged_files(fitted, tmp_path):
    path = tmp_path / "m.mrv"
    fitted.save(str(path))
    data = path.read_bytes()
    cases = header_cases(data, "ThreadTM")
    # Option tag of field 4 (after three u64 and the coupling string "parent").
    tag = 8 + 24 + 8 + len("parent")
    assert data[tag] == 0
    cases.append((data[:tag] + b"\x02" + data[tag + 1:], "not a valid merova model file: tag for enum is not valid"))
    assert_load_refuses(path, ThreadTM.load, cases)
    path.write_bytes(data + b"extra")
    assert ThreadTM.load(str(path)).num_topics == 3


def test_load_refuses_a_cyclic_forest(fitted, threads, tmp_path):
    path = tmp_path / "m.mrv"
    fitted.save(str(path))
    data = path.read_bytes()
    parents = threads[1]
    stored = np.array([len(parents)] + list(parents), dtype="<i8").tobytes()
    at = data.find(stored)
    assert at > 0
    cyclic = np.array([len(parents), 1, 0] + list(parents[2:]), dtype="<i8").tobytes()
    path.write_bytes(data[:at] + cyclic + data[at + len(stored):])
    with pytest.raises(ValueError, match="not a valid merova model file: parents contains a cycle"):
        ThreadTM.load(str(path))


def test_ctrl_c_stops_fit_and_stores_nothing(ctrl_c):
    docs, parents, groups, _, _ = reply_corpus(threads=3000, k=8, v=100, length=30, seed=5)
    words = as_words(docs)
    made = []

    def fit(_, iters):
        made.append(ThreadTM(8, em_iters=iters))
        made[-1].fit(words, parents, groups)

    ctrl_c(fit, None, lambda: None, probe=2)
    with pytest.raises(RuntimeError, match="not fitted"):
        made[-1].topic_word


def test_damaged_files_are_refused_or_load_whole(fitted, tmp_path):
    path = tmp_path / "m.mrv"
    fitted.save(str(path))
    probes = [lambda m: m.transform([["w1", "w2"], ["w3"]], parents=[-1, 0], covariates=[1, 0]), repr,
              lambda m: m.top_words(2), lambda m: m.coherence(3), lambda m: m.doc_topic, lambda m: m.corpus,
              lambda m: m.blend_weights(), lambda m: m.seed_matches]
    loaded = load_damaged_copies(ThreadTM, path.read_bytes(), str(path), probes,
                                 allowed=("model is not fitted yet", "transform needs a model fit with a reply tree",
                                          "covariates has group id", "no training corpus retained"), trials=200)
    assert loaded < 200
