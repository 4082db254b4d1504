"""Code that uses every class of merova as a user's program does, for a type checker to check
against the installed stub: test_docs.py runs mypy over this file, then calls each `use_...`
function with a fitted model of its class, so that the types and the values agree."""

from typing import Any, Callable

import numpy as np
import numpy.typing as npt

import merova


def fit_and_read(docs: list[list[str]]) -> tuple[int, int]:
    """fit returns the model itself, typed as its class: the chain below type-checks."""
    model = merova.LDA(2, seed=1).fit(docs, iters=20)
    rows, cols = model.topic_word.shape
    assert len(model.vocabulary) == cols and model.doc_topic[0].shape == (rows,)
    coherence: npt.NDArray[np.float64] = model.coherence(3)
    words = model.top_words(3)
    assert len(words) == rows and coherence.shape == (rows,)
    return rows, cols


def use_lda(model: merova.LDA) -> None:
    topic_word: npt.NDArray[np.float64] = model.topic_word
    assert topic_word.ndim == len(topic_word.shape)
    doc_topic: npt.NDArray[np.float64] = model.doc_topic
    assert doc_topic.ndim == len(doc_topic.shape)
    assert all(isinstance(w.upper(), str) for w in model.vocabulary)
    assert all(isinstance(w.upper(), str) for w in model.topic_names)
    alpha: npt.NDArray[np.float64] = model.alpha
    assert alpha.ndim == len(alpha.shape)
    assert model.topic_word[0].shape[0] == len(model.topic_word[0])
    assert model.doc_topic[0].shape == model.doc_topic.shape[1:]
    assert len(model.top_words(3)) > 0


def use_onlinelda(model: merova.OnlineLDA) -> None:
    topic_word: npt.NDArray[np.float64] = model.topic_word
    assert topic_word.ndim == len(topic_word.shape)
    doc_topic: npt.NDArray[np.float64] = model.doc_topic
    assert doc_topic.ndim == len(doc_topic.shape)
    assert all(isinstance(w.upper(), str) for w in model.vocabulary)
    assert all(isinstance(w.upper(), str) for w in model.topic_names)
    assert model.beta + 1.0 == model.beta + 1.0 or model.beta != model.beta
    assert model.topic_word[0].shape[0] == len(model.topic_word[0])
    assert model.doc_topic[0].shape == model.doc_topic.shape[1:]
    assert len(model.top_words(3)) > 0


def use_dmr(model: merova.DMR) -> None:
    topic_word: npt.NDArray[np.float64] = model.topic_word
    assert topic_word.ndim == len(topic_word.shape)
    doc_topic: npt.NDArray[np.float64] = model.doc_topic
    assert doc_topic.ndim == len(doc_topic.shape)
    assert all(isinstance(w.upper(), str) for w in model.vocabulary)
    assert all(isinstance(w.upper(), str) for w in model.topic_names)
    feature_effects: npt.NDArray[np.float64] = model.feature_effects
    assert feature_effects.ndim == len(feature_effects.shape)
    assert model.topic_word[0].shape[0] == len(model.topic_word[0])
    assert model.doc_topic[0].shape == model.doc_topic.shape[1:]
    assert len(model.top_words(3)) > 0


def use_labeledlda(model: merova.LabeledLDA) -> None:
    topic_word: npt.NDArray[np.float64] = model.topic_word
    assert topic_word.ndim == len(topic_word.shape)
    doc_topic: npt.NDArray[np.float64] = model.doc_topic
    assert doc_topic.ndim == len(doc_topic.shape)
    assert all(isinstance(w.upper(), str) for w in model.vocabulary)
    assert all(isinstance(w.upper(), str) for w in model.topic_names)
    theta_draws = model.theta_draws
    if theta_draws is not None:
        theta_draws_: npt.NDArray[np.float32] = theta_draws
        assert theta_draws_.ndim == len(theta_draws_.shape)
    assert model.topic_word[0].shape[0] == len(model.topic_word[0])
    assert model.doc_topic[0].shape == model.doc_topic.shape[1:]
    assert len(model.top_words(3)) > 0


def use_sage(model: merova.SAGE) -> None:
    topic_word: npt.NDArray[np.float64] = model.topic_word
    assert topic_word.ndim == len(topic_word.shape)
    doc_topic: npt.NDArray[np.float64] = model.doc_topic
    assert doc_topic.ndim == len(doc_topic.shape)
    assert all(isinstance(w.upper(), str) for w in model.vocabulary)
    assert all(isinstance(w.upper(), str) for w in model.topic_names)
    assert isinstance(model.prior.upper(), str)
    assert model.topic_word[0].shape[0] == len(model.topic_word[0])
    assert model.doc_topic[0].shape == model.doc_topic.shape[1:]
    assert len(model.top_words(3)) > 0


