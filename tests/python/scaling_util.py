"""Shared helpers of the text-scaling tests: counts drawn from the Wordfish and Wordshoal models
with planted positions, and an encoder of model-file fields for hand-made records."""

import struct

import numpy as np


def counts_to_docs(counts, words):
    """One token list per row of a count matrix: word j repeated counts[i, j] times."""
    words = np.asarray(words, dtype=object)
    index = np.arange(len(words))
    return [words[np.repeat(index, row)].tolist() for row in np.asarray(counts)]


def planted_wordfish(num_authors=300, num_words=2000, num_levels=1, seed=0, word_mean=-1.5):
    """Token lists (one document per author, named by token-list position) drawn from the
    Wordfish model, the control label of each (level 0 the baseline) and the planted positions.
    `word_mean` is the mean log word intercept (lower: sparser counts)."""
    rng = np.random.default_rng(seed)
    theta = rng.standard_normal(num_authors)
    beta = 0.5 * rng.standard_normal(num_words)
    psi = word_mean + rng.standard_normal(num_words)
    alpha = 1.0 + 0.3 * rng.standard_normal(num_authors)
    level = np.arange(num_authors) % num_levels
    delta = 0.4 * rng.standard_normal((num_levels, num_words))
    delta[0] = 0.0
    words = [f"w{j}" for j in range(num_words)]
    docs = []
    for i in range(num_authors):  # row by row: large matrices never exist whole
        counts = rng.poisson(np.exp(theta[i] * beta + alpha[i] + psi + delta[level[i]]))
        docs += counts_to_docs([counts], words)
    return docs, [f"c{c}" for c in level], theta


def planted_shoal(num_speakers=40, num_domains=10, num_words=150, seed=0, split=False):
    """Documents of the two-stage process: in domain j each speaker's document sits at
    loading_j * theta_i (loadings of both signs) plus noise on a word scale shared by all
    domains, so pooling a speaker's documents cancels the signal. With `split`, the first half
    of the speakers speak only in the first half of the domains and the rest in the rest.
    Returns (docs, speakers, domains, planted positions)."""
    rng = np.random.default_rng(seed)
    theta = rng.standard_normal(num_speakers)
    beta = 0.8 * rng.standard_normal(num_words)
    psi = -0.5 + 0.7 * rng.standard_normal(num_words)
    words = [f"w{k}" for k in range(num_words)]
    docs, speakers, domains = [], [], []
    for j in range(num_domains):
        loading = (1.0 if j % 2 == 0 else -1.0) * rng.uniform(0.7, 1.0)
        for i in range(num_speakers):
            if split and (i < num_speakers // 2) != (j < num_domains // 2):
                continue
            x = loading * theta[i] + 0.3 * rng.standard_normal()
            counts = rng.poisson(np.exp(beta * x + psi + 1.0))
            docs.append(counts_to_docs([counts], words)[0])
            speakers.append(f"s{i:03d}")
            domains.append(f"d{j:02d}")
    return docs, speakers, domains, theta


def planted_tbip(num_authors=100, num_topics=10, num_words=150, docs_per_author=2, seed=0, scale=0.1):
    """Token lists drawn from TBIP's process: Gamma(0.3, 0.3) neutral topics, standard normal
    ideological topics and ideal points, exponential topic intensities times `scale` (documents
    of a few hundred tokens). Returns (docs, author label per document "a{index:03d}", planted
    ideal points by author index)."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal(num_authors)
    beta = rng.gamma(0.3, 1 / 0.3, (num_topics, num_words))
    eta = rng.standard_normal((num_topics, num_words))
    words = [f"w{j}" for j in range(num_words)]
    docs, group = [], []
    for u in range(num_authors):
        shifted = beta * np.exp(np.clip(eta * x[u], -8, 8))
        for _ in range(docs_per_author):
            theta = rng.gamma(1.0, 1.0, num_topics) * scale
            docs += counts_to_docs([rng.poisson(theta @ shifted)], words)
            group.append(f"a{u:03d}")
    return docs, group, x


# ---- model-file fields ---------------------------------------------------------------------

def f64(x):
    return struct.pack("<d", x)


def u64(x):
    return struct.pack("<Q", x)


def boolean(x):
    return bytes([1 if x else 0])


def strs(items):
    return u64(len(items)) + b"".join(u64(len(s.encode())) + s.encode() for s in items)


def vec(values, fmt):
    return u64(len(values)) + b"".join(struct.pack("<" + fmt, v) for v in values)


def vec_vec(rows, fmt):
    return u64(len(rows)) + b"".join(vec(r, fmt) for r in rows)


def opt(payload):
    """An optional field: None is absent, else the encoded value."""
    return b"\x00" if payload is None else b"\x01" + payload


def model_file(kind, fields):
    return b"MEROVA\x01" + bytes([kind]) + b"".join(fields)


