"""DiscLDA and RTM against merova's LDA baselines, in one run on planted data (no PyPI package
implements either model).

DiscLDA vs LDA + logistic regression on doc_topic (scikit-learn's LogisticRegression when it
can be imported, else a plain softmax regression in NumPy): fit and predict time, held-out
accuracy. RTM (both engines) vs LDA with theta-product link scores: wall time, held-out link
AUC, held-out word perplexity of all models under one estimator (each model's topic_word and
its fold-in of the first half of every held-out document, scored on the second half).

    python bench/bench_disc_rtm.py [--scale 1]

With --real PATH (a corpus file of bench/real_corpus.py, e.g. the Debian descriptions) only
RTM's engines run, on real text: the first --real-docs training documents and the held-out
ones of the file, links planted among the training documents by the RTM process from the
proportions of an LDA fit (each document proposes 20 random partners, linked with probability
sigma(nu + eta theta_i . theta_j)); held-out link AUC against random non-links and held-out word
perplexity (the shared estimator below), with wall time.

    python bench/bench_disc_rtm.py --real /work/data/debian_descriptions.txt
"""

import argparse
import time

import numpy as np

import merova


def disc_data(n, seed, classes=4, block=15, shared=6, frac=0.06, length=60):
    rng = np.random.default_rng(seed)
    docs, y = [], []
    for i in range(n):
        c = i % classes
        theta = rng.dirichlet([0.3] * shared)
        docs.append([f"c{c}_{rng.integers(block)}" if rng.random() < frac else
                     f"s{rng.choice(shared, p=theta)}_{rng.integers(block)}" for _ in range(length)])
        y.append(f"k{c}")
    return docs, y


def rtm_data(n, k, length, seed, eta=10.0, nu=-7.0, alpha=0.1, block=30, pool=0, share=0.0):
    """Documents with Dirichlet(alpha) topic mixtures over word blocks (a token is a word of the
    shared pool instead with probability `share`), links drawn with probability
    sigma(nu + eta . (zbar_i o zbar_j)) from the true topic frequencies zbar (eta one weight for
    every topic, or one per topic). Returns the documents, the links and the oracle score."""
    rng = np.random.default_rng(seed)
    eta = np.broadcast_to(np.asarray(eta, dtype=float), (k,))
    docs, zbar = [], np.zeros((n, k))
    for d in range(n):
        z = rng.choice(k, size=length, p=rng.dirichlet([alpha] * k))
        zbar[d] = np.bincount(z, minlength=k) / length
        docs.append([f"p{rng.integers(pool)}" if share and rng.random() < share else f"w{t}_{rng.integers(block)}"
                     for t in z])
    links = [(i, j) for i in range(n) for j in range(i + 1, n)
             if rng.random() < 1 / (1 + np.exp(-(nu + eta * zbar[i] @ zbar[j])))]
    return docs, links, lambda i, j: eta * zbar[i] @ zbar[j]


def classifier(x, y):
    try:
        from sklearn.linear_model import LogisticRegression
        model = LogisticRegression(max_iter=1000).fit(x, y)
        return model.predict, "sklearn"
    except ImportError:
        classes = sorted(set(y))
        t = np.array([[float(v == c) for c in classes] for v in y])
        x1 = np.hstack([x, np.ones((len(x), 1))])
        w = np.zeros((x1.shape[1], len(classes)))
        for _ in range(1000):
            z = x1 @ w
            p = np.exp(z - z.max(1, keepdims=True))
            p /= p.sum(1, keepdims=True)
            w -= 0.5 * (x1.T @ (p - t) / len(x) + 1e-3 * w)
        return (lambda xn: np.array(classes)[np.argmax(np.hstack([xn, np.ones((len(xn), 1))]) @ w, 1)]), "numpy"


def auc(pos, neg):
    pos, neg = np.asarray(pos)[:, None], np.asarray(neg)[None, :]
    return np.mean(pos > neg) + 0.5 * np.mean(pos == neg)


def perplexity(topic_word, vocab, theta_of, docs):
    """exp(-mean log p(w)) of the second half of each document given the first half."""
    index = {w: i for i, w in enumerate(vocab)}
    ll, n = 0.0, 0
    for doc in docs:
        half = len(doc) // 2
        theta = theta_of(doc[:half])
        for w in doc[half:]:
            if w in index:
                ll += np.log(theta @ topic_word[:, index[w]] + 1e-300)
                n += 1
    return float(np.exp(-ll / n))


