"""Scholar on real metadata, against what a user would otherwise combine: merova's STM on the
same covariates, and merova's ProdLDA followed by scikit-learn's LogisticRegression on its
topic proportions. Scholar's reference code is not packaged on PyPI, so there is no direct peer.

The corpus is the English long descriptions of Debian's packages (bench_prodlda.debian_descriptions)
joined with each package's Section and Maintainer from the apt Packages lists. The label is the
section (the --classes most frequent sections; other packages are dropped); the maintaining team
(the --teams most frequent maintainers whose name holds "Team" or "Maintainers", one-hot; all
zeros for everyone else) is both Scholar's prevalence covariates and its content covariates, and
STM's prevalence covariates (with the team name as its content group). Every model gets the same
bags of words (merova's tokenizer, English stop words, the --vocab most frequent words), K, epochs
(STM: EM iterations) and thread count; 10% of the documents are held out.

Measures, by the same code for every model: NPMI of each topic's top 10 words over the training
documents (merova.coherence "c_npmi"), held-out perplexity by document completion
(bench_lda_peers.heldout_perplexity), held-out section accuracy (Scholar: its own classifier;
ProdLDA and Scholar: LogisticRegression on the held-out proportions, trained on the training ones;
TF-IDF + LogisticRegression as the ceiling), the agreement of Scholar's covariate effects with
STM's prevalence effects (topics matched by the Hungarian method on topic-word cosines; the mean
over teams of the correlation of the two effect rows) and fit time at one thread and at
--threads (each in a process of its own, OMP_NUM_THREADS set before merova loads).

LogisticRegression runs in --peer-python (any venv with scikit-learn; never merova's own):

    python bench/bench_scholar.py --peer-python /work/bench-venv-prodlda/bin/python \
        [--docs 15000] [--vocab 3000] [--topics 20] [--epochs 30] [--threads 4]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
LISTS = "/var/lib/apt/lists"


# ---- corpus ---------------------------------------------------------------------------------

def apt_records(suffix: str):
    for name in sorted(os.listdir(LISTS)):
        if not name.endswith(suffix):
            continue
        raw = subprocess.run(["/usr/lib/apt/apt-helper", "cat-file", os.path.join(LISTS, name)], check=True,
                             capture_output=True, text=True).stdout
        for record in raw.split("\n\n"):
            fields, key = {}, None
            for line in record.split("\n"):
                if line.startswith(" ") and key:
                    fields[key] += "\n" + line
                elif ":" in line:
                    key, value = line.split(":", 1)
                    fields[key] = value.strip()
            if "Package" in fields:
                yield fields


def long_description(text: str) -> str:
    body = [("" if line.strip() == "." else line.strip()) for line in text.split("\n")]
    return " ".join(" ".join(body).split())


def debian_packages(args):
    """(text, section, team) of every package with a long description, one per distinct text."""
    meta = {}
    for f in apt_records("Packages.lz4"):
        meta.setdefault(f["Package"], (f.get("Section", "").split("/")[-1], f.get("Maintainer", "")))
    seen, rows = set(), []
    for f in apt_records("Translation-en.lz4"):
        text = long_description(f.get("Description-en", ""))
        if f["Package"] in meta and text and text not in seen:
            seen.add(text)
            section, maintainer = meta[f["Package"]]
            name = maintainer.split("<")[0].strip()
            team = name if ("Team" in name or "Maintainers" in name) else ""
            rows.append((text, section, team))
    return rows


def build(args):
    import merova
    rows = debian_packages(args)
    sections = [s for s, _ in sorted(count_of([r[1] for r in rows]).items(), key=lambda x: -x[1])][: args.classes]
    rows = [r for r in rows if r[1] in sections]
    rng = np.random.default_rng(1)
    rows = [rows[i] for i in rng.permutation(len(rows))[: args.docs]]
    teams = [t for t, _ in sorted(count_of([r[2] for r in rows if r[2]]).items(), key=lambda x: -x[1])][: args.teams]
    tokens = merova.tokenize_many([r[0] for r in rows])
    stop = set(merova.stopwords("english"))
    tokens = [[t for t in doc if t not in stop and len(t) > 2 and not t.isdigit()] for doc in tokens]
    n_train = int(len(rows) * 0.9)
    corpus = merova.Corpus.from_documents(tokens[:n_train], min_doc_freq=5, max_doc_fraction=0.3,
                                          max_features=args.vocab)
    vocab = set(corpus.vocabulary)
    docs = [[w for w in d if w in vocab] for d in tokens]
    keep = [i for i, d in enumerate(docs) if len(d) >= (2 if i < n_train else 4)]
    team_index = {t: j for j, t in enumerate(teams)}
    onehot = np.zeros((len(rows), len(teams)))
    for i, r in enumerate(rows):
        if r[2] in team_index:
            onehot[i, team_index[r[2]]] = 1.0
    train = [i for i in keep if i < n_train]
    held = [i for i in keep if i >= n_train]
    pick = lambda idx, xs: [xs[i] for i in idx]  # noqa: E731
    return {
        "train": pick(train, docs), "held": pick(held, docs),
        "train_x": onehot[train], "held_x": onehot[held],
        "train_team": [rows[i][2] or "individual" for i in train],
        "train_y": [rows[i][1] for i in train], "held_y": [rows[i][1] for i in held],
        "teams": teams, "sections": sections,
    }


def count_of(items):
    out = {}
    for x in items:
        out[x] = out.get(x, 0) + 1
    return out


# ---- one thread count, in a process of its own ----------------------------------------------

def worker(args):
    import merova
    from scipy.optimize import linear_sum_assignment
    sys.path.insert(0, HERE)
    from bench_lda_peers import heldout_perplexity

    d = build(args)
    k, epochs = args.topics, args.epochs
    results = {"docs": len(d["train"]), "held": len(d["held"]), "teams": len(d["teams"]),
               "classes": len(d["sections"])}

    def quality(model):
        vocab = list(model.vocabulary)
        index = {w: i for i, w in enumerate(vocab)}
        tw = model.topic_word
        top10 = [[vocab[j] for j in np.argsort(-row, kind="stable")[:10]] for row in tw]
        npmi = float(np.mean(merova.coherence(top10, d["train"], coherence_type="c_npmi", n=10)))
        held = [[w for w in doc if w in index] for doc in d["held"]]
        return npmi, heldout_perplexity(tw, [h for h in held if len(h) >= 4], index)

    t0 = time.perf_counter()
    scholar = merova.Scholar(k, covariates=d["train_x"], content=d["train_x"], seed=1)
    scholar.fit(d["train"], labels=d["train_y"], iters=epochs, progress=False)
    results["scholar_time"] = time.perf_counter() - t0
    results["scholar_quality"] = quality(scholar)
    pred = scholar.predict(d["held"], covariates=d["held_x"], content=d["held_x"])
    results["scholar_accuracy"] = float(np.mean([p == y for p, y in zip(pred, d["held_y"])]))
    results["scholar_theta"] = [scholar.doc_topic.tolist(),
                                scholar.transform(d["held"], d["held_x"], d["held_x"]).tolist()]

    t0 = time.perf_counter()
    prodlda = merova.ProdLDA(k, seed=1).fit(d["train"], iters=epochs, progress=False)
    results["prodlda_time"] = time.perf_counter() - t0
    results["prodlda_quality"] = quality(prodlda)
    results["prodlda_theta"] = [prodlda.doc_topic.tolist(), prodlda.transform(d["held"]).tolist()]

    t0 = time.perf_counter()
    stm = merova.STM(k, seed=1).fit(d["train"], d["train_x"], content=d["train_team"], iters=min(epochs, 30),
                                    convergence_tol=0.0, num_threads=args.threads_now, progress=False)
    results["stm_time"] = time.perf_counter() - t0
    results["stm_quality"] = quality(stm)

    # Effects agreement: match Scholar's topics to STM's, then correlate each team's effect row.
    def unit(m):
        return m / np.linalg.norm(m, axis=1, keepdims=True)
    a = unit(scholar.topic_word)
    stm_index = {w: i for i, w in enumerate(stm.vocabulary)}
    b = unit(stm.topic_word[:, [stm_index[w] for w in scholar.vocabulary]])
    rows, cols = linear_sum_assignment(-(a @ b.T))
    se = scholar.covariate_effects[:, rows]
    # STM's last topic is its reference (logit 0); correlations ignore that shift.
    gamma = stm.prevalence_effects[1:]
    pe = np.hstack([gamma, np.zeros((gamma.shape[0], k - gamma.shape[1]))])[:, cols]
    corr = [np.corrcoef(se[p], pe[p])[0, 1] for p in range(se.shape[0]) if se[p].std() > 0 and pe[p].std() > 0]
    results["effects_corr"] = float(np.mean(corr)) if corr else float("nan")
    results["topic_cosine"] = float(np.mean((a @ b.T)[rows, cols]))
    results["train_y"], results["held_y"] = d["train_y"], d["held_y"]
    results["train_text"] = [" ".join(x) for x in d["train"]]
    results["held_text"] = [" ".join(x) for x in d["held"]]
    print(json.dumps(results))


LOGREG = r"""
import json, sys, numpy as np
from sklearn.linear_model import LogisticRegression
from sklearn.feature_extraction.text import TfidfVectorizer
r = json.load(open(sys.argv[1]))
out = {}
for name in ("prodlda", "scholar"):
    tr, te = r[name + "_theta"]
    clf = LogisticRegression(max_iter=2000).fit(np.array(tr), r["train_y"])
    out[name] = float(np.mean(clf.predict(np.array(te)) == np.array(r["held_y"])))
