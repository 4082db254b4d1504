"""Topic coherence over reference texts: "u_mass", "c_uci", "c_npmi" and "c_v".

The extension computes UMass over a model's own corpus natively and hands every other request
here. "u_mass" here is the same sum as the native one, so both agree on the same texts.
"""

from __future__ import annotations

import math
from typing import Iterable, Sequence

import numpy as np

_EPS = 1e-12
_WINDOWS = {"c_uci": 10, "c_npmi": 10, "c_v": 110}


def _check_top_lists(top_word_lists) -> list[list[str]]:
    if isinstance(top_word_lists, str) or not isinstance(top_word_lists, Iterable):
        raise TypeError("top_word_lists must be a list of lists of words")
    out = []
    for words in top_word_lists:
        if isinstance(words, str) or not isinstance(words, Iterable):
            raise TypeError("top_word_lists must be a list of lists of words")
        out.append([str(w) for w in words])
    return out


def _check_texts(texts) -> list[list[str]]:
    if isinstance(texts, str) or not isinstance(texts, Iterable):
        raise TypeError("texts must be a list of token lists")
    out = []
    for d, doc in enumerate(texts):
        if isinstance(doc, str):
            raise TypeError("texts must be a list of token lists, not a list of strings")
        if not isinstance(doc, Iterable):
            raise TypeError(f"texts must be a list of token lists (got {type(doc).__name__} {doc!r:.60} as "
                            f"document {d})")
        tokens = list(doc)
        for i, t in enumerate(tokens):
            # A token of another type (an id, bytes, a nested list) would match no word.
            if not isinstance(t, str):
                raise TypeError(f"texts must be a list of token lists of str (got {type(t).__name__} {t!r:.60} "
                                f"at document {d}, position {i})")
        out.append(tokens)
    return out


def _segments(texts: list[list[str]], window: int | None):
    """Boolean documents (window None) or sliding windows of `window` tokens."""
    for doc in texts:
        if window is None or len(doc) <= window:
            yield set(doc)
        else:
            for start in range(len(doc) - window + 1):
                yield set(doc[start:start + window])


def _counts(words: list[str], texts, window):
    """Segment count, per-word segment counts and pairwise co-occurrence counts."""
    index = {w: i for i, w in enumerate(words)}
    single = np.zeros(len(words))
    joint = np.zeros((len(words), len(words)))
    total = 0
    for seg in _segments(texts, window):
        total += 1
        present = sorted({index[w] for w in seg if w in index})
        if not present:
            continue
        single[present] += 1
        joint[np.ix_(present, present)] += 1
    return total, single, joint


def _umass(top, texts):
    words = sorted({w for t in top for w in t})
    _, single, joint = _counts(words, texts, None)
    index = {w: i for i, w in enumerate(words)}
    scores = []
    for t in top:
        s = 0.0
        for i in range(1, len(t)):
            for j in range(i):
                a, b = index[t[i]], index[t[j]]
                together = joint[a, b] if a != b else 0.0
                s += math.log((together + 1.0) / max(single[b], 1.0))
        scores.append(s)
    return scores


def _pmi_matrix(single, joint, total, normalised):
    with np.errstate(divide="ignore", invalid="ignore"):
        p_i = single / max(total, 1)
        p_ij = joint / max(total, 1)
        pmi = np.log((p_ij + _EPS) / (np.outer(p_i, p_i) + _EPS))
        if normalised:
            pmi = pmi / -np.log(p_ij + _EPS)
    return pmi


def _pairwise(top, texts, window, normalised):
    words = sorted({w for t in top for w in t})
    total, single, joint = _counts(words, texts, window)
    pmi = _pmi_matrix(single, joint, total, normalised)
    index = {w: i for i, w in enumerate(words)}
    scores = []
    for t in top:
        ids = [index[w] for w in t]
        vals = [pmi[ids[i], ids[j]] for i in range(1, len(ids)) for j in range(i)]
        scores.append(float(np.mean(vals)) if vals else 0.0)
    return scores


def _c_v(top, texts):
    words = sorted({w for t in top for w in t})
    total, single, joint = _counts(words, texts, _WINDOWS["c_v"])
    npmi = _pmi_matrix(single, joint, total, normalised=True)
    index = {w: i for i, w in enumerate(words)}
    scores = []
    for t in top:
        ids = [index[w] for w in t]
        if len(ids) < 2:
            scores.append(0.0)
            continue
        vectors = npmi[np.ix_(ids, ids)]
        topic_vector = vectors.sum(axis=0)
        sims = []
        for v in vectors:
            denom = np.linalg.norm(v) * np.linalg.norm(topic_vector)
            sims.append(float(v @ topic_vector / denom) if denom > 0 else 0.0)
        scores.append(float(np.mean(sims)))
    return scores


def coherence(top_word_lists: Sequence[Sequence[str]], texts, coherence_type: str = "u_mass", n: int = 10):
    """Coherence of each topic's top words over `texts` (a list of token lists).

    Each topic uses its first `n` words. "u_mass": sum over ranked word pairs of
    log((D(w_i, w_j) + 1) / D(w_j)) over documents; "c_uci" / "c_npmi": mean (normalised)
    pointwise mutual information over sliding windows of 10 tokens; "c_v": mean cosine
    similarity between each word's NPMI context vector and the topic's, over windows of 110.
    Returns a float64 array with one value per topic.
    """
    if not isinstance(coherence_type, str):
        raise TypeError("coherence_type must be a str")
    if isinstance(n, bool) or not isinstance(n, (int, np.integer)) or n < 0:
        raise TypeError("n must be a non-negative int")
    top = [t[: int(n)] for t in _check_top_lists(top_word_lists)]
    docs = _check_texts(texts)
    if coherence_type == "u_mass":
        scores = _umass(top, docs)
    elif coherence_type == "c_uci":
        scores = _pairwise(top, docs, _WINDOWS["c_uci"], normalised=False)
    elif coherence_type == "c_npmi":
        scores = _pairwise(top, docs, _WINDOWS["c_npmi"], normalised=True)
    elif coherence_type == "c_v":
        scores = _c_v(top, docs)
    else:
        raise ValueError(
            f"unknown coherence_type {coherence_type!r}; expected one of 'u_mass', 'c_v', 'c_uci', 'c_npmi'")
    return np.asarray(scores, dtype=np.float64)
