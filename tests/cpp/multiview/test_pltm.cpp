/*
 * Tests the polylingual topic model from language selection to fold-in. Small fits on two parallel
 * vocabularies feed most checks, and the fit's result, with its re-estimated prior, is what
 * pltm_transform reads to infer mixtures for tuples. The prior update is also tested alone,
 * against digamma differences worked out here. Many comparisons are exact on purpose, because
 * equal seeds and equal order of arithmetic must give identical doubles.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "gibbs/topic_model_fixtures.hpp"
#include "models/multiview/pltm.hpp"
#include "support/errors.hpp"
#include "support/progress.hpp"

namespace multiview_pltm_test {

using namespace merova;
using merova::testing::planted_corpus;
using merova::test_support::PollCounter;
using merova::test_support::StopRequest;
using merova::test_support::value_error_of;

namespace {

// Digamma as the re-estimation step spells it: recurrence to x >= 6, then the series.
double psi(double x) {
  // Uses psi(x) = psi(x + 1) - 1/x, so the reciprocal is subtracted before x grows. From 0.75 it
  // takes six steps, ending at 6.75, where the short series below is accurate.
  double acc = 0;
  while (x < 6) acc -= 1 / x, x += 1;
  const double f = 1 / x;
  return acc + std::log(x) - 0.5 / x - f * f * (1.0 / 12 - f * f * (1.0 / 120 - f * f / 252));
}

// Two languages over the same tuples: language 1 renames language 0's words.
std::vector<Corpus> two_languages(std::size_t docs = 10) {
  // Tuple d is a.docs[d] together with b.docs[d], so both corpora keep the same number of
  // documents. Halving language 1's documents gives the languages unequal token counts, which a
  // mix-up between them would show.
  Corpus a = planted_corpus(3, 4, docs, 12, 3);
  Corpus b = a;
  for (auto& w : b.vocabulary) w = "x" + w;
  for (auto& doc : b.docs) doc.resize(doc.size() / 2);
  return {a, b};
}

// With burn-in and interval both 5, the prior is first re-estimated after sweep 10, since sweep 5
// is not past the burn-in.
PltmSettings settings(std::uint64_t k, std::uint64_t seed = 13) {
  PltmSettings s;
  s.num_topics = k;
  s.alpha = 0.1;
  s.optimize_burn_in = 5;
  s.optimize_interval = 5;
  s.seed = seed;
  return s;
}

PltmFit fit(const std::vector<Corpus>& c, const PltmSettings& s, std::uint64_t iters) {
  NoProgress none;
  return fit_pltm(c, s, {iters}, none);
}

// A matrix without rows passes, so its size needs a check of its own.
void expect_rows_sum_to_one(const Matrix& m) {
  for (std::size_t r = 0; r < m.rows; ++r) {
    double s = 0;
    for (double x : m.row(r)) s += x;
    EXPECT_NEAR(s, 1.0, 1e-12) << "row " << r;
  }
}

}  // namespace

TEST(PltmLanguage, Selection) {
  const std::vector<std::string> en_de{"en", "de"}, named_zero{"en", "0"};
  struct Case {
    const std::vector<std::string>* names;
    std::optional<std::string> lang;
    std::size_t want;
  };
  // A name wins over an index: with names "en" and "0", "0" selects position 1, while "+0" matches
  // no name and is read as index 0.
  const Case ok[] = {{&en_de, std::nullopt, 0}, {&en_de, "de", 1},  {&en_de, "1", 1},      {&en_de, "+1", 1},
                     {&en_de, "0", 0},          {&en_de, "00", 0},  {&named_zero, "0", 1}, {&named_zero, "+0", 0}};
  for (const Case& c : ok) EXPECT_EQ(select_language(*c.names, c.lang), c.want) << c.lang.value_or("None");
  // The range in the message excludes its end, so "2" is rejected. 18446744073709551617 is 2^64 +
  // 1, which would wrap to the valid index 1 if overflow went unnoticed.
  for (const char* bad : {"2", "-1", " 1", "1 ", "EN", "", "+", "++1", "18446744073709551617", "1e0"})
    EXPECT_EQ(value_error_of([&] { select_language(en_de, std::string(bad)); }),
              "lang must be one of [\"en\", \"de\"] or an index in 0..2; got \"" + std::string(bad) + "\"")
        << bad;
  // Quotes, backslashes and newlines are escaped both in the listed names and in the rejected
  // value.
  EXPECT_EQ(value_error_of([] { select_language({"a\"b", "c\\d"}, std::string("x\ny")); }),
            "lang must be one of [\"a\\\"b\", \"c\\\\d\"] or an index in 0..2; got \"x\\ny\"");
}

TEST(PltmAlphaStep, OneStepByHand) {
  // Three tuples, two topics: counts (2, 0), (1, 1), (0, 3).
  std::vector<double> alpha{0.5, 0.25};
  double alpha_sum = 0.75;
  // Counts lie tuple by tuple, with one entry per topic.
  pltm_alpha_step(alpha, alpha_sum, {2, 0, 1, 1, 0, 3}, 3);
  // The tuple lengths are 2, 2 and 3, so the first difference counts twice. It uses the old sum
  // 0.75, not the updated one.
  const double den = (psi(2 + 0.75) - psi(0.75)) * 2 + (psi(3 + 0.75) - psi(0.75));
  // Zero counts add psi(a) - psi(a) = 0 and are left out: topic 0 has counts 2, 1, 0 and topic 1
  // has 0, 1, 3.
  const double num0 = (psi(1 + 0.5) - psi(0.5)) + (psi(2 + 0.5) - psi(0.5));
  const double num1 = (psi(1 + 0.25) - psi(0.25)) + (psi(3 + 0.25) - psi(0.25));
  EXPECT_DOUBLE_EQ(alpha[0], 0.5 * num0 / den);
  EXPECT_DOUBLE_EQ(alpha[1], 0.25 * num1 / den);
  EXPECT_EQ(alpha_sum, alpha[0] + alpha[1]);
}

TEST(PltmAlphaStep, EmptyTuplesLeaveThePriorAndTinyValuesAreFloored) {
  std::vector<double> alpha{0.5, 0.25};
  double alpha_sum = 0.75;
  // With every tuple empty, numerator and denominator are both zero, so the step must return the
  // prior untouched instead of dividing.
  pltm_alpha_step(alpha, alpha_sum, {0, 0, 0, 0}, 2);
  EXPECT_EQ(alpha, (std::vector<double>{0.5, 0.25}));
  EXPECT_EQ(alpha_sum, 0.75);
  // A topic no tuple uses shrinks to the floor.
  pltm_alpha_step(alpha, alpha_sum, {5, 0, 7, 0}, 2);
  EXPECT_EQ(alpha[1], 1e-10);
  // Topic 0 holds all tokens, and psi(x + n) - psi(x) falls as x grows. Its numerator at 0.5
  // therefore exceeds the denominator at 0.75, and the prior rises.
  EXPECT_GT(alpha[0], 0.5);
}

TEST(PltmFit, EstimatesAreDistributionsOverOneCountState) {
  const auto c = two_languages();
  const PltmFit r = fit(c, settings(3), 30);
  ASSERT_EQ(r.topic_word.size(), 2u);
  EXPECT_EQ(r.vocab_sizes, (std::vector<std::uint64_t>{12, 12}));
  EXPECT_EQ(r.betas, (std::vector<double>{0.01, 0.01}));
  for (const Matrix& phi : r.topic_word) {
    EXPECT_EQ(phi.rows, 3u);
    EXPECT_EQ(phi.cols, 12u);
    expect_rows_sum_to_one(phi);
  }
  expect_rows_sum_to_one(r.doc_topic);
  double sum = 0;
  for (double a : r.learned_alpha) sum += a;
  EXPECT_EQ(r.alpha_sum, sum);
  // Tuple counts come back whole from theta and add up to the tuple's tokens in all languages.
  for (std::size_t d = 0; d < c[0].docs.size(); ++d) {
    const double n = static_cast<double>(c[0].docs[d].size() + c[1].docs[d].size());
    double total = 0;
    for (std::size_t t = 0; t < 3; ++t) {
      // Inverts theta = (count + alpha) / (n + alpha_sum). For example, count 6 of 18 tokens with
      // three priors of 0.1 gives 6.1 / 18.3, and 6.1 - 0.1 is 6 again. Whole numbers come back
      // only if theta was computed with the returned prior.
      const double count = r.doc_topic(d, t) * (n + r.alpha_sum) - r.learned_alpha[t];
      EXPECT_NEAR(count, std::round(count), 1e-9);
      total += std::round(count);
    }
    EXPECT_EQ(total, n);
  }
}

TEST(PltmFit, PriorStaysWhenReestimationIsOff) {
  const auto c = two_languages();
  // Each variant blocks the step differently over 20 sweeps: the switch, a zero interval, a
  // burn-in that sweep 20 does not exceed, and an interval longer than the run.
  PltmSettings off = settings(3), no_interval = settings(3), late = settings(3), sparse = settings(3);
  off.optimize_alpha = false;
  no_interval.optimize_interval = 0;
  late.optimize_burn_in = 20;
  sparse.optimize_interval = 21;
  for (const PltmSettings& s : {off, no_interval, late, sparse}) {
    const PltmFit r = fit(c, s, 20);
    EXPECT_EQ(r.learned_alpha, std::vector<double>(3, 0.1));
    EXPECT_EQ(r.alpha_sum, 0.1 * 3);
  }
  // The control: the unmodified settings do move the prior, so the equalities above are not
  // trivial.
  EXPECT_NE(fit(c, settings(3), 20).learned_alpha, std::vector<double>(3, 0.1));
  // The step after the last sweep: 20 lies past a burn-in of 19 and is a multiple of 5.
  PltmSettings last = settings(3);
  last.optimize_burn_in = 19;
  EXPECT_NE(fit(c, last, 20).learned_alpha, std::vector<double>(3, 0.1));
  PltmSettings unset = settings(3);
  unset.alpha.reset();
  unset.optimize_alpha = false;
  EXPECT_EQ(fit(c, unset, 0).learned_alpha, std::vector<double>(3, 0.01));
}

TEST(PltmFit, EmptyTupleGetsThePrior) {
  auto c = two_languages(4);
  c[0].docs[2].clear();
  c[1].docs[2].clear();
  const PltmFit r = fit(c, settings(3), 15);
  // Zero counts reduce the estimate to alpha / alpha_sum. The prior compared is the learned one,
  // as steps after sweeps 10 and 15 have changed it.
  for (std::size_t t = 0; t < 3; ++t) EXPECT_EQ(r.doc_topic(2, t), r.learned_alpha[t] / r.alpha_sum);
}

TEST(PltmFit, DeterministicPerSeedAndPollsEverySweep) {
  const auto c = two_languages();
  const PltmFit a = fit(c, settings(3, 4), 12), b = fit(c, settings(3, 4), 12), d = fit(c, settings(3, 5), 12);
  EXPECT_EQ(a.topic_word, b.topic_word);
  EXPECT_EQ(a.doc_topic, b.doc_topic);
  EXPECT_EQ(a.learned_alpha, b.learned_alpha);
  EXPECT_NE(a.doc_topic, d.doc_topic);
  PollCounter polls;
  fit_pltm(c, settings(3), {9}, polls);
  EXPECT_EQ(polls.polls, 9u);
  // Reports only when asked: (sweep, iters) after every sweep, no metrics.
  test_support::ReportRecorder silent, reports;
  fit_pltm(c, settings(3), {9}, silent);
  EXPECT_TRUE(silent.calls.empty());
  fit_pltm(c, settings(3), {9, true}, reports);
  ASSERT_EQ(reports.calls.size(), 9u);
  for (std::uint64_t s = 1; s <= 9; ++s) EXPECT_EQ(reports.calls[s - 1], std::make_pair(s, std::uint64_t{9}));
  EXPECT_EQ(reports.metrics, 0u);
  EXPECT_EQ(reports.polls, 9u);
  // An exception raised while polling must leave the fit instead of being swallowed.
  PollCounter stop(2);
  EXPECT_THROW(fit_pltm(c, settings(3), {50}, stop), StopRequest);
}

TEST(PltmTransform, FoldIn) {
  const auto c = two_languages();
  const PltmFit r = fit(c, settings(3), 30);
  // Indexed by language, then tuple: tuple 0 has both languages, tuple 1 has no tokens and tuple 2
  // has only language 0.
  std::vector<std::vector<std::vector<std::uint32_t>>> docs{{c[0].docs[0], {}, c[0].docs[1]},
                                                            {c[1].docs[0], {}, {}}};
  NoProgress none;
  const Matrix theta = pltm_transform(docs, r, 7, 50, none);
  ASSERT_EQ(theta.rows, 3u);
  ASSERT_EQ(theta.cols, 3u);
  expect_rows_sum_to_one(theta);
  for (std::size_t t = 0; t < 3; ++t) EXPECT_EQ(theta(1, t), r.learned_alpha[t] / r.alpha_sum);
  EXPECT_EQ(theta, pltm_transform(docs, r, 7, 50, none));
  const Matrix start = pltm_transform(docs, r, 7, 0, none);  // the random start alone
  expect_rows_sum_to_one(start);
  EXPECT_NE(start, pltm_transform(docs, r, 8, 0, none));
  // Without tuples the result is 0 by 0; the topic count is not kept as the column count.
  const Matrix none_left = pltm_transform({{}, {}}, r, 7, 50, none);
  EXPECT_EQ(none_left.rows, 0u);
  EXPECT_EQ(none_left.cols, 0u);
  // A tuple's inference does not depend on the tuples after it.
  const Matrix first = pltm_transform({{docs[0][0]}, {docs[1][0]}}, r, 7, 50, none);
  for (std::size_t t = 0; t < 3; ++t) EXPECT_EQ(first(0, t), theta(0, t));
}

TEST(PltmTransform, PollsBetweenTuplesOfLongRuns) {
  const auto c = two_languages();
  const PltmFit r = fit(c, settings(3), 5);
  std::vector<std::vector<std::vector<std::uint32_t>>> docs{{c[0].docs[0]}, {c[1].docs[0]}};
  PollCounter stop(1);
  // Even a single tuple must be interruptible: 2^20 is 1,048,576 iterations, so the call has to
  // poll during this run.
  EXPECT_THROW(pltm_transform(docs, r, 1, 1u << 20, stop), StopRequest);
}

}  // namespace multiview_pltm_test
