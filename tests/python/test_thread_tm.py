"""thread_tm_fit, the reply-thread EM on integer inputs: argument conversion and the checks in
their order, the warm-up and coupled phases, forests without replies, determinism per seed and
thread count, interrupts, and recovery of a corpus drawn from the reply-tree process."""

import math

import numpy as np
import pytest

import merova
from merova import thread_tm_fit


def reply_corpus(threads=300, k=10, v=200, max_depth=5, length=40, kappa=0.3, seed=0):
    """Threads drawn from the reply-tree process: a root's eta ~ N(anchor of its group, 0.8^2),
    a reply's eta ~ N(kappa anchor + (1 - kappa) eta_parent, 0.3); each reply answers a random
    earlier post of its thread no deeper than `max_depth - 1`. Topic t puts 90% of its mass
    on its own block of words; threads alternate between two groups."""
    rng = np.random.default_rng(seed)
    block = v // k
    tw = np.where(np.arange(v)[None, :] // block == np.arange(k)[:, None], 0.9 / block, 0.1 / v)
    tw /= tw.sum(axis=1, keepdims=True)
    cdf = np.cumsum(tw, axis=1)
    anchors = np.zeros((2, k - 1))
    anchors[1] = np.where(np.arange(k - 1) % 2 == 0, 1.0, -1.0)
    docs, parents, groups, etas, depth = [], [], [], [], []
    for t in range(threads):
        g, first = t % 2, len(docs)
        for i in range(int(rng.integers(1, 6))):
            if i == 0:
                parent, eta = -1, anchors[g] + 0.8 * rng.standard_normal(k - 1)
            else:
                parent = first + int(rng.integers(0, i))
                while depth[parent] + 1 > max_depth:
                    parent = parents[parent]
                eta = kappa * anchors[g] + (1 - kappa) * etas[parent] + math.sqrt(0.3) * rng.standard_normal(k - 1)
            theta = np.exp(np.append(eta, 0.0))
            theta /= theta.sum()
            z = rng.choice(k, size=length, p=theta)
            words = np.minimum((cdf[z] < rng.random(length)[:, None]).sum(axis=1), v - 1)
            docs.append(words.tolist())
            parents.append(parent)
            groups.append(g)
            etas.append(eta)
            depth.append(0 if parent < 0 else depth[parent] + 1)
    return docs, parents, groups, tw, anchors


SMALL = ([[0, 1, 1, 2], [2, 3, 3], [0, 0, 1], [], [3, 2, 1]], [-1, 0, 1, 0, -1], [0, 0, 0, 0, 1])


@pytest.fixture(scope="module")
def tiny():
    docs, parents, groups, _, _ = reply_corpus(threads=30, k=3, v=30, length=20, seed=1)
    return docs, parents, groups


def test_signature_and_result_shapes(tiny):
    assert thread_tm_fit.__doc__.startswith("A minimal, experimental fit entry point")
    assert thread_tm_fit.__text_signature__ == (
        "(docs, parents, groups, num_groups, num_topics, num_types, em_iters=150, em_tol=1e-6, seed=13)")
    docs, parents, groups = tiny
    out = thread_tm_fit(docs, parents, groups, 2, 3, 30, em_iters=20)
    assert isinstance(out, tuple) and len(out) == 7
    topic_word, eta, anchors, kappa, sigma2, p0, bounds = out
    assert len(topic_word) == 3 and all(len(r) == 30 and isinstance(r, list) for r in topic_word)
    assert all(abs(sum(r) - 1.0) < 1e-12 for r in topic_word)
    assert len(eta) == len(docs) and all(len(r) == 2 for r in eta)
    assert len(anchors) == 2 and all(len(r) == 2 for r in anchors)
    assert all(isinstance(x, float) for x in (kappa, sigma2, p0))
    assert 0.001 <= kappa <= 1.0 and sigma2 > 0 and p0 > 0
    assert len(bounds) == 20 and all(isinstance(b, float) for b in bounds)


@pytest.mark.parametrize(
    "args, exc, message",
    [
        ((SMALL[0], SMALL[1], SMALL[2], 2, 1, 4), ValueError, "num_topics must be >= 2"),
        ((SMALL[0], SMALL[1], SMALL[2], 2, 2, 0), ValueError, "num_types must be >= 1"),
        ((SMALL[0], [-1, 0], SMALL[2], 2, 2, 4), ValueError, "parents has 2 entries but there are 5 documents"),
        ((SMALL[0], [-1, 0, 1, 9, 0], SMALL[2], 2, 2, 4), ValueError,
         "parents[3] = 9 out of range; must be negative or in [0, 5)"),
        ((SMALL[0], [-1, 1, 7, 0, -1], SMALL[2], 2, 2, 4), ValueError, "parents[1] points at itself"),
        ((SMALL[0][:2], [1, 0], [0, 0], 1, 2, 4), ValueError,
         "parents contains a cycle reachable from document 0; the reply tree must be acyclic"),
        ((SMALL[0], [-1, 2, 3, 2, -1], SMALL[2], 2, 2, 4), ValueError,
         "parents contains a cycle reachable from document 1; the reply tree must be acyclic"),
        ((SMALL[0], SMALL[1], [0, 0], 2, 2, 4), ValueError, "groups has 2 entries but there are 5 documents"),
        ((SMALL[0], SMALL[1], [0, 0, 0, 0, 2], 2, 2, 4), ValueError,
         "groups[4] = 2 out of range; must be below max(1, num_groups) = 2"),
        ((SMALL[0], SMALL[1], [0, 0, 0, 0, 1], 0, 2, 4), ValueError,
         "groups[4] = 1 out of range; must be below max(1, num_groups) = 1"),
        ((SMALL[0], SMALL[1], SMALL[2], 2, 2, 3), ValueError,
         "docs[1][1] = 3 out of range; token ids must be below num_types (3)"),
        # The order: topics, types, parents (length, entries, cycles), groups, tokens.
        ((SMALL[0], [1, 0], [9], 2, 2, 3), ValueError, "parents has 2 entries but there are 5 documents"),
        ((SMALL[0], [-1, 0, 1, 0, -1], [9], 2, 1, 0), ValueError, "num_topics must be >= 2"),
        (([[9]], [0], [0], 1, 2, 1), ValueError, "parents[0] points at itself"),
        (([[9]], [-1], [3], 1, 2, 1), ValueError, "groups[0] = 3 out of range"),
    ],
)
def test_checks_in_order(args, exc, message):
    with pytest.raises(exc) as info:
        thread_tm_fit(*args)
    assert str(info.value).startswith(message)


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        ({"docs": "abc"}, TypeError, "argument 'docs': Can't extract `str` to `Vec`"),
        ({"docs": ["ab"]}, TypeError, "argument 'docs': Can't extract `str` to `Vec`"),
        ({"docs": [[0, 1.5]]}, TypeError, "argument 'docs': "),
        ({"docs": [[2**32]]}, OverflowError, "out of range integral type conversion attempted"),
        ({"docs": [[-1]]}, OverflowError, ""),
        ({"parents": 5}, TypeError, "argument 'parents': "),
        ({"parents": [-1, "x", 0, 0, -1]}, TypeError, "argument 'parents': "),
        ({"groups": [0, 0, 0, 0, -1]}, OverflowError, ""),
        ({"num_groups": -1}, OverflowError, ""),
        ({"num_topics": 2.0}, TypeError, "argument 'num_topics': "),
        ({"em_iters": None}, TypeError, "argument 'em_iters': "),
        ({"em_tol": "small"}, TypeError, "argument 'em_tol': "),
        ({"seed": -3}, OverflowError, ""),
    ],
)
def test_argument_conversion(kwargs, exc, message):
    base = dict(docs=SMALL[0], parents=SMALL[1], groups=SMALL[2], num_groups=2, num_topics=2, num_types=4)
    base.update(kwargs)
    with pytest.raises(exc) as info:
        thread_tm_fit(**base)
    assert str(info.value).startswith(message)
    with pytest.raises(TypeError, match="unexpected keyword argument 'progress'"):
        thread_tm_fit(*SMALL, 2, 2, 4, progress=None)
    with pytest.raises(TypeError):
        thread_tm_fit(*SMALL, 2, 2)


