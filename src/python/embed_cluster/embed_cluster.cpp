// The embedding-cluster classes Top2Vec and BERTopic: keyword-only constructors that convert
// every keyword in order and then run the shared checks (cluster_options.hpp), the members
// that need no fit (`settings`, `seed` and `__repr__`), Top2Vec's fit, reads, searches, topic
// edits and model file (kind 14), and BERTopic's fit, window distributions, topic edits and
// model file (kind 15).
#include "python/embed_cluster/embed_cluster.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/corpus/builder.hpp"
#include "models/embed_cluster/bertopic.hpp"
#include "models/embed_cluster/cluster_options.hpp"
#include "models/embed_cluster/cluster_state.hpp"
#include "models/embed_cluster/top2vec.hpp"
#include "python/bindings.hpp"
#include "python/frame/args.hpp"
#include "python/frame/converters.hpp"
#include "python/frame/documents.hpp"
#include "python/frame/fit_docs.hpp"
#include "python/frame/members.hpp"
#include "python/frame/model.hpp"
#include "python/frame/params.hpp"
#include "python/frame/neural_results.hpp"
#include "python/frame/progress.hpp"
#include "python/frame/registry.hpp"
#include "python/frame/results.hpp"
#include "python/frame/topics.hpp"
#include "python/frame/warnings.hpp"

