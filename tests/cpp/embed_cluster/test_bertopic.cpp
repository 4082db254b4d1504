// BERTopic's model code: class weights, row normalisation, the windows of a document, the
// window distribution against a literal reference (and across thread counts), the most
// similar pair, the greedy merge, the mixture path of the fit, and the state record's checks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

#include "core/base/error.hpp"
#include "core/modelfile/archive.hpp"
#include "core/random/seed.hpp"
#include "models/embed_cluster/bertopic.hpp"
#include "models/embed_cluster/cluster_state.hpp"
#include "models/embed_cluster/top2vec.hpp"

namespace embed_cluster_bertopic_test {

using namespace merova;

namespace {

// The first row sets the width, so later rows must be at least that long. No rows at all give a 0
// x 0 matrix.
Matrix matrix(const std::vector<std::vector<double>>& rows) {
  Matrix m(rows.size(), rows.empty() ? 0 : rows[0].size());
  for (std::size_t r = 0; r < rows.size(); ++r)
    for (std::size_t c = 0; c < m.cols; ++c) m(r, c) = rows[r][c];
  return m;
}

using Windows = std::vector<std::pair<std::size_t, std::size_t>>;

// Collects the half-open ranges [a, b) in the order for_each_window visits them. The reference
// below uses it too, so the windows themselves are checked separately in WindowsOfADocument.
Windows windows_of(std::size_t n, std::uint64_t window, std::uint64_t stride) {
  Windows out;
  for_each_window(n, window, stride, [&](std::size_t a, std::size_t b) { out.emplace_back(a, b); });
  return out;
}

// The window distribution written out step by step, dense over the vocabulary.
Matrix reference_rows(const DocumentIds& docs, const Matrix& ct, const std::vector<double>& idf, std::size_t k,
                      std::uint64_t window, std::uint64_t stride, bool reduce_frequent, double min_similarity) {
  // The tests compare this result with exact equality, so the order of the sums and products here
  // matters as much as the formula. Regrouping a product or adding the windows in another order
  // could change the last bits.
  Matrix out(docs.size(), k);
  std::vector<double> norm(k);
  for (std::size_t t = 0; t < k; ++t) {
    double ss = 0;
    for (double v : ct.row(t)) ss += v * v;
    norm[t] = std::sqrt(ss);
  }
  for (std::size_t d = 0; d < docs.size(); ++d) {
    const auto& doc = docs[d];
    std::vector<double> acc(k, 0.0);
    for (const auto& [a, b] : windows_of(doc.size(), window, stride)) {
      std::vector<double> count(idf.size(), 0.0);
      // An id outside the vocabulary is not counted but still takes up its place in the window,
      // since the ranges come from the full document length.
      for (std::size_t i = a; i < b; ++i)
        if (doc[i] < idf.size()) count[doc[i]] += 1;
      std::vector<double> x(idf.size(), 0.0);
      double s = 0;
      for (std::size_t w = 0; w < idf.size(); ++w) {
        if (count[w] == 0) continue;
        // The square root applies to the count alone, before the idf factor: a word seen four
        // times with idf 1.5 weighs 6, or 3 with reduce_frequent.
        x[w] = (reduce_frequent ? std::sqrt(count[w]) : count[w]) * idf[w];
        s += x[w] * x[w];
      }
      // A window whose words are all unknown or have idf 0 has no direction, and dividing by its
      // norm would give NaN. It adds nothing to any topic.
      if (!(s > 0)) continue;
      for (std::size_t t = 0; t < k; ++t) {
        if (!(norm[t] > 0)) continue;
        double dot = 0;
        for (std::size_t w = 0; w < idf.size(); ++w)
          if (count[w] != 0) dot += x[w] * ct(t, w);
        const double sim = dot / (norm[t] * std::sqrt(s));
        // The similarity must be positive as well as reach the floor, so a floor of -1 behaves
        // like 0 and negative cosines never reduce a topic's share.
        if (sim > 0 && sim >= min_similarity) acc[t] += sim;
      }
    }
    double total = 0;
    for (double v : acc) total += v;
    // A document for which no window passed gets the uniform row 1 / k, so the row still sums to 1
    // and nothing is divided by zero.
    for (std::size_t t = 0; t < k; ++t) out(d, t) = total > 0 ? acc[t] / total : 1.0 / static_cast<double>(k);
  }
  return out;
}

// The fixed seed gives each test the same sequence of draws. The bound passed to `below` must not
// be 0, as it is used as a divisor.
struct Random {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(5);
  std::uint64_t below(std::uint64_t m) { return rng.next_u64() % m; }
};

// Lengths run from 0 to max_len inclusive, so empty documents can occur; ids run from 0 to v - 1.
DocumentIds random_docs(Random& r, std::size_t n, std::size_t max_len, std::uint32_t v) {
  DocumentIds docs(n);
  for (auto& doc : docs) {
    doc.resize(r.below(max_len + 1));
    for (auto& w : doc) w = static_cast<std::uint32_t>(r.below(v));
  }
  return docs;
}

}  // namespace

TEST(Bertopic, ClassIdfCases) {
  const DocumentIds docs{{0, 0, 1}, {0, 2, 7}, {2}};
  // With every document labelled -1 there is no class to average over, and each word gets 0.
  EXPECT_EQ(class_idf(docs, {-1, -1, -1}, 3, false), (std::vector<double>{0, 0, 0}));
  // Labels [0, 2] on the first two documents: C = 3 (class 1 is empty), A = 5 / 3 (id 7 is
  // outside the vocabulary); the third document has no label.
  const std::vector<double> got = class_idf(docs, {0, 2}, 3, false);
  const double a = 5.0 / 3.0;
  // Word 0 occurs three times in the labelled documents, giving log(1.667 / 3 + 1), about 0.44.
  // Words 1 and 2 occur once each, because the unlabelled third document does not count towards
  // word 2.
  EXPECT_DOUBLE_EQ(got[0], std::log(a / 3 + 1));
  EXPECT_DOUBLE_EQ(got[1], std::log(a / 1 + 1));
  EXPECT_DOUBLE_EQ(got[2], std::log(a / 1 + 1));
  const std::vector<double> bm = class_idf(docs, {0, 2}, 3, true);
  // The BM25 form puts f + 0.5 below the line, here 3.5, and A - f + 0.5 above it. The argument of
  // the logarithm is 1 - 0.833 / 3.5, about 0.76, which is why the weight is negative.
  EXPECT_DOUBLE_EQ(bm[0], std::log((a - 3 + 0.5) / 3.5 + 1));
  EXPECT_LT(bm[0], 0.0);  // more frequent than A + 0.5
}

TEST(Bertopic, NormalizeTopicRows) {
  // Negative and NaN entries become 0 before the row is divided by its sum: {2, -1, 2} sums to 4
  // and gives 0.5, 0, 0.5. A row with nothing left becomes uniform.
  const Matrix out = normalize_topic_rows(matrix({{2, -1, 2}, {0, 0, 0}, {std::nan(""), 1, -3}}));
  EXPECT_EQ(out.data, (std::vector<double>{0.5, 0, 0.5, 1.0 / 3, 1.0 / 3, 1.0 / 3, 0, 1, 0}));
  EXPECT_EQ(normalize_topic_rows(Matrix()).rows, 0u);
}

TEST(Bertopic, WindowsOfADocument) {
  // Adding a start to this value would wrap around, so the cases that use it fail if a window end
  // or the next start is computed without care.
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::size_t n;
    std::uint64_t window, stride;
    Windows want;
  };
  // A window longer than the document is cut to one window over all of it, and an empty document
  // has none. A window or stride of 0 acts as 1. With window 2 and stride 20, only the first two
  // of ten tokens are covered.
  const Case cases[] = {
      {3, 4, 1, {{0, 3}}},
      {10, 4, 1, {{0, 4}, {1, 5}, {2, 6}, {3, 7}, {4, 8}, {5, 9}, {6, 10}}},
      {10, 4, 3, {{0, 4}, {3, 7}, {6, 10}}},
      {10, 2, 20, {{0, 2}}},
      {3, 0, 0, {{0, 1}, {1, 2}, {2, 3}}},
      {0, 4, 1, {}},
      {10, 2, huge, {{0, 2}}},
      {10, huge, 1, {{0, 10}}},
      {10, huge, huge, {{0, 10}}},
  };
  for (const Case& c : cases) EXPECT_EQ(windows_of(c.n, c.window, c.stride), c.want) << c.n << " " << c.window;
}

