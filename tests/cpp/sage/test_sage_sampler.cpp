// The SAGE sampler: the start's rejection draws, one sweep against a hand computation, the
// background, the deviation objective's gradient, the update cycles of the three priors and the
// failed update that leaves the state alone, and the fit's schedule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "core/base/error.hpp"
#include "core/random/pcg.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/sage/sage_fit.hpp"
#include "models/sage/sage_sampler.hpp"

namespace merova::sage_sampler_test {
namespace {

using Docs = std::vector<std::vector<std::uint32_t>>;

// Four documents over five words in two groups; word 4 never occurs; document 2 is empty.
const Docs kDocs = {{0, 1, 1, 2}, {3, 0, 0}, {}, {2, 2, 3, 1, 0}};
// Indexed like kDocs: group 0 holds documents 0 and 2, group 1 holds documents 1 and 3. Cells are
// numbered topic * 2 + group throughout, so topic 2 in group 1 is cell 5.
const std::vector<std::uint32_t> kGroups = {0, 1, 0, 1};

// Takes the generator by reference so that a test can go on drawing from where the start stopped.
// The 0.3 given here is the same 0.3 the hand-computed sweep adds to each document-topic count, so
// the two must change together.
SageSampler started(std::uint64_t k, SagePrior prior, MultiplicativePcg128& rng, double prior_variance = 1.0) {
  SageSampler s = new_sage_sampler(k, 2, 5, 0.3, prior_variance, prior);
  sage_background_log_freq(s, kDocs);
  init_sage_assignments(s, kDocs, kGroups, rng);
  return s;
}

TEST(SageSampler, BackgroundCountsAbsentWordsOnceAndEmptyCorporaAsZero) {
  SageSampler s = new_sage_sampler(2, 2, 5, 0.1, 1.0, SagePrior::Laplace);
  sage_background_log_freq(s, kDocs);
  // Word 4 contributes a count of 1 to its own numerator but nothing to the total, which stays at
  // the 12 real tokens. The exponentials therefore sum to 13/12, and the normalised cells checked
  // further down give word 1 a share of 3/13, not 3/12.
  const double n = 12.0;
  const std::vector<double> c = {4, 3, 3, 2, 1};
  for (std::size_t w = 0; w < 5; ++w) EXPECT_DOUBLE_EQ(s.kappa.m[w], std::log(c[w] / n)) << w;
  // With no tokens the plain formula would divide by zero, so the expected background is exactly
  // 0.0 for each word, including those the previous corpus had set.
  const Docs empty = {{}, {}};
  sage_background_log_freq(s, empty);
  for (double m : s.kappa.m) EXPECT_EQ(m, 0.0);
}

TEST(SageSampler, StartDrawsEachTopicByWideningRejection) {
  for (std::uint64_t k : {1u, 3u}) {
    MultiplicativePcg128 rng = seed_rng_from_u64<MultiplicativePcg128>(5);
    // Copied before the start draws anything; replaying the rejection rule on this copy must give
    // the same topics and leave both generators at the same position.
    MultiplicativePcg128 mirror = rng;
    SageSampler s = started(k, SagePrior::Gaussian, rng);
    // Largest low half that is accepted. For K = 3 there are 62 leading zeros, so the zone is 3 *
    // 2^62 - 1 and a quarter of the outputs are rejected. For K = 1 it is 2^63 - 1, so about half
    // are redrawn even though topic 0 is the only possible answer.
    const std::uint64_t zone = (k << std::countl_zero(k)) - 1;
    std::vector<std::uint32_t> cell_totals(k * 2, 0);
    for (std::size_t d = 0; d < kDocs.size(); ++d) {
      ASSERT_EQ(s.assignments[d].size(), kDocs[d].size());
      for (std::uint32_t z : s.assignments[d]) {
        std::uint64_t want;
        for (;;) {
          // The 128-bit product splits into a topic in the high 64 bits and a remainder in the low
          // 64. Accepting only remainders within the zone leaves each topic the same number of
          // accepted outputs, (zone + 1) / K, so no topic is favoured.
          const unsigned __int128 m = static_cast<unsigned __int128>(mirror.next_u64()) * k;
          if (static_cast<std::uint64_t>(m) <= zone) {
            want = static_cast<std::uint64_t>(m >> 64);
            break;
          }
        }
        EXPECT_EQ(z, want) << "K=" << k;
        ++cell_totals[z * 2 + kGroups[d]];
      }
    }
    // Equal next outputs show that the start used exactly as many draws as the replay, rejected
    // ones included, and drew nothing for the empty document.
    EXPECT_EQ(rng.next_u64(), mirror.next_u64()) << "K=" << k;
    EXPECT_EQ(s.cell_totals, cell_totals);
    // Before any update every cell holds the corpus frequencies (the absent word counted once).
    for (std::size_t r = 0; r < k * 2; ++r) EXPECT_NEAR(s.topic_word(r, 1), 3.0 / 13.0, 1e-12);
  }
}

TEST(SageSampler, SweepMatchesAHandComputation) {
  for (std::uint64_t k : {1u, 3u}) {
    MultiplicativePcg128 rng = seed_rng_from_u64<MultiplicativePcg128>(9);
    SageSampler s = started(k, SagePrior::Laplace, rng);
    // Move beta away from the frequencies so the cells differ.
    for (std::size_t i = 0; i < s.kappa.kappa_interaction.data.size(); ++i)
      s.kappa.kappa_interaction.data[i] = 0.1 * static_cast<double>(i % 7) - 0.3;
    // Writing into the interaction block does not touch topic_word, which the hand computation
    // below reads; the rows have to be recomposed before the sampler is copied.
    compose_sage_beta(s);
    // Both copies are taken after the cells are composed and before the sweep, so the hand version
    // starts from the same assignments, counts and generator position.
    SageSampler hand = s;
    MultiplicativePcg128 mirror = rng;
    sweep_sage_gibbs(s, kDocs, kGroups, rng);

    for (std::size_t d = 0; d < kDocs.size(); ++d) {
      if (kDocs[d].empty()) continue;
      const std::size_t g = kGroups[d];
      std::vector<double> nd(k, 0.0);
      // Topic counts of this document, built once and then updated token by token, so a later
      // token is sampled given the new topics of the earlier ones.
      for (std::uint32_t z : hand.assignments[d]) nd[z] += 1.0;
      for (std::size_t i = 0; i < kDocs[d].size(); ++i) {
        const std::uint32_t w = kDocs[d][i], old = hand.assignments[d][i];
        // The token is taken out of its old topic before the weights are formed; otherwise it
        // would count towards its own previous choice.
        nd[old] -= 1.0;
        --hand.cell_word_counts[(old * 2 + g) * 5 + w];
        --hand.cell_totals[old * 2 + g];
        std::vector<double> p(k);
        double sum = 0.0;
        // The weight is (document count + 0.3) times the cell's word probability. The cell counts
        // do not enter it: topic_word stays fixed for the whole sweep, and the counts are only
        // kept current for the next update.
        for (std::size_t t = 0; t < k; ++t) sum += p[t] = (nd[t] + 0.3) * hand.topic_word(t * 2 + g, w);
        // The top 53 bits of one output make a uniform in [0, 1), scaled by the total weight
        // instead of normalising p.
        double u = static_cast<double>(mirror.next_u64() >> 11) * 0x1.0p-53 * sum;
        // The last topic is the fallback when rounding leaves u slightly above zero after all
        // subtractions. Normally the loop decides: weights 1, 2, 1 with u = 2.5 leave 1.5 and then
        // -0.5, which picks topic 1.
        std::uint32_t pick = static_cast<std::uint32_t>(k - 1);
        for (std::size_t t = 0; t < k; ++t)
          if ((u -= p[t]) <= 0.0) {
            pick = static_cast<std::uint32_t>(t);
            break;
          }
        hand.assignments[d][i] = pick;
        nd[pick] += 1.0;
        ++hand.cell_word_counts[(pick * 2 + g) * 5 + w];
        ++hand.cell_totals[pick * 2 + g];
      }
    }
    EXPECT_EQ(s.assignments, hand.assignments) << "K=" << k;
    EXPECT_EQ(s.cell_word_counts, hand.cell_word_counts);
    EXPECT_EQ(s.cell_totals, hand.cell_totals);
    EXPECT_EQ(rng.next_u64(), mirror.next_u64()) << "one output per token, none for the empty document";
  }
}

// All cells still hold the same distribution here, so the expected sum can read row 0 for each
// token whatever its topic or group.
TEST(SageSampler, LogLikelihoodIgnoresTheCellsBeforeTheFirstUpdate) {
  MultiplicativePcg128 rng = seed_rng_from_u64<MultiplicativePcg128>(3);
  SageSampler s = started(3, SagePrior::Laplace, rng);
  const double before = doc_word_log_likelihood(s);
  double want = 0.0;
  for (const auto& doc : kDocs)
    for (std::uint32_t w : doc) want += std::log(s.topic_word(0, w));
  EXPECT_NEAR(before, want, 1e-9);
  // The sweep may move tokens between topics but leaves topic_word alone, so the likelihood stays
  // the same up to the order of summation.
  sweep_sage_gibbs(s, kDocs, kGroups, rng);
  EXPECT_NEAR(doc_word_log_likelihood(s), before, 1e-9);
}

TEST(SageSampler, ObjectiveGradientMatchesFiniteDifferences) {
  MultiplicativePcg128 rng = seed_rng_from_u64<MultiplicativePcg128>(4);
  SageSampler s = started(3, SagePrior::Laplace, rng);
  const Matrix counts = sage_cell_counts(s);
  // 55 parameters in one flat vector: 3 topic rows, 2 group rows and 6 interaction rows, each five
  // words wide.
  const std::size_t p = 5 * (3 + 2 + 6);
  std::vector<double> x(p), lambda(p), grad(p), unused;
  for (std::size_t i = 0; i < p; ++i) {
    x[i] = 0.4 * std::sin(1.7 * static_cast<double>(i));
    // Precisions cycle through 0.5, 1.5, 2.5 and 3.5, so a gradient that used one common precision
    // or the wrong index would not match.
    lambda[i] = 0.5 + static_cast<double>(i % 4);
  }
  const double f = sage_kappa_objective(s, counts, lambda, x, grad);
  EXPECT_TRUE(std::isfinite(f));
  for (std::size_t i = 0; i < p; ++i) {
    std::vector<double> up = x, down = x;
    up[i] += 1e-6;
    down[i] -= 1e-6;
    const double fd = (sage_kappa_objective(s, counts, lambda, up, unused) -
                       sage_kappa_objective(s, counts, lambda, down, unused)) / 2e-6;
    // The tolerance grows with the size of the derivative, since the error of a difference
    // quotient scales with the values being subtracted.
    EXPECT_NEAR(grad[i], fd, 1e-5 * (1.0 + std::fabs(fd))) << i;
  }
}

// The update against its cycles written out with the minimiser: one pass under the Gaussian
// prior, four passes with reweighting under Laplace and Jeffreys, unit precisions at zero kappa.
TEST(SageSampler, UpdateRunsThePriorsCycles) {
  for (SagePrior prior : {SagePrior::Gaussian, SagePrior::Laplace, SagePrior::Jeffreys}) {
    MultiplicativePcg128 rng = seed_rng_from_u64<MultiplicativePcg128>(8);
    SageSampler s = started(3, prior, rng, 0.5);
    for (int sweep = 0; sweep < 3; ++sweep) sweep_sage_gibbs(s, kDocs, kGroups, rng);
    // Reweighting with the variance of 0.5 used here. An entry of 0.2 gets precision 10 under
    // Laplace and 25 under Jeffreys, which ignores the variance. The floors keep a zero entry
    // finite: 2000 under Laplace and 1e6 under Jeffreys.
    auto rule = [&](const std::vector<double>& x) {
      std::vector<double> l(x.size());
      for (std::size_t i = 0; i < x.size(); ++i)
        l[i] = prior == SagePrior::Laplace ? 1.0 / (std::max(std::fabs(x[i]), 1e-3) * 0.5)
                                           : 1.0 / std::max(x[i] * x[i], 1e-6);
      return l;
    };
    // The first update starts from zero deviations and the second from the fitted ones, which
    // covers both ways of choosing the starting precisions.
    for (int update = 0; update < 2; ++update) {
      const Matrix counts = sage_cell_counts(s);
      // Layout shared with the objective: topic rows at 0 to 14, group rows at 15 to 24,
      // interaction rows at 25 to 54.
      std::vector<double> x(5 * 11);
      std::copy(s.kappa.kappa_topic.data.begin(), s.kappa.kappa_topic.data.end(), x.begin());
      std::copy(s.kappa.kappa_cov.data.begin(), s.kappa.kappa_cov.data.end(), x.begin() + 15);
      std::copy(s.kappa.kappa_interaction.data.begin(), s.kappa.kappa_interaction.data.end(), x.begin() + 25);
      const bool zero = std::all_of(x.begin(), x.end(), [](double v) { return v == 0.0; });
      std::vector<double> lambda = prior == SagePrior::Gaussian ? std::vector<double>(x.size(), 2.0)
                                   : zero                       ? std::vector<double>(x.size(), 1.0)
                                                                : rule(x);
      EXPECT_EQ(zero, update == 0);
      for (int c = 0; c < (prior == SagePrior::Gaussian ? 1 : 4); ++c) {
        // Each cycle starts from the previous cycle's solution and passes the same 20 as the
        // update below. The blocks are then compared exactly, so any difference in start, limit or
        // order of operations would show.
        x = lbfgs_minimize_sage(x, s, counts, lambda, 20).x;
        if (prior != SagePrior::Gaussian) lambda = rule(x);
      }
      ASSERT_TRUE(update_sage_kappa(s, 20));
      EXPECT_EQ(std::vector<double>(x.begin(), x.begin() + 15), s.kappa.kappa_topic.data);
      EXPECT_EQ(std::vector<double>(x.begin() + 15, x.begin() + 25), s.kappa.kappa_cov.data);
      EXPECT_EQ(std::vector<double>(x.begin() + 25, x.end()), s.kappa.kappa_interaction.data);
      for (std::size_t r = 0; r < 6; ++r) {
        double u[5], h = -INFINITY, z = 0.0;
        for (std::size_t w = 0; w < 5; ++w) {
          // Cell r belongs to topic r / 2 and group r % 2. For r = 3 the log weight adds the topic
          // row at 5, the group row at 20 and the interaction row at 40 to the background.
          u[w] = s.kappa.m[w] + x[(r / 2) * 5 + w] + x[15 + (r % 2) * 5 + w] + x[25 + r * 5 + w];
          h = std::max(h, u[w]);
        }
        // Subtracting the largest log weight first keeps each exponential at most 1, so the
        // normaliser cannot overflow.
        for (double e : u) z += std::exp(e - h);
        for (std::size_t w = 0; w < 5; ++w) EXPECT_NEAR(s.topic_word(r, w), std::exp(u[w] - h) / z, 1e-14);
      }
      // Gives the second update assignments sampled under the new cells, not the ones the first
      // update was fitted to.
      sweep_sage_gibbs(s, kDocs, kGroups, rng);
    }
  }
}

// A topic-only update moves the topic block alone, so every group samples under the same rows;
// the next full update starts the still-zero group and interaction blocks from unit precisions.
TEST(SageSampler, TopicOnlyUpdateThenAFullOne) {
  for (SagePrior prior : {SagePrior::Gaussian, SagePrior::Laplace, SagePrior::Jeffreys}) {
    MultiplicativePcg128 rng = seed_rng_from_u64<MultiplicativePcg128>(8);
    SageSampler s = started(3, prior, rng, 0.5);
    for (int sweep = 0; sweep < 3; ++sweep) sweep_sage_gibbs(s, kDocs, kGroups, rng);
    ASSERT_TRUE(update_sage_kappa(s, 200, SageKappaBlocks::TopicOnly));
    for (const Matrix* held : {&s.kappa.kappa_cov, &s.kappa.kappa_interaction})
      for (double e : held->data) ASSERT_EQ(e, 0.0);
    EXPECT_TRUE(std::any_of(s.kappa.kappa_topic.data.begin(), s.kappa.kappa_topic.data.end(),
                            [](double e) { return std::fabs(e) > 1e-3; }));
    // With the group and interaction blocks at zero, a cell depends on its topic alone, so both
    // groups must give exactly equal rows.
    for (std::size_t k = 0; k < 3; ++k)
      for (std::size_t w = 0; w < 5; ++w) EXPECT_EQ(s.topic_word(k * 2, w), s.topic_word(k * 2 + 1, w));
    const Matrix counts = sage_cell_counts(s);
    std::vector<double> x(5 * 11, 0.0), grad(x.size());
    std::copy(s.kappa.kappa_topic.data.begin(), s.kappa.kappa_topic.data.end(), x.begin());
    if (prior == SagePrior::Gaussian) {  // one minimisation: a stationary point of the topic block
      // The Gaussian precision is 1 / 0.5 = 2. Only the 15 topic entries are checked for a
      // near-zero gradient, because the held blocks were not minimised over and may still have a
      // slope.
      sage_kappa_objective(s, counts, std::vector<double>(x.size(), 2.0), x, grad);
      for (std::size_t i = 0; i < 15; ++i) EXPECT_NEAR(grad[i], 0.0, 1e-2) << i;
      continue;
    }
    std::vector<double> lambda(x.size());
    // Starting precisions are chosen by block. The zero blocks get 1.0 because the reweighting
    // rule would give them 2000 or 1e6 and hold them close to zero from the first cycle.
    for (std::size_t i = 0; i < x.size(); ++i)
      lambda[i] = i >= 15                        ? 1.0
                  : prior == SagePrior::Laplace ? 1.0 / (std::max(std::fabs(x[i]), 1e-3) * 0.5)
                                                : 1.0 / std::max(x[i] * x[i], 1e-6);
    for (int c = 0; c < 4; ++c) {
      x = lbfgs_minimize_sage(x, s, counts, lambda, 20).x;
      // From the first cycle on the rule covers all 55 entries; the unit precisions serve only as
      // a start.
      for (std::size_t i = 0; i < x.size(); ++i)
        lambda[i] = prior == SagePrior::Laplace ? 1.0 / (std::max(std::fabs(x[i]), 1e-3) * 0.5)
                                                : 1.0 / std::max(x[i] * x[i], 1e-6);
    }
    ASSERT_TRUE(update_sage_kappa(s, 20));
    EXPECT_EQ(std::vector<double>(x.begin(), x.begin() + 15), s.kappa.kappa_topic.data);
    EXPECT_EQ(std::vector<double>(x.begin() + 25, x.end()), s.kappa.kappa_interaction.data);
  }
}

TEST(SageSampler, FailedUpdateLeavesTheSamplerAsItWas) {
  struct Case {
    SagePrior prior;
    double prior_variance;
  };
  // A zero variance fails before minimising; 1e-310 makes the recomputed Laplace precisions
  // 1 / (1e-3 * 1e-310) infinite after the first cycle.
  for (const Case& c : {Case{SagePrior::Gaussian, 0.0}, Case{SagePrior::Laplace, 1e-310}}) {
    MultiplicativePcg128 rng = seed_rng_from_u64<MultiplicativePcg128>(2);
    SageSampler s = started(3, c.prior, rng, c.prior_variance);
    sweep_sage_gibbs(s, kDocs, kGroups, rng);
    // A full copy taken after the sweep, so the comparison covers real assignments and counts as
    // well as the kappa blocks.
    const SageSampler before = s;
    EXPECT_FALSE(update_sage_kappa(s, 20));
    EXPECT_EQ(s.kappa, before.kappa);
    EXPECT_EQ(s.topic_word, before.topic_word);
    EXPECT_EQ(s.cell_word_counts, before.cell_word_counts);
  }
  // A tiny but positive Gaussian variance proceeds.
  MultiplicativePcg128 rng = seed_rng_from_u64<MultiplicativePcg128>(2);
  // Its precision of 1e300 is still a finite double, unlike the one from a zero variance, so only
  // the zero case is refused.
  SageSampler s = started(3, SagePrior::Gaussian, rng, 1e-300);
  EXPECT_TRUE(update_sage_kappa(s, 20));
}

// Matching is case-sensitive and does not trim spaces, while aliases such as "ridge" and "sparse"
// map onto the same three priors.
TEST(SageSampler, PriorNamesAreExact) {
  struct Case {
    const char* text;
    std::optional<SagePrior> prior;
  };
  for (const Case& c : {Case{"gaussian", SagePrior::Gaussian}, Case{"normal", SagePrior::Gaussian},
                        Case{"ridge", SagePrior::Gaussian}, Case{"laplace", SagePrior::Laplace},
                        Case{"sparse", SagePrior::Laplace}, Case{"jeffreys", SagePrior::Jeffreys},
                        Case{"Laplace", std::nullopt}, Case{" laplace", std::nullopt}}) {
    const ParsedSagePrior p = parse_sage_prior(c.text);
    EXPECT_EQ(p.prior, c.prior) << c.text;
    // A refused name comes back as an empty prior with a message quoting the text as given,
    // leading space included; nothing is thrown.
    if (!c.prior) {
      EXPECT_EQ(p.message, std::string("prior must be 'laplace', 'gaussian', or 'jeffreys', got '") + c.text + "'");
    }
  }
}

}  // namespace
}  // namespace merova::sage_sampler_test