namespace merova::py {

// Messages are raised one at a time in the order cluster_diagnostics returns them. If the user's
// warning filter turns one into an exception, the loop stops there and the later messages are not
// issued.
void warn_cluster_diagnostics(std::string_view model, std::string_view clusterer, std::uint64_t num_topics,
                              const std::vector<std::int64_t>& labels, const std::optional<TopicMerge>& merge) {
  for (const std::string& message : cluster_diagnostics(model, clusterer, num_topics, labels, merge))
    warn_user_checked(message);
}

namespace embed_cluster_binding {
namespace {

// The two classes differ in their settings type: plain clustering options here, BertopicSettings
// (clustering plus topic options) below. The settings_of and options_of overloads hide that
// difference from the shared templates.
struct PyTop2Vec : ModelObject<EmbeddingClusterOptions, Top2VecState> {};
struct PyBertopic : ModelObject<BertopicSettings, BertopicState> {};

// The constructor's values as converted, before the checks.
struct Given {
  // Filled in place by the keyword setters and later moved into the option check, so a Given
  // serves one construction only.
  EmbeddingClusterOptions cluster;
  BertopicOptions topics;
  // Held outside `cluster` because the stored option is a plain number that cannot say "not
  // given". check_embedding_cluster_options receives this optional and settles the final value.
  std::optional<std::uint64_t> min_samples;
  // Kept as text until the check turns it into the stored reducer value; `settings` converts that
  // value back to text with reducer_name.
  std::string reducer = "umap";
};

using ClusterKeys = KeywordTable<Given, BertopicSettings>;

// Generic over the optional's number type, since nr_topics is unsigned and num_clusters is signed.
// An empty optional is reported as None, never as 0.
nb::object optional_int(const auto& v) {
  if (!v) return nb::none();
  return nb::int_(*v);
}

// Both classes' keywords; each class takes those it lists, in its own order.
const ClusterKeys::Entry kKeywords[] = {
    {"n_components", "5", [](Given& g, std::string_view n, nb::handle h) { g.cluster.n_components = to_u64(n, h); },
     [](const BertopicSettings& s) -> nb::object { return nb::int_(s.cluster.n_components); }},
    {"min_cluster_size", "15",
     [](Given& g, std::string_view n, nb::handle h) { g.cluster.min_cluster_size = to_u64(n, h); },
     [](const BertopicSettings& s) -> nb::object {
       return nb::int_(s.cluster.min_cluster_size);
     }},
    {"min_samples", "None",
     [](Given& g, std::string_view n, nb::handle h) {
       // An explicit None leaves the optional empty, just as if the keyword had not been passed,
       // so both spellings get the same default from the later check.
       if (!h.is_none()) g.min_samples = to_u64(n, h);
     },
     [](const BertopicSettings& s) -> nb::object { return nb::int_(s.cluster.min_samples); }},
    {"nr_topics", "None",
     [](Given& g, std::string_view n, nb::handle h) {
       // None keeps nr_topics empty, which is a different state from any number and is reported
       // back as None.
       if (!h.is_none()) g.topics.nr_topics = to_u64(n, h);
     },
     [](const BertopicSettings& s) { return optional_int(s.topics.nr_topics); }},
    {"window", "4", [](Given& g, std::string_view n, nb::handle h) { g.topics.window = to_u64(n, h); },
     [](const BertopicSettings& s) -> nb::object { return nb::int_(s.topics.window); }},
    {"stride", "1", [](Given& g, std::string_view n, nb::handle h) { g.topics.stride = to_u64(n, h); },
     [](const BertopicSettings& s) -> nb::object { return nb::int_(s.topics.stride); }},
    {"reducer", "\"umap\"", [](Given& g, std::string_view n, nb::handle h) { g.reducer = to_string(n, h); },
     [](const BertopicSettings& s) -> nb::object {
       // Reports the checked value, not the caller's text, because Given::reducer does not outlive
       // construction.
       return nb::str(reducer_name(s.cluster.reducer));
     }},
    {"n_neighbors", "15", [](Given& g, std::string_view n, nb::handle h) { g.cluster.n_neighbors = to_u64(n, h); },
     [](const BertopicSettings& s) -> nb::object { return nb::int_(s.cluster.n_neighbors); }},
    {"bm25", "False", [](Given& g, std::string_view n, nb::handle h) { g.topics.bm25 = to_bool(n, h); },
     [](const BertopicSettings& s) -> nb::object { return nb::bool_(s.topics.bm25); }},
    {"reduce_frequent", "False", [](Given& g, std::string_view n, nb::handle h) { g.topics.reduce_frequent = to_bool(n, h); },
     [](const BertopicSettings& s) -> nb::object {
       return nb::bool_(s.topics.reduce_frequent);
     }},
    {"weighting", "\"c-tf-idf\"", [](Given& g, std::string_view n, nb::handle h) { g.topics.weighting = to_string(n, h); },
     [](const BertopicSettings& s) -> nb::object { return nb::str(s.topics.weighting.c_str()); }},
    {"min_similarity", "0.0", [](Given& g, std::string_view n, nb::handle h) { g.topics.min_similarity = to_f64(n, h); },
     [](const BertopicSettings& s) -> nb::object {
       return nb::float_(s.topics.min_similarity);
     }},
    {"clusterer", "\"hdbscan\"", [](Given& g, std::string_view n, nb::handle h) { g.cluster.clusterer = to_string(n, h); },
     [](const BertopicSettings& s) -> nb::object {
       return nb::str(s.cluster.clusterer.c_str());
     }},
    {"num_clusters", "None",
     [](Given& g, std::string_view n, nb::handle h) {
       // Read as a signed integer, unlike the other counts in this table, so the sign survives the
       // conversion and judging the value is left to check_embedding_cluster_options.
       if (!h.is_none()) g.cluster.num_clusters = to_i64(n, h);
     },
     [](const BertopicSettings& s) { return optional_int(s.cluster.num_clusters); }},
    {"resolution", "1.0", [](Given& g, std::string_view n, nb::handle h) { g.cluster.resolution = to_f64(n, h); },
     [](const BertopicSettings& s) -> nb::object { return nb::float_(s.cluster.resolution); }},
    {"knn_neighbors", "15", [](Given& g, std::string_view n, nb::handle h) { g.cluster.knn_neighbors = to_u64(n, h); },
     [](const BertopicSettings& s) -> nb::object {
       return nb::int_(s.cluster.knn_neighbors);
     }},
    {"diagnostics", "True", [](Given& g, std::string_view n, nb::handle h) { g.cluster.diagnostics = to_bool(n, h); },
     [](const BertopicSettings& s) -> nb::object { return nb::bool_(s.cluster.diagnostics); }},
    {"min_dist", "0.0", [](Given& g, std::string_view n, nb::handle h) { g.cluster.umap.min_dist = to_f64(n, h); },
     [](const BertopicSettings& s) -> nb::object { return nb::float_(s.cluster.umap.min_dist); }},
    {"spread", "1.0", [](Given& g, std::string_view n, nb::handle h) { g.cluster.umap.spread = to_f64(n, h); },
     [](const BertopicSettings& s) -> nb::object { return nb::float_(s.cluster.umap.spread); }},
    {"n_epochs", "0", [](Given& g, std::string_view n, nb::handle h) { g.cluster.umap.n_epochs = to_u64(n, h); },
     [](const BertopicSettings& s) -> nb::object { return nb::int_(s.cluster.umap.n_epochs); }},
    {"negative_sample_rate", "5",
     [](Given& g, std::string_view n, nb::handle h) { g.cluster.umap.negative_sample_rate = to_u64(n, h); },
     [](const BertopicSettings& s) -> nb::object {
       return nb::int_(s.cluster.umap.negative_sample_rate);
     }},
    {"repulsion_strength", "1.0",
     [](Given& g, std::string_view n, nb::handle h) { g.cluster.umap.repulsion_strength = to_f64(n, h); },
     [](const BertopicSettings& s) -> nb::object {
       return nb::float_(s.cluster.umap.repulsion_strength);
     }},
    {"metric", "\"cosine\"", [](Given& g, std::string_view n, nb::handle h) { g.cluster.umap.metric = to_string(n, h); },
     [](const BertopicSettings& s) -> nb::object { return nb::str(s.cluster.umap.metric.c_str()); }},
    {"seed", "13", [](Given& g, std::string_view n, nb::handle h) { g.cluster.seed = to_u64(n, h); },
     [](const BertopicSettings& s) -> nb::object { return nb::int_(s.cluster.seed); }},
};

// Picks its keywords by name from the shared table, so a name here must match an entry of
// kKeywords. BERTopic's own keywords (nr_topics, window, stride, bm25, reduce_frequent, weighting,
// min_similarity) are left out. The 0 is the number of arguments accepted by position, which makes
// the constructor keyword-only.
const ClusterKeys kTop2VecInit{"Top2Vec.__new__",
                              0,
                              kKeywords,
                              {"n_components", "min_cluster_size", "min_samples", "reducer", "n_neighbors", "clusterer",
                               "num_clusters", "resolution", "knn_neighbors", "diagnostics", "min_dist", "spread",
                               "n_epochs", "negative_sample_rate", "repulsion_strength", "metric", "seed"}};
// Lists the whole of kKeywords. A keyword added to the table reaches a class only once its name is
// also added to that class's list.
const ClusterKeys kBertopicInit{
    "BERTopic.__new__",
    0,
    kKeywords,
    {"n_components", "min_cluster_size", "min_samples", "nr_topics", "window", "stride", "reducer", "n_neighbors",
     "bm25", "reduce_frequent", "weighting", "min_similarity", "clusterer", "num_clusters", "resolution",
     "knn_neighbors", "diagnostics", "min_dist", "spread", "n_epochs", "negative_sample_rate", "repulsion_strength",
     "metric", "seed"}};

// The settings as `settings` reports them (Top2Vec lists none of BERTopic's own keywords).
BertopicSettings settings_of(const PyTop2Vec& s) { return BertopicSettings{s.settings, BertopicOptions{}}; }
// Returns the object's own settings by reference, while the Top2Vec overload builds a temporary
// BertopicSettings around its options so that one set of getters can serve both classes.
const BertopicSettings& settings_of(const PyBertopic& s) { return s.settings; }
// The options_of pair gives shared code the clustering options wherever they are stored; `seed` is
// read through it.
const EmbeddingClusterOptions& options_of(const PyTop2Vec& s) { return s.settings; }
const EmbeddingClusterOptions& options_of(const PyBertopic& s) { return s.settings.cluster; }
// Tests the state pointer instead of calling fitted(), so `__repr__` works on an unfitted object
// and shows 0 topics there.
std::uint64_t num_topics_of(const PyTop2Vec& s) { return s.state ? s.state->model.num_topics : 0; }
std::uint64_t num_topics_of(const PyBertopic& s) { return s.state ? s.state->model.num_topics : 0; }

// settings, seed and __repr__, then the class's registration. The frame's common bundle does
// not fit these classes: seed and settings carry docstrings of their own, num_topics is the
// fit's (not a constructor keyword), and the repr shows fitted before num_topics.
template <class Py>
void def_cluster_members(nb::module_& m, nb::class_<Py>& cls, const char* name, const ClusterKeys& keys,
                         const char* settings_doc) {
  // The getter captures `keys` by reference and lives as long as the Python class, so callers must
  // pass a table of static lifetime, as kTop2VecInit and kBertopicInit are.
  def_property<Py>(cls, "settings", "dict[str, typing.Any]", settings_doc,
                   [&keys](const Py& s) { return keys.settings(settings_of(s)); });
  def_property<Py>(cls, "seed", "int", "The seed of every random stream.",
                   [](const Py& s) { return options_of(s).seed; });
  // `name` is captured as a bare pointer, so it has to outlive the class; both callers pass a
  // string literal.
  def_self<Py>(cls, "__repr__", [name](const Py& s) {
    return fmt("{}(fitted={}, num_topics={})", name, s.is_fitted(), num_topics_of(s));
  });
  register_class(m, cls, name);
}

// topic_names of a fitted model (both classes): the names converted first, then the fit, then
// one name per topic.
template <class Py>
void def_fit_topic_names(nb::class_<Py>& cls) {
  // The getter builds a new Python list on each read, so changing that list does not rename
  // anything. Names change only by assigning a whole list.
  def_property_rw<Py>(
      cls, props::topic_names, [](const Py& s) { return str_list(s.fitted().topic_names); },
      [](Py& s, nb::handle value) {
        // Converting before asking for the fit means a value of the wrong type is reported first,
        // even on an unfitted model.
        std::vector<std::string> given = to_string_list("names", value);
        auto& f = s.fitted();
        // The length is checked before anything is stored, so a rejected assignment leaves the old
        // names in place. With 3 topics, a list of 2 names fails with "must have length 3 (got
        // 2)".
        if (given.size() != f.model.num_topics)
          throw_value_error(fmt("topic_names must have length {} (got {})", f.model.num_topics, given.size()));
        // Keeps the rule that topic_names has exactly one entry per topic, in topic order.
        f.topic_names = std::move(given);
      });
}

// fit_history, converged and early_stopped of a fit that neither iterates to a criterion nor
// keeps a trace (both classes).
template <class Py>
void def_no_trace(nb::class_<Py>& cls) {
  // The getters ignore the object, so these properties can be read before a fit as well as after
  // it.
  def_property<Py>(cls, "fit_history", "list[tuple[int, float]]",
                   "Always empty: this model keeps no convergence trace.", [](const Py&) { return nb::list(); });
  for (const char* name : {"converged", "early_stopped"})
    def_property<Py>(cls, name, "None", "Always None: this model has no early-stopping criterion.",
                     [](const Py&) { return nb::none(); });
}

// The documents' topics (both classes): -1 for a noise document.
nb::list label_list(const std::vector<std::int64_t>& labels) {
  // Builds a fresh list of Python ints on each call; noise labels pass through as -1 and are not
  // mapped to None.
  nb::list out;
  for (const std::int64_t l : labels) out.append(nb::int_(l));
  return out;
}

// The return type shown for searches whose hits are topic or document numbers; word searches use
// kWordScores instead.
constexpr const char* kIndexScores = "list[tuple[int, float]]";

// ---- the methods' keywords ----

// The matrix of rows of one width: "{name} has ragged rows; ..." otherwise.
Matrix uniform_rows(MatrixRead&& read, const char* name, const char* what) {
  // Raggedness is recorded by the reader and only raised here, which lets callers report other
  // faults, such as a wrong row count or non-finite values, first. `what` names the row in the
  // message, as in "every document vector must have the same length".
  if (read.ragged) throw_value_error(fmt("{} has ragged rows; every {} vector must have the same length", name, what));
  return std::move(read.matrix);
}

// The embeddings of a fit's documents, checked in order after the documents (their builder's
// errors, then "corpus contains no documents"): the conversion, the row count, finiteness and
// width.
Matrix doc_embeddings_of(nb::handle value, std::size_t num_docs) {
  // float_matrix_arg is given the expected row count and runs before uniform_rows looks at the
  // widths, so a matrix with both faults reports the row count.
  return uniform_rows(float_matrix_arg(value, "doc_embeddings", num_docs, MatrixInput::Embeddings), "doc_embeddings",
                      "document");
}

// fit of both classes: the documents, then their embeddings (converted once the documents are
// known, one row per document); Top2Vec's optional word embeddings, aligned to the corpus words
// through the vocabulary (which converts before the documents), after the document embeddings.
struct FitArgs {
  // Must be converted before doc_embeddings, whose setter reads the number of documents from here,
  // and before word_embeddings, which is aligned to its vocabulary.
  Corpus corpus;
  Matrix doc_embeddings;
  Matrix word_embeddings;  // aligned: a row per corpus word; none without word embeddings
  // The optional separates "not given" from an empty list: the first fails the presence check for
  // word embeddings, the second goes on to the row count comparison.
  std::optional<std::vector<std::string>> vocabulary;
};
using FitKeys = KeywordTable<FitArgs, FitArgs>;
// `doc_embeddings` after the corpus, in `pass`.
constexpr FitKeys::Entry doc_embeddings_entry(int pass) {
  // The first nullptr means there is no default, so the argument is required. The second means
  // there is no getter, as call arguments are not reported by `settings`.
  return {"doc_embeddings", nullptr,
          [](FitArgs& g, std::string_view, nb::handle h) {
            // Depends on the corpus already being in `g`, so `pass` must be later than the pass of
            // the `data` entry; otherwise the expected row count would be that of an empty corpus.
            g.doc_embeddings = doc_embeddings_of(h, g.corpus.docs.size());
          },
          nullptr, pass};
}
// The word embeddings against the vocabulary, in order: the vocabulary's presence, the
// conversion, the row count, finiteness, width, and the document embeddings' width.
void align_word_embeddings_arg(FitArgs& g, std::string_view, nb::handle value) {
  // Returns before looking at the vocabulary, so a vocabulary given without word embeddings is
  // accepted and has no effect.
  if (value.is_none()) return;
  const std::optional<std::vector<std::string>>& vocabulary = g.vocabulary;
  if (!vocabulary) throw_value_error("word_embeddings requires `vocabulary` to align them");
  // Reads without an expected row count, because a mismatch here needs a message that speaks of
  // the vocabulary's words.
  MatrixRead read = read_matrix(value, "word_embeddings", MatrixInput::Embeddings);
  // Row i is the vector of vocabulary word i, so the two lengths must agree: 3 rows with 4 words
  // is an error, not a partial match.
  if (read.matrix.rows != vocabulary->size())
    throw_value_error(
        fmt("word_embeddings has {} rows but vocabulary has {} words", read.matrix.rows, vocabulary->size()));
  PyProgress interrupts;  // a row per word
  // Checks finiteness on the raw read, before raggedness is raised, so rows that are both
  // non-finite and uneven report the non-finite value.
  check_finite_read("word_embeddings", read, &interrupts);
  const Matrix words = uniform_rows(std::move(read), "word_embeddings", "word");
  // Compares against the document embeddings already stored in `g`, which is why this entry runs
  // in the last pass. Later searches take cosines between word, topic and document vectors, and
  // these only make sense at one width.
  if (words.cols != g.doc_embeddings.cols)
    throw_value_error(fmt("word_embeddings dim ({}) must equal doc_embeddings dim ({}); word and document "
                          "vectors must live in the same embedding space",
                          words.cols, g.doc_embeddings.cols));
  // From here on the rows follow the corpus vocabulary, not the caller's, so a row number is also
  // a corpus word id. word_pairs relies on this when it turns row numbers into words.
  g.word_embeddings = align_word_embeddings(g.corpus.vocabulary, *vocabulary, words);
}
// The order here is the order of the call's arguments; the last numbers set the order of
// conversion. `vocabulary` comes last in the call but converts first, followed by `data` (1),
// `doc_embeddings` (2) and `word_embeddings` (3).
inline constexpr FitKeys::Entry kTop2VecFitKeywords[] = {
    FitKeys::at<&FitArgs::corpus, nonempty_corpus_of>("data", nullptr, 1),
    doc_embeddings_entry(2),
    {"word_embeddings", "None", align_word_embeddings_arg, nullptr, 3},
    {"vocabulary", "None", FitKeys::set_opt<&FitArgs::vocabulary, to_string_list>, nullptr}};
// `data` stays in the default first pass, as there is no vocabulary argument to convert ahead of
// it; the embeddings follow in pass 1 because they need the document count.
inline constexpr FitKeys::Entry kBertopicFitKeywords[] = {
    FitKeys::at<&FitArgs::corpus, nonempty_corpus_of>("data"), doc_embeddings_entry(1)};

// merge_topics of both classes: groups of topic ids.
struct GroupsArgs {
  std::vector<std::vector<std::uint64_t>> groups;
};
using GroupsKeys = KeywordTable<GroupsArgs, GroupsArgs>;

// Converts a sequence of sequences, passing the same argument name for both levels so errors at
// either depth speak of `groups`. It only converts: [[0, 2], []] gives two groups, the second
// empty, and ids are not compared with the model's topics here.
std::vector<std::vector<std::uint64_t>> to_groups(std::string_view name, nb::handle value) {
  std::vector<std::vector<std::uint64_t>> groups;
  for_each_item(name, value, [&](nb::handle group) {
    std::vector<std::uint64_t> ids;
    for_each_item(name, group, [&](nb::handle id) { ids.push_back(to_u64(name, id)); });
    groups.push_back(std::move(ids));
  });
  return groups;
}

inline constexpr GroupsKeys::Entry kGroupsKeywords[] = {
    {"groups", nullptr, GroupsKeys::set<&GroupsArgs::groups, to_groups>, nullptr}};

// ---- Top2Vec ----

constexpr const char* kNoTopics =
    "model found no topics (num_topics=0); refit with a smaller min_cluster_size or more data";

// The 2 lets `data` and `doc_embeddings` be passed by position; the word embeddings and vocabulary
// must be named.
const FitKeys kTop2VecFit{
    {"Top2Vec.fit", 2,
     "Fit on `data` (a Corpus or a list of token lists) with one embedding row per document; "
     "`word_embeddings` (one row per `vocabulary` word, in the same space) enable the word "
     "searches and the centroid view of top_words. Returns self."
     MEROVA_DOC_ROWS_FOLLOW_CORPUS MEROVA_DOC_RUNS_SILENTLY},
    {kTop2VecFitKeywords}};
const FitKeys kTop2VecFitTransform{
    {"Top2Vec.fit_transform", 2,
     "Fit, then return the document-topic memberships of the training documents (D, K).", kNdF64},
    {kTop2VecFitKeywords}};
// transform: the embeddings, read once the fit and its topics are checked (`data` is not read).
struct Top2VecTransformArgs {
  // Only held, never converted, so a value of any type is accepted here.
  nb::object data;
  Matrix doc_embeddings;
};
using Top2VecTransformKeys = KeywordTable<Top2VecTransformArgs, Top2VecTransformArgs, PyTop2Vec>;
// Declared ahead because the table below takes it as a template argument, while its body needs
// with_topics, which is defined further down.
Matrix top2vec_embeddings_of(const PyTop2Vec& self, const CallSite&, nb::handle h);
// `doc_embeddings` is declared with a default of None although it is needed; top2vec_embeddings_of
// turns None into an error that names the argument.
const Top2VecTransformKeys kTop2VecTransform{
    {"Top2Vec.transform", 2,
     "Topic memberships of new document embeddings: clipped cosines with the topic vectors, scaled to sum 1. "
     "`data` is not read.",
     kNdF64},
    {{"data", nullptr, Top2VecTransformKeys::keep<&Top2VecTransformArgs::data>, nullptr},
     Top2VecTransformKeys::at<&Top2VecTransformArgs::doc_embeddings, top2vec_embeddings_of>("doc_embeddings",
                                                                                            "None")}};
struct Top2VecTopWordsArgs {
  std::uint64_t n;
  std::optional<std::uint64_t> topic;
  std::optional<std::string> representation;  // None: "centroid" with word embeddings, else "c-tf-idf"
  bool weights;
};
using Top2VecTopWordsKeys = KeywordTable<Top2VecTopWordsArgs, Top2VecTopWordsArgs>;
const Top2VecTopWordsKeys kTop2VecTopWords{
    {"Top2Vec.top_words", 1,
     "The n top words of every topic (or of `topic`): the words nearest the topic vector (\"centroid\", the "
     "default with word embeddings) or the highest class-based TF-IDF weights (\"c-tf-idf\").",
     kTopWordsType},
    {{"n", "10", Top2VecTopWordsKeys::set<&Top2VecTopWordsArgs::n, to_u64>, nullptr},
     {"topic", "None", Top2VecTopWordsKeys::set_opt<&Top2VecTopWordsArgs::topic, to_u64>, nullptr},
     {"representation", "None",
      Top2VecTopWordsKeys::set_opt<&Top2VecTopWordsArgs::representation, to_string>, nullptr},
     {"weights", "False", Top2VecTopWordsKeys::set<&Top2VecTopWordsArgs::weights, to_bool>, nullptr}}};
const ParamList kTop2VecCoherence = MEROVA_COHERENCE_PARAMS("Top2Vec");
// The searches' keywords: the query (a vector, keywords or a topic), then how many results.
struct SearchArgs {
  // One struct serves all the searches, and each method's table fills just its own query field and
  // its own count. The plain integers have no initial value, so a handler must read only the
  // fields its table sets.
  std::vector<double> vector;
  std::vector<std::string> keywords;
  std::uint64_t topic;
  std::uint64_t n;
  // Separate from `n` because only search_topics treats None as "all"; the word searches have a
  // fixed default of 10.
  std::optional<std::uint64_t> n_or_all;  // None: every topic
  std::uint64_t num_docs;
};
using SearchKeys = KeywordTable<SearchArgs, SearchArgs>;
// The query and count entries are small separate tables so that each search below can join one of
// each, for example kTopicQuery with kTenDocs.
inline constexpr SearchKeys::Entry kVectorQuery[] = {
    {"vector", nullptr, SearchKeys::set<&SearchArgs::vector, to_f64_list>, nullptr}};
inline constexpr SearchKeys::Entry kKeywordsQuery[] = {
    {"keywords", nullptr, SearchKeys::set<&SearchArgs::keywords, to_string_list>, nullptr}};
inline constexpr SearchKeys::Entry kTopicQuery[] = {
    {"topic", nullptr, SearchKeys::set<&SearchArgs::topic, to_u64>, nullptr}};
inline constexpr SearchKeys::Entry kTenWords[] = {{"n", "10", SearchKeys::set<&SearchArgs::n, to_u64>, nullptr}};
inline constexpr SearchKeys::Entry kAllTopics[] = {
    {"n", "None", SearchKeys::set_opt<&SearchArgs::n_or_all, to_u64>, nullptr}};
inline constexpr SearchKeys::Entry kTenDocs[] = {
    {"num_docs", "10", SearchKeys::set<&SearchArgs::num_docs, to_u64>, nullptr}};
const SearchKeys kSearchByVector{
    {"Top2Vec.search_words_by_vector", 1, "The n vocabulary words nearest `vector` by cosine, as (word, cosine) pairs.",
     kWordScores},
    {kVectorQuery, kTenWords}};
const SearchKeys kSimilarWords{
    {"Top2Vec.similar_words", 1, "The n vocabulary words nearest the mean embedding of `keywords`.", kWordScores},
    {kKeywordsQuery, kTenWords}};
const SearchKeys kTopicNeighbors{
    {"Top2Vec.topic_neighbors", 1, "The n vocabulary words nearest the vector of `topic`.", kWordScores},
    {kTopicQuery, kTenWords}};
const SearchKeys kSearchTopics{
    {"Top2Vec.search_topics", 1,
     "Topics by cosine with the mean embedding of `keywords`, as (topic, cosine) pairs (all topics when n is "
     "None).",
     kIndexScores},
    {kKeywordsQuery, kAllTopics}};
const SearchKeys kDocsByTopic{
    {"Top2Vec.search_documents_by_topic", 1,
     "The member documents of `topic` nearest its vector, as (document, cosine) pairs.", kIndexScores},
    {kTopicQuery, kTenDocs}};
const SearchKeys kDocsByKeywords{
    {"Top2Vec.search_documents_by_keywords", 1, "The training documents nearest the mean embedding of `keywords`.",
     kIndexScores},
    {kKeywordsQuery, kTenDocs}};
// SIZE_MAX puts no limit on arguments by position, so `groups` may be passed with or without its
// name.
const GroupsKeys kMergeTopics{
    {"Top2Vec.merge_topics", SIZE_MAX,
     "Merge each group of topic ids into one topic at its smallest id's place (names follow it); the other "
     "topics close up in order.",
     "None"},
    {kGroupsKeywords}};
struct ReductionArgs {
  std::uint64_t num_topics;
};
using ReductionKeys = KeywordTable<ReductionArgs, ReductionArgs>;
const ReductionKeys kHierarchical{
    {"Top2Vec.hierarchical_topic_reduction", SIZE_MAX,
     "Merge the smallest topic into its nearest until `num_topics` remain, then order the topics by size.", "None"},
    {{"num_topics", nullptr, ReductionKeys::set<&ReductionArgs::num_topics, to_u64>, nullptr}}};
// The empty list is spelled with its full type to state that the method takes no keywords at all.
const MethodKeys kReduceOutliers{
    {"Top2Vec.reduce_outliers", SIZE_MAX,
     "Move noise documents with tokens to their likeliest topic; returns how many moved.", "int"},
    std::initializer_list<MethodKeys::Entry>{}};

// The warnings of a fit, with the lock held: the no-cluster warning for K = 0, else the
// diagnostics when they are on (after BERTopic's merge to nr_topics, with what it did). A
// warning turned into an error ends the fit.
void warn_fit_outcome(const char* model, const EmbeddingClusterOptions& options, std::uint64_t k,
                      const std::vector<std::int64_t>& labels, const std::optional<TopicMerge>& merge = std::nullopt) {
  // This warning does not depend on the `diagnostics` option: turning diagnostics off silences the
  // other messages, but a fit without topics is still reported.
  if (k == 0) {
    warn_user_checked(fmt("{}: clustering found no clusters (num_topics=0). Lower min_cluster_size, add data, or "
                          "check the scale of your embeddings.",
                          model));
  } else if (options.diagnostics) {
    // Reached only with at least one topic, so the diagnostics never have to describe an empty
    // clustering.
    warn_cluster_diagnostics(model, options.clusterer, k, labels, merge);
  }
}

// Steps of the fit that need the lock, the core without it, then the warnings; the object
// is changed only by the caller, with the returned state.
Top2VecState fit_top2vec(const PyTop2Vec& self, FitArgs& a) {
  // Everything is collected in this local state. If the core is interrupted or a warning becomes
  // an error, it is simply dropped and the object keeps whatever fit it had before.
  Top2VecState fit;
  fit.corpus = std::move(a.corpus);
  // Moved out of the arguments to avoid a second copy of what may be a large matrix; `a` must not
  // be read for it afterwards.
  const Matrix embeddings = std::move(a.doc_embeddings);
  Matrix aligned = std::move(a.word_embeddings);
  // A copy, so the core does not read the Python object while the interpreter lock is released,
  // and so the settings stored with the fit are exactly those it ran with.
  const EmbeddingClusterOptions options = self.settings;
  PyProgress interrupts;
  // The lambda touches only C++ data: the local matrix, the moved corpus and the copied options.
  // Python objects must not be used inside it.
  fit.model = without_gil([&] {
    return fit_top2vec_model(embeddings, fit.corpus.docs, fit.corpus.vocabulary.size(), options, interrupts);
  });
  // Has to be read before the move on the next statement, which gives the matrix away. An empty
  // matrix is how "no word embeddings" arrives here.
  fit.has_word_embeddings = aligned.rows > 0;
  // Attached after the core has run and not passed to it, so word embeddings have no influence on
  // the clusters; they only enable later reads and searches.
  fit.model.word_embeddings = std::move(aligned);
  const std::uint64_t k = fit.model.num_topics;
  // Runs before the corpus is cut down and the state returned, so a warning raised as an error
  // leaves the object unchanged.
  warn_fit_outcome("Top2Vec", options, k, fit.model.doc_labels);
  // The stored training corpus keeps only what later calls read: words, ids and counts.
  fit.corpus = corpus_of_ids(std::move(fit.corpus.vocabulary), std::move(fit.corpus.docs));
  // Gives one name per topic, the same length the topic_names setter later insists on; with no
  // topics the count passed is 0.
  fit.topic_names = default_topic_names(k);
  fit.settings = options;
  return fit;
}

// The gate for calls that need at least one topic. The fit is asked for first, so an unfitted
// model gets its own error and not the advice about min_cluster_size.
const Top2VecFit& with_topics(const PyTop2Vec& s) {
  const Top2VecFit& f = s.fitted();
  if (f.model.num_topics == 0) throw_runtime_error(kNoTopics);
  return f;
}

Matrix top2vec_embeddings_of(const PyTop2Vec& self, const CallSite&, nb::handle h) {
  // Called only for its checks. The state of the model is judged before the argument, so a model
  // without topics reports that even when the embeddings are bad too.
  with_topics(self);
  if (h.is_none()) throw_value_error("Top2Vec.transform requires doc_embeddings");
  return to_matrix(h, "doc_embeddings", MatrixInput::Embeddings);
}

// Each row becomes topic shares: cosines of 0.6, 0.2 and -0.3 are clipped to 0.6, 0.2 and 0, then
// divided by their sum 0.8 to give 0.75, 0.25 and 0.
nb::object top2vec_transform(const PyTop2Vec& self, const Top2VecTransformArgs& a) {
  const Top2VecFit& f = with_topics(self);
  const Matrix& rows = a.doc_embeddings;
  PyProgress interrupts;
  Matrix out = without_gil([&] {
    // Lets the long loop check for an interrupt from time to time although it runs without the
    // interpreter lock.
    PollBudget polls(interrupts);
    return centroid_doc_topic(rows, f.model.topic_vectors, polls);
  });
  // The result is a local, so it is moved into the array; the property getters must copy instead,
  // because their matrices belong to the fit.
  return rows_to_numpy(std::move(out));
}

// Each id indexes `vocabulary` directly with no bounds check, so the pairs must come from a matrix
// with one row per corpus word.
nb::list word_pairs(const ScoredPairs& pairs, const std::vector<std::string>& vocabulary) {
  nb::list out;
  for (const auto& [id, score] : pairs) out.append(nb::make_tuple(py_str(vocabulary[id]), nb::float_(score)));
  return out;
}

// For hits whose row number is itself the answer, a topic or a training document. Pairs keep the
// order they arrive in, so ranking must be done before this.
nb::list index_pairs(const ScoredPairs& pairs) {
  nb::list out;
  for (const auto& [id, score] : pairs) out.append(nb::make_tuple(nb::int_(id), nb::float_(score)));
  return out;
}

nb::object top2vec_top_words(const PyTop2Vec& self, const Top2VecTopWordsArgs& a) {
  const auto& [n, topic, representation, weights] = a;
  const Top2VecFit& f = with_topics(self);
  // The default depends on how the model was fitted: the same call without `representation`
  // returns nearest words with word embeddings and class-based TF-IDF words without them.
  bool centroid = f.has_word_embeddings;
  if (representation) {
    const std::string& r = *representation;
    if (r == "centroid") {
      // An explicit choice overrides the default even if the model cannot serve it; that case is
      // caught below, after the TF-IDF path has returned.
      centroid = true;
    } else if (r == "c-tf-idf" || r == "c_tf_idf" || r == "ctfidf") {
      // Three spellings are accepted for the same choice, and the comparison is case-sensitive, so
      // "C-TF-IDF" falls through to the error.
      centroid = false;
    } else {
      throw_value_error(fmt("representation must be 'centroid' or 'c-tf-idf', got {}", quote_escaped(r)));
    }
  }
  const std::size_t k = f.model.num_topics;
  // This path reads only the topic-word matrix, so it works on models fitted without word
  // embeddings.
  if (!centroid) return top_words_result(f.model.topic_word, f.corpus.vocabulary, k, n, topic, weights);
  // Reached only when the caller asked for "centroid" by name, because the default picks it only
  // if word embeddings exist.
  if (!f.has_word_embeddings)
    throw_value_error("representation='centroid' requires fitting with word_embeddings (and vocabulary)");
  // Shared by the single-topic and all-topics cases. The range test matters for a caller's topic;
  // ids from the loop below always pass it.
  const auto topic_list = [&](std::uint64_t t) {
    if (t >= k) throw_value_error("topic out of range");
    return word_pairs(nearest_words(f.model.topic_vectors.row(t), f.model.word_embeddings, n), f.corpus.vocabulary);
  };
  nb::object result;
  if (topic) {
    // One topic gives a flat list of words, while no topic gives a list of such lists, even if the
    // model has only one topic.
    result = topic_list(*topic);
  } else {
    nb::list all;
    for (std::size_t t = 0; t < k; ++t) all.append(topic_list(t));
    result = all;
  }
  // The lists are always built as (word, score) pairs, and the `weights` flag is applied once at
  // the end, for both shapes.
  return strip_weights(result, weights);
}

// The view holds pointers into the fit and owns nothing, so it must not be kept past a refit or a
// topic edit. It uses fitted() and not with_topics, so a model without topics yields a view of 0
// topics.
TopicView top2vec_topic_view(const PyTop2Vec& s) {
  const Top2VecFit& f = s.fitted();
  return TopicView{&f.model.topic_word, &f.corpus.vocabulary, static_cast<std::size_t>(f.model.num_topics),
                   &f.corpus};
}

// The fitted model for a word search: "fit with word_embeddings (and vocabulary) to {what}".
const Top2VecFit& with_words(const PyTop2Vec& s, const char* what) {
  // Checks for word embeddings only, not for topics, so word searches stay open to a model whose
  // clustering found nothing.
  const Top2VecFit& f = s.fitted();
  if (!f.has_word_embeddings) throw_runtime_error(fmt("fit with word_embeddings (and vocabulary) to {}", what));
  return f;
}

// Tests the retained rows themselves, since a fit can carry labels and topics without them. It is
// a runtime error because the model's state is at fault, not an argument.
void require_doc_embeddings(const Top2VecFit& f) {
  if (f.model.doc_embeddings.rows == 0)
    throw_runtime_error(
        "this model has no retained document embeddings, so documents cannot be searched; refit to enable the "
        "document searches");
}

void require_topic(const Top2VecFit& f, std::uint64_t topic) {
  // The id is unsigned, so one upper bound is enough: with 5 topics, 0 to 4 pass and 5 fails.
  if (topic >= f.model.num_topics) throw_value_error("topic out of range");
}

// Keyword search arguments: the keywords (a sequence of str) as the mean of their word rows.
std::vector<double> keyword_query(const Top2VecFit& f, const std::vector<std::string>& keywords) {
  // Callers must have gone through with_words first, as the mean is taken over rows of
  // word_embeddings, which are indexed by corpus word id.
  return keyword_centroid(f.model.word_embeddings, resolve_keywords(f.corpus.vocabulary, keywords));
}

// The embedding width a query vector must have: the first non-empty of the word
// embeddings, topic vectors and document embeddings; 0 when all are empty.
std::size_t embedding_dimension(const Top2VecModel& m) {
  // Loops over pointers so no matrix is copied. Any non-empty one will do, because the fit
  // requires word and document vectors to have the same width and topic vectors are centroids in
  // that space.
  for (const Matrix* x : {&m.word_embeddings, &m.topic_vectors, &m.doc_embeddings})
    if (x->rows > 0) return x->cols;
  return 0;
}

nb::object search_words_by_vector(const PyTop2Vec& self, const SearchArgs& q) {
  const std::vector<double>& vector = q.vector;
  const Top2VecFit& f = with_words(self, "search words");
  const std::size_t dim = embedding_dimension(f.model);
  // Without this test a vector of another length would be compared with rows it does not match. A
  // dimension of 0 means there is nothing to compare with, so the length is then not judged.
  if (dim != 0 && vector.size() != dim)
    throw_value_error(fmt("query vector has length {} but the embedding dimension is {}", vector.size(), dim));
  // A NaN in the query would make every cosine NaN and leave the ranking without meaning, so it is
  // refused here.
  for (const double v : vector)
    if (!std::isfinite(v)) throw_value_error("query vector contains non-finite values (NaN or inf)");
  return word_pairs(nearest_words(vector, f.model.word_embeddings, q.n), f.corpus.vocabulary);
}

nb::object similar_words(const PyTop2Vec& self, const SearchArgs& q) {
  const Top2VecFit& f = with_words(self, "search words");
  // The keywords are reduced to a single mean vector before the search, and nothing tells
  // nearest_words to skip them, so the keywords themselves can appear among the results.
  return word_pairs(nearest_words(keyword_query(f, q.keywords), f.model.word_embeddings, q.n), f.corpus.vocabulary);
}

nb::object topic_neighbors(const PyTop2Vec& self, const SearchArgs& q) {
  const Top2VecFit& f = with_words(self, "use topic_neighbors");
  // The topic must be checked before its row is taken in the next statement.
  require_topic(f, q.topic);
  return word_pairs(nearest_words(f.model.topic_vectors.row(q.topic), f.model.word_embeddings, q.n),
                    f.corpus.vocabulary);
}

nb::object search_topics(const PyTop2Vec& self, const SearchArgs& q) {
  const Top2VecFit& f = with_words(self, "search topics");
  const std::vector<double> query = keyword_query(f, q.keywords);
  // nearest_words ranks the rows of any matrix; given the topic vectors, its ids are topic
  // numbers. This works because keywords and topics share one embedding space. When `n` is None
  // the limit is the number of topics.
  return index_pairs(nearest_words(query, f.model.topic_vectors, q.n_or_all.value_or(f.model.num_topics)));
}

nb::object search_documents_by_topic(const PyTop2Vec& self, const SearchArgs& q) {
  const std::uint64_t topic = q.topic;
  // Uses fitted() and not with_words, because topic vectors and document vectors are enough for
  // this search.
  const Top2VecFit& f = self.fitted();
  require_topic(f, topic);
  require_doc_embeddings(f);
  ScoredPairs pairs;
  // Labels are signed so that noise can be -1. Casting the topic once, after its range check,
  // keeps the comparison between values of the same sign.
  const auto t = static_cast<std::int64_t>(topic);
  // Only the topic's own members are scored: for topic 2 and labels 2, -1, 0, 2 the candidates are
  // documents 0 and 3. A nearer document of another topic is not returned.
  for (std::size_t d = 0; d < f.model.doc_labels.size(); ++d)
    if (f.model.doc_labels[d] == t)
      pairs.emplace_back(d, prefix_cosine(f.model.doc_embeddings.row(d), f.model.topic_vectors.row(topic)));
  // The pairs are collected in document order, so they must be ranked and cut to num_docs before
  // they are turned into a list.
  rank_scored_pairs(pairs, q.num_docs);
  return index_pairs(pairs);
}

nb::object search_documents_by_keywords(const PyTop2Vec& self, const SearchArgs& q) {
  const Top2VecFit& f = with_words(self, "search by keywords");
  require_doc_embeddings(f);
  // Compares the query with every retained document row and never looks at the labels, so noise
  // documents can be returned here, unlike in the search by topic.
  return index_pairs(nearest_words(keyword_query(f, q.keywords), f.model.doc_embeddings, q.num_docs));
}

void add_top2vec_members(nb::class_<PyTop2Vec>& cls) {
  def_fit<PyTop2Vec>(cls, kTop2VecFit, fit_top2vec);
  // Runs the same fit_top2vec as `fit`. The result is built from a copy of doc_topic, because the
  // stored fit must keep its own matrix for later reads.
  def_fit_transform<PyTop2Vec>(cls, kTop2VecFitTransform, fit_top2vec,
                               [](const Top2VecFit& f) { return rows_to_numpy(Matrix(f.model.doc_topic)); });
  def_reader<PyTop2Vec>(cls, kTop2VecTransform, top2vec_transform);
  def_reader<PyTop2Vec>(cls, kTop2VecTopWords, top2vec_top_words);
  def_coherence<PyTop2Vec>(cls, kTop2VecCoherence, top2vec_topic_view);
  def_reader<PyTop2Vec>(cls, kSearchByVector, search_words_by_vector);
  def_reader<PyTop2Vec>(cls, kSimilarWords, similar_words);
  def_reader<PyTop2Vec>(cls, kTopicNeighbors, topic_neighbors);
  def_reader<PyTop2Vec>(cls, kSearchTopics, search_topics);
  def_reader<PyTop2Vec>(cls, kDocsByTopic, search_documents_by_topic);
  def_reader<PyTop2Vec>(cls, kDocsByKeywords, search_documents_by_keywords);
  // Topic edits are registered as writers and receive a mutable object, while the reads above get
  // a const one. A new method that changes the fit belongs with the writers.
  def_writer<PyTop2Vec>(cls, kMergeTopics, [](PyTop2Vec& s, const GroupsArgs& a) {
    merge_top2vec_topics(s.fitted(), a.groups);
    return nb::none();
  });
  def_writer<PyTop2Vec>(cls, kHierarchical, [](PyTop2Vec& s, const ReductionArgs& a) {
    PyProgress interrupts;
    // Takes the progress object so that a long series of merges can be interrupted.
    hierarchical_topic_reduction(s.fitted(), a.num_topics, interrupts);
    return nb::none();
  });
  def_writer<PyTop2Vec>(cls, kReduceOutliers, [](PyTop2Vec& s, const NoKeywords&) -> nb::object {
    return nb::int_(reduce_top2vec_outliers(s.fitted()));
  });

  // Goes through fitted(), so reading this before a fit follows the usual unfitted path, whereas
  // `__repr__` shows 0.
  def_property<PyTop2Vec>(cls, props::num_topics,
                          [](const PyTop2Vec& s) { return nb::int_(s.fitted().model.num_topics); });
  def_property<PyTop2Vec>(cls, props::labels,
                          [](const PyTop2Vec& s) { return label_list(s.fitted().model.doc_labels); });
  def_property<PyTop2Vec>(cls, "topic_sizes", "list[int]",
                          "The number of training documents in every topic, in topic order. Available after fit.",
                          [](const PyTop2Vec& s) {
                            const Top2VecModel& m = s.fitted().model;
                            // Starts at one zero per topic, so a topic without documents still has
                            // an entry. With 3 topics, labels 0, 1, -1, 1 give 1, 2, 0.
                            std::vector<std::uint64_t> size(m.num_topics, 0);
                            // Sizes are counted from the labels on each read, so they stay right
                            // after merges and outlier moves. Noise is skipped, so the sizes can
                            // add up to less than the number of documents.
                            for (const std::int64_t l : m.doc_labels)
                              if (l >= 0 && static_cast<std::uint64_t>(l) < m.num_topics)
                                ++size[static_cast<std::size_t>(l)];
                            nb::list out;
                            for (const std::uint64_t n : size) out.append(nb::int_(n));
                            return out;
                          });
  // Matrix(...) makes a copy for the array to own, so writing to the returned array does not
  // change the model.
  def_property<PyTop2Vec>(cls, props::doc_topic,
                          [](const PyTop2Vec& s) { return rows_to_numpy(Matrix(s.fitted().model.doc_topic)); });
  def_property<PyTop2Vec>(cls, props::topic_word,
                          [](const PyTop2Vec& s) { return rows_to_numpy(Matrix(s.fitted().model.topic_word)); });
  def_property<PyTop2Vec>(cls, "topic_vectors", kNdF64,
                          "The centroid of every topic in the document-vector space, topics x vector dimensions. "
                          "Available after fit.",
                          [](const PyTop2Vec& s) { return rows_to_numpy(Matrix(s.fitted().model.topic_vectors)); });
  def_property<PyTop2Vec>(cls, props::vocabulary,
                          [](const PyTop2Vec& s) { return str_list(s.fitted().corpus.vocabulary); });
  def_fit_topic_names<PyTop2Vec>(cls);
  def_no_trace<PyTop2Vec>(cls);
  def_save<PyTop2Vec>(cls, ModelKind::Top2Vec);
  def_load_split<PyTop2Vec, Top2VecState>(cls, ModelKind::Top2Vec, top2vec_fit_of);
}


// ---- BERTopic ----

const FitKeys kBertopicFit{
    {"BERTopic.fit", 2,
     "Fit on `data` (a Corpus or a list of token lists) with one embedding row per document. "
     "Returns self." MEROVA_DOC_ROWS_FOLLOW_CORPUS MEROVA_DOC_RUNS_SILENTLY},
    {kBertopicFitKeywords}};
// Shares its keyword table with `fit`, so the two accept the same arguments and check them in the
// same order.
const FitKeys kBertopicFitTransform{
    {"BERTopic.fit_transform", 2, "Fit, then return the document-topic matrix of the training documents (D, K).",
     kNdF64},
    {kBertopicFitKeywords}};
// transform and approximate_distribution: the documents, read in the fitted vocabulary once the
// fit and its topics are checked (transform: `doc_embeddings` accepted and not read).
struct ApproximateArgs {
  // Each document is already a list of word ids in the fitted vocabulary, so the handler never
  // sees the text.
  std::vector<std::vector<std::uint32_t>> docs;
  nb::object doc_embeddings;
  // Filled only by approximate_distribution. `transform` has no such keywords, so they stay empty
  // there and the fallback values apply.
  std::optional<std::uint64_t> window, stride;  // None: the model's
  std::optional<double> min_similarity;         // None: the model's
};
using ApproximateKeys = KeywordTable<ApproximateArgs, ApproximateArgs, PyBertopic>;
// Receives the object itself because the tokens cannot be turned into ids without the fitted
// vocabulary. It checks the fit and its topics first, so the documents are not read for a model
// that could not use them.
std::vector<std::vector<std::uint32_t>> bertopic_docs_of(const PyBertopic& self, const CallSite&, nb::handle data) {
  const BertopicFit& f = self.fitted();
  if (f.model.num_topics == 0) throw_runtime_error(kNoTopics);
  return docs_to_vocab_ids(data, f.corpus.vocabulary, TokenLookup::Exact,
                           "approximate_distribution expects a Corpus or token lists");
}
void check_min_similarity(const ApproximateArgs& a) {
  // None passes, as it means the model's own threshold; a negative number passes too, since only
  // NaN and infinities are refused.
  if (a.min_similarity && !std::isfinite(*a.min_similarity)) throw_value_error("min_similarity must be finite");
}
const ApproximateKeys kBertopicTransform{
    {"BERTopic.transform", 2,
     "The approximate topic distribution of new documents (token lists or a Corpus) with the model's window "
     "settings; `doc_embeddings` is accepted and ignored.",
     kNdF64},
    {ApproximateKeys::at<&ApproximateArgs::docs, bertopic_docs_of>("data", nullptr),
     {"doc_embeddings", "None", ApproximateKeys::keep<&ApproximateArgs::doc_embeddings>, nullptr}}};
// `data` sits in pass 1, so window, stride and min_similarity are converted before the documents,
// which can be large, are read. The finiteness check runs in pass 1 as well, after `data` in the
// list.
const ApproximateKeys kApproximate{
    {"BERTopic.approximate_distribution", 1,
     "Topic shares of each document from its token windows: every window's cosine with each topic's c-TF-IDF "
     "row (when positive and at least `min_similarity`) is summed and the sums scaled to 1. Tokens match the "
     "fitted vocabulary exactly.",
     kNdF64},
    {ApproximateKeys::at<&ApproximateArgs::docs, bertopic_docs_of>("data", nullptr, 1),
     {"window", "None", ApproximateKeys::set_opt<&ApproximateArgs::window, to_u64>, nullptr},
     {"stride", "None", ApproximateKeys::set_opt<&ApproximateArgs::stride, to_u64>, nullptr},
     {"min_similarity", "None", ApproximateKeys::set_opt<&ApproximateArgs::min_similarity, to_f64>, nullptr},
     ApproximateKeys::check<check_min_similarity>(1)}};
const ParamList kBertopicTopWords = MEROVA_TOP_WORDS_PARAMS("BERTopic");
const ParamList kBertopicCoherence = MEROVA_COHERENCE_PARAMS("BERTopic");
const GroupsKeys kBertopicMerge{
    {"BERTopic.merge_topics", SIZE_MAX,
     "Merge each group of topic ids into one topic at its smallest id's place (names follow it), then rebuild "
     "the topic rows and the document-topic matrix.",
     "None"},
    {kGroupsKeywords}};
const MethodKeys kBertopicOutliers{
    {"BERTopic.reduce_outliers", SIZE_MAX,
     "Move noise documents with tokens to their likeliest topic and rebuild the model; returns how many moved.",
     "int"},
    std::initializer_list<MethodKeys::Entry>{}};

BertopicState fit_bertopic(const PyBertopic& self, FitArgs& a) {
  // Both inputs are moved into locals, so the core works on data that no Python object holds while
  // the lock is released.
  const Matrix embeddings = std::move(a.doc_embeddings);
  Corpus corpus = std::move(a.corpus);
  // Copied for the same reason, and stored with the fit below so that it records the settings it
  // was made with.
  const BertopicSettings settings = self.settings;
  BertopicState fit;
  PyProgress interrupts;
  // An out value of the core: it stays empty unless the core reports a merge of topics, and it is
  // passed to the diagnostics so they can mention it.
  std::optional<TopicMerge> merge;
  fit.model = without_gil([&] {
    return fit_bertopic_model(embeddings, corpus.docs, corpus.vocabulary.size(), settings.cluster, settings.topics,
                              interrupts, &merge);
  });
  // Comes after any merge to nr_topics, so the topic count and labels judged here are the final
  // ones.
  warn_fit_outcome("BERTopic", settings.cluster, fit.model.num_topics, fit.model.doc_labels, merge);
  // Safe to move from the corpus only now, since the core above read both its documents and its
  // vocabulary size.
  fit.corpus = corpus_of_ids(std::move(corpus.vocabulary), std::move(corpus.docs));
  fit.topic_names = default_topic_names(fit.model.num_topics);
  fit.settings = settings;
  return fit;
}

// transform and approximate_distribution: the window rows of new documents, with the lock held.
nb::object bertopic_doc_topic(const PyBertopic& self, const ApproximateArgs& a) {
  const BertopicFit& f = self.fitted();
  const BertopicModel& m = f.model;
  const auto& docs = a.docs;
  const std::optional<std::uint64_t> window = a.window, stride = a.stride;
  const std::optional<double> min_similarity = a.min_similarity;
  // Window and stride fall back to the object's settings, while min_similarity falls back to the
  // value kept in the fitted model, as does reduce_frequent, which the caller cannot override.
  const BertopicOptions& o = self.settings.topics;
  // The documents x topics result and the word-major copy of the topic rows, counted before
  // they are made; the windows' scratch grows as it goes.
  MemoryPlan plan;
  // With 10,000 documents and 50 topics this line counts 500,000 doubles, or 4,000,000 bytes.
  plan.add("data", {docs.size(), m.num_topics}, sizeof(double));
  plan.add("data", {m.ctfidf.rows, m.ctfidf.cols}, sizeof(double));
  // Must run after both sizes are added and before the work starts, so an oversized request fails
  // before either matrix is allocated.
  plan.check();
  PyProgress interrupts;
  // Covers memory that runs out despite the plan, for instance in the scratch space it does not
  // count, and names the documents and topics in the error.
  return translating_out_of_memory(
      "data", fmt("the distribution of its {} documents over {} topics", docs.size(), m.num_topics), [&] {
        // Two windows with cosines (0.5, 0.1) and (0.3, 0.1) to two topics sum to 0.8 and 0.2,
        // which are already the shares. With min_similarity 0.2 the second topic's values are
        // dropped and the shares become 1 and 0.
        return rows_to_numpy(window_doc_topic_rows(docs, m.ctfidf, m.idf, m.num_topics, window.value_or(o.window),
                                                   stride.value_or(o.stride), m.reduce_frequent,
                                                   min_similarity.value_or(m.min_similarity), interrupts));
      });
}

// As with Top2Vec, the view only points into the fit and must be used before the fit changes.
TopicView bertopic_topic_view(const PyBertopic& s) {
  const BertopicFit& f = s.fitted();
  return TopicView{&f.model.topic_word, &f.corpus.vocabulary, static_cast<std::size_t>(f.model.num_topics),
                   &f.corpus};
}

void add_bertopic_members(nb::class_<PyBertopic>& cls) {
  def_fit<PyBertopic>(cls, kBertopicFit, fit_bertopic);
  def_fit_transform<PyBertopic>(cls, kBertopicFitTransform, fit_bertopic,
                                [](const BertopicFit& f) { return rows_to_numpy(Matrix(f.model.doc_topic)); });
  def_reader<PyBertopic>(cls, kBertopicTransform, bertopic_doc_topic);
  def_reader<PyBertopic>(cls, kApproximate, bertopic_doc_topic);
  // Adds the no-topics error that bertopic_topic_view leaves out. Coherence below uses the plain
  // view, so it does not raise this error itself.
  def_top_words<PyBertopic>(cls, kBertopicTopWords, [](const PyBertopic& s) {
    if (s.fitted().model.num_topics == 0) throw_runtime_error(kNoTopics);
    return bertopic_topic_view(s);
  });
  def_coherence<PyBertopic>(cls, kBertopicCoherence, bertopic_topic_view);
  def_writer<PyBertopic>(cls, kBertopicMerge, [](PyBertopic& s, const GroupsArgs& a) {
    PyProgress interrupts;
    // Needs the topic settings, unlike Top2Vec's merge, because the topic rows and the
    // document-topic matrix are computed again after the merge.
    merge_bertopic_topics(s.fitted(), a.groups, s.settings.topics, interrupts);
    return nb::none();
  });
  def_writer<PyBertopic>(cls, kBertopicOutliers, [](PyBertopic& s, const NoKeywords&) -> nb::object {
    PyProgress interrupts;
    // The rebuild after moving documents uses the same topic settings and can be interrupted; the
    // returned int is the number of documents moved.
    return nb::int_(reduce_bertopic_outliers(s.fitted(), s.settings.topics, interrupts));
  });

  def_property<PyBertopic>(cls, props::num_topics,
                           [](const PyBertopic& s) { return nb::int_(s.fitted().model.num_topics); });
  def_property<PyBertopic>(cls, props::labels,
                           [](const PyBertopic& s) { return label_list(s.fitted().model.doc_labels); });
  def_property<PyBertopic>(cls, props::topic_word,
                           [](const PyBertopic& s) { return rows_to_numpy(Matrix(s.fitted().model.topic_word)); });
  def_property<PyBertopic>(cls, props::doc_topic,
                           [](const PyBertopic& s) { return rows_to_numpy(Matrix(s.fitted().model.doc_topic)); });
  def_property<PyBertopic>(cls, props::vocabulary,
                           [](const PyBertopic& s) { return str_list(s.fitted().corpus.vocabulary); });
  def_fit_topic_names<PyBertopic>(cls);
  def_no_trace<PyBertopic>(cls);
  def_save<PyBertopic>(cls, ModelKind::Bertopic);
  // Passes one reader for the settings and one for the fit, where Top2Vec passes a fit reader
  // alone. The model kind must match the one given to def_save just above.
  def_load_split<PyBertopic, BertopicState>(cls, ModelKind::Bertopic, bertopic_settings_of, bertopic_fit_of);
}

}  // namespace

void add_class_top2vec(nb::module_& m) {
  auto cls = model_class<PyTop2Vec>(
      m, "Top2Vec", kTop2VecInit.signature(),
      "Top2Vec: topics as dense clusters of document embeddings. The fit reduces the given document embeddings "
      "(UMAP or randomized PCA to `n_components` dimensions), clusters them (HDBSCAN by default; Louvain, Leiden, "
      "k-means, a Gaussian mixture or average-linkage agglomeration on request), and describes each cluster by "
      "its centroid in the embedding space, the words nearest to it and a class-based TF-IDF over its documents."
      " `fit` takes a Corpus or token lists with one embedding row per document and yields the topic of every "
      "document (`labels`), `topic_vectors`, `topic_word` and `doc_topic`.");
  // The lambda's result becomes the object's settings. The check gets min_samples and the reducer
  // text separately because Given keeps them outside `cluster`, and only checked options are ever
  // stored.
  def_init<PyTop2Vec>(cls, kTop2VecInit, [](Given& g) {
    return check_embedding_cluster_options(std::move(g.cluster), g.min_samples, g.reducer);
  });
  add_top2vec_members(cls);
  // Called last because it ends by registering the class, after the other members have been added.
  def_cluster_members(m, cls, "Top2Vec", kTop2VecInit,
                      "The constructor settings as stored (min_samples after its default, num_clusters only where "
                      "used).");
}

void add_class_bertopic(nb::module_& m) {
  auto cls = model_class<PyBertopic>(
      m, "BERTopic", kBertopicInit.signature(),
      "BERTopic: topics from clusters of document embeddings, each described by a class-based TF-IDF over its "
      "documents (or the document-level \"tfidf-idf\" weighting). The fit reduces and clusters the given document "
      "embeddings as Top2Vec does, optionally merges topics down to `nr_topics`, and gives every document a topic "
      "distribution from sliding token windows (`window`, `stride`, `min_similarity`)."
      " `fit` takes a Corpus or token lists with one embedding row per document and yields the topic of every "
      "document (`labels`), `topic_word` (topics x words) and `doc_topic`.");
  def_init<PyBertopic>(cls, kBertopicInit, [](Given& g) {
    BertopicSettings s;
    // The clustering options are checked before the topic options, so when both hold a bad value
    // the clustering error is the one reported.
    s.cluster = check_embedding_cluster_options(std::move(g.cluster), g.min_samples, g.reducer);
    // The stored topic options are the checked ones, so `settings` can show other values than were
    // passed, such as the canonical spelling of the weighting.
    s.topics = check_bertopic_options(std::move(g.topics));
    return s;
  });
  add_bertopic_members(cls);
  def_cluster_members(m, cls, "BERTopic", kBertopicInit,
                      "The constructor settings as stored (min_samples after its default, num_clusters only where "
                      "used, window and stride at least 1, weighting in canonical form).");
}

}  // namespace embed_cluster_binding

// The qualified name is required: inside this function a plain add_class_top2vec would find the
// function itself and recurse without end.
void add_class_top2vec(nb::module_& m) { embed_cluster_binding::add_class_top2vec(m); }
void add_class_bertopic(nb::module_& m) { embed_cluster_binding::add_class_bertopic(m); }

}  // namespace merova::py