def use_ctm(model: merova.CTM) -> None:
    topic_word: npt.NDArray[np.float64] = model.topic_word
    assert topic_word.ndim == len(topic_word.shape)
    doc_topic: npt.NDArray[np.float64] = model.doc_topic
    assert doc_topic.ndim == len(doc_topic.shape)
    assert all(isinstance(w.upper(), str) for w in model.vocabulary)
    assert all(isinstance(w.upper(), str) for w in model.topic_names)
    assert isinstance(model.variational.upper(), str)
    assert model.topic_word[0].shape[0] == len(model.topic_word[0])
    assert model.doc_topic[0].shape == model.doc_topic.shape[1:]
    assert len(model.top_words(3)) > 0


def use_stm(model: merova.STM) -> None:
    topic_word: npt.NDArray[np.float64] = model.topic_word
    assert topic_word.ndim == len(topic_word.shape)
    doc_topic: npt.NDArray[np.float64] = model.doc_topic
    assert doc_topic.ndim == len(doc_topic.shape)
    assert all(isinstance(w.upper(), str) for w in model.vocabulary)
    assert all(isinstance(w.upper(), str) for w in model.topic_names)
    assert isinstance(model.variational.upper(), str)
    assert model.topic_word[0].shape[0] == len(model.topic_word[0])
    assert model.doc_topic[0].shape == model.doc_topic.shape[1:]
    assert len(model.top_words(3)) > 0


def use_sts(model: merova.STS) -> None:
    topic_word: npt.NDArray[np.float64] = model.topic_word
    assert topic_word.ndim == len(topic_word.shape)
    doc_topic: npt.NDArray[np.float64] = model.doc_topic
    assert doc_topic.ndim == len(doc_topic.shape)
    assert all(isinstance(w.upper(), str) for w in model.vocabulary)
    assert all(isinstance(w.upper(), str) for w in model.topic_names)
    initialization = model.initialization
    if initialization is not None:
        assert isinstance(initialization.upper(), str)
    assert model.topic_word[0].shape[0] == len(model.topic_word[0])
    assert model.doc_topic[0].shape == model.doc_topic.shape[1:]
    assert len(model.top_words(3)) > 0


def use_hdp(model: merova.HDP) -> None:
    topic_word: npt.NDArray[np.float64] = model.topic_word
    assert topic_word.ndim == len(topic_word.shape)
    doc_topic: npt.NDArray[np.float64] = model.doc_topic
    assert doc_topic.ndim == len(doc_topic.shape)
    assert all(isinstance(w.upper(), str) for w in model.vocabulary)
    assert all(isinstance(w.upper(), str) for w in model.topic_names)
    assert model.alpha + 1.0 == model.alpha + 1.0 or model.alpha != model.alpha
    assert model.topic_word[0].shape[0] == len(model.topic_word[0])
    assert model.doc_topic[0].shape == model.doc_topic.shape[1:]
    assert len(model.top_words(3)) > 0


def use_dtm(model: merova.DTM) -> None:
    doc_topic: npt.NDArray[np.float64] = model.doc_topic
    assert doc_topic.ndim == len(doc_topic.shape)
    assert all(isinstance(w.upper(), str) for w in model.vocabulary)
    assert all(isinstance(w.upper(), str) for w in model.topic_names)
    initialization = model.initialization
    if initialization is not None:
        assert isinstance(initialization.upper(), str)
    assert model.num_times + 1 > model.num_times
    assert model.doc_topic[0].shape == model.doc_topic.shape[1:]


def use_supervisedlda(model: merova.SupervisedLDA) -> None:
    topic_word: npt.NDArray[np.float64] = model.topic_word
    assert topic_word.ndim == len(topic_word.shape)
    doc_topic: npt.NDArray[np.float64] = model.doc_topic
    assert doc_topic.ndim == len(doc_topic.shape)
    assert all(isinstance(w.upper(), str) for w in model.vocabulary)
    assert all(isinstance(w.upper(), str) for w in model.topic_names)
    assert isinstance(model.inference.upper(), str)
    assert model.topic_word[0].shape[0] == len(model.topic_word[0])
    assert model.doc_topic[0].shape == model.doc_topic.shape[1:]
    assert len(model.top_words(3)) > 0


def use_pt(model: merova.PT) -> None:
    topic_word: npt.NDArray[np.float64] = model.topic_word
    assert topic_word.ndim == len(topic_word.shape)
    doc_topic: npt.NDArray[np.float64] = model.doc_topic
    assert doc_topic.ndim == len(doc_topic.shape)
    assert all(isinstance(w.upper(), str) for w in model.vocabulary)
    assert all(isinstance(w.upper(), str) for w in model.topic_names)
    theta_draws = model.theta_draws
    if theta_draws is not None:
        theta_draws_: npt.NDArray[np.float32] = theta_draws
        assert theta_draws_.ndim == len(theta_draws_.shape)
    assert model.topic_word[0].shape[0] == len(model.topic_word[0])
    assert model.doc_topic[0].shape == model.doc_topic.shape[1:]
    assert len(model.top_words(3)) > 0


