// The properties that several classes define with one meaning (vocabulary, doc_names, settings,
// fit_history, ...): each one's name, Python type (as a type checker reads it) and one-line
// docstring, written once here and named at every definition:
//
//   def_property<PyLda>(cls, props::vocabulary, [](const PyLda& s) { return s.fitted().corpus.vocabulary; });
//
// A property whose meaning is the class's own states its type and docstring where it is defined.
#pragma once

namespace merova::py {

// Python types as declarations state them.
inline constexpr const char* kNdF64 = "numpy.typing.NDArray[numpy.float64]";
// Single precision is part of the declared type: eta_cov uses this string, while theta_draws
// spells out its own because it may also be None.
inline constexpr const char* kNdF32 = "numpy.typing.NDArray[numpy.float32]";
inline constexpr const char* kNdI64 = "numpy.typing.NDArray[numpy.int64]";
// The four shapes follow two choices: all topics or one, and plain words or (word, weight) pairs.
// One topic with weights, for example, is list[tuple[str, float]].
inline constexpr const char* kTopWordsType =
    "list[list[str]] | list[list[tuple[str, float]]] | list[str] | list[tuple[str, float]]";
inline constexpr const char* kWordScores = "list[tuple[str, float]]";

// The members are bare pointers without ownership, so they must point at strings that live as long
// as the program, as the literals below do. The type is only text: nothing here checks it against
// what a getter returns, so the two must be changed together.
struct SharedProperty {
  const char* name;
  const char* type;
  const char* doc;
};

namespace props {

inline constexpr SharedProperty alpha{"alpha", kNdF64,
    "The document-topic Dirichlet prior, one value per topic. Available after fit."};
inline constexpr SharedProperty author_names{"author_names", "list[str]",
    "One label per author, in the row order of author_positions. Available after fit."};
inline constexpr SharedProperty author_positions{"author_positions", kNdF64,
    "The fitted position of every author, authors x dimensions. Available after fit."};
// NaN compares unequal even to itself, so code looking for a fit without iterations needs isnan
// rather than ==.
inline constexpr SharedProperty bound{"bound", "float",
    "The fit's final objective bound (NaN when no iteration ran). Available after fit."};
// A plain list of floats, unlike the (iteration, value) pairs of fit_history: the position gives
// the iteration, so index 0 holds the first.
inline constexpr SharedProperty bound_history{"bound_history", "list[float]",
    "The bound after every iteration of the fit, in order. Available after fit."};
inline constexpr SharedProperty content_kappa{"content_kappa", "dict[str, numpy.typing.NDArray[numpy.float64]]",
    "The content model's word deviations, by name of the block (baseline, topic, group and interaction "
    "deviations). Available after fit."};
inline constexpr SharedProperty contrastive{"contrastive", "bool",
    "Whether the contrastive (InfoNCE) term is part of training; available from construction."};
inline constexpr SharedProperty converged{"converged", "bool",
    "True when the fit stopped early because convergence_tol was met. Available after fit."};
inline constexpr SharedProperty doc_lengths{"doc_lengths", "list[int]",
    "The token count of every training document, in document order. Available after fit."};
inline constexpr SharedProperty doc_names{"doc_names", "list[str]",
    "One name per training document, in document order. Available after fit."};
// For 200 documents and 10 topics the shape is (200, 10). Topics are the rows of topic_word
// instead, so doc_topic times topic_word gives documents x words.
inline constexpr SharedProperty doc_topic{"doc_topic", kNdF64,
    "Topic proportions of the training documents, documents x topics; each row sums to 1. Available after fit."};
// A second name for converged by contract; a class that offers both must return the same value for
// both.
inline constexpr SharedProperty early_stopped{"early_stopped", "bool",
    "True when the fit stopped early because convergence_tol was met (the same as converged). Available after "
    "fit."};
inline constexpr SharedProperty epochs_run{"epochs_run", "int",
    "The number of training epochs the fit ran. Available after fit."};
inline constexpr SharedProperty error_history{"error_history", "list[float]",
    "The reconstruction error after every iteration, in order. Available after fit."};
// With K = 10 each document has a 9 x 9 block, so 1,000 documents hold 81,000 values: 324,000
// bytes in float32, and twice that in float64.
inline constexpr SharedProperty eta_cov{"eta_cov", kNdF32,
    "Posterior covariance of every document's topic coordinates, documents x (topics - 1) x (topics - 1) "
    "(float32). Available after fit."};
// One column fewer than doc_topic: with K = 10 a row has 9 coordinates, so a column number here is
// not a topic number there.
inline constexpr SharedProperty eta_mean{"eta_mean", kNdF64,
    "Posterior means of the documents' topic coordinates, documents x (topics - 1). Available after fit."};
// Shares the shape of feature_effects, so the error of entry (k, c) there is entry (k, c) here.
inline constexpr SharedProperty feature_effect_se{"feature_effect_se", kNdF64,
    "Standard errors of feature_effects, topics x covariates. Available after fit."};
inline constexpr SharedProperty feature_effects{"feature_effects", kNdF64,
    "Coefficients of the covariates on the topic prior, topics x covariates. Available after fit."};
inline constexpr SharedProperty feature_names{"feature_names", "list[str]",
    "One name per covariate column of the fit, in column order. Available after fit."};
// def_gibbs_results can serve the same stored trace under several names. Pairs made by
// numbered_history count from 1, not 0.
inline constexpr SharedProperty fit_history{"fit_history", "list[tuple[int, float]]",
    "The fit's convergence trace as (iteration, value) pairs, in order. Available after fit."};
inline constexpr SharedProperty groups{"groups", "list[str]",
    "The content-covariate levels, in the order of the group axis of the topic-word results. Available after fit."};
inline constexpr SharedProperty inference{"inference", "str",
    "The inference method chosen in the constructor; available from construction."};
// The type admits None because reading the property before fit yields that value.
inline constexpr SharedProperty initialization{"initialization", "str | None",
    "How the fit initialised the topics (\"spectral\" or \"random\"); None before fit."};
inline constexpr SharedProperty iters_run{"iters_run", "int",
    "The number of iterations the fit ran. Available after fit."};
// Filter out -1 before using a label as an index: in Python it would silently pick the last topic.
inline constexpr SharedProperty labels{"labels", "list[int]",
    "The topic of every training document (-1 for outliers). Available after fit."};
inline constexpr SharedProperty log_likelihood{"log_likelihood", "float",
    "The log-likelihood of the data under the fitted parameters. Available after fit."};
inline constexpr SharedProperty log_likelihood_history{"log_likelihood_history", "list[tuple[int, float]]",
    "The log-likelihood trace as (sweep, log-likelihood) pairs, in order. Available after fit."};
inline constexpr SharedProperty model_family{"model_family", "str",
    "The name of the model family this class belongs to; available from construction."};
inline constexpr SharedProperty num_authors{"num_authors", "int",
    "The number of authors (rows of author_positions). Available after fit."};
inline constexpr SharedProperty num_dims{"num_dims", "int",
    "The number of position dimensions; available from construction."};
inline constexpr SharedProperty num_times{"num_times", "int",
    "The number of time slices of the fit. Available after fit."};
inline constexpr SharedProperty num_topics{"num_topics", "int", "The number of topics K."};
inline constexpr SharedProperty position_se{"position_se", kNdF64,
    "Standard error of every author position, in the shape of author_positions. Available after fit."};
// Covariates are the rows here, the reverse of feature_effects. With an intercept, two covariates
// and K = 5 the shape is (3, 4).
inline constexpr SharedProperty prevalence_effects{"prevalence_effects", kNdF64,
    "Regression coefficients of the prevalence covariates (intercept first) on the topic coordinates, covariates "
    "x (topics - 1). Available after fit."};
inline constexpr SharedProperty prior{"prior", "str",
    "The prior chosen in the constructor; available from construction."};
inline constexpr SharedProperty reconstruction_error{"reconstruction_error", "float",
    "The final reconstruction error of the factorisation, under the loss of the fit. Available after fit."};
inline constexpr SharedProperty seed{"seed", "int",
    "The random seed given to the constructor; available from construction."};
inline constexpr SharedProperty settings{"settings", "dict[str, typing.Any]",
    "The constructor settings as a dict of keyword to value; available from construction (and after load)."};
// def_theta_draws returns None both without a state and for a state without draws, hence the union
// type. Size grows with all three axes: 25 draws of 1,000 documents and 10 topics are 250,000
// values, or 1,000,000 bytes.
inline constexpr SharedProperty theta_draws{"theta_draws", "numpy.typing.NDArray[numpy.float32] | None",
    "Retained posterior draws of the document-topic proportions, draws x documents x topics (float32); None "
    "before fit, after load or when the fit kept none."};
// Full K x K, while topic_covariance is one smaller each way: K = 5 gives 5 x 5 here and 4 x 4
// there.
inline constexpr SharedProperty topic_correlation{"topic_correlation", kNdF64,
    "Correlation between topics implied by the fitted topic covariance, topics x topics. Available after fit."};
inline constexpr SharedProperty topic_covariance{"topic_covariance", kNdF64,
    "Covariance of the topic coordinates across documents, (topics - 1) x (topics - 1). Available after fit."};
inline constexpr SharedProperty topic_embeddings{"topic_embeddings", kNdF64,
    "The topic embeddings, topics x embedding dimensions, in the space of the word embeddings. Available after "
    "fit."};
// Where def_topic_names defines it, the setter takes exactly K names: with K = 3, a list of two
// raises ValueError "topic_names must have length 3 (got 2)".
inline constexpr SharedProperty topic_names{"topic_names", "list[str]",
    "One name per topic, in topic order (\"topic_0\", \"topic_1\", ... unless the model names its topics itself); "
    "assign a list of K strings to rename them. Available after fit."};
inline constexpr SharedProperty topic_word{"topic_word", kNdF64,
    "Word distribution of every topic, topics x words (the columns follow vocabulary); each row sums to 1. "
    "Available after fit."};
inline constexpr SharedProperty variational{"variational", "str",
    "The per-document posterior approximation chosen in the constructor; available from construction."};
// Word id i is entry i here and column i of topic_word, so reordering one without the other would
// mislabel the words.
inline constexpr SharedProperty vocabulary{"vocabulary", "list[str]",
    "The training vocabulary in word-id order: the word axis of the word-level results (the columns of "
    "topic_word). Available after fit."};
inline constexpr SharedProperty word_embeddings{"word_embeddings", kNdF64,
    "The word embeddings the fit used, words x embedding dimensions. Available after fit."};

}  // namespace props

}  // namespace merova::py