def test_sizes_past_memory_fail_before_allocating():
    with pytest.raises(MemoryError, match="num_types"):
        thread_tm_fit([[0]], [-1], [0], 1, 2, 2**50)
    with pytest.raises(MemoryError, match="num_groups"):
        thread_tm_fit([[0]], [-1], [0], 2**50, 2, 1)
    with pytest.raises(ValueError, match="num_topics"):
        thread_tm_fit([[0]], [-1], [0], 1, 2**62, 1)
    with pytest.raises(ValueError, match="num_types"):
        thread_tm_fit([[0]], [-1], [0], 1, 2, 2**63)


def test_no_iterations_and_the_warm_up(tiny):
    docs, parents, groups = tiny
    tw, eta, anchors, kappa, sigma2, p0, bounds = thread_tm_fit(docs, parents, groups, 2, 3, 30, em_iters=0)
    assert bounds == []
    assert all(x == 0.0 for row in eta + anchors for x in row)
    assert math.isnan(kappa) and math.isnan(sigma2) and p0 == 1.0
    assert all(abs(sum(r) - 1.0) < 1e-12 for r in tw)
    for iters in (1, 15):
        out = thread_tm_fit(docs, parents, groups, 2, 3, 30, em_iters=iters, em_tol=0.0)
        assert math.isnan(out[3]) and math.isnan(out[4]) and len(out[6]) == iters
    out = thread_tm_fit(docs, parents, groups, 2, 3, 30, em_iters=16)
    assert math.isfinite(out[3]) and math.isfinite(out[4]) and len(out[6]) == 16


