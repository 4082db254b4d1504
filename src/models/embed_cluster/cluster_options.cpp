/*
 * Checks and normalises clustering and topic settings, converts them into the records that the
 * reduction and clustering steps take, and words the warnings about a finished clustering. The
 * check functions take the options by value and return a corrected copy, so callers have to use
 * the result; the first bad setting throws. Their parsers reduce each text choice to one accepted
 * spelling, which later string comparisons depend on. The diagnostics only read labels and counts
 * and change nothing.
 */
#include "models/embed_cluster/cluster_options.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "core/base/error.hpp"
#include "core/base/format.hpp"

namespace merova {

namespace {

// The two groups decide whether a cluster count is required or dropped, and the second also
// decides which diagnostics apply. A name in neither group is unknown.
bool fixed_k(std::string_view c) { return c == "kmeans" || c == "gmm" || c == "agglomerative"; }
bool graph_like(std::string_view c) { return c == "hdbscan" || c == "louvain" || c == "leiden"; }

// x rounded to the nearest integer, halves away from zero.
std::int64_t percent(double share) { return static_cast<std::int64_t>(std::round(share * 100.0)); }

}  // namespace

const char* reducer_name(ReducerKind kind) { return kind == ReducerKind::Pca ? "pca" : "umap"; }

ReducerKind parse_reducer(std::string_view text) {
  if (text == "pca") return ReducerKind::Pca;
  if (text == "umap") return ReducerKind::Umap;
  throw_value_error(fmt("unknown reducer {}; expected 'pca' or 'umap'", quote_escaped(text)));
}

// The name is tested before the count, so a graph-like clusterer discards num_clusters without
// checking it: "hdbscan" with -5 is accepted and returns no count, while "kmeans" with -5 throws.
std::pair<std::string, std::optional<std::int64_t>> parse_clusterer(std::string_view text,
                                                                     std::optional<std::int64_t> num_clusters) {
  if (graph_like(text)) return {std::string(text), std::nullopt};
  if (fixed_k(text)) {
    if (!num_clusters)
      throw_value_error(fmt("clusterer={} needs num_clusters (the number of clusters to form)", quote_escaped(text)));
    if (*num_clusters <= 0) throw_value_error(fmt("num_clusters must be >= 1, got {}", *num_clusters));
    return {std::string(text), num_clusters};
  }
  throw_value_error(fmt("unknown clusterer {}; expected 'hdbscan', 'louvain', 'leiden', 'kmeans', 'gmm', or "
                        "'agglomerative'",
                        quote_escaped(text)));
}

std::pair<double, std::uint64_t> check_graph_options(double resolution, std::uint64_t knn_neighbors) {
  // Written as a negated condition so that NaN, which fails every comparison, is rejected along
  // with 0, negatives and infinity.
  if (!(resolution > 0.0 && std::isfinite(resolution)))
    throw_value_error(fmt("resolution must be a positive finite number, got {}", resolution));
  if (knn_neighbors == 0) throw_value_error("knn_neighbors must be >= 1");
  return {resolution, knn_neighbors};
}

// Folds the accepted spellings into two canonical names, so "C_TF_IDF" becomes "c-tf-idf". Only
// ASCII letters are lowered, independent of the locale.
std::string normalize_weighting(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const char* name : {"c-tf-idf", "c_tf_idf", "ctfidf", "c-tfidf"})
    if (lower == name) return "c-tf-idf";
  for (const char* name : {"tfidf-idf", "tfidf_idf", "tfidf-idfi", "tfidf_idfi"})
    if (lower == name) return "tfidf-idf";
  throw_value_error(fmt("weighting must be 'c-tf-idf' or 'tfidf-idf' (TFIDF\u00d7IDF_i), got {}", quote_escaped(lower)));
}

EmbeddingClusterOptions check_embedding_cluster_options(EmbeddingClusterOptions o,
                                                        std::optional<std::uint64_t> min_samples,
                                                        std::string_view reducer) {
  // An omitted min_samples follows min_cluster_size; a size below 2 copied here does no harm,
  // since the next check throws.
  o.min_samples = min_samples.value_or(o.min_cluster_size);
  if (o.min_cluster_size < 2) throw_value_error("min_cluster_size must be >= 2");
  o.reducer = parse_reducer(reducer);
  // The parser reads the very string that is assigned here. That works because it returns its own
  // copy, complete before the assignment begins.
  std::tie(o.clusterer, o.num_clusters) = parse_clusterer(o.clusterer, o.num_clusters);
  std::tie(o.resolution, o.knn_neighbors) = check_graph_options(o.resolution, o.knn_neighbors);
  // A reference into the record that the next line replaces; its fields are read for the call
  // before the result is assigned.
  const CheckedUmapOptions& u = o.umap;
  o.umap = check_umap_options(u.min_dist, u.spread, u.n_epochs, u.negative_sample_rate, u.repulsion_strength, u.metric);
  return o;
}

// Only a non-finite min_similarity is refused, so negative thresholds pass. A window or stride of
// 0 is raised to 1, the same meaning the window loop gives it.
BertopicOptions check_bertopic_options(BertopicOptions o) {
  if (!std::isfinite(o.min_similarity)) throw_value_error("min_similarity must be finite");
  o.weighting = normalize_weighting(o.weighting);
  o.window = std::max<std::uint64_t>(o.window, 1);
  o.stride = std::max<std::uint64_t>(o.stride, 1);
  return o;
}