def use_gsdmm(model: merova.GSDMM) -> None:
    topic_word: npt.NDArray[np.float64] = model.topic_word
    assert topic_word.ndim == len(topic_word.shape)
    doc_topic: npt.NDArray[np.float64] = model.doc_topic
    assert doc_topic.ndim == len(doc_topic.shape)
    assert all(isinstance(w.upper(), str) for w in model.vocabulary)
    assert all(isinstance(w.upper(), str) for w in model.topic_names)
    assert model.max_topics + 1 > model.max_topics
    assert model.topic_word[0].shape[0] == len(model.topic_word[0])
    assert model.doc_topic[0].shape == model.doc_topic.shape[1:]
    assert len(model.top_words(3)) > 0


def use_btm(model: merova.BTM) -> None:
    topic_word: npt.NDArray[np.float64] = model.topic_word
    assert topic_word.ndim == len(topic_word.shape)
    doc_topic: npt.NDArray[np.float64] = model.doc_topic
    assert doc_topic.ndim == len(doc_topic.shape)
    assert all(isinstance(w.upper(), str) for w in model.vocabulary)
    assert all(isinstance(w.upper(), str) for w in model.topic_names)
    assert isinstance(model.model_family.upper(), str)
    assert model.topic_word[0].shape[0] == len(model.topic_word[0])
    assert model.doc_topic[0].shape == model.doc_topic.shape[1:]
    assert len(model.top_words(3)) > 0


def use_csatm(model: merova.CSATM) -> None:
    topic_word: npt.NDArray[np.float64] = model.topic_word
    assert topic_word.ndim == len(topic_word.shape)
    doc_topic: npt.NDArray[np.float64] = model.doc_topic
    assert doc_topic.ndim == len(doc_topic.shape)
    assert all(isinstance(w.upper(), str) for w in model.vocabulary)
    doc_topic_raw: npt.NDArray[np.float64] = model.doc_topic_raw
    assert doc_topic_raw.ndim == len(doc_topic_raw.shape)
    popularity: npt.NDArray[np.float64] = model.popularity
    assert popularity.ndim == len(popularity.shape)
    assert model.topic_word[0].shape[0] == len(model.topic_word[0])
    assert model.doc_topic[0].shape == model.doc_topic.shape[1:]
    assert len(model.top_words(3)) > 0


def use_threadtm(model: merova.ThreadTM) -> None:
    topic_word: npt.NDArray[np.float64] = model.topic_word
    assert topic_word.ndim == len(topic_word.shape)
    doc_topic: npt.NDArray[np.float64] = model.doc_topic
    assert doc_topic.ndim == len(doc_topic.shape)
    assert all(isinstance(w.upper(), str) for w in model.vocabulary)
    assert all(isinstance(w.upper(), str) for w in model.topic_names)
    assert isinstance(model.coupling.upper(), str)
    assert model.topic_word[0].shape[0] == len(model.topic_word[0])
    assert model.doc_topic[0].shape == model.doc_topic.shape[1:]
    assert len(model.top_words(3)) > 0


def use_factoriallda(model: merova.FactorialLDA) -> None:
    topic_word: npt.NDArray[np.float64] = model.topic_word
    assert topic_word.ndim == len(topic_word.shape)
    doc_topic: npt.NDArray[np.float64] = model.doc_topic
    assert doc_topic.ndim == len(doc_topic.shape)
    assert all(isinstance(w.upper(), str) for w in model.vocabulary)
    assert len(model.factor_sizes) >= 0
    assert model.num_tuples + 1 > model.num_tuples
    assert model.topic_word[0].shape[0] == len(model.topic_word[0])
    assert model.doc_topic[0].shape == model.doc_topic.shape[1:]
    assert len(model.top_words(3)) > 0


def use_polylinguallda(model: merova.PolylingualLDA) -> None:
    doc_topic: npt.NDArray[np.float64] = model.doc_topic
    assert doc_topic.ndim == len(doc_topic.shape)
    assert all(isinstance(w.upper(), str) for w in model.topic_names)
    assert isinstance(model.model_family.upper(), str)
    alpha: npt.NDArray[np.float64] = model.alpha
    assert alpha.ndim == len(alpha.shape)
    assert all(isinstance(w.upper(), str) for w in model.languages)
    assert model.doc_topic[0].shape == model.doc_topic.shape[1:]
    assert len(model.top_words(3)) > 0


def use_disclda(model: merova.DiscLDA) -> None:
    topic_word: npt.NDArray[np.float64] = model.topic_word
    assert topic_word.ndim == len(topic_word.shape)
    doc_topic: npt.NDArray[np.float64] = model.doc_topic
    assert doc_topic.ndim == len(doc_topic.shape)
    assert all(isinstance(w.upper(), str) for w in model.vocabulary)
    assert all(isinstance(w.upper(), str) for w in model.topic_names)
    assert all(isinstance(w.upper(), str) for w in model.classes)
    assert model.topic_word[0].shape[0] == len(model.topic_word[0])
    assert model.doc_topic[0].shape == model.doc_topic.shape[1:]
    assert len(model.top_words(3)) > 0