TEST(Bertopic, WindowRowsMatchTheReference) {
  Random r;
  const std::uint32_t v = 30;
  const DocumentIds docs = random_docs(r, 60, 25, v + 3);  // some ids beyond idf
  Matrix ct(4, v);
  // About a third of the weights are non-zero, between -1.0 and 8.9, so sparse rows and negative
  // entries are both exercised.
  for (double& x : ct.data) x = r.below(3) == 0 ? static_cast<double>(r.below(100)) / 10.0 - 1.0 : 0.0;
  for (double& x : ct.row(3)) x = 0.0;  // a topic without weight receives nothing
  std::vector<double> idf(v);
  for (double& x : idf) x = static_cast<double>(r.below(50)) / 20.0;
  // Word 0 can occur in a window and still weigh nothing, which is a different path from a word
  // that is absent.
  idf[0] = 0.0;
  NoProgress progress;
  // The pair {3, 5} leaves two tokens between windows uncovered, {0, 0} relies on the rule that 0
  // acts as 1, and 40 exceeds the longest document of 25 tokens.
  for (const bool rf : {false, true})
    for (const auto& [window, stride] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{{4, 1}, {3, 5}, {0, 0}, {40, 2}})
      for (const double floor : {-1.0, 0.0, 0.3}) {
        const Matrix got = window_doc_topic_rows(docs, ct, idf, 4, window, stride, rf, floor, progress);
        EXPECT_EQ(got.data, reference_rows(docs, ct, idf, 4, window, stride, rf, floor).data)
            << rf << " " << window << " " << stride << " " << floor;
      }
  // Zero topics must give rows without columns, with no uniform share of 1 / 0 computed.
  EXPECT_EQ(window_doc_topic_rows(docs, ct, idf, 0, 4, 1, false, 0.0, progress).cols, 0u);
}

