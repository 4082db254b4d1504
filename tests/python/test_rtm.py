"""RTM: construction and its errors in order, the link parsing table of fit, link prediction
and suggestion (order, exclude, exact lookup), save/load of fitted and unfitted objects with
damaged files, interrupts, and held-out link AUC on a graph drawn from the model's process."""

import _thread
import threading

import numpy as np
import pytest

from merova import LDA, RTM
from model_file_util import assert_load_refuses, check_damaged_copies, header_cases
from model_checks import assert_interrupt_keeps, assert_round_trip, assert_unfitted

NOT_FITTED = "model is not fitted yet; call fit\\(\\) first"


def process(n, k, length, seed, eta=10.0, nu=-7.0, alpha=0.1, block=12, share=0.0):
    """Documents with Dirichlet(alpha) topic mixtures over word blocks (a token is a word of a
    pool shared by all topics instead with probability `share`), and links drawn with
    probability sigma(nu + eta . (zbar_i o zbar_j)) from the documents' topic frequencies
    (eta one weight for every topic, or one per topic)."""
    rng = np.random.default_rng(seed)
    eta = np.broadcast_to(np.asarray(eta, dtype=float), (k,))
    docs, zbar = [], np.zeros((n, k))
    for d in range(n):
        z = rng.choice(k, size=length, p=rng.dirichlet([alpha] * k))
        zbar[d] = np.bincount(z, minlength=k) / length
        docs.append([f"p{rng.integers(block)}" if share and rng.random() < share else f"w{t}_{rng.integers(block)}"
                     for t in z])
    links = [(i, j) for i in range(n) for j in range(i + 1, n)
             if rng.random() < 1 / (1 + np.exp(-(nu + eta * zbar[i] @ zbar[j])))]
    return docs, links


DOCS, LINKS = process(40, 3, 12, 5)


@pytest.fixture(scope="module")
def model():
    return RTM(3).fit(DOCS, LINKS, iters=10, progress=False)


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((0,), {}, ValueError, "num_topics must be >= 1, got 0"),
    ((-3,), {}, ValueError, "num_topics must be >= 1, got -3"),
    ((1,), {}, ValueError, "num_topics must be >= 2"),
    ((5,), {"link": "Logistic"}, ValueError, "link must be 'logistic' or 'exponential', got 'Logistic'"),
    ((5,), {"inference": "gibbs", "link": "logistic"}, ValueError, "omit `link` or pass \"exponential\""),
    ((5,), {"inference": "gibbs", "link": "sigmoid"}, ValueError, "got sigmoid; omit `link`"),
    ((5,), {"inference": "Gibbs", "link": "bad"}, ValueError, 'inference must be "variational" or "gibbs", got Gibbs'),
    ((5,), {"alpha": 0.0, "beta": 0.0}, ValueError, "alpha must be finite and > 0 (got 0)"),
    ((5,), {"beta": float("nan")}, ValueError, "beta must be finite and > 0 (got NaN)"),
    ((5,), {"rho": -1.0}, ValueError, "rho must be finite and > 0 (got -1)"),
    ((5,), {"negative_ratio": float("inf")}, ValueError, "negative_ratio must be finite and > 0 (got inf)"),
    ((5,), {"ridge": -1.0}, ValueError, "ridge must be finite and >= 0 (got -1)"),
    ((5,), {"beta": None}, TypeError, "argument 'beta'"),
    ((5,), {"inference": None}, TypeError, "argument 'inference'"),
])
def test_constructor_errors(args, kwargs, error, message):
    with pytest.raises(error) as e:
        RTM(*args, **kwargs)
    assert message in str(e.value)


