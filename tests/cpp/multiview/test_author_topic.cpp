/*
 * Checks the author-topic Gibbs sampler mainly by running it beside reference_fit, a plain dense
 * version that consumes the same random stream and must agree to the last bit. resolve_author_sets
 * comes first: it turns author names into sorted indices, and both samplers draw from those
 * per-document sets. The other tests work back from the returned estimates to whole counts, or use
 * inputs whose answer is known in closed form. The rest cover the trace schedule, polling and
 * stopping, and the inputs that are refused.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "gibbs/topic_model_fixtures.hpp"
#include "models/multiview/author_topic.hpp"
#include "support/errors.hpp"
#include "support/progress.hpp"

namespace multiview_author_topic_test {

using namespace merova;
using merova::testing::planted_corpus;
using merova::test_support::PollCounter;
using merova::test_support::StopRequest;
using merova::test_support::value_error_of;

namespace {

using Labels = std::vector<std::vector<std::string>>;

// Dense re-statement of the whole fit: counts in dense tables, each token's weights over the
// (author, topic) pairs of its document, the trace evaluated token by token as written.
AuthorTopicFit reference_fit(const Corpus& c, const AuthorSets& sets, const AuthorTopicSettings& st,
                             std::uint64_t iters) {
  const std::size_t k = st.num_topics, v = c.vocabulary.size(), nd = c.docs.size(), na = sets.authors.size();
  std::vector<double> alpha(k, st.alpha);
  // The sum is built by repeated addition because k * alpha can round differently, and the results
  // are compared for exact equality.
  double alpha_sum = 0;
  for (double a : alpha) alpha_sum += a;
  const double beta = st.beta, beta_sum = static_cast<double>(v) * beta;
  // Counts are stored flat with the topic varying fastest: nwk by word and topic, nak by author
  // and topic. nk and na_tot are their totals per topic and per author, so all four must change
  // together whenever a token moves.
  std::vector<double> nwk(v * k, 0), nk(k, 0), nak(na * k, 0), na_tot(na, 0);
  std::vector<std::vector<std::uint32_t>> z(nd), x(nd);
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(st.seed);
  for (std::size_t d = 0; d < nd; ++d)
    for (std::uint32_t w : c.docs[d]) {
      const auto& set = sets.doc_authors[d];
      // The author is drawn before the topic. Both draws take from the same generator, so swapping
      // them would shift every later draw and break the match with the fit under test.
      const std::uint32_t a = set[uniform_below(rng, set.size())];
      const auto t = static_cast<std::uint32_t>(uniform_below(rng, k));
      z[d].push_back(t), x[d].push_back(a);
      nwk[w * k + t] += 1, nk[t] += 1, nak[a * k + t] += 1, na_tot[a] += 1;
    }
  // Only the trace and the three matrices are filled in. The test checks the remaining fields of
  // the fit against constants instead.
  AuthorTopicFit out;
  // Integer division gives a step of 2 for 149 sweeps and 3 for 150. Below 50 sweeps it gives 0,
  // which the max lifts to 1 so that the modulus below stays valid.
  const std::uint64_t every = std::max<std::uint64_t>(iters / 50, 1);
  for (std::uint64_t s = 0; s < iters; ++s) {
    for (std::size_t d = 0; d < nd; ++d) {
      const auto& set = sets.doc_authors[d];
      for (std::size_t i = 0; i < c.docs[d].size(); ++i) {
        const std::uint32_t w = c.docs[d][i], t0 = z[d][i], a0 = x[d][i];
        // The token leaves all four tables before its weights are computed, since it must be
        // redrawn given the other tokens only. Left in, it would favour its present author and
        // topic.
        nwk[w * k + t0] -= 1, nk[t0] -= 1, nak[a0 * k + t0] -= 1, na_tot[a0] -= 1;
        std::vector<double> f(k), p;
        // The word's factor depends on the topic but not on the author, so it is computed once per
        // token and reused for each author in the set.
        for (std::size_t t = 0; t < k; ++t) f[t] = (nwk[w * k + t] + beta) / (nk[t] + beta_sum);
        double total = 0;
        for (std::uint32_t a : set)
          for (std::size_t t = 0; t < k; ++t) {
            // The product is taken before the division. Another order is equal on paper but may
            // round differently and so pick another pair.
            p.push_back(((nak[a * k + t] + alpha[t]) * f[t]) / (na_tot[a] + alpha_sum));
            total += p.back();
          }
        // Scaling the uniform draw by the total saves normalising the weights. With weights 0.2,
        // 0.5, 0.3 and r = 0.6, subtracting leaves 0.4 and then -0.1, so entry 1 is chosen.
        double r = total * uniform01(rng);
        // The last entry is the fallback for when rounding leaves r slightly above zero after
        // every weight has been subtracted.
        std::size_t j = p.size() - 1;
        for (std::size_t e = 0; e < p.size(); ++e)
          if ((r -= p[e]) <= 0) {
            j = e;
            break;
          }
        // Weights were pushed author by author with topics inside, so the index splits by k: with
        // k = 3, j = 7 means the third author of the set and topic 1.
        const std::uint32_t a = set[j / k], t = static_cast<std::uint32_t>(j % k);
        nwk[w * k + t] += 1, nk[t] += 1, nak[a * k + t] += 1, na_tot[a] += 1;
        z[d][i] = t, x[d][i] = a;
      }
    }
    // s counts from zero while the trace stores s + 1. The last sweep is recorded even when it is
    // off the step, and only once when it is on it.
    if (s + 1 == iters || s % every == 0) {
      double ll = 0;
      for (std::size_t d = 0; d < nd; ++d)
        for (std::uint32_t w : c.docs[d]) {
          const auto& set = sets.doc_authors[d];
          double sum = 0;
          for (std::size_t t = 0; t < k; ++t) {
            double th = 0;
            // Sums the topic's share over the document's authors. The factor 1 / set size below
            // turns that into the average, as each author is equally likely to have written the
            // token.
            for (std::uint32_t a : set) th += (nak[a * k + t] + alpha[t]) / (na_tot[a] + alpha_sum);
            sum += ((nwk[w * k + t] + beta) / (nk[t] + beta_sum)) * th;
          }
          const double prob = (1.0 / static_cast<double>(set.size())) * sum;
          // Skips a probability of zero, whose logarithm would turn the whole trace value into
          // minus infinity.
          if (prob > 0) ll += std::log(prob);
        }
      out.fit_history.emplace_back(s + 1, ll);
    }
  }
  out.topic_word = Matrix(k, v);
  for (std::size_t t = 0; t < k; ++t)
    for (std::size_t w = 0; w < v; ++w) out.topic_word(t, w) = (nwk[w * k + t] + beta) / (nk[t] + beta_sum);
  out.doc_topic = Matrix(nd, k);
  for (std::size_t d = 0; d < nd; ++d)
    for (std::size_t t = 0; t < k; ++t) {
      double n = 0;
      for (auto zt : z[d]) n += zt == t;
      // A document's shares are raw token fractions without alpha, unlike the smoothed topic-word
      // and author rows. An empty document would divide by zero, so it gets the uniform 1 / k.
      out.doc_topic(d, t) = z[d].empty() ? 1.0 / static_cast<double>(k) : n / static_cast<double>(z[d].size());
    }
  out.author_topic = Matrix(na, k);
  for (std::size_t a = 0; a < na; ++a)
    for (std::size_t t = 0; t < k; ++t) out.author_topic(a, t) = (nak[a * k + t] + alpha[t]) / (na_tot[a] + alpha_sum);
  return out;
}

// Twelve planted documents with one to three of five authors each.
struct Fixture {
  Corpus corpus = planted_corpus(3, 4, 12, 10);
  Labels labels;
  AuthorSets sets;
  Fixture() {
    const char* names[] = {"e", "b", "a", "d", "c"};
    for (std::size_t d = 0; d < corpus.docs.size(); ++d) {
      labels.emplace_back();
      // Document d gets d % 3 + 1 authors. Steps of two modulo five cannot repeat within three
      // picks: document 2 takes entries 2, 4 and 1, that is a, c and b. The names are out of order
      // on purpose of the lookup, since indices follow the sorted list.
      for (std::size_t j = 0; j <= d % 3; ++j) labels.back().push_back(names[(d + 2 * j) % 5]);
    }
    sets = resolve_author_sets(labels, corpus.docs.size());
  }
};

AuthorTopicFit fit(const Fixture& f, std::uint64_t k, std::uint64_t iters, std::uint64_t seed = 13) {
  NoProgress none;
  // alpha is 50 / k, so it is 25 for two topics, and beta is fixed at 0.01. Tests that rebuild
  // counts from these fits repeat that 0.01 and must change with it.
  return fit_author_topic(f.corpus, f.sets, {k, 50.0 / static_cast<double>(k), 0.01, seed}, {iters}, none);
}

void expect_rows_sum_to_one(const Matrix& m) {
  for (std::size_t r = 0; r < m.rows; ++r) {
    double s = 0;
    for (double x : m.row(r)) s += x;
    EXPECT_NEAR(s, 1.0, 1e-12) << "row " << r;
  }
}

}  // namespace

TEST(AuthorTopicSets, VocabularyIsSortedByBytesAndSetsAreAscendingWithoutRepeats) {
  const AuthorSets s = resolve_author_sets({{"b", "A"}, {"a", "b", "b"}, {"", "\xc3\xa9", "z"}}, 3);
  // Bytes compare as unsigned, which puts the accented letter, starting with 0xc3, after "z". The
  // empty string is an author like the others and sorts first.
  EXPECT_EQ(s.authors, (std::vector<std::string>{"", "A", "a", "b", "z", "\xc3\xa9"}));
  EXPECT_EQ(s.doc_authors, (std::vector<std::vector<std::uint32_t>>{{1, 3}, {2, 3}, {0, 4, 5}}));
}

TEST(AuthorTopicSets, Errors) {
  EXPECT_EQ(value_error_of([] { resolve_author_sets({{"a"}, {"b"}}, 3); }),
            "authors has 2 entries but there are 3 documents");
  // Documents 1 and 2 are both empty, and the message names the first.
  EXPECT_EQ(value_error_of([] { resolve_author_sets({{"a"}, {}, {}}, 3); }),
            "document 1 has an empty author set; every document needs >= 1 author");
}

TEST(AuthorTopicFit, MatchesADenseRestatementDrawForDraw) {
  const Fixture f;
  for (std::uint64_t k : {1, 2, 5}) {
    const AuthorTopicSettings st{k, 0.7, 0.05, 21};
    NoProgress none;
    const AuthorTopicFit got = fit_author_topic(f.corpus, f.sets, st, {40}, none);
    const AuthorTopicFit want = reference_fit(f.corpus, f.sets, st, 40);
    // Equality is exact, with no tolerance. One differing draw would alter the counts that later
    // draws depend on, so a mismatch usually shows up in the trace as well.
    EXPECT_EQ(got.fit_history, want.fit_history) << "K=" << k;
    EXPECT_EQ(got.topic_word, want.topic_word) << "K=" << k;
    EXPECT_EQ(got.doc_topic, want.doc_topic) << "K=" << k;
    EXPECT_EQ(got.author_topic, want.author_topic) << "K=" << k;
    EXPECT_EQ(got.num_authors, 5u);
    EXPECT_EQ(got.alpha_vector, std::vector<double>(k, 0.7));
    EXPECT_FALSE(got.converged);
  }
}

TEST(AuthorTopicFit, TraceSchedule) {
  // (iters, number of points, first points, last point)
  struct Case {
    std::uint64_t iters;
    std::size_t points;
    std::vector<std::uint64_t> first;
    std::uint64_t last;
  };
  // With 149 sweeps the step is 2, and s = 0, 2, ..., 148 gives 75 points, the last sweep being
  // one of them. With 150 the step is 3, so s = 0, 3, ..., 147 gives 50 points and the final sweep
  // adds the 51st.
  const Case cases[] = {
      {0, 0, {}, 0},
      {1, 1, {1}, 1},
      {30, 30, {1, 2, 3}, 30},
      {99, 99, {1, 2, 3}, 99},
      {100, 51, {1, 3, 5}, 100},
      {149, 75, {1, 3, 5}, 149},
      {150, 51, {1, 4, 7}, 150},
      {1000, 51, {1, 21, 41}, 1000},
  };
  Fixture f;
  // Two documents keep the 1000-sweep fits cheap. The corpus and the author sets must shrink
  // together, as they are indexed by the same document number.
  f.corpus.docs.resize(2);
  f.sets.doc_authors.resize(2);
  for (const Case& c : cases) {
    const AuthorTopicFit r = fit(f, 2, c.iters);
    ASSERT_EQ(r.fit_history.size(), c.points) << c.iters;
    for (std::size_t i = 0; i < c.first.size(); ++i) EXPECT_EQ(r.fit_history[i].first, c.first[i]) << c.iters;
    // Zero sweeps leave an empty trace, on which back() would be undefined.
    if (c.points) {
      EXPECT_EQ(r.fit_history.back().first, c.last);
    }
    for (const auto& [sweep, ll] : r.fit_history) EXPECT_LT(ll, 0.0);
  }
  const AuthorTopicFit r = fit(f, 2, 1000);
  // With a step of 20, entry 49 is s = 980, stored as 981. The closing entry for sweep 1000
  // follows it.
  EXPECT_EQ(r.fit_history[49].first, 981u);
}

TEST(AuthorTopicFit, OneTopic) {
  const Fixture f;
  const AuthorTopicFit r = fit(f, 1, 5);
  std::vector<double> count(f.corpus.vocabulary.size(), 0);
  double n = 0;
  for (const auto& doc : f.corpus.docs)
    for (auto w : doc) count[w] += 1, n += 1;
  // With a single topic each token must land in it whatever the draws, so the topic-word row is
  // just the smoothed word frequencies. The author rows are exactly 1 because numerator and
  // denominator are the same sum.
  for (std::size_t w = 0; w < count.size(); ++w)
    EXPECT_EQ(r.topic_word(0, w), (count[w] + 0.01) / (n + static_cast<double>(count.size()) * 0.01));
  for (double x : r.doc_topic.data) EXPECT_EQ(x, 1.0);
  for (double x : r.author_topic.data) EXPECT_EQ(x, 1.0);
}

TEST(AuthorTopicFit, EstimatesAgreeWithOneCountState) {
  const Fixture f;
  const std::size_t k = 4;
  const AuthorTopicFit r = fit(f, k, 30);
  expect_rows_sum_to_one(r.topic_word);
  expect_rows_sum_to_one(r.doc_topic);
  expect_rows_sum_to_one(r.author_topic);
  // n_k from the documents' shares, n_wk from the topic-word rows: whole counts that add up
  // to the topic totals and to each word's frequency.
  std::vector<double> nk(k, 0), freq(f.corpus.vocabulary.size(), 0);
  for (std::size_t d = 0; d < f.corpus.docs.size(); ++d) {
    for (auto w : f.corpus.docs[d]) freq[w] += 1;
    // A document's share times its length gives back its token count for the topic, up to rounding
    // error that std::round removes later.
    for (std::size_t t = 0; t < k; ++t) nk[t] += r.doc_topic(d, t) * static_cast<double>(f.corpus.docs[d].size());
  }
  const double v = static_cast<double>(freq.size());
  std::vector<double> by_word(freq.size(), 0);
  for (std::size_t t = 0; t < k; ++t) {
    double sum = 0;
    for (std::size_t w = 0; w < freq.size(); ++w) {
      // Solves the estimate (n + 0.01) / (nk + v * 0.01) for n. A result that is not close to a
      // whole number would mean the two matrices came from different count states.
      const double nwk = r.topic_word(t, w) * (std::round(nk[t]) + v * 0.01) - 0.01;
      EXPECT_NEAR(nwk, std::round(nwk), 1e-9);
      EXPECT_GE(std::round(nwk), 0.0);
      sum += std::round(nwk), by_word[w] += std::round(nwk);
    }
    EXPECT_EQ(sum, std::round(nk[t]));
  }
  EXPECT_EQ(by_word, freq);
  // Author counts: every author's counts come back as whole numbers from its row.
  std::vector<double> docs_of(5, 0);
  for (const auto& set : f.sets.doc_authors)
    for (auto a : set) docs_of[a] += 1;
  // author_doc_counts counts the documents that list an author, not the tokens assigned to them.
  EXPECT_EQ(std::vector<double>(r.author_doc_counts.begin(), r.author_doc_counts.end()), docs_of);
}

TEST(AuthorTopicFit, SingleAuthorDocumentsGiveTheirTokensToThatAuthor) {
  Corpus c = planted_corpus(2, 3, 3, 8);
  const AuthorSets sets = resolve_author_sets({{"x"}, {"x", "y"}, {"z"}}, 3);
  EXPECT_EQ(sets.authors, (std::vector<std::string>{"x", "y", "z"}));
  NoProgress none;
  const double alpha = 0.3;
  const AuthorTopicFit r = fit_author_topic(c, sets, {3, alpha, 0.01, 5}, {20}, none);
  EXPECT_EQ(r.author_doc_counts, (std::vector<std::uint32_t>{2, 1, 1}));
  // z writes only document 2, and every token of document 2 is z's.
  const double n2 = static_cast<double>(c.docs[2].size());
  // The share times the length recovers z's topic counts, which then go through the author
  // smoothing. Author x could not be checked this way, because the split of document 1 between x
  // and y is random.
  for (std::size_t t = 0; t < 3; ++t)
    EXPECT_DOUBLE_EQ(r.author_topic(2, t), (std::round(r.doc_topic(2, t) * n2) + alpha) / (n2 + 3 * alpha));
}

TEST(AuthorTopicFit, EmptyDocumentsAndTokenlessAuthors) {
  Corpus c = planted_corpus(2, 3, 3, 6);
  // Emptying document 1 leaves author b, who appears nowhere else, without tokens. Only the prior
  // remains in b's row: 0.5 / (4 * 0.5) = 0.25. b still counts as the author of one document.
  c.docs[1].clear();
  const AuthorSets sets = resolve_author_sets({{"a"}, {"b"}, {"a"}}, 3);
  NoProgress none;
  const AuthorTopicFit r = fit_author_topic(c, sets, {4, 0.5, 0.01, 1}, {10}, none);
  for (std::size_t t = 0; t < 4; ++t) {
    EXPECT_EQ(r.doc_topic(1, t), 0.25);
    EXPECT_EQ(r.author_topic(1, t), 0.5 / 2.0);
  }
  EXPECT_EQ(r.author_doc_counts, (std::vector<std::uint32_t>{2, 1}));
}

TEST(AuthorTopicFit, DeterministicPerSeed) {
  const Fixture f;
  const AuthorTopicFit a = fit(f, 3, 25, 9), b = fit(f, 3, 25, 9), c = fit(f, 3, 25, 10);
  EXPECT_EQ(a.fit_history, b.fit_history);
  EXPECT_EQ(a.topic_word, b.topic_word);
  EXPECT_EQ(a.author_topic, b.author_topic);
  EXPECT_NE(a.fit_history, c.fit_history);
}

TEST(AuthorTopicFit, PollsAndReportsEverySweepAndStopsOnRequest) {
  const Fixture f;
  test_support::ReportRecorder reports;
  fit_author_topic(f.corpus, f.sets, {2, 1.0, 0.01, 13}, {7, true}, reports);
  ASSERT_EQ(reports.calls.size(), 7u);
  EXPECT_EQ(reports.calls.front(), std::make_pair(std::uint64_t{1}, std::uint64_t{7}));
  EXPECT_EQ(reports.calls.back(), std::make_pair(std::uint64_t{7}, std::uint64_t{7}));
  // On a corpus this small a sweep polls just once, so seven sweeps make seven polls.
  EXPECT_EQ(reports.polls, 7u);
  EXPECT_EQ(reports.metrics, 0u);
  PollCounter stop(3);
  // The third poll asks for the stop, which leaves the fit as an exception. The count of 3
  // afterwards shows that no further poll was made.
  EXPECT_THROW(fit_author_topic(f.corpus, f.sets, {2, 1.0, 0.01, 13}, {100}, stop), StopRequest);
  EXPECT_EQ(stop.polls, 3u);
}

TEST(AuthorTopicFit, PollsWithinALongSweepWithoutChangingTheFit) {
  // 20,000 tokens over up to three authors and 40 topics: one sweep spends several poll budgets,
  // so a fit of one sweep polls within it (not only before it), on the same draws.
  Fixture f;
  f.corpus = planted_corpus(3, 4, 200, 100);
  f.labels.clear();
  for (std::size_t d = 0; d < f.corpus.docs.size(); ++d) f.labels.push_back({"a", d % 2 ? "b" : "c", "d"});
  // The new corpus has more documents than the fixture's sets cover, so labels and sets are
  // rebuilt to match it.
  f.sets = resolve_author_sets(f.labels, f.corpus.docs.size());
  const AuthorTopicSettings st{40, 1.0, 0.01, 13};
  PollCounter counter;
  NoProgress quiet;
  const AuthorTopicFit polled = fit_author_topic(f.corpus, f.sets, st, {1}, counter),
                       plain = fit_author_topic(f.corpus, f.sets, st, {1}, quiet);
  EXPECT_GT(counter.polls, 2u);
  EXPECT_EQ(polled.fit_history, plain.fit_history);
  EXPECT_EQ(polled.topic_word, plain.topic_word);
  EXPECT_EQ(polled.author_topic, plain.author_topic);
  // The fit has a single sweep, so stopping at the second poll interrupts it partway through that
  // sweep.
  PollCounter stop(2);
  EXPECT_THROW(fit_author_topic(f.corpus, f.sets, st, {1}, stop), StopRequest);
}

TEST(AuthorTopicFit, RefusesAWordBeyondThePackedCountLimit) {
  // K = 2^30 leaves two count bits: at most 3 tokens of one word in one topic.
  Corpus c;
  c.vocabulary = {"w"};
  // Four occurrences are one more than two bits can count (2^2 - 1 = 3), the smallest input that
  // must be refused.
  c.docs = {{0, 0, 0, 0}};
  const AuthorSets sets = resolve_author_sets({{"a"}}, 1);
  NoProgress none;
  const std::string message =
      value_error_of([&] { fit_author_topic(c, sets, {std::uint64_t{1} << 30, 1.0, 0.01, 1}, {1}, none); });
  EXPECT_NE(message.find("a word occurs 4 times"), std::string::npos) << message;
  EXPECT_NE(message.find("at most 3 occurrences"), std::string::npos) << message;
}

}  // namespace multiview_author_topic_test
