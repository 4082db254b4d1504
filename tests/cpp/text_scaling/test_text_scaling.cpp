/*
 * Covers the shared input helpers, the Wordfish and Wordshoal estimators and the checks on their
 * saved records. The estimators are tested by recovery: planted_wordfish and planted_shoal draw
 * counts from known positions, and correlation compares the fitted positions with them, by
 * absolute value because the direction of the axis is a convention. Smaller tests fix the
 * numerical pieces by hand-worked numbers, and others fix the iteration, reporting and stopping
 * rules. The record tests damage copies of a real fit and look for the name of the damaged field
 * in the error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "core/modelfile/archive.hpp"
#include "core/random/chacha.hpp"
#include "core/random/samplers.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/text_scaling/scaling_inputs.hpp"
#include "models/text_scaling/scaling_state.hpp"
#include "models/text_scaling/wordfish.hpp"
#include "models/text_scaling/wordshoal.hpp"
#include "support/errors.hpp"
#include "support/progress.hpp"

namespace text_scaling_test {

using namespace merova;
using merova::test_support::LlRecorder;
using merova::test_support::PollCounter;
using merova::test_support::StopRequest;
using merova::test_support::value_error_of;

namespace {

std::uint64_t poisson(double lambda, ChaCha8& rng) {
  if (lambda > 30.0) return static_cast<std::uint64_t>(std::max(0.0, std::round(lambda + std::sqrt(lambda) * sample_normal(rng))));
  const double limit = std::exp(-lambda);
  std::uint64_t k = 0;
  for (double p = uniform01(rng); p > limit; p *= uniform01(rng)) ++k;
  return k;
}

// Pearson correlation. Both vectors must have equal length and some spread; a constant one makes
// the result 0/0.
double correlation(const std::vector<double>& a, const std::vector<double>& b) {
  const double n = static_cast<double>(a.size());
  const double ma = std::accumulate(a.begin(), a.end(), 0.0) / n, mb = std::accumulate(b.begin(), b.end(), 0.0) / n;
  double sab = 0, saa = 0, sbb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    sab += (a[i] - ma) * (b[i] - mb);
    saa += (a[i] - ma) * (a[i] - ma);
    sbb += (b[i] - mb) * (b[i] - mb);
  }
  return sab / std::sqrt(saa * sbb);
}

// Counts drawn from the Wordfish model with planted positions (and, with levels > 1, a
// planted offset for each non-baseline level).
struct Planted {
  WordfishInput input;
  // The true positions the counts were drawn from, for comparison with the estimate.
  std::vector<double> theta;
};
// The draws come in a fixed order from one seed, so inserting or moving one changes the whole data
// set and might upset the correlation thresholds below.
Planted planted_wordfish(std::size_t n, std::size_t v, std::size_t levels = 1, std::uint64_t seed = 5) {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
  Planted p;
  std::vector<double> beta(v), psi(v), alpha(n);
  // The loop header first sizes p.theta by assignment, then iterates over that same vector by
  // reference.
  for (auto& t : p.theta = std::vector<double>(n)) t = sample_normal(rng);
  for (std::size_t j = 0; j < v; ++j) beta[j] = 0.6 * sample_normal(rng), psi[j] = -1.0 + sample_normal(rng);
  for (auto& a : alpha) a = 1.5 + 0.3 * sample_normal(rng);
  // Level 0 stays at zero as the baseline. With one level the loop after this draws nothing, so
  // the data contain no level effects.
  std::vector<std::vector<double>> delta(levels, std::vector<double>(v, 0.0));
  for (std::size_t c = 1; c < levels; ++c)
    for (auto& d : delta[c]) d = 0.5 * sample_normal(rng);
  p.input.rows.resize(n);
  p.input.author_level.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    p.input.author_level[i] = i % levels;
    for (std::size_t j = 0; j < v; ++j) {
      // Log rate = word slope times position, plus author level, word level and the offset of the
      // author's control level.
      const double rate = std::exp(beta[j] * p.theta[i] + alpha[i] + psi[j] + delta[i % levels][j]);
      // Zero counts are left out, so a row lists present words in ascending id order.
      if (const auto y = poisson(rate, rng)) p.input.rows[i].emplace_back(static_cast<std::uint32_t>(j), double(y));
    }
  }
  p.input.num_words = v;
  p.input.num_levels = levels;
  return p;
}

}  // namespace

TEST(TextScalingInputs, LabelsVocabularyAndAnchorsFollowTheirSortOrders) {
  // Labels sort as text, not as numbers, and capitals come before small letters: "10", "2", "9",
  // "B", "a". The repeated "9" maps to the same index 2.
  const LabelIndex l = index_labels({"9", "10", "2", "a", "B", "9"});
  EXPECT_EQ(l.names, (std::vector<std::string>{"10", "2", "9", "B", "a"}));
  EXPECT_EQ(l.index, (std::vector<std::uint64_t>{2, 0, 1, 4, 3, 2}));
  // Counts 5, 5, 7 for b, a, c; d below min_count.
  std::vector<std::vector<std::string>> docs{{"b", "b", "a", "c", "c", "c", "d"}, {"a", "a", "a", "a", "b", "b", "b"},
                                             {"c", "c", "c", "c"}};
  const ScalingVocabulary v = count_vocabulary(docs, 2);
  // Higher counts come first and ties are broken alphabetically, so c has id 0, a id 1 and b id 2.
  EXPECT_EQ(v.words, (std::vector<std::string>{"c", "a", "b"}));
  // Documents 0 and 2 are pooled into row 1: c has 3 + 4 = 7, a 1 and b 2. The dropped word d
  // leaves no entry.
  const CountRows rows = pooled_word_counts(docs, {1, 0, 1}, 2, v);
  EXPECT_EQ(rows[0], (CountRow{{1, 4.0}, {2, 3.0}}));
  EXPECT_EQ(rows[1], (CountRow{{0, 7.0}, {1, 1.0}, {2, 2.0}}));
  const std::vector<std::string> names{"x", "y", "z"};
  // Labels turn into indices and the result is ordered by index, whatever the order given.
  EXPECT_EQ(sorted_anchors({{"z", -1.0}, {"x", 2.0}}, names, new_anchor_author_error),
            (Anchors{{0, 2.0}, {2, -1.0}}));
  // A plain literal converts to a string up to its first zero byte, so the label here is just "q".
  // The next check passes a length of 4 to keep the zero byte, the tab and the quote, and expects
  // them escaped in the message.
  EXPECT_EQ(value_error_of([&] { sorted_anchors({{"q\0\"", 1.0}}, names, new_anchor_speaker_error); }),
            "anchor label \"q\" is not a speaker label");
  EXPECT_EQ(value_error_of([&] {
              sorted_anchors({{std::string("q\0\t\"", 4), 1.0}}, names, new_anchor_author_error);
            }),
            "anchor label \"q\\0\\t\\\"\" is not an author label");
}

TEST(TextScalingInputs, AxisFlipFollowsTheAnchors) {
  struct Case {
    std::vector<double> positions;
    Anchors anchors;
    bool flip;
  };
  // Without anchors the flip is wanted when the first position exceeds the second; a lone position
  // stays. In the anchored cases it is wanted just where the sum of position times anchor is
  // negative: 1 * 1 + 3 * (-1) = -2 flips, while 1 * (-1) + 2 * 0 + 3 * 4 = 11 doesn't. An anchor
  // of 0 gives no direction.
  const Case cases[] = {
      {{0.5, -0.5, 0.0}, {}, true},           {{-0.5, 0.5}, {}, false},
      {{1.0}, {}, false},                     {{0.5, -0.5}, {{1, 0.0}}, false},
      {{0.5, -0.5}, {{1, 2.0}}, true},        {{0.5, -0.5}, {{0, 2.0}}, false},
      {{1, 2, 3}, {{0, 1.0}, {2, 1.0}}, false}, {{1, 2, 3}, {{0, 1.0}, {2, -1.0}}, true},
      {{1, 2, 3}, {{0, -1.0}, {1, 0.0}, {2, 4.0}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(axis_needs_flip(c.positions, c.anchors), c.flip);
}

TEST(Wordfish, NewtonStepSolvesClampsAndGivesUpOnSingularBlocks) {
  // H = [[-2, -1], [-1, -3]], g = (1, 2): H^-1 g = (-0.2, -0.6).
  Step2 s = newton_step_2x2(1.0, 2.0, -2.0, -1.0, -3.0);
  // The determinant is 6 - 1 = 5, so the first component is (-3 * 1 + 1 * 2) / 5 = -0.2 and the
  // second (1 * 1 - 2 * 2) / 5 = -0.6.
  EXPECT_NEAR(s.s0, -0.2, 1e-15);
  EXPECT_NEAR(s.s1, -0.6, 1e-15);
  s = newton_step_2x2(100.0, -100.0, -1.0, 0.0, -1.0);
  // The unclamped step would be (-100, 100); each component is limited to 5 in magnitude.
  EXPECT_EQ(s.s0, -5.0);
  EXPECT_EQ(s.s1, 5.0);
  // A singular block is shifted by 1e-6 on the diagonal: [[-1e-6, 0], [0, -1e-6]] has det 1e-12.
  s = newton_step_2x2(1e-6, 1e-6, 0.0, 0.0, 0.0);
  EXPECT_NEAR(s.s0, -1.0, 1e-9);
  EXPECT_NEAR(s.s1, -1.0, 1e-9);
  // Still singular after the shift: no step.
  s = newton_step_2x2(1.0, 1.0, 1e-6, 0.0, 0.0);
  // The shift turns the first diagonal entry, 1e-6, into 0, so the determinant is still 0. A zero
  // step leaves the parameters where they are, in place of a division by zero.
  EXPECT_EQ(s.s0, 0.0);
  EXPECT_EQ(s.s1, 0.0);
}

TEST(Wordfish, RateMomentsMatchADirectSum) {
  std::vector<double> x(37), base(37);
  for (std::size_t k = 0; k < x.size(); ++k) x[k] = std::sin(double(k)), base[k] = 0.1 * double(k) - 2.0;
  double m0 = 0, m1 = 0, m2 = 0;
  for (std::size_t k = 0; k < x.size(); ++k) {
    // The k-th moment sums x^k * exp(0.7 x + base + 0.3).
    const double e = std::exp(0.7 * x[k] + (base[k] + 0.3));
    m0 += e, m1 += x[k] * e, m2 += x[k] * x[k] * e;
  }
  const RateMoments r = rate_moments(x.data(), base.data(), x.size(), 0.7, 0.3);
  EXPECT_NEAR(r.m0, m0, 1e-12 * m0);
  // x takes both signs, so m1 may nearly cancel and be a poor scale for its own error. m0 bounds
  // it, because |sin| is at most 1, and serves as the scale instead.
  EXPECT_NEAR(r.m1, m1, 1e-12 * std::fabs(m0));
  EXPECT_NEAR(r.m2, m2, 1e-12 * m0);
  // Exact on purpose: the sum-only routine has to add in the same way as the one that also returns
  // the higher moments.
  EXPECT_EQ(rate_sum(x.data(), base.data(), x.size(), 0.7, 0.3), r.m0);
}

TEST(Wordfish, RecoversPlantedPositionsWithTheSameBitsOnAnyTeam) {
  Planted p = planted_wordfish(80, 400);
  p.input.num_threads = 1;
  NoProgress quiet;
  const WordfishFit one = estimate_wordfish(p.input, quiet);
  EXPECT_GE(std::fabs(correlation(one.theta, p.theta)), 0.95);
  // Without anchors the result is turned so that author 0 isn't above author 1.
  EXPECT_LE(one.theta[0], one.theta[1]);
  p.input.num_threads = 4;
  const WordfishFit four = estimate_wordfish(p.input, quiet);
  // Thread count may change the speed but not one bit, including the log-likelihood of each
  // iteration.
  EXPECT_EQ(one.theta, four.theta);
  EXPECT_EQ(one.beta, four.beta);
  EXPECT_EQ(one.ll_trace, four.ll_trace);
  // The log-likelihood routine agrees with the trace.
  EXPECT_NEAR(wordfish_log_likelihood(p.input.rows, one.alpha, one.psi, one.beta, one.theta, one.author_level,
                                      one.delta),
              one.log_likelihood, 1e-9 * std::fabs(one.log_likelihood));
}

TEST(Wordfish, ControlLevelsKeepTheBaselineAndOrientationFollowsAnchors) {
  Planted p = planted_wordfish(60, 200, 3);
  NoProgress quiet;
  const WordfishFit f = estimate_wordfish(p.input, quiet);
  ASSERT_EQ(f.delta.size(), 3u);
  // The baseline level must be exactly zero; otherwise a constant could be moved between psi and
  // delta without changing the rates.
  for (double d : f.delta[0]) EXPECT_EQ(d, 0.0);
  double moved = 0;
  for (double d : f.delta[2]) moved += std::fabs(d);
  EXPECT_GT(moved, 1.0);
  EXPECT_GE(std::fabs(correlation(f.theta, p.theta)), 0.9);
  // Anchor author 0 on the side opposite to where the default orientation put it.
  p.input.anchors = {{0, f.theta[0] > 0 ? -1.0 : 1.0}};
  const WordfishFit g = estimate_wordfish(p.input, quiet);
  // Negating theta and beta together leaves their product, and so the likelihood, unchanged. Exact
  // negation with an identical psi shows that the anchor merely turns the finished fit and doesn't
  // alter its path.
  for (std::size_t i = 0; i < f.theta.size(); ++i) EXPECT_EQ(g.theta[i], -f.theta[i]);
  for (std::size_t j = 0; j < f.beta.size(); ++j) EXPECT_EQ(g.beta[j], -f.beta[j]);
  EXPECT_EQ(g.psi, f.psi);
}

TEST(Wordfish, IterationCountsReportsAndStops) {
  Planted p = planted_wordfish(20, 50);
  // iters 0: the standardised start values only.
  p.input.iters = 0;
  LlRecorder none;
  WordfishFit f = estimate_wordfish(p.input, none);
  EXPECT_TRUE(f.ll_trace.empty());
  EXPECT_EQ(f.iters_run, 0u);
  // With no iteration there is no log-likelihood to report, and minus infinity stands for that.
  EXPECT_EQ(f.log_likelihood, -std::numeric_limits<double>::infinity());
  EXPECT_FALSE(f.converged);
  double mean = std::accumulate(f.theta.begin(), f.theta.end(), 0.0) / 20.0, sq = 0;
  for (double t : f.theta) sq += (t - mean) * (t - mean);
  // The start values have mean 0 and a population standard deviation (divisor 20) of 1.
  EXPECT_NEAR(mean, 0.0, 1e-12);
  EXPECT_NEAR(std::sqrt(sq / 20.0), 1.0, 1e-12);
  EXPECT_TRUE(none.reports.empty());
  // Tolerance 0 never converges: exactly `iters` iterations, each reported (k, iters, LL_k).
  p.input.iters = 7;
  p.input.convergence_tol = 0.0;
  LlRecorder all;
  f = estimate_wordfish(p.input, all);
  EXPECT_EQ(f.iters_run, 7u);
  EXPECT_FALSE(f.converged);
  ASSERT_EQ(all.reports.size(), 7u);
  EXPECT_EQ(all.polls, 7);
  for (std::size_t k = 0; k < 7; ++k) {
    EXPECT_EQ(all.reports[k].iteration, k + 1);
    EXPECT_EQ(all.reports[k].total, 7u);
    // Reports carry the numbers stored in the trace, counted from 1.
    EXPECT_EQ(all.reports[k].ll, f.ll_trace[k]);
  }
  // A huge tolerance converges at iteration 2 (never at 1), reporting (2, 2, LL_2) last.
  p.input.iters = 50;
  p.input.convergence_tol = 1e300;
  LlRecorder conv;
  f = estimate_wordfish(p.input, conv);
  EXPECT_TRUE(f.converged);
  EXPECT_EQ(f.iters_run, 2u);
  ASSERT_EQ(conv.reports.size(), 2u);
  EXPECT_EQ(conv.reports[0].total, 50u);
  EXPECT_EQ(conv.reports[1].iteration, 2u);
  // On convergence the total is lowered to the iteration reached, so a display ends at 2 of 2 and
  // not at 2 of 50.
  EXPECT_EQ(conv.reports[1].total, 2u);
  // A stop request propagates; the huge cap reserves nothing up front.
  p.input.iters = std::uint64_t{1} << 62;
  // Sizing the trace for 2^62 entries would fail before the first poll; getting as far as the
  // third shows that storage isn't tied to the cap.
  p.input.convergence_tol = 0.0;
  PollCounter stop(3);
  EXPECT_THROW(estimate_wordfish(p.input, stop), StopRequest);
  EXPECT_EQ(stop.polls, 3u);
}

TEST(Wordfish, FlatPriorsAgreeWhetherZeroOrInfinite) {
  Planted p = planted_wordfish(15, 40);
  p.input.iters = 5;
  NoProgress quiet;
  // A standard deviation of 0 means no prior here. Taken literally as 1 / sd^2 it would be
  // infinite, whereas an infinite one gives 0 by itself, so 0 has to be treated separately for the
  // two to agree bit for bit.
  p.input.beta_prior_sd = 0.0;
  p.input.theta_prior_sd = 0.0;
  const WordfishFit zero = estimate_wordfish(p.input, quiet);
  p.input.beta_prior_sd = std::numeric_limits<double>::infinity();
  p.input.theta_prior_sd = std::numeric_limits<double>::infinity();
  const WordfishFit inf = estimate_wordfish(p.input, quiet);
  EXPECT_EQ(zero.theta, inf.theta);
  EXPECT_EQ(zero.ll_trace, inf.ll_trace);
}

namespace {

// Two-stage data: speakers with planted positions speak in every domain of their block;
// each domain maps positions to its own axis with a loading of either sign.
struct PlantedShoal {
  // Parallel arrays: entry k of docs, doc_speaker and doc_domain describe the same document.
  WordshoalInput input;
  // One true position per speaker, shared by the domains that speaker appears in.
  std::vector<double> theta;
};
PlantedShoal planted_shoal(std::size_t speakers, std::size_t domains, std::size_t words, bool split = false) {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(11);
  PlantedShoal p;
  p.theta.resize(speakers);
  for (auto& t : p.theta) t = sample_normal(rng);
  for (std::size_t j = 0; j < domains; ++j) {
    // Size 0.7 to 1.0, with a negative sign in odd domains. The domains thus disagree on
    // direction, and the second stage has to work out the signs.
    const double loading = (j % 2 ? -1.0 : 1.0) * (0.7 + 0.3 * uniform01(rng));
    std::vector<double> beta(words), psi(words);
    for (std::size_t w = 0; w < words; ++w) beta[w] = 0.8 * sample_normal(rng), psi[w] = -0.5 + 0.7 * sample_normal(rng);
    for (std::size_t i = 0; i < speakers; ++i) {
      // Keeps a speaker just in the domains of the matching half. With 6 speakers and 4 domains,
      // speakers 0 to 2 get domains 0 and 1, and speakers 3 to 5 get 2 and 3, so the halves have
      // no link.
      if (split && (i < speakers / 2) != (j < domains / 2)) continue;
      // The position used in this domain is the loaded true one plus noise, so a single domain
      // can't reveal theta exactly.
      const double x = loading * p.theta[i] + 0.3 * sample_normal(rng);
      CountRow row;
      for (std::size_t w = 0; w < words; ++w)
        if (const auto y = poisson(std::exp(beta[w] * x + psi[w] + 1.0), rng))
          row.emplace_back(static_cast<std::uint32_t>(w), double(y));
      p.input.docs.push_back(std::move(row));
      p.input.doc_speaker.push_back(i);
      p.input.doc_domain.push_back(j);
    }
  }
  p.input.num_words = words;
  p.input.num_speakers = speakers;
  p.input.num_domains = domains;
  return p;
}

}  // namespace

TEST(Wordshoal, RecoversPlantedPositionsAcrossDomains) {
  PlantedShoal p = planted_shoal(40, 6, 120);
  PollCounter polls;
  const WordshoalFit f = estimate_wordshoal(p.input, polls);
  EXPECT_GE(std::fabs(correlation(f.theta, p.theta)), 0.9);
  // The history starts with the value before the first iteration, hence one entry more than
  // iterations.
  EXPECT_EQ(f.fit_history.size(), f.iters_run + 1);
  EXPECT_EQ(f.log_likelihood, f.fit_history.back());
  EXPECT_EQ(f.num_components, 1u);
  EXPECT_LE(f.theta[0], f.theta[1]);
  EXPECT_GT(polls.polls, f.iters_run);  // stage 1 polls too
  for (std::size_t j = 0; j < 6; ++j) EXPECT_EQ(f.domain_word_ids[j].size(), f.domain_word_betas[j].size());
  // The objective of the stored values (before the orientation, which leaves it) is the last entry.
  EXPECT_NEAR(wordshoal_log_posterior(f.alpha, f.beta, f.theta, f.tau, f.doc_stage1_positions, p.input.doc_speaker,
                                      p.input.doc_domain, 1.0, 0.5, 0.5, 1.0),
              f.log_likelihood, 1e-9 * std::fabs(f.log_likelihood));
}

TEST(Wordshoal, NoIterationsDisconnectedGroupsAndUnscaledDomains) {
  PlantedShoal p = planted_shoal(6, 4, 30, true);
  p.input.iters = 0;
  p.input.theta_prior_sd = 2.0;
  NoProgress quiet;
  WordshoalFit f = estimate_wordshoal(p.input, quiet);
  EXPECT_EQ(f.fit_history.size(), 1u);
  EXPECT_FALSE(f.converged);
  // The untouched start spreads speakers evenly over one prior standard deviation either side of
  // zero: -2, -1.2, -0.4, 0.4, 1.2, 2.
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(f.theta[i], -2.0 + 4.0 * double(i) / 5.0);
  // Before any update the uncertainty is that of the prior.
  for (double se : f.position_se) EXPECT_EQ(se, 2.0);
  EXPECT_EQ(f.num_components, 2u);
  // Speakers are linked through shared domains, and components are numbered from the lowest
  // speaker up.
  EXPECT_EQ(f.author_components, (std::vector<std::int64_t>{0, 0, 0, 1, 1, 1}));
  // A domain whose documents use a single word is not scaled and joins nobody.
  p.input.docs.push_back({{0, 3.0}});
  p.input.docs.push_back({{0, 1.0}});
  // Speakers 0 and 5 belong to different halves, so domain 4 would join the two components if it
  // counted. All three document arrays must grow together.
  p.input.doc_speaker.insert(p.input.doc_speaker.end(), {0, 5});
  p.input.doc_domain.insert(p.input.doc_domain.end(), {4, 4});
  p.input.num_domains = 5;
  p.input.iters = 20;
  f = estimate_wordshoal(p.input, quiet);
  EXPECT_TRUE(f.domain_word_ids[4].empty());
  // The unscaled domain's documents get a neutral position of 0.
  EXPECT_EQ(f.doc_stage1_positions.back(), 0.0);
  EXPECT_EQ(f.num_components, 2u);
}

TEST(Wordshoal, LogPosteriorTerms) {
  // One domain, one speaker, one document: every term by hand.
  const double a = 2.0, x = 0.3, al = 0.1, be = -0.4, th = 0.5, tau = 1.5;
  // Half the logarithm of 2 pi, the constant of the normal density.
  const double c = 0.9189385332046727;
  auto ln_n = [&](double u, double sd) { return -(u / sd) * (u / sd) / 2 - std::log(sd) - c; };
  // tau is a precision, so the standard deviation of the residual is tau^-0.5, about 0.816.
  const double h = std::pow(tau, -0.5);
  // The sum of three normal priors (alpha sd 0.5, beta 0.7, theta 1.2), a gamma density for tau
  // with shape and rate both a, and the normal residual of x around al + be * th. The call passes
  // the prior widths in the order theta, beta, alpha; the three differ so that a mix-up would
  // show.
  const double expected = ln_n(al, 0.5) + ln_n(be, 0.7) + ln_n(th, 1.2) +
                          (a * std::log(a) - std::lgamma(a) + (a - 1) * std::log(tau) - a * tau) +
                          (-((x - (al + be * th)) / h) * ((x - (al + be * th)) / h) / 2 - std::log(h) - c);
  EXPECT_NEAR(wordshoal_log_posterior({al}, {be}, {th}, {tau}, {x}, {0}, {0}, 1.2, 0.7, 0.5, a), expected, 1e-9);
  // A precision of zero has no density, so minus infinity is expected and not NaN from the
  // logarithm.
  EXPECT_EQ(wordshoal_log_posterior({al}, {be}, {th}, {0.0}, {x}, {0}, {0}, 1.2, 0.7, 0.5, a),
            -std::numeric_limits<double>::infinity());
}

TEST(TextScalingRecords, ValidationRefusesInconsistentFits) {
  Planted p = planted_wordfish(10, 20, 2);
  p.input.iters = 3;
  NoProgress quiet;
  const WordfishFit f = estimate_wordfish(p.input, quiet);
  // Sizes follow the planted input: 10 authors, 20 words and 2 levels. The names may repeat, since
  // it is their number that is compared.
  std::vector<std::string> authors(10, "a"), words(20, "w"), controls{"x", "y"};
  const WordfishState good{f, WordfishSettings{}, true, authors, words, controls, true, {}};
  validate_record(good);
  // A record that passes the check also survives encoding and decoding with identical positions.
  EXPECT_EQ(decode_body<WordfishState>(encode_body(good)).theta, good.theta);
  struct Case {
    void (*damage)(WordfishState&);
    const char* detail;
  };
  // Entries alter one thing in an otherwise valid record. Author level 2 is the first out of range
  // with two controls, and a third control name no longer matches the two rows of delta.
  const Case cases[] = {
      {[](WordfishState& s) { s.settings.beta_prior_sd = -1; }, "settings: beta_prior_sd must be >= 0"},
      {[](WordfishState& s) { s.settings.convergence_tol = std::numeric_limits<double>::infinity(); },
       "settings: convergence_tol"},
      {[](WordfishState& s) { s.author_names.pop_back(); }, "author_names"},
      {[](WordfishState& s) { s.num_words = 3; }, "num_words"},
      {[](WordfishState& s) { s.beta.pop_back(); }, "beta"},
      {[](WordfishState& s) { s.delta[1].pop_back(); }, "delta row"},
      {[](WordfishState& s) { s.control_names.push_back("z"); }, "delta"},
      {[](WordfishState& s) { s.author_level[3] = 2; }, "author level 2"},
      {[](WordfishState& s) { s.iters_run = 4; }, "ll_trace"},
  };
  for (const Case& c : cases) {
    WordfishState bad = good;
    c.damage(bad);
    const std::string message = value_error_of([&] { validate_record(bad); });
    // The detail is searched for inside the message, so it needs to name the field and not repeat
    // the full wording.
    EXPECT_NE(message.find(c.detail), std::string::npos) << message;
  }
  // Without the flag nothing of the fit is examined; absent fields get data-sized defaults.
  WordfishState loose = good;
  // With the flag off, the emptied author names don't matter and no fit is handed back.
  loose.fitted = false;
  loose.author_names.clear();
  validate_record(loose);
  EXPECT_FALSE(wordfish_fit_of(std::move(loose)).with_fit);
  WordfishState sparse = good;
  // Clearing a held mark makes a field count as absent from the file. num_words stays marked with
  // 2^30, which contradicts the 20 words stored and must be refused.
  sparse.held.set(sparse.num_authors, false), sparse.num_words = 1u << 30;
  sparse.held.set(sparse.alpha, false), sparse.held.set(sparse.delta, false);
  sparse.held.set(sparse.author_level, false), sparse.control_names.clear();
  EXPECT_THROW(validate_record(sparse), DecodeError);
  // Once the false count is absent too, the size comes from the stored data: alpha is filled with
  // 10 zeros for the authors, and delta with one baseline row of 20 zeros.
  sparse.held.set(sparse.num_words, false);
  const auto rebuilt = wordfish_fit_of(std::move(sparse));
  ASSERT_TRUE(rebuilt.with_fit);
  EXPECT_EQ(rebuilt.alpha, std::vector<double>(10, 0.0));
  EXPECT_EQ(rebuilt.delta, std::vector<std::vector<double>>(1, std::vector<double>(20, 0.0)));
}

TEST(TextScalingRecords, WordshoalValidation) {
  PlantedShoal p = planted_shoal(4, 2, 20);
  NoProgress quiet;
  const WordshoalFit f = estimate_wordshoal(p.input, quiet);
  std::vector<std::string> speakers(4, "s"), domains(2, "d"), words(20, "w");
  const WordshoalState good{f, WordshoalSettings{}, true, speakers, domains, words, true, {}};
  validate_record(good);
  struct Case {
    void (*damage)(WordshoalState&);
    const char* detail;
  };
  // Word id 20 is the first beyond the 20 words. With iters_run at the 64-bit maximum, iters_run +
  // 1 wraps to 0, so the history length can't be checked by a plain sum. In the last case the
  // count is absent and is taken from the one remaining domain name, so the mismatch surfaces at
  // alpha instead of num_domains.
  const Case cases[] = {
      {[](WordshoalState& s) { s.settings.theta_prior_sd = 0; },
       "settings: theta_prior_sd must be a finite positive number"},
      {[](WordshoalState& s) { s.tau.pop_back(); }, "tau"},
      {[](WordshoalState& s) { s.beta.push_back(1); }, "beta"},
      {[](WordshoalState& s) { s.domain_word_ids[1][0] = 20; }, "domain word id 20"},
      {[](WordshoalState& s) { s.domain_word_betas[0].pop_back(); }, "word betas"},
      {[](WordshoalState& s) { s.num_components = 0; }, "author component"},
      {[](WordshoalState& s) { s.author_components[0] = -1; }, "negative"},
      {[](WordshoalState& s) { s.iters_run = std::numeric_limits<std::uint64_t>::max(); }, "fit_history"},
      {[](WordshoalState& s) { s.domain_names.pop_back(); }, "num_domains is 2"},
      {[](WordshoalState& s) { s.held.set(s.num_domains, false), s.domain_names.pop_back(); }, "alpha"},
  };
  for (const Case& c : cases) {
    // Starts from the valid record again, so one case can't hide the next.
    WordshoalState bad = good;
    c.damage(bad);
    const std::string message = value_error_of([&] { validate_record(bad); });
    EXPECT_NE(message.find(c.detail), std::string::npos) << message;
  }
}

}  // namespace text_scaling_test
