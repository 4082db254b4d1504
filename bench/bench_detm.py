"""DETM against topmost's DETM (PyTorch), in one run on one corpus sliced by year.

The corpus is the entries of the Debian changelogs installed on this machine (every
/usr/share/doc/*/changelog.Debian.gz), one document per entry, its time slice the year of its
trailer line; the years --first-year to --last-year become slices 0..T-1, each capped at
--per-slice entries (drawn at random) so that the busy years do not swamp the rest. Entries are
tokenised and pruned by merova, and a tenth of each slice is held out. One gensim Word2Vec,
trained once on the training documents and cached, gives the word embeddings; both
implementations get the same vectors, held fixed, and the same bags of words, time indices, K,
T, epochs, batch size, encoder width H, eta width E, LSTM depth N, delta, learning rate, weight
decay and thread count.

Peer, in a venv of its own (never among merova's requirements):
    python3 -m venv /work/bench-venv-prodlda
    /work/bench-venv-prodlda/bin/pip install torch==2.14.1 torchvision==0.29.1 topmost==1.0.2 gensim
(topmost's DETM cannot be built with train_WE=False and ignores pretrained_WE otherwise, so it is
built with trainable embeddings and then handed the Word2Vec vectors with their gradient off;
its training loop is the plain minibatch Adam loop below, as topmost's trainer would run it.)

Quality, by the same code for both: per-slice NPMI of each topic's top 10 words at that slice
over that slice's training documents (merova.coherence, "c_npmi"), averaged over topics and
slices, and held-out perplexity by document completion (bench_lda_peers.heldout_perplexity,
each held-out document against its own slice's topic-word matrix, pooled over tokens). Speed:
wall time of the fit and seconds per epoch, at one thread and at --threads (merova:
OMP_NUM_THREADS; PyTorch: torch.set_num_threads), OMP_WAIT_POLICY=PASSIVE for both. Each fit
runs in a process of its own, which also gives its peak memory.

    python bench/bench_detm.py --peer-python /work/bench-venv-prodlda/bin/python \
        [--first-year 2005] [--last-year 2025] [--per-slice 800] [--vocab 3000] [--topics 20] \
        [--epochs 10] [--speed-epochs 2] [--threads 4]
"""

from __future__ import annotations

import argparse
import glob
import gzip
import json
import os
import re
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import merova  # noqa: E402
from bench_etm import word_vectors  # noqa: E402
from bench_lda_peers import heldout_perplexity  # noqa: E402
from bench_prodlda import WAIT_POLICY, run_fit  # noqa: E402

# " -- Name <mail>  Thu, 01 Jan 2020 10:00:00 +0000": the line that closes a changelog entry.
TRAILER = re.compile(r"^ -- .*?  \w{3}, +\d{1,2} \w{3} (\d{4})")


def changelog_entries() -> list[tuple[int, str]]:
    """(year, text) of every entry of every installed Debian changelog, in file order."""
    out = []
    for path in sorted(glob.glob("/usr/share/doc/*/changelog.Debian.gz")):
        try:
            with gzip.open(path, "rt", errors="replace") as f:
                text = f.read()
        except OSError:
            continue
        body = []
        for line in text.split("\n"):
            m = TRAILER.match(line)
            if m:
                if body:
                    out.append((int(m.group(1)), " ".join(body)))
                body = []
            elif line.startswith("  "):
                body.append(line.strip())
    return out