@pytest.mark.parametrize("tol", [0.0, -1.0, float("nan")])
def test_a_tolerance_that_is_not_positive_runs_every_iteration(tiny, tol):
    docs, parents, groups = tiny
    roots = [-1] * len(docs)
    assert len(thread_tm_fit(docs, roots, groups, 2, 3, 30, em_iters=25, em_tol=tol)[6]) == 25
    assert len(thread_tm_fit(docs, roots, groups, 2, 3, 30, em_iters=25, em_tol=1e-3)[6]) < 25


def test_forest_of_roots_groups_and_negative_markers(tiny):
    docs, parents, groups = tiny
    roots = [-1] * len(docs)
    tw, eta, anchors, kappa, sigma2, p0, bounds = thread_tm_fit(docs, roots, [0] * len(docs), 1, 3, 30, em_iters=40,
                                                                em_tol=1e-4)
    assert math.isnan(kappa) and math.isnan(sigma2) and math.isfinite(p0)
    assert len(anchors) == 1 and 2 <= len(bounds) < 40  # the stop test applies from the second iteration
    assert repr(thread_tm_fit(docs, roots, [0] * len(docs), 0, 3, 30, em_iters=40, em_tol=1e-4)) == repr(
        (tw, eta, anchors, kappa, sigma2, p0, bounds))
    marked = [-5 if p < 0 else p for p in parents]
    assert repr(thread_tm_fit(docs, marked, groups, 2, 3, 30, em_iters=18)) == repr(
        thread_tm_fit(docs, parents, groups, 2, 3, 30, em_iters=18))


def test_an_empty_document_takes_its_prior_mean():
    docs, _, _, _, _ = reply_corpus(threads=20, k=3, v=30, length=20, seed=4)
    docs = [[]] + docs
    roots = [-1] * len(docs)
    _, eta, anchors, _, _, _, bounds = thread_tm_fit(docs, roots, [0] * len(docs), 1, 3, 30, em_iters=100,
                                                     em_tol=1e-4)
    assert len(bounds) < 100  # converged: the last M-step was skipped, so its anchor is the prior
    assert eta[0] == anchors[0]


def test_same_result_for_every_seed_and_thread_count(run_python):
    code = (
        "import merova\n"
        "from test_thread_tm import reply_corpus\n"
        "d, p, g, _, _ = reply_corpus(threads=120, k=4, v=40, length=30, seed=3)\n"
        "print(repr(merova.thread_tm_fit(d, p, g, 2, 4, 40, em_iters=20, seed={})))\n"
    )
    import os

    env = {"PYTHONPATH": os.path.dirname(__file__)}
    one = run_python(code.format(13), {**env, "OMP_NUM_THREADS": "1"})
    many = run_python(code.format(13), {**env, "OMP_NUM_THREADS": "4"})
    assert one == many
    # The spectral start succeeds here, so the seed is never drawn from.
    assert run_python(code.format(99), {**env, "OMP_NUM_THREADS": "2"}) == one


