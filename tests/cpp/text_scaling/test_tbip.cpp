/*
 * Tests the text-based ideal point fit from its parts up to its saved record: the step-size
 * schedule, the Adam slot, the chunk gradients, whole fits and validate_record. toy supplies
 * random documents and run fits them with a freshly seeded generator, so two calls with equal
 * arguments can be compared with exact equality by expect_same_fit. Gradients are checked against
 * finite differences of the log-likelihood that the same chunk routine returns. The record test
 * changes copies of one valid state and expects a specific message for each change.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "core/modelfile/archive.hpp"
#include "core/random/samplers.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/text_scaling/tbip.hpp"
#include "models/text_scaling/tbip_state.hpp"
#include "support/errors.hpp"
#include "support/progress.hpp"

namespace text_scaling_tbip_test {

using namespace merova;
using merova::test_support::LlRecorder;
using merova::test_support::StopRequest;

namespace {

using Docs = std::vector<std::vector<std::uint32_t>>;

// Documents of random words from a small vocabulary, with one author per two documents.
struct Toy {
  Docs docs;
  std::vector<std::uint64_t> author;
  std::uint64_t num_authors = 0, num_words = 0;
};
// Author i / 2 with (d + 1) / 2 authors also covers an odd d: five documents give authors 0, 0, 1,
// 1, 2 and a count of 3.
Toy toy(std::size_t d = 12, std::size_t v = 9, std::size_t length = 15, std::uint64_t seed = 3) {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
  Toy t;
  t.num_words = v;
  t.num_authors = (d + 1) / 2;
  for (std::size_t i = 0; i < d; ++i) {
    std::vector<std::uint32_t> doc;
    const std::size_t n = i == 3 ? 0 : length;  // one empty document
    // Odd documents draw from the whole vocabulary, even ones from the first v / 2 + 1 words. With
    // v = 9 that is ids 0 to 4, so the documents differ systematically in their words.
    for (std::size_t j = 0; j < n; ++j)
      doc.push_back(static_cast<std::uint32_t>(uniform_below(rng, i % 2 ? v : v / 2 + 1)));
    t.docs.push_back(doc);
    t.author.push_back(i / 2);
  }
  return t;
}

// The generator is created per call and never carried over, which is what makes two runs with the
// same arguments start from the same stream.
TbipFit run(const Toy& t, TbipOptions o, std::uint64_t k = 3, std::uint64_t seed = 13) {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
  NoProgress none;
  return fit_tbip(t.docs, t.author, t.num_authors, k, t.num_words, o, none, rng);
}

// Exact equality on purpose: a change in the order of summation shows up here. A NaN in either fit
// fails as well, because NaN is unequal to itself.
void expect_same_fit(const TbipFit& a, const TbipFit& b) {
  EXPECT_EQ(a.params.mu_theta, b.params.mu_theta);
  EXPECT_EQ(a.params.rho_theta, b.params.rho_theta);
  EXPECT_EQ(a.params.mu_beta, b.params.mu_beta);
  EXPECT_EQ(a.params.rho_beta, b.params.rho_beta);
  EXPECT_EQ(a.params.mu_eta, b.params.mu_eta);
  EXPECT_EQ(a.params.rho_eta, b.params.rho_eta);
  EXPECT_EQ(a.params.mu_x, b.params.mu_x);
  EXPECT_EQ(a.params.rho_x, b.params.rho_x);
  EXPECT_EQ(a.elbo_trace, b.elbo_trace);
}

// The chunk log-likelihood of slots with the given samples.
double chunk_log_lik(const TbipStepView& view) {
  double ll = 0.0;
  // Rounds up so that a partly filled last chunk is counted: 3 slots in chunks of 2 give (3 + 2 -
  // 1) / 2 = 2.
  const std::size_t chunks = (view.batch + view.chunk_size - 1) / view.chunk_size;
  for (std::size_t c = 0; c < chunks; ++c) ll += tbip_chunk_gradients(c, view).log_lik;
  return ll;
}

}  // namespace

TEST(TbipSchedule, RateMultiplierHalvesAtHalfAndQuartersAtFourFifths) {
  EXPECT_EQ(tbip_rate_multiplier(0, 1), 0.25);  // floor(1/2) = floor(4/5) = 0
  // With 10 steps the drops fall at step 5 (10 / 2) and step 8 (4 * 10 / 5).
  const double want[10] = {1, 1, 1, 1, 1, 0.5, 0.5, 0.5, 0.25, 0.25};
  for (std::uint64_t s = 0; s < 10; ++s) EXPECT_EQ(tbip_rate_multiplier(s, 10), want[s]) << s;
  const std::uint64_t big = UINT64_MAX;  // 4 * iters / 5 must not wrap (big is a multiple of 5)
  EXPECT_EQ(tbip_rate_multiplier(big / 2, big), 0.5);
  EXPECT_EQ(tbip_rate_multiplier(big / 5 * 4 - 1, big), 0.5);
  EXPECT_EQ(tbip_rate_multiplier(big / 5 * 4, big), 0.25);
  EXPECT_EQ(tbip_rate_multiplier(7, 9), 0.25);  // floor(36 / 5) = 7
  EXPECT_EQ(tbip_rate_multiplier(6, 9), 0.5);
}

TEST(TbipAdam, DenseAndRowStepsFollowTheUpdateRule) {
  TbipAdamSlot slot = TbipAdamSlot::make(6, 0.1);
  std::vector<double> p = {0, 0, 0, 0, 0, 0}, g = {1, -2, 0.5, 3, 0, -1};
  slot.step_dense(p, g);
  EXPECT_EQ(slot.step, 1u);
  for (std::size_t i = 0; i < 6; ++i) {
    // These literals are 1 - 0.9 and 1 - 0.999 as doubles round them; writing 0.1 and 0.001 would
    // give slightly different expected values.
    const double m = 0.09999999999999998 * g[i], v = 0.0010000000000000009 * g[i] * g[i];
    // On the first step the bias corrections cancel the decay factors, leaving about 0.1 *
    // sign(g): g = 1 moves the value by +0.1 and g = -2 by -0.1. The step follows the gradient
    // upwards, and g = 0 gives 0.
    EXPECT_DOUBLE_EQ(p[i], 0.1 * (m / (1 - 0.9)) / (std::sqrt(v / (1 - 0.999)) + 1e-8)) << i;
  }
  // Rows of width 2: row 1 listed twice is updated once, row 2 is left alone, and the step
  // count advances by one for the call.
  TbipAdamSlot rows = TbipAdamSlot::make(6, 0.1);
  std::vector<double> q(6, 0.0);
  const std::vector<std::uint64_t> list = {1, 0, 1};
  rows.step_rows(q, g, list, 2);
  EXPECT_EQ(rows.step, 1u);
  // Rows 0 and 1 must match the dense step exactly. Had the repeated row 1 been applied twice,
  // q[2] and q[3] would differ.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(q[i], p[i]) << i;
  EXPECT_EQ(q[4], 0.0);
  EXPECT_EQ(q[5], 0.0);
  // g[5] is -1, so a moment of zero proves that the unlisted row's averages weren't touched
  // either.
  EXPECT_EQ(rows.m[5], 0.0);
  // The second call corrects by the slot's count (t = 2) even for a row seen first now.
  std::vector<double> r = q;
  rows.step_rows(r, g, std::vector<std::uint64_t>{2}, 2);
  EXPECT_EQ(rows.step, 2u);
  const double m = 0.09999999999999998 * g[5], v = 0.0010000000000000009 * g[5] * g[5];
  // The averages of row 2 are one update old but are corrected for two steps: 0.1 / 0.19 over
  // sqrt(0.001 / 0.001999) makes a move of about -0.074 instead of -0.1.
  EXPECT_DOUBLE_EQ(r[5], 0.1 * (m / (1 - 0.81)) / (std::sqrt(v / (1 - 0.999 * 0.999)) + 1e-8));
}

TEST(TbipChunks, GradientsMatchTheLogLikelihoodsDerivatives) {
  // Two topics over four words, three slots (two of the same document) in two chunks.
  const Docs docs = {{0, 0, 1, 3}, {2, 2, 2, 1}, {}};
  const std::vector<std::uint64_t> doc_author = {0, 1, 1};
  // Slots 0 and 2 share document 0 but have separate theta rows, so theta has 3 * 2 values and
  // gradients for it belong to slots, not documents.
  const std::vector<std::uint64_t> slot_doc = {0, 1, 0};
  std::vector<double> theta = {0.5, 1.5, 2.0, 0.3, 0.8, 0.9};
  std::vector<double> beta = {0.2, 0.7, 1.1, 0.4, 0.9, 0.3, 0.6, 0.05};
  // The product is 12 * 0.9 = 10.8 for author 0 and 12 * -0.7 = -8.4 for author 1, both beyond 8
  // in magnitude.
  std::vector<double> eta = {0.3, -0.8, 0.1, 12.0, -0.4, 0.6, -1.2, 0.2};  // eta[3] * x is past the clamp
  std::vector<double> x = {0.9, -0.7};
  TbipStepView view{slot_doc, doc_author, &docs, theta, beta, eta, x, 2, 4, 2, 3, 2};
  TbipChunkGrads c0 = tbip_chunk_gradients(0, view), c1 = tbip_chunk_gradients(1, view);
  EXPECT_EQ(c0.first_slot, 0u);
  EXPECT_EQ(c1.first_slot, 2u);
  // Chunk 0 covers two slots and chunk 1 the remaining one, with two topics each.
  ASSERT_EQ(c0.grad_theta.size(), 4u);
  ASSERT_EQ(c1.grad_theta.size(), 2u);
  const double h = 1e-6;
  // Central difference, (f(v + h) - f(v - h)) / 2h. It edits the vector in place and evaluates the
  // existing view again, so the view has to refer to these vectors, not to copies. The old value
  // is put back before returning, or later derivatives would be taken at a shifted point.
  auto derivative = [&](std::vector<double>& values, std::size_t i) {
    const double keep = values[i];
    values[i] = keep + h;
    const double up = chunk_log_lik(view);
    values[i] = keep - h;
    const double down = chunk_log_lik(view);
    values[i] = keep;
    return (up - down) / (2 * h);
  };
  for (std::size_t i = 0; i < 8; ++i) {
    // beta, eta and x are shared by the slots, so their gradient is the sum over chunks. theta
    // isn't: its gradients are laid end to end in slot order further down.
    EXPECT_NEAR(c0.grad_beta[i] + c1.grad_beta[i], derivative(beta, i), 1e-5) << i;
    EXPECT_NEAR(c0.grad_eta[i] + c1.grad_eta[i], derivative(eta, i), 1e-5) << i;
  }
  EXPECT_EQ(c0.grad_eta[3] + c1.grad_eta[3], 0.0);  // past the clamp: no gradient
  // The clamped pair's multiplier stays at exp(8) as x moves, so it adds nothing to grad_x.
  for (std::size_t u = 0; u < 2; ++u) EXPECT_NEAR(c0.grad_x[u] + c1.grad_x[u], derivative(x, u), 1e-5) << u;
  const std::vector<double> g_theta = {c0.grad_theta[0], c0.grad_theta[1], c0.grad_theta[2], c0.grad_theta[3],
                                       c1.grad_theta[0], c1.grad_theta[1]};
  for (std::size_t j = 0; j < 6; ++j) EXPECT_NEAR(g_theta[j], derivative(theta, j), 1e-5) << j;
}

TEST(TbipFit, InitialisationWithoutSteps) {
  const Toy t = toy();
  TbipOptions o;
  // With no steps the fit returns its starting values, which makes them testable directly.
  o.iters = 0;
  const TbipFit f = run(t, o);
  EXPECT_EQ(f.iters_run, 0u);
  EXPECT_TRUE(f.elbo_trace.empty());
  EXPECT_EQ(f.params.num_docs, 12u);
  EXPECT_EQ(f.doc_author, t.author);
  for (double m : f.params.mu_theta) EXPECT_EQ(m, -2.0);
  for (double r : f.params.rho_x) EXPECT_EQ(r, -2.0);
  // mu_beta = ln(f_v / N + 1e-4), every topic alike; then K*V then A normals.
  std::vector<double> freq(t.num_words, 0.0);
  double n = 0;
  for (const auto& d : t.docs)
    for (auto w : d) freq[w] += 1, n += 1;
  for (std::size_t k = 0; k < 3; ++k)
    for (std::size_t v = 0; v < t.num_words; ++v)
      EXPECT_EQ(f.params.mu_beta[k * t.num_words + v], std::log(freq[v] / n + 1e-4));
  // Replays the stream from run's default seed. The match shows that nothing is drawn ahead of
  // mu_eta, and these two loops must stay in this order because they share the generator.
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(13);
  for (double m : f.params.mu_eta) EXPECT_EQ(m, 0.01 * sample_normal(rng));
  for (double m : f.params.mu_x) EXPECT_EQ(m, 0.1 * sample_normal(rng));
}

TEST(TbipFit, ResultsDoNotDependOnTheTeam) {
  const Toy t = toy(40, 30, 25);
  for (std::uint64_t batch : {1u, 17u, 500u}) {  // one chunk; 16 with 7 empty; 16 of the 40 documents
    TbipOptions o;
    // Six steps pass both drops of the schedule, at step 3 and at step 4, so those are covered by
    // the comparison too.
    o.iters = 6;
    o.batch_size = batch;
    o.num_threads = 1;
    o.min_team_work = 0;  // a team even for this small problem
    const TbipFit one = run(t, o);
    // The single-thread fit is the reference; sums over chunks must be combined in an order
    // independent of which thread finishes first for these to be bit-equal.
    for (std::int64_t threads : {3, 8}) {
      o.num_threads = threads;
      expect_same_fit(one, run(t, o));
    }
    for (double e : one.elbo_trace) EXPECT_TRUE(std::isfinite(e)) << batch;
  }
}

TEST(TbipFit, ReportsEveryStepAndStopsWhenAsked) {
  const Toy t = toy();
  TbipOptions o;
  o.iters = 5;
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(13);
  LlRecorder all;
  const TbipFit f = fit_tbip(t.docs, t.author, t.num_authors, 3, t.num_words, o, all, rng);
  ASSERT_EQ(all.reports.size(), 5u);
  EXPECT_EQ(all.polls, 5);
  for (std::size_t s = 0; s < 5; ++s) {
    EXPECT_EQ(all.reports[s].iteration, s + 1);
    EXPECT_EQ(all.reports[s].total, 5u);
    // The reported value is the very number stored in the trace, not a recomputation.
    EXPECT_EQ(all.reports[s].ll, f.elbo_trace[s]);
  }
  ChaCha8 again = seed_rng_from_u64<ChaCha8>(13);
  // The first fit advanced rng, hence the fresh generator. Two reports on a stop at 2 show that a
  // step is reported before the request takes effect.
  LlRecorder stop(2);
  EXPECT_THROW(fit_tbip(t.docs, t.author, t.num_authors, 3, t.num_words, o, stop, again), StopRequest);
  EXPECT_EQ(stop.reports.size(), 2u);
}

TEST(TbipFit, ARunIsAFunctionOfItsInputsAndSeed) {
  const Toy t = toy();
  TbipOptions o;
  o.iters = 6;
  o.batch_size = 4;
  const TbipFit a = run(t, o), b = run(t, o);
  expect_same_fit(a, b);
  EXPECT_NE(a.params.mu_x, run(t, o, 3, 14).params.mu_x);
  // A learning rate scales the first step: after one step every parameter has moved by about
  // a quarter of the rate (Adam's first step is r * g / (|g| + 1e-8)).
  o.iters = 1;
  // With one step the schedule multiplier is 0.25, so mu_eta moves by about 0.1 here and 0.05 at
  // rate 0.2. Both runs share seed, start and gradient signs, which leaves a difference of 0.05
  // per entry.
  o.learning_rate = 0.4;
  const TbipFit big = run(t, o);
  o.learning_rate = 0.2;
  const TbipFit small = run(t, o);
  for (std::size_t i = 0; i < big.params.mu_eta.size(); ++i)
    EXPECT_NEAR(std::fabs(big.params.mu_eta[i] - small.params.mu_eta[i]), 0.05, 1e-6) << i;
}

TEST(TbipRecord, FileRoundTripAndChecks) {
  const Toy t = toy();
  TbipOptions o;
  o.iters = 3;
  const TbipFit f = run(t, o, 2);
  TbipSettings settings;
  settings.num_topics = 2;
  Corpus corpus;
  // Sizes have to agree with toy's defaults: 9 words, 12 documents and 6 authors. Changing those
  // defaults breaks the valid state before a fault is introduced.
  corpus.vocabulary = {"a", "b", "c", "d", "e", "f", "g", "h", "i"};
  corpus.docs = t.docs;
  corpus.doc_names.assign(12, "n");
  corpus.doc_labels.assign(12, "");
  corpus.doc_freqs.assign(9, 0);
  corpus.word_counts.assign(9, 0);
  std::vector<std::string> authors(6, "x");
  TbipState state{f, settings, true, {"t0", "t1"}, authors, corpus.vocabulary, corpus, true};
  EXPECT_NO_THROW(validate_record(state));
  // tbip_fit_of takes an rvalue, so a copy is handed over and state stays whole for the fault
  // cases.
  TbipState copy = state;
  const auto back = tbip_fit_of(std::move(copy));
  ASSERT_TRUE(back.with_fit);
  expect_same_fit(back, f);
  EXPECT_EQ(back.iters_run, 3u);
  // Each fault names what breaks.
  auto refuses = [&](auto change, const char* detail) {
    TbipState bad = state;
    change(bad);
    EXPECT_EQ(test_support::value_error_of([&] { validate_record(bad); }),
              std::string("not a valid merova model file: ") + detail);
  };
  refuses([](TbipState& s) { s.settings.learning_rate = 0; }, "settings: learning_rate must be > 0");
  refuses([](TbipState& s) { s.settings.num_topics = 1; }, "settings: num_topics must be >= 2");
  // Two topics by nine words make 18 entries; further down, 12 documents by two topics make 24.
  refuses([](TbipState& s) { s.params.rho_beta.pop_back(); }, "rho_beta has 17 entries, expected 18");
  refuses([](TbipState& s) { s.params.mu_theta.clear(); }, "mu_theta has 0 entries, expected 24");
  refuses([](TbipState& s) { s.doc_author[4] = 6; }, "doc_author entry 6 is out of range (must be below 6)");
  refuses([](TbipState& s) { s.author_names.pop_back(); }, "author_names has 5 entries, expected 6");
  refuses([](TbipState& s) { s.iters_run = 4; }, "elbo_trace has 3 entries for 4 steps");
  refuses([](TbipState& s) { s.corpus.reset(); }, "a fitted record has no training corpus");
  // The word-by-topic arrays no longer fit this count either, so the message shows that the
  // vocabulary is compared before them.
  refuses([](TbipState& s) { s.num_words = 1ull << 62; },
          "vocabulary has 9 entries, expected 4611686018427387904");
  // Unfitted, or fitted without ideal points: only the settings and the topic names count.
  TbipState unfitted;
  unfitted.settings = settings;
  EXPECT_NO_THROW(validate_record(unfitted));
  // Clearing the mark on mu_x makes the record count as one without ideal points; the emptied
  // mu_theta, refused above, then passes.
  state.held.set(state.params.mu_x, false);
  state.params.mu_theta.clear();
  EXPECT_NO_THROW(validate_record(state));
  EXPECT_FALSE(tbip_fit_of(std::move(state)).with_fit);
}

}  // namespace text_scaling_tbip_test
