"""Planted corpora for the ideal-point topic model: documents drawn from its own generative
model (per-author topic shifts along one latent axis), counts or word-embedding content."""

import numpy as np


def planted_ideal_point(num_authors=200, num_topics=10, vocab=300, docs_per_author=2, tokens=120, seed=0,
                        embeddings=False, dim=16, eta_sd=2.0):
    """Returns (docs, group, x, logits, rho): token lists, author labels "a000"..., the true
    positions, the true neutral topic logits over the vocabulary (K x V, word v is "w{v}") and,
    for the embedding model, the word embeddings (else None)."""
    rng = np.random.default_rng(seed)
    k_, v_ = num_topics, vocab
    if embeddings:
        centres = rng.normal(size=(k_, dim))
        centres /= np.linalg.norm(centres, axis=1, keepdims=True)
        rho = centres[np.arange(v_) % k_] * 2.0 + rng.normal(size=(v_, dim)) * 0.5
        logits = (centres * 2.0) @ rho.T
        shifts = (rng.normal(size=(k_, dim)) * 0.5) @ rho.T
    else:
        rho = None
        own = (np.arange(v_)[None, :] % k_) == np.arange(k_)[:, None]
        logits = np.where(own, 0.5 * rng.normal(size=(k_, v_)), -4.0)
        shifts = rng.normal(scale=0.7, size=(k_, v_)) * own
    x = rng.normal(size=num_authors)
    docs, group = [], []
    for a in range(num_authors):
        scores = logits + x[a] * shifts
        beta = np.exp(scores - scores.max(1, keepdims=True))
        cum = (beta / beta.sum(1, keepdims=True)).cumsum(1)
        for _ in range(docs_per_author):
            eta = rng.normal(size=k_) * eta_sd
            theta = np.exp(eta - eta.max())
            z = rng.choice(k_, size=tokens, p=theta / theta.sum())
            words = np.minimum((cum[z] < rng.random(tokens)[:, None]).sum(1), v_ - 1)
            docs.append([f"w{w}" for w in words])
            group.append(f"a{a:03d}")
    return docs, group, x, logits, rho


def recovery(model, x, logits):
    """(Spearman correlation of the fitted and true positions, best cosine of each true topic
    against the fitted neutral topics)."""
    order = [int(name[1:]) for name in model.author_names]
    fitted, true = model.author_positions[:, 0], x[order]
    rank = lambda v: np.argsort(np.argsort(v))
    spearman = np.corrcoef(rank(fitted), rank(true))[0, 1]
    idx = [int(w[1:]) for w in model.vocabulary]
    t = np.exp(logits[:, idx] - logits[:, idx].max(1, keepdims=True))
    t /= t.sum(1, keepdims=True)
    tw = model.topic_word
    cos = (tw / np.linalg.norm(tw, axis=1, keepdims=True)) @ (t / np.linalg.norm(t, axis=1, keepdims=True)).T
    return spearman, cos.max(0)


def planted_sentence_embeddings(num_authors=100, per_author=10, K=5, D=32, seed=0, noise=0.5):
    """Embeddings drawn from the sentence ideal-point model: K centroids shifted along one axis
    by each author's planted 1-D position, spherical noise; returns (embeddings, group labels,
    positions, topics)."""
    rng = np.random.default_rng(seed)
    mu, v = 4.0 * rng.normal(size=(K, D)), rng.normal(size=(K, D))
    x = rng.normal(size=num_authors)
    authors = np.repeat(np.arange(num_authors), per_author)
    z = rng.integers(K, size=authors.size)
    e = mu[z] + x[authors, None] * v[z] + noise * rng.normal(size=(authors.size, D))
    return e, [f"a{a:06d}" for a in authors], x, z


def spearman(a, b):
    ra, rb = np.argsort(np.argsort(a)), np.argsort(np.argsort(b))
    return float(np.corrcoef(ra, rb)[0, 1])


def adjusted_rand(a, b):
    """The adjusted Rand index of two labelings."""
    _, ai = np.unique(a, return_inverse=True)
    _, bi = np.unique(b, return_inverse=True)
    table = np.zeros((ai.max() + 1, bi.max() + 1))
    np.add.at(table, (ai, bi), 1)

    def pairs(n):
        return n * (n - 1) / 2

    index, rows, cols = pairs(table).sum(), pairs(table.sum(1)).sum(), pairs(table.sum(0)).sum()
    expected = rows * cols / pairs(len(a))
    return float((index - expected) / ((rows + cols) / 2 - expected))