def use_scholar(model: merova.Scholar) -> None:
    topic_word: npt.NDArray[np.float64] = model.topic_word
    assert topic_word.ndim == len(topic_word.shape)
    doc_topic: npt.NDArray[np.float64] = model.doc_topic
    assert doc_topic.ndim == len(doc_topic.shape)
    assert all(isinstance(w.upper(), str) for w in model.vocabulary)
    assert all(isinstance(w.upper(), str) for w in model.topic_names)
    assert model.bound + 1.0 == model.bound + 1.0 or model.bound != model.bound
    assert model.topic_word[0].shape[0] == len(model.topic_word[0])
    assert model.doc_topic[0].shape == model.doc_topic.shape[1:]
    assert len(model.top_words(3)) > 0


def use_rtm(model: merova.RTM) -> None:
    topic_word: npt.NDArray[np.float64] = model.topic_word
    assert topic_word.ndim == len(topic_word.shape)
    doc_topic: npt.NDArray[np.float64] = model.doc_topic
    assert doc_topic.ndim == len(doc_topic.shape)
    assert all(isinstance(w.upper(), str) for w in model.vocabulary)
    assert isinstance(model.link.upper(), str)
    phi_bar: npt.NDArray[np.float64] = model.phi_bar
    assert phi_bar.ndim == len(phi_bar.shape)
    assert model.topic_word[0].shape[0] == len(model.topic_word[0])
    assert model.doc_topic[0].shape == model.doc_topic.shape[1:]
    assert len(model.top_words(3)) > 0


def use_seededlda(model: merova.SeededLDA) -> None:
    topic_word: npt.NDArray[np.float64] = model.topic_word
    assert topic_word.ndim == len(topic_word.shape)
    doc_topic: npt.NDArray[np.float64] = model.doc_topic
    assert doc_topic.ndim == len(doc_topic.shape)
    assert all(isinstance(w.upper(), str) for w in model.vocabulary)
    assert all(isinstance(w.upper(), str) for w in model.topic_names)
    theta_draws = model.theta_draws
    if theta_draws is not None:
        theta_draws_: npt.NDArray[np.float32] = theta_draws
        assert theta_draws_.ndim == len(theta_draws_.shape)
    assert model.topic_word[0].shape[0] == len(model.topic_word[0])
    assert model.doc_topic[0].shape == model.doc_topic.shape[1:]
    assert len(model.top_words(3)) > 0


def use_keyatm(model: merova.KeyATM) -> None:
    topic_word: npt.NDArray[np.float64] = model.topic_word
    assert topic_word.ndim == len(topic_word.shape)
    doc_topic: npt.NDArray[np.float64] = model.doc_topic
    assert doc_topic.ndim == len(doc_topic.shape)
    assert all(isinstance(w.upper(), str) for w in model.vocabulary)
    assert all(isinstance(w.upper(), str) for w in model.topic_names)
    keyword_rate: npt.NDArray[np.float64] = model.keyword_rate
    assert keyword_rate.ndim == len(keyword_rate.shape)
    assert model.topic_word[0].shape[0] == len(model.topic_word[0])
    assert model.doc_topic[0].shape == model.doc_topic.shape[1:]
    assert len(model.top_words(3)) > 0


def use_top2_vec(model: merova.Top2Vec) -> None:
    topic_word: npt.NDArray[np.float64] = model.topic_word
    assert topic_word.ndim == len(topic_word.shape)
    doc_topic: npt.NDArray[np.float64] = model.doc_topic
    assert doc_topic.ndim == len(doc_topic.shape)
    assert all(isinstance(w.upper(), str) for w in model.vocabulary)
    assert all(isinstance(w.upper(), str) for w in model.topic_names)
    assert len(model.labels) >= 0
    assert model.topic_word[0].shape[0] == len(model.topic_word[0])
    assert model.doc_topic[0].shape == model.doc_topic.shape[1:]
    assert len(model.top_words(3)) > 0


def use_ber_topic(model: merova.BERTopic) -> None:
    topic_word: npt.NDArray[np.float64] = model.topic_word
    assert topic_word.ndim == len(topic_word.shape)
    doc_topic: npt.NDArray[np.float64] = model.doc_topic
    assert doc_topic.ndim == len(doc_topic.shape)
    assert all(isinstance(w.upper(), str) for w in model.vocabulary)
    assert all(isinstance(w.upper(), str) for w in model.topic_names)
    assert len(model.labels) >= 0
    assert model.topic_word[0].shape[0] == len(model.topic_word[0])
    assert model.doc_topic[0].shape == model.doc_topic.shape[1:]
    assert len(model.top_words(3)) > 0


