// The forward pass and its loss, option parsing, held-out inference, and bits that do not
// depend on the team size.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <tuple>

#include "core/numeric/softmax.hpp"
#include "models/neural/inference.hpp"
#include "neural/neural_fixtures.hpp"
#include "support/errors.hpp"

namespace merova::neural_passes_test {
namespace {

using test_neural::make_setup;
using test_neural::NeuralSetup;
using test_neural::random_matrix;
using test_neural::run_forward;
using test_support::value_error_of;

// Each test builds a network, runs it, and compares the result with a value worked out from the
// cache or the weights, or with a second run. Most tests take a small fixture from make_setup; the
// thread test draws a larger network from one seeded generator. model_of wraps fixture weights as
// a trained network for the inference tests. Many comparisons are exact on doubles, so a
// recomputation has to add its terms in the same order as the library, and reordering a sum on
// either side can break a test. The quiet object is passed to the inference calls as their
// progress argument.
NoProgress quiet;

TEST(NeuralOptions, ParsesPriorsAndChecksTheContrastiveTerm) {
  EXPECT_EQ(parse_neural_options("laplace", false, 0.5, 0.5).prior, PriorKind::Laplace);
  EXPECT_EQ(parse_neural_options("dirichlet", false, 0.5, 0.5).prior, PriorKind::Dirichlet);
  // Negative zero passes because -0.0 >= 0 holds; a check on the sign bit would refuse it.
  const LossOptions o = parse_neural_options("stick_breaking", true, -0.0, 2.0);
  EXPECT_EQ(o.prior, PriorKind::StickBreaking);
  EXPECT_TRUE(o.contrastive);
  EXPECT_EQ(o.contrastive_temp, 2.0);
  // Unchecked while the term is off.
  EXPECT_EQ(parse_neural_options("laplace", false, -1.0, NAN).contrastive_weight, -1.0);
  EXPECT_EQ(value_error_of([] { parse_neural_options("gaussian", false, 0.5, 0.5); }),
            "prior must be \"laplace\", \"dirichlet\", or \"stick_breaking\", got \"gaussian\"");
  // Matching is case-sensitive, and the rejected name is echoed with its quotes and tab escaped.
  // The literal becomes a string view by its terminator, so the trailing \0 never reaches the
  // message.
  EXPECT_EQ(value_error_of([] { parse_neural_options("Laplace \"x\"\t\0", false, 0.5, 0.5); }),
            "prior must be \"laplace\", \"dirichlet\", or \"stick_breaking\", got \"Laplace \\\"x\\\"\\t\"");
  // An explicit length of 2 keeps the NUL inside the view, so here it must appear, escaped, in the
  // message.
  EXPECT_EQ(value_error_of([] { parse_neural_options(std::string_view("a\0", 2), false, 0.5, 0.5); }),
            "prior must be \"laplace\", \"dirichlet\", or \"stick_breaking\", got \"a\\0\"");
  // A plain "less than zero" test would let NaN and infinity through, hence both are tried.
  for (double bad : {-0.1, double(INFINITY), double(NAN)})
    EXPECT_EQ(value_error_of([&] { parse_neural_options("laplace", true, bad, 0.5); }),
              "contrastive_weight must be >= 0 and finite");
  // Zero is refused here, though it is a legal weight, because the similarities are divided by the
  // temperature.
  for (double bad : {0.0, -1.0, double(INFINITY), double(NAN)})
    EXPECT_EQ(value_error_of([&] { parse_neural_options("laplace", true, 0.5, bad); }),
              "contrastive_temp must be > 0 and finite");
}

TEST(NeuralForward, ContrastiveLossValues) {
  // All rows are equal, so each anchor scores its positive and its one negative alike. The loss is
  // then log 2, about 0.6931, whatever the temperature.
  Matrix two(2, 3, 0.0);
  for (double& x : two.data) x = 0.25;
  EXPECT_NEAR(contrastive_loss(two, two, 0.5), 0.6931471805599453, 1e-15);
  // All-zero rows have zero norm; the small term added to the norm keeps the similarity at 0
  // instead of 0/0. Four equal scores per anchor give log 4.
  EXPECT_NEAR(contrastive_loss(Matrix(4, 3, 0.0), Matrix(4, 3, 0.0), 0.5), std::log(4.0), 1e-15);
  // A lone document has no negatives, so its softmax runs over one score and the loss is exactly
  // 0.
  EXPECT_EQ(contrastive_loss(Matrix(1, 3, 0.7), Matrix(1, 3, 0.1), 0.5), 0.0);
  // Two documents: each anchor's only negative is the other anchor.
  Matrix a(2, 2), p(2, 2);
  // The anchors are (1,0) and (0,1), at right angles, so their similarity is 0. The positives are
  // (1,0), with cosine 1, and (1,1), with cosine 1/sqrt(2) to the second anchor.
  a.data = {1, 0, 0, 1};
  p.data = {1, 0, 1, 1};
  // Cosines divided by the temperature 0.5: s00 is about 2 and s11 about 1.414.
  const double s00 = 1.0 / (1.0 + 1e-12) / 0.5, s01 = 0.0;
  const double s11 = 1.0 / (std::sqrt(2.0) + 1e-12) / 0.5;
  // Log-sum-exp with the largest score taken out: the positive is the largest, so s00 - s00 is 0
  // and l0 = log(1 + e^-2), about 0.127. Likewise l1 is about 0.218, and their mean about 0.172.
  const double l0 = -(s00 - s00 - std::log(1.0 + std::exp(s01 - s00)));
  const double l1 = -(s11 - s11 - std::log(1.0 + std::exp(0.0 - s11)));
  EXPECT_NEAR(contrastive_loss(a, p, 0.5), (l0 + l1) / 2.0, 1e-15);
}

TEST(NeuralForward, KlTermsVanishAtTheirPriors) {
  // A Weibull with shape 1 and scale 1 is the unit exponential, which is also the Gamma with shape
  // 1 and rate 1, so the divergence is zero.
  EXPECT_NEAR(weibull_gamma_kl(1.0, 1.0, 1.0), 0.0, 1e-14);
  const std::vector<double> var = {0.5, 2.0}, mean = {0.3, -0.1}, logvar = {std::log(0.5), std::log(2.0)};
  EXPECT_NEAR(gaussian_kl(mean, logvar, mean.data(), var), 0.0, 1e-15);
  // The means still agree, but log-variances of 0 mean variances of 1 against 0.5 and 2. The log
  // terms cancel and leave a divergence of 0.25.
  EXPECT_GT(gaussian_kl(mean, std::vector<double>{0.0, 0.0}, mean.data(), var), 0.0);
}

TEST(NeuralForward, LossIsReconstructionPlusKlPlusTheWeightedContrastiveTerm) {
  for (PriorKind prior : {PriorKind::Laplace, PriorKind::Dirichlet, PriorKind::StickBreaking}) {
    // Both passes use this one setup, hence the same weights, noise and masks. Only the
    // contrastive switch differs, so the gap between the losses is that term alone.
    NeuralSetup s = make_setup(EncoderKind::Bow, prior, true);
    const ForwardCache with = run_forward(s);
    s.options.contrastive = false;
    const ForwardCache without = run_forward(s);
    EXPECT_FALSE(without.contrastive);
    EXPECT_EQ(without.theta, with.theta);
    // The factors 0.7 and 0.4 are the fixture's contrastive weight and temperature and must change
    // along with it. The sampled theta is the anchor, the noise-free theta the positive.
    EXPECT_NEAR(with.loss, without.loss + 0.7 * contrastive_loss(with.theta, with.contrastive->det_theta, 0.4), 1e-12);
    EXPECT_EQ(bool(with.weibull), prior == PriorKind::Dirichlet);
    EXPECT_EQ(bool(with.stick_fractions), prior == PriorKind::StickBreaking);
    // The plain sum over documents, recomputed from the cache.
    double loss = 0.0;
    // The final check is exact, so the order matters: document by document, first the words, then
    // the divergence. The 1e-10 inside the logarithm keeps a word of zero probability finite.
    for (std::size_t d = 0; d < 3; ++d) {
      const SparseDoc& bow = *s.batch.bows[d];
      for (std::size_t t = 0; t < bow.ids.size(); ++t)
        loss -= bow.counts[t] * std::log(without.word_dist(d, bow.ids[t]) + 1e-10);
      // The Dirichlet prior adds a Weibull-Gamma divergence per topic; the other two priors share
      // one Gaussian divergence per document.
      if (prior == PriorKind::Dirichlet) {
        for (std::size_t t = 0; t < 3; ++t)
          loss += weibull_gamma_kl(s.alpha[t], without.weibull->shape(d, t), without.weibull->scale(d, t));
      } else {
        loss += gaussian_kl(without.mean.row(d), without.logvar.row(d), s.prior.means.data(), s.prior.variances);
      }
    }
    EXPECT_EQ(without.loss, loss);
    for (std::size_t d = 0; d < 3; ++d) {
      EXPECT_NEAR(std::accumulate(without.theta.row(d).begin(), without.theta.row(d).end(), 0.0), 1.0, 1e-15);
      EXPECT_NEAR(std::accumulate(without.word_dist.row(d).begin(), without.word_dist.row(d).end(), 0.0), 1.0, 1e-14);
    }
  }
}

TEST(NeuralForward, NoiseFreeProportionsAndMasks) {
  // With zero noise the draw sits at the noise-free proportions (Dirichlet: within erf(0)).
  for (PriorKind prior : {PriorKind::Laplace, PriorKind::Dirichlet, PriorKind::StickBreaking}) {
    NeuralSetup s = make_setup(EncoderKind::BowFeatures, prior, true);
    // Only the noise is cleared. The dropout masks stay, which does no harm since theta is
    // compared before the topic mask is applied.
    std::fill(s.batch.noise.data.begin(), s.batch.noise.data.end(), 0.0);
    const ForwardCache c = run_forward(s);
    for (std::size_t i = 0; i < c.theta.size(); ++i) {
      if (prior == PriorKind::Dirichlet) {
        EXPECT_NEAR(c.theta.data[i], c.contrastive->det_theta.data[i], 1e-8);
      } else {
        EXPECT_EQ(c.theta.data[i], c.contrastive->det_theta.data[i]);
      }
    }
    // Three topics need only two stick fractions, because the last topic takes what remains. The
    // third slot therefore stays at exactly 0.
    if (prior == PriorKind::StickBreaking) {
      // The last coordinate of mean and logvar reaches only the KL term.
      for (std::size_t d = 0; d < 3; ++d) EXPECT_EQ(c.stick_fractions->row(d).back(), 0.0);
    }
  }
  // A dropped topic reaches no logit; its theta stays.
  NeuralSetup s = make_setup(EncoderKind::Bow, PriorKind::Laplace);
  const ForwardCache c = run_forward(s);
  // The mask is multiplied in entry by entry without renormalising, so a masked row need not sum
  // to one.
  for (std::size_t i = 0; i < c.theta.size(); ++i)
    EXPECT_EQ(c.theta_dropped.data[i], c.theta.data[i] * s.batch.theta_masks.data[i]);
  NeuralSetup t = s;
  for (std::size_t v = 0; v < t.w.vocab_size; ++v) t.w.topic_word_weight[1 * t.w.vocab_size + v] += 5.0;  // topic 1
  // Row 0 drops topic 1 (mask entry 1 is 0): its logits, so its word distribution, are unchanged.
  ASSERT_EQ(s.batch.theta_masks(0, 1), 0.0);
  const ForwardCache d = run_forward(t);
  // Theta is settled before the decoder weights come in, so raising a whole topic row by 5 cannot
  // move it.
  EXPECT_EQ(d.theta, c.theta);
}

TEST(NeuralForward, ContentTermsAndEmptyDocuments) {
  NeuralSetup with = make_setup(EncoderKind::BowFeatures, PriorKind::Laplace, false, 2);
  // The copy is taken before either setup is edited, so both share weights, noise and masks.
  NeuralSetup without = with;
  without.content.reset();
  // The deviations keep their values; zero covariate rows alone must cancel every content term,
  // down to the last bit.
  std::fill(with.content->content_rows.data.begin(), with.content->content_rows.data.end(), 0.0);
  EXPECT_EQ(run_forward(with).word_dist, run_forward(without).word_dist);

  // A document without words contributes only its KL term.
  NeuralSetup s = make_setup(EncoderKind::Bow, PriorKind::Laplace);
  const SparseDoc empty;
  // The batch holds pointers, so the empty document must outlive the forward pass. The decoder's
  // words, the encoder's words and the length are replaced together to keep the batch consistent.
  s.batch.bows[1] = &empty;
  s.batch.encoder_bows[1] = &empty;
  s.batch.doc_lengths[1] = 0.0;
  const ForwardCache c = run_forward(s);
  double loss = 0.0;
  for (std::size_t d = 0; d < 3; ++d) {
    if (d != 1) {
      const SparseDoc& bow = *s.batch.bows[d];
      for (std::size_t t = 0; t < bow.ids.size(); ++t) loss -= bow.counts[t] * std::log(c.word_dist(d, bow.ids[t]) + 1e-10);
    }
    loss += gaussian_kl(c.mean.row(d), c.logvar.row(d), s.prior.means.data(), s.prior.variances);
  }
  EXPECT_EQ(c.loss, loss);
  // With no words to add, the hidden input before its activation is the bare bias.
  for (std::size_t j = 0; j < s.w.hidden_size; ++j) EXPECT_EQ(c.input_pre(1, j), s.w.input_bias[j]);
}

TEST(NeuralForward, RefusesASingleDocument) {
  NeuralSetup s = make_setup(EncoderKind::Bow, PriorKind::Laplace);
  // Shrinking the encoder's list alone is enough to make a batch of one, which has no spread for
  // batch norm to estimate.
  s.batch.encoder_bows.resize(1);
  ForwardCache cache;
  EXPECT_EQ(test_support::error_message_of(ErrorKind::RuntimeError,
                                           [&] {
                                             forward_batch(s.w, s.prior.means, s.prior.variances, s.alpha, s.options,
                                                           s.batch, nullptr, cache, 1);
                                           }),
            "BatchNorm::forward_train requires a batch of >= 2 documents; callers must skip smaller batches");
}

// Builds a trained network from fixture weights for any prior, whatever prior the fixture was made
// with. The running mean and variance of the mean layer are set by hand so that normalising at
// inference is not the identity; they assume three topics. Without logvar_norm the optional stays
// empty, a case inference must handle.
TrainedNetwork model_of(const NeuralSetup& s, PriorKind prior, bool logvar_norm) {
  TrainedNetwork m;
  m.weights = s.w;
  m.mean_norm = init_batch_norm(s.w.num_topics);
  m.mean_norm.running_mean = {0.1, -0.2, 0.3};
  m.mean_norm.running_var = {0.5, 1.5, 2.0};
  if (logvar_norm) m.logvar_norm = init_batch_norm(s.w.num_topics);
  m.prior = prior;
  return m;
}

TEST(NeuralInference, RowsPerPriorAndEdges) {
  const NeuralSetup s = make_setup(EncoderKind::Bow, PriorKind::Laplace);
  // Covers a repeated word, unsorted ids and two empty documents. Ids must stay below the
  // fixture's vocabulary of 7.
  std::vector<std::vector<std::uint32_t>> docs = {{0, 1, 1}, {}, {6, 2}, {}};
  for (PriorKind prior : {PriorKind::Laplace, PriorKind::Dirichlet, PriorKind::StickBreaking}) {
    const TrainedNetwork m = model_of(s, prior, true);
    const Matrix rows = infer_doc_topic_bow(m, docs, quiet);
    ASSERT_EQ(rows.rows, 4u);
    for (std::size_t d = 0; d < 4; ++d)
      EXPECT_NEAR(std::accumulate(rows.row(d).begin(), rows.row(d).end(), 0.0), 1.0, 1e-15);
    EXPECT_EQ(rows.row(1)[0], rows.row(3)[0]);  // empty documents depend on the biases only
    EXPECT_EQ(infer_doc_topic_bow(m, docs, quiet), rows);
    EXPECT_EQ(infer_doc_topic_bow(m, {}, quiet).rows, 0u);
    // Each row is the document's own: the same as inferred alone.
    const std::vector<std::vector<std::uint32_t>> alone = {docs[2]};
    // This holds because inference normalises with the stored running statistics, not with those
    // of the documents passed in.
    EXPECT_EQ(infer_doc_topic_bow(m, alone, quiet).data, std::vector<double>(rows.row(2).begin(), rows.row(2).end()));
    // The Laplace row by hand.
    if (prior == PriorKind::Laplace) {
      // Follows the inference path with no noise or dropout: input layer, softplus hidden layer,
      // mean layer, batch norm with running statistics, softmax.
      const InputLayer in = encode_input_layer(s.w, bow_frequencies(docs[0]), {});
      std::vector<double> hidden(s.w.hidden_size), raw(3);
      for (std::size_t j = 0; j < hidden.size(); ++j) {
        // Starting from the bias and adding in ascending order matches the library's rounding,
        // which the exact comparison below relies on. Weights are stored row by row, one row per
        // output unit.
        double a = s.w.hidden_bias[j];
        for (std::size_t l = 0; l < hidden.size(); ++l) a += s.w.hidden_weight[j * hidden.size() + l] * in.input_act[l];
        hidden[j] = softplus(a);
      }
      for (std::size_t t = 0; t < 3; ++t) {
        double a = s.w.mean_bias[t];
        for (std::size_t l = 0; l < hidden.size(); ++l) a += s.w.mean_weight[t * hidden.size() + l] * hidden[l];
        raw[t] = a;
      }
      EXPECT_EQ(softmax(batch_norm_forward_eval(m.mean_norm, raw)),
                std::vector<double>(rows.row(0).begin(), rows.row(0).end()));
    }
  }
  // Dirichlet without the log-variance layer reads like Laplace.
  EXPECT_EQ(infer_doc_topic_bow(model_of(s, PriorKind::Dirichlet, false), docs, quiet),
            infer_doc_topic_bow(model_of(s, PriorKind::Laplace, true), docs, quiet));
  // Stick-breaking ignores the last mean value.
  TrainedNetwork sb = model_of(s, PriorKind::StickBreaking, true);
  const Matrix before = infer_doc_topic_bow(sb, docs, quiet);
  // A shift this large would visibly change the rows if the third mean value were read at all.
  sb.mean_norm.running_mean[2] = 40.0;
  EXPECT_EQ(infer_doc_topic_bow(sb, docs, quiet), before);
  // Weibull medians that sum to NaN give the uniform row.
  TrainedNetwork nan = model_of(s, PriorKind::Dirichlet, true);
  // One NaN in the running mean spoils topic 1 for each document, and so each document's sum. The
  // fallback must give exactly 1/3 per topic, empty documents included.
  nan.logvar_norm->running_mean[1] = NAN;
  for (double x : infer_doc_topic_bow(nan, docs, quiet).data) EXPECT_EQ(x, 1.0 / 3.0);
}

TEST(NeuralInference, TopicWordRows) {
  const NeuralSetup s = make_setup(EncoderKind::Bow, PriorKind::Laplace);
  const TrainedNetwork m = model_of(s, PriorKind::Laplace, true);
  const Matrix tw = softmax_topic_word(m);
  ASSERT_EQ(tw.rows, 3u);
  ASSERT_EQ(tw.cols, 7u);
  for (std::size_t t = 0; t < 3; ++t) {
    // The expected row is a softmax over the raw weights of topic t, a slice of 7 starting at t *
    // 7; the decoder's batch norm plays no part.
    EXPECT_EQ(std::vector<double>(tw.row(t).begin(), tw.row(t).end()),
              softmax(std::span<const double>(s.w.topic_word_weight.data() + t * 7, 7)));
  }
}

// A larger network and 500 documents, with content terms and without (the decoder's batch norm
// and the draw's gradient then run as the products' tiles finish): the pass, its gradients and
// inference give the same bits on one thread, on teams of 2 and 8 and on the whole team.
TEST(NeuralThreads, SameBitsAtOneThreadAndAtAll) {
  const std::size_t docs = 500, v = 400, h = 16, k = 8, e = 8;
  // One generator feeds the corpus, the features and then each case in turn, so adding, dropping
  // or reordering a draw changes all data after it.
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(77);
  std::vector<std::vector<std::uint32_t>> corpus(docs);
  for (auto& d : corpus)
    for (int t = 0; t < 30; ++t) d.push_back(static_cast<std::uint32_t>(uniform_below(rng, v)));
  const TrainingBags bags = build_training_bags(corpus);
  const Matrix extra = random_matrix(docs, e, rng);
  std::vector<std::size_t> ids(docs);
  // The batch is the whole corpus in its own order, so row d of the content terms belongs to
  // document d.
  std::iota(ids.begin(), ids.end(), 0);
  const std::pair<EncoderKind, PriorKind> cases[] = {{EncoderKind::Bow, PriorKind::Laplace},
                                                     {EncoderKind::BowAdaptedEmbedding, PriorKind::Dirichlet},
                                                     {EncoderKind::EmbeddingOnly, PriorKind::StickBreaking}};
  // Indexed by the numeric value of PriorKind, so the names must keep the order of the
  // enumerators.
  const char* names[] = {"laplace", "dirichlet", "stick_breaking"};
  for (const auto& [kind, prior] : cases) {
    {
      // The Bow encoder takes no extra features: its width is 0 and the minibatch gets a null
      // pointer.
      const std::size_t width = kind == EncoderKind::Bow ? 0 : e;
      Weights w = build_weights(v, width, h, k, kind, rng);
      Minibatch batch;
      gather_minibatch(bags, ids, kind == EncoderKind::Bow ? nullptr : &extra, k, h, batch);
      // Drawn once, before any pass, so each run below sees the same noise and masks and differs
      // only in threads and content terms.
      draw_noise_and_masks(rng, 0.8, batch);
      std::vector<double> alpha(k, 0.5);
      const LaplacePrior lp = laplace_prior(alpha);
      const LossOptions options = parse_neural_options(names[static_cast<int>(prior)], true, 0.5, 0.5);
      // Content terms: a one-hot pair of groups (some documents in neither) and a dense column,
      // with interactions, so every content product spans several tiles.
      ContentTerms content;
      content.num_content = 3;
      content.content_rows = Matrix(docs, 3, 0.0);
      for (std::size_t d = 0; d < docs; ++d) {
        // Document 6 falls in group 0 and document 7 in group 1, while document 10, a multiple of
        // 5, is in neither.
        if (d % 5 != 0) content.content_rows(d, d % 2) = 1.0;
        content.content_rows(d, 2) = uniform01(rng) - 0.5;
      }
      const std::vector<double> deviation = random_matrix(3, v, rng, 0.5).data;
      const std::vector<double> interaction = random_matrix(k * 3, v, rng, 0.5).data;
      content.content_deviation = deviation;
      // This is a view, so the interaction vector has to stay alive for all the runs.
      content.interaction_deviation = std::span<const double>(interaction);
      // Content terms of no covariates add nothing, but take the passes' steps one after the
      // other: the bits the passes without content terms must give.
      ContentTerms no_covariates;
      no_covariates.content_rows = Matrix(docs, 0);
      // Runs forward, then backward from the cache that forward filled. Cache, gradients and
      // workspace are new on each call, so nothing carries over between thread counts. Without
      // terms the content gradients are still returned, as zeros.
      auto run = [&](int threads, const ContentTerms* terms) {
        ForwardCache cache;
        forward_batch(w, lp.means, lp.variances, alpha, options, batch, terms, cache, threads);
        WeightGrads g = zero_grads_like(w);
        BackwardWorkspace ws;
        ContentGrads cg{std::vector<double>(3 * v, 0.0), std::vector<double>(k * 3 * v, 0.0)};
        BackwardExtras extras;
        if (terms) {
          extras.content = terms;
          extras.content_grads = &cg;
        }
        backward_batch(w, lp.means, lp.variances, alpha, options, batch, cache, g, extras, ws, threads);
        return std::make_tuple(cache, g, cg);
      };
      for (const bool with_content : {true, false}) {
        const auto [c1, g1, cg1] = run(1, with_content ? &content : &no_covariates);
        // 0 asks for the whole team. The 1 is not redundant: without content terms it sets the
        // null-pointer path against the reference taken with no_covariates.
        for (int threads : {1, 2, 8, 0}) {
          SCOPED_TRACE(::testing::Message() << names[static_cast<int>(prior)] << ", content " << with_content << ", "
                                            << threads << " threads");
          const auto [ca, ga, cga] = run(threads, with_content ? &content : nullptr);
          EXPECT_EQ(c1.loss, ca.loss);
          EXPECT_EQ(c1.word_dist, ca.word_dist);
          EXPECT_EQ(c1.decoder_bn_cache.x_hat, ca.decoder_bn_cache.x_hat);
          EXPECT_EQ(c1.decoder_stats.batch_mean, ca.decoder_stats.batch_mean);
          EXPECT_EQ(c1.decoder_stats.batch_var, ca.decoder_stats.batch_var);
          EXPECT_EQ(g1, ga);
          EXPECT_EQ(cg1.content_grad, cga.content_grad);
          EXPECT_EQ(cg1.interaction_grad, cga.interaction_grad);
          if (with_content) continue;
          // The pass that zeroes and scales the gradient itself, from a gradient set holding
          // anything: the bits of zero_grads, the pass, then scale_grads.
          WeightGrads mean = zero_grads_like(w);
          // Stale values on purpose: if the pass added to the gradient instead of overwriting it,
          // the 7s would show in the comparison.
          for (auto* t : tensors(mean)) std::fill(t->begin(), t->end(), 7.0);
          BackwardExtras scaled;
          // With 500 documents this is 0.002, turning the summed gradient into a mean.
          scaled.mean_scale = 1.0 / static_cast<double>(docs);
          BackwardWorkspace ws;
          backward_batch(w, lp.means, lp.variances, alpha, options, batch, ca, mean, scaled, ws, threads);
          WeightGrads want = ga;
          scale_grads(want, 1.0 / static_cast<double>(docs));
          EXPECT_EQ(mean, want);
        }
      }
      const auto [c1, g1, cg1] = run(1, &content);
      TrainedNetwork m;
      m.weights = w;
      m.mean_norm = init_batch_norm(k);
      // Feeds the batch statistics of the content run into the running ones, so that inference
      // normalises with values this network produced rather than the initial ones.
      update_running(m.mean_norm, c1.mean_stats);
      m.logvar_norm = init_batch_norm(k);
      update_running(*m.logvar_norm, c1.logvar_stats);
      m.prior = prior;
      // Inference is compared on one thread and on the whole team, with the same features passed
      // for each encoder kind.
      EXPECT_EQ(infer_doc_topic(m, corpus, extra, quiet, 1), infer_doc_topic(m, corpus, extra, quiet, 0));
    }
  }
}

}  // namespace
}  // namespace merova::neural_passes_test