def test_constructor_links_and_unfitted_surface(tmp_path):
    assert RTM(5).link == "logistic" and RTM(5, inference="gibbs").link == "exponential"
    assert RTM(5, link="sigmoid").link == "logistic" and RTM(5, link="exp").link == "exponential"
    assert RTM(5, inference="gibbs", link="exp").link == "exponential"
    RTM(5, ridge=0.0, alpha=None, rho=None)
    m = RTM(5)
    assert m.settings == {"num_topics": 5, "link": "logistic", "inference": "variational", "alpha": None,
                          "beta": 0.1, "rho": None, "negative_ratio": 1.0, "ridge": 1.0, "seed": 13}
    assert repr(m) == "RTM(num_topics=5, link=logistic, fitted=false)"
    assert_unfitted(m, tmp_path / "unfitted.model")
    for get in (lambda: m.predict_link(0, 0), lambda: m.suggest_links(["a"])):
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            get()
    for bad, text in [(True, "got a bool"), (-1, "non-negative int."), (2.5, "non-negative int."),
                      ([["a", "b"]], "first positional argument is `n`")]:
        with pytest.raises(TypeError, match=text):
            m.coherence(bad)


@pytest.mark.parametrize("data, links, message", [
    ([["a"], ["b"]], [(-1, 1)], "link indices must be non-negative"),
    ([["a"], ["b"]], [[-1, 1]], "each link must be a (i, j) pair of non-negative indices"),
    ([["a"], ["b"]], [(0, 1, 2)], "each link must be a (i, j) pair of non-negative indices"),
    ([["a"], ["b"]], [[0]], "each link must be a (i, j) pair of non-negative indices"),
    ([["a"], ["b"]], [(0.0, 1.0)], "links must be a sequence of (i, j) document-index pairs"),
    ([["a"], ["b"]], "01", "links must be a sequence of (i, j) document-index pairs"),
    ([["a"], ["b"]], ["ab"], "links must be a sequence of (i, j) document-index pairs"),
    ([["a"], ["b"]], 5, "links must be a sequence of (i, j) document-index pairs"),
    ([["a"], ["b"]], None, "links must be a sequence of (i, j) document-index pairs"),
    ([["a"], ["b"]], {(0, 1)}, "links must be a sequence of (i, j) document-index pairs"),
    ([["a"], ["b"], ["c"]], [(0, 3)], "link (0, 3) refers to a document beyond the 3 in the corpus"),
    ([], [], "corpus contains no documents"),
    ("text", [], "fit() expects a Corpus or a list of token lists"),
    (["a", "b"], [], "fit() expects a Corpus or a list of token lists"),
])
def test_fit_input_errors(data, links, message):
    m = RTM(2)
    with pytest.raises(ValueError) as e:
        m.fit(data, links, iters=1, progress=3)  # progress is checked after data and links
    assert message in str(e.value)
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.topic_word


def test_accepted_link_forms():
    docs = [["a", "b"], ["b", "c"], [], ["c", "d"]]
    for links in ([], [(0, 0)], [(0, 1), (1, 0), (0, 1)], [[0, 1], [2, 3]], np.array([[0, 1], [2, 3]]),
                  [(0, 1), [2, 3]], [(np.int64(1), 3)]):
        m = RTM(2).fit(docs, links, iters=2, progress=False)
        assert m.doc_topic.shape == (4, 2)
    with pytest.raises(TypeError, match="progress must be callable"):
        RTM(2).fit(docs, [], progress=3)


def test_fitted_surface_and_reproducibility(model):
    assert repr(model) == "RTM(num_topics=3, link=logistic, fitted=true)"
    assert model.settings["alpha"] is None and model.settings["rho"] is None
    assert model.topic_word.shape == (3, len(model.vocabulary))
    assert model.phi_bar.shape == model.doc_topic.shape == (40, 3) and model.eta.shape == (3,)
    assert all(isinstance(i, int) and isinstance(v, float) for i, v in model.fit_history)
    assert model.converged == model.early_stopped
    again = RTM(3).fit(DOCS, LINKS, iters=10, progress=False)
    np.testing.assert_array_equal(again.phi_bar, model.phi_bar)
    assert len(model.top_words(4)) == 3 and model.coherence(4).shape == (3,)
    gibbs = RTM(3, inference="gibbs").fit(DOCS, LINKS, iters=4, progress=False)
    assert [i for i, _ in gibbs.fit_history] == [1, 2, 3, 4] and gibbs.converged is False


