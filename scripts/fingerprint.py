"""Fingerprints of every result of merova, to show that a change of code changes no result.

    python scripts/fingerprint.py OUT.json [--classes A,B] [--compare OLD.json] [--jobs N] [--scale S]

For every model class (its recipe in tests/python/recipes.py), seeds 1 and 2 and thread counts
1 and 3 (threads only where the class takes num_threads, in its constructor or its fit), the
script fits the recipe's small fixture (--scale S grows its work S times, as the recipe's
`scale` does; compare only files made with the same S) and records a SHA-256 of every public property, of the
recipe's reads (top words, coherence, per-language or per-slice read-outs), of the transform of
new documents where the class has one, of the saved model file, of the object's repr before and
after the fit, and of the warnings raised while it was built, fitted and transformed (each
warning's phase, category and message, in order); and, fitted once more with progress=True, the
label of every call its fit and transform make to the host package's progress factory. A value is hashed through
`recipes.canonical`: arrays by dtype, shape and bytes; floats by repr; containers item by item;
a raised exception by its type and message. The module functions get the same treatment on
small fixed inputs ("functions": tokenize, tokenize_many, Corpus.from_documents and its file,
window_cooccurrence, the six inspect_* functions, the host package's coherence, project with
pca and umap (t-SNE is unseeded by design), _hdbscan_labels_debug, thread_tm_fit and
_sts_poisson_lasso), and each call's warnings.

"signatures" hashes what the interpreter shows of the module: for each class and function its
docstring, text signature and inspect.signature, and for each member of a class its docstring,
text signature and nanobind signature.

"sweeps" fits the sweep-based classes in the modes their recipes leave out (other samplers, an
early stop that fires, prior re-estimation, kept draws, several threads, trace intervals that do
not divide the sweep count) and also hashes the progress reports each fit makes, its warnings
and the fitted object's repr; the samplers with sweep loops of their own each have a row, and
GSDMM's verbose lines on standard error are hashed with their timings masked.

The networks also run in VARIANTS: modes and settings their recipes leave out (ETM's amortised
training under each prior, with and without the contrastive term; early stops; a lone last
minibatch; gradient clipping), each under the team sizes named with it. These classes take no
thread count: their team is the process default (OMP_NUM_THREADS, set per worker), used when a
minibatch holds enough work, so the "wide" variants are sized to hold it. A variant's entries
read "ETM/vae-dirichlet[seed=1,omp=3].topic_word"; name one in --classes as "variant:ETM/vae-dirichlet",
or all of them as "variants".

"loads:NAME" (or all of them as "loads") proves that loading reads old files as before: the class's
fitted model file (seed 1, one thread), its unfitted file where the class saves one, and for the
sweep-based classes a file holding theta draws, each loaded whole and with every byte in turn
set to 0x00, to 0xFF and to itself xor 1, and cut short at 64 lengths. Each damaged load's
outcome (the exception's type and message, or the hash of the file the loaded object saves) is
hashed in blocks of 256 positions: "loads:LDA.fitted.xor1@0" covers positions 0-255. The reprs
of the loaded objects (None where the load is refused) are hashed beside each block, as
"loads:LDA.fitted.xor1@0.repr".

A repr that shows the object's address (a class without a repr of its own) is hashed with the
address replaced by "ADDRESS".

Each class, and the functions, run in a fresh interpreter of their own, so process-wide state
(thread pools, the experimental gate, cached names) starts anew; --jobs of them (default 4) run
at once. OMP_WAIT_POLICY defaults to passive in the workers: with active waiting, OpenMP teams
of several concurrent workers spin against each other on a busy machine (results do not depend
on it). The string hash seed is left random: no result may depend on hash order.

OUT.json maps each entry ("LDA[seed=1,threads=3].topic_word", "functions.tokenize", ...) to
its hash; members found to differ between two runs of the same build are left out, each named
with its reason in NONDETERMINISTIC below, and listed under "excluded". With --compare OLD.json
the script prints every entry whose hash differs, or that only one of the two files has, and
exits with status 1 if there is any (the exclusions of both files are ignored). A worker that
fails is reported under "errors" and makes the exit status 2.

Typical use: run on the base commit, run on the change, compare:

    python scripts/fingerprint.py /tmp/before.json
    (change the code, rebuild)
    python scripts/fingerprint.py /tmp/after.json --compare /tmp/before.json
"""

import argparse
import concurrent.futures
import fnmatch
import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import warnings
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
TESTS = ROOT / "tests" / "python"
SEEDS = (1, 2)
THREADS = (1, 3)

# Entries that differ between two runs of the same build: fnmatch pattern -> reason.
NONDETERMINISTIC = {}


def digest(value):
    from recipes import canonical

    return hashlib.sha256(canonical(value)).hexdigest()


def shown_repr(obj):
    """repr(obj), an object address (" at 0x...") replaced by " at ADDRESS"."""
    return re.sub(r" at 0x[0-9a-f]+", " at ADDRESS", repr(obj))


def recorded(call, phase, caught):
    """call(), appending (phase, category, message) of every warning it raises to `caught`,
    none of them shown or filtered out."""
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        try:
            return call()
        finally:
            caught.extend((phase, w.category.__name__, str(w.message)) for w in seen)


def stderr_of(call):
    """What call() writes to the process's standard error (file descriptor 2, where native code
    writes), as text."""
    sys.stderr.flush()
    with tempfile.TemporaryFile() as tmp:
        saved = os.dup(2)
        os.dup2(tmp.fileno(), 2)
        try:
            call()
        finally:
            os.dup2(saved, 2)
            os.close(saved)
        tmp.seek(0)
        return tmp.read().decode("utf-8", "replace")