TEST(Bertopic, WindowRowsCases) {
  // Words 0 and 1 belong to topic 0 and 1; word 2 to both.
  const Matrix ct = matrix({{1, 0, 1}, {0, 1, 1}});
  const std::vector<double> idf{1, 1, 1};
  NoProgress progress;
  const auto rows = [&](const DocumentIds& docs, double floor, bool rf = false, std::uint64_t window = 4) {
    return window_doc_topic_rows(docs, ct, idf, 2, window, 1, rf, floor, progress);
  };
  // An empty document and one holding only unknown ids end alike, with the uniform row.
  const Matrix empty = rows({{}, {9, 9}}, 0.0);
  EXPECT_EQ(empty.data, (std::vector<double>{0.5, 0.5, 0.5, 0.5}));
  // The window [0, 2]: cosine 1 with topic 0 and about 0.5 with topic 1, kept at a floor equal
  // to it and dropped just above.
  const double half = 1.0 / (std::sqrt(2.0) * std::sqrt(2.0));
  // The floor is inclusive. It is computed from the two square roots and not written as 0.5,
  // because their rounded product is slightly above 2 and the similarity then falls just below
  // 0.5.
  const Matrix kept = rows({{0, 2}}, half);
  EXPECT_NEAR(kept(0, 1), half / (1 + half), 1e-15);
  EXPECT_EQ(rows({{0, 2}}, std::nextafter(half, 1.0)).data, (std::vector<double>{1, 0}));
  EXPECT_EQ(rows({{0, 2}}, 2.0).data, (std::vector<double>{0.5, 0.5}));  // nothing passes: uniform
  // One window of word 0 four times and word 1 once: weights 4 and 1, or 2 and 1 with
  // reduce_frequent, so the shares are 4:1 and 2:1.
  const Matrix four = rows({{0, 0, 0, 0, 1}}, 0.0, false, 5);
  // The window of 5 takes the whole document at once; the default of 4 would split it in two and
  // change the shares. Both topic rows have the same norm, so it cancels and leaves 4 / (4 + 1).
  EXPECT_NEAR(four(0, 0), 0.8, 1e-15);
  const Matrix root = rows({{0, 0, 0, 0, 1}}, 0.0, true, 5);
  EXPECT_NEAR(root(0, 0), 2.0 / 3.0, 1e-15);
}

