// The relational topic model: the link graph, the link term, both link updates on
// hand-checked inputs, the variational engine's corner cases, the Gibbs state carried across
// EM iterations, link ranking, and the checks of loaded records.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "core/modelfile/archive.hpp"
#include "core/modelfile/body.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/gibbs/warm_start.hpp"
#include "models/supervised/rtm.hpp"
#include "support/progress.hpp"

namespace merova::supervised_rtm_test {
namespace {

using test_support::PollCounter;
using test_support::ReportRecorder;
using test_support::StopRequest;

// Checks the relational topic model from its parts upwards. Small hand-made graphs and matrices
// fix the values of the link graph, the link gradient, both coefficient updates and the link
// probability; planted_graph then supplies documents and links to the variational and Gibbs fits.
// A fit's phi_bar, eta, nu and link are what link scoring and candidate ranking read afterwards.
// The fits draw from a generator passed in by the caller, so a run can be repeated only with a
// newly seeded one. The last test sends a small consistent state through encoding and decoding,
// whole and damaged.
TEST(RtmLinkGraph, RepeatsOrientationsSelfPairsAndRange) {
  const std::vector<LinkPair> pairs{{2, 5}, {5, 2}, {2, 5}, {3, 3}, {0, 9}, {1, 0}};
  const LinkGraph g = build_link_graph(pairs, 6);
  // The three forms of 2-5 collapse into one edge, {3, 3} is dropped as a self pair, {0, 9} is
  // dropped because 9 is not below 6, and {1, 0} is turned round. Edges come out with the smaller
  // index first and in ascending order.
  EXPECT_EQ(g.edges, (std::vector<LinkPair>{{0, 1}, {2, 5}}));
  EXPECT_EQ(g.neighbours[0], (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(g.neighbours[2], (std::vector<std::uint64_t>{5}));
  // Adjacency is kept in both directions, so document 5 lists 2 although the edge is stored only
  // as {2, 5}.
  EXPECT_EQ(g.neighbours[5], (std::vector<std::uint64_t>{2}));
  EXPECT_TRUE(g.neighbours[3].empty());
  EXPECT_TRUE(build_link_graph(std::vector<LinkPair>{{3, 3}}, 4).edges.empty());
}

TEST(RtmLinkTerm, ExponentialAndLogisticWeights) {
  const LinkGraph g = build_link_graph(std::vector<LinkPair>{{0, 1}, {0, 2}}, 3);
  Matrix phi(3, 2);
  phi(0, 0) = 0.5, phi(0, 1) = 0.5, phi(1, 0) = 1.0, phi(1, 1) = 0.0, phi(2, 0) = 0.25, phi(2, 1) = 0.75;
  const std::vector<double> n{4.0, 1.0, 1.0}, eta{2.0, -1.0};
  std::vector<double> out(2);
  link_gradient(g, 0, phi, n, eta, 0.0, RtmLink::Exponential, out);
  // Under the exponential link each neighbour adds eta[k] * phi(neighbour, k) with weight 1, and
  // the sum is divided by n[0] = 4: 2.5 / 4 = 0.625 for topic 0 and -0.75 / 4 = -0.1875 for topic
  // 1.
  EXPECT_DOUBLE_EQ(out[0], (2.0 * 1.0 + 2.0 * 0.25) / 4.0);
  EXPECT_DOUBLE_EQ(out[1], (-1.0 * 0.0 + -1.0 * 0.75) / 4.0);
  // Logistic: neighbour 1 scores 1.0, neighbour 2 scores 0.25 - 0.375 = -0.125.
  link_gradient(g, 0, phi, n, eta, 0.0, RtmLink::Logistic, out);
  // Each neighbour is now weighted by 1 - sigma(score), so a link the model already explains pulls
  // less: about 0.269 for neighbour 1 and 0.531 for neighbour 2. Topic 0 then gets (0.538 + 0.266)
  // / 4, about 0.201.
  const double w1 = 1.0 - 1.0 / (1.0 + std::exp(-1.0)), w2 = 1.0 - std::exp(-0.125) / (1.0 + std::exp(-0.125));
  EXPECT_NEAR(out[0], (w1 * 2.0 + w2 * 0.5) / 4.0, 1e-15);
  // Neighbour 1 has no mass on topic 1, so only w2 appears.
  EXPECT_NEAR(out[1], (w2 * -0.75) / 4.0, 1e-15);
}

TEST(RtmLinkUpdate, ExponentialClosedForm) {
  // pi_bar (0.5, 0.25) over M = 2 edges, prior 1/4 each, rho 2: P = 0.75, C = 0.5, x = 1.25.
  const std::vector<double> pi_bar{0.5, 0.25}, prior{0.25, 0.25};
  // Here x = M - P = 2 - 0.75, and nu = ln(1.25 / 2.25). Each eta[k] subtracts nu, so nu has to be
  // known first: eta[0] = ln(0.5 / 1.0) + 0.588 = -0.105 and eta[1] = ln(0.25 / 0.75) + 0.588 =
  // -0.511.
  const LinkCoefficients c = update_link_exponential(pi_bar, 2.0, prior, 2.0);
  const double nu = std::log(1.25) - std::log(0.5 * 2.0 + 1.25);  // -0.5877866649
  EXPECT_NEAR(c.nu, -0.5877866649021191, 1e-15);
  EXPECT_NEAR(c.nu, nu, 1e-15);
  EXPECT_NEAR(c.eta[0], std::log(0.5) - std::log(0.5 + 0.5 + 1e-12) - nu, 1e-15);
  EXPECT_NEAR(c.eta[1], std::log(0.25) - std::log(0.5 + 0.25 + 1e-12) - nu, 1e-15);
  EXPECT_GT(c.eta[0], c.eta[1]);  // the topic linked documents share more gets the larger weight
  // Every edge product on the prior: x floors at 1e-12 only when P reaches M.
  const LinkCoefficients full = update_link_exponential(std::vector<double>{1.0, 1.0}, 2.0, prior, 1.0);
  // P = 1 + 1 reaches M = 2, so x would be 0 and its logarithm minus infinity. The floor of 1e-12
  // keeps nu finite, at about -26.9.
  EXPECT_NEAR(full.nu, std::log(1e-12) - std::log(0.5 + 1e-12), 1e-9);
}

TEST(RtmLinkUpdate, LogisticObjectiveAndAscent) {
  // One row per edge, one column per topic. The arguments after the prior are rho, ridge, eta and
  // nu, so in the ridge check below 0.5 * (1 + 1) gives the difference of -1.0.
  Matrix edges(1, 2);
  edges(0, 0) = 0.5, edges(0, 1) = 0.5;
  const std::vector<double> prior{0.25, 0.25};
  // At eta = 0, nu = 0: ln sigma(0) - rho ln 2.
  EXPECT_NEAR(logistic_link_objective(edges, prior, 1.0, 0.0, std::vector<double>{0, 0}, 0.0), -2.0 * std::log(2.0),
              1e-15);
  // The ridge term: -ridge * |eta|^2.
  EXPECT_NEAR(logistic_link_objective(edges, prior, 1.0, 0.5, std::vector<double>{1, 1}, 0.0) -
                  logistic_link_objective(edges, prior, 1.0, 0.0, std::vector<double>{1, 1}, 0.0),
              -1.0, 1e-15);
  Matrix many(3, 2);
  // Three equal edges put 0.8 on topic 0, above its prior of 0.25, and 0.05 on topic 1, below it.
  // The update should therefore favour topic 0.
  for (std::size_t e = 0; e < 3; ++e) many(e, 0) = 0.8, many(e, 1) = 0.05;
  const LinkCoefficients start{{0.0, 0.0}, 0.0};
  const double j0 = logistic_link_objective(many, prior, 3.0, 1.0, start.eta, start.nu);
  const LinkCoefficients c = update_link_logistic(many, prior, 3.0, 1.0, start);
  const double j1 = logistic_link_objective(many, prior, 3.0, 1.0, c.eta, c.nu);
  EXPECT_GT(j1, j0);
  EXPECT_GT(c.eta[0], c.eta[1]);
  // Near a stationary point: small moves do not improve J.
  for (int k = 0; k < 3; ++k)
    for (double h : {-1e-3, 1e-3}) {
      // The three coordinates eta[0], eta[1] and nu are moved one at a time, by 0.001 each way
      // from the fitted point. The 1e-6 slack leaves room for an ascent that stops close to the
      // optimum, not exactly on it.
      LinkCoefficients m = c;
      if (k < 2) m.eta[k] += h;
      else m.nu += h;
      EXPECT_LE(logistic_link_objective(many, prior, 3.0, 1.0, m.eta, m.nu), j1 + 1e-6);
    }
}

TEST(RtmLinkProbability, BothLinks) {
  const std::vector<double> a{1.0, 0.0}, b{1.0, 0.0}, eta{2.0, 0.0};
  // exp(1) would be about 2.72, so the exponential link is capped at 1 to remain a probability.
  // The next line stays below the cap with score 2 - 3 = -1.
  EXPECT_EQ(link_probability(a, b, eta, -1.0, RtmLink::Exponential), 1.0);  // score 1 >= 0
  EXPECT_DOUBLE_EQ(link_probability(a, b, eta, -3.0, RtmLink::Exponential), std::exp(-1.0));
  EXPECT_DOUBLE_EQ(link_probability(a, b, eta, -2.0, RtmLink::Logistic), 0.5);
  EXPECT_DOUBLE_EQ(link_probability(a, b, eta, -3.0, RtmLink::Logistic), std::exp(-1.0) / (1.0 + std::exp(-1.0)));
}

// Documents from the RTM process: K = 3 topics on blocks of 8 words, each document mostly one
// topic, links drawn between documents of the same main topic.
struct Graph {
  std::vector<std::vector<std::uint32_t>> docs;
  std::vector<LinkPair> links;
  // Known only to the tests, which compare it with what a fit finds; the fits receive docs and
  // links.
  std::vector<std::uint32_t> main_topic;
};

Graph planted_graph(std::size_t d, std::uint64_t seed) {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
  Graph g;
  for (std::size_t i = 0; i < d; ++i) {
    const auto t = static_cast<std::uint32_t>(i % 3);
    g.main_topic.push_back(t);
    std::vector<std::uint32_t> doc;
    for (int n = 0; n < 25; ++n) {
      // The fallback draws from all three blocks and can hit t again, so about 0.85 + 0.15 / 3 =
      // 0.90 of the tokens lie in the document's own block. Block 2, for example, holds ids 16 to
      // 23.
      const std::uint32_t block = uniform01(rng) < 0.85 ? t : static_cast<std::uint32_t>(uniform_below(rng, 3));
      doc.push_back(static_cast<std::uint32_t>(block * 8 + uniform_below(rng, 8)));
    }
    g.docs.push_back(std::move(doc));
  }
  // Pairs are visited with i < j, so no link repeats or joins a document to itself. The topic
  // comparison comes first and stops the condition early, so only pairs of one topic consume a
  // random number; swapping the two tests would change the links a seed produces.
  for (std::size_t i = 0; i < d; ++i)
    for (std::size_t j = i + 1; j < d; ++j)
      if (g.main_topic[i] == g.main_topic[j] && uniform01(rng) < 0.3) g.links.emplace_back(i, j);
  return g;
}

// Topic count and vocabulary must match planted_graph: three blocks of eight words make 24.
RtmFitConfig config(RtmLink link) {
  RtmFitConfig c;
  c.num_topics = 3;
  c.vocab_size = 24;
  c.alpha = 1.0 / 3.0;
  c.link = link;
  c.iters = 30;
  return c;
}

// How much of each topic's mass sits on its best block of words, the worst over topics.
double block_purity(const Matrix& topic_word) {
  // Each topic is judged on its own best block, so the order in which a fit numbers its topics
  // does not matter. A topic spread evenly over the words scores 8/24, about 0.33, and one
  // confined to a block scores 1.
  double worst = 1.0;
  for (std::size_t t = 0; t < topic_word.rows; ++t) {
    double best = 0.0;
    for (std::size_t b = 0; b < 3; ++b) {
      double m = 0.0;
      for (std::size_t w = b * 8; w < b * 8 + 8; ++w) m += topic_word(t, w);
      best = std::max(best, m);
    }
    worst = std::min(worst, best);
  }
  return worst;
}

TEST(RtmVariational, CornerCasesHistoryAndStops) {
  const Graph g = planted_graph(30, 1);
  {  // iters 0: the topics of the Gibbs warm start (counts + 1e-6, normalised), rows of 1/K,
     // no coefficients.
    RtmFitConfig c = config(RtmLink::Logistic);
    c.iters = 0;
    ChaCha8 rng = seed_rng_from_u64<ChaCha8>(13);
    ReportRecorder p;
    const RtmFit f = fit_rtm_variational(g.docs, g.links, c, p, rng);
    EXPECT_TRUE(f.fit_history.empty());
    EXPECT_FALSE(f.converged);
    EXPECT_EQ(f.eta, std::vector<double>(3, 0.0));
    EXPECT_EQ(f.phi_bar(4, 1), 1.0 / 3.0);
    EXPECT_NEAR(f.doc_topic(4, 1), 1.0 / 3.0, 1e-15);
    ChaCha8 same = seed_rng_from_u64<ChaCha8>(13);
    // A second generator with the same seed replays the warm start the fit made, which works as
    // long as the fit draws nothing before it. The counts are indexed word first and topic_word
    // topic first, hence the swapped indices below.
    const Matrix counts = gibbs_warm_start(g.docs, 24, 3, same, p);
    for (std::size_t t = 0; t < 3; ++t) {
      double total = 0.0;
      for (std::size_t w = 0; w < 24; ++w) total += counts(w, t) + 1e-6;
      for (std::size_t w = 0; w < 24; ++w) EXPECT_NEAR(f.topic_word(t, w), (counts(w, t) + 1e-6) / total, 1e-15);
    }
    EXPECT_GT(block_purity(f.topic_word), 0.8);  // the topics already come from the words
  }
  for (RtmLink link : {RtmLink::Logistic, RtmLink::Exponential}) {
    ChaCha8 rng = seed_rng_from_u64<ChaCha8>(13);
    ReportRecorder p;
    const RtmFit f = fit_rtm_variational(g.docs, g.links, config(link), p, rng);
    ASSERT_FALSE(f.fit_history.empty());
    EXPECT_EQ(f.fit_history.front().first, 0u);
    // The fit may stop before its 30 iterations, so the number of reports is compared with the
    // history, not with a fixed count. If it converged, the last report must still show done equal
    // to total.
    ASSERT_EQ(p.calls.size(), f.fit_history.size());
    if (f.converged) EXPECT_EQ(p.calls.back().first, p.calls.back().second);
    else EXPECT_EQ(p.calls.back(), std::make_pair(std::uint64_t{30}, std::uint64_t{30}));
    EXPECT_GT(block_purity(f.topic_word), 0.8);
    ChaCha8 again = seed_rng_from_u64<ChaCha8>(13);
    // This run reports into the same recorder, so the checks on p.calls have to come before it.
    // The comparison covers the whole fit, not only the topics.
    EXPECT_EQ(fit_rtm_variational(g.docs, g.links, config(link), p, again), f);
  }
  {  // No links: the coefficients stay 0.
    ChaCha8 rng = seed_rng_from_u64<ChaCha8>(13);
    ReportRecorder p;
    const RtmFit f = fit_rtm_variational(g.docs, {}, config(RtmLink::Logistic), p, rng);
    EXPECT_EQ(f.eta, std::vector<double>(3, 0.0));
    EXPECT_EQ(f.nu, 0.0);
  }
  {  // A stop request leaves the fit from its poll.
    ChaCha8 rng = seed_rng_from_u64<ChaCha8>(13);
    PollCounter stop(2);
    EXPECT_THROW(fit_rtm_variational(g.docs, g.links, config(RtmLink::Logistic), stop, rng), StopRequest);
  }
}

TEST(RtmGibbs, StateCarriesAcrossIterationsAndSharedTopicsRaiseLinks) {
  const Graph g = planted_graph(45, 2);
  RtmFitConfig c = config(RtmLink::Exponential);
  c.e_sweeps = 1;  // one sweep per EM iteration: a state reset each iteration would end near random
  c.iters = 40;
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(13);
  ReportRecorder p;
  const RtmFit f = fit_rtm_gibbs(g.docs, g.links, c, p, rng);
  EXPECT_GT(block_purity(f.topic_word), 0.8);
  ASSERT_EQ(f.fit_history.size(), 40u);
  // The Gibbs history counts iterations from 1, whereas the variational history above starts at 0.
  EXPECT_EQ(f.fit_history.front().first, 1u);
  EXPECT_EQ(f.fit_history.back().first, 40u);
  EXPECT_EQ(p.calls.back(), std::make_pair(std::uint64_t{40}, std::uint64_t{40}));
  EXPECT_EQ(f.link, RtmLink::Exponential);
  // Convergence is not claimed even though all 40 iterations were run.
  EXPECT_FALSE(f.converged);
  // Linked documents (same main topic) score above unlinked ones.
  double same = 0.0, other = 0.0;
  int ns = 0, no = 0;
  for (std::size_t i = 0; i < 45; ++i)
    for (std::size_t j = i + 1; j < 45; ++j) {
      const double q = link_probability(f.phi_bar.row(i), f.phi_bar.row(j), f.eta, f.nu, f.link);
      // The 45 documents fall 15 to a topic, giving 3 * 105 = 315 pairs of one topic and 675 of
      // different topics. The sums are therefore divided by their own counts before they are
      // compared.
      if (g.main_topic[i] == g.main_topic[j]) same += q, ++ns;
      else other += q, ++no;
    }
  EXPECT_GT(same / ns, 2.0 * other / no);
  for (std::size_t d = 0; d < 45; ++d) {
    const auto row = f.doc_topic.row(d);
    EXPECT_NEAR(std::accumulate(row.begin(), row.end(), 0.0), 1.0, 1e-12);
  }
  // No links: eta and nu are 0 after every iteration.
  ChaCha8 rng2 = seed_rng_from_u64<ChaCha8>(13);
  const RtmFit lonely = fit_rtm_gibbs(g.docs, {}, c, p, rng2);
  EXPECT_EQ(lonely.eta, std::vector<double>(3, 0.0));
  EXPECT_EQ(lonely.nu, 0.0);
  // An empty document: doc_topic 1/K, phi_bar zeros.
  std::vector<std::vector<std::uint32_t>> docs = g.docs;
  docs.push_back({});
  ChaCha8 rng3 = seed_rng_from_u64<ChaCha8>(13);
  // Two iterations are enough to reach the empty-document case. The change comes after the two
  // longer fits because they share this config.
  c.iters = 2;
  // Document 45 is the empty one just appended, and it is linked to document 0 so that a row
  // without tokens also passes through the link update.
  const RtmFit with_empty = fit_rtm_gibbs(docs, std::vector<LinkPair>{{45, 0}}, c, p, rng3);
  EXPECT_NEAR(with_empty.doc_topic(45, 0), 1.0 / 3.0, 1e-15);
  EXPECT_EQ(with_empty.phi_bar(45, 2), 0.0);
}

TEST(RtmSuggest, FoldInAndRanking) {
  Matrix tw(2, 4, 0.0);
  tw(0, 0) = tw(0, 1) = 0.5;
  tw(1, 2) = tw(1, 3) = 0.5;
  const std::vector<std::uint32_t> words{0, 1, 0};
  NoProgress quiet;
  // Words 0 and 1 have probability only under topic 0, so the fold-in moves practically all mass
  // there. With zero iterations, or with no words, the result stays at the even 1/2 for each
  // topic.
  const std::vector<double> phi = rtm_fold_in(words, tw, 0.5, 20, quiet);
  EXPECT_GT(phi[0], 0.999);
  EXPECT_EQ(rtm_fold_in(words, tw, 0.5, 0, quiet), (std::vector<double>{0.5, 0.5}));
  EXPECT_EQ(rtm_fold_in({}, tw, 0.5, 20, quiet), (std::vector<double>{0.5, 0.5}));

  RtmFit f;
  f.phi_bar = Matrix(4, 2);
  f.phi_bar(0, 1) = 1.0;
  f.phi_bar(1, 0) = 1.0;
  f.phi_bar(2, 0) = 1.0;
  f.phi_bar(3, 0) = 0.5, f.phi_bar(3, 1) = 0.5;
  f.eta = {2.0, 2.0};
  f.nu = -3.0;
  f.link = RtmLink::Logistic;
  using Ranked = std::vector<std::pair<std::uint64_t, double>>;
  // With eta 2 and nu -3, the scores against (1, 0) are -1 for documents 1 and 2, -2 for document
  // 3 and -3 for document 0. The limit of 10 exceeds the four candidates, so all of them come
  // back.
  const Ranked all = rank_link_candidates(std::vector<double>{1.0, 0.0}, f, {}, 10);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].first, 1u);  // ties keep ascending index
  EXPECT_EQ(all[1].first, 2u);
  EXPECT_EQ(all[2].first, 3u);
  EXPECT_EQ(all[3].first, 0u);
  // The skip list may repeat an index or name one beyond the last document, as 7 does here. Only
  // document 1 is left out, and the limit of 2 then keeps documents 2 and 3.
  const std::vector<std::uint64_t> skip{1, 7, 1};
  const Ranked some = rank_link_candidates(std::vector<double>{1.0, 0.0}, f, skip, 2);
  EXPECT_EQ(some, (Ranked{all[1], all[2]}));
  EXPECT_TRUE(rank_link_candidates(std::vector<double>{1.0, 0.0}, f, {}, 0).empty());
}

RtmState fitted_state() {
  RtmState s;
  // Two is the smallest topic count the decoder accepts, as the damaged case with 1 shows. It
  // fixes the rows of topic_word, the columns of doc_topic and phi_bar, and the length of eta.
  s.settings.num_topics = 2;
  s.fitted = true;
  Corpus c;
  c.vocabulary = {"a", "b", "c"};
  c.docs = {{0, 1}, {2}};
  c.doc_names = {"doc_0", "doc_1"};
  c.doc_labels = {"", ""};
  c.doc_freqs = {1, 1, 1};
  c.word_counts = {1, 1, 1};
  s.corpus = c;
  s.topic_word = Matrix(2, 3, 1.0 / 3.0);
  s.doc_topic = Matrix(2, 2, 0.5);
  s.phi_bar = Matrix(2, 2, 0.5);
  s.eta = {1.0, 2.0};
  s.nu = -1.0;
  s.fit_history = {{0, -3.0}};
  return s;
}

TEST(RtmRecord, RoundTripAndDamagedRecords) {
  const RtmState good = fitted_state();
  EXPECT_EQ(decode_body<RtmState>(encode_body(good)), good);
  // held records which optional fields are present; clearing it makes a field absent while its
  // value stays in place. The shape cases name both the found and the expected size, so topic_word
  // 2 x 2 is reported against 2 topics by 3 words.
  const std::vector<std::pair<const char*, std::function<void(RtmState&)>>> cases = {
      {"num_topics is 1", [](RtmState& s) { s.settings.num_topics = 1; }},
      {"beta", [](RtmState& s) { s.settings.beta = 0.0; }},
      {"alpha", [](RtmState& s) { s.settings.alpha = -1.0; }},
      {"rho", [](RtmState& s) { s.settings.rho = std::nan(""); }},
      {"ridge", [](RtmState& s) { s.settings.ridge = -1.0; }},
      {"gibbs", [](RtmState& s) { s.settings.inference = "gibbs"; }},
      {"no corpus", [](RtmState& s) { s.held.set(s.corpus, false); }},
      {"topic_word is 2 x 2, expected 2 x 3", [](RtmState& s) { s.topic_word = Matrix(2, 2); }},
      {"doc_topic is 1 x 2, expected 2 x 2", [](RtmState& s) { s.doc_topic = Matrix(1, 2); }},
      {"phi_bar is 2 x 3, expected 2 x 2", [](RtmState& s) { s.phi_bar = Matrix(2, 3); }},
      {"no phi_bar", [](RtmState& s) { s.held.set(s.phi_bar, false); }},
      {"eta has 1 entries", [](RtmState& s) { s.eta = std::vector<double>{1.0}; }},
      {"eta holds", [](RtmState& s) { s.eta[0] = INFINITY; }},
  };
  for (const auto& [message, damage] : cases) {
    RtmState bad = good;
    damage(bad);
    try {
      decode_body<RtmState>(encode_body(bad));
      ADD_FAILURE() << message;
    } catch (const DecodeError& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
  RtmState gibbs = good;
  gibbs.settings.inference = "gibbs";
  // Changing inference to "gibbs" alone is one of the rejected cases above. With the exponential
  // link it decodes, so the two settings are checked as a pair.
  gibbs.settings.link = RtmLink::Exponential;
  EXPECT_NO_THROW(decode_body<RtmState>(encode_body(gibbs)));
  RtmState unfitted = good;
  unfitted.fitted = false;
  // An absent phi_bar is an error in a fitted record, as tested above, but is accepted once fitted
  // is false.
  unfitted.held.set(unfitted.phi_bar, false);
  EXPECT_NO_THROW(decode_body<RtmState>(encode_body(unfitted)));
}

}  // namespace
}  // namespace merova::supervised_rtm_test