def build_corpus(args, cache: str) -> dict:
    """Training and held-out bags with their slices over one vocabulary, cached as a file the fits read."""
    meta = os.path.join(cache, "corpus.json")
    if os.path.exists(meta):
        with open(meta) as f:
            return json.load(f)
    rng = np.random.default_rng(1)
    by_year: dict[int, list[str]] = {}
    for year, text in changelog_entries():
        if args.first_year <= year <= args.last_year:
            by_year.setdefault(year, []).append(text)
    years = list(range(args.first_year, args.last_year + 1))
    missing = [y for y in years if y not in by_year]
    if missing:
        sys.exit(f"no changelog entries of {missing}: choose other years")
    texts, times, held = [], [], []
    for t, year in enumerate(years):
        entries = by_year[year]
        picked = [entries[i] for i in rng.permutation(len(entries))[: args.per_slice]]
        n_held = max(1, len(picked) // 10)
        for i, text in enumerate(picked):
            texts.append(text)
            times.append(t)
            held.append(i < n_held)
    tokens = merova.tokenize_many(texts)
    stop = set(merova.stopwords("english"))
    tokens = [[w for w in doc if w not in stop and len(w) > 2 and not w.isdigit()] for doc in tokens]
    corpus = merova.Corpus.from_documents([d for d, h in zip(tokens, held) if not h], min_doc_freq=5,
                                          max_doc_fraction=0.3, max_features=args.vocab)
    vocab = list(corpus.vocabulary)
    index = {w: i for i, w in enumerate(vocab)}
    data = {"vocab": vocab, "years": years, "train": [], "train_times": [], "heldout": [], "heldout_times": []}
    for doc, t, h in zip(tokens, times, held):
        ids = [index[w] for w in doc if w in index]
        if len(ids) >= (4 if h else 2):
            data["heldout" if h else "train"].append(ids)
            data["heldout_times" if h else "train_times"].append(t)
    os.makedirs(cache, exist_ok=True)
    with open(meta, "w") as f:
        json.dump(data, f)
    return data


MEROVA_FIT = r"""
import json, resource, sys, time, numpy as np, merova
cfg = json.loads(sys.argv[1])
data = json.load(open(cfg["corpus"]))
vocab = data["vocab"]
docs = [[vocab[i] for i in d] for d in data["train"]]
rho = np.load(cfg["emb"])
m = merova.DETM(cfg["k"], delta=cfg["delta"], hidden_size=cfg["h"], eta_hidden_size=cfg["e"], eta_nlayers=cfg["n"],
                batch_size=cfg["batch"], lr=cfg["lr"], wdecay=cfg["wdecay"], seed=1)
t0 = time.perf_counter()
m.fit(docs, rho, vocab, times=data["train_times"], iters=cfg["epochs"], progress=False)
wall = time.perf_counter() - t0
np.save(cfg["out"], m.beta_over_time)
print(json.dumps({"wall": wall, "rss": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}))
"""

PEER_FIT = r"""
import json, resource, sys, time, warnings, numpy as np, torch
warnings.filterwarnings("ignore")
import topmost
cfg = json.loads(sys.argv[1])
torch.set_num_threads(cfg["threads"])
torch.set_num_interop_threads(1)
torch.manual_seed(1)
data = json.load(open(cfg["corpus"]))
v, docs = len(data["vocab"]), data["train"]
x = torch.zeros(len(docs), v)
for d, ids in enumerate(docs):
    x[d].index_add_(0, torch.tensor(ids), torch.ones(len(ids)))
times = torch.tensor(data["train_times"])
t = int(times.max()) + 1
freq = torch.stack([x[times == s].mean(0) for s in range(t)])
rho = torch.tensor(np.load(cfg["emb"]), dtype=torch.float32)
m = topmost.DETM(v, t, len(docs), freq, num_topics=cfg["k"], train_WE=True, pretrained_WE=rho, en_units=cfg["h"],
                 eta_hidden_size=cfg["e"], rho_size=rho.shape[1], eta_nlayers=cfg["n"], delta=cfg["delta"])
with torch.no_grad():
    m.rho.weight.copy_(rho)
m.rho.weight.requires_grad_(False)
opt = torch.optim.Adam([p for p in m.parameters() if p.requires_grad], lr=cfg["lr"], weight_decay=cfg["wdecay"])
t0 = time.perf_counter()
m.train()
for epoch in range(cfg["epochs"]):
    perm = torch.randperm(len(docs))
    for s in range(0, len(docs), cfg["batch"]):
        idx = perm[s:s + cfg["batch"]]
        loss = m(x[idx], times[idx])["loss"]
        opt.zero_grad()
        loss.backward()
        opt.step()
wall = time.perf_counter() - t0
m.eval()
with torch.no_grad():
    beta = m.get_beta(m.mu_q_alpha).permute(1, 0, 2).double().numpy()
np.save(cfg["out"], beta / beta.sum(axis=2, keepdims=True))
print(json.dumps({"wall": wall, "rss": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}))
"""


def quality(beta: np.ndarray, data: dict) -> tuple[float, float]:
    """Mean per-slice NPMI of the top 10 words, and pooled per-slice held-out perplexity."""
    vocab = data["vocab"]
    index = {w: i for i, w in enumerate(vocab)}
    npmi, log_ppl, tokens = [], 0.0, 0
    for t in range(beta.shape[0]):
        top10 = [[vocab[i] for i in np.argsort(-row, kind="stable")[:10]] for row in beta[t]]
        texts = [[vocab[i] for i in d] for d, s in zip(data["train"], data["train_times"]) if s == t]
        npmi.append(float(np.mean(merova.coherence(top10, texts, coherence_type="c_npmi", n=10))))
        held = [[vocab[i] for i in d] for d, s in zip(data["heldout"], data["heldout_times"]) if s == t]
        n = sum(len(d) - len(d) // 2 for d in held)
        if n:
            log_ppl += n * np.log(heldout_perplexity(beta[t], held, index))
            tokens += n
    return float(np.mean(npmi)), float(np.exp(log_ppl / tokens))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--peer-python", required=True)
    ap.add_argument("--first-year", type=int, default=2005)
    ap.add_argument("--last-year", type=int, default=2025)
    ap.add_argument("--per-slice", type=int, default=800)
    ap.add_argument("--vocab", type=int, default=3000)
    ap.add_argument("--topics", type=int, nargs="+", default=[20])
    ap.add_argument("--epochs", type=int, default=10)
    ap.add_argument("--speed-epochs", type=int, default=2, help="epochs of the one-thread runs (s/epoch only)")
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--hidden", type=int, default=400)
    ap.add_argument("--eta-hidden", type=int, default=200)
    ap.add_argument("--eta-layers", type=int, default=3)
    ap.add_argument("--batch", type=int, default=1000)
    ap.add_argument("--lr", type=float, default=0.005)
    ap.add_argument("--wdecay", type=float, default=1.2e-6)
    ap.add_argument("--delta", type=float, default=0.005)
    ap.add_argument("--width", type=int, default=100, help="word-embedding width L")
    ap.add_argument("--cache", default=os.path.expanduser("~/.cache/merova-bench/detm"))
    args = ap.parse_args()

    cache = os.path.join(args.cache, f"y{args.first_year}-{args.last_year}-p{args.per_slice}-v{args.vocab}")
    data = build_corpus(args, cache)
    emb_file = word_vectors(cache, args.peer_python, args.width, args.threads)
    corpus_file = os.path.join(cache, "corpus.json")
    train = data["train"]
    print(f"# Debian changelog entries {args.first_year}-{args.last_year}: T = {len(data['years'])} yearly slices, "
          f"{len(train)} training documents ({sum(map(len, train))} tokens), {len(data['heldout'])} held out, "
          f"V = {len(data['vocab'])}, Word2Vec L = {args.width}; H = {args.hidden}, E = {args.eta_hidden}, "
          f"N = {args.eta_layers}, batch {args.batch}, lr {args.lr}, wdecay {args.wdecay}, delta {args.delta}; "
          f"{args.epochs} epochs at {args.threads} threads, {args.speed_epochs} at 1 thread; OMP_WAIT_POLICY "
          f"{WAIT_POLICY.get('OMP_WAIT_POLICY', 'default')}; load average {os.getloadavg()[0]:.1f} on "
          f"{os.cpu_count()} cores", flush=True)
    print(f"{'impl':7} {'K':>3} {'s/ep 1t':>8} {f's/ep {args.threads}t':>8} {'wall':>7} {'RSS MB':>7} "
          f"{'NPMI':>7} {'perplex':>8}")
    summary = []
    with tempfile.TemporaryDirectory() as tmp:
        for k in args.topics:
            row = {}
            for impl, python, code in [("merova", sys.executable, MEROVA_FIT), ("topmost", args.peer_python, PEER_FIT)]:
                out = os.path.join(tmp, f"{impl}-{k}.npy")
                base = {"k": k, "h": args.hidden, "e": args.eta_hidden, "n": args.eta_layers, "batch": args.batch,
                        "lr": args.lr, "wdecay": args.wdecay, "delta": args.delta, "corpus": corpus_file,
                        "emb": emb_file, "out": out}
                one = run_fit(python, code, dict(base, epochs=args.speed_epochs, threads=1), 1)
                full = run_fit(python, code, dict(base, epochs=args.epochs, threads=args.threads), args.threads)
                npmi, ppl = quality(np.load(out), data)
                row[impl] = (one["wall"] / args.speed_epochs, full["wall"] / args.epochs)
                print(f"{impl:7} {k:>3} {row[impl][0]:>8.3f} {row[impl][1]:>8.3f} {full['wall']:>7.1f} "
                      f"{full['rss']:>7.0f} {npmi:>7.3f} {ppl:>8.1f}", flush=True)
            summary.append((k, row["topmost"][0] / row["merova"][0], row["topmost"][1] / row["merova"][1]))
    print("\nspeed ratio (topmost s/epoch over merova s/epoch; > 1: merova faster)")
    for k, one, full in summary:
        print(f"K {k:>3}: 1 thread {one:.2f}x, {args.threads} threads {full:.2f}x")


if __name__ == "__main__":
    main()