TEST(Bertopic, WindowRowsSameBitsForAnyThreadCount) {
  Random r;
  const std::uint32_t v = 400;
  // The 3000 documents exceed one block of 2048, so the work spans more than a single block.
  const DocumentIds docs = random_docs(r, 3000, 60, v);
  Matrix ct(12, v);
  for (double& x : ct.data) x = static_cast<double>(r.below(1000)) / 100.0;
  std::vector<double> idf(v, 1.5);
  NoProgress progress;
  const Matrix one = window_doc_topic_rows(docs, ct, idf, 12, 4, 1, false, 0.0, progress, 1);
  for (const int threads : {2, 8})
    EXPECT_EQ(window_doc_topic_rows(docs, ct, idf, 12, 4, 1, false, 0.0, progress, threads).data, one.data);
}

TEST(Bertopic, MostSimilarPair) {
  using Pair = std::optional<std::pair<std::size_t, std::size_t>>;
  // Fewer than two rows leave no pair to compare, so the result is empty.
  EXPECT_EQ(most_similar_pair(matrix({{1, 2}})), Pair());
  EXPECT_EQ(most_similar_pair(Matrix()), Pair());
  EXPECT_EQ(most_similar_pair(matrix({{1, 0}, {0, 1}, {1, 0}, {1, 0}})), (Pair{{0, 2}}));  // ties: earliest
  EXPECT_EQ(most_similar_pair(matrix({{0, 0}, {0, 0}})), (Pair{{0, 1}}));                  // zero norms: 0
  const double nan = std::nan("");
  // A cosine with the NaN row is NaN and never compares greater, so both of its pairs lose to (1,
  // 2), whose cosine is 0. When the only pair is NaN, as in the next check, there is no answer.
  EXPECT_EQ(most_similar_pair(matrix({{nan, 1}, {1, 1}, {1, -1}})), (Pair{{1, 2}}));
  EXPECT_EQ(most_similar_pair(matrix({{nan, 1}, {nan, 1}})), Pair());
  // Skipping zero entries gives the dense cosine bit for bit.
  Random r;
  Matrix m(9, 50);
  for (double& x : m.data) x = r.below(4) == 0 ? static_cast<double>(r.below(1000)) / 7.0 - 50.0 : 0.0;
  std::pair<std::size_t, std::size_t> want{0, 1};
  double best = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < m.rows; ++i)
    for (std::size_t j = i + 1; j < m.rows; ++j)
      if (const double c = prefix_cosine(m.row(i), m.row(j)); c > best) {
        best = c;
        want = {i, j};
      }
  EXPECT_EQ(most_similar_pair(m), Pair(want));
}

TEST(Bertopic, GreedyMergeKeepsTheLowerId) {
  // Seven topics: 1 and 5, 2 and 4, 0 and 3 each share two words (those of 0 and 3 are the
  // more frequent, so that pair is the least similar); 6 shares one word with 0 and 3.
  const DocumentIds docs{{0, 1}, {2, 3}, {4, 5}, {0, 1, 6}, {4, 5, 7}, {2, 3, 8}, {0, 9, 10}};
  BertopicOptions topics;
  NoProgress progress;
  // Each topic owns exactly one document, so the label vector also reads as a map from the old
  // topic to the new one. The calls below update it in place, each starting from what the last one
  // left.
  std::vector<std::int64_t> labels{0, 1, 2, 3, 4, 5, 6};
  // 5 joins 1 (6 becomes 5), then 4 joins 2 (5 becomes 4): the equal pair (1, 5) comes first.
  merge_greedily(labels, 5, docs, 11, topics, progress);
  EXPECT_EQ(labels, (std::vector<std::int64_t>{0, 1, 2, 3, 2, 1, 4}));
  merge_greedily(labels, 4, docs, 11, topics, progress);
  // Topic 3 joins 0, and the former 4 moves down to 3 to keep the ids without gaps.
  EXPECT_EQ(labels, (std::vector<std::int64_t>{0, 1, 2, 0, 2, 1, 3}));
  merge_greedily(labels, 100, docs, 11, topics, progress);  // above the count: nothing
  EXPECT_EQ(labels, (std::vector<std::int64_t>{0, 1, 2, 0, 2, 1, 3}));
  merge_greedily(labels, 0, docs, 11, topics, progress);  // 0 acts as 1
  EXPECT_EQ(labels, (std::vector<std::int64_t>{0, 0, 0, 0, 0, 0, 0}));
  std::vector<std::int64_t> noise{-1, -1};
  // Documents labelled -1 belong to no topic, so there is nothing to merge and the labels stay as
  // they are.
  merge_greedily(noise, 1, docs, 11, topics, progress);
  EXPECT_EQ(noise, (std::vector<std::int64_t>{-1, -1}));
}

