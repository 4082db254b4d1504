// Scholar's training core: its own gradients against central differences, the block Adam
// step, the fit's ends and reproducibility, held-out read-outs and the model-file record.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "core/base/error.hpp"
#include "core/modelfile/archive.hpp"
#include "core/modelfile/body.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/neural/adam.hpp"
#include "models/scholar/scholar_fit.hpp"
#include "models/scholar/scholar_infer.hpp"
#include "models/scholar/scholar_state.hpp"
#include "neural/neural_fixtures.hpp"
#include "support/finite_difference.hpp"

namespace merova::scholar_test {
namespace {
// Shared by the read-out calls that require a progress sink but whose reports no test looks at.
NoProgress quiet;
}  // namespace
namespace {

using test_neural::make_setup;
using test_neural::random_matrix;
using test_support::check_gradient;

// Takes its values from the caller's generator, so the order of calls below fixes which block gets
// which numbers.
std::vector<double> random_vector(std::size_t n, ChaCha8& rng, double scale) {
  return random_matrix(1, n, rng, scale).data;
}

// Every block's gradient of the penalised mean objective, with and without each role.
TEST(ScholarGradients, BlocksAndNetworkMatchCentralDifferences) {
  // Content 0 has no content terms, 1 has deviations per word, and 2 adds the interaction
  // deviations. Each is run with and without labels, six combinations in all.
  for (int content : {0, 1, 2})
    for (bool with_labels : {false, true}) {
      SCOPED_TRACE("content " + std::to_string(content) + (with_labels ? " labels" : ""));
      auto s = make_setup(EncoderKind::BowFeatures, PriorKind::Laplace, false, content);
      const std::size_t b = s.batch.size(), k = s.w.num_topics, v = s.w.vocab_size, p = 2, classes = 3;
      ChaCha8 rng = seed_rng_from_u64<ChaCha8>(11);
      const Matrix covariates = random_matrix(b, p, rng);
      // Classes 0 and 2 occur and class 1 does not, so the classifier gradient is also checked for
      // a class without documents.
      const std::vector<std::uint32_t> labels = with_labels ? std::vector<std::uint32_t>{2, 0, 2}
                                                            : std::vector<std::uint32_t>{};
      // Blocks for absent roles stay empty, and the gradient holder is sized from this object, so
      // it has to be filled before zero_scholar_grads is called.
      ScholarBlocks blocks;
      blocks.covariate_weights = random_vector(k * p, rng, 0.5);
      if (with_labels) {
        blocks.classifier_weights = random_vector(classes * k, rng, 1.0);
        blocks.classifier_bias = random_vector(classes, rng, 0.5);
      }
      std::optional<ContentTerms> terms = s.content;
      if (terms) {
        blocks.content_deviations = s.content_deviation;
        // The terms must refer to the vectors inside blocks: the gradient check varies those
        // vectors, and the objective has to see the change through the terms.
        terms->content_deviation = blocks.content_deviations;
        if (content > 1) {
          blocks.interaction_deviations = s.interaction_deviation;
          // A span does not own its data, so the interaction vector must not be resized or
          // replaced while these terms are in use.
          terms->interaction_deviation = std::span<const double>(*blocks.interaction_deviations);
        }
      }
      const double l1 = 0.3, l2 = 0.7;
      const double inv_b = 1.0 / static_cast<double>(b);
      auto squares = [](const std::vector<double>& x) {
        return std::inner_product(x.begin(), x.end(), x.begin(), 0.0);
      };
      // Each evaluation works on its own batch copy, cache, workspace and gradients, so nothing
      // left by one evaluation can leak into the other side of a difference. The weights and
      // blocks are captured by reference, which is how a changed entry reaches the loss.
      auto objective = [&] {
        Minibatch batch = s.batch;
        ForwardCache cache;
        BackwardWorkspace ws;
        ScholarGrads g = zero_scholar_grads(s.w, blocks);
        const ScholarBatchLoss loss = scholar_batch_gradients(
            s.w, blocks, s.prior.means, s.prior.variances, s.alpha, batch, covariates, labels,
            terms ? &*terms : nullptr, l1, l2, cache, ws, g, 1);
        // The returned losses are sums over the batch without the penalties, so the test divides
        // them by the batch size and adds the penalties itself. The penalties are not divided: the
        // covariate term adds 2 * l2 * w to the mean gradient whatever the batch size.
        double j = (loss.forward + loss.classifier) * inv_b + l2 * squares(blocks.covariate_weights);
        if (terms) {
          j += l1 * squares(blocks.content_deviations);
          if (blocks.interaction_deviations) j += l1 * squares(*blocks.interaction_deviations);
        }
        return j;
      };
      Minibatch batch = s.batch;
      ForwardCache cache;
      BackwardWorkspace ws;
      ScholarGrads g = zero_scholar_grads(s.w, blocks);
      const ScholarBatchLoss loss =
          scholar_batch_gradients(s.w, blocks, s.prior.means, s.prior.variances, s.alpha, batch, covariates, labels,
                                  terms ? &*terms : nullptr, l1, l2, cache, ws, g, 1);
      // Without labels the classifier must add nothing to the loss; with them its loss has to be
      // strictly positive.
      EXPECT_EQ(loss.classifier > 0.0, with_labels);
      // One analytic gradient, computed once at the unchanged point, is compared with differences
      // of the objective block by block.
      check_gradient("covariate_weights", blocks.covariate_weights, g.covariate_weights, objective);
      check_gradient("mean_weight", s.w.mean_weight, g.network.mean_weight, objective);
      check_gradient("input_weight", s.w.input_weight, g.network.input_weight, objective);
      check_gradient("topic_word_weight", s.w.topic_word_weight, g.network.topic_word_weight, objective);
      if (with_labels) {
        check_gradient("classifier_weights", blocks.classifier_weights, g.classifier_weights, objective);
        check_gradient("classifier_bias", blocks.classifier_bias, g.classifier_bias, objective);
      }
      if (terms) {
        check_gradient("content_deviations", blocks.content_deviations, g.content.content_grad, objective);
        if (content > 1)
          check_gradient("interaction_deviations", *blocks.interaction_deviations, *g.content.interaction_grad,
                         objective);
      }
      (void)v;
    }
}

// The squared content penalty adds 2 l1 Delta to the mean gradient (4 l1 for Delta = 2).
TEST(ScholarGradients, ContentPenaltyIsSquared) {
  auto s = make_setup(EncoderKind::BowFeatures, PriorKind::Laplace, false, 1);
  ScholarBlocks blocks;
  // One covariate with zero weights, a zero covariate matrix and l2 = 0 keep the covariate part
  // out of this check.
  blocks.covariate_weights.assign(s.w.num_topics * 1, 0.0);
  blocks.content_deviations = s.content_deviation;
  auto run = [&](double l1) {
    ContentTerms terms = *s.content;
    // Bound again on each run, so the deviation changed below is the one the gradient sees.
    terms.content_deviation = blocks.content_deviations;
    Minibatch batch = s.batch;
    ForwardCache cache;
    BackwardWorkspace ws;
    ScholarGrads g = zero_scholar_grads(s.w, blocks);
    scholar_batch_gradients(s.w, blocks, s.prior.means, s.prior.variances, s.alpha, batch,
                            Matrix(batch.size(), 1, 0.0), {}, &terms, l1, 0.0, cache, ws, g, 1);
    return g.content.content_grad;
  };
  blocks.content_deviations[3] = 2.0;
  // The two runs differ only in l1, so the data part of the gradient cancels and the penalty's
  // share remains: 2 * 0.25 * 2.0 = 1.0.
  const auto plain = run(0.0), penalised = run(0.25);
  EXPECT_NEAR(penalised[3] - plain[3], 4.0 * 0.25, 1e-12);
}

// One block step by hand: beta1 0.99, beta2 0.999, bias-corrected, 1e-8 after the root.
TEST(ScholarAdam, BlockStepFollowsTheUpdate) {
  // Two weights, step size 0.01 and a first-moment decay of 0.99. The slot keeps its moments and
  // step count between calls, which is why two steps are needed to see the decay at work.
  AdamSlot slot = init_adam_slot(2, 0.01, 0.0, 0.99);
  std::vector<double> w{1.0, -0.5};
  const std::vector<double> g1{0.5, -2.0}, g2{-0.25, 1.0};
  std::vector<double> m(2, 0.0), v(2, 0.0), expect = w;
  for (int t = 1; t <= 2; ++t) {
    const auto& g = t == 1 ? g1 : g2;
    adam_slot_step(slot, w, g);
    for (int i = 0; i < 2; ++i) {
      m[i] = 0.99 * m[i] + (1.0 - 0.99) * g[i];
      v[i] = 0.999 * v[i] + (1.0 - 0.999) * g[i] * g[i];
      // At t = 1 the corrections undo the decay factors exactly, giving m = 0.5 and v = 0.25 for
      // the first weight, so it moves by almost 0.01, from 1.0 to 0.99. At t = 2 the gradient
      // changes sign but the remembered mean stays positive, and the weight falls further, to
      // about 0.9869.
      expect[i] -= 0.01 * (m[i] / (1.0 - std::pow(0.99, t))) / (std::sqrt(v[i] / (1.0 - std::pow(0.999, t))) + 1e-8);
      EXPECT_NEAR(w[i], expect[i], 1e-15);
    }
  }
  EXPECT_EQ(slot.step, 2u);
}

// Row i of both matrices, label i and document i describe the same document, so all four must keep
// the same length.
struct Planted {
  std::vector<std::vector<std::uint32_t>> docs;
  Matrix covariates, content;
  std::vector<std::uint32_t> labels;
};

// Even documents draw from words 0 to 5 and odd ones from 6 to 11, and both the first covariate
// and the label mark that split. The seed is fixed and documents are drawn one after another, so a
// smaller corpus is a prefix of a larger one.
Planted small_corpus(std::size_t d) {
  Planted c;
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(3);
  c.covariates = Matrix(d, 2);
  c.content = Matrix(d, 1);
  for (std::size_t i = 0; i < d; ++i) {
    const bool first = i % 2 == 0;
    std::vector<std::uint32_t> doc;
    for (int t = 0; t < 12; ++t)
      doc.push_back(static_cast<std::uint32_t>((first ? 0 : 6) + static_cast<int>(uniform01(rng) * 6.0)));
    c.docs.push_back(doc);
    c.covariates(i, 0) = first ? 1.0 : 0.0;
    c.covariates(i, 1) = uniform01(rng);
    // Follows every third document, so the content column cuts across the even and odd split
    // instead of repeating it.
    c.content(i, 0) = i % 3 == 0 ? 1.0 : 0.0;
    c.labels.push_back(first ? 1 : 0);
  }
  return c;
}

ScholarSettings small_settings() {
  ScholarSettings s;
  s.num_topics = 3;
  s.hidden_size = 8;
  s.batch_size = 8;
  s.lr = 0.01;
  // Takes effect only when the fit is given content columns; the run with a zero-width content
  // matrix below ends without interaction deviations.
  s.interactions = true;
  return s;
}

// The default tolerance of 0.0 lets the runs below complete each requested epoch, so tests that
// count epochs rely on it.
NeuralFitOptions epochs(std::uint64_t n, double tolerance = 0.0, int threads = 0) {
  NeuralFitOptions o;
  o.epochs = n;
  o.convergence_tol = tolerance;
  o.num_threads = threads;
  return o;
}

TEST(ScholarFit, ReproducibleAndShaped) {
  const Planted c = small_corpus(21);
  NoProgress none;
  const ScholarFit a = fit_scholar(c.docs, 12, c.covariates, c.labels, 2, c.content, small_settings(), epochs(3, 0, 1), none);
  const ScholarFit b = fit_scholar(c.docs, 12, c.covariates, c.labels, 2, c.content, small_settings(), epochs(3, 0, 3), none);
  // Compares the whole fits exactly, one made with one thread and the other with three, so the
  // result must not depend on how the work is divided.
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.model.epochs_run, 3u);
  EXPECT_EQ(a.model.bound_history.size(), 3u);
  EXPECT_EQ(a.model.bound, a.model.bound_history.back());
  // Sizes follow from 3 topics, 2 covariates, 2 classes, 12 words and one content column.
  // Interactions hold a value for each topic and word, 36 in all.
  EXPECT_EQ(a.blocks.covariate_weights.size(), 3u * 2u);
  EXPECT_EQ(a.blocks.classifier_weights.size(), 2u * 3u);
  EXPECT_EQ(a.blocks.content_deviations.size(), 12u);
  ASSERT_TRUE(a.blocks.interaction_deviations);
  EXPECT_EQ(a.blocks.interaction_deviations->size(), 3u * 12u);
  EXPECT_EQ(a.model.weights.extra_size, 3u);
  ASSERT_EQ(a.model.doc_topic.rows, 21u);
  for (std::size_t i = 0; i < 21; ++i) {
    double sum = 0.0;
    for (double x : a.model.doc_topic.row(i)) sum += x;
    EXPECT_NEAR(sum, 1.0, 1e-12);
  }
  const Matrix probs = scholar_class_probs(a, c.docs, c.covariates, c.content, quiet);
  ASSERT_EQ(probs.cols, 2u);
  for (std::size_t i = 0; i < probs.rows; ++i) EXPECT_NEAR(probs(i, 0) + probs(i, 1), 1.0, 1e-12);
  // Reading out the training documents again must reproduce the stored proportions exactly, so the
  // read-out and the end of the fit have to follow the same computation.
  EXPECT_EQ(scholar_doc_topic(a, c.docs, c.covariates, c.content, quiet), a.model.doc_topic);
  const Matrix effects = scholar_covariate_effects(a);
  EXPECT_EQ(effects.rows, 2u);
  // The effects table is the transpose of the stored weights: covariates are its rows, while the
  // weights lie topic by topic. Covariate 1 of topic 2 is therefore entry 2 * 2 + 1 = 5.
  EXPECT_EQ(effects(1, 2), a.blocks.covariate_weights[2 * 2 + 1]);
}

TEST(ScholarFit, EndsWithoutEpochsOrBatches) {
  const Planted c = small_corpus(5);
  NoProgress none;
  // No epoch: NaN bound, an untrained network, no content without content rows.
  const ScholarFit zero = fit_scholar(c.docs, 12, c.covariates, std::nullopt, 0, Matrix(5, 0), small_settings(), epochs(0), none);
  EXPECT_TRUE(std::isnan(zero.model.bound));
  EXPECT_EQ(zero.model.epochs_run, 0u);
  EXPECT_FALSE(zero.blocks.interaction_deviations);
  EXPECT_TRUE(zero.blocks.content_deviations.empty());
  EXPECT_EQ(zero.model.doc_topic.rows, 5u);
  // One document never forms a minibatch: every bound is -0.0 and nothing moves.
  const Planted one = small_corpus(1);
  const ScholarFit lone = fit_scholar(one.docs, 12, one.covariates, one.labels, 2, one.content, small_settings(), epochs(2), none);
  ASSERT_EQ(lone.model.bound_history.size(), 2u);
  EXPECT_EQ(lone.model.bound_history[0], 0.0);
  // Comparing with 0.0 accepts either sign of zero, so the sign bit needs its own check.
  EXPECT_TRUE(std::signbit(lone.model.bound_history[0]));
  for (double x : lone.blocks.covariate_weights) EXPECT_EQ(x, 0.0);
  for (double x : lone.blocks.content_deviations) EXPECT_EQ(x, 0.0);
}

TEST(ScholarFit, ConvergenceReportsTwice) {
  // Records the position and total of each report and ignores the metrics.
  struct Calls final : Progress {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    void report(std::uint64_t i, std::uint64_t n, std::initializer_list<Metric>) override { calls.emplace_back(i, n); }
  } calls;
  const Planted c = small_corpus(12);
  const ScholarFit f =
      fit_scholar(c.docs, 12, c.covariates, c.labels, 2, c.content, small_settings(), epochs(50, 0.5), calls);
  EXPECT_TRUE(f.model.converged);
  // Two epochs is the earliest possible stop, because a change in the bound needs a previous bound
  // to compare with; a tolerance of 0.5 is wide enough to stop there.
  EXPECT_EQ(f.model.epochs_run, 2u);
  ASSERT_EQ(calls.calls.size(), 3u);
  EXPECT_EQ(calls.calls[1], std::make_pair(std::uint64_t{2}, std::uint64_t{50}));
  // After the ordinary report of 2 out of 50, convergence sends one more with the total lowered to
  // the epochs actually run, so a display ends complete.
  EXPECT_EQ(calls.calls[2], std::make_pair(std::uint64_t{2}, std::uint64_t{2}));
}

// Sends the state through the encoded body and back, so the checks see what a saved model would
// deliver and not the object in memory.
ScholarState reread(const ScholarState& state) { return decode_body<ScholarState>(encode_body(state)); }

ScholarTrained trained_of(ScholarFit&& f, const Planted& c) {
  ScholarTrained t;
  // Moves the fit into the base part only; the corpus, classes and topic names belong to the
  // derived type and are filled in below.
  static_cast<ScholarFit&>(t) = std::move(f);
  Corpus corpus;
  // Twelve words, two classes and three topic names match the sizes of the fit. The agreement
  // checks compare them, so they have to follow any change to the settings.
  for (int i = 0; i < 12; ++i) corpus.vocabulary.push_back("w" + std::to_string(i));
  corpus.docs = c.docs;
  corpus.doc_names.assign(c.docs.size(), "d");
  corpus.doc_labels.assign(c.docs.size(), "");
  corpus.doc_freqs.assign(12, 1);
  corpus.word_counts.assign(12, 1);
  t.corpus = std::move(corpus);
  t.classes = {"a", "b"};
  t.topic_names = {"t0", "t1", "t2"};
  return t;
}

TEST(ScholarState, RoundTripsAndRefusesDisagreeingParts) {
  const Planted c = small_corpus(9);
  NoProgress none;
  ScholarTrained t = trained_of(fit_scholar(c.docs, 12, c.covariates, c.labels, 2, c.content, small_settings(), epochs(2), none), c);
  ScholarSettings s;
  s.num_topics = 3;
  s.hidden_size = 8;
  s.interactions = true;  // the fit had content, so its flag is the constructor's
  s.covariate_names = std::vector<std::string>{"x", "y"};
  const ScholarState state{t, s, true, {}};
  const std::optional<ScholarState> back = scholar_fit_of(reread(state));
  ASSERT_TRUE(back);
  // The casts limit the comparison to the fitted part; the settings are checked separately.
  EXPECT_EQ(static_cast<const ScholarFit&>(*back), static_cast<const ScholarFit&>(t));
  EXPECT_EQ(back->settings.covariate_names, s.covariate_names);
  EXPECT_FALSE(back->settings.content_names);  // stored empty
  // Absent running statistics: zeros and ones.
  ScholarState no_norm = state;
  no_norm.held.set(no_norm.model.mean_norm.running_mean, false);
  no_norm.held.set(no_norm.model.mean_norm.running_var, false);
  const std::optional<ScholarState> defaults = scholar_fit_of(reread(no_norm));
  // One entry for each of the three topics, filled in by the reader because the record has no
  // variance.
  EXPECT_EQ(defaults->model.mean_norm.running_var, std::vector<double>(3, 1.0));
  // Not fitted: settings only.
  ScholarState unfitted = state;
  unfitted.fitted = false;
  // An unfitted state is a valid file and yields an empty result, whereas a fitted state with
  // disagreeing parts throws.
  EXPECT_FALSE(scholar_fit_of(reread(unfitted)));

  // Each entry breaks one agreement in an otherwise valid state. None of the lambdas capture
  // anything, so they convert to plain function pointers.
  const std::vector<std::pair<const char*, void (*)(ScholarState&)>> broken = {
      {"no hidden size", [](ScholarState& r) { r.held.set(r.model.weights.hidden_size, false); }},
      {"short covariate weights", [](ScholarState& r) { r.blocks.covariate_weights.pop_back(); }},
      {"extra width", [](ScholarState& r) { r.num_covariates = 5; }},
      {"classes", [](ScholarState& r) { r.classes.pop_back(); }},
      {"classifier", [](ScholarState& r) { r.blocks.classifier_bias.push_back(0.0); }},
      {"content", [](ScholarState& r) { r.blocks.content_deviations.push_back(0.0); }},
      {"interactions", [](ScholarState& r) { r.blocks.interaction_deviations->pop_back(); }},
      {"topic names", [](ScholarState& r) { r.topic_names.pop_back(); }},
      {"covariate names", [](ScholarState& r) { r.settings.covariate_names->push_back("z"); }},
      {"num_topics", [](ScholarState& r) { r.settings.num_topics = 4; }},
      {"corpus vocabulary", [](ScholarState& r) { r.corpus->vocabulary.pop_back(); }},
      {"doc_topic rows",
       [](ScholarState& r) {
         // The row count and the data shrink together by one row of three topics, so the matrix
         // stays consistent in itself and disagrees only with the nine documents.
         r.model.doc_topic.rows -= 1;
         r.model.doc_topic.data.resize(r.model.doc_topic.data.size() - 3);
       }},
      {"running mean", [](ScholarState& r) { r.model.mean_norm.running_mean.pop_back(); }},
      {"decoder", [](ScholarState& r) { r.model.weights.topic_word_weight.pop_back(); }},
  };
  for (const auto& [name, damage] : broken) {
    SCOPED_TRACE(name);
    // A fresh copy for each case, so one damage cannot hide behind another.
    ScholarState r = state;
    damage(r);
    // The error may come from decoding or from the later agreement checks; either counts as a
    // refusal.
    EXPECT_THROW(scholar_fit_of(reread(r)), Error);
  }
}

}  // namespace
}  // namespace merova::scholar_test
