/*
 * Tests a sampler that puts each short document into one of at most K clusters, from its scoring
 * formula up to the saved record. The scoring tests feed small hand-made counts straight to the
 * functions, so the expected values can be worked out on paper. Most fit tests go through fit(),
 * which runs the whole sampler on a generated corpus whose three word blocks make the right
 * grouping known in advance. Results are held against their own counts and trace, and the record
 * test spoils one field at a time in a copy of a valid fit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/modelfile/archive.hpp"
#include "models/short_text/gsdmm_fit.hpp"
#include "models/short_text/gsdmm_state.hpp"
#include "short_text_fixtures.hpp"
#include "support/errors.hpp"
#include "support/progress.hpp"

namespace short_text_gsdmm_test {

using namespace merova;

namespace {
NoProgress quiet;
}  // namespace
using merova::test_support::PollCounter;
using merova::test_support::StopRequest;
using merova::test_support::value_error_of;
using merova::testing::corpus_of;
using merova::testing::refusal_of;

namespace {

using merova::testing::Docs;


// Short documents from three disjoint word blocks of four words.
Corpus block_corpus(std::size_t num_docs = 60) {
  Docs docs;
  // A fixed start value and unsigned wraparound make the corpus the same on every run and
  // platform, which the tests with exact expectations rely on.
  std::uint32_t x = 12345;
  for (std::size_t d = 0; d < num_docs; ++d) {
    std::vector<std::uint32_t> doc;
    for (int i = 0; i < 5; ++i) {
      x = x * 1103515245u + 12345u;
      // Document d draws only from block d % 3: for d = 4 the words are 4 to 7. The shift takes
      // the generator's upper bits, because the low bits of a power-of-two modulus repeat after a
      // few steps.
      doc.push_back(static_cast<std::uint32_t>((d % 3) * 4 + (x >> 16) % 4));
    }
    docs.push_back(doc);
  }
  return corpus_of(docs, 12);
}

// The order is sweeps, maximum clusters, seed, trace interval, all plain integers, so swapped
// arguments still compile. alpha and beta stay at 0.1.
GsdmmFit fit(const Corpus& c, std::uint64_t iters = 15, std::uint64_t k = 6, std::uint64_t seed = 3,
             std::uint64_t interval = 1) {
  NoProgress none;
  GsdmmFitOptions o;
  o.iters = iters;
  o.trace_interval = interval;
  return fit_gsdmm(c, GsdmmSettings{k, 0.1, 0.1, seed}, o, none);
}

}  // namespace

TEST(GsdmmScores, MatchTheHandComputedConditional) {
  // K = 3 clusters over V = 3 words; cluster 1 is empty. The document holds word 0 twice and
  // word 2 once. alpha 0.1, beta 0.5, V beta 1.5.
  const std::vector<std::uint32_t> m{2, 0, 1}, n{5, 0, 3};
  const std::vector<std::vector<std::uint32_t>> rows{{2, 3, 0}, {0, 0, 0}, {1, 0, 2}};
  // The pointers look into rows, so rows must outlive them and keep its storage.
  const std::vector<const std::uint32_t*> ptr{rows[0].data(), rows[1].data(), rows[2].data()};
  const std::vector<WordCount> pairs = doc_word_counts(std::vector<std::uint32_t>{2, 0, 0});
  // The pairs come out in ascending word order, whatever the order of the tokens.
  ASSERT_EQ(pairs, (std::vector<WordCount>{{0, 2}, {2, 1}}));
  std::vector<double> s(3);
  gsdmm_log_scores(m, n, ptr, pairs, 3, 0.1, 0.5, 1.5, s);
  // Cluster 0 has 2 documents and 5 tokens: the size factor is 2 + 0.1. Word 0 occurs twice, so
  // its second factor rises by one (2.5, then 3.5), and word 2, unseen there, gives 0.5. The
  // denominators start at 5 + 1.5 and rise by one per token. The scores are not normalized.
  EXPECT_NEAR(s[0], std::log(2.1 * 2.5 * 3.5 * 0.5 / (6.5 * 7.5 * 8.5)), 1e-12);
  // The empty cluster keeps a finite score through alpha and beta alone, so a document can still
  // open it.
  EXPECT_NEAR(s[1], std::log(0.1 * 0.5 * 1.5 * 0.5 / (1.5 * 2.5 * 3.5)), 1e-12);
  EXPECT_NEAR(s[2], std::log(1.1 * 1.5 * 2.5 * 2.5 / (4.5 * 5.5 * 6.5)), 1e-12);
  // An empty document is scored by the cluster sizes alone.
  gsdmm_log_scores(m, n, ptr, {}, 0, 0.1, 0.5, 1.5, s);
  EXPECT_EQ(s, (std::vector<double>{std::log(2.1), std::log(0.1), std::log(1.1)}));
  EXPECT_TRUE(doc_word_counts(std::vector<std::uint32_t>{}).empty());
}

TEST(GsdmmScores, ProbabilitiesAndMembershipsOverTheClustersInUse) {
  GsdmmModel model;
  model.max_topics = 3;
  model.num_words = 2;
  model.alpha = 0.5;
  model.beta = 0.1;
  model.cluster_doc_counts = {1, 0, 3};
  model.cluster_token_counts = {2, 0, 4};
  model.cluster_word_counts = {{2, 0}, {0, 0}, {1, 3}};
  const Docs docs{{0, 0}, {}, {1}};
  const Matrix p = gsdmm_doc_probabilities(model, docs, quiet);
  ASSERT_EQ(p.rows, 3u);
  ASSERT_EQ(p.cols, 3u);
  // These probabilities run over all three slots, the empty cluster 1 included.
  for (std::size_t d = 0; d < 3; ++d) EXPECT_NEAR(p(d, 0) + p(d, 1) + p(d, 2), 1.0, 1e-12);
  const Matrix q = gsdmm_cluster_memberships(model, docs, quiet);
  ASSERT_EQ(q.cols, 2u);  // clusters 0 and 2
  for (std::size_t d = 0; d < 3; ++d) {
    // Memberships drop the empty cluster and renormalize, so column 0 is cluster 0 and column 1 is
    // cluster 2.
    EXPECT_NEAR(q(d, 0), p(d, 0) / (p(d, 0) + p(d, 2)), 1e-15);
    EXPECT_NEAR(q(d, 0) + q(d, 1), 1.0, 1e-12);
  }
  // The empty document gets the cluster-size prior: (m_k + alpha) over the clusters in use.
  EXPECT_NEAR(q(1, 0), 1.5 / (1.5 + 3.5), 1e-12);
  // A document so long that every cluster in use underflows next to the empty one: uniform.
  model.cluster_word_counts = {{500, 0}, {0, 0}, {1000, 0}};
  model.cluster_token_counts = {500, 0, 1000};
  const Docs long_doc{std::vector<std::uint32_t>(4000, 1)};
  const Matrix u = gsdmm_cluster_memberships(model, long_doc, quiet);
  // Neither used cluster has seen word 1, and their large token counts shrink each of the 4000
  // factors. Next to the empty cluster both shares fall below the smallest double, so
  // renormalizing would divide 0 by 0; the even split takes its place.
  EXPECT_EQ(u(0, 0), 0.5);
  EXPECT_EQ(u(0, 1), 0.5);
  EXPECT_EQ(gsdmm_doc_probabilities(model, long_doc, quiet)(0, 1), 1.0);
}

TEST(GsdmmFit, TraceScheduleAndIntervals) {
  struct Case {
    std::uint64_t iters, progress_interval;
    std::optional<std::uint64_t> report_interval;
    std::vector<std::uint64_t> expected;
  };
  // Lists the multiples of step and then last if it is not one: every(3, 30) ends on 30 by itself,
  // while a step of 7 would need 30 added. The step must be positive, or the loop would not end.
  auto every = [](std::uint64_t step, std::uint64_t last) {
    std::vector<std::uint64_t> v;
    for (std::uint64_t s = step; s <= last; s += step) v.push_back(s);
    if (v.empty() || v.back() != last) v.push_back(last);
    return v;
  };
  const std::vector<Case> cases{
      {30, 0, std::nullopt, every(1, 30)},
      {30, 7, std::nullopt, {7, 14, 21, 28, 30}},
      {30, 100, std::nullopt, {30}},
      {1000, 0, std::nullopt, every(20, 1000)},
      {30, 0, 5, every(5, 30)},
      {30, 3, 5, every(3, 30)},
      {30, 0, 0, every(1, 30)},
      {0, 0, std::nullopt, {}},
  };
  const Corpus c = block_corpus(12);
  for (const Case& k : cases) {
    // The cases fix the precedence: a nonzero progress interval wins over the report interval (3
    // beats 5), and a zero in both counts as unset. The default then grows with the run, from 1
    // for 30 sweeps to 20 for 1000.
    const std::uint64_t p = gsdmm_trace_interval(k.iters, k.progress_interval, k.report_interval);
    const GsdmmFit f = fit(c, k.iters, 4, 3, p);
    std::vector<std::uint64_t> got;
    for (const auto& t : f.trace) got.push_back(t.iteration);
    EXPECT_EQ(got, k.expected) << k.iters << " " << k.progress_interval;
    EXPECT_EQ(f.trace, f.model->trace);
  }
}

TEST(GsdmmFit, CountsResultsAndCompaction) {
  const Corpus c = block_corpus();
  // Eight clusters are allowed for three blocks, so the surplus ones must empty out during the
  // sweeps and be left out of the result.
  const GsdmmFit f = fit(c, 20, 8);
  const GsdmmModel& m = *f.model;
  validate_record(m);  // counts agree with the assignments
  EXPECT_EQ(f.num_topics, gsdmm_used_clusters(m.cluster_doc_counts).size());
  EXPECT_EQ(f.num_topics, 3u);  // the three word blocks
  EXPECT_EQ(f.topic_word.rows, f.num_topics);
  EXPECT_EQ(f.doc_topic.cols, f.num_topics);
  for (std::size_t j = 0; j < f.num_topics; ++j) {
    double sum = 0;
    for (double x : f.topic_word.row(j)) sum += x;
    EXPECT_NEAR(sum, 1.0, 1e-12);
  }
  std::vector<std::uint64_t> seen(f.num_topics, 0);
  for (std::size_t d = 0; d < c.docs.size(); ++d) {
    ASSERT_LT(f.doc_cluster[d], f.num_topics);
    ++seen[f.doc_cluster[d]];
    // Documents 0, 1 and 2 stand for the three blocks, since the labels themselves are arbitrary.
    EXPECT_EQ(f.doc_cluster[d], f.doc_cluster[d % 3]);  // documents of one block together
    double sum = 0;
    for (double x : f.doc_topic.row(d)) sum += x;
    EXPECT_NEAR(sum, 1.0, 1e-12);
  }
  // Compacted labels leave no gaps: each topic number has at least one document.
  for (auto s : seen) EXPECT_GT(s, 0u);
  EXPECT_EQ(f.topic_names, (std::vector<std::string>{"topic_0", "topic_1", "topic_2"}));
  // The final trace point agrees with the counts.
  EXPECT_EQ(f.trace.back().clusters, f.num_topics);
  EXPECT_LT(f.trace.back().log_likelihood, 0.0);
}

TEST(GsdmmFit, DeterministicPerSeed) {
  const Corpus c = block_corpus();
  const GsdmmFit a = fit(c, 10, 6, 5), b = fit(c, 10, 6, 5), other = fit(c, 10, 6, 6);
  EXPECT_EQ(a.model, b.model);
  EXPECT_EQ(a.doc_topic, b.doc_topic);
  EXPECT_EQ(a.doc_cluster, b.doc_cluster);
  EXPECT_NE(a.model->assignments, other.model->assignments);
  // With no sweep the result describes the random start.
  const GsdmmFit start = fit(c, 0, 6, 5);
  EXPECT_TRUE(start.trace.empty());
  // The model keeps all six slots, empty ones too; only the fit's outputs are compacted.
  EXPECT_EQ(start.model->cluster_doc_counts.size(), 6u);
}

TEST(GsdmmFit, RefusesBadInputBeforeAnyWork) {
  NoProgress none;
  GsdmmFitOptions o;
  const GsdmmSettings st{4, 0.1, 0.1, 1};
  EXPECT_EQ(value_error_of([&] { fit_gsdmm(corpus_of({}, 2), st, o, none); }), "corpus contains no documents");
  EXPECT_EQ(value_error_of([&] { fit_gsdmm(corpus_of({{}, {}}, 0), st, o, none); }),
            "corpus has documents but no tokens after preprocessing; there is nothing to cluster");
  // With V = 2 the product is 2e308, beyond the largest double of about 1.8e308, although beta
  // itself is finite.
  EXPECT_EQ(value_error_of([&] { fit_gsdmm(corpus_of({{0}}, 2), GsdmmSettings{4, 0.1, 1e308, 1}, o, none); }),
            "beta=" + format_number(1e308) +
                " is too large: V*beta overflows to infinity (V=2), so the sampler's log-denominator ln(n+V*beta) is "
                "infinite and every cluster probability collapses to NaN. Use a beta on the order of 0.01-1.");
  EXPECT_EQ(value_error_of([&] { fit_gsdmm(corpus_of({{0}}, 2), GsdmmSettings{1, 0.1, 0.1, 1}, o, none); }),
            "num_topics (max clusters) must be >= 2");
  EXPECT_EQ(value_error_of([&] { fit_gsdmm(corpus_of({{0}}, 2), GsdmmSettings{std::uint64_t{1} << 62, 0.1, 0.1, 1}, o, none); }),
            "num_topics is too large to allocate");
  // Documents without tokens: the fit runs, every log-likelihood is NaN.
  o.iters = 3;
  // Unlike the refused corpus above, this one has a vocabulary of 2 words, so the lack of tokens
  // alone does not stop the fit.
  const GsdmmFit empty = fit_gsdmm(corpus_of({{}, {}}, 2), st, o, none);
  EXPECT_TRUE(std::isnan(empty.trace.back().log_likelihood));
  EXPECT_EQ(empty.num_topics, empty.trace.back().clusters);
}

TEST(GsdmmFit, PollsOncePerSweepAndStops) {
  const Corpus c = block_corpus(9);
  GsdmmFitOptions o;
  o.iters = 7;
  o.trace_interval = 100;  // one report, at the last sweep
  PollCounter counter;
  fit_gsdmm(c, GsdmmSettings{4, 0.1, 0.1, 1}, o, counter);
  // Seven sweeps give seven polls although only one is reported, so a stop request does not have
  // to wait for a trace point.
  EXPECT_EQ(counter.polls, 7u);
  PollCounter stop(3);
  EXPECT_THROW(fit_gsdmm(c, GsdmmSettings{4, 0.1, 0.1, 1}, o, stop), StopRequest);
  // The third poll throws, and no further poll follows it.
  EXPECT_EQ(stop.polls, 3u);
}

TEST(GsdmmWarnings, FireAtTheirBoundaries) {
  auto labels = [](std::vector<std::uint64_t> sizes) {
    // Expands cluster sizes into one label per document: {1, 2} becomes {0, 1, 1}.
    std::vector<std::uint64_t> out;
    for (std::size_t j = 0; j < sizes.size(); ++j) out.insert(out.end(), sizes[j], j);
    return out;
  };
  auto starts = [](const std::vector<std::string>& w) {
    std::string s;
    // Twenty-two characters are enough to tell the warnings apart and to show both numbers in
    // "used 9 of 10".
    for (const auto& m : w) s += m.substr(0, 22) + "|";
    return s;
  };
  struct Case {
    std::uint64_t k, k_max;
    std::vector<std::uint64_t> sizes;
    double average;
    std::string expected;
  };
  // The average must exceed 50, and NaN fails that test. Using 9 of 10 clusters warns, 8 of 10
  // does not. A cluster is tiny at 1 or 2 documents: 2 tiny of 6 warns and 2 of 7 does not, while
  // 1 of 3 stays silent at the same one-third share, so a single tiny cluster is not enough.
  const std::vector<Case> cases{
      {3, 10, {5, 5, 5}, 50.0, ""},
      {3, 10, {5, 5, 5}, 50.5, "GSDMM documents averag|"},
      {3, 10, {5, 5, 5}, std::nan(""), ""},
      {9, 10, {5, 5, 5, 5, 5, 5, 5, 5, 5}, 3.0, "GSDMM used 9 of 10 clu|"},
      {10, 10, {5, 5, 5, 5, 5, 5, 5, 5, 5, 5}, 3.0, "GSDMM used 10 of 10 cl|"},
      {8, 10, {5, 5, 5, 5, 5, 5, 5, 5}, 3.0, ""},
      {6, 20, {1, 2, 3, 3, 3, 3}, 3.0, "GSDMM fragmented into |"},
      {7, 20, {1, 2, 3, 3, 3, 3, 3}, 3.0, ""},
      {3, 20, {1, 5, 5}, 3.0, ""},
      {3, 20, {3, 3, 3}, 3.0, ""},
      {3, 3, {1, 2, 9}, 60.0, "GSDMM documents averag|GSDMM used 3 of 3 clus|GSDMM fragmented into |"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(starts(gsdmm_post_fit_warnings(c.k, c.k_max, labels(c.sizes), c.average)), c.expected) << c.k;
  const auto w = gsdmm_post_fit_warnings(3, 3, labels({1, 2, 9}), 60.4);
  EXPECT_EQ(w[0].substr(0, 32), "GSDMM documents average 60 token");
  EXPECT_EQ(w[1].substr(0, 60), "GSDMM used 3 of 3 clusters, at or near the num_topics/K_max ");
  // The cut counts bytes: the dash at the end takes three in UTF-8, after 68 single-byte
  // characters.
  EXPECT_EQ(w[2].substr(0, 71), "GSDMM fragmented into 2 tiny clusters (1-2 documents each) out of 3 \u2014");
}

TEST(GsdmmState, RecordRoundTripAndChecks) {
  const Corpus c = block_corpus(12);
  // These settings must repeat what fit() uses below (5 clusters, 0.1, 0.1, seed 3), because the
  // record's checks compare them with the model.
  const GsdmmSettings st{5, 0.1, 0.1, 3};
  const GsdmmFit f = fit(c, 5, 5);
  const GsdmmState s{GsdmmFit(f), st, true};
  EXPECT_EQ(decode_body<GsdmmState>(encode_body(s)), s);
  const auto back = gsdmm_fit_of(GsdmmState(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->model, f.model);
  EXPECT_EQ(back->topic_word, f.topic_word);

  const std::string prefix = "not a valid merova model file: ";
  // The unedited record must pass first, so that each refusal below can be put down to its edit.
  EXPECT_EQ(refusal_of(s), "<accepted>");
  struct Case {
    void (*edit)(GsdmmState&);
    std::string message;
  };
  // Each edit breaks one agreement between fields. The last one moves a token to the next word,
  // modulo 12, so the word stays in range and only the recount of the clusters can notice.
  const std::vector<Case> cases{
      {[](GsdmmState& x) { x.settings.max_topics = 1; }, "max_topics is 1 (at least 2)"},
      {[](GsdmmState& x) { x.settings.alpha = -1; }, "alpha -1 is not a positive finite number"},
      {[](GsdmmState& x) { x.num_topics = 6; }, "num_topics 6 exceeds max_topics 5"},
      {[](GsdmmState& x) { x.held.set(x.corpus, false); }, "a fitted GSDMM has no training corpus"},
      {[](GsdmmState& x) { x.held.set(x.doc_topic, false); }, "a fitted GSDMM has no topic_word or doc_topic"},
      {[](GsdmmState& x) { x.doc_cluster.pop_back(); }, "doc_cluster has 11 entries, expected 12"},
      {[](GsdmmState& x) { x.doc_cluster[0] = x.num_topics; }, "doc_cluster of document 0:"},
      {[](GsdmmState& x) { x.model->max_topics = 6; }, "the GSDMM counts are for 6 clusters but max_topics is 5"},
      {[](GsdmmState& x) { x.model->num_words = 13; }, "the GSDMM counts cover 13 words but the vocabulary has 12"},
      {[](GsdmmState& x) { x.model->beta = 0.2; }, "the GSDMM counts were made with alpha"},
      {[](GsdmmState& x) { x.corpus.docs[0][0] = (x.corpus.docs[0][0] + 1) % 12; }, "the GSDMM counts of cluster"},
  };
  for (const Case& k : cases) {
    GsdmmState bad = s;
    k.edit(bad);
    // Only the start of the message is compared, so entries may leave out the details that follow.
    EXPECT_EQ(refusal_of(bad).substr(0, prefix.size() + k.message.size()), prefix + k.message);
  }
  // An unfitted record restores no fit.
  GsdmmState unfitted = s;
  // The fitted data is still in the record; the flag alone decides.
  unfitted.fitted = false;
  EXPECT_FALSE(gsdmm_fit_of(std::move(unfitted)));
}

}  // namespace short_text_gsdmm_test