UmapOptions umap_options_of(const EmbeddingClusterOptions& o) { return umap_options(o.umap, o.n_neighbors, o.seed); }

ClusterSettings cluster_settings_of(const EmbeddingClusterOptions& o) {
  ClusterSettings s;
  s.clusterer = o.clusterer;
  // A count below 1 is left unset; cast to unsigned, -1 would become an enormous number of
  // clusters.
  if (o.num_clusters && *o.num_clusters > 0) s.num_clusters = static_cast<std::uint64_t>(*o.num_clusters);
  s.min_cluster_size = o.min_cluster_size;
  s.min_samples = o.min_samples;
  s.resolution = o.resolution;
  s.knn_neighbors = o.knn_neighbors;
  s.seed = o.seed;
  return s;
}

// Share of the non-noise documents that sit in the biggest topic, 0 when there are none. Labels 0,
// 0, 1, -1 with two topics give 2 / 3.
double largest_topic_share(const std::vector<std::int64_t>& labels, std::uint64_t num_topics) {
  std::vector<std::uint64_t> counts(num_topics, 0);
  std::uint64_t assigned = 0, largest = 0;
  for (std::int64_t l : labels) {
    if (l < 0) continue;
    ++assigned;
    // A label at or above num_topics still counts in the denominator but belongs to no topic,
    // which also keeps the index within counts.
    if (static_cast<std::uint64_t>(l) < num_topics) largest = std::max(largest, ++counts[static_cast<std::size_t>(l)]);
  }
  return assigned == 0 ? 0.0 : static_cast<double>(largest) / static_cast<double>(assigned);
}

std::vector<std::string> cluster_diagnostics(std::string_view model, std::string_view clusterer,
                                             std::uint64_t num_topics, const std::vector<std::int64_t>& labels,
                                             const std::optional<TopicMerge>& merge) {
  std::vector<std::string> out;
  const std::size_t d = labels.size();
  // With no documents there is nothing to report, and the noise share below would divide by zero.
  if (d == 0) return out;
  const bool graph = graph_like(clusterer);
  const double df = static_cast<double>(d);
  if (graph && d >= 200) {
    const double share = largest_topic_share(labels, num_topics);
    // Fewer than three topics count as dominant whatever their sizes, and so does a largest topic
    // with 60% or more of the assigned documents.
    const bool dominant = num_topics < 3 || share >= 0.6;
    // This wording is used only if merging really lowered the count; otherwise the clustering
    // itself is described. At most one of the two messages is added.
    if (dominant && merge && merge->clustered > num_topics)
      out.push_back(fmt("{}: clustering produced {} topic(s) from {} documents, and merging them to nr_topics={} "
                        "left {}, with the largest holding {}% of the assigned documents (before the merge the "
                        "largest held {}%). The merge joins the most similar pair of topics at each step, so one "
                        "topic can absorb many of the others. For more even topics, raise nr_topics, or leave it "
                        "unset and join chosen topics with merge_topics(groups), or use a fixed-K clusterer "
                        "(clusterer=\"kmeans\", num_clusters=...).",
                        model, merge->clustered, d, merge->nr_topics, num_topics, percent(share),
                        percent(merge->largest_share)));
    else if (dominant)
      out.push_back(fmt("{}: clustering produced {} topic(s) from {} documents, with the largest holding {}% of the "
                        "assigned documents. This can be the corpus's genuine density structure at this "
                        "min_cluster_size (it matches what the reference umap+HDBSCAN pipeline finds), not "
                        "necessarily an error. For finer or more numerous topics, lower min_cluster_size, or use a "
                        "fixed-K clusterer (clusterer=\"kmeans\", num_clusters=...) or nr_topics.",
                        model, num_topics, d, percent(share)));
  }
  std::size_t noise = 0;
  // The comparison adds 1 for each negative label and 0 for the others.
  for (std::int64_t l : labels) noise += l < 0;
  const double noise_share = static_cast<double>(noise) / df;
  // Applies to every clusterer and corpus size, and can accompany a message above. Exactly half
  // noise does not trigger it.
  if (noise_share > 0.5)
    out.push_back(fmt("{}: {}% of documents were left unassigned (-1 noise). Lower min_cluster_size/min_samples, or "
                      "switch to a clusterer that assigns every document (clusterer=\"leiden\", or \"kmeans\"/\"gmm\" "
                      "with num_clusters).",
                      model, percent(noise_share)));
  // Warns when topics average fewer than 10 documents, noise included: 200 documents need 21
  // topics to trigger it, 500 need 51. The advice differs because resolution and knn_neighbors are
  // offered only for the clusterers other than hdbscan.
  if (graph && d >= 200 && num_topics >= 21 && static_cast<double>(num_topics) > df / 10.0)
    out.push_back(fmt("{}: discovered {} topics from {} documents, which may be an over-split; {}.", model, num_topics,
                      d,
                      clusterer == "hdbscan"
                          ? "consider clusterer=\"kmeans\"/\"gmm\" with num_clusters, or clusterer=\"leiden\""
                          : "lower `resolution` (or raise `knn_neighbors`)"));
  return out;
}

}  // namespace merova