vec = TfidfVectorizer()
clf = LogisticRegression(max_iter=2000).fit(vec.fit_transform(r["train_text"]), r["train_y"])
out["tfidf"] = float(np.mean(clf.predict(vec.transform(r["held_text"])) == np.array(r["held_y"])))
print(json.dumps(out))
"""


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--peer-python", required=True)
    p.add_argument("--docs", type=int, default=15000)
    p.add_argument("--vocab", type=int, default=3000)
    p.add_argument("--topics", type=int, default=20)
    p.add_argument("--epochs", type=int, default=30)
    p.add_argument("--classes", type=int, default=10)
    p.add_argument("--teams", type=int, default=8)
    p.add_argument("--threads", type=int, default=4)
    p.add_argument("--threads-now", type=int, default=0, help=argparse.SUPPRESS)
    p.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.worker:
        return worker(args)
    table = []
    for threads in sorted({1, args.threads}):
        env = dict(os.environ, OMP_NUM_THREADS=str(threads), OMP_WAIT_POLICY="PASSIVE")
        cmd = [sys.executable, os.path.abspath(__file__), "--worker", "--threads-now", str(threads),
               "--peer-python", args.peer_python] + [f"--{k}={getattr(args, k)}" for k in
                                                     ("docs", "vocab", "topics", "epochs", "classes", "teams")]
        out = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True).stdout
        r = json.loads(out.strip().splitlines()[-1])
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
            json.dump(r, f)
        lr = json.loads(subprocess.run([args.peer_python, "-c", LOGREG, f.name], check=True, capture_output=True,
                                       text=True).stdout.strip().splitlines()[-1])
        os.unlink(f.name)
        table.append((threads, r, lr))
    r0 = table[0][1]
    print(f"Debian descriptions: {r0['docs']} training / {r0['held']} held-out documents, {r0['classes']} sections "
          f"(labels), {r0['teams']} teams (covariates and content), K={args.topics}, {args.epochs} epochs "
          f"(STM: {min(args.epochs, 30)} EM iterations)")
    print(f"{'model':34} {'threads':>7} {'fit s':>8} {'NPMI':>7} {'perplexity':>11} {'accuracy':>9}")
    for threads, r, lr in table:
        rows = [
            ("Scholar (own classifier)", r["scholar_time"], r["scholar_quality"], r["scholar_accuracy"]),
            ("Scholar theta + LogisticRegression", r["scholar_time"], r["scholar_quality"], lr["scholar"]),
            ("ProdLDA theta + LogisticRegression", r["prodlda_time"], r["prodlda_quality"], lr["prodlda"]),
            ("STM (team prevalence and content)", r["stm_time"], r["stm_quality"], float("nan")),
            ("TF-IDF + LogisticRegression", float("nan"), (float("nan"), float("nan")), lr["tfidf"]),
        ]
        for name, seconds, (npmi, ppl), acc in rows:
            print(f"{name:34} {threads:>7} {seconds:>8.2f} {npmi:>7.3f} {ppl:>11.1f} {acc:>9.3f}")
        print(f"{'':34} Scholar vs STM: team-effect correlation {r['effects_corr']:.3f} "
              f"(matched topic cosine {r['topic_cosine']:.3f})")


if __name__ == "__main__":
    main()