def test_predict_and_suggest_links(model):
    d = len(DOCS)
    p = model.predict_link(0, 1)
    assert 0.0 < p < 1.0 and model.predict_link(1, 0) == pytest.approx(p) and isinstance(model.predict_link(2, 2), float)
    with pytest.raises(ValueError, match=f"document index out of range \\(have {d} documents\\)"):
        model.predict_link(d, 0)
    with pytest.raises(OverflowError):
        model.predict_link(-1, 0)
    s = model.suggest_links(DOCS[0], top_n=d + 5)
    assert s == sorted(s, key=lambda t: (-t[1], t[0]))  # highest first, ties by ascending index
    probs = [q for _, q in s]
    assert probs == sorted(probs, reverse=True) and len(s) == d
    assert model.suggest_links(DOCS[0], top_n=0) == []
    assert model.suggest_links(DOCS[0], exclude=list(range(d))) == []
    assert model.suggest_links(DOCS[0], exclude=[]) == model.suggest_links(DOCS[0])
    top = model.suggest_links(DOCS[0], top_n=5, exclude=[s[0][0], 10**6])
    assert s[0][0] not in [i for i, _ in top] and len(top) == 5
    # No known token (case matters) and no passes: phi_bar 1/K, the same ranking.
    upper = [w.upper() for w in DOCS[0]]
    assert model.suggest_links(upper) == model.suggest_links([]) == model.suggest_links(DOCS[0], infer_iters=0)
    with pytest.raises(ValueError, match="expected a document as a list of token strings"):
        model.suggest_links("text")
    with pytest.raises(TypeError):
        model.suggest_links(["a"], exclude="ab")


def test_exponential_probabilities_cap_at_one():
    m = RTM(3, link="exponential").fit(DOCS, LINKS, iters=5, progress=False)
    for i in range(5):
        for j in range(5):
            q = m.predict_link(i, j)
            score = m.nu + np.sum(m.eta * m.phi_bar[i] * m.phi_bar[j])
            assert q == pytest.approx(min(np.exp(score), 1.0))


def test_save_load(model, tmp_path):
    path = tmp_path / "rtm.model"
    RTM(4, inference="gibbs", alpha=0.5).save(str(path))
    back = RTM.load(str(path))
    assert back.settings == RTM(4, inference="gibbs", alpha=0.5).settings and repr(back).endswith("fitted=false)")
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        back.topic_word
    back, data = assert_round_trip(model, path)
    assert data[:8] == b"MEROVA\x01\x2a" and data[8:16] == (3).to_bytes(8, "little")
    assert back.suggest_links(DOCS[1]) == model.suggest_links(DOCS[1])
    # The link field: "sigmoid" reads as logistic, "probit" is refused with the link message.
    assert data[24:32] == b"logistic"
    sig = data[:16] + (7).to_bytes(8, "little") + b"sigmoid" + data[32:]
    path.write_bytes(sig)
    assert RTM.load(str(path)).link == "logistic"
    path.write_bytes(data[:16] + (6).to_bytes(8, "little") + b"probit" + data[32:])
    with pytest.raises(ValueError, match="link must be 'logistic' or 'exponential', got 'probit'"):
        RTM.load(str(path))
    # A stored inference the constructor refuses is refused at load (it used to fit as variational).
    assert data.count(b"variational") == 1
    inference = "not a valid merova model file: settings: inference must be \"variational\" or \"gibbs\", got "
    assert_load_refuses(tmp_path / "bad", RTM.load, header_cases(data, "RTM") + [
        (data.replace(b"variational", b"variationax"), inference + "variationax"),
    ])
    check_damaged_copies(tmp_path / "fuzz", data, RTM.load,
                         [lambda m: m.suggest_links(DOCS[0]), lambda m: m.predict_link(0, 1), lambda m: m.top_words(3),
                          lambda m: m.coherence(3), lambda m: m.fit(DOCS[:5], [(0, 1)], iters=1, progress=False)],
                         allowed=("model is not fitted yet", "link must be", "document index out of range"))


