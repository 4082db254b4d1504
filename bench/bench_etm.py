"""ETM against embedded-topic-model's amortised ETM (PyTorch), in one run on one corpus; the
variational-EM path, which has no peer, beside merova's CTM.

The corpus is bench_prodlda.py's: the English long descriptions of Debian's packages,
deduplicated, tokenised and pruned by merova, split into training and held-out documents (the
same cache). One gensim Word2Vec, trained once on the training documents and cached, gives the
word embeddings; both implementations get the same vectors, held fixed. Every amortised fit
gets the same bags of words, K, epochs, batch size, encoder width H, learning rate, weight
decay and thread count.

Peer, in a venv of its own (never among merova's requirements):
    python3 -m venv /work/bench-venv-etm
    /work/bench-venv-etm/bin/pip install torch==2.13.0 gensim embedded-topic-model==1.2.1
(embedded-topic-model's own preprocessing does not run with current scikit-learn, so the peer
is handed its documents as the distinct word ids and counts it trains on; its `epochs` counts
one epoch more than it trains, so it is given one more.)

Quality, by the same code for every model (bench_prodlda.quality): NPMI of each topic's top 10
words over the training documents (merova.coherence, "c_npmi"), topic diversity (the share of
distinct words among all topics' top 25) and held-out perplexity by document completion
(bench_lda_peers.heldout_perplexity). Speed: wall time of the fit and seconds per epoch, at one
thread and at --threads. Each fit runs in a process of its own, which also gives its peak memory.

    python bench/bench_etm.py --peer-python /work/bench-venv-etm/bin/python \
        [--docs 12000] [--vocab 3000] [--topics 20 50] [--epochs 20] [--threads 4]
"""

from __future__ import annotations

import os
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_prodlda import WAIT_POLICY, build_corpus, peer_bench_parser, quality, run_fit  # noqa: E402

WORD2VEC = r"""
import json, sys, numpy as np
from gensim.models import Word2Vec
data = json.load(open(sys.argv[1]))
vocab = data["vocab"]
docs = [[vocab[i] for i in d] for d in data["train"]]
w2v = Word2Vec(docs, vector_size=int(sys.argv[3]), window=5, min_count=1, workers=int(sys.argv[4]), seed=1,
               epochs=5)
np.save(sys.argv[2], np.stack([w2v.wv[w] for w in vocab]).astype(np.float64))
"""


def word_vectors(cache: str, peer_python: str, width: int, threads: int) -> str:
    path = os.path.join(cache, f"word2vec-{width}.npy")
    if not os.path.exists(path):
        subprocess.run([peer_python, "-c", WORD2VEC, os.path.join(cache, "corpus.json"), path, str(width),
                        str(threads)], check=True)
    return path


MEROVA_FIT = r"""
import json, resource, sys, time, numpy as np, merova
cfg = json.loads(sys.argv[1])
data = json.load(open(cfg["corpus"]))
vocab = data["vocab"]
docs = [[vocab[i] for i in d] for d in data["train"]]
rho = np.load(cfg["emb"])
if cfg["model"] == "CTM":
    m = merova.CTM(cfg["k"], seed=1)
    t0 = time.perf_counter()
    m.fit(merova.Corpus.from_documents(docs, vocabulary=vocab), iters=cfg["epochs"], convergence_tol=0.0,
          num_threads=cfg["threads"], progress=False)
else:
    m = merova.ETM(cfg["k"], inference=cfg["inference"], hidden_size=cfg["h"], batch_size=cfg["batch"],
                   lr=cfg["lr"], wdecay=cfg["wdecay"], convergence_tol=0.0, seed=1)
    t0 = time.perf_counter()
    m.fit(docs, rho, vocab, iters=cfg["epochs"], progress=False)
wall = time.perf_counter() - t0
index = {w: i for i, w in enumerate(m.vocabulary)}
np.save(cfg["out"], m.topic_word[:, [index[w] for w in vocab]])
print(json.dumps({"wall": wall, "rss": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}))
"""

PEER_FIT = r"""
import json, resource, sys, time, warnings, numpy as np, torch
warnings.filterwarnings("ignore")
from gensim.models import KeyedVectors
from embedded_topic_model.models.etm import ETM
cfg = json.loads(sys.argv[1])
torch.set_num_threads(cfg["threads"])
torch.set_num_interop_threads(1)
data = json.load(open(cfg["corpus"]))
vocab = data["vocab"]
rho = np.load(cfg["emb"]).astype(np.float32)
kv = KeyedVectors(rho.shape[1])
kv.add_vectors(vocab, rho)
pairs = [np.unique(np.asarray(d, dtype=np.int64), return_counts=True) for d in data["train"]]
train = {"tokens": np.array([p[0] for p in pairs], dtype=object),
         "counts": np.array([p[1] for p in pairs], dtype=object)}
# Its fit trains epochs - 1 epochs (epochs=1 trains none): one more gives the same number.
m = ETM(vocab, embeddings=kv, num_topics=cfg["k"], epochs=cfg["epochs"] + 1, batch_size=cfg["batch"],
        rho_size=rho.shape[1], emb_size=rho.shape[1], t_hidden_size=cfg["h"], lr=cfg["lr"], wdecay=cfg["wdecay"],
        train_embeddings=False, seed=1, debug_mode=False)
t0 = time.perf_counter()
m.fit(train)
wall = time.perf_counter() - t0
tw = np.asarray(m.get_topic_word_dist(), dtype=np.float64)
np.save(cfg["out"], tw / tw.sum(1, keepdims=True))
print(json.dumps({"wall": wall, "rss": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}))
"""