def test_ctrl_c_stops_a_long_fit(ctrl_c):
    docs, parents, groups, _, _ = reply_corpus(threads=200, k=6, v=60, length=30, seed=5)

    def fit(_, iters):
        thread_tm_fit(docs, parents, groups, 2, 6, 60, em_iters=iters, em_tol=0.0)

    ctrl_c(fit, None, lambda: None)


def test_recovers_topics_and_anchors_of_a_reply_tree_corpus():
    docs, parents, groups, tw, anchors = reply_corpus()
    topic_word, eta, fitted, kappa, sigma2, p0, bounds = thread_tm_fit(docs, parents, groups, 2, 10, 200)
    est = np.array(topic_word)
    cos = (est / np.linalg.norm(est, axis=1, keepdims=True)) @ (tw / np.linalg.norm(tw, axis=1, keepdims=True)).T
    assert cos.max(axis=0).min() >= 0.9
    # The anchors are identified up to the topic permutation: compare the groups' topic mixes.
    match = cos.argmax(axis=0)
    for g in range(2):
        planted = np.exp(np.append(anchors[g], 0.0))
        planted /= planted.sum()
        mix = np.exp(np.append(fitted[g], 0.0))
        mix /= mix.sum()
        assert np.abs(mix[match] - planted).max() < 0.1
    assert 0.001 <= kappa < 1.0 and math.isfinite(sigma2) and math.isfinite(p0)
    print(f"planted kappa 0.3, fitted {kappa:.4f}; sigma2 {sigma2:.3f}; p0 {p0:.3f}; {len(bounds)} iterations")


NEGATIVE = "covariates[{}] = {} is negative; pass dense integer group ids 0..num_groups, or string/categorical labels"
NOT_WHOLE = "covariates[{}] = {} is not a non-negative whole number; pass integer group ids 0..num_groups"
UNSUPPORTED = ("covariates must be a sequence of dense integer group ids (0..num_groups) or of string/categorical "
               "labels (auto-encoded to 0..num_groups); got an unsupported type")


@pytest.mark.parametrize(
    "value, ids, labels",
    [
        ([], [], None),
        ([2, 0, 2], [2, 0, 2], None),
        ((True, False), [1, 0], None),
        (np.array([3, 1], dtype=np.int32), [3, 1], None),
        ([1.0, 0.0, -0.0], [1, 0, 0], None),
        ([2**70], [2**64 - 1], None),  # too large for 64 bits as an int, saturated as a float
        (["b", "a", "b", "c"], [0, 1, 0, 2], ["b", "a", "c"]),
        (["B", "b"], [0, 1], ["B", "b"]),
    ],
)
def test_group_labels_are_encoded(value, ids, labels):
    from merova import _testkit as kit

    assert kit.parse_group_labels(value) == (ids, labels)


@pytest.mark.parametrize(
    "value, message",
    [
        ([0, -1], NEGATIVE.format(1, -1)),
        ([1, 2.5], NOT_WHOLE.format(1, "2.5")),
        ([0.0, float("nan")], NOT_WHOLE.format(1, "NaN")),
        ([float("-inf")], NOT_WHOLE.format(0, "-inf")),
        ([-3.0], NOT_WHOLE.format(0, "-3")),
        ([1, "a"], UNSUPPORTED),
        ("abc", UNSUPPORTED),
        (5, UNSUPPORTED),
        ([None], UNSUPPORTED),
    ],
)
def test_group_labels_refused(value, message):
    from merova import _testkit as kit

    with pytest.raises(ValueError) as info:
        kit.parse_group_labels(value)
    assert str(info.value).startswith(message)
    assert "covariates" in str(info.value)


def test_prevalence_anchor_label_message_quotes_key_and_groups():
    from merova import _testkit as kit

    assert kit.prevalence_anchor_label_message('we"st', ["north", "south"]) == (
        'prevalence_anchor label "we\\"st" is not one of the covariate groups ["north", "south"]')
