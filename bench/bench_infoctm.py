"""InfoCTM against topmost's InfoCTM (PyTorch), in one run on one bilingual corpus and dictionary.

Corpora (--corpus):
  debian   English and German long descriptions of the same Debian packages (apt's
           Translation-en and Translation-de lists; the bench runs
           `apt-get update -o Acquire::Languages=en,de` if the German list is missing), one
           comparable document pair per package. The dictionary is FreeDict's English-German
           dictionary (Debian package dict-freedict-eng-deu, installed by the bench if missing):
           every one-word headword with every one-word translation, lower-cased, kept where both
           words are in the vocabularies. Tokens by merova.tokenize_many; English stop words,
           a short list of German function words, tokens of two letters or fewer and numbers
           dropped; each language keeps its --vocab most frequent words occurring in at least
           --min-df documents and in at most 30% of them.
  planted  The model's own process: K planted topics over two vocabularies of --vocab words
           each, topic k owning a block of words with Zipf weights in both languages, word i of
           block k in language a translating word i of block k in language b; LDA documents
           (Dirichlet(0.1), 60 tokens) drawn independently per language; the dictionary holds
           --dict-share of the translation pairs.
Word embeddings (topmost's InfoCTM cannot run without them; both implementations get the same
vectors and widen the dictionary links with them at the same pos_threshold, 0.4):
  random   (default) 300-dimensional Gaussian vectors: cosines stay far below 0.4, so the links
           are the dictionary's alone.
  word2vec one gensim Word2Vec per language (--embed-dim, 20 epochs), trained once on that
           language's training documents in the peer's venv and cached, centred. On these short
           corpora most word pairs still have cosines above 0.4 (at V = 5000, 50 dimensions and
           5 epochs, uncentred: a median 4546 neighbours per word), which links nearly every word
           with every word and leaves no alignment to learn.

Models, each fit in a process of its own (which gives its peak memory): merova's InfoCTM,
topmost 1.0.2's InfoCTM, and two separate merova ProdLDA fits (one per language: the training
the alignment term is added to). All get the same bags of words, K, hidden width (--hidden),
epochs, batch size (--batch), learning rate 0.002, dropout 0, MI weight 30 and temperature 0.2.
topmost's model is trained by the plain loop its trainer runs: Adam (0.9, 0.999), each epoch a
fresh permutation of each language's documents, paired minibatches, the batch's bags densified
per step; its wall time includes building the model (its word links), as merova's fit includes
building its own.

Quality, by the same code for every model: alignment (the share of topic k's top-10 words of
language a with a dictionary translation among topic k's top-10 words of language b; "matched":
the same after the best one-to-one matching of topics, which is all that two separate fits can
reach), NPMI of each language's top-10 words over its training documents (merova.coherence,
"c_npmi") and diversity (the share of distinct words among all topics' top 25). Speed: wall
time and seconds per epoch at one thread (--speed-epochs) and at --threads (--epochs; merova:
OMP_NUM_THREADS, PyTorch: torch.set_num_threads), OMP_WAIT_POLICY=PASSIVE for both.

Measured (machine shared with other jobs, load 12-44 on 8 cores; Debian, V = 3000 a language,
13,818 document pairs, 2,639 dictionary pairs, random embeddings, 10 epochs): s/epoch at 1 / 4
threads merova 15.5 / 10.8 (K = 20) and 43.3 / 18.7 (K = 50), topmost 67.5 / 74.4 and 283.0 /
114.6, i.e. 4.4x / 6.9x and 6.5x / 6.1x faster; alignment 0.52 vs 0.49 (K = 20) and 0.53 vs 0.47
(K = 50), NPMI and diversity within a few hundredths of each other; peak memory 314 vs 1,573 MB.
Planted, V = 10,000 a language, K = 50, 400 documents: 510 vs 7,226 MB; at V = 20,000 merova
takes 970 MB, the peer's dense V x V tables would not fit this 23 GB machine.

    python bench/bench_infoctm.py --peer-python /work/bench-venv-prodlda/bin/python \\
        [--corpus debian|planted] [--embeddings random|word2vec] [--vocab 5000] \\
        [--topics 20 50] [--epochs 20] [--speed-epochs 2] [--threads 4] [--models merova topmost prodlda]
"""

