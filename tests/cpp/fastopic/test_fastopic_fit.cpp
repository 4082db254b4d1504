// FASTopic training: the initial draws, the loop's endings and reports, zero epochs, and the
// same bits on every team size.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/random/samplers.hpp"
#include "core/random/seed.hpp"
#include "models/fastopic/fastopic_fit.hpp"
#include "support/progress.hpp"

namespace fastopic_fit_test {

using namespace merova;

namespace {
// Fits small synthetic corpora and checks the result, the reports and the stopping of the FASTopic
// training loop. The helpers build documents and embeddings from one seed and run the fit from
// another, so a test can replay the generator and compare results exactly. Progress recorders
// count polls and reports, and some throw to end a fit midway. The last test repeats one fit on
// one and on four threads and expects equal results.
NoProgress quiet;

struct Data {
  std::vector<std::vector<std::uint32_t>> docs;
  Matrix embeddings;
  std::uint64_t vocab = 0;
};

// Documents with random words and embeddings near one of three points.
Data make_data(std::size_t n, std::size_t v, std::size_t e, std::uint64_t seed) {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
  Data d;
  d.vocab = v;
  d.embeddings = Matrix(n, e);
  d.docs.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t group = i % 3;
    for (std::size_t t = 0; t < e; ++t)
      d.embeddings(i, t) = (t % 3 == group ? 1.0 : 0.0) + 0.1 * sample_normal(rng);
    for (int w = 0; w < 12; ++w)
      d.docs[i].push_back(static_cast<std::uint32_t>((group * v / 3 + static_cast<std::size_t>(uniform01(rng) * (v / 3))) % v));
  }
  d.docs[1].clear();  // a document without words
  return d;
}

// Fields not set here keep their defaults, including the convergence tolerance, so a test that
// depends on the number of epochs sets that tolerance itself.
FastopicOptions options(std::uint64_t k, std::uint64_t iters) {
  FastopicOptions o;
  o.num_topics = k;
  o.iters = iters;
  o.sinkhorn_iters = 30;
  o.lr = 0.05;
  return o;
}

// The generator is seeded afresh on each call, so two calls with equal arguments start from the
// same stream and can be compared bit for bit.
FastopicFit fit(const Data& d, const FastopicOptions& o, Progress& progress, std::uint64_t seed = 5) {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
  return fit_fastopic(d.docs, d.embeddings, d.vocab, o, progress, rng);
}

void expect_row_sums_one(const Matrix& m) {
  for (std::size_t r = 0; r < m.rows; ++r) {
    double s = 0.0;
    for (double x : m.row(r)) s += x;
    EXPECT_NEAR(s, 1.0, 1e-9) << r;
  }
}

}  // namespace

TEST(FastopicFit, InitialDrawsAreTruncatedNormalsOnTheUnitSphere) {
  // Two generators with one seed: the first feeds the function, the second replays its draws by
  // hand.
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(77), replay = seed_rng_from_u64<ChaCha8>(77);
  const Matrix m = fastopic_init_embeddings(40, 6, rng);
  std::uint64_t rejected = 0;
  for (std::size_t r = 0; r < m.rows; ++r) {
    double s = 0.0;
    std::vector<double> kept;
    for (std::size_t t = 0; t < m.cols; ++t) {
      double z = sample_normal(replay);  // two outputs per candidate
      // A rejected coordinate is redrawn alone and the rest of the row is kept. The negated
      // comparison also rejects a NaN, which z > 2 would let through.
      while (!(std::fabs(z) <= 2.0)) {
        ++rejected;
        z = sample_normal(replay);
      }
      kept.push_back(z);
      s += z * z;
    }
    // Exact equality needs the squares summed in coordinate order and a division by the root;
    // multiplying by a reciprocal could differ in the last bit.
    for (std::size_t t = 0; t < m.cols; ++t) EXPECT_EQ(m(r, t), kept[t] / std::sqrt(s));
    double norm = 0.0;
    for (double x : m.row(r)) norm += x * x;
    EXPECT_NEAR(norm, 1.0, 1e-14);
  }
  EXPECT_GT(rejected, 0u);  // 240 candidates: about 11 fall outside |z| <= 2
  // Equal next outputs show that both generators consumed the same number of draws, so later draws
  // of a fit stay where they are expected.
  EXPECT_EQ(rng.next_u64(), replay.next_u64());
}