TEST(Bertopic, MixturePathKeepsOwnedComponents) {
  // Three distinct points, repeated: the mixture finds at most three components of five.
  Matrix e(12, 2);
  DocumentIds docs;
  for (std::size_t d = 0; d < 12; ++d) {
    // The three points are (0, 0), (10, 0) and (0, 10), each shared by four documents.
    e(d, d % 3 == 2 ? 1 : 0) = d % 3 == 0 ? 0.0 : 10.0;
    // Each point has a word of its own, and word 3 is in every document, so the topics differ in
    // their words as well as in their embeddings.
    docs.push_back({static_cast<std::uint32_t>(d % 3), 3});
  }
  EmbeddingClusterOptions cluster;
  cluster.n_components = 0;
  cluster.clusterer = "gmm";
  cluster.num_clusters = 5;
  BertopicOptions topics;
  NoProgress progress;
  const BertopicModel m = fit_bertopic_model(e, docs, 4, cluster, topics, progress);
  // Five components were asked for, but those that own no document are dropped from both the topic
  // count and the columns.
  ASSERT_EQ(m.num_topics, 3u);
  ASSERT_EQ(m.doc_topic.cols, 3u);
  for (std::size_t d = 0; d < 12; ++d) {
    double s = 0;
    for (double x : m.doc_topic.row(d)) s += x;
    EXPECT_NEAR(s, 1.0, 1e-12);
    // Labels index the columns of doc_topic, so dropping components must renumber both in the same
    // way. A mismatch would read another topic's small probability here.
    EXPECT_GT(m.doc_topic(d, static_cast<std::size_t>(m.doc_labels[d])), 0.99);
    EXPECT_EQ(m.doc_labels[d], m.doc_labels[d % 3]);
  }
  // With nr_topics the mixture is a plain clusterer and the windows give doc_topic.
  topics.nr_topics = 2;
  std::optional<TopicMerge> what;
  const BertopicModel merged = fit_bertopic_model(e, docs, 4, cluster, topics, progress, &what);
  EXPECT_EQ(merged.num_topics, 2u);
  // What the merge started from: three clusters of four documents each.
  ASSERT_TRUE(what.has_value());
  EXPECT_EQ(what->nr_topics, 2u);
  EXPECT_EQ(what->clustered, 3u);
  EXPECT_DOUBLE_EQ(what->largest_share, 4.0 / 12.0);
  // A target equal to the three clusters found, or above it, leaves the topics alone and the
  // optional unset.
  for (std::uint64_t target : {3, 9}) {  // nothing to merge: no record
    topics.nr_topics = target;
    std::optional<TopicMerge> none;
    EXPECT_EQ(fit_bertopic_model(e, docs, 4, cluster, topics, progress, &none).num_topics, 3u);
    EXPECT_FALSE(none.has_value()) << target;
  }
  // Recomputing the rows from the merged model's own ctfidf and idf shows that doc_topic was made
  // after the merge, with its two topics.
  EXPECT_EQ(merged.doc_topic.data, window_doc_topic_rows(docs, merged.ctfidf, merged.idf, 2, 4, 1, false, 0.0,
                                                         progress)
                                       .data);
  BertopicModel rebuilt = m;
  // Rebuilding replaces the mixture's probabilities with window rows. The labels have not changed,
  // so the topic weights come out the same as before.
  rebuild_bertopic(rebuilt, docs, 4, false, false, 4, 1, progress);
  EXPECT_EQ(rebuilt.doc_topic.data,
            window_doc_topic_rows(docs, m.ctfidf, m.idf, 3, 4, 1, false, 0.0, progress).data);
  EXPECT_EQ(rebuilt.ctfidf, m.ctfidf);
}

