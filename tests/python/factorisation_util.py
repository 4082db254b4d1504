"""Shared fixtures of the NMF and LSA tests: planted corpora, the document-term matrices
computed independently in NumPy, and a writer for hand-made model files."""

import random
import struct

import numpy as np


def planted_docs(num_docs=90, topics=3, words_per_topic=8, length=30, seed=0, noise=0.0):
    """Documents drawn from disjoint word blocks; document d uses block d % topics."""
    rng = random.Random(seed)
    vocab = [f"t{t}w{w}" for t in range(topics) for w in range(words_per_topic)]
    docs = []
    for d in range(num_docs):
        block = d % topics
        doc = []
        for _ in range(length):
            if rng.random() < noise:
                doc.append(rng.choice(vocab))
            else:
                doc.append(f"t{block}w{rng.randrange(words_per_topic)}")
        docs.append(doc)
    return docs


def doc_term_matrix(docs, vocabulary, tfidf=True):
    index = {w: i for i, w in enumerate(vocabulary)}
    x = np.zeros((len(docs), len(vocabulary)))
    for d, doc in enumerate(docs):
        for tok in doc:
            x[d, index[tok]] += 1.0
    if not tfidf:
        return x
    df = (x > 0).sum(axis=0)
    idf = np.log((len(docs) + 1.0) / (df + 1.0)) + 1.0
    x = x * idf
    norms = np.sqrt((x * x).sum(axis=1))
    norms[norms == 0] = 1.0
    return x / norms[:, None]


class Record:
    """Little-endian writer of the model-file record encoding."""

    def __init__(self, kind):
        self.buf = bytearray(b"MEROVA" + bytes([1, kind]))

    def u8(self, v):
        self.buf += struct.pack("<B", v)
        return self

    def u32(self, v):
        self.buf += struct.pack("<I", v)
        return self

    def u64(self, v):
        self.buf += struct.pack("<Q", v)
        return self

    def f64(self, v):
        self.buf += struct.pack("<d", v)
        return self

    def string(self, s):
        b = s.encode()
        self.u64(len(b))
        self.buf += b
        return self

    def strings(self, items):
        self.u64(len(items))
        for s in items:
            self.string(s)
        return self

    def absent(self):
        return self.u8(0)

    def present(self):
        return self.u8(1)

    def f64s(self, values):
        self.u64(len(values))
        for v in values:
            self.f64(v)
        return self

    def rows(self, rows):
        self.u64(len(rows))
        for r in rows:
            self.f64s(r)
        return self

    def corpus(self, vocabulary, docs):
        self.strings(vocabulary)
        self.u64(len(docs))
        for d in docs:
            self.u64(len(d))
            for i in d:
                self.u32(i)
        self.strings([f"doc_{i}" for i in range(len(docs))])
        self.strings([""] * len(docs))
        df = [sum(1 for d in docs if i in d) for i in range(len(vocabulary))]
        counts = [sum(d.count(i) for d in docs) for i in range(len(vocabulary))]
        for seq in (df, counts):
            self.u64(len(seq))
            for v in seq:
                self.u32(v)
        return self

    def write(self, path):
        with open(path, "wb") as f:
            f.write(bytes(self.buf))
        return str(path)
