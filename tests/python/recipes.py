"""One recipe per model class of `merova._merova`: how to build a small unfitted object, fit it
on a small deterministic fixture with every side input the class needs, and transform new
documents with it. Table-driven tests (the contract, interrupts, argument refusal) and the
fingerprint script work from `RECIPES`.

A recipe answers:
- `make(seed=None, num_threads=None)`: a new unfitted object; `seed` and `num_threads` go to
  the constructor only where the class takes them there (None: the class default);
- `fit(obj, scale=1, num_threads=None)`: fits `obj` on the fixture and returns what `fit`
  returned; `num_threads` goes to `fit` only where the class takes it there (`threads` says
  where: "init", "fit" or None); `scale` grows the work (documents or iterations) about
  linearly, so that a test can size a fit to run for a given time;
- `transform`: None for a class without transform, else `transform(obj, scale=1)`, the
  fitted object's transform of new documents (with their side inputs), sized by `scale`;
- `reads`: {name: read(obj)} for the fitted results a property does not show (top words,
  the in-module coherence, per-language or per-slice read-outs);
- `unsaved`: {name: value after load} for the members a model file does not keep;
- `scale`: the `Scale` at which tests that need a call to run a while start its fit and
  transform (`SCALES` maps each class to it); `saves_unfitted`: whether the class's save
  writes an unfitted object too (`SAVES_UNFITTED` names those classes);
- `before_fit`: the sorted names of the properties an unfitted object answers (its
  configuration), every other one refusing with the not-fitted error;
- `signature`: the constructor's text signature; `none_arguments`: (how many arguments of the
  constructor and the methods refuse None, how many take it), as their signatures show;
- `stored_weights`: [(where in its saved file a fitted weight or estimate lies, the load's
  refusal once it is NaN or an infinity[, its refusal once it is negative])], the arrays no fit
  leaves non-finite (or negative, where a refusal of that is given); [] for a class
  whose fits may store a non-finite value in every array a test could damage (every class's
  recipe has these four; a variant of a recipe may leave them out);
- `inputs()`: the scale-1 fixture as a dict (documents and side inputs; read-only), for
  tests that call other methods;
- `fitted(seed=None, num_threads=None, scale=1)`: `fit(make(...), ...)`, the object itself.

Every fixture is drawn from seeded generators (NumPy or `random.Random`) and never depends
on hash order, so two processes build the same bytes. scale=1 fits take well under 0.5 s.
"""

import functools
import random
import re
import typing

import numpy as np

import merova
from merova import _merova
from corex_s3_util import laplace_mixture, planted_factor_docs
from embed_cluster_util import planted_topics
from factorisation_util import planted_docs
from ideal_point_util import planted_ideal_point, planted_sentence_embeddings
from model_file_util import NETWORK, NEURAL_DOC_TOPIC, doc_topic, row_offset, stored_row, topic_word
from scaling_util import planted_shoal, planted_tbip, planted_wordfish

NOT_FITTED = "model is not fitted yet; call fit() first"


class Scale(typing.NamedTuple):
    """Where the tests that need a call to run for a while (Ctrl-C, a second thread during a
    fit) start a recipe's calls: the scale at which its fit, and its transform (copies of ten
    documents), take about 0.15 s on an idle 8-core machine, and how many times larger they may
    grow either. The caps hold back inputs that grow quickly with the scale: the embedding rows
    of Top2Vec and FASTopic (a million rows per 0.1 s), and the corpora grown by scale, whose
    vocabularies grow too."""
    fit: int
    transform: int | None = None  # None: the class has no transform
    fit_cap: int = 40
    transform_cap: int = 40


class Recipe:
    def __init__(self, name, fit, args=(), kwargs=None, transform=None, inputs=None, threads=None,
                 experimental=False, not_fitted=NOT_FITTED, reads=None, unsaved=None, scale=None,
                 saves_unfitted=False, before_fit=None, signature=None, none_arguments=None,
                 stored_weights=None):
        assert threads in (None, "init", "fit")
        self.name = name
        # What an unfitted object answers (its configuration: settings, seed, sizes, empty
        # histories), sorted; every other public property raises the not-fitted error.
        self.before_fit = before_fit
        # The constructor's text signature, with the real default where the class's
        # documentation writes "...".
        self.signature = signature
        # (how many arguments of its constructor and methods refuse None, how many take it).
        self.none_arguments = none_arguments
        # [(where a stored weight lies in its file, the refusal once it is non-finite[, once it
        # is negative])].
        self.stored_weights = stored_weights
        self.scale = scale  # a Scale (every class's recipe has one; a variant of a recipe may leave it out)
        self.saves_unfitted = saves_unfitted  # its save writes an unfitted object too (loaded back unfitted)
        self.experimental = experimental
        self.threads = threads
        self.not_fitted = not_fitted
        self.transform = None if transform is None else (lambda obj, scale=1: transform(obj, scale))
        self._args, self._kwargs = tuple(args), dict(kwargs or {})
        self._fit = fit
        self._inputs = inputs or (lambda: {})
        if reads is None:
            reads = {"top_words": lambda m: m.top_words(weights=True)} if hasattr(self.cls, "top_words") else {}
        if hasattr(self.cls, "coherence"):
            reads = {**reads, "coherence": lambda m: m.coherence()}
        self.reads = reads
        self.unsaved = dict(unsaved or {})  # members a model file does not keep: {name: value after load}

    @property
    def cls(self):
        return getattr(_merova, self.name)

    def make(self, seed=None, num_threads=None):
        kwargs = dict(self._kwargs)
        if seed is not None:
            kwargs["seed"] = seed
        if num_threads is not None and self.threads == "init":
            kwargs["num_threads"] = num_threads
        return self.cls(*self._args, **kwargs)

    def fit(self, obj, scale=1, num_threads=None):
        extra = {"num_threads": num_threads} if num_threads is not None and self.threads == "fit" else {}
        return self._fit(obj, scale, **extra)

    def fitted(self, seed=None, num_threads=None, scale=1):
        return self.fit(self.make(seed=seed, num_threads=num_threads), scale, num_threads)

    def inputs(self):
        return self._inputs()

    def __repr__(self):
        return f"Recipe({self.name})"


def tiled(rows, scale):
    """`rows` (a list or an array of rows) repeated `scale` times: `scale` times the documents."""
    if isinstance(rows, np.ndarray):
        return np.tile(rows, (scale,) + (1,) * (rows.ndim - 1))
    return list(rows) * scale


# ---- fixtures ------------------------------------------------------------------------------

@functools.lru_cache(maxsize=None)
def mixture_docs(num_docs=60, topics=3, block=8, length=20, alpha=0.3, seed=0, prefix="t"):
    """Documents of the LDA process over `topics` disjoint blocks of `block` words
    "{prefix}{k}w{i}": Dirichlet(alpha) proportions, each token a topic then a word of its
    block. Returns (docs, the dominant topic of each document)."""
    rng = np.random.default_rng(seed)
    docs, main = [], []
    for _ in range(num_docs):
        theta = rng.dirichlet(np.full(topics, alpha))
        z = rng.choice(topics, size=length, p=theta)
        docs.append([f"{prefix}{k}w{i}" for k, i in zip(z, rng.integers(block, size=length))])
        main.append(int(np.argmax(np.bincount(z, minlength=topics))))
    return docs, main


def docs(num_docs=60, **kw):
    return mixture_docs(num_docs=num_docs, **kw)[0]


def short_docs(num_docs=120):
    """Short texts (3 to 8 tokens), one topic each: the shape of GSDMM, BTM and PT."""
    rng = np.random.default_rng(2)
    out = []
    for _ in range(num_docs):
        k = int(rng.integers(3))
        out.append([f"t{k}w{i}" for i in rng.integers(8, size=int(rng.integers(3, 9)))])
    return out


