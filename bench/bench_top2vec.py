"""merova.Top2Vec against top2vec (PyPI) in one run on the same data and settings.

Data:
  planted-N   N documents over 20 planted topics (25 words each, 12-token documents drawn
              from one topic); document embeddings = the topic's unit centroid + N(0, 0.15^2)
              noise in 64 dimensions; word embeddings = the word's topic centroid + the same
              noise. N = 5000 and 20000.
  stdlib      the standard library's docstring paragraphs (examples/stdlib_corpus.py),
              tokenized by merova with English stop words; embeddings made locally by a
              64-topic LSA of that corpus (documents: doc_topic rows, words: topic_word
              columns).

Both fits: UMAP to 5 dimensions, 15 neighbours, cosine, min_dist 0; HDBSCAN min_cluster_size
15 (merova's min_samples 15, the peer's 16: our core distance counts the point itself). The
peer gets `embedding_model`, a callable that returns our vectors (documents in the order it
asks for them, words by name), HF_HUB_OFFLINE=1, and its own tokenizer sees the texts joined
by spaces (min_count 1 for the planted sets, 50 for stdlib as its default).

Every (implementation, data, threads) runs in its own child process: fit time, peak RSS of
that process (inputs included), topics found, ARI against the planted topics (of each
model's hard document labels: merova's argmax of doc_topic, the peer's doc_top; merova's
HDBSCAN labels with noise as one more class in brackets), and NPMI and UMass of each
topic's top 10 centroid words by merova.coherence over the training token lists.

    python3 -m venv /work/bench-venv-top2vec
    /work/bench-venv-top2vec/bin/pip install top2vec==1.0.36
    (top2vec imports torch at load and never uses it here: without torch in this venv, the
    child adds TORCH_SITE, a site-packages that has it, after its own)
    /work/bench-venv-top2vec/bin/python bench/bench_top2vec.py [--data planted-5000 ...] [--threads 1 4]
(merova comes from the worktree venv's editable install, added with site.addsitedir.)
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
K, WORDS, DIM, LENGTH, NOISE = 20, 25, 64, 12, 0.15


def import_merova():
    try:
        import merova
    except ImportError:  # the peers' venv: take the worktree venv's editable install
        import site

        for packages in (ROOT / ".venv" / "lib").glob("python3*/site-packages"):
            site.addsitedir(str(packages))
        import merova
    return merova


def planted(n, seed=5):
    import numpy as np

    rng = np.random.default_rng(seed)
    centres = rng.normal(size=(K, DIM))
    centres /= np.linalg.norm(centres, axis=1, keepdims=True)
    vocab = [f"topic{chr(97 + k // 26)}{chr(97 + k % 26)}word{chr(97 + j // 26)}{chr(97 + j % 26)}"
             for k in range(K) for j in range(WORDS)]
    words = np.repeat(centres, WORDS, axis=0) + rng.normal(size=(K * WORDS, DIM)) * NOISE
    truth = rng.integers(0, K, n)
    docs = [[vocab[t * WORDS + j] for j in rng.integers(0, WORDS, LENGTH)] for t in truth]
    rows = centres[truth] + rng.normal(size=(n, DIM)) * NOISE
    return docs, rows, vocab, words, truth


def stdlib():
    merova = import_merova()
    sys.path.insert(0, str(ROOT / "examples"))
    from stdlib_corpus import stdlib_documents

    tokens = merova.tokenize_many(stdlib_documents(), stopwords="english")
    kept = set(merova.Corpus.from_documents(tokens, min_doc_freq=3).vocabulary)
    docs = [d for d in ([w for w in t if w in kept] for t in tokens) if len(d) >= 5]
    corpus = merova.Corpus.from_documents(docs)
    lsa = merova.LSA(DIM, seed=3).fit(corpus)
    return docs, lsa.doc_topic, list(corpus.vocabulary), lsa.topic_word.T.copy(), None


def dataset(name):
    if name.startswith("planted-"):
        return planted(int(name.split("-")[1]))
    return stdlib()


def ari(a, b):
    import numpy as np

    _, ia = np.unique(np.asarray(a), return_inverse=True)
    _, ib = np.unique(np.asarray(b), return_inverse=True)
    table = np.zeros((ia.max() + 1, ib.max() + 1))
    np.add.at(table, (ia, ib), 1)
    pairs = lambda x: (x * (x - 1) / 2).sum()  # noqa: E731
    joint, ra, rb = pairs(table), pairs(table.sum(1)), pairs(table.sum(0))
    expected = ra * rb / pairs(np.array([len(ia)]))
    return float((joint - expected) / ((ra + rb) / 2 - expected))


def quality(merova, top_lists, docs):
    import numpy as np

    if not top_lists:
        return float("nan"), float("nan")
    npmi = np.mean(merova.coherence(top_lists, docs, coherence_type="c_npmi", n=10))
    umass = np.mean(merova.coherence(top_lists, docs, coherence_type="u_mass", n=10))
    return float(npmi), float(umass)


def run_child(impl, name):
    import numpy as np

    merova = import_merova()
    docs, rows, vocab, words, truth = dataset(name)
    out = {}
    if impl == "merova":
        model = merova.Top2Vec(n_components=5, n_neighbors=15, min_cluster_size=15, min_samples=15,
                               min_dist=0.0, metric="cosine", diagnostics=False)
        t = time.perf_counter()
        model.fit(docs, rows, word_embeddings=words, vocabulary=vocab)
        out["seconds"] = time.perf_counter() - t
        out["topics"] = model.num_topics
        top = model.top_words(10) if model.num_topics else []
        if truth is not None and model.num_topics:
            out["ari"] = ari(truth, model.doc_topic.argmax(axis=1))
            out["ari_noise"] = ari(truth, model.labels)
    else:
        os.environ["HF_HUB_OFFLINE"] = "1"
        try:
            import torch  # noqa: F401  (top2vec imports it at load; it never runs here)
        except ImportError:
            import site

            site.addsitedir(os.environ.get("TORCH_SITE", "/work/bench-venv-prodlda/lib/python3.11/site-packages"))
        from top2vec import Top2Vec

        word_row = {w: words[i] for i, w in enumerate(vocab)}
        rng = np.random.default_rng(0)
        position = [0]

        def embed(texts):
            vectors = []
            for text in texts:
                if " " in text or text not in word_row:
                    if " " in text:  # a document: the peer asks for them in corpus order
                        vectors.append(rows[position[0]])
                        position[0] += 1
                        continue
                    vectors.append(rng.normal(size=rows.shape[1]) * 1e-3)
                else:
                    vectors.append(word_row[text])
            return np.array(vectors)

        t = time.perf_counter()
        model = Top2Vec([" ".join(d) for d in docs], embedding_model=embed,
                        min_count=1 if truth is not None else 50,
                        umap_args={"n_neighbors": 15, "n_components": 5, "metric": "cosine", "min_dist": 0.0},
                        hdbscan_args={"min_cluster_size": 15, "min_samples": 16, "metric": "euclidean",
                                      "cluster_selection_method": "eom"},
                        verbose=False)
        out["seconds"] = time.perf_counter() - t
        out["topics"] = int(model.get_num_topics())
        top = [list(w[:10]) for w in model.topic_words]
        if truth is not None:
            out["ari"] = ari(truth, model.doc_top)
    out["npmi"], out["umass"] = quality(merova, top, docs)
    out["rss_mb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps(out))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--data", nargs="+", default=["planted-5000", "planted-20000", "stdlib"])
    ap.add_argument("--threads", nargs="+", type=int, default=[1, 4])
    ap.add_argument("--impl", nargs="+", default=["merova", "top2vec"])
    ap.add_argument("--child", nargs=2)
    a = ap.parse_args()
    if a.child:
        run_child(*a.child)
        return
    print("| data | impl | threads | fit s | peak RSS MB | topics | ARI | NPMI | UMass |")
    print("|---|---|---|---|---|---|---|---|---|")
    for name in a.data:
        for threads in a.threads:
            for impl in a.impl:
                env = dict(os.environ, OMP_NUM_THREADS=str(threads), NUMBA_NUM_THREADS=str(threads),
                           OPENBLAS_NUM_THREADS="1" if impl == "merova" else str(threads), HF_HUB_OFFLINE="1")
                p = subprocess.run([sys.executable, __file__, "--child", impl, name], env=env,
                                   capture_output=True, text=True)
                if p.returncode != 0:
                    print(f"| {name} | {impl} | {threads} | failed: {p.stderr.strip().splitlines()[-1:]} |")
                    continue
                r = json.loads(p.stdout.strip().splitlines()[-1])
                ari_text = "-" if "ari" not in r else f"{r['ari']:.3f}"
                if "ari_noise" in r:
                    ari_text += f" ({r['ari_noise']:.3f})"
                print(f"| {name} | {impl} | {threads} | {r['seconds']:.2f} | {r['rss_mb']:.0f} | {r['topics']} | "
                      f"{ari_text} | {r['npmi']:.3f} | {r['umass']:.3f} |", flush=True)


if __name__ == "__main__":
    main()
