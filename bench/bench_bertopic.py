"""merova.BERTopic on the data of bench_top2vec.py (planted-N and stdlib, same generators and
embeddings), one child process per (data, threads).

Fit: UMAP to 5 dimensions, 15 neighbours, cosine, min_dist 0; HDBSCAN min_cluster_size 15,
min_samples 15; c-TF-IDF topics; the window distribution of the training documents (window 4,
stride 1). Reported: fit time, approximate_distribution throughput on the training token lists
(documents per second, window 4, stride 1), peak RSS of the child (inputs included), topics,
ARI against the planted topics (of the argmax of doc_topic; of the HDBSCAN labels with noise as
one more class in brackets), and NPMI and UMass of each topic's top 10 words by
merova.coherence over the training token lists.

No peer runs here: the package this class is modelled on is not installed on this machine.

    .venv/bin/python bench/bench_bertopic.py [--data planted-5000 planted-20000 stdlib] [--threads 1 4]
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_top2vec import ari, dataset, import_merova, quality  # noqa: E402


def run_child(name):
    merova = import_merova()
    docs, rows, _, _, truth = dataset(name)
    model = merova.BERTopic(n_components=5, n_neighbors=15, min_cluster_size=15, min_samples=15, min_dist=0.0,
                            metric="cosine", diagnostics=False)
    out = {}
    t = time.perf_counter()
    model.fit(docs, rows)
    out["seconds"] = time.perf_counter() - t
    out["topics"] = model.num_topics
    if model.num_topics:
        t = time.perf_counter()
        model.approximate_distribution(docs, window=4, stride=1)
        out["docs_per_s"] = len(docs) / (time.perf_counter() - t)
        if truth is not None:
            out["ari"] = ari(truth, model.doc_topic.argmax(axis=1))
            out["ari_noise"] = ari(truth, model.labels)
    top = model.top_words(10) if model.num_topics else []
    out["npmi"], out["umass"] = quality(merova, top, docs)
    out["rss_mb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps(out))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--data", nargs="+", default=["planted-5000", "planted-20000", "stdlib"])
    ap.add_argument("--threads", nargs="+", type=int, default=[1, 4])
    ap.add_argument("--child")
    a = ap.parse_args()
    if a.child:
        run_child(a.child)
        return
    print("| data | threads | fit s | approx. docs/s | peak RSS MB | topics | ARI | NPMI | UMass |")
    print("|---|---|---|---|---|---|---|---|---|")
    for name in a.data:
        for threads in a.threads:
            env = dict(os.environ, OMP_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS="1")
            p = subprocess.run([sys.executable, __file__, "--child", name], env=env, capture_output=True, text=True)
            if p.returncode != 0:
                print(f"| {name} | {threads} | failed: {p.stderr.strip().splitlines()[-1:]} |")
                continue
            r = json.loads(p.stdout.strip().splitlines()[-1])
            quality_ari = f"{r['ari']:.3f} ({r['ari_noise']:.3f})" if "ari" in r else "-"
            print(f"| {name} | {threads} | {r['seconds']:.2f} | {r.get('docs_per_s', 0):,.0f} | {r['rss_mb']:.0f} | "
                  f"{r['topics']} | {quality_ari} | {r['npmi']:.3f} | {r['umass']:.3f} |", flush=True)


if __name__ == "__main__":
    main()