def file_digest(save):
    """The hash of the bytes `save(path)` writes."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "file")
        save(path)
        with open(path, "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()


def network_variants():
    """{label: (recipe, team sizes)}: the networks' modes that their recipes do not fit."""
    from recipes import BY_NAME, Recipe, _detm, _embed, _etm, _fastopic, _info, _scholar, docs

    def etm(kwargs, fit_kwargs=None, fixture=_etm):
        fit_kwargs = dict(dict(iters=4, convergence_tol=0.0), **(fit_kwargs or {}))
        return Recipe("ETM", args=(3,), kwargs=kwargs,
                      fit=lambda m, s: m.fit(fixture()["docs"], fixture()["word_embeddings"], fixture()["vocabulary"],
                                             progress=False, **dict(fit_kwargs, iters=fit_kwargs["iters"] * s)),
                      transform=lambda m, s: m.transform(fixture()["docs"][:10]))

    def prodlda(name, kwargs, iters=5):
        base = dict(hidden_size=8, batch_size=16, lr=0.01)
        if name == "ProdLDA":
            fit = lambda m, s: m.fit(docs(40), iters=iters * s, progress=False)
            transform = lambda m, s: m.transform(docs(40)[:10])
        else:
            fit = lambda m, s: m.fit(_embed()["docs"], _embed()["doc_embeddings"], iters=iters * s)
            transform = lambda m, s: m.transform(_embed()["docs"][:10], _embed()["doc_embeddings"][:10])
        return Recipe(name, args=(3,), kwargs=dict(base, **kwargs), fit=fit, transform=transform)

    def detm(kwargs, iters=3, convergence_tol=0.0):
        base = dict(hidden_size=12, eta_hidden_size=6, eta_nlayers=2, batch_size=16)
        return Recipe("DETM", args=(3,), kwargs=dict(base, **kwargs),
                      fit=lambda m, s: m.fit(_detm()["docs"], _detm()["word_embeddings"], _detm()["vocabulary"],
                                             times=_detm()["times"], iters=iters * s, convergence_tol=convergence_tol,
                                             progress=False))

    def wide_etm():  # 120 documents of 20 words, minibatches of 60 through 200 hidden units
        d = _etm()
        return dict(d, docs=d["docs"] * 3)

    one = (1,)
    teams = (1, 3)
    out = {}
    for prior in ("laplace", "dirichlet", "stick_breaking"):
        for contrastive in (False, True):
            label = f"ETM/vae-{prior}" + ("-contrastive" if contrastive else "")
            # 40 documents in minibatches of 13: the last minibatch holds one document.
            out[label] = (etm(dict(inference="vae", hidden_size=10, batch_size=13, prior=prior,
                                   contrastive=contrastive)), one)
    out["ETM/vae-early-stop"] = (etm(dict(inference="vae", hidden_size=10, batch_size=16),
                                     dict(iters=40, convergence_tol=2e-2)), one)
    out["ETM/vae-wide"] = (etm(dict(inference="vae", hidden_size=200, batch_size=60, contrastive=True),
                               dict(iters=2), fixture=wide_etm), teams)
    out["ETM/em-early-stop"] = (etm(dict(), dict(iters=40, convergence_tol=1e-3)), one)
    for prior in ("dirichlet", "stick_breaking"):
        out[f"ProdLDA/{prior}-contrastive"] = (prodlda("ProdLDA", dict(prior=prior, contrastive=True)), one)
    # 40 documents in minibatches of 13: the lone last document is skipped.
    out["ProdLDA/lone-last"] = (prodlda("ProdLDA", dict(batch_size=13)), one)
    out["ProdLDA/early-stop"] = (prodlda("ProdLDA", dict(convergence_tol=2e-2), iters=40), one)
    out["ProdLDA/wide"] = (prodlda("ProdLDA", dict(hidden_size=400, batch_size=40), iters=2), teams)
    out["CombinedTM/dirichlet-contrastive"] = (prodlda("CombinedTM", dict(prior="dirichlet", contrastive=True)), one)
    out["ZeroShotTM/early-stop"] = (prodlda("ZeroShotTM", dict(convergence_tol=2e-2), iters=40), one)
    out["DETM/lone-last-clipped"] = (detm(dict(batch_size=13, grad_clip=0.5)), one)
    out["DETM/early-stop"] = (detm(dict(), iters=20, convergence_tol=2e-2), one)
    out["DETM/wide"] = (detm(dict(hidden_size=300, batch_size=40), iters=2), teams)
    info = BY_NAME["InfoCTM"]
    out["InfoCTM/early-stop"] = (Recipe("InfoCTM", args=(3,), kwargs=dict(hidden_size=8, convergence_tol=2e-2),
                                        reads=info.reads,
                                        fit=lambda m, s: m.fit(_info()["docs_a"], _info()["docs_b"][:13],
                                                               dictionary=_info()["dictionary"], iters=40 * s,
                                                               batch_size=6, progress=False)), one)
    out["FASTopic/early-stop"] = (Recipe("FASTopic", args=(3,), kwargs=dict(sinkhorn_iters=100),
                                         fit=lambda m, s: m.fit(_fastopic()["docs"], _fastopic()["doc_embeddings"],
                                                                iters=60 * s, convergence_tol=2.2e-3, progress=False)),
                                  one)
    out["Scholar/early-stop"] = (Recipe("Scholar", args=(3,), kwargs=dict(hidden_size=8, batch_size=13, lr=0.01,
                                                                          convergence_tol=2e-2),
                                        fit=lambda m, s: m.fit(_scholar()["docs"], covariates=_scholar()["covariates"],
                                                               labels=_scholar()["labels"], iters=40 * s,
                                                               progress=False)), one)
    return out


