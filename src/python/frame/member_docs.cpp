/*
 * Builds the signature and docstring text of class members from two constant tables, one for
 * properties and one for method results. Both are keyed by class name and member name, with an
 * empty class name for rows that classes share. A lookup reads the class's Python name, tries its
 * own row and then falls back to the shared one. Properties go through a hash index built on first
 * use, while the short method table is scanned. The text functions then combine what was found
 * with what the caller supplied, and a name found nowhere still gets a usable result.
 */
#include "python/frame/member_docs.hpp"

#include <nanobind/stl/string.h>

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace merova::py {

namespace {

// Spelled with the full module path because the text is pasted into signatures exactly as it
// stands here.
constexpr const char* kF64 = "numpy.typing.NDArray[numpy.float64]";
constexpr const char* kF32 = "numpy.typing.NDArray[numpy.float32]";
constexpr const char* kI64 = "numpy.typing.NDArray[numpy.int64]";

struct Entry {
  const char* class_name;  // "" for the entry every class with this property shares
  const char* name;
  // Must not be null, even in a row whose doc is: property_description appends it to a string
  // without a test. The shared "metadata" row shows the allowed form, a type with a null doc.
  const char* type;
  const char* doc;  // nullptr: the docstring given where the property is defined
};

// Shared entries first (class ""), then each class's own, in the order of the module.
constexpr Entry kEntries[] = {
    {"", "alpha", kF64, "The document-topic Dirichlet prior, one value per topic. Available after fit."},
    {"", "author_names", "list[str]",
     "One label per author, in the row order of author_positions. Available after fit."},
    {"", "author_positions", kF64, "The fitted position of every author, authors x dimensions. Available after fit."},
    {"", "bound", "float", "The fit's final objective bound (NaN when no iteration ran). Available after fit."},
    {"", "bound_history", "list[float]",
     "The bound after every iteration of the fit, in order. Available after fit."},
    {"", "content_kappa", "dict[str, numpy.typing.NDArray[numpy.float64]]",
     "The content model's word deviations, by name of the block (baseline, topic, group and interaction "
     "deviations). Available after fit."},
    {"", "contrastive", "bool",
     "Whether the contrastive (InfoNCE) term is part of training; available from construction."},
    {"", "converged", "bool",
     "True when the fit stopped early because convergence_tol was met. Available after fit."},
    {"", "doc_lengths", "list[int]",
     "The token count of every training document, in document order. Available after fit."},
    {"", "doc_names", "list[str]", "One name per training document, in document order. Available after fit."},
    {"", "doc_topic", kF64,
     "Topic proportions of the training documents, documents x topics; each row sums to 1. Available after "
     "fit."},
    {"", "early_stopped", "bool",
     "True when the fit stopped early because convergence_tol was met (the same as converged). Available "
     "after fit."},
    {"", "epochs_run", "int", "The number of training epochs the fit ran. Available after fit."},
    {"", "error_history", "list[float]",
     "The reconstruction error after every iteration, in order. Available after fit."},
    {"", "eta_cov", kF32,
     "Posterior covariance of every document's topic coordinates, documents x (topics - 1) x (topics - 1) "
     "(float32). Available after fit."},
    {"", "eta_mean", kF64,
     "Posterior means of the documents' topic coordinates, documents x (topics - 1). Available after fit."},
    {"", "feature_effect_se", kF64, "Standard errors of feature_effects, topics x covariates. Available after fit."},
    {"", "feature_effects", kF64,
     "Coefficients of the covariates on the topic prior, topics x covariates. Available after fit."},
    {"", "feature_names", "list[str]",
     "One name per covariate column of the fit, in column order. Available after fit."},
    {"", "fit_history", "list[tuple[int, float]]",
     "The fit's convergence trace as (iteration, value) pairs, in order. Available after fit."},
    {"", "groups", "list[str]",
     "The content-covariate levels, in the order of the group axis of the topic-word results. Available "
     "after fit."},
    {"", "inference", "str", "The inference method chosen in the constructor; available from construction."},
    {"", "initialization", "str | None",
     "How the fit initialised the topics (\"spectral\" or \"random\"); None before fit."},
    {"", "iters_run", "int", "The number of iterations the fit ran. Available after fit."},
    {"", "labels", "list[int]", "The topic of every training document (-1 for outliers). Available after fit."},
    {"", "log_likelihood", "float",
     "The log-likelihood of the data under the fitted parameters. Available after fit."},
    {"", "log_likelihood_history", "list[tuple[int, float]]",
     "The log-likelihood trace as (sweep, log-likelihood) pairs, in order. Available after fit."},
    {"", "metadata", "typing.Any", nullptr},
    {"", "model_family", "str", "The name of the model family this class belongs to; available from construction."},
    {"", "num_authors", "int", "The number of authors (rows of author_positions). Available after fit."},
    {"", "num_dims", "int", "The number of position dimensions; available from construction."},
    {"", "num_times", "int", "The number of time slices of the fit. Available after fit."},
    {"", "num_topics", "int", "The number of topics K."},
    {"", "position_se", kF64,
     "Standard error of every author position, in the shape of author_positions. Available after fit."},
    {"", "prevalence_effects", kF64,
     "Regression coefficients of the prevalence covariates (intercept first) on the topic coordinates, "
     "covariates x (topics - 1). Available after fit."},
    {"", "prior", "str", "The prior chosen in the constructor; available from construction."},
    {"", "reconstruction_error", "float",
     "The final reconstruction error of the factorisation, under the loss of the fit. Available after fit."},
    {"", "seed", "int", "The random seed given to the constructor; available from construction."},
    {"", "settings", "dict[str, typing.Any]",
     "The constructor settings as a dict of keyword to value; available from construction (and after "
     "load)."},
    {"", "theta_draws", "numpy.typing.NDArray[numpy.float32] | None",
     "Retained posterior draws of the document-topic proportions, draws x documents x topics (float32); "
     "None before fit, after load or when the fit kept none."},
    {"", "topic_correlation", kF64,
     "Correlation between topics implied by the fitted topic covariance, topics x topics. Available after "
     "fit."},
    {"", "topic_covariance", kF64,
     "Covariance of the topic coordinates across documents, (topics - 1) x (topics - 1). Available after "
     "fit."},
    {"", "topic_embeddings", kF64,
     "The topic embeddings, topics x embedding dimensions, in the space of the word embeddings. Available "
     "after fit."},
    {"", "topic_names", "list[str]",
     "One name per topic, in topic order (\"topic_0\", \"topic_1\", ... unless the model names its topics "
     "itself); assign a list of K strings to rename them. Available after fit."},
    {"", "topic_word", kF64,
     "Word distribution of every topic, topics x words (the columns follow vocabulary); each row sums to "
     "1. Available after fit."},
    {"", "variational", "str",
     "The per-document posterior approximation chosen in the constructor; available from construction."},
    {"", "vocabulary", "list[str]",
     "The training vocabulary in word-id order: the word axis of the word-level results (the columns of "
     "topic_word). Available after fit."},
    {"", "word_embeddings", kF64,
     "The word embeddings the fit used, words x embedding dimensions. Available after fit."},
    // SAGE
    {"SAGE", "content_kappa", "dict[str, numpy.typing.NDArray[numpy.float64]]",
     "The sparse log-frequency deviations from the background, by block name, each of the block's rows x "
     "words. Available after fit."},
    {"SAGE", "num_groups", "int", "The number of groups (content-covariate levels) of the fit. Available after fit."},
    {"SAGE", "topic_word", kF64,
     "Word distribution of every topic in every group, topics x groups x words. Available after fit."},
    {"SAGE", "topic_word_marginal", kF64,
     "Word distribution of every topic averaged over the groups, topics x words. Available after fit."},
};

using Key = std::pair<std::string_view, std::string_view>;

struct KeyHash {
  std::size_t operator()(const Key& k) const {
    // The factor 31 makes the order of the two parts count, so swapping class and member name
    // normally gives another hash. Collisions do no harm to the result, since the map still
    // compares the full pair.
    return std::hash<std::string_view>()(k.first) * 31 + std::hash<std::string_view>()(k.second);
  }
};

const Entry* find_entry(std::string_view class_name, std::string_view name) {
  // Built once, on the first lookup, and never deleted, so no destructor runs at exit while
  // something might still ask for an entry. The initialisation of a function-local static is
  // thread-safe, and the map is only read afterwards.
  static const auto* index = [] {
    auto* map = new std::unordered_map<Key, const Entry*, KeyHash>();
    // The loop variable has to be a reference, because the map stores its address, which must
    // point into kEntries. The keys are views of string literals and need no copies. If two rows
    // had the same class and name, emplace would keep the first.
    for (const Entry& e : kEntries) map->emplace(Key{e.class_name, e.name}, &e);
    return map;
  }();
  auto it = index->find(Key{class_name, name});
  // Null means that there is no row for exactly this class name. Falling back to the shared row is
  // left to the caller, which asks again with "".
  return it == index->end() ? nullptr : it->second;
}

// The result type of methods, by class ("" for the shared entry of a name); "{cls}" stands for
// the class's own name.
struct Result {
  const char* class_name;
  const char* name;
  // A null type leaves the signature unchanged. In a class's own row it would also hide the shared
  // row, since the fallback happens only when no row is found.
  const char* type;
};

// One annotation has to cover every shape of the result: nested or flat lists, holding either bare
// words or (word, number) pairs.
constexpr const char* kTopWords =
    "list[list[str]] | list[list[tuple[str, float]]] | list[str] | list[tuple[str, float]]";

// A name may stand both here and in kEntries, as log_likelihood does: the tables are searched by
// separate functions, so the method and the property do not clash.
constexpr Result kResults[] = {
    {"", "fit", "typing_extensions.Self"},
    {"", "save", "None"},
    {"", "load", "{cls}"},
    {"", "top_words", kTopWords},
    {"", "coherence", kF64},
    {"", "transform", kF64},
    {"", "fit_transform", kF64},
    {"", "posterior_doc_topic", kF64},
    {"", "_recompute_eta_cov", kF32},
    {"", "topic_word_at", kF64},
    {"", "word_contrast", "list[tuple[str, float]]"},
    {"", "predict_proba", kF64},
    {"", "merge_topics", "None"},
    {"", "reduce_outliers", "int"},
    {"", "log_likelihood", "float"},
    {"ThreadTM", "group_labels", "list[str]"},
    {"ThreadTM", "blend_weights", "dict[str, float]"},
};

const Result* find_result(std::string_view class_name, std::string_view name) {
  // The comparison is by content, through string_view, and the first match wins. The reference
  // matters here too, since the returned pointer must outlive the loop.
  for (const Result& r : kResults)
    if (r.class_name == class_name && r.name == name) return &r;
  return nullptr;
}

// Rows are matched on this exact name, with no walk through base classes: a subclass under another
// name gets the shared rows and not those of its parent.
std::string class_name_of(nb::handle cls) { return nb::cast<std::string>(nb::str(nb::getattr(cls, "__name__"))); }

}  // namespace

std::string method_signature(nb::handle cls, const char* signature) {
  std::string sig = signature;
  // The rfind call with position 0 is a "starts with" test. Text that does not begin with "def "
  // is returned untouched, because the name is cut out below by fixed offsets.
  if (sig.find("->") != std::string::npos || sig.rfind("def ", 0) != 0) return sig;
  const std::size_t open = sig.find('(');
  if (open == std::string::npos) return sig;
  // Skips the four characters of "def ". In "def fit(self)" the parenthesis is at 7, so 3
  // characters from position 4 give "fit".
  const std::string name = sig.substr(4, open - 4);
  const std::string class_name = class_name_of(cls);
  const Result* r = find_result(class_name, name);
  if (!r) r = find_result("", name);
  if (!r || !r->type) return sig;
  std::string type = r->type;
  // Only the first "{cls}" is replaced, and 5 is its length. For SAGE, the shared row of load
  // yields "SAGE"; "typing_extensions.Self" has no placeholder and passes through as written.
  if (const std::size_t at = type.find("{cls}"); at != std::string::npos) type.replace(at, 5, class_name);
  return sig + " -> " + type;
}

// Type and docstring are chosen separately, so they may come from different rows. A class's own
// row with a null doc still decides the type, while the docstring comes from the definition or the
// shared row.
PropertyText property_description(nb::handle cls, const char* name, const char* doc) {
  const std::string class_name = class_name_of(cls);
  const Entry* own = find_entry(class_name, name);
  const Entry* shared = find_entry("", name);
  const char* type = own ? own->type : shared ? shared->type : "object";
  // An own docstring beats the one passed in, which in turn beats the shared one; when all are
  // missing the result is an empty string, not a null pointer.
  const char* text = own && own->doc ? own->doc : (doc && *doc) ? doc : shared && shared->doc ? shared->doc : "";
  return PropertyText{std::string("def ") + name + "(self, /) -> " + type, text};
}

// Here a docstring passed in beats even the class's own row, unlike in the overload above. With a
// null type and the docstring "x", seed becomes "def seed(self, /) -> int" with "x" as its
// docstring.
PropertyText property_description(nb::handle cls, const char* name, const char* doc, const char* type) {
  if (type && *type && doc && *doc) return PropertyText{std::string("def ") + name + "(self, /) -> " + type, doc};
  // The empty docstring asks for the catalogue's text alone; whatever the caller did supply is
  // laid over it in the next two steps.
  PropertyText text = property_description(cls, name, "");
  if (type && *type) text.signature = std::string("def ") + name + "(self, /) -> " + type;
  if (doc && *doc) text.doc = doc;
  return text;
}

}  // namespace merova::py