def use_semantic_signal_separation(model: merova.SemanticSignalSeparation) -> None:
    topic_word: npt.NDArray[np.float64] = model.topic_word
    assert topic_word.ndim == len(topic_word.shape)
    doc_topic: npt.NDArray[np.float64] = model.doc_topic
    assert doc_topic.ndim == len(doc_topic.shape)
    assert all(isinstance(w.upper(), str) for w in model.vocabulary)
    components: npt.NDArray[np.float64] = model.components
    assert components.ndim == len(components.shape)
    axial_components: npt.NDArray[np.float64] = model.axial_components
    assert axial_components.ndim == len(axial_components.shape)
    assert model.topic_word[0].shape[0] == len(model.topic_word[0])
    assert model.doc_topic[0].shape == model.doc_topic.shape[1:]
    assert len(model.top_words(3)) > 0


def use_etm(model: merova.ETM) -> None:
    topic_word: npt.NDArray[np.float64] = model.topic_word
    assert topic_word.ndim == len(topic_word.shape)
    doc_topic: npt.NDArray[np.float64] = model.doc_topic
    assert doc_topic.ndim == len(doc_topic.shape)
    assert all(isinstance(w.upper(), str) for w in model.vocabulary)
    assert all(isinstance(w.upper(), str) for w in model.topic_names)
    assert isinstance(model.inference.upper(), str)
    assert model.topic_word[0].shape[0] == len(model.topic_word[0])
    assert model.doc_topic[0].shape == model.doc_topic.shape[1:]
    assert len(model.top_words(3)) > 0


def use_ideal_pointtm(model: merova.IdealPointTM) -> None:
    topic_word: npt.NDArray[np.float64] = model.topic_word
    assert topic_word.ndim == len(topic_word.shape)
    doc_topic: npt.NDArray[np.float64] = model.doc_topic
    assert doc_topic.ndim == len(doc_topic.shape)
    assert all(isinstance(w.upper(), str) for w in model.vocabulary)
    assert all(isinstance(w.upper(), str) for w in model.topic_names)
    author_positions: npt.NDArray[np.float64] = model.author_positions
    assert author_positions.ndim == len(author_positions.shape)
    assert all(isinstance(w.upper(), str) for w in model.author_names)
    assert model.topic_word[0].shape[0] == len(model.topic_word[0])
    assert model.doc_topic[0].shape == model.doc_topic.shape[1:]
    assert len(model.top_words(3)) > 0


def use_ideal_point_sentencetm(model: merova.IdealPointSentenceTM) -> None:
    doc_topic: npt.NDArray[np.float64] = model.doc_topic
    assert doc_topic.ndim == len(doc_topic.shape)
    assert all(isinstance(w.upper(), str) for w in model.topic_names)
    author_positions: npt.NDArray[np.float64] = model.author_positions
    assert author_positions.ndim == len(author_positions.shape)
    assert all(isinstance(w.upper(), str) for w in model.author_names)
    assert model.num_dims + 1 > model.num_dims
    assert model.doc_topic[0].shape == model.doc_topic.shape[1:]


def use_tbip(model: merova.TBIP) -> None:
    topic_word: npt.NDArray[np.float64] = model.topic_word
    assert topic_word.ndim == len(topic_word.shape)
    doc_topic: npt.NDArray[np.float64] = model.doc_topic
    assert doc_topic.ndim == len(doc_topic.shape)
    assert all(isinstance(w.upper(), str) for w in model.vocabulary)
    assert all(isinstance(w.upper(), str) for w in model.topic_names)
    assert all(isinstance(w.upper(), str) for w in model.author_names)
    assert model.topic_word[0].shape[0] == len(model.topic_word[0])
    assert model.doc_topic[0].shape == model.doc_topic.shape[1:]
    assert len(model.top_words(3)) > 0


def use_tensorlda(model: merova.TensorLDA) -> None:
    topic_word: npt.NDArray[np.float64] = model.topic_word
    assert topic_word.ndim == len(topic_word.shape)
    doc_topic: npt.NDArray[np.float64] = model.doc_topic
    assert doc_topic.ndim == len(doc_topic.shape)
    assert all(isinstance(w.upper(), str) for w in model.vocabulary)
    assert all(isinstance(w.upper(), str) for w in model.topic_names)
    assert isinstance(model.model_family.upper(), str)
    assert model.topic_word[0].shape[0] == len(model.topic_word[0])
    assert model.doc_topic[0].shape == model.doc_topic.shape[1:]
    assert len(model.top_words(3)) > 0


def use_keynmf(model: merova.KeyNMF) -> None:
    topic_word: npt.NDArray[np.float64] = model.topic_word
    assert topic_word.ndim == len(topic_word.shape)
    doc_topic: npt.NDArray[np.float64] = model.doc_topic
    assert doc_topic.ndim == len(doc_topic.shape)
    assert all(isinstance(w.upper(), str) for w in model.vocabulary)
    assert all(isinstance(w.upper(), str) for w in model.topic_names)
    assert model.reconstruction_error + 1.0 == model.reconstruction_error + 1.0 or model.reconstruction_error != model.reconstruction_error
    assert model.topic_word[0].shape[0] == len(model.topic_word[0])
    assert model.doc_topic[0].shape == model.doc_topic.shape[1:]
    assert len(model.top_words(3)) > 0


