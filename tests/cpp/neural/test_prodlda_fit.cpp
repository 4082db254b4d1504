/*
 * Trains small topic networks on seeded random corpora and compares the outcome, bit for bit in
 * many places, with a re-statement of the training loop built from the same parts. Settings,
 * corpora and document embeddings are also tested for the exact refusal message and for which
 * fault is named when two are present. A helper fills the options, parses the prior and returns
 * the trained network with a record of its progress calls. The exact comparisons rest on one rule:
 * generators seeded alike must be drawn from in the same order, so an extra draw shifts whatever
 * follows it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "core/base/checks.hpp"
#include "core/numeric/softmax.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/neural/adam.hpp"
#include "models/neural/backward.hpp"
#include "models/neural/batch_norm.hpp"
#include "models/neural/draws.hpp"
#include "models/neural/inference.hpp"
#include "models/neural/network.hpp"
#include "models/neural/prodlda_fit.hpp"
#include "support/errors.hpp"
#include "support/progress.hpp"

namespace neural_prodlda_fit_test {

using namespace merova;

namespace {
// Passed to the inference calls, whose progress no test looks at.
NoProgress quiet;
}  // namespace
using merova::test_support::PollCounter;
using merova::test_support::StopRequest;
using merova::test_support::value_error_of;

namespace {

// Records every report (iteration, total, ll) and counts the polls.
class Recorder final : public Progress {
 public:
  struct Report {
    std::uint64_t iteration, total;
    double ll;
  };
  // Keeps the first metric only and reads it without a check, so a report with an empty metric
  // list must not reach this recorder.
  void report(std::uint64_t i, std::uint64_t t, std::initializer_list<Metric> m) override {
    reports.push_back({i, t, m.begin()->value()});
  }
  void poll() override { ++polls; }
  std::vector<Report> reports;
  std::uint64_t polls = 0;
};

// Builds v distinct words w0, w1 and so on; corpus fields other than the vocabulary and documents
// keep their defaults. Token ids are not checked against v, so the caller has to keep them below
// it.
Corpus corpus_of(std::vector<std::vector<std::uint32_t>> docs, std::size_t v) {
  Corpus c;
  for (std::size_t w = 0; w < v; ++w) c.vocabulary.push_back("w" + std::to_string(w));
  c.docs = std::move(docs);
  return c;
}

// Each document takes 12 tokens from one seeded stream, so equal arguments give equal corpora.
// With the same v and seed, a smaller d yields the first documents of a larger corpus.
Corpus random_corpus(std::size_t d, std::size_t v, std::uint64_t seed = 5) {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
  std::vector<std::vector<std::uint32_t>> docs(d);
  for (auto& doc : docs)
    for (int t = 0; t < 12; ++t) doc.push_back(static_cast<std::uint32_t>(uniform_below(rng, v)));
  return corpus_of(std::move(docs), v);
}

// Fields not set here, such as alpha, dropout, the prior and the seed, keep their defaults, so
// changing a default changes what these tests train.
ProdldaSettings small_settings(std::uint64_t k = 3, std::uint64_t h = 5, std::uint64_t batch = 4) {
  ProdldaSettings s;
  s.num_topics = k;
  s.hidden_size = h;
  s.batch_size = batch;
  s.lr = 0.01;
  return s;
}

// Doubling and subtracting 1 centres the draws on zero: 0.25 becomes -0.5 and 0.75 becomes 0.5.
Matrix embeddings(std::size_t d, std::size_t e, std::uint64_t seed = 9) {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
  Matrix m(d, e);
  for (double& x : m.data) x = uniform01(rng) * 2.0 - 1.0;
  return m;
}

struct FitRun {
  TrainedNetwork model;
  Recorder progress;
};

// Calls the driver without checked_prodlda_settings, so values those checks refuse, such as batch
// size 0, reach the training code. The tolerance comes from tol and not from s.convergence_tol. A
// matrix passed as extra needs one row per document; without it, a matrix of zero width stands for
// no embeddings.
FitRun fit_run(const Corpus& c, const ProdldaSettings& s, std::uint64_t epochs, double tol = 0.0,
        EncoderKind kind = EncoderKind::Bow, const Matrix* extra = nullptr, int threads = 0) {
  FitRun r;
  NeuralFitOptions o;
  o.epochs = epochs;
  o.convergence_tol = tol;
  o.num_threads = threads;
  const Matrix none(c.docs.size(), 0);
  ProdldaSettings parsed = s;
  // checked_prodlda_settings would normally fill this parsed form; as it is skipped here, the
  // prior and contrastive fields have to be parsed by hand.
  parsed.loss = parse_neural_options(s.prior, s.contrastive, s.contrastive_weight, s.contrastive_temp);
  r.model = fit_prodlda_network(c, extra ? *extra : none, kind, parsed, o, r.progress);
  return r;
}

// The order matters: SameBitsForEveryTeamSizeAndSeed pairs entry i with entry i of its list of
// priors.
const EncoderKind kKinds[] = {EncoderKind::Bow, EncoderKind::BowAdaptedEmbedding, EncoderKind::EmbeddingOnly};

}  // namespace

// The two expected messages of a case differ only where two faults are planted at once. With alpha
// 0 and tolerance -1, checking the tolerance first names the tolerance, while checking it after
// alpha names alpha. Cases with a single fault give the same message under both orders.
TEST(ProdldaSettingsCheck, FirstFailureInEachClassOrder) {
  struct Case {
    void (*change)(ProdldaSettings&);
    const char* first;       // ProdLDA's order
    const char* after_alpha;  // CombinedTM and ZeroShotTM
  };
  const Case cases[] = {
      {[](ProdldaSettings& s) { s.num_topics = 1; }, "need at least 2 topics", "need at least 2 topics"},
      {[](ProdldaSettings& s) { s.alpha = 0.0; }, "alpha must be > 0", "alpha must be > 0"},
      {[](ProdldaSettings& s) { s.alpha = std::nan(""); }, "alpha must be > 0", "alpha must be > 0"},
      {[](ProdldaSettings& s) { s.convergence_tol = -1.0; }, "convergence_tol must be finite and >= 0 (got -1)",
       "convergence_tol must be finite and >= 0 (got -1)"},
      {[](ProdldaSettings& s) { s.alpha = 0.0, s.convergence_tol = -1.0; },
       "convergence_tol must be finite and >= 0 (got -1)", "alpha must be > 0"},
      {[](ProdldaSettings& s) { s.num_topics = 1, s.convergence_tol = INFINITY; },
       "convergence_tol must be finite and >= 0 (got inf)", "need at least 2 topics"},
      {[](ProdldaSettings& s) { s.dropout = 1.0; }, "dropout must be in [0, 1)", "dropout must be in [0, 1)"},
      {[](ProdldaSettings& s) { s.dropout = std::nan(""); }, "dropout must be in [0, 1)", "dropout must be in [0, 1)"},
      {[](ProdldaSettings& s) { s.lr = 0.0; }, "lr must be finite and > 0 (got 0)", "lr must be finite and > 0 (got 0)"},
      {[](ProdldaSettings& s) { s.hidden_size = 0; }, "hidden_size must be >= 1", "hidden_size must be >= 1"},
      {[](ProdldaSettings& s) { s.batch_size = 0; }, "batch_size must be >= 1", "batch_size must be >= 1"},
      {[](ProdldaSettings& s) { s.prior = "Dirichlet"; },
       "prior must be \"laplace\", \"dirichlet\", or \"stick_breaking\", got \"Dirichlet\"",
       "prior must be \"laplace\", \"dirichlet\", or \"stick_breaking\", got \"Dirichlet\""},
      {[](ProdldaSettings& s) { s.contrastive = true, s.contrastive_temp = 0.0; },
       "contrastive_temp must be > 0 and finite", "contrastive_temp must be > 0 and finite"},
  };
  for (const Case& c : cases) {
    // Fresh settings for each case, so that the fault of one case cannot hide the fault of the
    // next.
    ProdldaSettings s = small_settings();
    c.change(s);
    EXPECT_EQ(value_error_of([&] { checked_prodlda_settings(s, ToleranceCheck::First); }), c.first);
    EXPECT_EQ(value_error_of([&] { checked_prodlda_settings(s, ToleranceCheck::AfterAlpha); }), c.after_alpha);
    // Load runs the same checks on stored settings and names the file's fault.
    const std::string file = "not a valid merova model file: ";
    EXPECT_EQ(value_error_of([&] { loaded_prodlda_settings(s, ToleranceCheck::First); }), file + c.first);
    EXPECT_EQ(value_error_of([&] { loaded_prodlda_settings(s, ToleranceCheck::AfterAlpha); }), file + c.after_alpha);
  }
  ProdldaSettings ok = small_settings();
  // Values on the edge of what is accepted: -0.0 compares equal to 0 and so passes the >= 0 test,
  // and 0 is the closed end of the dropout range. The contrastive weight and temperature would be
  // refused or odd in use, but they are not checked while contrastive is off.
  ok.convergence_tol = -0.0, ok.dropout = 0.0, ok.contrastive_weight = -1.0, ok.contrastive_temp = 0.0;
  EXPECT_NO_THROW(checked_prodlda_settings(ok, ToleranceCheck::First));
  // The checked settings keep the parse of the prior and the contrastive options.
  ok.prior = "stick_breaking";
  ok.contrastive = true, ok.contrastive_weight = 0.25, ok.contrastive_temp = 2.0;
  const LossOptions loss = checked_prodlda_settings(ok, ToleranceCheck::AfterAlpha).loss;
  EXPECT_EQ(loss.prior, PriorKind::StickBreaking);
  EXPECT_TRUE(loss.contrastive);
  EXPECT_EQ(loss.contrastive_weight, 0.25);
  EXPECT_EQ(loss.contrastive_temp, 2.0);
  // Settings read from a file must parse to the same loss options as settings given by a caller.
  EXPECT_EQ(loaded_prodlda_settings(ok, ToleranceCheck::First).loss, loss);
}

TEST(ProdldaDriverChecks, CorpusAndEmbeddings) {
  EXPECT_EQ(value_error_of([] { check_prodlda_corpus(corpus_of({}, 5), 2); }), "corpus contains no documents");
  // The limit is inclusive: 2 words for 3 topics are refused, while 3 words for 3 topics pass
  // below.
  EXPECT_EQ(value_error_of([] { check_prodlda_corpus(corpus_of({{0}}, 2), 3); }),
            "vocabulary must have at least num_topics words");
  EXPECT_NO_THROW(check_prodlda_corpus(corpus_of({{0}}, 3), 3));

  // The hint is expected only when the wrong row count equals the vocabulary size. Five rows
  // against 4 documents bring it with 5 words and leave it out with 6.
  const std::string hint =
      " (this equals the vocabulary size -- did you pass WORD embeddings? CombinedTM and ZeroShotTM take "
      "document/sentence embeddings, one row per document, not the word embeddings ETM/EmbeddingLDA use)";
  EXPECT_EQ(hint.size(), 195u);
  // Each check below is handed its own copy, so this matrix stays intact for the comparison with
  // the accepted result at the end.
  const MatrixRead five{Matrix(5, 2, 0.5)};
  EXPECT_EQ(value_error_of([&] { check_doc_embeddings(MatrixRead(five), 4, 5); }),
            "doc_embeddings has 5 rows but corpus has 4 documents" + hint);
  EXPECT_EQ(value_error_of([&] { check_doc_embeddings(MatrixRead(five), 4, 6); }),
            "doc_embeddings has 5 rows but corpus has 4 documents");
  MatrixRead bad = five;
  // The message gives zero-based positions, so this entry is reported as row 3, col 0.
  bad.matrix(3, 0) = std::nan("");
  EXPECT_EQ(value_error_of([&] { check_doc_embeddings(MatrixRead(bad), 5, 9); }),
            "doc_embeddings contains non-finite values (NaN or inf) at row 3, col 0");
  // Ragged rows (their count and the first width, no values): a non-finite entry among them is
  // refused first, as on the rows themselves.
  MatrixRead ragged{Matrix(), true};
  ragged.matrix.rows = 5;
  ragged.matrix.cols = 2;
  EXPECT_EQ(value_error_of([&] { check_doc_embeddings(MatrixRead(ragged), 5, 9); }),
            "doc_embeddings rows must all have the same length");
  ragged.non_finite = std::pair<std::size_t, std::size_t>{2, 1};
  EXPECT_EQ(value_error_of([&] { check_doc_embeddings(MatrixRead(ragged), 5, 9); }),
            "doc_embeddings contains non-finite values (NaN or inf) at row 2, col 1");
  const Matrix m = check_doc_embeddings(MatrixRead(five), 5, 9);
  EXPECT_EQ(m.rows, 5u);
  EXPECT_EQ(m.cols, 2u);
  EXPECT_EQ(m.data, five.matrix.data);
  // Zero columns are accepted as long as the row count matches the documents.
  EXPECT_EQ(check_doc_embeddings(MatrixRead{Matrix(3, 0)}, 3, 9).cols, 0u);
}

// The training loop re-stated from the kit's pieces: the build draws first, then per epoch the
// shuffle of the persisting order and each batch's noise and masks, the running updates, the
// mean gradient and one Adam step; the bound is minus the mean batch loss.
namespace {

// What the re-stated loop produces: one bound per epoch, then the weights and the running
// statistics after the last step.
struct Reference {
  std::vector<double> bounds;
  Weights weights;
  BatchNorm mean_norm, logvar_norm;
};

// Takes its random numbers in the driver's order: weights first, then a shuffle per epoch, then
// noise and masks per batch. Moving one of these draws changes the numbers behind it and breaks
// the bit-for-bit comparison.
Reference reference_fit(const Corpus& c, const Matrix& x, EncoderKind kind, const ProdldaSettings& s,
                        std::size_t epochs) {
  const std::size_t d = c.docs.size(), k = s.num_topics, h = s.hidden_size;
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(s.seed);
  Reference r;
  r.weights = build_weights(c.vocabulary.size(), x.cols, h, k, kind, rng);
  r.mean_norm = init_batch_norm(k);
  r.logvar_norm = init_batch_norm(k);
  AdamState adam = init_adam_state(r.weights, s.lr, 0.99);
  // Created once and shuffled again each epoch from where the last one left it. Resetting it to 0,
  // 1, 2 at each epoch would give other batches from the second epoch on.
  std::vector<std::size_t> order(d);
  std::iota(order.begin(), order.end(), 0);
  const TrainingBags bags = build_training_bags(c.docs);
  const std::vector<double> alpha(k, s.alpha);
  const LaplacePrior lp = laplace_prior(alpha);
  // The contrastive term is fixed to off here, so this reference only matches settings that leave
  // it off.
  const LossOptions options = parse_neural_options(s.prior, false, 0.5, 0.5);
  // Batches hold at least two documents, so sizes 0 and 1 both become 2.
  const std::size_t b = std::max<std::uint64_t>(s.batch_size, 2);
  for (std::size_t e = 0; e < epochs; ++e) {
    shuffle_in_place(order, rng);
    double sum = 0;
    std::size_t count = 0;
    // The condition drops a lone document at the end, since a batch of one has no spread for batch
    // norm to measure. With 7 documents and batches of 2, batches start at 0, 2 and 4; at 6 the
    // test 7 < 7 fails, and the document in that place sits out the epoch.
    for (std::size_t start = 0; start + 1 < d; start += b) {
      // The last batch may be short: 7 documents in batches of 4 give sizes 4 and 3. The divisions
      // by n below use this real size and not b.
      const std::size_t n = std::min(b, d - start);
      Minibatch batch;
      gather_minibatch(bags, std::span<const std::size_t>(order.data() + start, n), x.cols ? &x : nullptr, k, h,
                       batch);
      draw_noise_and_masks(rng, keep_probability(s.dropout), batch);
      ForwardCache cache;
      forward_batch(r.weights, lp.means, lp.variances, alpha, options, batch, nullptr, cache);
      // The forward pass takes its weights and batch but not these running averages, so they do
      // not influence the training steps; they are kept for the comparison with the fitted model.
      update_running(r.mean_norm, cache.mean_stats);
      update_running(r.logvar_norm, cache.logvar_stats);
      WeightGrads g = zero_grads_like(r.weights);
      BackwardWorkspace ws;
      backward_batch(r.weights, lp.means, lp.variances, alpha, options, batch, cache, g, {}, ws);
      scale_grads(g, 1.0 / static_cast<double>(n));
      adam_step(adam, r.weights, g);
      // Each batch adds its own mean, so a short batch counts as much as a full one. Batch means
      // of 10 and 20 give a bound of -15 whatever the batch sizes are.
      sum += cache.loss / static_cast<double>(n);
      ++count;
    }
    // The floor of 1 avoids 0/0 when no batch ran. The sum is then 0, and negating it makes the
    // bound -0.0.
    r.bounds.push_back(-sum / static_cast<double>(std::max<std::size_t>(count, 1)));
  }
  return r;
}

}  // namespace

TEST(ProdldaDriver, EpochsFollowTheKitStepInDrawOrder) {
  const Matrix extra = embeddings(7, 3);
  // Both sizes are odd and the batch size is 2, so each epoch leaves one document over and the
  // rule for lone documents is exercised.
  for (std::size_t d : {3u, 7u}) {
    const Corpus c = random_corpus(d, 11);
    for (EncoderKind kind : kKinds) {
      ProdldaSettings s = small_settings(3, 5, 2);
      s.prior = kind == EncoderKind::EmbeddingOnly ? "dirichlet" : "stick_breaking";
      Matrix x = kind == EncoderKind::Bow ? Matrix(d, 0) : Matrix(d, 3);
      // Copies as many leading values of extra as x holds; for Bow the matrix has zero width and
      // nothing is copied.
      for (std::size_t i = 0; i < x.size(); ++i) x.data[i] = extra.data[i];
      const FitRun r = fit_run(c, s, 3, 0.0, kind, &x);
      const Reference ref = reference_fit(c, x, kind, s, 3);
      EXPECT_EQ(r.model.bound_history, ref.bounds);
      EXPECT_EQ(r.model.bound, ref.bounds.back());
      EXPECT_EQ(r.model.weights, ref.weights);
      EXPECT_EQ(r.model.mean_norm, ref.mean_norm);
      EXPECT_EQ(*r.model.logvar_norm, ref.logvar_norm);
      // The stored proportions must equal a new inference pass over the finished network, not
      // values gathered during training.
      EXPECT_EQ(r.model.doc_topic, infer_doc_topic(r.model, c.docs, x, quiet));
      EXPECT_EQ(r.model.epochs_run, 3u);
      EXPECT_FALSE(r.model.converged);
    }
  }
}

// With zero epochs the fit still builds the network and infers the proportions, but it neither
// polls nor reports. The bound is NaN because no epoch produced one.
TEST(ProdldaDriver, NoEpochsKeepsTheInitialNetwork) {
  const Corpus c = random_corpus(5, 8);
  const ProdldaSettings s = small_settings();
  const FitRun r = fit_run(c, s, 0);
  EXPECT_TRUE(std::isnan(r.model.bound));
  EXPECT_TRUE(r.model.bound_history.empty());
  EXPECT_EQ(r.model.epochs_run, 0u);
  EXPECT_FALSE(r.model.converged);
  EXPECT_EQ(r.progress.polls, 0u);
  EXPECT_TRUE(r.progress.reports.empty());
  // A new generator with the same seed reproduces the weights, because building them is the first
  // thing that draws from it.
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(s.seed);
  EXPECT_EQ(r.model.weights, build_weights(8, 0, s.hidden_size, 3, EncoderKind::Bow, rng));
  EXPECT_EQ(r.model.mean_norm, init_batch_norm(3));
  ASSERT_TRUE(r.model.logvar_norm);
  EXPECT_EQ(r.model.doc_topic, infer_doc_topic_bow(r.model, c.docs, quiet));
  EXPECT_EQ(r.model.doc_topic.rows, 5u);
}

// One document: every batch is skipped, each epoch records -0.0, and a positive tolerance
// stops at epoch 2 (reporting once more with total 2); tolerance 0 runs every epoch.
TEST(ProdldaDriver, SingleDocumentAndEarlyStop) {
  const Corpus c = random_corpus(1, 4);
  const ProdldaSettings s = small_settings(2);
  const FitRun stopped = fit_run(c, s, 10, 1e-3);
  EXPECT_TRUE(stopped.model.converged);
  EXPECT_EQ(stopped.model.epochs_run, 2u);
  ASSERT_EQ(stopped.model.bound_history.size(), 2u);
  // -0.0 == 0.0 holds, so the sign bit is needed to tell the two zeros apart.
  for (double b : stopped.model.bound_history) EXPECT_TRUE(b == 0.0 && std::signbit(b));
  // Two epoch reports, 1 of 10 and 2 of 10, then the closing report 2 of 2. The closing report
  // comes without a poll, hence 3 reports but 2 polls.
  ASSERT_EQ(stopped.progress.reports.size(), 3u);
  EXPECT_EQ(stopped.progress.reports[1].total, 10u);
  EXPECT_EQ(stopped.progress.reports[2].iteration, 2u);
  EXPECT_EQ(stopped.progress.reports[2].total, 2u);
  EXPECT_EQ(stopped.progress.polls, 2u);
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(s.seed);
  // No batch ran, so no Adam step was taken and the weights are still those of the build.
  EXPECT_EQ(stopped.model.weights, build_weights(4, 0, s.hidden_size, 2, EncoderKind::Bow, rng));

  // The bound does not change at all here, yet none of these tolerances may stop the run. Without
  // an early stop there is no closing report either.
  for (double tol : {0.0, -1.0, std::nan("")}) {
    const FitRun full = fit_run(c, s, 6, tol);
    EXPECT_FALSE(full.model.converged);
    EXPECT_EQ(full.model.epochs_run, 6u);
    EXPECT_EQ(full.progress.reports.size(), 6u);
  }
}

TEST(ProdldaDriver, ReportsEveryEpochAndStopsOnATolerance) {
  const Corpus c = random_corpus(20, 15);
  const ProdldaSettings s = small_settings(3, 6, 5);
  const FitRun r = fit_run(c, s, 4);
  ASSERT_EQ(r.progress.reports.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(r.progress.reports[i].iteration, i + 1);
    EXPECT_EQ(r.progress.reports[i].total, 4u);
    EXPECT_EQ(r.progress.reports[i].ll, r.model.bound_history[i]);
  }
  EXPECT_EQ(r.progress.polls, 4u);
  // A tolerance this large stops at the earliest possible point, which is epoch 2, as the first
  // epoch has no earlier bound to compare with.
  const FitRun loose = fit_run(c, s, 50, 1e9);
  EXPECT_TRUE(loose.model.converged);
  EXPECT_EQ(loose.model.epochs_run, 2u);
  // The same draws up to the stop: the first two epochs agree with the full run's.
  EXPECT_EQ(loose.model.bound_history[0], r.model.bound_history[0]);
  // The runs were allowed 50 and 4 epochs, so agreement here also shows that the epoch limit does
  // not affect the draws.
  EXPECT_EQ(loose.model.bound_history[1], r.model.bound_history[1]);
}

// The driver polls once per epoch, so a stop at the third poll ends the run well before its 10
// epochs. The exception leaves the call, and no network is returned.
TEST(ProdldaDriver, StopsAtThePollAndStoresNothing) {
  const Corpus c = random_corpus(10, 8);
  const ProdldaSettings s = small_settings();
  PollCounter stop(3);
  NeuralFitOptions o;
  o.epochs = 10;
  EXPECT_THROW(fit_prodlda_network(c, Matrix(10, 0), EncoderKind::Bow, s, o, stop), StopRequest);
  EXPECT_EQ(stop.polls, 3u);
}

TEST(ProdldaDriver, BatchSizesBelowTwoTrainInPairs) {
  const Corpus c = random_corpus(9, 10);
  const FitRun two = fit_run(c, small_settings(3, 5, 2), 3);
  for (std::uint64_t b : {0u, 1u}) EXPECT_EQ(fit_run(c, small_settings(3, 5, b), 3).model, two.model);
  // Guards the check above: if batch size had no effect on the model, the equalities for 0 and 1
  // would prove nothing.
  EXPECT_NE(fit_run(c, small_settings(3, 5, 3), 3).model, two.model);
}

// Results depend on the seed and the data only: one thread and the whole team give the
// same bits, for every layout and prior.
TEST(ProdldaDriver, SameBitsForEveryTeamSizeAndSeed) {
  const Corpus c = random_corpus(40, 200);
  const Matrix x = embeddings(40, 8);
  const char* priors[] = {"laplace", "dirichlet", "stick_breaking"};
  // Each layout meets one prior, not all three: Bow with laplace, BowAdaptedEmbedding with
  // dirichlet and the contrastive term, EmbeddingOnly with stick_breaking.
  for (std::size_t i = 0; i < 3; ++i) {
    ProdldaSettings s = small_settings(4, 16, 16);
    s.prior = priors[i];
    s.contrastive = i == 1;
    const EncoderKind kind = kKinds[i];
    const Matrix extra = kind == EncoderKind::Bow ? Matrix(40, 0) : x;
    const FitRun one = fit_run(c, s, 2, 0.0, kind, &extra, 1);
    EXPECT_EQ(fit_run(c, s, 2, 0.0, kind, &extra, 4).model, one.model);
    ProdldaSettings other = s;
    other.seed = 14;
    EXPECT_NE(fit_run(c, other, 2, 0.0, kind, &extra, 1).model.weights, one.model.weights);
  }
}

TEST(ProdldaDriver, EmbeddingLayouts) {
  const Corpus c = random_corpus(12, 9);
  const Matrix x = embeddings(12, 4);
  const ProdldaSettings s = small_settings(3, 5, 4);
  // ZeroShotTM's encoder never reads the bag-of-words columns: they keep their initial values.
  const FitRun zero = fit_run(c, s, 3, 0.0, EncoderKind::EmbeddingOnly, &x);
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(s.seed);
  const Weights initial = build_weights(9, 4, 5, 3, EncoderKind::EmbeddingOnly, rng);
  // Each of the 5 hidden units owns a run of 13 weights, 9 for words and then 4 for embedding
  // inputs; unit 1 and column 9 give index 22. A weight whose gradient stays zero gets a zero Adam
  // step, so the word columns can be compared exactly.
  for (std::size_t j = 0; j < 5; ++j)
    for (std::size_t col = 0; col < 13; ++col) {
      const double now = zero.model.weights.input_weight[j * 13 + col], then = initial.input_weight[j * 13 + col];
      if (col < 9)
        EXPECT_EQ(now, then);
      else
        EXPECT_NE(now, then);
    }
  // With every embedding row equal, every ZeroShotTM document gets the same proportions.
  Matrix same(12, 4, 0.25);
  // The documents still differ in their words, so equal proportions show that inference ignores
  // the words too.
  const FitRun flat = fit_run(c, s, 2, 0.0, EncoderKind::EmbeddingOnly, &same);
  for (std::size_t d = 1; d < 12; ++d)
    for (std::size_t t = 0; t < 3; ++t) EXPECT_EQ(flat.model.doc_topic(d, t), flat.model.doc_topic(0, t));
  const FitRun combined = fit_run(c, s, 3, 0.0, EncoderKind::BowAdaptedEmbedding, &x);
  // The adapter holds one weight for each pair of word and embedding input, here 9 by 4.
  EXPECT_EQ(combined.model.weights.adapter_weight.size(), 9u * 4u);
  EXPECT_EQ(combined.model.doc_topic, infer_doc_topic(combined.model, c.docs, x, quiet));
}

TEST(ProdldaDriver, RefusesNetworksTooLargeToAllocate) {
  const Corpus c = random_corpus(4, 8);
  ProdldaSettings s = small_settings();
  // With 8 inputs the layer would need 2^65 weights. In 64 bits that product wraps to 0, so the
  // size has to be refused before it is multiplied out; an unchecked product would look like an
  // empty layer.
  s.hidden_size = std::uint64_t{1} << 62;
  EXPECT_EQ(value_error_of([&] { fit_run(c, s, 1); }), "the network's input layer is too large to allocate");
}

}  // namespace neural_prodlda_fit_test