@functools.lru_cache(maxsize=None)
def covariate_fixture():
    """Mixture documents with a one-hot group covariate (first group the reference), a
    continuous covariate, content levels, a numeric response, labels and time stamps."""
    d, main = mixture_docs(60, seed=3)
    rng = np.random.default_rng(4)
    main = np.array(main)
    onehot = np.eye(3)[main][:, 1:]
    ramp = np.linspace(-1.0, 1.0, len(d))
    return dict(docs=d, features=onehot, covariates=np.column_stack([onehot[:, 0], ramp]),
                levels=["A" if i % 2 == 0 else "B" for i in range(len(d))],
                y=[float(v) for v in np.array([-2.0, 0.5, 3.0])[main] + 0.2 * rng.normal(size=len(d))],
                labels=[f"t{k}" for k in main], groups=[f"g{i % 2}" for i in range(len(d))],
                times=[i * 4 // len(d) for i in range(len(d))], stamps=np.sort(rng.random(len(d))).tolist())


def reply_parents(num_docs, size=5):
    """Reply trees of `size` posts: a root, two replies to it, then replies to the replies."""
    parents = []
    for i in range(num_docs):
        j, first = i % size, i - i % size
        parents.append(-1 if j == 0 else first + (j - 1) // 2)
    return parents


def renamed(docs, scale):
    """`scale` copies of `docs`, copy c > 0 over words of its own ("{word}~{c}"): the corpus
    and its vocabulary grow together."""
    return [list(d) if c == 0 else [f"{w}~{c}" for w in d] for c in range(scale) for d in docs]


def tiled_pairs(pairs, num_docs, scale):
    """Document pairs of `scale` copies of a corpus of `num_docs` documents, each copy's own."""
    return [(i + c * num_docs, j + c * num_docs) for c in range(scale) for i, j in pairs]


def shifted_parents(parents, scale):
    """`parents` of `scale` copies of the same documents, each copy's links kept within it."""
    n = len(parents)
    return [p if p < 0 else p + c * n for c in range(scale) for p in parents]


@functools.lru_cache(maxsize=None)
def word_embeddings(dim=5, seed=0):
    """Embeddings of the mixture vocabulary: each block's words near its own random centre."""
    rng = np.random.default_rng(seed)
    vocab = [f"t{k}w{i}" for k in range(3) for i in range(8)]
    centres = rng.normal(size=(3, dim)) * 2.0
    return vocab, np.repeat(centres, 8, axis=0) + 0.3 * rng.normal(size=(len(vocab), dim))


@functools.lru_cache(maxsize=None)
def doc_embeddings(num_docs=60, width=6, seed=3):
    """Embeddings carrying each mixture document's topic proportions, as an encoder's would."""
    d = docs(num_docs)
    counts = np.array([[sum(w.startswith(f"t{k}") for w in doc) for k in range(3)] for doc in d], dtype=float)
    theta = counts / counts.sum(axis=1, keepdims=True)
    rng = np.random.default_rng(seed)
    return theta @ rng.normal(size=(3, width)) + 0.05 * rng.normal(size=(len(d), width))


@functools.lru_cache(maxsize=None)
def sentence_docs(num_docs=30):
    """Reviews as sentences (MGLDA's shape): a global block per review, local blocks per run."""
    rng = np.random.default_rng(0)
    out = []
    for _ in range(num_docs):
        glob = int(rng.integers(2))
        review = []
        for local in rng.permutation(3):
            for _ in range(2):
                topics = np.where(rng.random(8) < 0.5, 2 + local, glob)
                review.append([f"w{t * 8 + i}" for t, i in zip(topics, rng.integers(8, size=8))])
        out.append(review)
    return out


@functools.lru_cache(maxsize=None)
def bilingual(num_docs=20, seed=0):
    """Aligned topics over two vocabularies, "a{k}_{i}" and "b{k}_{i}", and their dictionary."""
    rng = np.random.default_rng(seed)

    def draw(prefix):
        out = []
        for _ in range(num_docs):
            topics = rng.choice(3, size=20, p=rng.dirichlet([0.2] * 3))
            out.append([f"{prefix}{k}_{i}" for k, i in zip(topics, rng.integers(6, size=20))])
        return out

    a, b = draw("a"), draw("b")
    return a, b, [(f"a{k}_{i}", f"b{k}_{i}") for k in range(3) for i in range(6)]


def links_within_blocks(main, every=3):
    """Links between documents of the same dominant topic (every `every`-th pair)."""
    pairs = [(i, j) for i in range(len(main)) for j in range(i + 1, len(main)) if main[i] == main[j]]
    return pairs[::every]


@functools.lru_cache(maxsize=None)
def embed_cluster(scale=1):
    return planted_topics(K=4, per=12 * scale, dim=8, words_per=4, seed=11)


@functools.lru_cache(maxsize=None)
def s3_fixture(scale=1):
    """SemanticSignalSeparation's planted axes: document embeddings mixed from Laplace sources,
    words at the poles of the mixing columns."""
    k, e, n = 3, 8, 120 * scale
    doc_e, _, mixing = laplace_mixture(n, k, e, seed=3)
    words = [f"pos{c}_{i}" for c in range(k) for i in range(4)] + [f"neg{c}_{i}" for c in range(k) for i in range(2)]
    vocab_e = np.array([mixing[:, c] * 3 for c in range(k) for _ in range(4)] +
                       [-mixing[:, c] * 3 for c in range(k) for _ in range(2)])
    vocab_e = vocab_e + np.random.default_rng(5).normal(scale=0.05, size=vocab_e.shape)
    return [[words[(d + j) % len(words)] for j in range(4)] for d in range(n)], doc_e, vocab_e, words


@functools.lru_cache(maxsize=None)
def ideal_point_counts():
    return planted_ideal_point(num_authors=20, num_topics=3, vocab=30, tokens=25, seed=1)


@functools.lru_cache(maxsize=None)
def sentence_embeddings():
    return planted_sentence_embeddings(num_authors=20, per_author=6, K=3, D=8, seed=1)


@functools.lru_cache(maxsize=None)
def wordfish_fixture():
    return planted_wordfish(30, 60, num_levels=2, seed=1)


@functools.lru_cache(maxsize=None)
def shoal_fixture(scale=1):
    return planted_shoal(10, 4 * scale, 30, seed=2)


@functools.lru_cache(maxsize=None)
def tbip_fixture():
    return planted_tbip(num_authors=10, num_topics=3, num_words=30, docs_per_author=3, seed=0, scale=0.05)


@functools.lru_cache(maxsize=None)
def party_fixture():
    """Documents of six groups: neutral words and a left or right lexicon by position."""
    rng = random.Random(0)
    left, right, neutral = [f"l{i}" for i in range(10)], [f"r{i}" for i in range(10)], [f"n{i}" for i in range(30)]
    d, group = [], []
    for g, p in enumerate(np.linspace(-1.0, 1.0, 6)):
        for _ in range(6):
            d.append([rng.choice(neutral) if rng.random() < 0.5 else
                      rng.choice(right if rng.random() < (1 + p) / 2 else left) for _ in range(30)])
            group.append(f"g{g:02d}")
    return d, group


# ---- the table -----------------------------------------------------------------------------

GIBBS = dict(num_samples=2, sample_interval=5, progress=False)
KEYWORDS = {"zero": ["t0w0", "t0w1"], "one": ["t1w0", "t1w1"]}
SEEDED = {"zero": ["t0w0", "t0w1"], "two": ["t2w0"]}


def _cov():
    return covariate_fixture()


def _labels():  # one label for even documents, two for odd ones (a single label fixes every token)
    return [[k] if i % 2 == 0 else [k, f"t{(int(k[1:]) + 1) % 3}"] for i, k in enumerate(_cov()["labels"])]


def _sts():  # the first 30 documents, the sign of their response as the sentiment seed
    c = _cov()
    return dict(docs=c["docs"][:30], sentiment_seed=[float(np.sign(v)) for v in c["y"][:30]],
                prevalence=c["covariates"][:30])


def _tm():  # ThreadTM's corpus: mixture documents in reply trees, threads alternating groups
    d = docs(40, seed=6)
    parents = reply_parents(len(d))
    return dict(docs=d, parents=parents, groups=[(i // 5) % 2 for i in range(len(d))])


def _etm():
    vocab, rho = word_embeddings()
    return dict(docs=docs(40), word_embeddings=rho, vocabulary=vocab)


def _detm():
    return dict(_etm(), times=[i * 3 // 40 for i in range(40)])


def _embed():
    d = docs(40)
    return dict(docs=d, doc_embeddings=doc_embeddings(40))


def _shoal(scale=1):
    d, speakers, domains, _ = shoal_fixture(scale)
    return dict(docs=d, speakers=speakers, domains=domains)


def _s3(scale=1):
    d, doc_e, vocab_e, _ = s3_fixture(scale)
    return dict(docs=d, doc_embeddings=doc_e, vocab_embeddings=vocab_e)


def _ec(scale=1):
    d, rows, _, vocab, words = embed_cluster(scale)
    return dict(docs=d, doc_embeddings=rows, word_embeddings=words, vocabulary=vocab)


def _keynmf():
    vocab, rho = word_embeddings(6, seed=2)
    return dict(docs=docs(40), doc_embeddings=doc_embeddings(40), word_embeddings=rho, vocabulary=vocab)


def _ip():
    d, group, _, _, _ = ideal_point_counts()
    return dict(docs=d, group=group)


def _sentence():
    e, group, _, _ = sentence_embeddings()
    return dict(embeddings=e, group=group)


def _poly():
    a, b, _ = bilingual(12)
    return dict(data={"en": a, "de": b})


def _info():
    a, b, dictionary = bilingual(20)
    return dict(docs_a=a, docs_b=b, dictionary=dictionary)


def _author():
    d, main = mixture_docs(40, seed=5)
    return dict(docs=d, authors=[[f"a{k}"] if i % 3 else [f"a{k}", f"a{(k + 1) % 3}"] for i, k in enumerate(main)])


def _gaussian():
    vocab, rho = word_embeddings(4, seed=1)
    return dict(docs=docs(30, seed=7), word_embeddings=rho, vocabulary=vocab)


def _scholar():
    c = _cov()
    n = 40
    return dict(docs=c["docs"][:n], covariates=c["covariates"][:n], content=c["features"][:n, :1],
                labels=[int(v > 0) for v in c["y"][:n]])


def _rtm():
    d, main = mixture_docs(40, seed=8)
    return dict(docs=d, links=links_within_blocks(main))


def _fastopic():
    return dict(docs=docs(40), doc_embeddings=doc_embeddings(40, 5))


RECIPES = [
    Recipe("LDA", scale=Scale(128, 4096), args=(3,), threads="init",
           fit=lambda m, s: m.fit(docs(), iters=30 * s, **GIBBS),
           transform=lambda m, s: m.transform(tiled(docs()[:10], s), iters=20),
           inputs=lambda: dict(docs=docs()),
           before_fit=["num_topics", "seed", "settings", "theta_draws"],
           signature=("(num_topics, *, alpha_sum=None, beta=0.01, optimize_interval=50, burn_in=200, seed=13, "
                      'num_threads=1, sampler="sparse", mh_steps=2, use_symmetric_alpha=False, init="random")'),
           none_arguments=(31, 9),
           stored_weights=[topic_word(), doc_topic()]),
    Recipe("OnlineLDA", scale=Scale(512, 8192), args=(3,), kwargs=dict(batch_size=16),
           fit=lambda m, s: m.fit(docs(), iters=3 * s, progress=False),
           transform=lambda m, s: m.transform(tiled(docs()[:10], s)),
           inputs=lambda: dict(docs=docs()),
           before_fit=["beta", "num_topics", "seed", "settings", "theta_draws"],
           signature=("(num_topics, *, alpha_sum=None, beta=0.01, tau=1.0, kappa=0.7, batch_size=256, inner_iters=100, "
                      "mean_change_tol=1e-3, total_docs=None, seed=13)"),
           none_arguments=(13, 5),
           stored_weights=[topic_word(), doc_topic()]),
    Recipe("DMR", scale=Scale(128, 8192), args=(3,), kwargs=dict(burn_in=10, optimize_interval=10), threads="init",
           fit=lambda m, s: m.fit(_cov()["docs"], _cov()["features"], iters=30 * s, **GIBBS),
           transform=lambda m, s: m.transform(tiled(_cov()["docs"][:10], s), tiled(_cov()["features"][:10], s),
                                              iters=20),
           inputs=lambda: dict(docs=_cov()["docs"], features=_cov()["features"]),
           before_fit=["num_topics", "seed", "settings", "theta_draws"],
           signature=("(num_topics, *, beta=0.01, optimize_interval=50, burn_in=200, seed=13, alpha=0.1, "
                      'prior_variance=1.0, alpha_epsilon=1e-10, lbfgs_iters=20, sampler="sparse", num_threads=1)'),
           none_arguments=(26, 11),
           stored_weights=[doc_topic(),
                           (row_offset("feature_effect_se"), "feature_effect_se holds a value that is not positive and finite")]),
    Recipe("LabeledLDA", scale=Scale(512, 2048), threads="init",
           fit=lambda m, s: m.fit(_cov()["docs"], _labels(), iters=20 * s, **GIBBS),
           transform=lambda m, s: m.transform(tiled(_cov()["docs"][:10], s), iters=20),
           inputs=lambda: dict(docs=_cov()["docs"], labels=_labels()),
           before_fit=["seed", "settings", "theta_draws"],
           signature='(*, alpha=0.1, beta=0.01, seed=13, sampler="sparse", num_threads=1)',
           none_arguments=(21, 7),
           stored_weights=[topic_word(), doc_topic()]),
    Recipe("SAGE", scale=Scale(256, 4096), args=(3,), kwargs=dict(burn_in=10, optimize_interval=10),
           fit=lambda m, s: m.fit(_cov()["docs"], _cov()["groups"], iters=30 * s, **GIBBS),
           transform=lambda m, s: m.transform(tiled(_cov()["docs"][:10], s), iters=20),
           inputs=lambda: dict(docs=_cov()["docs"], groups=_cov()["groups"]),
           before_fit=["num_topics", "prior", "seed", "settings", "theta_draws"],
           signature=('(num_topics, *, alpha=0.1, prior="laplace", prior_variance=1.0, optimize_interval=50, '
                      "burn_in=200, seed=13, lbfgs_iters=20)"),
           none_arguments=(24, 7),
           stored_weights=[topic_word(), doc_topic()]),
    Recipe("CTM", scale=Scale(4, 8192), args=(3,), threads="fit",
           fit=lambda m, s, **kw: m.fit(docs(), iters=5 * s, convergence_tol=0.0, progress=False, **kw),
           transform=lambda m, s: m.transform(tiled(docs()[:10], s)),
           inputs=lambda: dict(docs=docs()),
           before_fit=["initialization", "num_topics", "seed", "settings", "variational"],
           signature='(num_topics, *, sigma_shrink=0.0, seed=13, init="spectral", variational="laplace")',
           none_arguments=(18, 6),
           stored_weights=[doc_topic(nonnegative=True), topic_word(nonnegative=True), stored_row("topic_correlation"),
                           stored_row("eta_mean"), stored_row("topic_covariance", "sigma")]),
    Recipe("STM", scale=Scale(4, 8192), unsaved={"num_base_groups": 0}, args=(3,), threads="fit",
           fit=lambda m, s, **kw: m.fit(_cov()["docs"], _cov()["covariates"], content=_cov()["levels"], iters=4 * s,
                                        convergence_tol=0.0, progress=False, **kw),
           transform=lambda m, s: m.transform(tiled(_cov()["docs"][:10], s)),
           inputs=lambda: dict(docs=_cov()["docs"], prevalence=_cov()["covariates"], content=_cov()["levels"]),
           before_fit=["initialization", "num_base_groups", "num_time_periods", "num_topics", "seed", "settings",
                       "variational"],
           signature='(num_topics, *, sigma_shrink=0.0, seed=13, init="spectral", variational="laplace")',
           none_arguments=(20, 13),
           # Not its prevalence effects or covariance: a design of extreme scale leaves them NaN.
           stored_weights=[doc_topic(nonnegative=True), topic_word(nonnegative=True), stored_row("topic_correlation"),
                           stored_row("eta_mean"), stored_row("topic_word_by_group", nonnegative=True)]),
    Recipe("STS", scale=Scale(2, 4096), args=(3,),
           fit=lambda m, s: m.fit(_sts()["docs"], _sts()["sentiment_seed"], _sts()["prevalence"], iters=3 * s,
                                  convergence_tol=0.0, progress=False),
           transform=lambda m, s: m.transform(tiled(_cov()["docs"][30:40], s)),
           inputs=_sts,
           before_fit=["initialization", "num_topics", "seed", "settings"],
           signature='(num_topics, *, seed=13, init="spectral")',
           none_arguments=(11, 8),
           stored_weights=[topic_word(), doc_topic(), stored_row("eta_mean")]),
    Recipe("HDP", scale=Scale(64, 4096), kwargs=dict(gamma=1.0),  # gamma 1 keeps several topics alive
           unsaved={"theta_draws": None},
           fit=lambda m, s: m.fit(docs(alpha=0.1, length=30), iters=20 * s),
           transform=lambda m, s: m.transform(tiled(docs(alpha=0.1, length=30)[:10], s), iters=20),
           inputs=lambda: dict(docs=docs(alpha=0.1, length=30)),
           before_fit=["alpha", "gamma", "seed", "settings", "theta_draws"],
           signature=("(*, alpha=0.1, gamma=0.1, beta=0.01, seed=13, resample_conc=True, concentration_max=1e6, "
                      "eta=None)"),
           none_arguments=(18, 6),
           stored_weights=[topic_word(), doc_topic()]),
    # DTM stops early once its bound settles and spends most of an iteration on the word chains:
    # scale adds copies of the corpus over vocabularies of their own.
    Recipe("DTM", scale=Scale(64, fit_cap=16), unsaved={"fit_history": []}, args=(3,),
           reads={"topic_word": lambda m: [m.topic_word(t) for t in range(m.num_times)],
                  "top_words": lambda m: [[m.top_words(k, t, weights=True) for t in range(m.num_times)]
                                          for k in range(m.num_topics)]},
           fit=lambda m, s: m.fit(renamed(_cov()["docs"], s), tiled(_cov()["times"], s), iters=4, progress=False),
           inputs=lambda: dict(docs=_cov()["docs"], times=_cov()["times"]),
           before_fit=["initialization", "num_topics", "seed", "settings"],
           signature='(num_topics, *, alpha=0.01, chain_variance=0.005, obs_variance=0.5, seed=13, init="random")',
           none_arguments=(10, 2),
           stored_weights=[doc_topic()]),
    Recipe("SupervisedLDA", scale=Scale(128, 8192), unsaved={"theta_draws": None}, args=(3,), threads="fit",
           fit=lambda m, s, **kw: m.fit(_cov()["docs"], _cov()["y"], iters=5 * s, var_iters=5, progress=False, **kw),
           transform=lambda m, s: m.transform(tiled(_cov()["docs"][:10], s), iters=20),
           inputs=lambda: dict(docs=_cov()["docs"], y=_cov()["y"]),
           before_fit=["inference", "num_topics", "seed", "settings", "theta_draws"],
           signature='(num_topics, *, alpha=0.1, seed=13, inference="variational")',
           none_arguments=(19, 6),
           stored_weights=[doc_topic(), stored_row("coefficients", "eta")]),
    Recipe("PT", scale=Scale(256, 16384), unsaved={"theta_draws": None}, args=(3,), kwargs=dict(num_pseudo=10),
           threads="init",
           fit=lambda m, s: m.fit(short_docs(), iters=20 * s, progress=False),
           transform=lambda m, s: m.transform(tiled(short_docs()[:10], s), iters=20),
           inputs=lambda: dict(docs=short_docs()),
           before_fit=["num_topics", "seed", "settings", "theta_draws"],
           signature=("(num_topics, *, num_pseudo=100, alpha=0.1, beta=0.01, pseudo_doc_prior=0.1, seed=13, "
                      "num_threads=1)"),
           none_arguments=(19, 6),
           stored_weights=[topic_word()]),
    # GSDMM takes num_threads but refuses any value other than 1, so it has no thread axis.
    Recipe("GSDMM", scale=Scale(256, 16384), args=(8,),
           fit=lambda m, s: m.fit(short_docs(), iters=10 * s, progress=False),
           transform=lambda m, s: m.transform(tiled(short_docs()[:10], s)),
           inputs=lambda: dict(docs=short_docs()),
           before_fit=["max_topics", "num_topics", "seed", "settings"],
           signature="(num_topics, *, alpha=0.1, beta=0.1, seed=13, num_threads=1)",
           none_arguments=(12, 4),
           stored_weights=[topic_word(), doc_topic()]),
    Recipe("BTM", scale=Scale(256, 32768), args=(3,), kwargs=dict(window=4), threads="init",
           fit=lambda m, s: m.fit(short_docs(), iters=20 * s, progress=False),
           transform=lambda m, s: m.transform(tiled(short_docs()[:10], s)),
           inputs=lambda: dict(docs=short_docs()),
           before_fit=["model_family", "num_topics", "seed", "settings"],
           signature=("(num_topics, *, alpha=None, beta=0.01, iters=1000, window=15, background=False, seed=13, "
                      "num_threads=1)"),
           none_arguments=(10, 6),
           stored_weights=[(row_offset("topic_word"), "topic_word holds {value}")]),
    Recipe("CSATM", scale=Scale(512), args=(3,),
           fit=lambda m, s: m.fit(_tm()["docs"], _tm()["parents"], iters=20 * s),
           inputs=lambda: dict(docs=_tm()["docs"], parents=_tm()["parents"]),
           before_fit=["num_topics", "seed", "settings"],
           signature=('(num_topics, *, alpha=0.1, beta=0.01, lambda_=0.1, weight_seq="arithmetic", weight_c=1.0, '
                      "weight_d=0.5, weight_g=1.0, seed=13)"),
           none_arguments=(12, 4),
           stored_weights=[]),  # none checked: its fits store exponentials of learned weights
    # ThreadTM's iteration count is a constructor setting, so scale grows the corpus.
    Recipe("ThreadTM", scale=Scale(16, 4096), args=(3,), kwargs=dict(em_iters=18), experimental=True,
           fit=lambda m, s: m.fit(tiled(_tm()["docs"], s), shifted_parents(_tm()["parents"], s),
                                  tiled(_tm()["groups"], s)),
           transform=lambda m, s: m.transform(tiled(_tm()["docs"][:10], s), shifted_parents(_tm()["parents"][:10], s),
                                              tiled(_tm()["groups"][:10], s)),
           inputs=_tm,
           before_fit=["blend_alpha", "blend_alpha_se", "blend_anchor", "blend_anchor_se", "blend_beta",
                       "blend_beta_se", "bound_history", "coupling", "kappa", "num_topics", "p0", "seed", "settings",
                       "sigma2"],
           signature='(num_topics, *, em_iters=150, seed=13, coupling="parent", blend_alpha=None, blend_beta=None)',
           none_arguments=(24, 16),
           stored_weights=[]),  # none checked: its fits leave slots they do not compute non-finite
    Recipe("FactorialLDA", scale=Scale(512), args=([3, 2],), kwargs=dict(weight_burnin=2),
           fit=lambda m, s: m.fit(docs(12, length=40), iters=10 * s, samples=4, eval_every=5),
           inputs=lambda: dict(docs=docs(12, length=40)),
           before_fit=["factor_sizes", "num_topics", "num_tuples", "seed", "settings"],
           signature=("(factor_sizes, *, sigma_alpha=1.0, sigma_alpha_bias=1.0, sigma_omega=0.5, "
                      "sigma_omega_bias=10.0, delta0=0.1, delta1=0.1, alpha_bias_init=-5.0, omega_bias_init=-5.0, "
                      "step_alpha_doc=1e-2, step_alpha_corpus=None, step_alpha_bias=None, step_omega=1e-3, "
                      "step_omega_bias=None, step_beta=1e-3, block_freq=1, weight_burnin=100, word_priors=True, "
                      "sparsity=True, symmetric_word_prior=False, seed=13)"),
           none_arguments=(25, 8),
           stored_weights=[]),  # none checked: its fits store exponentials of learned weights
    Recipe("PolylingualLDA", scale=Scale(1024, 4096), args=(2,),
           reads={"topic_word": lambda m: [m.topic_word(lang) for lang in m.languages],
                  "vocabulary": lambda m: [m.vocabulary(lang) for lang in m.languages],
                  "top_words": lambda m: [m.top_words(lang=lang, weights=True) for lang in m.languages]},
           fit=lambda m, s: m.fit(_poly()["data"], iters=20 * s, progress=False),
           transform=lambda m, s: m.transform({k: tiled(v[:6], s) for k, v in _poly()["data"].items()}, sweeps=20),
           inputs=_poly,
           before_fit=["model_family", "num_topics", "seed", "settings"],
           signature=("(num_topics, *, alpha=None, beta=0.01, iters=1000, optimize_alpha=True, optimize_interval=10, "
                      "optimize_burn_in=200, seed=13)"),
           none_arguments=(11, 9),
           stored_weights=[doc_topic()]),
    Recipe("DiscLDA", scale=Scale(512, 2048), args=(2, 1), kwargs=dict(infer_sweeps=10),
           fit=lambda m, s: m.fit(_cov()["docs"][:40], _cov()["labels"][:40], iters=20 * s, progress=False),
           transform=lambda m, s: m.transform(tiled(_cov()["docs"][40:50], s)),
           inputs=lambda: dict(docs=_cov()["docs"][:40], y=_cov()["labels"][:40]),
           before_fit=["converged", "early_stopped", "fit_history", "model_family", "seed", "settings"],
           signature=("(k_class, k_shared, *, alpha=None, beta=0.01, iters=1000, infer_sweeps=100, class_prior=None, "
                      "seed=13)"),
           none_arguments=(10, 6),
           stored_weights=[topic_word(nonnegative=True), doc_topic(nonnegative=True)]),
    Recipe("Scholar", scale=Scale(512, 8192),
           args=(3,), kwargs=dict(hidden_size=8, batch_size=16, lr=0.01, interactions=True,
                                  covariate_names=["g1", "ramp"]),
           fit=lambda m, s: m.fit(_scholar()["docs"], covariates=_scholar()["covariates"], labels=_scholar()["labels"],
                                  content=_scholar()["content"], iters=4 * s, progress=False),
           transform=lambda m, s: m.transform(tiled(_scholar()["docs"][:10], s), tiled(_scholar()["covariates"][:10], s),
                                              tiled(_scholar()["content"][:10], s)),
           inputs=_scholar,
           before_fit=["model_family", "num_topics", "seed", "settings"],
           signature=("(num_topics, *, covariates=None, covariate_names=None, content=None, content_names=None, "
                      "interactions=False, alpha=1.0, hidden_size=100, dropout=0.2, batch_size=200, lr=0.002, "
                      "l2_prior_reg=0.0, l1_content_reg=0.0, convergence_tol=0.0, seed=13)"),
           none_arguments=(14, 18),
           stored_weights=[NETWORK, NEURAL_DOC_TOPIC]),
    # RTM and TensorLDA converge within a few iterations: scale grows the corpus.
    Recipe("RTM", scale=Scale(32), saves_unfitted=True, args=(3,),
           fit=lambda m, s: m.fit(tiled(_rtm()["docs"], s), tiled_pairs(_rtm()["links"], len(_rtm()["docs"]), s),
                                  iters=5, progress=False),
           inputs=_rtm,
           before_fit=["link", "num_topics", "seed", "settings"],
           signature=('(num_topics, *, link=None, inference="variational", alpha=None, beta=0.1, rho=None, '
                      "negative_ratio=1.0, ridge=1.0, seed=13)"),
           none_arguments=(14, 7),
           stored_weights=[topic_word(), doc_topic()]),
    Recipe("SeededLDA", scale=Scale(256, 4096), args=(SEEDED,), kwargs=dict(residual=1), threads="init",
           fit=lambda m, s: m.fit(docs(), iters=30 * s, progress=False),
           transform=lambda m, s: m.transform(tiled(docs()[:10], s), iters=20),
           inputs=lambda: dict(docs=docs(), seed_words=SEEDED),
           before_fit=["num_topics", "seed", "settings", "theta_draws"],
           signature=('(seed_words, *, residual=0, alpha=0.5, beta=0.1, weight=0.01, seed=13, seed_prior="frequency", '
                      'sampler="sparse", seed_match="fixed", case_insensitive=False, num_threads=1)'),
           none_arguments=(23, 7),
           stored_weights=[topic_word(), doc_topic()]),
    Recipe("KeyATM", scale=Scale(64, 4096), args=(KEYWORDS,), kwargs=dict(num_topics=4), threads="init",
           fit=lambda m, s: m.fit(_cov()["docs"], iters=20 * s, covariates=_cov()["covariates"], burn_in=10,
                                  optimize_interval=10, progress=False),
           transform=lambda m, s: m.transform(tiled(_cov()["docs"][:10], s), iters=20),
           inputs=lambda: dict(docs=_cov()["docs"], covariates=_cov()["covariates"], keywords=KEYWORDS),
           before_fit=["feature_names", "num_topics", "seed", "settings", "theta_draws", "time_labels", "time_state"],
           signature=("(keywords, *, num_topics=None, alpha=None, beta=0.01, beta_keyword=0.1, gamma1=1.0, gamma2=1.0, "
                      'seed=13, estimate_alpha=True, sampler="sparse", num_threads=1)'),
           none_arguments=(31, 14),
           stored_weights=[(row_offset("topic_word"), "topic_word holds a negative or non-finite value")]),
    # The embedding-cluster models run a fixed amount of work per document: scale grows the corpus.
    Recipe("Top2Vec", scale=Scale(4, 65536, fit_cap=16, transform_cap=4), kwargs=dict(min_cluster_size=5),
           fit=lambda m, s: m.fit(_ec(s)["docs"], _ec(s)["doc_embeddings"], word_embeddings=_ec(s)["word_embeddings"],
                                  vocabulary=_ec(s)["vocabulary"]),
           transform=lambda m, s: m.transform(tiled(_ec()["docs"][:10], s), tiled(_ec()["doc_embeddings"][:10], s)),
           inputs=_ec,
           before_fit=["converged", "early_stopped", "fit_history", "seed", "settings"],
           signature=('(*, n_components=5, min_cluster_size=15, min_samples=None, reducer="umap", n_neighbors=15, '
                      'clusterer="hdbscan", num_clusters=None, resolution=1.0, knn_neighbors=15, diagnostics=True, '
                      "min_dist=0.0, spread=1.0, n_epochs=0, negative_sample_rate=5, repulsion_strength=1.0, "
                      'metric="cosine", seed=13)'),
           none_arguments=(24, 11),
           stored_weights=[topic_word("Top2Vec topic-word weights"),
                           doc_topic("Top2Vec document-topic matrix", nonnegative=True),
                           stored_row("topic_vectors", "Top2Vec topic vectors")]),
    Recipe("BERTopic", scale=Scale(2, 2048, fit_cap=16), kwargs=dict(min_cluster_size=5),
           fit=lambda m, s: m.fit(_ec(s)["docs"], _ec(s)["doc_embeddings"]),
           transform=lambda m, s: m.transform(tiled(_ec()["docs"][:10], s), tiled(_ec()["doc_embeddings"][:10], s)),
           inputs=_ec,
           before_fit=["converged", "early_stopped", "fit_history", "seed", "settings"],
           signature=("(*, n_components=5, min_cluster_size=15, min_samples=None, nr_topics=None, window=4, stride=1, "
                      'reducer="umap", n_neighbors=15, bm25=False, reduce_frequent=False, weighting="c-tf-idf", '
                      'min_similarity=0.0, clusterer="hdbscan", num_clusters=None, resolution=1.0, knn_neighbors=15, '
                      "diagnostics=True, min_dist=0.0, spread=1.0, n_epochs=0, negative_sample_rate=5, "
                      'repulsion_strength=1.0, metric="cosine", seed=13)'),
           none_arguments=(25, 9),
           stored_weights=[topic_word("BERTopic topic-word weights", nonnegative=True),
                           doc_topic("BERTopic document-topic matrix", nonnegative=True)]),
    Recipe("SemanticSignalSeparation", scale=Scale(256), args=(3,), kwargs=dict(iters=50),
           fit=lambda m, s: m.fit(_s3(s)["docs"], _s3(s)["doc_embeddings"], _s3(s)["vocab_embeddings"]),
           inputs=_s3,
           before_fit=["num_topics", "settings"],
           signature='(num_topics, *, feature_importance="combined", iters=200, convergence_tol=1e-4, seed=13)',
           none_arguments=(9, 3),
           stored_weights=[topic_word("S3 topic-word matrix", nonnegative=True),
                           doc_topic("S3 document-topic matrix", nonnegative=True),
                           stored_row("components", "S3 components"),
                           stored_row("axial_components", "S3 axial components"),
                           stored_row("source_scores", "S3 source scores")]),
    Recipe("ETM", scale=Scale(512, 8192), unsaved={"fit_history": []}, args=(3,),
           fit=lambda m, s: m.fit(_etm()["docs"], _etm()["word_embeddings"], _etm()["vocabulary"], iters=4 * s,
                                  convergence_tol=0.0, progress=False),
           transform=lambda m, s: m.transform(tiled(_etm()["docs"][:10], s)),
           inputs=_etm,
           before_fit=["inference", "num_topics", "seed", "settings"],
           signature=('(num_topics, *, inference="em", convergence_tol=1e-4, sigma_shrink=0.0, prior_variance=1e6, '
                      "max_inner=25, hidden_size=800, batch_size=1000, lr=0.005, wdecay=1.2e-6, seed=13, "
                      'prior="laplace", contrastive=False, contrastive_weight=0.5, contrastive_temp=0.5, '
                      "em_tol=None)"),
           none_arguments=(18, 8),
           stored_weights=[topic_word("em topic_word"), stored_row("topic_embeddings", "em topic_embeddings")]),
    Recipe("IdealPointTM", scale=Scale(4), saves_unfitted=True, args=(3,), experimental=True,
           fit=lambda m, s: m.fit(_ip()["docs"], group=_ip()["group"], iters=4 * s, convergence_tol=0.0),
           inputs=_ip,
           before_fit=["num_dims", "num_topics", "representation", "seed", "settings"],
           signature=("(num_topics, *, num_dims=1, convergence_tol=1e-4, sigma_shrink=0.0, prior_variance=1e6, "
                      "w_prior_variance=10.0, x_prior_variance=1.0, max_inner=15, min_count=1, seed=13)"),
           none_arguments=(17, 8),
           stored_weights=[topic_word(), stored_row("loadings"), stored_row("author_positions")]),
    Recipe("IdealPointSentenceTM", scale=Scale(1024), saves_unfitted=True, args=(3,), experimental=True,
           fit=lambda m, s: m.fit(_sentence()["embeddings"], group=_sentence()["group"], iters=10 * s,
                                  convergence_tol=0.0),
           inputs=_sentence,
           before_fit=["num_dims", "num_topics", "seed", "settings"],
           signature="(num_topics, *, num_dims=1, convergence_tol=1e-4, x_prior_variance=1.0, seed=13)",
           none_arguments=(4, 4),
           stored_weights=[stored_row("topic_centroids"), stored_row("author_positions"), doc_topic()]),
    Recipe("TBIP", scale=Scale(512), saves_unfitted=True, args=(3,), kwargs=dict(batch_size=8),
           fit=lambda m, s: m.fit(tbip_fixture()[0], group=tbip_fixture()[1], iters=15 * s, progress=False),
           inputs=lambda: dict(docs=tbip_fixture()[0], group=tbip_fixture()[1]),
           before_fit=["num_topics", "seed", "settings"],
           signature=("(num_topics, *, a_gamma=0.3, b_gamma=0.3, iters=7000, batch_size=512, learning_rate=0.05, "
                      "min_count=1, seed=13)"),
           none_arguments=(11, 7),
           stored_weights=[stored_row("ideal_points", "mu_x")]),
    Recipe("TensorLDA", scale=Scale(256, 4096), args=(3,), kwargs=dict(theta=3.0), experimental=True,
           fit=lambda m, s: m.fit(tiled(docs(), s), iters=9, progress=False),
           transform=lambda m, s: m.transform(tiled(docs()[:10], s)),
           inputs=lambda: dict(docs=docs()),
           before_fit=["model_family", "num_topics", "seed", "settings"],
           signature=("(num_topics, *, alpha_0=1.0, n_iter_train=100, n_iter_test=30, learning_rate=0.01, "
                      "batch_size=10, smoothing=0.01, theta=1.0, n_eigenvec=None, pca_batch_size=128, seed=13)"),
           none_arguments=(13, 7),
           stored_weights=[topic_word(), doc_topic()]),
    Recipe("KeyNMF", scale=Scale(512), saves_unfitted=True, args=(3,), kwargs=dict(top_n=8),
           fit=lambda m, s: m.fit(_keynmf()["docs"], _keynmf()["doc_embeddings"],
                                  word_embeddings=_keynmf()["word_embeddings"], vocabulary=_keynmf()["vocabulary"],
                                  iters=20 * s, convergence_tol=0.0),
           inputs=_keynmf,
           before_fit=["num_topics", "seed", "settings"],
           signature='(num_topics, *, top_n=25, metric="cosine", seed=13)',
           none_arguments=(7, 5),
           stored_weights=[topic_word(), doc_topic()]),
    Recipe("Wordfish", scale=Scale(1024), saves_unfitted=True,
           fit=lambda m, s: m.fit(wordfish_fixture()[0], iters=5 * s, convergence_tol=0.0, progress=False),
           inputs=lambda: dict(docs=wordfish_fixture()[0], control=wordfish_fixture()[1]),
           before_fit=["seed", "settings"],
           signature="(*, beta_prior_sd=3.0, theta_prior_sd=1.0, min_count=1, convergence_tol=1e-6, seed=13)",
           none_arguments=(6, 6),
           stored_weights=[stored_row("author_positions", "theta"), stored_row("word_intercept", "psi"),
                           stored_row("word_discrimination", "beta")]),
    # Wordshoal stops once an iteration lowers the posterior, so scale grows the domains.
    Recipe("Wordshoal", scale=Scale(64), saves_unfitted=True,
           fit=lambda m, s: m.fit(_shoal(s)["docs"], speakers=_shoal(s)["speakers"], domains=_shoal(s)["domains"]),
           inputs=_shoal,
           before_fit=["seed", "settings"],
           signature=("(*, theta_prior_sd=1.0, loading_prior_sd=0.5, intercept_prior_sd=0.5, tau_prior=1.0, "
                      "min_count=1, convergence_tol=1e-3, seed=13)"),
           none_arguments=(7, 4),
           stored_weights=[stored_row("author_positions", "theta"),
                           (row_offset("author_precision"), "tau holds {value} at entry"),
                           (row_offset("position_se"), "position_se holds {value} at entry")]),
    Recipe("PartyEmbeddings", scale=Scale(256), saves_unfitted=True,
           kwargs=dict(vector_size=8, window=2, min_count=1, sample=0.0),
           fit=lambda m, s: m.fit(party_fixture()[0], group=party_fixture()[1], iters=2 * s),
           inputs=lambda: dict(docs=party_fixture()[0], group=party_fixture()[1]),
           before_fit=["seed", "settings"],
           signature=("(num_dims=2, *, vector_size=200, window=20, min_count=5, negative=5, sample=1e-4, "
                      "learning_rate=0.025, seed=13)"),
           none_arguments=(10, 2),
           stored_weights=[]),  # none checked: its fits store exponentials of learned weights
    Recipe("ProdLDA", scale=Scale(512, 16384), args=(3,), kwargs=dict(hidden_size=8, batch_size=16, lr=0.01),
           fit=lambda m, s: m.fit(docs(40), iters=5 * s, progress=False),
           transform=lambda m, s: m.transform(tiled(docs(40)[:10], s)),
           inputs=lambda: dict(docs=docs(40)),
           before_fit=["contrastive", "num_topics", "prior", "seed", "settings"],
           signature=("(num_topics, *, alpha=1.0, hidden_size=100, dropout=0.2, batch_size=200, lr=0.002, "
                      'convergence_tol=0.0, seed=13, prior="laplace", contrastive=False, contrastive_weight=0.5, '
                      "contrastive_temp=0.5, em_tol=None)"),
           none_arguments=(15, 6),
           stored_weights=[NETWORK, NEURAL_DOC_TOPIC]),
    Recipe("InfoCTM", scale=Scale(512, 16384), args=(3,), kwargs=dict(hidden_size=8),
           reads={name: (lambda name: lambda m: [getattr(m, name)(lang=lang) for lang in "ab"])(name)
                  for name in ("doc_topic", "topic_word", "vocabulary")}
           | {"top_words": lambda m: [m.top_words(lang=lang, weights=True) for lang in "ab"]},
           fit=lambda m, s: m.fit(_info()["docs_a"], _info()["docs_b"], dictionary=_info()["dictionary"], iters=3 * s,
                                  batch_size=8, progress=False),
           transform=lambda m, s: m.transform(tiled(_info()["docs_b"][:10], s), lang="b"),
           inputs=_info,
           before_fit=["converged", "early_stopped", "fit_history", "num_topics", "seed", "settings"],
           signature=("(num_topics, *, mi_weight=30.0, mi_temperature=0.2, pos_threshold=0.4, hidden_size=100, "
                      "dropout=0.0, lr=0.002, convergence_tol=0.0, seed=13, languages=None)"),
           none_arguments=(16, 5),
           stored_weights=[NETWORK]),
    Recipe("FASTopic", scale=Scale(256, 65536, transform_cap=4), args=(3,), kwargs=dict(sinkhorn_iters=100),
           fit=lambda m, s: m.fit(_fastopic()["docs"], _fastopic()["doc_embeddings"], iters=6 * s,
                                  convergence_tol=0.0, progress=False),
           transform=lambda m, s: m.transform(None, tiled(_fastopic()["doc_embeddings"][:10], s)),
           inputs=_fastopic,
           before_fit=["num_topics", "seed", "settings"],
           signature=("(num_topics, *, lr=0.002, dt_alpha=3.0, tw_alpha=2.0, theta_temp=1.0, convergence_tol=1e-6, "
                      "sinkhorn_iters=5000, sinkhorn_tol=5e-3, seed=13, em_tol=None)"),
           none_arguments=(12, 8),
           stored_weights=[topic_word(), doc_topic(), stored_row("topic_embeddings")]),
    Recipe("PA", scale=Scale(128, 4096), unsaved={"theta_draws": None}, args=(2, 4), threads="init",
           fit=lambda m, s: m.fit(docs(), iters=20 * s, progress=False),
           transform=lambda m, s: m.transform(tiled(docs()[:10], s), iters=20),
           inputs=lambda: dict(docs=docs()),
           before_fit=["num_sub", "num_super", "num_topics", "seed", "settings", "theta_draws"],
           signature="(num_super, num_sub, *, alpha=0.1, beta=0.01, seed=13, num_threads=1)",
           none_arguments=(17, 6),
           stored_weights=[topic_word(), doc_topic()]),
    Recipe("HLDA", scale=Scale(256), kwargs=dict(gamma=0.5), threads="fit",
           reads={"top_words": lambda m: [m.top_words(node, weights=True) for node in range(m.num_nodes)]},
           fit=lambda m, s, **kw: m.fit(docs(30), iters=10 * s, progress=False, **kw),
           inputs=lambda: dict(docs=docs(30)),
           before_fit=["seed", "settings"],
           signature=('(*, depth=3, gamma=1.0, beta=0.01, alpha=None, level_prior="dirichlet", gem_mean=0.5, '
                      "gem_scale=100.0, seed=13, eta=None)"),
           none_arguments=(11, 3),
           stored_weights=[topic_word()]),
    Recipe("NMF", scale=Scale(256), args=(3,), threads="fit",
           fit=lambda m, s, **kw: m.fit(planted_docs(60, seed=1, noise=0.05), iters=30 * s, convergence_tol=0.0, **kw),
           inputs=lambda: dict(docs=planted_docs(60, seed=1, noise=0.05)),
           before_fit=["num_topics", "seed", "settings"],
           signature=('(num_topics, *, beta_loss="frobenius", init="nndsvd", weighting="tfidf", convergence_tol=1e-4, '
                      "seed=13)"),
           none_arguments=(9, 5),
           stored_weights=[topic_word(), doc_topic()]),
    Recipe("GuidedNMF", scale=Scale(128), args=(3, SEEDED), threads="fit",
           fit=lambda m, s, **kw: m.fit(planted_docs(60, seed=1, noise=0.05), iters=30 * s, convergence_tol=0.0, **kw),
           inputs=lambda: dict(docs=planted_docs(60, seed=1, noise=0.05), seed_words=SEEDED),
           before_fit=["guidance", "num_topics", "seed", "seed_group_names", "settings"],
           signature=('(num_topics, seed_words, *, guidance=3.0, lam=None, seed_weight=1.0, init="random", '
                      'weighting="tfidf", convergence_tol=0.0, seed_match="fixed", case_insensitive=False, '
                      "init_a=None, init_s=None, init_b=None, seed=13)"),
           none_arguments=(12, 9),
           stored_weights=[topic_word(), doc_topic()]),
    Recipe("CorEx", scale=Scale(512, 8192), args=(3,), threads="fit",
           fit=lambda m, s, **kw: m.fit(planted_factor_docs(num_docs=100, per_group=5, seed=1)[0], iters=20 * s,
                                        convergence_tol=0.0, **kw),
           transform=lambda m, s: m.transform(tiled(planted_factor_docs(num_docs=100, per_group=5, seed=1)[0][:10], s)),
           inputs=lambda: dict(docs=planted_factor_docs(num_docs=100, per_group=5, seed=1)[0]),
           before_fit=["num_topics", "seed", "settings"],
           signature=('(num_topics=2, *, anchor_words=None, anchor_strength=1.0, count="binarize", '
                      'convergence_tol=1e-5, seed_match="fixed", case_insensitive=False, seed=13)'),
           none_arguments=(11, 6),
           stored_weights=[stored_row("mis"), (row_offset("doc_topic"), "the CorEx fit is inconsistent: doc_topic holds {value}")]),
    Recipe("AuthorTopic", scale=Scale(256), args=(3,),
           fit=lambda m, s: m.fit(_author()["docs"], _author()["authors"], iters=20 * s, progress=False),
           inputs=_author,
           before_fit=["num_topics", "seed", "settings"],
           signature="(num_topics, *, alpha=None, beta=0.01, seed=13)",
           none_arguments=(8, 4),
           stored_weights=[topic_word(), doc_topic()]),
    Recipe("GaussianLDA", scale=Scale(256, 2048), args=(3,),
           fit=lambda m, s: m.fit(_gaussian()["docs"], _gaussian()["word_embeddings"], _gaussian()["vocabulary"],
                                  iters=3 * s, progress=False),
           transform=lambda m, s: m.transform(tiled(_gaussian()["docs"][:10], s), iters=10),
           inputs=_gaussian,
           before_fit=["effective_alpha", "num_topics", "seed", "settings"],
           signature='(num_topics, *, alpha=None, kappa=0.1, nu=None, psi_scale=3.0, init="kmeans", seed=13)',
           none_arguments=(9, 7),
           stored_weights=[topic_word(), doc_topic(), stored_row("topic_means")]),
    Recipe("MGLDA", scale=Scale(128), args=(2, 3),
           fit=lambda m, s: m.fit(sentence_docs(), iters=15 * s, progress=False),
           inputs=lambda: dict(docs=sentence_docs()),
           before_fit=["num_global_topics", "num_local_topics", "num_topics", "seed", "settings"],
           signature=("(num_global_topics, num_local_topics, *, window=3, alpha_global=0.1, alpha_local=0.1, "
                      "alpha_mix_global=0.1, alpha_mix_local=0.1, beta_global=0.01, beta_local=0.01, gamma=0.1, "
                      "seed=13)"),
           none_arguments=(14, 3),
           stored_weights=[doc_topic()]),
    Recipe("TopicsOverTime", scale=Scale(128), args=(3,),
           fit=lambda m, s: m.fit(_cov()["docs"], _cov()["stamps"], iters=20 * s, progress=False),
           inputs=lambda: dict(docs=_cov()["docs"], times=_cov()["stamps"]),
           before_fit=["num_topics", "seed", "settings"],
           signature="(num_topics, *, alpha=None, beta=0.1, seed=13)",
           none_arguments=(7, 6),
           stored_weights=[topic_word(), doc_topic()]),
    Recipe("TopicalNGrams", scale=Scale(256), saves_unfitted=True, unsaved={"fit_history": []}, args=(2,),
           fit=lambda m, s: m.fit(docs(40), iters=15 * s, progress=False),
           inputs=lambda: dict(docs=docs(40)),
           before_fit=["num_topics", "seed", "settings"],
           signature=("(num_topics, *, alpha_sum=50.0, beta=0.01, gamma=0.01, delta1=1.0, delta2=1.0, min_count=1, "
                      "seed=13)"),
           none_arguments=(13, 5),
           stored_weights=[topic_word(), doc_topic()]),
    # LSA is one decomposition: scale grows the corpus.
    Recipe("LSA", scale=Scale(64, fit_cap=16), args=(3,), threads="fit",
           fit=lambda m, s, **kw: m.fit(tiled(planted_docs(50, topics=4, seed=4, noise=0.3), s), **kw),
           inputs=lambda: dict(docs=planted_docs(50, topics=4, seed=4, noise=0.3)),
           before_fit=["num_topics", "seed", "settings"],
           signature='(num_topics, *, weighting="tfidf", seed=13)',
           none_arguments=(6, 3),
           stored_weights=[topic_word(), doc_topic()]),
    Recipe("CombinedTM", scale=Scale(512, 16384), args=(3,), kwargs=dict(hidden_size=8, batch_size=16, lr=0.01),
           fit=lambda m, s: m.fit(_embed()["docs"], _embed()["doc_embeddings"], iters=5 * s),
           transform=lambda m, s: m.transform(tiled(_embed()["docs"][:10], s), tiled(_embed()["doc_embeddings"][:10], s)),
           inputs=_embed,
           before_fit=["contrastive", "num_topics", "prior", "seed", "settings"],
           signature=("(num_topics, *, alpha=1.0, hidden_size=100, dropout=0.2, batch_size=200, lr=0.002, "
                      'convergence_tol=0.0, seed=13, prior="laplace", contrastive=False, contrastive_weight=0.5, '
                      "contrastive_temp=0.5)"),
           none_arguments=(15, 5),
           stored_weights=[NETWORK, NEURAL_DOC_TOPIC]),
    Recipe("ZeroShotTM", scale=Scale(512, 16384), args=(3,), kwargs=dict(hidden_size=8, batch_size=16, lr=0.01),
           fit=lambda m, s: m.fit(_embed()["docs"], _embed()["doc_embeddings"], iters=5 * s),
           transform=lambda m, s: m.transform(tiled(_embed()["docs"][:10], s), tiled(_embed()["doc_embeddings"][:10], s)),
           inputs=_embed,
           before_fit=["contrastive", "num_topics", "prior", "seed", "settings"],
           signature=("(num_topics, *, alpha=1.0, hidden_size=100, dropout=0.2, batch_size=200, lr=0.002, "
                      'convergence_tol=0.0, seed=13, prior="laplace", contrastive=False, contrastive_weight=0.5, '
                      "contrastive_temp=0.5)"),
           none_arguments=(15, 5),
           stored_weights=[NETWORK, NEURAL_DOC_TOPIC]),
    Recipe("DETM", scale=Scale(512), unsaved={"fit_history": []}, args=(3,),
           kwargs=dict(hidden_size=12, eta_hidden_size=6, eta_nlayers=2, batch_size=16),
           fit=lambda m, s: m.fit(_detm()["docs"], _detm()["word_embeddings"], _detm()["vocabulary"],
                                  times=_detm()["times"], iters=3 * s, convergence_tol=0.0, progress=False),
           inputs=_detm,
           before_fit=["num_topics", "seed", "settings"],
           signature=("(num_topics, *, delta=0.005, hidden_size=800, eta_hidden_size=200, eta_nlayers=3, "
                      "batch_size=1000, lr=0.005, wdecay=1.2e-6, grad_clip=None, convergence_tol=0.0, seed=13)"),
           none_arguments=(16, 8),
           stored_weights=[doc_topic(), stored_row("alpha")]),
]

BY_NAME = {r.name: r for r in RECIPES}
SCALES = {r.name: r.scale for r in RECIPES}
# The classes whose save writes an unfitted object too (its load gives an unfitted object back).
SAVES_UNFITTED = frozenset(r.name for r in RECIPES if r.saves_unfitted)


def with_gate(call):
    """`call()` with the experimental gate open, the gate restored afterwards."""
    before = merova.experimental_is_enabled()
    merova.enable_experimental(True)
    try:
        return call()
    finally:
        merova.enable_experimental(before)


def registered_model_classes():
    """The model classes the module registers, in registration order: every class but Corpus."""
    return [n for n in _merova.__all__ if isinstance(getattr(_merova, n), type) and n != "Corpus"]




class _Captured:
    """Stands in for a model in a recipe's fit or transform and records the one call made."""

    def __getattr__(self, name):
        def record(*args, **kwargs):
            self.call = (name, args, kwargs)
        return record


def captured(run, scale):
    """The (method name, args, kwargs) that `run(stand_in, scale)` calls on its model: a
    recipe's call with its inputs built, not run."""
    stand_in = _Captured()
    run(stand_in, scale)
    return stand_in.call


def fit_keywords(recipe):
    """The keyword names of the class's fit, read from its text signature."""
    head = (recipe.cls.fit.__doc__ or "").split("\n", 1)[0]
    return set(re.findall(r"\b(\w+)=", head))


def _takes_progress(method):
    """Whether a bound method's signature has a `progress` keyword."""
    signatures = getattr(getattr(method, "__func__", method), "__nb_signature__", None) or ()
    return any(re.search(r"\bprogress\b", text) for text, *_ in signatures)


class _ProgressTrue:
    """`obj` seen through its methods with progress=True: every call that passes progress=False,
    or leaves out a `progress` its signature has, asks for the host package's reporter."""

    def __init__(self, obj):
        self._obj = obj

    def __getattr__(self, name):
        attr = getattr(self._obj, name)
        if not callable(attr) or name.startswith("_"):
            return attr

        def call(*args, **kwargs):
            if kwargs.get("progress") is False or ("progress" not in kwargs and _takes_progress(attr)):
                kwargs["progress"] = True
            got = attr(*args, **kwargs)
            return self if got is self._obj else got

        return call


def progress_labels(recipe):
    """Every progress=True factory call that the recipe's fit and transform make, in order, as
    (phase, positional arguments, sorted keyword items): merova.progress is replaced by a
    recorder whose reporter keeps quiet, so the fit itself runs as with progress=False."""
    labels, phase = [], ["fit"]
    real = merova.progress

    def factory(*args, **kwargs):
        labels.append((phase[0], args, sorted(kwargs.items())))
        return lambda *a, **k: None

    merova.progress = factory
    try:
        obj = recipe.make(seed=1)
        outcome(lambda: recipe.fit(_ProgressTrue(obj), 1))
        if recipe.transform is not None:
            phase[0] = "transform"
            outcome(lambda: recipe.transform(_ProgressTrue(obj)))
    finally:
        merova.progress = real
    return labels


# ---- reading a whole object ----------------------------------------------------------------

def canonical(value):
    """Bytes that are equal exactly when two values are equal bit for bit: arrays by dtype, shape
    and data; floats by repr (so NaN equals NaN and -0.0 differs from 0.0); containers by type
    and items in order; a Corpus by its properties and documents. Other types raise TypeError."""
    out = []
    _encode(value, out)
    return b"".join(out)


def _encode(v, out):
    if isinstance(v, np.ndarray):
        if v.dtype.hasobject:
            raise TypeError(f"cannot fingerprint an object array: {v!r:.80}")
        out.append(f"A{v.dtype.str}{v.shape}:".encode())
        out.append(np.ascontiguousarray(v).tobytes())
    elif v is None or isinstance(v, (bool, np.bool_)):
        out.append(f"{v!r};".encode() if v is None else (b"T;" if v else b"F;"))
    elif isinstance(v, (int, np.integer)):
        out.append(f"i{int(v)};".encode())
    elif isinstance(v, (float, np.floating)):
        out.append(f"f{float(v)!r};".encode())
    elif isinstance(v, str):
        b = v.encode("utf-8", "surrogatepass")
        out.append(b"s%d:" % len(b) + b)
    elif isinstance(v, bytes):
        out.append(b"b%d:" % len(v) + v)
    elif isinstance(v, (list, tuple)):
        out.append(b"%s%d[" % (b"L" if isinstance(v, list) else b"U", len(v)))
        for x in v:
            _encode(x, out)
        out.append(b"]")
    elif isinstance(v, dict):
        out.append(b"D%d{" % len(v))
        for k, x in v.items():
            _encode(k, out)
            _encode(x, out)
        out.append(b"}")
    elif isinstance(v, _merova.Corpus):
        out.append(b"Corpus{")
        _encode({name: getattr(v, name) for name in public_properties(_merova.Corpus) if name != "metadata"}, out)
        _encode(v.documents(), out)
        out.append(b"}")
    else:
        raise TypeError(f"cannot fingerprint a {type(v).__name__}")


def public_properties(cls):
    """The names of the class's public properties, sorted."""
    return sorted(name for name, attr in vars(cls).items() if isinstance(attr, property) and not name.startswith("_"))


def outcome(read):
    """What `read()` answers: its value, or ("raised", exception type, message) when it raises."""
    try:
        return read()
    except Exception as e:  # an exception is part of the surface: the same one must come back
        return ("raised", type(e).__name__, str(e))


def surface(recipe, obj):
    """Every public property of `obj` and every read of its recipe (top words, per-language or
    per-slice read-outs), each as the `outcome` of reading it: {name: value}."""
    out = {name: outcome(lambda: getattr(obj, name)) for name in public_properties(recipe.cls)}
    out.update({f"{name}()": outcome(lambda: read(obj)) for name, read in recipe.reads.items()})
    return out