def use_wordfish(model: merova.Wordfish) -> None:
    assert all(isinstance(w.upper(), str) for w in model.vocabulary)
    author_positions: npt.NDArray[np.float64] = model.author_positions
    assert author_positions.ndim == len(author_positions.shape)
    assert all(isinstance(w.upper(), str) for w in model.author_names)
    assert model.num_authors + 1 > model.num_authors
    position_se: npt.NDArray[np.float64] = model.position_se
    assert position_se.ndim == len(position_se.shape)


def use_wordshoal(model: merova.Wordshoal) -> None:
    assert all(isinstance(w.upper(), str) for w in model.vocabulary)
    author_positions: npt.NDArray[np.float64] = model.author_positions
    assert author_positions.ndim == len(author_positions.shape)
    assert all(isinstance(w.upper(), str) for w in model.author_names)
    assert model.num_authors + 1 > model.num_authors
    assert model.num_domains + 1 > model.num_domains


def use_party_embeddings(model: merova.PartyEmbeddings) -> None:
    assert all(isinstance(w.upper(), str) for w in model.vocabulary)
    author_positions: npt.NDArray[np.float64] = model.author_positions
    assert author_positions.ndim == len(author_positions.shape)
    assert all(isinstance(w.upper(), str) for w in model.author_names)
    assert model.num_authors + 1 > model.num_authors
    word_vectors: npt.NDArray[np.float64] = model.word_vectors
    assert word_vectors.ndim == len(word_vectors.shape)


def use_prodlda(model: merova.ProdLDA) -> None:
    topic_word: npt.NDArray[np.float64] = model.topic_word
    assert topic_word.ndim == len(topic_word.shape)
    doc_topic: npt.NDArray[np.float64] = model.doc_topic
    assert doc_topic.ndim == len(doc_topic.shape)
    assert all(isinstance(w.upper(), str) for w in model.vocabulary)
    assert all(isinstance(w.upper(), str) for w in model.topic_names)
    assert isinstance(model.prior.upper(), str)
    assert model.topic_word[0].shape[0] == len(model.topic_word[0])
    assert model.doc_topic[0].shape == model.doc_topic.shape[1:]
    assert len(model.top_words(3)) > 0


def use_infoctm(model: merova.InfoCTM) -> None:
    assert len(model.top_words(3)) > 0


def use_fas_topic(model: merova.FASTopic) -> None:
    topic_word: npt.NDArray[np.float64] = model.topic_word
    assert topic_word.ndim == len(topic_word.shape)
    doc_topic: npt.NDArray[np.float64] = model.doc_topic
    assert doc_topic.ndim == len(doc_topic.shape)
    assert all(isinstance(w.upper(), str) for w in model.vocabulary)
    assert all(isinstance(w.upper(), str) for w in model.topic_names)
    topic_embeddings: npt.NDArray[np.float64] = model.topic_embeddings
    assert topic_embeddings.ndim == len(topic_embeddings.shape)
    assert model.topic_word[0].shape[0] == len(model.topic_word[0])
    assert model.doc_topic[0].shape == model.doc_topic.shape[1:]
    assert len(model.top_words(3)) > 0


def use_pa(model: merova.PA) -> None:
    topic_word: npt.NDArray[np.float64] = model.topic_word
    assert topic_word.ndim == len(topic_word.shape)
    doc_topic: npt.NDArray[np.float64] = model.doc_topic
    assert doc_topic.ndim == len(doc_topic.shape)
    assert all(isinstance(w.upper(), str) for w in model.vocabulary)
    assert all(isinstance(w.upper(), str) for w in model.topic_names)
    assert model.num_super + 1 > model.num_super
    assert model.topic_word[0].shape[0] == len(model.topic_word[0])
    assert model.doc_topic[0].shape == model.doc_topic.shape[1:]
    assert len(model.top_words(3)) > 0


def use_hlda(model: merova.HLDA) -> None:
    topic_word: npt.NDArray[np.float64] = model.topic_word
    assert topic_word.ndim == len(topic_word.shape)
    assert all(isinstance(w.upper(), str) for w in model.vocabulary)
    assert all(isinstance(w.upper(), str) for w in model.topic_names)
    assert model.num_nodes + 1 > model.num_nodes
    assert len(model.node_levels) >= 0
    assert model.topic_word[0].shape[0] == len(model.topic_word[0])