TEST(FastopicFit, ZeroEpochsReadTheInitialPoints) {
  const Data d = make_data(30, 24, 5, 3);
  test_support::ReportRecorder rec;
  const FastopicFit f = fit(d, options(3, 0), rec);
  EXPECT_TRUE(f.loss_history.empty());
  EXPECT_EQ(f.epochs_run, 0u);
  EXPECT_FALSE(f.converged);
  EXPECT_EQ(rec.polls, 0u);
  EXPECT_TRUE(rec.calls.empty());
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(5);
  // Seed 5 is the default of the fit helper. The match shows that the topic embeddings are the
  // first thing a fit draws from its generator.
  EXPECT_EQ(f.topic_embeddings, fastopic_init_embeddings(3, 5, rng));
  EXPECT_EQ(f.topic_word.rows, 3u);
  EXPECT_EQ(f.doc_topic.rows, 30u);
  expect_row_sums_one(f.topic_word);
  // This covers document 1 too: it has no words, yet its row must still sum to 1.
  expect_row_sums_one(f.doc_topic);
}

TEST(FastopicFit, LossFallsAndReportsFollowTheEpochs) {
  const Data d = make_data(30, 24, 5, 3);
  test_support::LlRecorder rec;
  FastopicOptions o = options(3, 15);
  // A zero tolerance keeps the early stop from firing, so all 15 epochs run.
  o.convergence_tol = 0.0;
  const FastopicFit f = fit(d, o, rec);
  ASSERT_EQ(f.loss_history.size(), 15u);
  EXPECT_EQ(f.epochs_run, 15u);
  EXPECT_FALSE(f.converged);
  EXPECT_EQ(rec.polls, 15u);
  ASSERT_EQ(rec.reports.size(), 15u);
  for (std::size_t e = 0; e < 15; ++e) {
    EXPECT_EQ(rec.reports[e].iteration, e + 1);
    EXPECT_EQ(rec.reports[e].total, 15u);
    // The loss is minimised but reports carry a value that rises with quality, hence the sign
    // change.
    EXPECT_EQ(rec.reports[e].ll, -f.loss_history[e]);
  }
  EXPECT_LT(f.loss_history.back(), f.loss_history.front());
  expect_row_sums_one(f.topic_word);
  expect_row_sums_one(f.doc_topic);
  // The same query rows read back the training proportions.
  EXPECT_EQ(fastopic_doc_topic(f, d.embeddings, quiet), f.doc_topic);
}

TEST(FastopicFit, EarlyStopAndStopRequests) {
  const Data d = make_data(30, 24, 5, 3);
  test_support::LlRecorder rec;
  FastopicOptions o = options(3, 50);
  o.convergence_tol = 0.9;  // fires at epoch 2
  const FastopicFit f = fit(d, o, rec);
  EXPECT_TRUE(f.converged);
  EXPECT_EQ(f.epochs_run, 2u);
  // Two epochs give two reports, and the early stop adds a third that repeats epoch 2 with the
  // total cut from 50 to 2.
  ASSERT_EQ(rec.reports.size(), 3u);
  EXPECT_EQ(rec.reports[2].iteration, 2u);
  EXPECT_EQ(rec.reports[2].total, 2u);

  // The recorder ends the fit after its fourth report, the counter below at its third poll; both
  // exceptions must leave the fit uncaught.
  test_support::LlRecorder stopper(4);
  EXPECT_THROW(fit(d, options(3, 10), stopper), test_support::StopRequest);
  EXPECT_EQ(stopper.reports.size(), 4u);
  test_support::PollCounter interrupt(3);
  EXPECT_THROW(fit(d, options(3, 10), interrupt), test_support::StopRequest);
  EXPECT_EQ(interrupt.polls, 3u);
}

TEST(FastopicFit, SameBitsOnEveryTeamSize) {
  // Large enough that every loop goes to a team: n x K and K x V above the team threshold.
  const Data d = make_data(1650, 1650, 4, 9);
  FastopicOptions o = options(40, 2);
  o.sinkhorn_iters = 3;
  // With no tolerance to meet, each solve runs its 3 iterations, which bounds the work on 1650 x
  // 40 = 66000 entries.
  o.sinkhorn_tol = 0.0;
  NoProgress none;
  o.num_threads = 1;
  const FastopicFit one = fit(d, o, none);
  o.num_threads = 4;
  const FastopicFit four = fit(d, o, none);
  EXPECT_TRUE(one == four);
  EXPECT_EQ(fastopic_doc_topic(one, d.embeddings, quiet, 1), fastopic_doc_topic(one, d.embeddings, quiet, 4));
}

}  // namespace fastopic_fit_test