def test_interrupts_store_nothing(model):
    for inference in ("variational", "gibbs"):
        fresh = RTM(3, inference=inference)
        seen = assert_interrupt_keeps(fresh, lambda **kw: fresh.fit(DOCS, LINKS, iters=50, **kw), at=2)
        assert seen == [(1, 50, {}), (2, 50, {})]
    gibbs = RTM(3, inference="gibbs").fit(DOCS, LINKS, iters=2, progress=False)
    before = gibbs.phi_bar
    big = DOCS * 50
    timer = threading.Timer(0.2, _thread.interrupt_main)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            gibbs.fit(big, [], iters=1_000_000, progress=False)
    finally:
        timer.cancel()
    np.testing.assert_array_equal(gibbs.phi_bar, before)


@pytest.mark.parametrize("inference", ["variational", "gibbs"])
def test_ctrl_c_stops_a_long_suggest_links(ctrl_c, inference):
    m = RTM(3, inference=inference).fit(DOCS[:6], [(0, 1), (2, 3)], iters=1, progress=False)
    ctrl_c(lambda target, n: target.suggest_links(DOCS[0][:2], infer_iters=n), m, lambda: m, probe=20_000,
           locked=True)


def auc(pos, neg):
    pos, neg = np.asarray(pos)[:, None], np.asarray(neg)[None, :]
    return np.mean(pos > neg) + 0.5 * np.mean(pos == neg)


# Graphs whose links tell what the words do not. "topic-driven": links come from two of four
# topics only, so documents sharing topic 2 or 3 link no more often than strangers; their words
# reveal the topics, not which topics make links, and plain LDA's theta product ranks such pairs
# high. "short": 10-token documents with 60% of their tokens from a pool shared by all topics,
# so the words leave the topics vague, and many links, which pin them down.
GRAPHS = {"topic-driven": dict(n=150, k=4, length=25, seed=3, eta=(10.0, 10.0, 0.0, 0.0), nu=-6.0, block=20),
          "short": dict(n=150, k=4, length=10, seed=3, block=20, share=0.6)}


@pytest.fixture(scope="module", params=sorted(GRAPHS))
def informative_graph(request):
    docs, links = process(**GRAPHS[request.param])
    rng = np.random.default_rng(0)
    perm = rng.permutation(len(links))
    held = [links[i] for i in perm[: len(links) // 5]]
    train = [links[i] for i in perm[len(links) // 5:]]
    linked, negatives = set(links), []
    while len(negatives) < 500:
        i, j = sorted(rng.integers(len(docs), size=2))
        if i != j and (i, j) not in linked:
            negatives.append((i, j))
    theta = LDA(4, num_threads=1).fit(docs, iters=100, progress=False).doc_topic
    baseline = auc([theta[i] @ theta[j] for i, j in held], [theta[i] @ theta[j] for i, j in negatives])
    return docs, train, held, negatives, baseline


@pytest.mark.parametrize("inference", ["variational", "gibbs"])
def test_held_out_link_auc_beats_the_lda_theta_product(informative_graph, inference):
    docs, train, held, negatives, baseline = informative_graph
    m = RTM(4, inference=inference).fit(docs, train, iters=30, progress=False)
    score = auc([m.predict_link(i, j) for i, j in held], [m.predict_link(i, j) for i, j in negatives])
    assert score >= 0.85 and score > baseline + 0.03, (score, baseline)