def variant_targets():
    return [f"variant:{label}@{team}" for label, (_, teams) in network_variants().items() for team in teams]


def variant_entries(target, scale):
    label, team = target[len("variant:"):].rsplit("@", 1)
    return recipe_entries(network_variants()[label][0], f"{label}[", f",omp={team}]", scale, (None,))


def class_entries(name, scale):
    from recipes import BY_NAME

    recipe = BY_NAME[name]
    return recipe_entries(recipe, f"{name}[", "]", scale, THREADS if recipe.threads else (None,))


def recipe_entries(recipe, prefix, suffix, scale, thread_counts):
    import merova
    from recipes import outcome, progress_labels, surface

    if recipe.experimental:
        merova.enable_experimental(True)
    out = {}
    for seed in SEEDS:
        for threads in thread_counts:
            key = f"{prefix}seed={seed}" + (f",threads={threads}" if threads else "") + suffix
            caught = []
            obj = recorded(lambda: recipe.make(seed=seed, num_threads=threads), "make", caught)
            out[f"{key}.repr(unfitted)"] = digest(shown_repr(obj))
            recorded(lambda: recipe.fit(obj, scale, threads), "fit", caught)
            out[f"{key}.repr"] = digest(shown_repr(obj))
            for member, value in surface(recipe, obj).items():
                out[f"{key}.{member}"] = digest(value)
            if recipe.transform is not None:
                out[f"{key}.transform()"] = digest(outcome(lambda: recorded(lambda: recipe.transform(obj), "transform",
                                                                            caught)))
            out[f"{key}.saved_file"] = file_digest(obj.save)
            out[f"{key}.warnings"] = digest(caught)
    out[f"{prefix}progress_labels{suffix}"] = digest(progress_labels(recipe))
    return out


def function_entries():
    import numpy as np

    import merova
    from merova import _merova
    from recipes import docs, embed_cluster, mixture_docs, outcome
    from test_thread_tm import reply_corpus

    texts = ["The river's bank -- and the Bank of England!", "Straße, ÉCOLE; naïve co-operation.", "",
             "l'été dernier, o'neill et d'Artagnan", "x y z a1 b2 3c", "Mixed CASE words Words WORDS"] * 3
    corpus_docs, main = mixture_docs(30, seed=9)
    corpus = _merova.Corpus.from_documents(corpus_docs, doc_names=[f"d{i}" for i in range(30)],
                                           doc_labels=[f"t{k}" for k in main], min_doc_freq=2)
    ids = [[corpus.vocabulary.index(w) for w in d] for d in corpus.documents()]
    rng = np.random.default_rng(4)
    beta = rng.dirichlet(np.full(len(corpus.vocabulary), 0.3), size=3)
    theta = rng.dirichlet(np.full(3, 0.5), size=len(ids))
    counts = np.bincount([i for d in ids for i in d], minlength=len(corpus.vocabulary)).tolist()
    marked = [[i if i < 10 else 4294967295 for i in d] for d in ids]
    pairs = [(a, b) for a in range(10) for b in range(a + 1, 10)]
    top = [[w for w, _ in sorted(zip(corpus.vocabulary, row), key=lambda p: -p[1])[:6]] for row in beta]
    _, rows, _, _, _ = embed_cluster(1)
    reply_docs, parents, groups, _, _ = reply_corpus(threads=20, k=3, v=30, length=15, seed=1)
    x = rng.normal(size=(40, 3))
    y = rng.poisson(np.exp(x @ [0.5, -0.3, 0.0])).tolist()
    calls = {
        "tokenize": lambda: [_merova.tokenize(t) for t in texts],
        "tokenize(options)": lambda: [_merova.tokenize(t, lowercase=False, stopwords=["the", "and"], min_length=2,
                                                       token_regex=r"\w+") for t in texts],
        "tokenize_many": lambda: _merova.tokenize_many(texts, progress=False),
        "Corpus.from_documents": lambda: corpus,
        "Corpus.save": lambda: file_digest(corpus.save),
        "window_cooccurrence(0)": lambda: _merova.window_cooccurrence(marked, 10, pairs, 0),
        "window_cooccurrence(4)": lambda: _merova.window_cooccurrence(marked, 10, pairs, 4),
        "inspect_frex_scores": lambda: _merova.inspect_frex_scores(beta, counts),
        "inspect_lift_scores": lambda: _merova.inspect_lift_scores(beta, counts),
        "inspect_score_scores": lambda: _merova.inspect_score_scores(beta),
        "inspect_exclusivity": lambda: _merova.inspect_exclusivity(beta, 5),
        "inspect_semantic_coherence": lambda: _merova.inspect_semantic_coherence(beta, ids, 5),
        "inspect_residual_dispersion": lambda: _merova.inspect_residual_dispersion(beta, theta, ids),
        "project(pca)": lambda: _merova.project(rows, 3),
        "project(umap)": lambda: _merova.project(rows, 2, method="umap", n_neighbors=10, seed=3),
        "_hdbscan_labels_debug": lambda: _merova._hdbscan_labels_debug(rows, min_cluster_size=5),
        "thread_tm_fit": lambda: _merova.thread_tm_fit(reply_docs, parents, groups, 2, 3, 30, em_iters=20, seed=2),
        "_sts_poisson_lasso": lambda: _merova._sts_poisson_lasso(x, y, [0.0] * 40, nlambda=30),
    }
    def tokenize_many_label():  # the label of its progress=True factory call
        labels, real = [], merova.progress
        merova.progress = lambda *a, **k: labels.append((a, sorted(k.items()))) or (lambda *r: None)
        try:
            _merova.tokenize_many(texts, progress=True)
        finally:
            merova.progress = real
        return labels

    calls["tokenize_many(progress=True).labels"] = tokenize_many_label
    for measure in ("u_mass", "c_v", "c_uci", "c_npmi"):
        calls[f"coherence({measure})"] = lambda measure=measure: merova.coherence(top, docs(), measure, n=5)
    out = {}
    for name, call in calls.items():
        caught = []
        out[f"functions.{name}"] = digest(outcome(lambda: recorded(call, "call", caught)))
        out[f"functions.{name}.warnings"] = digest(caught)
    return out