TEST(Bertopic, StateRecordChecks) {
  BertopicState s;
  s.corpus.vocabulary = {"a", "b", "c"};
  s.corpus.docs = {{0, 1}, {2}, {1}};
  BertopicModel m;
  m.doc_labels = {0, 1, -1};
  m.num_topics = 2;
  // The shapes have to agree for the record to decode: two topics by three words here, one idf per
  // word, and three documents by two topics in doc_topic.
  m.ctfidf = represent_topics(s.corpus.docs, m.doc_labels, 3, "c-tf-idf", false, false);
  m.idf = class_idf(s.corpus.docs, m.doc_labels, 3, false);
  m.topic_word = normalize_topic_rows(m.ctfidf);
  m.doc_topic = Matrix(3, 2, 0.5);
  s.model = m;
  s.settings.cluster.knn_neighbors = 7;
  const BertopicState back = decode_body<BertopicState>(encode_body(s));
  EXPECT_EQ(back.model, s.model);
  EXPECT_EQ(back.settings.cluster.knn_neighbors, 7u);

  // Each entry spoils one rule of the record. With two topics the labels may run from -1 to 1, so
  // 2 and -2 are both refused; word id 3 is the first outside the three-word vocabulary.
  const std::vector<void (*)(BertopicState&)> breaks{
      [](BertopicState& b) { b.model.doc_labels[0] = 2; },
      [](BertopicState& b) { b.model.doc_labels[0] = -2; },
      [](BertopicState& b) { b.model.ctfidf = Matrix(2, 2); },
      [](BertopicState& b) { b.model.ctfidf = Matrix(1, 3); },
      [](BertopicState& b) { b.model.topic_word = Matrix(2, 4); },
      [](BertopicState& b) { b.model.idf.pop_back(); },
      [](BertopicState& b) { b.model.doc_topic = Matrix(3, 1); },
      [](BertopicState& b) { b.model.doc_topic = Matrix(2, 2); },
      [](BertopicState& b) { b.corpus.docs.pop_back(); },
      [](BertopicState& b) { b.corpus.docs[1] = {3}; },
  };
  for (std::size_t i = 0; i < breaks.size(); ++i) {
    // A fresh copy for each case keeps an earlier break from causing a later refusal.
    BertopicState broken = s;
    breaks[i](broken);
    EXPECT_THROW(decode_body<BertopicState>(encode_body(broken)), Error) << i;
  }
}

namespace {

// Counts polls and throws at the `stop_at`-th one, as a pending Ctrl-C does.
struct CountingProgress final : Progress {
  int polls = 0;
  // The count is at least 1 when it is compared, so -1 never matches and the recorder only counts.
  int stop_at = -1;
  void report(std::uint64_t, std::uint64_t, std::initializer_list<Metric>) override {}
  void poll() override {
    if (++polls == stop_at) throw std::runtime_error("interrupted");
  }
};

}  // namespace

TEST(Bertopic, PollsOncePerMergeAndWindowBlock) {
  const DocumentIds docs{{0, 1}, {2, 3}, {4, 5}, {0, 1, 6}, {4, 5, 7}, {2, 3, 8}, {0, 9, 10}};
  BertopicOptions topics;
  std::vector<std::int64_t> labels{0, 1, 2, 3, 4, 5, 6};
  CountingProgress counted;
  merge_greedily(labels, 3, docs, 11, topics, counted);
  // Going from seven topics to three takes four merges, with one poll each.
  EXPECT_EQ(counted.polls, 4);
  CountingProgress stop;
  stop.stop_at = 2;
  std::vector<std::int64_t> again{0, 1, 2, 3, 4, 5, 6};
  EXPECT_THROW(merge_greedily(again, 3, docs, 11, topics, stop), std::runtime_error);

  const DocumentIds many(5000, std::vector<std::uint32_t>{0, 1, 2});
  const Matrix ct = matrix({{1, 0, 1}, {0, 1, 1}});
  CountingProgress blocks;
  window_doc_topic_rows(many, ct, {1, 1, 1}, 2, 4, 1, false, 0.0, blocks);
  // 5000 documents fill two whole blocks and part of a third.
  EXPECT_EQ(blocks.polls, 3);  // blocks of 2048 documents
  CountingProgress cut;
  cut.stop_at = 3;
  // The third poll belongs to the last block, so a stop is still honoured there and no result is
  // returned.
  EXPECT_THROW(window_doc_topic_rows(many, ct, {1, 1, 1}, 2, 4, 1, false, 0.0, cut), std::runtime_error);
}

}  // namespace embed_cluster_bertopic_test