def real_text(path, n_docs, k, iters, seeds):
    from real_corpus import read_documents

    train, held = read_documents(path)
    docs, held = train[:n_docs], held[: max(n_docs // 10, 200)]
    lda = merova.LDA(k, burn_in=100, num_threads=1, seed=99).fit(docs, iters=200, progress=False)
    theta = lda.doc_topic
    rng = np.random.default_rng(5)
    eta, nu = 30.0, -6.0
    links = set()
    for i in range(len(docs)):
        for j in rng.integers(len(docs), size=20):
            if i != j and rng.random() < 1 / (1 + np.exp(-(nu + eta * theta[i] @ theta[j]))):
                links.add((min(i, j), int(max(i, j))))
    links = sorted(links)
    perm = rng.permutation(len(links))
    held_links = [links[i] for i in perm[: len(links) // 5]]
    train_links = [links[i] for i in perm[len(links) // 5:]]
    linked, neg = set(links), []
    while len(neg) < 5000:
        i, j = sorted(rng.integers(len(docs), size=2))
        if i != j and (i, j) not in linked:
            neg.append((int(i), int(j)))
    tokens = sum(len(d) for d in docs)
    print(f"RTM on real text ({path}): {len(docs)} documents, {tokens} tokens, {len(held)} held-out documents, "
          f"{len(links)} links planted from an LDA fit ({len(held_links)} held out), K={k}, {iters} iterations, "
          f"1 thread")
    print("| model | seed | wall s | held-out link AUC | held-out perplexity |\n|---|---|---|---|---|")
    for name, opts in [("RTM gibbs", {"inference": "gibbs"}), ("RTM variational (exponential)", {"link": "exponential"})]:
        for seed in seeds:
            t = time.perf_counter()
            r = merova.RTM(k, seed=seed, **opts).fit(docs, train_links, iters=iters, progress=False)
            wall = time.perf_counter() - t
            a = auc([r.predict_link(i, j) for i, j in held_links], [r.predict_link(i, j) for i, j in neg])
            tw = r.topic_word / r.topic_word.sum(1, keepdims=True)
            ppl = perplexity(tw, r.vocabulary, lambda doc: _fold(tw, r.vocabulary, doc), held)
            print(f"| {name} | {seed} | {wall:.2f} | {a:.3f} | {ppl:.1f} |")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--scale", type=int, default=1)
    ap.add_argument("--real", help="a corpus file: run RTM on real text only")
    ap.add_argument("--real-docs", type=int, default=10000)
    ap.add_argument("--real-topics", type=int, default=20)
    ap.add_argument("--real-iters", type=int, default=30)
    ap.add_argument("--real-seeds", type=int, nargs="+", default=[13, 1, 2])
    args = ap.parse_args()
    if args.real:
        real_text(args.real, args.real_docs, args.real_topics, args.real_iters, args.real_seeds)
        return
    s = args.scale
    print("DiscLDA vs LDA + logistic regression (1 thread, planted classes)")
    train, ytr = disc_data(600 * s, 1)
    test, yte = disc_data(300 * s, 2)
    t = time.perf_counter()
    disc = merova.DiscLDA(2, 6, iters=200, infer_sweeps=20).fit(train, ytr, progress=False)
    fit_d = time.perf_counter() - t
    t = time.perf_counter()
    acc_d = np.mean(np.array(disc.predict(test)) == np.array(yte))
    pred_d = time.perf_counter() - t
    t = time.perf_counter()
    lda = merova.LDA(14, burn_in=100, num_threads=1).fit(train, iters=200, progress=False)
    fit_l = time.perf_counter() - t
    t = time.perf_counter()
    predict, which = classifier(lda.doc_topic, ytr)
    acc_l = np.mean(predict(lda.transform(test)) == np.array(yte))
    pred_l = time.perf_counter() - t
    print(f"| model | fit s | predict s | held-out accuracy |\n|---|---|---|---|")
    print(f"| DiscLDA (K=14, 200 sweeps) | {fit_d:.3f} | {pred_d:.3f} | {acc_d:.3f} |")
    print(f"| LDA (K=14, 200 sweeps) + LR ({which}) | {fit_l:.3f} | {pred_l:.3f} | {acc_l:.3f} |")

    # Three graphs from the RTM process. "ceiling": disjoint word blocks and one eta for all
    # topics, so the words give the topic frequencies exactly and the link score ranks pairs
    # like the theta product: both reach the oracle. "topic-driven": only half of the topics
    # make links, which words cannot tell. "short": 10-token documents, 60% of their tokens
    # from a pool shared by all topics, many links: the links tell what the words hide.
    fixtures = [
        ("ceiling", 6, dict(n=400 * s, k=6, length=40, seed=3)),
        ("topic-driven", 6, dict(n=400 * s, k=6, length=40, seed=3, eta=(10, 10, 10, 0, 0, 0), nu=-6)),
        ("short", 5, dict(n=300 * s, k=5, length=10, seed=3, block=20, pool=20, share=0.6)),
    ]
    iters = 30
    for label, k, kw in fixtures:
        docs, links, oracle = rtm_data(**kw)
        test_docs = rtm_data(**{**kw, "n": 100, "seed": 4})[0]
        rng = np.random.default_rng(0)
        perm = rng.permutation(len(links))
        held = [links[i] for i in perm[: len(links) // 5]]
        train_links = [links[i] for i in perm[len(links) // 5:]]
        linked, neg = set(links), []
        while len(neg) < 2000:
            i, j = sorted(rng.integers(len(docs), size=2))
            if i != j and (i, j) not in linked:
                neg.append((i, j))
        a_oracle = auc([oracle(i, j) for i, j in held], [oracle(i, j) for i, j in neg])
        print(f"\nRTM vs LDA theta-product links, graph '{label}' (1 thread): {len(docs)} documents, "
              f"{len(links)} links ({len(held)} held out), oracle AUC (true zbar and eta) {a_oracle:.3f}")
        print("| model | wall s | s / iteration | held-out link AUC | AUC, seeds 1-4 | held-out perplexity |\n"
              "|---|---|---|---|---|---|")
        for name, opts in [("RTM variational (logistic)", {}),
                           ("RTM variational (exponential)", {"link": "exponential"}),
                           ("RTM gibbs", {"inference": "gibbs"})]:
            t = time.perf_counter()
            r = merova.RTM(k, **opts).fit(docs, train_links, iters=iters, progress=False)
            wall = time.perf_counter() - t
            a = auc([r.predict_link(i, j) for i, j in held], [r.predict_link(i, j) for i, j in neg])
            vocab = r.vocabulary
            tw = r.topic_word / r.topic_word.sum(1, keepdims=True)
            ppl = perplexity(tw, vocab, lambda doc: _fold(tw, vocab, doc), test_docs)
            # Other seeds: a fit that ends in a local optimum with merged topics shows here.
            others = []
            for seed in (1, 2, 3, 4):
                o = merova.RTM(k, seed=seed, **opts).fit(docs, train_links, iters=iters, progress=False)
                others.append(auc([o.predict_link(i, j) for i, j in held], [o.predict_link(i, j) for i, j in neg]))
            print(f"| {name} | {wall:.3f} | {wall / len(r.fit_history):.4f} | {a:.3f} | "
                  f"{min(others):.3f}-{max(others):.3f} | {ppl:.2f} |")
        t = time.perf_counter()
        lda = merova.LDA(k, burn_in=100, num_threads=1).fit(docs, iters=200, progress=False)
        wall = time.perf_counter() - t
        th = lda.doc_topic
        a = auc([th[i] @ th[j] for i, j in held], [th[i] @ th[j] for i, j in neg])
        tw = lda.topic_word / lda.topic_word.sum(1, keepdims=True)
        ppl = perplexity(tw, lda.vocabulary, lambda doc: _fold(tw, lda.vocabulary, doc), test_docs)
        others = []
        for seed in (1, 2, 3, 4):
            o = merova.LDA(k, burn_in=100, num_threads=1, seed=seed).fit(docs, iters=200, progress=False).doc_topic
            others.append(auc([o[i] @ o[j] for i, j in held], [o[i] @ o[j] for i, j in neg]))
        print(f"| LDA (200 sweeps) theta product | {wall:.3f} | {wall / 200:.4f} | {a:.3f} | "
              f"{min(others):.3f}-{max(others):.3f} | {ppl:.2f} |")


def _fold(topic_word, vocab, doc, iters=50):
    """The shared estimator: mean-field proportions of `doc` against fixed topics (EM on theta)."""
    index = {w: i for i, w in enumerate(vocab)}
    ids = [index[w] for w in doc if w in index]
    k = topic_word.shape[0]
    theta = np.full(k, 1.0 / k)
    if not ids:
        return theta
    b = topic_word[:, ids]
    for _ in range(iters):
        r = theta[:, None] * b
        r /= r.sum(0, keepdims=True)
        theta = (r.sum(1) + 0.01) / (len(ids) + 0.01 * k)
    return theta


if __name__ == "__main__":
    main()
