// The embedding-cluster options: the check order and messages of the shared and BERTopic
// checks, the stored forms, the conversions to the reducer's and clusterers' settings, and the
// thresholds of the diagnostics (D 199/200, share 0.6, noise 0.5/0.51, K = 21 at D 200/210).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "models/embed_cluster/cluster_options.hpp"
#include "support/errors.hpp"

namespace embed_cluster_cluster_options_test {

using namespace merova;
using namespace merova::test_support;

namespace {

// Checks the option functions and the diagnostics through their visible results: the returned copy
// of the options, the exact error text, and the messages a given labelling yields. The check
// functions hand back a new struct in stored form, which the conversion functions then read, so
// the tests compare fields of returned values. Label vectors are built from chosen topic sizes, so
// a threshold can be hit to the document without running a clusterer. Cases that break two fields
// at once are what pin the order of the checks.
std::string shared_error(EmbeddingClusterOptions o, std::string_view reducer = "umap",
                         std::optional<std::uint64_t> min_samples = std::nullopt) {
  return value_error_of([&] { check_embedding_cluster_options(o, min_samples, reducer); });
}

// Labels of D documents: `sizes[k]` documents in topic k, then `noise` documents at -1.
std::vector<std::int64_t> labels_of(const std::vector<std::size_t>& sizes, std::size_t noise) {
  std::vector<std::int64_t> out;
  // Topic numbers come from the position in `sizes`, so documents lie in one block per topic: {2,
  // 1} with noise 1 gives 0, 0, 1, -1.
  for (std::size_t k = 0; k < sizes.size(); ++k) out.insert(out.end(), sizes[k], static_cast<std::int64_t>(k));
  out.insert(out.end(), noise, -1);
  return out;
}

// Splits d documents over k topics as evenly as possible, the first d % k topics taking one extra.
// even(21, 200) gives 11 topics of 10 and 10 of 9. k must not be 0.
std::vector<std::size_t> even(std::size_t k, std::size_t d) {
  std::vector<std::size_t> sizes(k, d / k);
  for (std::size_t i = 0; i < d % k; ++i) ++sizes[i];
  return sizes;
}

// With a start position of 0, rfind can only match at index 0, so this tests the prefix without
// searching the rest of the string.
bool starts(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

TEST(EmbeddingClusterOptions, StoredFormsAndDefaults) {
  const EmbeddingClusterOptions d = check_embedding_cluster_options({}, std::nullopt, "umap");
  // The defaults must already be in stored form: checking them with no min_samples changes
  // nothing.
  EXPECT_EQ(d, EmbeddingClusterOptions{});
  EmbeddingClusterOptions o;
  o.min_cluster_size = 40;
  // An absent min_samples takes the value of min_cluster_size, 40 here. The next line passes an
  // explicit 0, which must stay 0; that is why the argument is an optional and not a number with a
  // special value.
  EXPECT_EQ(check_embedding_cluster_options(o, std::nullopt, "pca").min_samples, 40u);
  EXPECT_EQ(check_embedding_cluster_options(o, 0, "pca").min_samples, 0u);  // no range test
  EXPECT_EQ(check_embedding_cluster_options(o, 0, "pca").reducer, ReducerKind::Pca);
  o.num_clusters = -2;  // ignored and dropped by the graph-like clusterers
  EXPECT_EQ(check_embedding_cluster_options(o, std::nullopt, "umap").num_clusters, std::nullopt);
  o.clusterer = "gmm";
  o.num_clusters = 3;
  // For a clusterer that needs a cluster count, the same field that was dropped above is kept and
  // passed on to the clusterer's settings.
  const auto g = check_embedding_cluster_options(o, std::nullopt, "umap");
  EXPECT_EQ(g.num_clusters, 3);
  EXPECT_EQ(cluster_settings_of(g).num_clusters, 3u);
  EXPECT_EQ(cluster_settings_of(g).clusterer, "gmm");
  // This is the smallest positive double, so the check has to compare with 0 itself; a limit such
  // as the smallest normal double would refuse it.
  o.resolution = 5e-324;  // positive subnormal passes
  EXPECT_EQ(check_embedding_cluster_options(o, std::nullopt, "umap").resolution, 5e-324);
  // g was taken before the resolution edit and none of its UMAP settings were touched, so the
  // values expected here are the defaults carried through the conversion.
  const UmapOptions u = umap_options_of(g);
  EXPECT_EQ(u.seed, 13u);
  EXPECT_EQ(u.metric, "cosine");
  EXPECT_EQ(u.n_neighbors, 15u);
  EXPECT_STREQ(reducer_name(ReducerKind::Umap), "umap");
}

TEST(EmbeddingClusterOptions, ChecksInOrderWithTheirMessages) {
  // Each case starts from fresh defaults and changes just the fields it names, so no fault leaks
  // from one case into the next.
  auto with = [](auto edit) {
    EmbeddingClusterOptions o;
    edit(o);
    return o;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  // min_cluster_size comes before the reducer.
  EXPECT_EQ(shared_error(with([](auto& o) { o.min_cluster_size = 1; }), "tsne"), "min_cluster_size must be >= 2");
  EXPECT_EQ(shared_error(with([](auto& o) { o.min_cluster_size = 0; })), "min_cluster_size must be >= 2");
  // Reducer names are matched with their case, and the message quotes the caller's spelling.
  EXPECT_EQ(shared_error({}, "UMAP"), "unknown reducer \"UMAP\"; expected 'pca' or 'umap'");
  // A missing count has its own message, separate from the range error tested next.
  EXPECT_EQ(shared_error(with([](auto& o) { o.clusterer = "kmeans"; })),
            "clusterer=\"kmeans\" needs num_clusters (the number of clusters to form)");
  // The count is signed so that a negative input can be reported as given: -2 appears as -2, not
  // as a huge unsigned number.
  for (std::int64_t bad : {0, -2})
    EXPECT_EQ(shared_error(with([&](auto& o) {
                o.clusterer = "agglomerative";
                o.num_clusters = bad;
              })),
              "num_clusters must be >= 1, got " + std::to_string(bad));
  EXPECT_EQ(shared_error(with([](auto& o) { o.clusterer = "dbscan"; })),
            "unknown clusterer \"dbscan\"; expected 'hdbscan', 'louvain', 'leiden', 'kmeans', 'gmm', or "
            "'agglomerative'");
  // The graph options are checked whatever the clusterer, resolution first.
  const std::pair<double, const char*> resolutions[] = {{0.0, "0"}, {-0.0, "-0"}, {-1.5, "-1.5"},
                                                        {nan, "NaN"}, {inf, "inf"}, {-inf, "-inf"}};
  // knn_neighbors is wrong in each of these cases too, so getting the resolution message proves
  // which check runs first. Infinity passes a plain "greater than 0" test and NaN fails every
  // ordered comparison, so both need the finiteness rule; -0.0 equals 0 and is refused with its
  // sign kept in the text.
  for (const auto& [r, text] : resolutions)
    EXPECT_EQ(shared_error(with([&](auto& o) {
                o.resolution = r;
                o.knn_neighbors = 0;
              })),
              std::string("resolution must be a positive finite number, got ") + text);
  // num_clusters is set so that knn_neighbors is the sole fault; kmeans without a count would be
  // an error of its own.
  EXPECT_EQ(shared_error(with([](auto& o) {
              o.clusterer = "kmeans";
              o.num_clusters = 4;
              o.knn_neighbors = 0;
            })),
            "knn_neighbors must be >= 1");
  // Then the UMAP options, whatever the reducer.
  EXPECT_EQ(shared_error(with([](auto& o) { o.umap.metric = "manhattan"; }), "pca"),
            "unknown metric \"manhattan\"; expected 'cosine' or 'euclidean'");
  // Both UMAP fields are wrong and min_dist must be reported first. Only the start of the message
  // is compared, so its wording may change.
  EXPECT_TRUE(starts(shared_error(with([](auto& o) {
                       o.umap.min_dist = -1.0;
                       o.umap.negative_sample_rate = 0;
                     })),
                     "min_dist"));
}

TEST(BertopicOptions, ChecksAndStoredForms) {
  BertopicOptions b;
  // A zero window or stride is raised to 1 instead of being refused, while nr_topics = 0 is kept
  // as a real value.
  b.window = 0;
  b.stride = 0;
  b.nr_topics = 0;
  // Only finiteness is required of min_similarity, so a negative value passes.
  b.min_similarity = -1.0;
  b.weighting = "TFIDF_IDF";
  const BertopicOptions got = check_bertopic_options(b);
  EXPECT_EQ(got.window, 1u);
  EXPECT_EQ(got.stride, 1u);
  EXPECT_EQ(got.nr_topics, 0u);
  EXPECT_EQ(got.weighting, "tfidf-idf");
  // Case, underscores and the hyphen inside "tf-idf" make no difference: the spellings are folded
  // into one stored name, which later code can compare directly.
  for (const char* w : {"c-tf-idf", "C_TF_IDF", "ctfidf", "c-TFIDF"}) EXPECT_EQ(normalize_weighting(w), "c-tf-idf") << w;
  for (const char* w : {"tfidf-idf", "tfidf_idf", "TFIDF-IDFi", "tfidf_idfi"})
    EXPECT_EQ(normalize_weighting(w), "tfidf-idf") << w;
  // The message shows "bm25" for the input "BM25", so the name is lower-cased before it is
  // compared and quoted.
  EXPECT_EQ(value_error_of([] { normalize_weighting("BM25"); }),
            "weighting must be 'c-tf-idf' or 'tfidf-idf' (TFIDF\u00d7IDF_i), got \"bm25\"");
  EXPECT_EQ(value_error_of([] { normalize_weighting(""); }),
            "weighting must be 'c-tf-idf' or 'tfidf-idf' (TFIDF\u00d7IDF_i), got \"\"");
  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    b.min_similarity = bad;
    b.weighting = "nonsense";  // min_similarity is checked first
    EXPECT_EQ(value_error_of([&] { check_bertopic_options(b); }), "min_similarity must be finite");
  }
}

TEST(ClusterDiagnostics, Thresholds) {
  // Reduces the messages to one letter each, in the order returned: D for a dominant topic, N for
  // noise, O for whatever is left. An empty string means that nothing fired.
  auto fired = [](std::string_view clusterer, std::uint64_t k, const std::vector<std::int64_t>& labels) {
    std::string kinds;
    for (const std::string& m : cluster_diagnostics("Top2Vec", clusterer, k, labels)) {
      EXPECT_TRUE(starts(m, "Top2Vec: ")) << m;
      kinds += m.find("largest holding") != std::string::npos ? "D"
               : m.find("unassigned") != std::string::npos   ? "N"
                                                             : "O";
    }
    return kinds;
  };
  // Two topics of 100 give a largest share of only 0.5, so it is the low topic count that fires
  // here. One document fewer, on the next line, silences it.
  EXPECT_EQ(fired("hdbscan", 2, labels_of(even(2, 200), 0)), "D");  // K < 3 fires at D = 200
  EXPECT_EQ(fired("hdbscan", 2, labels_of(even(2, 199), 0)), "");
  EXPECT_EQ(fired("kmeans", 2, labels_of(even(2, 500), 0)), "");  // never for fixed-K clusterers
  // K = 3, A = 500: a largest topic of 300 is a share of exactly 0.6.
  EXPECT_EQ(fired("leiden", 3, labels_of({300, 100, 100}, 0)), "D");
  // 299 / 500 = 0.598 is under the share limit, and K = 3 is not below 3, so neither condition
  // holds.
  EXPECT_EQ(fired("leiden", 3, labels_of({299, 101, 100}, 0)), "");
  const auto dominant = cluster_diagnostics("BERTopic", "louvain", 3, labels_of({300, 100, 100}, 0));
  // Stops the test before element 0 of an empty vector could be read.
  ASSERT_EQ(dominant.size(), 1u);
  EXPECT_EQ(dominant[0],
            "BERTopic: clustering produced 3 topic(s) from 500 documents, with the largest holding 60% of the assigned "
            "documents. This can be the corpus's genuine density structure at this min_cluster_size (it matches what "
            "the reference umap+HDBSCAN pipeline finds), not necessarily an error. For finer or more numerous topics, "
            "lower min_cluster_size, or use a fixed-K clusterer (clusterer=\"kmeans\", num_clusters=...) or "
            "nr_topics.");
  // After BERTopic's merge to nr_topics the same thresholds on the final labels give a warning
  // that says what the merge did; a record that merged nothing keeps the clustering's wording.
  const TopicMerge merge{3, 107, 0.12};
  // The record supplies the target 3, the 107 topics before the merge and the earlier share of
  // 12%; the 3 topics left and the 60% come from the arguments and the final labels.
  const auto merged = cluster_diagnostics("BERTopic", "hdbscan", 3, labels_of({300, 100, 100}, 0), merge);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0],
            "BERTopic: clustering produced 107 topic(s) from 500 documents, and merging them to nr_topics=3 left 3, "
            "with the largest holding 60% of the assigned documents (before the merge the largest held 12%). The "
            "merge joins the most similar pair of topics at each step, so one topic can absorb many of the others. "
            "For more even topics, raise nr_topics, or leave it unset and join chosen topics with "
            "merge_topics(groups), or use a fixed-K clusterer (clusterer=\"kmeans\", num_clusters=...).");
  // A merge record changes the wording, not the limit: 299 of 500 stays silent.
  EXPECT_TRUE(cluster_diagnostics("BERTopic", "hdbscan", 3, labels_of({299, 101, 100}, 0), merge).empty());
  // The count before the merge equals the final count, 3 and 3, so this record counts as having
  // merged nothing.
  EXPECT_EQ(cluster_diagnostics("BERTopic", "louvain", 3, labels_of({300, 100, 100}, 0), TopicMerge{3, 3, 0.6}),
            dominant);
  // 400 of 500 is a share of 0.8 with K = 2, yet a fixed-K clusterer stays silent even with a
  // merge record.
  EXPECT_TRUE(cluster_diagnostics("BERTopic", "kmeans", 2, labels_of({400, 100}, 0), merge).empty());
  EXPECT_NE(cluster_diagnostics("BERTopic", "leiden", 2, labels_of({100, 100}, 0), TopicMerge{0, 9, 0.5})[0].find(
                "merging them to nr_topics=0 left 2, with the largest holding 50%"),
            std::string::npos);  // K < 3 fires as before, with the target as given
  // Noise: exactly half does not fire, 51% does, for every clusterer and any D.
  EXPECT_EQ(fired("kmeans", 2, labels_of({25, 25}, 50)), "");
  EXPECT_EQ(fired("gmm", 2, labels_of({25, 24}, 51)), "N");
  // The one document is noise, so no topic has documents to take a share of. K = 1 also exceeds D
  // / 10 = 0.1, yet no over-split is reported: the ratio alone is not enough.
  EXPECT_EQ(fired("hdbscan", 1, labels_of({}, 1)), "N");
  const auto noise = cluster_diagnostics("Top2Vec", "gmm", 2, labels_of({25, 24}, 51));
  EXPECT_EQ(noise[0],
            "Top2Vec: 51% of documents were left unassigned (-1 noise). Lower min_cluster_size/min_samples, or switch "
            "to a clusterer that assigns every document (clusterer=\"leiden\", or \"kmeans\"/\"gmm\" with "
            "num_clusters).");
  // Over-split: K = 21 > D / 10 at D = 200, not at D = 210 (21 is not > 21.0).
  EXPECT_EQ(fired("leiden", 21, labels_of(even(21, 200), 0)), "O");
  EXPECT_EQ(fired("leiden", 21, labels_of(even(21, 210), 0)), "");
  // 150 is above 1000 / 10 = 100, but the caller chose that count, so there is nothing to report.
  EXPECT_EQ(fired("kmeans", 150, labels_of(even(150, 1000), 0)), "");
  const auto split = cluster_diagnostics("Top2Vec", "leiden", 21, labels_of(even(21, 200), 0));
  EXPECT_EQ(split[0], "Top2Vec: discovered 21 topics from 200 documents, which may be an over-split; lower "
                      "`resolution` (or raise `knn_neighbors`).");
  // 30 > 25.0 fires. The advice depends on the clusterer: hdbscan users are pointed to other
  // clusterers, where leiden users were told to lower the resolution.
  const auto hint = cluster_diagnostics("Top2Vec", "hdbscan", 30, labels_of(even(30, 250), 0));
  EXPECT_EQ(hint.back(), "Top2Vec: discovered 30 topics from 250 documents, which may be an over-split; consider "
                         "clusterer=\"kmeans\"/\"gmm\" with num_clusters, or clusterer=\"leiden\".");
  // Several at once, in order: dominant, noise, over-split.
  EXPECT_EQ(fired("hdbscan", 2, labels_of({150, 10}, 170)), "DN");
  // With no documents the shares would divide by zero, so the result must be empty whatever K
  // says.
  EXPECT_TRUE(cluster_diagnostics("Top2Vec", "hdbscan", 3, {}).empty());
  // The percentage rounds halves away from zero.
  const auto half = cluster_diagnostics("Top2Vec", "louvain", 2, labels_of({175, 25}, 0));
  EXPECT_NE(half[0].find("holding 88%"), std::string::npos) << half[0];  // 87.5 -> 88
}

}  // namespace embed_cluster_cluster_options_test
