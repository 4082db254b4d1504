// The embedding-cluster classes Top2Vec and BERTopic: keyword-only constructors that convert
// every keyword in order and then run the shared checks (cluster_options.hpp), and the
// members that need no fit: `settings`, `seed` and `__repr__`.
#include "python/embed_cluster.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/base/format.hpp"
#include "models/embed_cluster/cluster_options.hpp"
#include "models/embed_cluster/cluster_records.hpp"
#include "python/bindings.hpp"
#include "python/frame/args.hpp"
#include "python/frame/model.hpp"
#include "python/frame/registry.hpp"
#include "python/frame/warnings.hpp"

namespace merova::py {

// Issues one warning per message, in the order they come, and nothing when there are none. It does
// not consult the `diagnostics` setting, so that decision lies with the caller.
void warn_cluster_diagnostics(std::string_view model, std::string_view clusterer, std::uint64_t num_topics,
                              const std::vector<std::int64_t>& labels) {
  for (const std::string& message : cluster_diagnostics(model, clusterer, num_topics, labels))
    warn_user_checked(message);
}

namespace {

// Keeps the clustering options as a separate part, so the check and the reporters that serve
// Top2Vec work on BERTopic unchanged.
struct BertopicSettings {
  EmbeddingClusterOptions cluster;
  BertopicOptions topics;
};

// Top2Vec has no topic options, so its settings are the clustering options alone.
struct PyTop2Vec : ModelObject<EmbeddingClusterOptions, Top2VecModel> {};
struct PyBertopic : ModelObject<BertopicSettings, BertopicModel> {};

// The constructor's values as converted, before the checks.
struct Given {
  EmbeddingClusterOptions cluster;
  BertopicOptions topics;
  // Held outside the options, where it is a plain number, so that "not given" survives until
  // `check_embedding_cluster_options` settles the value.
  std::optional<std::uint64_t> min_samples;
  // The name as text. The check turns it into the stored reducer, and `reducer_name` turns that
  // back for `settings`.
  std::string reducer = "umap";
};

// One keyword: how it converts into Given, and how `settings` reports its stored value.
struct Keyword {
  const char* name;
  // Receives the keyword's name along with the value, so a failed conversion can say which keyword
  // it was.
  void (*convert)(Given&, std::string_view, nb::handle);
  // Takes both option structs so that one function type fits every row; each row reads the struct
  // that holds its value and ignores the other.
  nb::object (*report)(const EmbeddingClusterOptions&, const BertopicOptions&);
};

// Generic because its two users differ in type: `nr_topics` is unsigned and `num_clusters` is
// signed. An empty value becomes None.
nb::object optional_int(const auto& v) {
  if (!v) return nb::none();
  return nb::int_(*v);
}

// Both classes' keywords; each class takes those it lists, in its own order.
const Keyword kKeywords[] = {
    {"n_components", [](Given& g, std::string_view n, nb::handle h) { g.cluster.n_components = to_u64(n, h); },
     [](const EmbeddingClusterOptions& c, const BertopicOptions&) -> nb::object { return nb::int_(c.n_components); }},
    {"min_cluster_size",
     [](Given& g, std::string_view n, nb::handle h) { g.cluster.min_cluster_size = to_u64(n, h); },
     [](const EmbeddingClusterOptions& c, const BertopicOptions&) -> nb::object {
       return nb::int_(c.min_cluster_size);
     }},
    {"min_samples",
     [](Given& g, std::string_view n, nb::handle h) {
       // Passing None has the same effect as leaving the keyword out. The reporter needs no None
       // case, because the value has been settled by the time it is stored.
       if (!h.is_none()) g.min_samples = to_u64(n, h);
     },
     [](const EmbeddingClusterOptions& c, const BertopicOptions&) -> nb::object { return nb::int_(c.min_samples); }},
    {"nr_topics",
     [](Given& g, std::string_view n, nb::handle h) {
       // None leaves the value empty, and unlike `min_samples` it is reported as None again.
       if (!h.is_none()) g.topics.nr_topics = to_u64(n, h);
     },
     [](const EmbeddingClusterOptions&, const BertopicOptions& b) { return optional_int(b.nr_topics); }},
    {"window", [](Given& g, std::string_view n, nb::handle h) { g.topics.window = to_u64(n, h); },
     [](const EmbeddingClusterOptions&, const BertopicOptions& b) -> nb::object { return nb::int_(b.window); }},
    {"stride", [](Given& g, std::string_view n, nb::handle h) { g.topics.stride = to_u64(n, h); },
     [](const EmbeddingClusterOptions&, const BertopicOptions& b) -> nb::object { return nb::int_(b.stride); }},
    {"reducer", [](Given& g, std::string_view n, nb::handle h) { g.reducer = to_string(n, h); },
     [](const EmbeddingClusterOptions& c, const BertopicOptions&) -> nb::object {
       return nb::str(reducer_name(c.reducer));
     }},
    {"n_neighbors", [](Given& g, std::string_view n, nb::handle h) { g.cluster.n_neighbors = to_u64(n, h); },
     [](const EmbeddingClusterOptions& c, const BertopicOptions&) -> nb::object { return nb::int_(c.n_neighbors); }},
    {"bm25", [](Given& g, std::string_view n, nb::handle h) { g.topics.bm25 = to_bool(n, h); },
     [](const EmbeddingClusterOptions&, const BertopicOptions& b) -> nb::object { return nb::bool_(b.bm25); }},
    {"reduce_frequent", [](Given& g, std::string_view n, nb::handle h) { g.topics.reduce_frequent = to_bool(n, h); },
     [](const EmbeddingClusterOptions&, const BertopicOptions& b) -> nb::object {
       return nb::bool_(b.reduce_frequent);
     }},
    {"weighting", [](Given& g, std::string_view n, nb::handle h) { g.topics.weighting = to_string(n, h); },
     [](const EmbeddingClusterOptions&, const BertopicOptions& b) -> nb::object { return nb::str(b.weighting.c_str()); }},
    {"min_similarity", [](Given& g, std::string_view n, nb::handle h) { g.topics.min_similarity = to_f64(n, h); },
     [](const EmbeddingClusterOptions&, const BertopicOptions& b) -> nb::object {
       return nb::float_(b.min_similarity);
     }},
    {"clusterer", [](Given& g, std::string_view n, nb::handle h) { g.cluster.clusterer = to_string(n, h); },
     [](const EmbeddingClusterOptions& c, const BertopicOptions&) -> nb::object {
       return nb::str(c.clusterer.c_str());
     }},
    {"num_clusters",
     [](Given& g, std::string_view n, nb::handle h) {
       // Converted as a signed number, unlike the other integer keywords, so a negative value gets
       // past this step.
       if (!h.is_none()) g.cluster.num_clusters = to_i64(n, h);
     },
     [](const EmbeddingClusterOptions& c, const BertopicOptions&) { return optional_int(c.num_clusters); }},
    {"resolution", [](Given& g, std::string_view n, nb::handle h) { g.cluster.resolution = to_f64(n, h); },
     [](const EmbeddingClusterOptions& c, const BertopicOptions&) -> nb::object { return nb::float_(c.resolution); }},
    {"knn_neighbors", [](Given& g, std::string_view n, nb::handle h) { g.cluster.knn_neighbors = to_u64(n, h); },
     [](const EmbeddingClusterOptions& c, const BertopicOptions&) -> nb::object {
       // Stored apart from `n_neighbors`; setting one of them leaves the other as it was.
       return nb::int_(c.knn_neighbors);
     }},
    {"diagnostics", [](Given& g, std::string_view n, nb::handle h) { g.cluster.diagnostics = to_bool(n, h); },
     [](const EmbeddingClusterOptions& c, const BertopicOptions&) -> nb::object { return nb::bool_(c.diagnostics); }},
    {"min_dist", [](Given& g, std::string_view n, nb::handle h) { g.cluster.umap.min_dist = to_f64(n, h); },
     [](const EmbeddingClusterOptions& c, const BertopicOptions&) -> nb::object { return nb::float_(c.umap.min_dist); }},
    {"spread", [](Given& g, std::string_view n, nb::handle h) { g.cluster.umap.spread = to_f64(n, h); },
     [](const EmbeddingClusterOptions& c, const BertopicOptions&) -> nb::object { return nb::float_(c.umap.spread); }},
    {"n_epochs", [](Given& g, std::string_view n, nb::handle h) { g.cluster.umap.n_epochs = to_u64(n, h); },
     [](const EmbeddingClusterOptions& c, const BertopicOptions&) -> nb::object { return nb::int_(c.umap.n_epochs); }},
    {"negative_sample_rate",
     [](Given& g, std::string_view n, nb::handle h) { g.cluster.umap.negative_sample_rate = to_u64(n, h); },
     [](const EmbeddingClusterOptions& c, const BertopicOptions&) -> nb::object {
       // This and the other UMAP tuning values sit in the nested `umap` struct, while
       // `n_neighbors` is kept on the clustering options themselves.
       return nb::int_(c.umap.negative_sample_rate);
     }},
    {"repulsion_strength",
     [](Given& g, std::string_view n, nb::handle h) { g.cluster.umap.repulsion_strength = to_f64(n, h); },
     [](const EmbeddingClusterOptions& c, const BertopicOptions&) -> nb::object {
       return nb::float_(c.umap.repulsion_strength);
     }},
    {"metric", [](Given& g, std::string_view n, nb::handle h) { g.cluster.umap.metric = to_string(n, h); },
     [](const EmbeddingClusterOptions& c, const BertopicOptions&) -> nb::object { return nb::str(c.umap.metric.c_str()); }},
    {"seed", [](Given& g, std::string_view n, nb::handle h) { g.cluster.seed = to_u64(n, h); },
     [](const EmbeddingClusterOptions& c, const BertopicOptions&) -> nb::object { return nb::int_(c.seed); }},
};

// Finds the row for a name by comparing text, which is cheap for a table this small. The returned
// reference points into the static table and stays valid.
const Keyword& keyword(std::string_view name) {
  for (const Keyword& k : kKeywords)
    if (name == k.name) return k;
  // Reached only when a class lists a name that has no row in kKeywords, which is a mistake in
  // this code and not in the user's call. It surfaces when that keyword is converted or `settings`
  // is read, not when the module loads.
  throw InternalError("embedding-cluster keyword without a converter");
}

// The order of the names matters in two ways: it is the order of conversion, hence of the first
// error reported, and the order of the keys in `settings`. Each name needs a row in kKeywords.
const ParamList kTop2VecInit{"Top2Vec.__new__",
                             {"n_components", "min_cluster_size", "min_samples", "reducer", "n_neighbors", "clusterer",
                              "num_clusters", "resolution", "knn_neighbors", "diagnostics", "min_dist", "spread",
                              "n_epochs", "negative_sample_rate", "repulsion_strength", "metric", "seed"},
                             0,
                             0};
// Top2Vec's 17 names plus seven that concern topics: `nr_topics`, `window`, `stride`, `bm25`,
// `reduce_frequent`, `weighting` and `min_similarity`. The signature macro below must list the
// same names.
const ParamList kBertopicInit{"BERTopic.__new__",
                              {"n_components", "min_cluster_size", "min_samples", "nr_topics", "window", "stride",
                               "reducer", "n_neighbors", "bm25", "reduce_frequent", "weighting", "min_similarity",
                               "clusterer", "num_clusters", "resolution", "knn_neighbors", "diagnostics", "min_dist",
                               "spread", "n_epochs", "negative_sample_rate", "repulsion_strength", "metric", "seed"},
                              0,
                              0};

// Macros, because the signatures are built by joining adjacent string literals at compile time.
// This piece ends in a comma and a space so that another can follow directly.
#define MEROVA_CLUSTER_SIGNATURE_HEAD "n_components=5, min_cluster_size=15, min_samples=None, "
// Ends without a comma and so has to come last. The defaults written here are text only: an
// omitted keyword takes its value from the option structs or Given, so a changed default must be
// changed in both places.
#define MEROVA_CLUSTER_SIGNATURE_TAIL                                                                            \
  "clusterer=\"hdbscan\", num_clusters=None, resolution=1.0, knn_neighbors=15, diagnostics=True, min_dist=0.0, " \
  "spread=1.0, n_epochs=0, negative_sample_rate=5, repulsion_strength=1.0, metric=\"cosine\", seed=13"
// The leading star marks every parameter as keyword-only.
#define MEROVA_TOP2VEC_SIGNATURE \
  "*, " MEROVA_CLUSTER_SIGNATURE_HEAD "reducer=\"umap\", n_neighbors=15, " MEROVA_CLUSTER_SIGNATURE_TAIL
// Places the topic keywords in the order of kBertopicInit, some before `reducer` and the rest
// after `n_neighbors`.
#define MEROVA_BERTOPIC_SIGNATURE                                                                         \
  "*, " MEROVA_CLUSTER_SIGNATURE_HEAD "nr_topics=None, window=4, stride=1, reducer=\"umap\", n_neighbors=15, " \
  "bm25=False, reduce_frequent=False, weighting=\"c-tf-idf\", min_similarity=0.0, " MEROVA_CLUSTER_SIGNATURE_TAIL

// Converts every given keyword in the class's order (a TypeError names the first that fails).
Given convert_keywords(const ParamList& params, const BoundArgs& a) {
  Given g;
  // Runs in step with the names, since the bound arguments are stored by position in the same
  // list.
  std::size_t i = 0;
  for (const char* name : params.names) {
    // An omitted keyword has an invalid handle and keeps the default in Given. The index advances
    // in the initialiser, so it also moves past omitted ones: without `n_components`,
    // `min_cluster_size` is still read at position 1.
    if (nb::handle h = a.at(i++); h.is_valid()) keyword(name).convert(g, name, h);
  }
  return g;
}

nb::dict settings_dict(const ParamList& params, const EmbeddingClusterOptions& c, const BertopicOptions& b) {
  nb::dict d;
  // Reads the stored options, not the caller's original arguments, so what the checks changed
  // shows up here.
  for (const char* name : params.names) d[name] = keyword(name).report(c, b);
  return d;
}

// These overloads let `def_common_members` treat both classes alike although their settings are
// laid out differently.
const EmbeddingClusterOptions& options_of(const PyTop2Vec& s) { return s.settings; }
const EmbeddingClusterOptions& options_of(const PyBertopic& s) { return s.settings.cluster; }
const BertopicOptions& topics_of(const PyTop2Vec&) {
  // Static because a reference to it is returned; a local object would be gone by the time the
  // caller used it.
  static const BertopicOptions none;  // Top2Vec lists none of these keywords
  return none;
}
const BertopicOptions& topics_of(const PyBertopic& s) { return s.settings.topics; }

// settings, seed and __repr__, then the class's registration.
template <class Py>
void def_common_members(nb::module_& m, nb::class_<Py>& cls, const char* name, const ParamList& params,
                        const char* settings_doc) {
  // `params` is captured by reference and read on every access to the property, so it must live as
  // long as the class does. Both callers pass a namespace-level constant.
  def_property<Py>(
      cls, "settings", [&params](const Py& s) { return settings_dict(params, options_of(s), topics_of(s)); },
      settings_doc);
  def_property<Py>(cls, "seed", [](const Py& s) { return options_of(s).seed; }, "The seed of every random stream.");
  // Only the pointer `name` is captured, so it has to outlive the class as well, which the string
  // literals passed in do.
  def_self<Py>(cls, "__repr__", [name](const Py& s) {
    // The state is tested before it is read, and an unfitted model shows num_topics=0.
    return fmt("{}(fitted={}, num_topics={})", name, s.is_fitted(), s.state ? s.state->num_topics : 0);
  });
  register_class(m, cls, name);
}

}  // namespace

void add_class_top2vec(nb::module_& m) {
  // Marked final, so Python code cannot subclass it. The docstring opens with the signature, a
  // line of two dashes and a blank line, the form CPython recognises as a text signature.
  auto cls = nb::class_<PyTop2Vec>(
      m, "Top2Vec", nb::is_final(),
      "Top2Vec(" MEROVA_TOP2VEC_SIGNATURE ")\n--\n\n"
      "Top2Vec: topics as dense clusters of document embeddings. The fit reduces the given document embeddings "
      "(UMAP or randomized PCA to `n_components` dimensions), clusters them (HDBSCAN by default; Louvain, Leiden, "
      "k-means, a Gaussian mixture or average-linkage agglomeration on request), and describes each cluster by "
      "its centroid in the embedding space, the words nearest to it and a class-based TF-IDF over its documents.");
  def_init<PyTop2Vec>(
      cls, kTop2VecInit,
      [](const BoundArgs& a) {
        // All keywords are converted before any check runs, so a value of the wrong type is
        // reported ahead of an out-of-range value in an earlier keyword.
        Given g = convert_keywords(kTop2VecInit, a);
        // Only the `cluster` member is moved from; `min_samples` and `reducer` are separate
        // members and still hold their values.
        return check_embedding_cluster_options(std::move(g.cluster), g.min_samples, g.reducer);
      },
      "def __init__(self, " MEROVA_TOP2VEC_SIGNATURE ")");
  // Called last because it also registers the class, after the constructor has been defined.
  def_common_members(m, cls, "Top2Vec", kTop2VecInit,
                     "The constructor settings as stored (min_samples after its default, num_clusters only where "
                     "used).");
}

void add_class_bertopic(nb::module_& m) {
  auto cls = nb::class_<PyBertopic>(
      m, "BERTopic", nb::is_final(),
      "BERTopic(" MEROVA_BERTOPIC_SIGNATURE ")\n--\n\n"
      "BERTopic: topics from clusters of document embeddings, each described by a class-based TF-IDF over its "
      "documents (or the document-level \"tfidf-idf\" weighting). The fit reduces and clusters the given document "
      "embeddings as Top2Vec does, optionally merges topics down to `nr_topics`, and gives every document a topic "
      "distribution from sliding token windows (`window`, `stride`, `min_similarity`).");
  def_init<PyBertopic>(
      cls, kBertopicInit,
      [](const BoundArgs& a) {
        Given g = convert_keywords(kBertopicInit, a);
        BertopicSettings s;
        // The clustering options are checked first, so when both groups hold a bad value the
        // clustering one is reported.
        s.cluster = check_embedding_cluster_options(std::move(g.cluster), g.min_samples, g.reducer);
        // Stores the options the check returns, not the ones passed in, so `settings` later shows
        // the adjusted window, stride and weighting.
        s.topics = check_bertopic_options(std::move(g.topics));
        return s;
      },
      "def __init__(self, " MEROVA_BERTOPIC_SIGNATURE ")");
  def_common_members(m, cls, "BERTopic", kBertopicInit,
                     "The constructor settings as stored (min_samples after its default, num_clusters only where "
                     "used, window and stride at least 1, weighting in canonical form).");
}

}  // namespace merova::py
