"""Shared fixtures of the CorEx and SemanticSignalSeparation tests: planted data and the
adjusted Rand index."""

import random

import numpy as np


def planted_factor_docs(num_docs=300, groups=3, per_group=6, on=0.5, emit=0.7, noise_words=4, seed=0):
    """Documents whose words come from `groups` disjoint word groups, each switched on in a
    document by its own binary factor; a few noise words appear at random. Returns the
    documents, the group of every word ("noise" words get -1) and the factors."""
    rng = random.Random(seed)
    words = [f"g{g}w{w}" for g in range(groups) for w in range(per_group)] + [f"n{i}" for i in range(noise_words)]
    group_of = {f"g{g}w{w}": g for g in range(groups) for w in range(per_group)}
    group_of.update({f"n{i}": -1 for i in range(noise_words)})
    docs, factors = [], []
    for _ in range(num_docs):
        f = [rng.random() < on for _ in range(groups)]
        doc = [f"g{g}w{w}" for g in range(groups) if f[g] for w in range(per_group) if rng.random() < emit]
        doc += [f"n{i}" for i in range(noise_words) if rng.random() < 0.2]
        rng.shuffle(doc)
        docs.append(doc)
        factors.append(f)
    return docs, group_of, np.array(factors, dtype=int), words


def adjusted_rand_index(a, b):
    a, b = np.asarray(a), np.asarray(b)
    _, ai = np.unique(a, return_inverse=True)
    _, bi = np.unique(b, return_inverse=True)
    table = np.zeros((ai.max() + 1, bi.max() + 1))
    np.add.at(table, (ai, bi), 1)
    comb = lambda x: x * (x - 1) / 2.0
    index = comb(table).sum()
    rows, cols = comb(table.sum(axis=1)).sum(), comb(table.sum(axis=0)).sum()
    expected = rows * cols / comb(len(a))
    top = (rows + cols) / 2.0
    return 1.0 if top == expected else (index - expected) / (top - expected)


def laplace_mixture(num_docs=1500, sources=3, dim=16, seed=0):
    """Document embeddings mixed from independent Laplace sources by a random dim x K matrix."""
    rng = np.random.default_rng(seed)
    s = rng.laplace(size=(num_docs, sources))
    mixing = rng.normal(size=(dim, sources))
    return s @ mixing.T, s, mixing