def use_nmf(model: merova.NMF) -> None:
    topic_word: npt.NDArray[np.float64] = model.topic_word
    assert topic_word.ndim == len(topic_word.shape)
    doc_topic: npt.NDArray[np.float64] = model.doc_topic
    assert doc_topic.ndim == len(doc_topic.shape)
    assert all(isinstance(w.upper(), str) for w in model.vocabulary)
    assert all(isinstance(w.upper(), str) for w in model.topic_names)
    assert model.reconstruction_error + 1.0 == model.reconstruction_error + 1.0 or model.reconstruction_error != model.reconstruction_error
    assert model.topic_word[0].shape[0] == len(model.topic_word[0])
    assert model.doc_topic[0].shape == model.doc_topic.shape[1:]
    assert len(model.top_words(3)) > 0


def use_guidednmf(model: merova.GuidedNMF) -> None:
    topic_word: npt.NDArray[np.float64] = model.topic_word
    assert topic_word.ndim == len(topic_word.shape)
    doc_topic: npt.NDArray[np.float64] = model.doc_topic
    assert doc_topic.ndim == len(doc_topic.shape)
    assert all(isinstance(w.upper(), str) for w in model.vocabulary)
    assert all(isinstance(w.upper(), str) for w in model.topic_names)
    assert model.guidance + 1.0 == model.guidance + 1.0 or model.guidance != model.guidance
    assert model.topic_word[0].shape[0] == len(model.topic_word[0])
    assert model.doc_topic[0].shape == model.doc_topic.shape[1:]
    assert len(model.top_words(3)) > 0


def use_cor_ex(model: merova.CorEx) -> None:
    topic_word: npt.NDArray[np.float64] = model.topic_word
    assert topic_word.ndim == len(topic_word.shape)
    doc_topic: npt.NDArray[np.float64] = model.doc_topic
    assert doc_topic.ndim == len(doc_topic.shape)
    assert all(isinstance(w.upper(), str) for w in model.vocabulary)
    assert all(isinstance(w.upper(), str) for w in model.topic_names)
    mis: npt.NDArray[np.float64] = model.mis
    assert mis.ndim == len(mis.shape)
    assert model.topic_word[0].shape[0] == len(model.topic_word[0])
    assert model.doc_topic[0].shape == model.doc_topic.shape[1:]
    assert len(model.top_words(3)) > 0


def use_author_topic(model: merova.AuthorTopic) -> None:
    topic_word: npt.NDArray[np.float64] = model.topic_word
    assert topic_word.ndim == len(topic_word.shape)
    doc_topic: npt.NDArray[np.float64] = model.doc_topic
    assert doc_topic.ndim == len(doc_topic.shape)
    assert all(isinstance(w.upper(), str) for w in model.vocabulary)
    assert all(isinstance(w.upper(), str) for w in model.topic_names)
    assert all(isinstance(w.upper(), str) for w in model.authors)
    assert model.topic_word[0].shape[0] == len(model.topic_word[0])
    assert model.doc_topic[0].shape == model.doc_topic.shape[1:]
    assert len(model.top_words(3)) > 0


def use_gaussianlda(model: merova.GaussianLDA) -> None:
    topic_word: npt.NDArray[np.float64] = model.topic_word
    assert topic_word.ndim == len(topic_word.shape)
    doc_topic: npt.NDArray[np.float64] = model.doc_topic
    assert doc_topic.ndim == len(doc_topic.shape)
    assert all(isinstance(w.upper(), str) for w in model.vocabulary)
    assert all(isinstance(w.upper(), str) for w in model.topic_names)
    assert model.effective_alpha + 1.0 == model.effective_alpha + 1.0 or model.effective_alpha != model.effective_alpha
    assert model.topic_word[0].shape[0] == len(model.topic_word[0])
    assert model.doc_topic[0].shape == model.doc_topic.shape[1:]
    assert len(model.top_words(3)) > 0


def use_mglda(model: merova.MGLDA) -> None:
    topic_word: npt.NDArray[np.float64] = model.topic_word
    assert topic_word.ndim == len(topic_word.shape)
    doc_topic: npt.NDArray[np.float64] = model.doc_topic
    assert doc_topic.ndim == len(doc_topic.shape)
    assert all(isinstance(w.upper(), str) for w in model.vocabulary)
    assert all(isinstance(w.upper(), str) for w in model.topic_names)
    assert model.num_global_topics + 1 > model.num_global_topics
    assert model.topic_word[0].shape[0] == len(model.topic_word[0])
    assert model.doc_topic[0].shape == model.doc_topic.shape[1:]
    assert len(model.top_words(3)) > 0


def use_topics_over_time(model: merova.TopicsOverTime) -> None:
    topic_word: npt.NDArray[np.float64] = model.topic_word
    assert topic_word.ndim == len(topic_word.shape)
    doc_topic: npt.NDArray[np.float64] = model.doc_topic
    assert doc_topic.ndim == len(doc_topic.shape)
    assert all(isinstance(w.upper(), str) for w in model.vocabulary)
    assert all(isinstance(w.upper(), str) for w in model.topic_names)
    topic_time: npt.NDArray[np.float64] = model.topic_time
    assert topic_time.ndim == len(topic_time.shape)
    assert model.topic_word[0].shape[0] == len(model.topic_word[0])
    assert model.doc_topic[0].shape == model.doc_topic.shape[1:]
    assert len(model.top_words(3)) > 0


