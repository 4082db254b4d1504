"""Shared fixture of the embedding-cluster tests: planted topics with clustered embeddings."""

import numpy as np


def planted_topics(K=20, per=20, dim=24, words_per=5, seed=11):
    """K topics of `per` documents, each document 12 tokens of its topic's `words_per` words
    "t{k}w{j}" and an embedding near its topic's unit centre; the words' embeddings sit near
    the centres too. Returns (docs, doc rows, topic of each document, vocabulary, word rows)."""
    rng = np.random.default_rng(seed)
    centres = rng.normal(size=(K, dim))
    centres /= np.linalg.norm(centres, axis=1, keepdims=True)
    vocab = [f"t{k}w{j}" for k in range(K) for j in range(words_per)]
    words = np.array([centres[k] + rng.normal(size=dim) * 0.05 for k in range(K) for _ in range(words_per)])
    docs, rows, truth = [], [], []
    for k in range(K):
        for _ in range(per):
            docs.append([f"t{k}w{j}" for j in rng.integers(0, words_per, 12)])
            rows.append(centres[k] + rng.normal(size=dim) * 0.05)
            truth.append(k)
    return docs, np.array(rows), truth, vocab, words
