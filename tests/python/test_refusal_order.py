"""A call with two bad arguments is refused for the one its method checks first: arguments
convert in a fixed order, and the checks that need the documents (author sets, aligned tuples,
parents, embedding rows) come before `progress` is resolved, so a bad reporter never hides a bad
input, and an unfitted model says so before its documents are read."""

import struct

import numpy as np
import pytest

import merova

DOCS = [["apple", "pear", "plum"], ["pear", "fig", "apple"], ["plum", "fig", "kiwi"]]


@pytest.fixture(scope="module")
def polylingual():
    model = merova.PolylingualLDA(2, iters=5)
    model.fit({"en": DOCS, "de": DOCS}, progress=False)
    return model


# (call, error, start of the message): each call holds two faults, the message names the first.
CASES = {
    # Checks between the conversions of the topic-model fits and transforms: each is refused
    # before what converts after it.
    "CTM.fit em_tol before data": (
        lambda m: merova.CTM(2).fit(5, em_tol="x"), TypeError, "argument 'em_tol'"),
    "CTM.fit data before inference": (
        lambda m: merova.CTM(2).fit(5, inference="zz"), ValueError, "fit() expects a Corpus"),
    "CTM.fit inference before beta_init": (
        lambda m: merova.CTM(2).fit(DOCS, inference="svi", tau=float("nan"), beta_init=5), ValueError,
        "tau must be finite"),
    "CTM.fit beta_init before progress": (
        lambda m: merova.CTM(2).fit(DOCS, beta_init=[[1.0]], progress=3), ValueError, "beta_init must have shape"),
    "CTM.transform fitted before data": (
        lambda m: merova.CTM(2).transform(5), RuntimeError, "model is not fitted yet"),
    "STM.fit one design before data": (
        lambda m: merova.STM(2).fit(5, [[1.0]] * 3, covariates=[[1.0]] * 3), ValueError, "STM.fit: pass either"),
    "STM.fit covariates needed before the design": (
        lambda m: merova.STM(2).fit(DOCS, content_prior="l9"), ValueError, "STM needs prevalence"),
    "STM.fit design before content": (
        lambda m: merova.STM(2).fit(DOCS, covariates=[[1.0]], content=["a"]), ValueError,
        "prevalence has 1 rows but corpus has 3 documents"),
    "STM.fit content before content_prior": (
        lambda m: merova.STM(2).fit(DOCS, content=["a"], content_prior="l9"), ValueError,
        "content has 1 entries but corpus has 3 documents"),
    "STM.fit content_prior before progress": (
        lambda m: merova.STM(2).fit(DOCS, content=["a", "b", "a"], content_prior="l9", progress=3), ValueError,
        "content_prior must be"),
    "STM.word_contrast fitted before groups": (
        lambda m: merova.STM(2).word_contrast(0, None, None), RuntimeError, "model is not fitted yet"),
    "GSDMM.fit num_threads before progress": (
        lambda m: merova.GSDMM(3).fit(5, num_threads=2, progress=3), ValueError, "GSDMM's Movie Group Process"),
    "GSDMM.fit progress before data": (
        lambda m: merova.GSDMM(3).fit(5, progress=3), TypeError, "progress must be callable"),
    "TopicsOverTime.fit times before data": (
        lambda m: merova.TopicsOverTime(2).fit(5, times=[float("nan")]), ValueError, "times must all be finite"),
    "TopicsOverTime.fit times count before progress": (
        lambda m: merova.TopicsOverTime(2).fit(DOCS, times=[1.0], progress=3), ValueError,
        "times has 1 entries but there are 3 documents"),
    "BTM.fit vocabulary before progress": (
        lambda m: merova.BTM(9).fit(DOCS, progress=3), ValueError, "vocabulary must have at least num_topics words"),
    "TopicalNGrams.fit documents before progress": (
        lambda m: merova.TopicalNGrams(2).fit([], progress=3), ValueError, "data contains no documents"),
    "Scholar.fit roles before progress": (
        lambda m: merova.Scholar(2).fit(DOCS, progress=3), ValueError, "Scholar needs covariates"),
    "Scholar.fit covariates before vocabulary": (
        lambda m: merova.Scholar(9).fit(DOCS, covariates=[[1.0]]), ValueError,
        "covariates has 1 rows but there are 3 documents"),
    "Scholar.predict labels before data": (
        lambda m: merova.Scholar(2).fit(DOCS, covariates=[[1.0]] * 3, iters=1).predict(5), ValueError,
        "model was fit without labels; predict is unavailable"),
    "ProdLDA.fit corpus before progress": (
        lambda m: merova.ProdLDA(9).fit(DOCS, progress=3), ValueError, "vocabulary must have at least"),
    "CombinedTM.fit corpus before doc_embeddings": (
        lambda m: merova.CombinedTM(9).fit(DOCS, 5), ValueError, "vocabulary must have at least"),
    "BERTopic.approximate_distribution fitted before min_similarity": (
        lambda m: merova.BERTopic().approximate_distribution(DOCS, min_similarity=float("nan")), RuntimeError,
        "model is not fitted yet"),
    "KeyATM.fit options before progress": (
        lambda m: merova.KeyATM({"a": ["apple"]}, num_topics=2).fit(DOCS, prior_variance=0.0, progress=3),
        ValueError, "prior_variance must be finite"),
    "KeyATM.fit progress before times": (
        lambda m: merova.KeyATM({"a": ["apple"]}, num_topics=2).fit(DOCS, times=[1], timestamps=[1], progress=3),
        TypeError, "progress must be callable"),
    "KeyATM.fit weights before covariates": (
        lambda m: merova.KeyATM({"a": ["apple"]}, num_topics=2).fit(DOCS, weights="zz", covariates=[[1.0]]),
        ValueError, "unknown weights"),
    "Corpus.from_documents pruning before stopwords": (
        lambda m: merova.Corpus.from_documents(DOCS, max_features=0, stopwords=5), ValueError,
        "max_features must be a positive integer"),
    "Corpus.from_text_file format before stopwords": (
        lambda m: merova.Corpus.from_text_file("x", format="csv", stopwords=5), ValueError, "unknown format"),
    "AuthorTopic.fit authors before data": (
        lambda m: merova.AuthorTopic(2).fit(5, 5), TypeError, "argument 'authors'"),
    "AuthorTopic.fit iters before data": (
        lambda m: merova.AuthorTopic(2).fit(5, [["x"]], iters="x"), TypeError, "argument 'iters'"),
    "AuthorTopic.fit author sets before progress": (
        lambda m: merova.AuthorTopic(2).fit(DOCS, [["x"]], progress=3), ValueError, "authors has 1 entries"),
    "PolylingualLDA.fit iters before data": (
        lambda m: merova.PolylingualLDA(2).fit(5, iters="x"), TypeError, "argument 'iters'"),
    "PolylingualLDA.fit tuples before progress": (
        lambda m: merova.PolylingualLDA(2).fit({"en": DOCS, "de": DOCS[:1]}, progress=3), ValueError,
        "all languages must have the same number of tuples"),
    "PolylingualLDA.transform sweeps before fitted": (
        lambda m: merova.PolylingualLDA(2).transform(5, sweeps="x"), TypeError, "argument 'sweeps'"),
    "PolylingualLDA.transform fitted before data": (
        lambda m: merova.PolylingualLDA(2).transform(5), RuntimeError, "model is not fitted yet"),
    "PolylingualLDA.coherence n before lang": (
        lambda m: m.coherence(n="x", lang=5), TypeError, "argument 'n'"),
    "PolylingualLDA.coherence coherence_type before lang": (
        lambda m: m.coherence(lang=5, coherence_type=5), TypeError, "argument 'coherence_type'"),
    "PolylingualLDA.top_words n before lang": (
        lambda m: m.top_words(n="x", lang=5), TypeError, "argument 'n'"),
    "MGLDA.fit iters before data": (
        lambda m: merova.MGLDA(1, 1).fit(5, iters="x"), TypeError, "argument 'iters'"),
    "MGLDA.fit corpus before progress": (
        lambda m: merova.MGLDA(1, 1).fit([[[""]]], progress=3), ValueError, "corpus has no words"),
    "CSATM.fit parents before iters": (
        lambda m: merova.CSATM(2).fit(5, parents="x", iters="y"), TypeError, "argument 'parents'"),
    "CSATM.fit iters before data": (
        lambda m: merova.CSATM(2).fit(5, iters="y"), TypeError, "argument 'iters'"),
    "FactorialLDA.fit iters before data": (
        lambda m: merova.FactorialLDA([2]).fit(5, iters="x"), TypeError, "argument 'iters'"),
    "FactorialLDA.fit counts before progress": (
        lambda m: merova.FactorialLDA([2]).fit(DOCS, iters=0, progress=3), ValueError, "iters must be >= 1"),
    "FactorialLDA.fit factor sizes before omega_priors": (
        lambda m: merova.FactorialLDA([10**9, 10**9]).fit(DOCS, omega_priors=5), ValueError,
        "factor_sizes is too large to allocate"),
    "FactorialLDA.fit omega_priors before progress": (
        lambda m: merova.FactorialLDA([2]).fit(DOCS, omega_priors=5, progress=3), ValueError,
        "omega_priors must be a dict"),
    "GaussianLDA.fit vocabulary before data": (
        lambda m: merova.GaussianLDA(2).fit(5, 5, vocabulary=5), TypeError, "argument 'vocabulary'"),
    "GaussianLDA.fit data before word_embeddings": (
        lambda m: merova.GaussianLDA(2).fit(5, 5, ["a"]), ValueError, "fit() expects a Corpus"),
    "GaussianLDA.fit embedding rows before progress": (
        lambda m: merova.GaussianLDA(2).fit(DOCS, np.zeros((2, 2)), ["apple"], progress=3), ValueError,
        "word_embeddings has 2 rows but vocabulary has 1 words"),
    "GaussianLDA.transform iters before fitted": (
        lambda m: merova.GaussianLDA(2).transform(5, iters="x"), TypeError, "argument 'iters'"),
    "GaussianLDA.transform fitted before data": (
        lambda m: merova.GaussianLDA(2).transform(5), RuntimeError, "model is not fitted yet"),
    "HDP.transform iters before fitted": (
        lambda m: merova.HDP().transform(5, iters="x"), TypeError, "argument 'iters'"),
    "HDP.transform fitted before data": (
        lambda m: merova.HDP().transform(5), RuntimeError, "model is not fitted yet"),
    "LDA.coherence n before coherence_type": (
        lambda m: merova.LDA(2).coherence(n="x", coherence_type=5), TypeError, "argument 'n'"),
    "LDA.coherence coherence_type before fitted": (
        lambda m: merova.LDA(2).coherence(coherence_type=5), TypeError, "argument 'coherence_type'"),
    "LDA.transform seed before fitted": (
        lambda m: merova.LDA(2).transform(5, seed="x"), TypeError, "argument 'seed'"),
    "LDA.transform fitted before data": (
        lambda m: merova.LDA(2).transform(5), RuntimeError, "model is not fitted yet"),
    "DMR.transform features before iters": (
        lambda m: merova.DMR(2).transform(5, features="x", iters="y"), TypeError, "argument 'features'"),
    "DMR.transform iters before fitted": (
        lambda m: merova.DMR(2).transform(5, iters="y"), TypeError, "argument 'iters'"),
    "DMR.transform fitted before data": (
        lambda m: merova.DMR(2).transform(5, features=np.zeros((1, 1))), RuntimeError, "model is not fitted yet"),
    "tokenize text before lowercase": (
        lambda m: merova.tokenize(5, lowercase=5), TypeError, "argument 'text'"),
    "tokenize lowercase before token_regex": (
        lambda m: merova.tokenize("a", lowercase=5, token_regex=5), TypeError, "argument 'lowercase'"),
    "tokenize min_length before stopwords": (
        lambda m: merova.tokenize("a", min_length="x", stopwords=5), TypeError, "argument 'min_length'"),
    "tokenize token_regex pattern before stopwords": (
        lambda m: merova.tokenize("a", token_regex="(", stopwords=5), ValueError, "regex parse error"),
    "tokenize_many texts before lowercase": (
        lambda m: merova.tokenize_many(["a", 5], lowercase=5), TypeError, "argument 'texts'"),
    "tokenize_many min_length before progress": (
        lambda m: merova.tokenize_many(["a"], min_length="x", progress=3), TypeError, "argument 'min_length'"),
    "tokenize_many progress before token_regex pattern": (
        lambda m: merova.tokenize_many(["a"], progress=3, token_regex="("), TypeError, "progress must be callable"),
    "tokenize_many token_regex pattern before stopwords": (
        lambda m: merova.tokenize_many(["a"], token_regex="(", stopwords=5), ValueError, "regex parse error"),
    # Checks that sit between a method's conversions: each is refused before what converts after it.
    "LDA.fit convergence_tol before progress": (
        lambda m: merova.LDA(2).fit(DOCS, convergence_tol=-1.0, progress=3), ValueError, "convergence_tol must be"),
    "LDA.fit progress before num_samples": (
        lambda m: merova.LDA(2).fit(DOCS, num_samples=0, progress=3), TypeError, "progress must be callable"),
    "LDA.fit num_samples before data": (
        lambda m: merova.LDA(2).fit(5, num_samples=0), ValueError, "num_samples must be >= 1"),
    "LDA.fit data before turbo_merge_every": (
        lambda m: merova.LDA(2).fit(5, turbo_merge_every=0), ValueError, "fit() expects a Corpus"),
    "LDA.evaluate fitted before num_particles": (
        lambda m: merova.LDA(2).evaluate(5, num_particles=0), RuntimeError, "model is not fitted yet"),
    "SAGE.fit num_samples before groups": (
        lambda m: merova.SAGE(2).fit(DOCS, [1.5], num_samples=0), ValueError, "num_samples must be >= 1"),
    "SAGE.word_contrast fitted before groups": (
        lambda m: merova.SAGE(2).word_contrast(0, None, None), RuntimeError, "model is not fitted yet"),
    "DMR.fit pass either before data": (
        lambda m: merova.DMR(2).fit(5, features=[[1.0]], covariates=[[1.0]]), ValueError, "DMR.fit: pass either"),
    "DMR.fit features before feature_names and offset": (
        lambda m: merova.DMR(2).fit(DOCS, features=[[1.0]], feature_names=["a", "b"], offset="x"), ValueError,
        "features has 1 rows"),
    "DMR.fit feature_names before offset": (
        lambda m: merova.DMR(2).fit(DOCS, features=[[1.0]] * 3, feature_names=["a", "b"], offset="x"), ValueError,
        "feature_names has 2 entries"),
    "STS.fit pass either before kappa_estimation": (
        lambda m: merova.STS(2).fit(DOCS, [1.0] * 3, prevalence=[[1.0]] * 3, covariates=[[1.0]] * 3,
                                    kappa_estimation="x"), ValueError, "STS.fit: pass either"),
    "STS.fit sentiment_seed before prevalence": (
        lambda m: merova.STS(2).fit(DOCS, [1.0], prevalence="x"), ValueError, "sentiment_seed has 1 values"),
    "DETM.fit time inputs before data": (
        lambda m: merova.DETM(2).fit(5, None, ["a"]), ValueError, "fit() requires times="),
    "SupervisedLDA.fit y before progress": (
        lambda m: merova.SupervisedLDA(2).fit(DOCS, [1.0], progress=3), ValueError, "y has length 1"),
    "RTM.fit links before progress": (
        lambda m: merova.RTM(2).fit(DOCS, [(0, 7)], progress=3), ValueError, "link (0, 7) refers to a document"),
    "KeyNMF.fit vocabulary size before embeddings": (
        lambda m: merova.KeyNMF(2).fit(DOCS, "x", word_embeddings="x", vocabulary=["a"]), ValueError, "vocabulary must have at least 2 words"),
    "NMF.fit convergence_tol before data": (
        lambda m: merova.NMF(2).fit(5, convergence_tol=-1.0), ValueError, "convergence_tol must be"),
}