def use_topicaln_grams(model: merova.TopicalNGrams) -> None:
    topic_word: npt.NDArray[np.float64] = model.topic_word
    assert topic_word.ndim == len(topic_word.shape)
    doc_topic: npt.NDArray[np.float64] = model.doc_topic
    assert doc_topic.ndim == len(doc_topic.shape)
    assert all(isinstance(w.upper(), str) for w in model.vocabulary)
    assert all(isinstance(w.upper(), str) for w in model.topic_names)
    assert model.num_phrases + 1 > model.num_phrases
    assert model.topic_word[0].shape[0] == len(model.topic_word[0])
    assert model.doc_topic[0].shape == model.doc_topic.shape[1:]
    assert len(model.top_words(3)) > 0


def use_lsa(model: merova.LSA) -> None:
    topic_word: npt.NDArray[np.float64] = model.topic_word
    assert topic_word.ndim == len(topic_word.shape)
    doc_topic: npt.NDArray[np.float64] = model.doc_topic
    assert doc_topic.ndim == len(doc_topic.shape)
    assert all(isinstance(w.upper(), str) for w in model.vocabulary)
    assert all(isinstance(w.upper(), str) for w in model.topic_names)
    singular_values: npt.NDArray[np.float64] = model.singular_values
    assert singular_values.ndim == len(singular_values.shape)
    assert model.topic_word[0].shape[0] == len(model.topic_word[0])
    assert model.doc_topic[0].shape == model.doc_topic.shape[1:]
    assert len(model.top_words(3)) > 0


def use_combinedtm(model: merova.CombinedTM) -> None:
    topic_word: npt.NDArray[np.float64] = model.topic_word
    assert topic_word.ndim == len(topic_word.shape)
    doc_topic: npt.NDArray[np.float64] = model.doc_topic
    assert doc_topic.ndim == len(doc_topic.shape)
    assert all(isinstance(w.upper(), str) for w in model.vocabulary)
    assert all(isinstance(w.upper(), str) for w in model.topic_names)
    assert isinstance(model.prior.upper(), str)
    assert model.topic_word[0].shape[0] == len(model.topic_word[0])
    assert model.doc_topic[0].shape == model.doc_topic.shape[1:]
    assert len(model.top_words(3)) > 0


def use_zero_shottm(model: merova.ZeroShotTM) -> None:
    topic_word: npt.NDArray[np.float64] = model.topic_word
    assert topic_word.ndim == len(topic_word.shape)
    doc_topic: npt.NDArray[np.float64] = model.doc_topic
    assert doc_topic.ndim == len(doc_topic.shape)
    assert all(isinstance(w.upper(), str) for w in model.vocabulary)
    assert all(isinstance(w.upper(), str) for w in model.topic_names)
    assert isinstance(model.prior.upper(), str)
    assert model.topic_word[0].shape[0] == len(model.topic_word[0])
    assert model.doc_topic[0].shape == model.doc_topic.shape[1:]
    assert len(model.top_words(3)) > 0


def use_detm(model: merova.DETM) -> None:
    topic_word: npt.NDArray[np.float64] = model.topic_word
    assert topic_word.ndim == len(topic_word.shape)
    doc_topic: npt.NDArray[np.float64] = model.doc_topic
    assert doc_topic.ndim == len(doc_topic.shape)
    assert all(isinstance(w.upper(), str) for w in model.vocabulary)
    assert all(isinstance(w.upper(), str) for w in model.topic_names)
    assert model.num_times + 1 > model.num_times
    assert model.topic_word[0].shape[0] == len(model.topic_word[0])
    assert model.doc_topic[0].shape == model.doc_topic.shape[1:]
    assert len(model.top_words(3)) > 0


def use_corpus(model: merova.Corpus) -> None:
    assert all(isinstance(w.upper(), str) for w in model.vocabulary)
    assert model.num_docs + 1 > model.num_docs
    assert model.num_words + 1 > model.num_words
    assert model.total_tokens + 1 > model.total_tokens
    word_counts: npt.NDArray[np.int64] = model.word_counts
    assert word_counts.ndim == len(word_counts.shape)


# The function that uses each class, by class name (the class its `model` argument is typed as):
# test_docs.py runs it on a fitted model. Two functions for one class would hide one of them.
_USE_FUNCTIONS = [f for name, f in list(globals().items()) if name.startswith("use_")]
USES: dict[str, Callable[[Any], None]] = {f.__annotations__["model"].__name__: f for f in _USE_FUNCTIONS}
assert len(USES) == len(_USE_FUNCTIONS), "two use_ functions take the same class"