from __future__ import annotations

import argparse
import glob
import gzip
import json
import os
import subprocess
import sys
import tempfile
from collections import Counter

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import merova  # noqa: E402
import real_corpus  # noqa: E402
from bench_prodlda import TORCH_SETUP, WAIT_POLICY, run_fit  # noqa: E402

FREEDICT = "/usr/share/dictd/freedict-eng-deu"
GERMAN_FUNCTION_WORDS = frozenset("""
aber alle allen aller alles als also am an andere anderen auch auf aus bei beim bereits bis
bzw da damit dann das dass dem den denen der des dessen die dies diese diesem diesen dieser
dieses doch durch ein eine einem einen einer eines einige er es etwa etwas für gibt hat
haben ihm ihn ihr ihre ihrem ihren ihrer im in ist jede jedem jeden jeder jedes kann keine
können könnte man mehr mit muss nach nicht noch nur ob oder ohne sehr sein seine seinem seinen
seiner sich sie sind so sodass solche sollte sowie über um und uns unter viele vom von vor
was weitere welche wenn werden wie wird wo wurde wurden zu zum zur zwischen
""".split())


# ---- corpora ---------------------------------------------------------------------------------

def ensure_debian_inputs():
    """Fetches the German description list and installs the FreeDict dictionary when missing."""
    if not glob.glob("/var/lib/apt/lists/*_i18n_Translation-de*"):
        subprocess.run(["apt-get", "update", "-o", "Acquire::Languages=en,de"], check=True)
    if not os.path.exists(FREEDICT + ".index"):
        subprocess.run(["apt-get", "install", "-y", "--no-install-recommends", "dict-freedict-eng-deu"], check=True,
                       env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


def freedict_pairs() -> set[tuple[str, str]]:
    """(English, German) one-word pairs of FreeDict's dictionary, lower-cased."""
    digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"

    def number(text):
        n = 0
        for c in text:
            n = n * 64 + digits.index(c)
        return n

    with gzip.open(FREEDICT + ".dict.dz") as f:
        data = f.read()
    pairs = set()
    with open(FREEDICT + ".index", encoding="utf-8") as f:
        for line in f:
            head, offset, length = line.rstrip("\n").split("\t")
            if head.startswith("00") or " " in head:
                continue
            entry = data[number(offset):number(offset) + number(length)].decode("utf-8", "replace").split("\n")
            if len(entry) < 2:
                continue
            # The second line lists the translations: "[tag] Wort <gender>, Wort2 <gender> [field]".
            for part in entry[1].split(","):
                words = [w for w in part.split() if not w.startswith(("<", "[", "{", "(")) and
                         not w.endswith((">", "]", "}", ")"))]
                if len(words) == 1:
                    pairs.add((head.lower(), words[0].lower()))
    return pairs


def prune(docs, stop, vocab_size, min_df):
    """Token lists over the `vocab_size` most frequent words with min_df <= df <= 30% of documents."""
    docs = [[t for t in d if t not in stop and len(t) > 2 and not t.isdigit()] for d in docs]
    df = Counter(w for d in docs for w in set(d))
    ok = [w for w, n in df.items() if min_df <= n <= 0.3 * len(docs)]
    ok.sort(key=lambda w: (-df[w], w))
    vocab = ok[:vocab_size]
    index = {w: i for i, w in enumerate(vocab)}
    return vocab, [[index[t] for t in d if t in index] for d in docs]


def debian_corpus(args):
    ensure_debian_inputs()
    en, de = real_corpus.package_descriptions("en"), real_corpus.package_descriptions("de")
    packages = sorted(set(en) & set(de))
    english = merova.tokenize_many([en[p] for p in packages])
    german = merova.tokenize_many([de[p] for p in packages])
    vocab_a, docs_a = prune(english, set(merova.stopwords("english")), args.vocab, args.min_df)
    vocab_b, docs_b = prune(german, GERMAN_FUNCTION_WORDS, args.vocab, args.min_df)
    keep = [i for i in range(len(packages)) if len(docs_a[i]) >= 2 and len(docs_b[i]) >= 2]
    in_a, in_b = set(vocab_a), set(vocab_b)
    dictionary = sorted((a, b) for a, b in freedict_pairs() if a in in_a and b in in_b)
    return {"vocab_a": vocab_a, "vocab_b": vocab_b, "train_a": [docs_a[i] for i in keep],
            "train_b": [docs_b[i] for i in keep], "dictionary": dictionary, "truth": dictionary}


def planted_corpus(args, topics):
    rng = np.random.default_rng(0)
    block = args.vocab // topics
    weights = 1.0 / np.arange(1, block + 1)
    weights /= weights.sum()

    def draw():
        docs = []
        for _ in range(args.docs):
            theta = rng.dirichlet([0.1] * topics)
            z = rng.choice(topics, size=60, p=theta)
            docs.append((z * block + rng.choice(block, size=60, p=weights)).tolist())
        return docs

    vocab_a = [f"a{k}_{i}" for k in range(topics) for i in range(block)]
    vocab_b = [f"b{k}_{i}" for k in range(topics) for i in range(block)]
    truth = list(zip(vocab_a, vocab_b))
    keep = rng.random(len(truth)) < args.dict_share
    return {"vocab_a": vocab_a, "vocab_b": vocab_b, "train_a": draw(), "train_b": draw(),
            "dictionary": [p for p, kept in zip(truth, keep) if kept], "truth": truth}


WORD2VEC = r"""
import json, sys, numpy as np
from gensim.models import Word2Vec
data = json.load(open(sys.argv[1]))
for lang in "ab":
    vocab = data["vocab_" + lang]
    docs = [[vocab[i] for i in d] for d in data["train_" + lang]]
    w2v = Word2Vec(docs, vector_size=int(sys.argv[3]), window=5, min_count=1, workers=int(sys.argv[4]), seed=1,
                   epochs=20)
    rows = np.stack([w2v.wv[w] for w in vocab]).astype(np.float64)
    np.save(sys.argv[2] + "-" + lang + ".npy", rows - rows.mean(0))
"""


def prepare(args, topics, cache):
    """The corpus file and the two embedding files of one configuration, built once and cached."""
    name = f"{args.corpus}-v{args.vocab}" + (f"-k{topics}-d{args.docs}" if args.corpus == "planted" else "")
    base = os.path.join(cache, name)
    os.makedirs(cache, exist_ok=True)
    if not os.path.exists(base + ".json"):
        data = debian_corpus(args) if args.corpus == "debian" else planted_corpus(args, topics)
        with open(base + ".json", "w") as f:
            json.dump(data, f)
    with open(base + ".json") as f:
        data = json.load(f)
    if args.embeddings == "random":
        emb = f"{base}-random300"
        rng = np.random.default_rng(7)
        for lang in "ab":
            np.save(f"{emb}-{lang}.npy", rng.standard_normal((len(data["vocab_" + lang]), 300)))
    else:
        emb = f"{base}-w2v{args.embed_dim}c"
        if not os.path.exists(emb + "-b.npy"):
            subprocess.run([args.peer_python, "-c", WORD2VEC, base + ".json", emb, str(args.embed_dim),
                            str(args.threads)], check=True)
    return base + ".json", emb, data


# ---- fits, one per process -------------------------------------------------------------------

MEROVA_FIT = r"""
import json, resource, sys, time, numpy as np, merova
cfg = json.loads(sys.argv[1])
data = json.load(open(cfg["corpus"]))
corpora, vectors = [], []
for lang in "ab":
    vocab = data["vocab_" + lang]
    docs = [[vocab[i] for i in d] for d in data["train_" + lang]]
    corpora.append(merova.Corpus.from_documents(docs, vocabulary=vocab))
    rows = np.load(cfg["emb"] + "-" + lang + ".npy")
    vectors.append({w: rows[i] for i, w in enumerate(vocab)})
t0 = time.perf_counter()
if cfg["model"] == "merova":
    m = merova.InfoCTM(cfg["k"], hidden_size=cfg["h"], seed=1)
    m.fit(corpora[0], corpora[1], dictionary=[tuple(p) for p in data["dictionary"]], embeddings_a=vectors[0],
          embeddings_b=vectors[1], iters=cfg["epochs"], batch_size=cfg["batch"], progress=False)
    models = [(m, "a"), (m, "b")]
else:
    models = []
    for seed, c in enumerate(corpora, 1):  # distinct seeds: no shared start where word ids line up
        p = merova.ProdLDA(cfg["k"], hidden_size=cfg["h"], dropout=0.0, batch_size=cfg["batch"], seed=seed)
        p.fit(c, iters=cfg["epochs"], progress=False)
        models.append((p, None))
wall = time.perf_counter() - t0
for (m, lang), side in zip(models, "ab"):
    tw = m.topic_word(lang) if lang else m.topic_word
    vocab = m.vocabulary(lang) if lang else m.vocabulary
    index = {w: i for i, w in enumerate(vocab)}
    np.save(cfg["out"] + "-" + side + ".npy", tw[:, [index[w] for w in data["vocab_" + side]]])
print(json.dumps({"wall": wall, "rss": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}))
"""

PEER_FIT = TORCH_SETUP + r"""
import topmost
va, vb = len(data["vocab_a"]), len(data["vocab_b"])

def bags(docs, v):
    rows = np.repeat(np.arange(len(docs)), [len(d) for d in docs])
    cols = np.concatenate([np.asarray(d, dtype=np.int64) for d in docs])
    return sp.csr_matrix((np.ones(len(cols), dtype=np.float32), (rows, cols)), shape=(len(docs), v))

xa, xb = bags(data["train_a"], va), bags(data["train_b"], vb)
ea = np.load(cfg["emb"] + "-a.npy").astype(np.float32)
eb = np.load(cfg["emb"] + "-b.npy").astype(np.float32)
ia = {w: i for i, w in enumerate(data["vocab_a"])}
ib = {w: i for i, w in enumerate(data["vocab_b"])}
t0 = time.perf_counter()
trans = np.zeros((va, vb), dtype=np.float32)
for a, b in data["dictionary"]:
    trans[ia[a], ib[b]] = 1.0
model = topmost.InfoCTM(trans, ea, eb, va, vb, num_topics=cfg["k"], en_units=cfg["h"], dropout=0.0)
del trans
opt = torch.optim.Adam(model.parameters(), lr=0.002)
model.train()
da, db, batch = xa.shape[0], xb.shape[0], cfg["batch"]
runs = min(-(-da // batch), -(-db // batch))
for epoch in range(cfg["epochs"]):
    pa, pb = np.random.permutation(da), np.random.permutation(db)
    for t in range(runs):
        ba, bb = pa[t * batch:(t + 1) * batch], pb[t * batch:(t + 1) * batch]
        if len(ba) < 2 or len(bb) < 2:
            continue
        loss = model(torch.from_numpy(xa[ba].toarray()), torch.from_numpy(xb[bb].toarray()))["loss"]
        opt.zero_grad()
        loss.backward()
        opt.step()
wall = time.perf_counter() - t0
model.eval()
with torch.no_grad():
    for beta, side in zip(model.get_beta(), "ab"):
        beta = beta.detach().numpy().astype(np.float64)
        tw = np.exp(beta - beta.max(1, keepdims=True))
        np.save(cfg["out"] + "-" + side + ".npy", tw / tw.sum(1, keepdims=True))
print(json.dumps({"wall": wall, "rss": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}))
"""


# ---- quality ---------------------------------------------------------------------------------

def quality(tw_a, tw_b, data):
    from scipy.optimize import linear_sum_assignment

    tops = [[[vocab[i] for i in np.argsort(-row, kind="stable")[:25]] for row in tw]
            for tw, vocab in ((tw_a, data["vocab_a"]), (tw_b, data["vocab_b"]))]
    translations: dict[str, set[str]] = {}
    for a, b in data["truth"]:
        translations.setdefault(a, set()).add(b)
    k = len(tops[0])
    hits = np.array([[sum(bool(translations.get(w, set()) & set(tb[:10])) for w in ta[:10]) for tb in tops[1]]
                     for ta in tops[0]])
    rows, cols = linear_sum_assignment(-hits)
    npmi, diversity = [], []
    for lang, top in zip("ab", tops):
        vocab = data["vocab_" + lang]
        docs = [[vocab[i] for i in d] for d in data["train_" + lang]]
        npmi.append(float(np.mean(merova.coherence([t[:10] for t in top], docs, coherence_type="c_npmi", n=10))))
        diversity.append(len({w for t in top for w in t}) / (25 * k))
    return np.trace(hits) / (10 * k), hits[rows, cols].sum() / (10 * k), npmi, diversity


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--peer-python", required=True)
    ap.add_argument("--corpus", choices=["debian", "planted"], default="debian")
    ap.add_argument("--vocab", type=int, default=5000, help="words per language")
    ap.add_argument("--min-df", type=int, default=3)
    ap.add_argument("--docs", type=int, default=2000, help="documents per language (planted)")
    ap.add_argument("--dict-share", type=float, default=0.6, help="translation pairs in the dictionary (planted)")
    ap.add_argument("--topics", type=int, nargs="+", default=[20, 50])
    ap.add_argument("--epochs", type=int, default=20)
    ap.add_argument("--speed-epochs", type=int, default=2, help="epochs of the one-thread runs (s/epoch only; 0: none)")
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--hidden", type=int, default=200)
    ap.add_argument("--batch", type=int, default=200)
    ap.add_argument("--embeddings", choices=["random", "word2vec"], default="random")
    ap.add_argument("--embed-dim", type=int, default=50)
    ap.add_argument("--models", nargs="+", default=["merova", "topmost", "prodlda"])
    ap.add_argument("--cache", default=os.path.expanduser("~/.cache/merova-bench/infoctm"))
    args = ap.parse_args()

    print(f"| corpus | V a / b | K | model | s/epoch 1 thr | s/epoch {args.threads} thr | wall {args.threads} thr (s) "
          f"| peak MB | alignment | matched | NPMI a / b | diversity a / b |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|", flush=True)
    summary = []
    with tempfile.TemporaryDirectory() as tmp:
        for k in args.topics:
            corpus, emb, data = prepare(args, k, args.cache)
            if k == args.topics[0] or args.corpus == "planted":
                tokens = [sum(map(len, data["train_" + l])) for l in "ab"]
                print(f"# {args.corpus}: {len(data['train_a'])} / {len(data['train_b'])} documents, {tokens[0]} / "
                      f"{tokens[1]} tokens, V {len(data['vocab_a'])} / {len(data['vocab_b'])}, "
                      f"{len(data['dictionary'])} dictionary pairs, {args.embeddings} embeddings; hidden {args.hidden}, "
                      f"batch {args.batch}, "
                      f"{args.epochs} epochs at {args.threads} threads, {args.speed_epochs} at 1; "
                      f"load {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores", flush=True)
            row = {}
            for model in args.models:
                python, code = (args.peer_python, PEER_FIT) if model == "topmost" else (sys.executable, MEROVA_FIT)
                out = os.path.join(tmp, f"{model}-{k}")
                base = {"model": model, "k": k, "h": args.hidden, "batch": args.batch, "corpus": corpus, "emb": emb,
                        "out": out}
                one = (run_fit(python, code, dict(base, epochs=args.speed_epochs, threads=1), 1)
                       if args.speed_epochs > 0 else {"wall": float("nan"), "rss": 0.0})
                full = run_fit(python, code, dict(base, epochs=args.epochs, threads=args.threads), args.threads)
                align, matched, npmi, div = quality(np.load(out + "-a.npy"), np.load(out + "-b.npy"), data)
                row[model] = (one["wall"] / max(args.speed_epochs, 1), full["wall"] / args.epochs)
                print(f"| {args.corpus} | {len(data['vocab_a'])} / {len(data['vocab_b'])} | {k} | {model} | "
                      f"{row[model][0]:.2f} | {row[model][1]:.2f} | {full['wall']:.1f} | "
                      f"{max(one['rss'], full['rss']):.0f} | {align:.2f} | {matched:.2f} | "
                      f"{npmi[0]:.3f} / {npmi[1]:.3f} | {div[0]:.2f} / {div[1]:.2f} |", flush=True)
            if "merova" in row and "topmost" in row:
                summary.append((k, row["topmost"][0] / row["merova"][0], row["topmost"][1] / row["merova"][1]))
    if summary:
        print("\nspeed ratio (topmost s/epoch over merova s/epoch; > 1: merova faster)")
        for k, r1, rt in summary:
            print(f"  K={k:<3} 1 thread {r1:5.2f}x   {args.threads} threads {rt:5.2f}x")


if __name__ == "__main__":
    main()