def signature_entries():
    import inspect

    from merova import _merova

    def shown(obj):
        try:
            signature = str(inspect.signature(obj))
        except (TypeError, ValueError) as e:
            signature = re.sub(r" at 0x[0-9a-f]+", "", f"{type(e).__name__}: {e}")  # no addresses
        return [getattr(obj, "__doc__", None), getattr(obj, "__text_signature__", None), signature,
                repr(getattr(obj, "__nb_signature__", None))]

    out = {}
    for name in sorted(dir(_merova)):
        if name.startswith("__"):
            continue
        obj = getattr(_merova, name)
        if isinstance(obj, type):
            out[f"signatures.{name}"] = digest(shown(obj))
            for member, attr in sorted(vars(obj).items()):
                if member.startswith("__") and member not in ("__init__", "__repr__", "__len__", "__getitem__"):
                    continue
                if isinstance(attr, property):
                    attr = attr.fget
                elif isinstance(attr, (staticmethod, classmethod)):
                    attr = attr.__func__
                out[f"signatures.{name}.{member}"] = digest(shown(attr))
        elif callable(obj):
            out[f"signatures.{name}"] = digest(shown(obj))
    return out


def sweep_entries():
    """Modes of the sweep-based fits that the recipes leave out: the other samplers, a
    convergence_tol that stops the run early, prior re-estimation, kept theta draws, block
    sweeps on several threads, trace intervals that do not divide the sweep count, and every
    progress report (iteration, total, metrics) the fit makes, its warnings and the fitted
    object's repr, each fit at seeds 1 and 2."""
    import merova
    from merova import _merova
    from factorisation_util import planted_docs
    from recipes import (SEEDED, _author, _cov, _ec, _etm, _fastopic, _gaussian, _labels, _poly, _rtm, _sts, _tm, docs,
                         outcome, sentence_docs, short_docs, surface, wordfish_fixture, BY_NAME)

    stop = dict(convergence_tol=0.02, check_every=2, keep_theta_draws=True, num_theta_draws=3)
    sampled = dict(num_samples=2, sample_interval=3, progress_interval=3)
    cov, sts = _cov(), _sts()
    author, poly, tm, rtm, gauss, ec = _author(), _poly(), _tm(), _rtm(), _gaussian(), _ec()
    # (label, class, constructor keywords ("args": positional arguments in place of the recipe's),
    # thread counts (None: no num_threads), fit(obj, progress))
    table = [
        ("LDA.sparse", "LDA", dict(optimize_interval=4, burn_in=4), (1, 3),
         lambda m, p: m.fit(docs(), iters=60, progress=p, **stop, **sampled)),
        ("LDA.sparse.turbo", "LDA", dict(optimize_interval=4, burn_in=4, use_symmetric_alpha=True), (3,),
         lambda m, p: m.fit(docs(), iters=60, progress=p, turbo_merge_every=3, **stop, **sampled)),
        ("LDA.sparse.full", "LDA", dict(optimize_interval=4, burn_in=4), (1, 3),
         lambda m, p: m.fit(docs(), iters=25, progress=p, keep_theta_draws=True, num_theta_draws=3, **sampled)),
        ("LDA.lightlda", "LDA", dict(sampler="lightlda", optimize_interval=4, burn_in=4), (None,),
         lambda m, p: m.fit(docs(), iters=25, progress=p, **stop, **sampled)),
        ("LDA.warp", "LDA", dict(sampler="warp", optimize_interval=4, burn_in=4), (None,),
         lambda m, p: m.fit(docs(), iters=25, progress=p, **stop, **sampled)),
        ("LDA.cvb0", "LDA", dict(sampler="cvb0"), (None,),
         lambda m, p: m.fit(docs(), iters=40, progress=p, convergence_tol=1e-3, check_every=2, progress_interval=3)),
        ("DMR.sparse", "DMR", dict(optimize_interval=4, burn_in=4), (1, 3),
         lambda m, p: m.fit(cov["docs"], cov["features"], iters=60, progress=p, **stop, **sampled)),
        ("DMR.warp", "DMR", dict(sampler="warp", optimize_interval=4, burn_in=4), (None,),
         lambda m, p: m.fit(cov["docs"], cov["features"], iters=25, progress=p, **stop, **sampled)),
        ("DMR.cvb0", "DMR", dict(sampler="cvb0", optimize_interval=4, burn_in=4), (None,),
         lambda m, p: m.fit(cov["docs"], cov["features"], iters=25, progress=p, **stop, **sampled)),
        ("LabeledLDA.sparse", "LabeledLDA", {}, (1, 3),
         lambda m, p: m.fit(cov["docs"], _labels(), iters=60, progress=p, **stop, **sampled)),
        ("LabeledLDA.sparse.full", "LabeledLDA", {}, (1, 3),
         lambda m, p: m.fit(cov["docs"], _labels(), iters=25, progress=p, keep_theta_draws=True, num_theta_draws=3,
                            **sampled)),
        ("LabeledLDA.cvb0", "LabeledLDA", dict(sampler="cvb0"), (None,),
         lambda m, p: m.fit(cov["docs"], _labels(), iters=20, progress=p, **sampled)),
        ("SeededLDA.sparse", "SeededLDA", dict(residual=1), (1, 3),
         lambda m, p: m.fit(docs(), iters=60, progress=p, **stop)),
        ("SeededLDA.warp", "SeededLDA", dict(residual=1, sampler="warp"), (None,),
         lambda m, p: m.fit(docs(), iters=25, progress=p, **stop)),
        ("SeededLDA.cvb0", "SeededLDA", dict(residual=1, sampler="cvb0"), (None,),
         lambda m, p: m.fit(docs(), iters=25, progress=p, convergence_tol=1e-3, check_every=2)),
        ("SAGE", "SAGE", dict(optimize_interval=4, burn_in=4), (None,),
         lambda m, p: m.fit(cov["docs"], cov["groups"], iters=60, progress=p, **stop, **sampled)),
        ("PA", "PA", {}, (1, 3), lambda m, p: m.fit(docs(), iters=60, progress=p, **stop)),
        ("PT", "PT", dict(num_pseudo=10), (1, 3), lambda m, p: m.fit(short_docs(), iters=60, progress=p, **stop)),
        ("SupervisedLDA.gibbs", "SupervisedLDA", dict(inference="gibbs"), (None,),
         lambda m, p: m.fit(cov["docs"], cov["y"], iters=30, progress=p, **stop)),
        ("SupervisedLDA.variational", "SupervisedLDA", {}, (None,),
         lambda m, p: m.fit(cov["docs"], cov["y"], iters=30, var_iters=5, progress=p, **stop)),
        ("KeyATM.sparse", "KeyATM", dict(num_topics=4), (1, 3),
         lambda m, p: m.fit(docs(), iters=60, progress_interval=2, convergence_tol=0.02, keep_theta_draws=True,
                            num_theta_draws=3, progress=p)),
        ("KeyATM.cvb0", "KeyATM", dict(num_topics=4, sampler="cvb0"), (None,),
         lambda m, p: m.fit(docs(), iters=30, progress_interval=2, convergence_tol=1e-3, progress=p)),
        # Other fits whose early stop follows the same relative-change test.
        ("NMF", "NMF", {}, (None,),
         lambda m, p: m.fit(planted_docs(60, seed=1, noise=0.05), iters=300, convergence_tol=1e-3)),
        ("GuidedNMF", "GuidedNMF", {}, (None,),
         lambda m, p: m.fit(planted_docs(60, seed=1, noise=0.05), iters=300, convergence_tol=1e-3)),
        ("Wordfish", "Wordfish", {}, (None,),
         lambda m, p: m.fit(wordfish_fixture()[0], iters=100, convergence_tol=1e-4, progress=p)),
        ("OnlineLDA", "OnlineLDA", {}, (None,), lambda m, p: m.fit(docs(), iters=40, convergence_tol=1e-3, progress=p)),
        ("CTM.svi", "CTM", {}, (None,),
         lambda m, p: m.fit(docs(), iters=40, inference="svi", batch_size=16, convergence_tol=1e-3, progress=p)),
        ("CTM.batch", "CTM", {}, (None,), lambda m, p: m.fit(docs(), iters=40, convergence_tol=1e-3, progress=p)),
        ("STS", "STS", {}, (None,),
         lambda m, p: m.fit(sts["docs"], sts["sentiment_seed"], sts["prevalence"], iters=30, convergence_tol=1e-3,
                            progress=p)),
        ("ProdLDA", "ProdLDA", {}, (None,), lambda m, p: m.fit(docs(), iters=40, convergence_tol=1e-2, progress=p)),
        # The samplers that run sweep loops of their own: where each traces (intervals that leave
        # a last sweep off the grid), reports and stops. HDP and CSATM take no progress: HDP's
        # trace history shows its loop; SupervisedLDA's Gibbs mode is "SupervisedLDA.gibbs" above.
        ("HDP", "HDP", {}, (None,), lambda m, p: m.fit(docs(alpha=0.1, length=30), iters=23, progress_interval=5)),
        ("HLDA", "HLDA", {}, (None,), lambda m, p: m.fit(docs(30), iters=12, progress=p)),
        ("GSDMM", "GSDMM", {}, (None,), lambda m, p: m.fit(short_docs(), iters=13, progress_interval=4, progress=p)),
        ("BTM", "BTM", {}, (1, 3), lambda m, p: m.fit(short_docs(), iters=15, progress=p)),
        # 56 sweeps: a trace point every second sweep from the first, and one at the last.
        ("TopicsOverTime", "TopicsOverTime", {}, (None,),
         lambda m, p: m.fit(cov["docs"], cov["stamps"], iters=56, progress=p)),
        ("TopicalNGrams", "TopicalNGrams", {}, (None,), lambda m, p: m.fit(docs(40), iters=15, progress=p)),
        # 110 sweeps: a trace point every second sweep from the first, and one at the last.
        ("AuthorTopic", "AuthorTopic", {}, (None,),
         lambda m, p: m.fit(author["docs"], author["authors"], iters=110, progress=p)),
        ("PolylingualLDA", "PolylingualLDA", dict(optimize_interval=3, optimize_burn_in=4), (None,),
         lambda m, p: m.fit(poly["data"], iters=20, progress=p)),
        # 52 sweeps: a trace point every second sweep from the first, and one at the last.
        ("MGLDA", "MGLDA", {}, (None,), lambda m, p: m.fit(sentence_docs(), iters=52, progress=p)),
        ("CSATM", "CSATM", dict(weight_seq="geometric"), (None,),
         lambda m, p: m.fit(tm["docs"], tm["parents"], iters=25)),
        ("DiscLDA", "DiscLDA", {}, (None,),
         lambda m, p: m.fit(cov["docs"][:40], cov["labels"][:40], iters=20, progress=p)),
        # The variational fit stops early (its own relative-change test) after 8 of 50 iterations.
        ("RTM.variational", "RTM", {}, (None,), lambda m, p: m.fit(rtm["docs"], rtm["links"], iters=50, progress=p)),
        ("RTM.gibbs", "RTM", dict(inference="gibbs"), (None,),
         lambda m, p: m.fit(rtm["docs"], rtm["links"], iters=8, progress=p)),
        ("FactorialLDA", "FactorialLDA", dict(block_freq=2), (None,),
         lambda m, p: m.fit(docs(12, length=40), iters=13, samples=4, eval_every=4, progress=p)),
        ("GaussianLDA", "GaussianLDA", {}, (None,),
         lambda m, p: m.fit(gauss["docs"], gauss["word_embeddings"], gauss["vocabulary"], iters=5, progress=p)),
        ("KeyATM.covariate", "KeyATM", dict(num_topics=4), (1, 3),
         lambda m, p: m.fit(cov["docs"], iters=30, covariates=cov["covariates"], burn_in=10, optimize_interval=10,
                            progress_interval=4, progress=p)),
        ("KeyATM.dynamic", "KeyATM", dict(num_topics=4), (1, 3),
         lambda m, p: m.fit(cov["docs"], iters=30, times=cov["times"], num_states=2, progress_interval=4,
                            progress=p)),
        ("KeyATM.dynamic.stop", "KeyATM", dict(num_topics=4), (None,),
         lambda m, p: m.fit(cov["docs"], iters=30, times=cov["times"], num_states=2, progress_interval=4,
                            convergence_tol=0.005, progress=p)),
        # Fits that warn on these inputs (deprecated keywords, a fit at its cap or collapsed, inputs
        # a model does not suit): each warning's phase, category, message and order.
        ("HDP.deprecated", "HDP", dict(eta=0.01), (None,), lambda m, p: m.fit(docs(), iters=5, report_interval=2)),
        ("HLDA.deprecated", "HLDA", dict(eta=0.01), (None,), lambda m, p: m.fit(docs(30), iters=3, progress=p)),
        ("GSDMM.at-cap", "GSDMM", dict(args=(3,)), (None,),
         lambda m, p: m.fit(short_docs(), iters=5, report_interval=2, progress=p)),
        ("PT.many-pseudo", "PT", dict(num_pseudo=200), (None,), lambda m, p: m.fit(short_docs(), iters=5, progress=p)),
        ("ETM.deprecated", "ETM", dict(em_tol=1e-3), (None,),
         lambda m, p: m.fit(_etm()["docs"], _etm()["word_embeddings"], _etm()["vocabulary"], iters=3, progress=p)),
        ("FASTopic.deprecated", "FASTopic", dict(em_tol=1e-3), (None,),
         lambda m, p: m.fit(_fastopic()["docs"], _fastopic()["doc_embeddings"], iters=3, progress=p)),
        ("LDA.transform-deprecated", "LDA", {}, (None,),
         lambda m, p: (m.fit(docs(), iters=10, progress=p), m.transform(docs()[:5], iterations=5))),
        ("GaussianLDA.collapsed", "GaussianLDA", dict(args=(8,)), (None,),
         lambda m, p: m.fit(gauss["docs"], gauss["word_embeddings"], gauss["vocabulary"], iters=3, progress=p)),
        ("MGLDA.global", "MGLDA", dict(gamma=100.0, alpha_mix_global=100.0, alpha_mix_local=0.01), (None,),
         lambda m, p: m.fit(sentence_docs(), iters=10, progress=p)),
        ("TopicsOverTime.identical", "TopicsOverTime", {}, (None,),
         lambda m, p: m.fit(cov["docs"], [0.5] * len(cov["docs"]), iters=10, progress=p)),
        ("TopicalNGrams.sorted", "TopicalNGrams", {}, (None,),
         lambda m, p: m.fit([sorted(d) for d in docs(40)], iters=5, progress=p)),
        ("Top2Vec.no-clusters", "Top2Vec", dict(min_cluster_size=40), (None,),
         lambda m, p: m.fit(ec["docs"], ec["doc_embeddings"], word_embeddings=ec["word_embeddings"],
                            vocabulary=ec["vocabulary"])),
        ("BERTopic.no-clusters", "BERTopic", dict(min_cluster_size=40), (None,),
         lambda m, p: m.fit(ec["docs"], ec["doc_embeddings"])),
    ]
    out = {}
    for label, name, kwargs, threads_axis, fit in table:
        recipe = BY_NAME[name]
        for seed in SEEDS:
            for threads in threads_axis:
                key = f"sweeps.{label}[seed={seed}" + (f",threads={threads}]" if threads else "]")
                extra = {} if threads is None else {"num_threads": threads}
                calls, caught = [], []
                given = dict(kwargs)
                args = given.pop("args", recipe._args)
                settings = {**recipe._kwargs, **given, "seed": seed, **extra}
                obj = recorded(lambda: getattr(_merova, name)(*args, **settings), "make", caught)
                out[f"{key}.fit"] = digest(outcome(lambda: recorded(
                    lambda: fit(obj, lambda i, t, m: calls.append((i, t, m))), "fit", caught) and None))
                out[f"{key}.progress"] = digest(calls)
                out[f"{key}.repr"] = digest(shown_repr(obj))
                for member, value in surface(recipe, obj).items():
                    out[f"{key}.{member}"] = digest(value)
                out[f"{key}.saved_file"] = digest(outcome(lambda: file_digest(obj.save)))
                out[f"{key}.warnings"] = digest(caught)
    # GSDMM's verbose lines, written to the process's standard error, their seconds masked.
    for seed in SEEDS:
        obj = _merova.GSDMM(8, seed=seed)
        written = stderr_of(lambda: obj.fit(short_docs(), iters=7, progress_interval=3, verbose=True, progress=False))
        out[f"sweeps.GSDMM.verbose[seed={seed}].stderr"] = digest(re.sub(r"\([0-9.]+s\)$", "(Ts)", written,
                                                                         flags=re.M))
    from test_thread_tm import reply_corpus

    reply_docs, parents, groups, _, _ = reply_corpus(threads=20, k=3, v=30, length=15, seed=1)
    for tol in (1e-2, 1e-5):
        caught = []
        out[f"sweeps.thread_tm_fit[em_tol={tol}]"] = digest(outcome(lambda: recorded(
            lambda: _merova.thread_tm_fit(reply_docs, parents, groups, 2, 3, 30, em_iters=60, em_tol=tol, seed=2),
            "fit", caught)))
        out[f"sweeps.thread_tm_fit[em_tol={tol}].warnings"] = digest(caught)
    return out