@pytest.mark.parametrize("case", list(CASES))
def test_the_first_of_two_bad_arguments_is_refused(polylingual, case):
    call, error, message = CASES[case]
    with pytest.raises(error) as raised:
        call(polylingual)
    assert str(raised.value).startswith(message)


# Settings with two faults: the constructor and the load each refuse the one they have always
# checked first (the two orders differ). (class, saved keywords, the constructor's keywords with
# both faults and its message, the file's damage as (saved value, damaged value) pairs and its
# message.)
FILE = "not a valid merova model file: "
TWO_BAD_SETTINGS = {
    "DMR alpha, prior_variance": (
        "DMR", {"alpha": 0.1234375, "prior_variance": 1.234375},
        {"alpha": 0.0, "prior_variance": -1.0}, "alpha must be > 0",
        [(0.1234375, 0.0), (1.234375, -1.0)], FILE + "prior_variance -1 is out of range"),
    "SAGE alpha, prior_variance": (
        "SAGE", {"alpha": 0.1234375, "prior_variance": 1.234375},
        {"alpha": 0.0, "prior_variance": -1.0}, "prior_variance must be > 0",
        [(0.1234375, 0.0), (1.234375, -1.0)], FILE + "alpha 0 is not a positive finite number"),
    "HLDA level_prior, alpha": (
        "HLDA", {"alpha": [0.1, 0.2234375, 0.1]},
        {"alpha": [0.1, -1.0, 0.1], "level_prior": "uniform"}, 'level_prior must be "dirichlet" or "gem"',
        [(0.2234375, -1.0), (b"dirichlet", b"dirichlex")], FILE + "alpha -1 is not a positive finite number"),
    "GuidedNMF init, seed_weight": (
        "GuidedNMF", {"seed_weight": 1.234375, "init": "nndsvd"},
        {"init": "uniform", "seed_weight": 0.0}, "init must be 'random', 'nndsvd', or 'none' (got \"uniform\")",
        [(1.234375, 0.0), (b"nndsvd", b"nndsvx")], FILE + "seed_weight is not finite and > 0"),
    "SeededLDA seed_match, weight": (
        "SeededLDA", {"weight": 0.01234375, "seed_match": "glob"},
        {"weight": 1.5, "seed_match": "nope"}, 'seed_match must be "fixed", "glob", or "regex", got "nope"',
        [(0.01234375, 2.0), (b"glob", b"glox")], FILE + "weight 2 is out of range"),
    "DiscLDA beta, infer_sweeps": (
        "DiscLDA", {"beta": 0.01234375, "infer_sweeps": 98765},
        {"beta": 0.0, "infer_sweeps": 0}, "beta must be finite and > 0.0",
        [(0.01234375, 0.0), (struct.pack("<Q", 98765), struct.pack("<Q", 0))], FILE + "infer_sweeps is 0"),
    "RTM inference, alpha": (
        "RTM", {"alpha": 0.1234375, "inference": "variational"},
        {"alpha": -1.0, "inference": "nope"}, 'inference must be "variational" or "gibbs", got nope',
        [(0.1234375, -1.0), (b"variational", b"variationax")], FILE + "alpha -1 is not a positive finite number"),
}


@pytest.mark.parametrize("case", list(TWO_BAD_SETTINGS))
def test_the_first_of_two_bad_settings_is_refused_at_construct_and_at_load(case, tmp_path):
    from model_file_util import with_double
    from recipes import BY_NAME

    name, saved, bad, message, damage, file_message = TWO_BAD_SETTINGS[case]
    recipe = BY_NAME[name]
    with pytest.raises(ValueError) as raised:
        recipe.cls(*recipe._args, **{**recipe._kwargs, **bad})
    assert str(raised.value) == message
    path = tmp_path / "model"
    recipe.fit(recipe.cls(*recipe._args, **{**recipe._kwargs, **saved}), 1, None).save(str(path))
    data = path.read_bytes()
    for old, new in damage:
        if isinstance(old, bytes):
            assert data.count(old) == 1
            data = data.replace(old, new)
        else:
            data = with_double(data, old, new)
    path.write_bytes(data)
    with pytest.raises(ValueError) as raised:
        recipe.cls.load(str(path))
    assert str(raised.value) == file_message