def main():
    ap = peer_bench_parser(__doc__, 2)
    ap.add_argument("--em-iters", type=int, default=10, help="iterations of the EM path and of CTM")
    ap.add_argument("--hidden", type=int, default=200)
    ap.add_argument("--batch", type=int, default=1000)
    ap.add_argument("--lr", type=float, default=0.005)
    ap.add_argument("--wdecay", type=float, default=1.2e-6)
    ap.add_argument("--width", type=int, default=100, help="word-embedding width E")
    ap.add_argument("--no-em", action="store_true", help="skip the EM path and CTM")
    args = ap.parse_args()

    cache = os.path.join(args.cache, f"d{args.docs}-v{args.vocab}")
    data = build_corpus(args, cache)
    emb_file = word_vectors(cache, args.peer_python, args.width, args.threads)
    vocab, train, heldout = data["vocab"], data["train"], data["heldout"]
    train_tokens = [[vocab[i] for i in d] for d in train]
    print(f"# Debian descriptions: {len(train)} training documents ({sum(map(len, train))} tokens), "
          f"{len(heldout)} held out, V = {len(vocab)}, Word2Vec E = {args.width}; H = {args.hidden}, batch "
          f"{args.batch}, lr {args.lr}, wdecay {args.wdecay}; {args.epochs} epochs at {args.threads} threads, "
          f"{args.speed_epochs} at 1 thread; EM and CTM {args.em_iters} iterations; OMP_WAIT_POLICY "
          f"{WAIT_POLICY.get('OMP_WAIT_POLICY', 'default')}; load average {os.getloadavg()[0]:.1f} on "
          f"{os.cpu_count()} cores", flush=True)
    header = (f"{'model':9} {'impl':7} {'K':>3} {'s/it 1t':>8} {f's/it {args.threads}t':>8} {'wall':>7} "
              f"{'RSS MB':>7} {'NPMI':>7} {'divers':>7} {'perplex':>8}")
    print(header)
    runs = [("ETM vae", "merova", sys.executable, MEROVA_FIT, "vae"),
            ("ETM vae", "peer", args.peer_python, PEER_FIT, "vae")]
    if not args.no_em:
        runs += [("ETM em", "merova", sys.executable, MEROVA_FIT, "em"),
                 ("CTM", "merova", sys.executable, MEROVA_FIT, "ctm")]
    summary = []
    with tempfile.TemporaryDirectory() as tmp:
        for k in args.topics:
            per_epoch = {}
            for name, impl, python, code, inference in runs:
                out = os.path.join(tmp, f"{impl}-{inference}-{k}.npy")
                amortised = inference == "vae"
                iters = args.epochs if amortised else args.em_iters
                base = {"model": "CTM" if inference == "ctm" else "ETM", "inference": inference, "k": k,
                        "h": args.hidden, "batch": args.batch, "lr": args.lr, "wdecay": args.wdecay,
                        "corpus": os.path.join(cache, "corpus.json"), "emb": emb_file, "out": out}
                one_iters = args.speed_epochs if amortised else 1
                one = run_fit(python, code, dict(base, epochs=one_iters, threads=1), 1)
                full = run_fit(python, code, dict(base, epochs=iters, threads=args.threads), args.threads)
                npmi, div, ppl = quality(np.load(out), vocab, train_tokens, heldout)
                per_epoch[(name, impl)] = (one["wall"] / one_iters, full["wall"] / iters)
                print(f"{name:9} {impl:7} {k:>3} {one['wall'] / one_iters:>8.3f} {full['wall'] / iters:>8.3f} "
                      f"{full['wall']:>7.1f} {full['rss']:>7.0f} {npmi:>7.3f} {div:>7.3f} {ppl:>8.1f}", flush=True)
            peer, ours = per_epoch[("ETM vae", "peer")], per_epoch[("ETM vae", "merova")]
            summary.append((k, peer[0] / ours[0], peer[1] / ours[1]))
    print("\nspeed ratio of the amortised fit (peer s/epoch over merova s/epoch; > 1: merova faster)")
    for k, r1, rt in summary:
        print(f"  K={k:<3} 1 thread {r1:5.2f}x   {args.threads} threads {rt:5.2f}x")


if __name__ == "__main__":
    main()