# Files holding theta draws, for the loads of the classes whose recipe keeps none:
# {class: fit(obj)}.
def _draw_fits():
    from recipes import _cov, _labels, docs

    draws = dict(keep_theta_draws=True, num_theta_draws=3, num_samples=2, sample_interval=3)
    cov = _cov()
    return {
        "LDA": lambda m: m.fit(docs(), iters=25, progress=False, **draws),
        "LabeledLDA": lambda m: m.fit(cov["docs"], _labels(), iters=25, progress=False, **draws),
        "KeyATM": lambda m: m.fit(docs(), iters=30, keep_theta_draws=True, num_theta_draws=3, progress=False),
    }


LOAD_BLOCK = 256


def load_targets():
    from recipes import RECIPES

    return [f"loads:{r.name}" for r in RECIPES]


def load_entries(name):
    """Damaged loads of one class's files: see the module's docstring."""
    import merova
    from recipes import BY_NAME, SAVES_UNFITTED, outcome

    recipe = BY_NAME[name]
    if recipe.experimental:
        merova.enable_experimental(True)
    threads = 1 if recipe.threads else None
    files = {"fitted": recipe.fitted(seed=1, num_threads=threads)}
    if name in SAVES_UNFITTED:
        files["unfitted"] = recipe.make(seed=1, num_threads=threads)
    draw_fit = _draw_fits().get(name)
    if draw_fit is not None:
        obj = recipe.make(seed=1, num_threads=threads)
        draw_fit(obj)
        files["draws"] = obj
    out = {}
    # /dev/shm where there is one: some hundred thousand small files are written and read.
    with tempfile.TemporaryDirectory(dir="/dev/shm" if os.path.isdir("/dev/shm") else None) as tmp:
        path = os.path.join(tmp, "model")

        def load(data):
            """(the outcome, the loaded object's repr or None where the load is refused)."""
            with open(path, "wb") as f:
                f.write(data)
            try:
                loaded = recipe.cls.load(path)
            except Exception as e:  # the refusal is what is fingerprinted (the scratch path named as PATH)
                return f"{type(e).__name__}: {e}".replace(path, "PATH"), None
            try:
                saved = file_digest(loaded.save)
            except Exception as e:
                saved = f"save {type(e).__name__}: {e}"
            return saved, outcome(lambda: shown_repr(loaded))

        def record(entry, loads):
            out[entry] = digest([o for o, _ in loads])
            out[f"{entry}.repr"] = digest([r for _, r in loads])

        for label, obj in files.items():
            original = bytes(Path(_saved(obj, tmp)).read_bytes())
            whole, shown = load(original)
            out[f"loads:{name}.{label}.whole"] = digest(whole)
            out[f"loads:{name}.{label}.whole.repr"] = digest(shown)
            for kind, change in (("zero", lambda b: 0), ("ff", lambda b: 255), ("xor1", lambda b: b ^ 1)):
                for start in range(0, len(original), LOAD_BLOCK):
                    loads = []
                    for i in range(start, min(start + LOAD_BLOCK, len(original))):
                        data = bytearray(original)
                        data[i] = change(data[i])
                        loads.append(load(bytes(data)) if data[i] != original[i] else ("same", None))
                    record(f"loads:{name}.{label}.{kind}@{start}", loads)
            cuts = sorted({len(original) * k // 64 for k in range(64)} | {len(original) - 1})
            record(f"loads:{name}.{label}.cut", [load(original[:n]) for n in cuts])
    return out


def _saved(obj, tmp):
    path = os.path.join(tmp, "original")
    obj.save(path)
    return path


def worker(target, scale):
    sys.path.insert(0, str(TESTS))
    warnings.simplefilter("ignore")  # the fixtures are small: size warnings are expected
    if target == "functions":
        entries = function_entries()
    elif target == "sweeps":
        entries = sweep_entries()
    elif target == "signatures":
        entries = signature_entries()
    elif target.startswith("variant:"):
        entries = variant_entries(target, scale)
    elif target.startswith("loads:"):
        entries = load_entries(target[len("loads:"):])
    else:
        entries = class_entries(target, scale)
    json.dump(entries, sys.stdout)


def run_worker(target, scale):
    env = dict(os.environ)
    env.pop("MEROVA_EXPERIMENTAL", None)
    env.setdefault("OMP_WAIT_POLICY", "passive")
    if target.startswith("variant:"):
        env["OMP_NUM_THREADS"] = target.rsplit("@", 1)[1]
    started = time.monotonic()
    done = subprocess.run([sys.executable, __file__, "--worker", target, "--scale", str(scale)], env=env,
                          capture_output=True, text=True)
    seconds = time.monotonic() - started
    if done.returncode != 0:
        return target, None, f"exit status {done.returncode}: {done.stderr.strip()[-2000:]}", seconds
    return target, json.loads(done.stdout), None, seconds


def excluded(entry):
    return next((reason for pattern, reason in NONDETERMINISTIC.items() if fnmatch.fnmatchcase(entry, pattern)), None)


def compare(new, old):
    """Prints every entry that differs or that only one side has; returns their number."""
    a, b = old["entries"], new["entries"]
    differ = 0
    for entry in sorted(a.keys() | b.keys()):
        if a.get(entry) != b.get(entry):
            state = "only in old" if entry not in b else "only in new" if entry not in a else "differs"
            print(f"{state}: {entry}")
            differ += 1
    return differ


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("out", nargs="?", help="where to write the fingerprints (JSON)")
    parser.add_argument("--classes", help="comma-separated model classes (default: all, and the functions); name 'loads' or 'loads:NAME' for the damaged loads; "
                                          "name 'functions' for the module functions")
    parser.add_argument("--compare", metavar="OLD", help="fingerprints to compare with; exit 1 on any difference")
    parser.add_argument("--jobs", type=int, default=4, help="workers run at once (default 4)")
    parser.add_argument("--scale", type=int, default=1, help="grow every fit's work this many times (default 1)")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        return worker(args.worker, args.scale)
    if not args.out:
        parser.error("OUT is required")
    sys.path.insert(0, str(TESTS))
    from recipes import RECIPES

    variants = variant_targets()
    known = [r.name for r in RECIPES] + ["functions", "sweeps", "signatures"]
    if not args.classes:
        targets = known + variants
    else:
        targets = []
        for name in args.classes.split(","):
            if name == "variants":
                targets += variants
            elif name == "loads":
                targets += load_targets()
            elif name.startswith("loads:") and name[len("loads:"):] in known:
                targets.append(name)
            elif name.startswith("variant:"):
                found = [t for t in variants if t.startswith(name + "@")]
                if not found:
                    parser.error(f"unknown variant {name!r}")
                targets += found
            elif name in known:
                targets.append(name)
            else:
                parser.error(f"unknown class {name!r}")
    started = time.monotonic()
    entries, skipped, errors = {}, {}, {}
    with concurrent.futures.ThreadPoolExecutor(max(1, args.jobs)) as pool:
        for target, got, error, seconds in pool.map(lambda t: run_worker(t, args.scale), targets):
            print(f"{target:26s} {seconds:6.1f} s" + (f"  FAILED {error.splitlines()[-1]}" if error else ""),
                  file=sys.stderr)
            if error:
                errors[target] = error
                continue
            for entry, value in got.items():
                reason = excluded(entry)
                if reason:
                    skipped[entry] = reason
                else:
                    entries[entry] = value
    result = {"scale": args.scale, "entries": dict(sorted(entries.items())), "excluded": dict(sorted(skipped.items())),
              "errors": errors}
    Path(args.out).write_text(json.dumps(result, indent=1) + "\n")
    print(f"{len(entries)} entries ({len(skipped)} excluded) in {time.monotonic() - started:.0f} s -> {args.out}",
          file=sys.stderr)
    status = 2 if errors else 0
    if args.compare:
        old = json.loads(Path(args.compare).read_text())
        if args.classes:  # compare only what was fingerprinted now
            prefixes = tuple(f"{t}." if t in ("functions", "sweeps", "signatures") or t.startswith("loads:") else
                             f"{t[len('variant:'):].rsplit('@', 1)[0]}[" if t.startswith("variant:") else f"{t}["
                             for t in targets)
            old = {"entries": {k: v for k, v in old["entries"].items() if k.startswith(prefixes)}}
        differ = compare(result, old)
        print(f"{differ} differing entries", file=sys.stderr)
        status = status or (1 if differ else 0)
    return status


if __name__ == "__main__":
    sys.exit(main())
