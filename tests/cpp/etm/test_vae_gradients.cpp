// The amortised ETM's hand-written gradients against central differences of the batch loss:
// every prior with the contrastive term on and off, a document without words, and the
// topic-embedding gradient through the softmax map; plus the exact-zero cases (a ReLU unit at
// 0, the stick's last logit, a word no topic can produce).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/random/samplers.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "etm/etm_fixtures.hpp"
#include "models/etm/embedding_map.hpp"
#include "models/etm/vae_encoder.hpp"
#include "models/etm/vae_gradients.hpp"
#include "models/neural/backward.hpp"
#include "models/neural/draws.hpp"
#include "models/neural/forward.hpp"
#include "support/finite_difference.hpp"

namespace etm_vae_gradients_test {

using namespace merova;
using namespace merova::etm_test;

namespace {

// Builds a small batch, runs the encoder forward and compares each gradient with differences of a
// loss computed separately. make_setup() fixes parameters, documents and noise; forward() fills
// the batch that the gradient code reads; batch_loss() runs forward() again, so a changed
// parameter reaches the value. The noise is stored, not redrawn, because fresh draws would swamp
// the small differences. check_case() ties these together, and the other tests pin exact values at
// edges. The names here label failures and must follow the order of tensors().
const char* kNames[] = {"w1", "b1", "w2", "b2", "mu_weight", "mu_bias", "logvar_weight", "logvar_bias"};

// beta is a free parameter here, not computed from embeddings. bags is derived from docs, so a
// test that replaces docs must build the bags again.
struct VaeCase {
  EtmVaeEncoder encoder;
  std::vector<std::vector<std::uint32_t>> docs;
  TrainingBags bags;
  Matrix beta, noise;
  PriorKind prior = PriorKind::Laplace;
  bool contrastive = false;
  double weight = 0.7, temp = 0.4;
};

VaeCase make_setup(PriorKind prior, bool contrastive, std::uint64_t seed = 42) {
  VaeCase s;
  s.prior = prior;
  s.contrastive = contrastive;
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
  s.encoder = init_etm_encoder(7, 5, 3, rng);
  for (double& x : s.encoder.w1) x *= 3.0;  // pre-activations away from the kinks
  // Ids stay below the vocabulary size of 7. Repeated words give counts above 1, such as 3 for
  // word 4, and the third document is empty and adds only its KL term.
  s.docs = {{0, 1, 1, 3}, {2, 4, 4, 4, 6, 0}, {}, {5, 0, 6}};
  s.bags = build_training_bags(s.docs);
  s.beta = Matrix(3, 7);
  for (std::size_t k = 0; k < 3; ++k) {
    double total = 0.0;
    // Raw entries lie between 0.2 and 1.2, so after division none falls below about 0.2 / 7.4 =
    // 0.027, which keeps the logarithm in the loss away from its steep end.
    for (double& x : s.beta.row(k)) total += (x = 0.2 + uniform01(rng));
    for (double& x : s.beta.row(k)) x /= total;
  }
  s.noise = normal_matrix(4, 3, 1.0, rng);
  return s;
}

// The result points into the given vector, so the bags must stay alive and unmoved for as long as
// the batch is used.
std::vector<const SparseDoc*> pointers(const std::vector<SparseDoc>& bags) {
  std::vector<const SparseDoc*> out;
  for (const SparseDoc& b : bags) out.push_back(&b);
  return out;
}

// The batch, its forward values and views, and its contrastive term (value and gradients).
double forward(const VaeCase& s, EtmVaeBatch& batch) {
  // The raw counts weigh the reconstruction term, while the normalised bags are the encoder's
  // input.
  batch.count_bags = pointers(s.bags.bows);
  batch.normalised_bags = pointers(s.bags.encoder_bows);
  etm_vae_encode_rows(s.encoder, batch.normalised_bags, true, batch.rows, 1);
  batch.noise = s.noise;
  const std::size_t b = s.docs.size(), k = 3;
  // check_case() passes the same batch twice; without clearing, the second pass would append to
  // the first one's samples.
  batch.samples.clear();
  batch.noise_free.clear();
  Matrix anchors(b, k), positives(b, k);
  for (std::size_t d = 0; d < b; ++d) {
    batch.samples.push_back(etm_vae_reparameterise(batch.rows.mu.row(d), batch.rows.logvar.row(d), s.noise.row(d),
                                                   s.prior, false));
    batch.noise_free.push_back(
        etm_vae_reparameterise(batch.rows.mu.row(d), batch.rows.logvar.row(d), {}, s.prior, true));
    // The proportions drawn with noise are the anchors, and the noise-free ones of the same
    // document are their positives.
    std::copy(batch.samples[d].theta.begin(), batch.samples[d].theta.end(), anchors.row(d).begin());
    std::copy(batch.noise_free[d].theta.begin(), batch.noise_free[d].theta.end(), positives.row(d).begin());
  }
  batch.sampled_grads.reset();
  batch.noise_free_grads.reset();
  if (!s.contrastive) return 0.0;
  // The batch loss is a sum over documents, so the weight is multiplied by the batch size: 4 * 0.7
  // = 2.8. Value and gradients must carry the same factor, or the difference check fails.
  const double scale = static_cast<double>(b) * s.weight;
  auto [g1, g2] = contrastive_loss_backward(anchors, positives, s.temp);
  for (double& x : g1.data) x *= scale;
  for (double& x : g2.data) x *= scale;
  batch.sampled_grads = std::move(g1);
  batch.noise_free_grads = std::move(g2);
  return scale * contrastive_loss(anchors, positives, s.temp);
}

// The loss by its definition: reconstruction, KL against the unit prior, contrastive term.
double batch_loss(const VaeCase& s) {
  // A new batch for each evaluation means that nothing from an earlier parameter value is carried
  // over.
  EtmVaeBatch batch;
  double loss = forward(s, batch);
  const std::vector<double> zeros(3, 0.0), ones(3, 1.0);
  for (std::size_t d = 0; d < s.docs.size(); ++d) {
    const EtmVaeSample& x = batch.samples[d];
    const SparseDoc& bag = s.bags.bows[d];
    for (std::size_t j = 0; j < bag.ids.size(); ++j) {
      double p = 0.0;
      for (std::size_t k = 0; k < 3; ++k) p += x.theta[k] * s.beta(k, bag.ids[j]);
      // The 1e-6 keeps the logarithm finite when no topic gives the word any probability. The
      // gradient code must use the same constant for the two losses to agree.
      loss -= bag.counts[j] * std::log(p + 1e-6);
    }
    // The Dirichlet case is sampled through a Weibull and has its own KL. The other two,
    // stick-breaking included, pay the Gaussian KL on mu and logvar.
    if (s.prior == PriorKind::Dirichlet) {
      for (std::size_t k = 0; k < 3; ++k) loss += weibull_gamma_kl(1.0, x.shape[k], x.scale[k]);
    } else {
      loss += gaussian_kl(batch.rows.mu.row(d), batch.rows.logvar.row(d), zeros.data(), ones);
    }
  }
  return loss;
}

void check_case(PriorKind prior, bool contrastive) {
  SCOPED_TRACE("prior " + std::to_string(static_cast<int>(prior)) + (contrastive ? " contrastive" : ""));
  VaeCase s = make_setup(prior, contrastive);
  EtmVaeBatch batch;
  forward(s, batch);
  // A difference taken across a ReLU kink mixes the slopes 0 and 1 and would disagree with a
  // correct gradient. A failed assertion leaves this case only; the caller goes on with the next.
  for (const Matrix* z : {&batch.rows.z1, &batch.rows.z2})
    for (double x : z->data) ASSERT_GT(std::fabs(x), 1e-4) << "a pre-activation at a ReLU kink";
  EtmVaeGrads grads = zero_grads_like(s.encoder);
  Matrix beta_grad(3, 7, 0.0);
  EtmVaeWorkspace ws;
  const double loss = etm_vae_batch_gradients(s.encoder, s.beta, prior, batch, grads, beta_grad, ws, 1);
  // The gradient function takes the contrastive gradients from the batch but leaves that term out
  // of its returned loss, so its value is added here.
  const double contrastive_part = contrastive ? forward(s, batch) : 0.0;
  EXPECT_NEAR(loss + contrastive_part, batch_loss(s), 1e-10 * std::fabs(loss));
  auto f = [&] { return batch_loss(s); };
  // The pointers lead into s.encoder itself, so a parameter changed through them is seen by
  // batch_loss(s).
  const auto params = tensors(s.encoder);
  const auto g = tensors(grads);
  for (std::size_t t = 0; t < kEtmEncoderTensors; ++t) test_support::check_gradient(kNames[t], *params[t], *g[t], f);
  // Entries of beta are varied one at a time without normalising the row again, so this is the
  // gradient for unconstrained entries; the softmax map has its own test below.
  test_support::check_gradient("beta", s.beta.data, beta_grad.data, f);
}

}  // namespace

TEST(EtmVaeGradients, EveryPriorWithAndWithoutTheContrastiveTerm) {
  for (PriorKind prior : {PriorKind::Laplace, PriorKind::Dirichlet, PriorKind::StickBreaking})
    for (bool contrastive : {false, true}) check_case(prior, contrastive);
}

TEST(EtmVaeGradients, AnEmptyBagWithAUnitAtZeroAddsOnlyItsKlTerm) {
  VaeCase s = make_setup(PriorKind::Laplace, false);
  s.encoder.b1[0] = 0.0;  // the empty document's first unit sits exactly on the kink
  s.docs = {{}};
  s.bags = build_training_bags(s.docs);
  EtmVaeBatch batch;
  // The noise still has four rows from the setup, but forward() reads only the first for this
  // single document.
  forward(s, batch);
  // With no words to add, the first layer's pre-activation is the bias alone, so it is exactly 0.
  ASSERT_EQ(batch.rows.z1(0, 0), 0.0);
  EtmVaeGrads grads = zero_grads_like(s.encoder);
  Matrix beta_grad(3, 7, 0.0);
  EtmVaeWorkspace ws;
  const double loss = etm_vae_batch_gradients(s.encoder, s.beta, s.prior, batch, grads, beta_grad, ws, 1);
  const std::vector<double> zeros(3, 0.0), ones(3, 1.0);
  EXPECT_DOUBLE_EQ(loss, gaussian_kl(batch.rows.mu.row(0), batch.rows.logvar.row(0), zeros.data(), ones));
  for (double x : beta_grad.data) EXPECT_EQ(x, 0.0);
  // The weights of the first layer are reached only through words, and the bag has none.
  for (double x : grads.w1) EXPECT_EQ(x, 0.0);
  // At the kink the derivative is taken as 0, so even the bias of that unit gets no gradient.
  EXPECT_EQ(grads.b1[0], 0.0);
  for (std::size_t j = 0; j < 5; ++j) EXPECT_EQ(grads.w2[j * 5 + 0], 0.0);  // h1_0 = 0 feeds nothing
}

TEST(EtmVaeGradients, TheStickEndAndAnUnreachableWord) {
  const std::vector<double> mu = {0.3, -0.2, 0.9}, logvar = {-0.5, 0.1, 0.2}, noise = {0.4, -1.1, 0.7};
  Matrix beta(3, 2, 0.5);
  // Word 1 has probability 0 under each topic, so its mixture probability is 0 whatever theta is.
  for (std::size_t k = 0; k < 3; ++k) beta(k, 1) = 0.0;  // no topic produces word 1
  SparseDoc bag;
  bag.ids = {1};
  bag.counts = {2.0};
  Matrix beta_grad(3, 2, 0.0);
  std::vector<double> g_mu(3), g_logvar(3);
  const EtmVaeSample s = etm_vae_reparameterise(mu, logvar, noise, PriorKind::StickBreaking, false);
  const EtmVaeSample det = etm_vae_reparameterise(mu, logvar, {}, PriorKind::StickBreaking, true);
  // These stand for contrastive gradients with respect to theta. Their last entries are not zero,
  // so the check on g_mu[2] shows that they do not leak into the last logit.
  const std::vector<double> g1 = {0.1, 0.2, 0.3}, g2 = {-0.3, 0.5, 0.4};
  const double loss = etm_vae_head_gradients(bag, mu, logvar, noise, s, &det, g1, g2, beta, PriorKind::StickBreaking,
                                             beta_grad, g_mu, g_logvar);
  const std::vector<double> zeros(3, 0.0), ones(3, 1.0);
  // What remains after the KL term is the reconstruction: a count of 2 times -ln(1e-6) = 13.8155.
  EXPECT_NEAR(loss - gaussian_kl(mu, logvar, zeros.data(), ones), 2.0 * 13.815510557964274, 1e-12);
  // The last logit reaches theta through nothing: only the KL term's mu_{K-1} is left.
  EXPECT_EQ(g_mu[2], mu[2]);
  // Altering the last head value leaves the stick's proportions as they were.
  const std::vector<double> moved = {0.3, -0.2, 5.0};
  // Here the noise is passed along with the noise-free flag, while det was made with none, so
  // equality also shows that the noise is ignored.
  EXPECT_EQ(etm_vae_reparameterise(moved, logvar, noise, PriorKind::StickBreaking, true).theta, det.theta);
}

TEST(EtmVaeGradients, AlphaGradientThroughTheSoftmaxMap) {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(9);
  const Matrix rho = normal_matrix(8, 3, 1.0, rng);
  Matrix alpha = normal_matrix(2, 3, 0.8, rng);
  // The loss is the sum of g times beta with g held fixed, so its derivative in beta is g itself.
  // That leaves the softmax map as the only thing under test.
  const Matrix g = normal_matrix(2, 8, 1.0, rng);
  auto loss = [&] {
    const Matrix beta = topic_word_from_embeddings(rho, alpha, 1);
    double s = 0.0;
    for (std::size_t i = 0; i < beta.size(); ++i) s += g.data[i] * beta.data[i];
    return s;
  };
  Matrix grad(2, 3, 0.0), r;
  etm_alpha_gradient(g, topic_word_from_embeddings(rho, alpha, 1), rho, grad, r, 1);
  // The loss lambda builds beta again from alpha on each call, so changes made through alpha.data
  // take effect.
  test_support::check_gradient("alpha", alpha.data, grad.data, loss);
}

TEST(EtmVaeEncoder, NoiseFreeDrawsIgnoreTheNoiseAndEmptyBagsUseTheBiases) {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(1);
  const EtmVaeEncoder e = init_etm_encoder(6, 4, 3, rng);
  const EtmVaeEncoderPass pass = etm_vae_encode(e, SparseDoc{});
  // An empty bag adds nothing to the first layer, which leaves its biases exactly.
  EXPECT_EQ(pass.z1, e.b1);
  const std::vector<double> noise = {5.0, -5.0, 1.0};
  for (PriorKind prior : {PriorKind::Laplace, PriorKind::Dirichlet, PriorKind::StickBreaking}) {
    const EtmVaeSample a = etm_vae_reparameterise(pass.mu, pass.logvar, noise, prior, true);
    const EtmVaeSample b = etm_vae_reparameterise(pass.mu, pass.logvar, {}, prior, true);
    EXPECT_EQ(a.theta, b.theta);
    double total = 0.0;
    for (double x : a.theta) total += x;
    EXPECT_NEAR(total, 1.0, 1e-15);
  }
  const EtmVaeSample w = etm_vae_reparameterise(pass.mu, pass.logvar, {}, PriorKind::Dirichlet, true);
  for (std::size_t k = 0; k < 3; ++k) {
    // The noise-free Weibull draw uses its median: for a uniform of 0.5, ln(-ln 0.5) = ln(ln 2),
    // about -0.3665.
    EXPECT_EQ(w.log_neg_log[k], kLnLn2);
    // Shape and scale have floors of 1 and 1e-4, which the encoder's output cannot push them
    // below.
    EXPECT_GE(w.shape[k], 1.0);
    EXPECT_GE(w.scale[k], 1e-4);
  }
  // The batch kernel has the single pass's bits for each row.
  const SparseDoc a = bow_frequencies(std::vector<std::uint32_t>{0, 2, 2, 5}), b = bow_frequencies(std::vector<std::uint32_t>{1});
  const std::vector<const SparseDoc*> two = {&a, &b};
  EtmEncoderRows rows;
  etm_vae_encode_rows(e, two, true, rows);
  // mu is taken from row 1 and logvar from row 0, so results written to the wrong row would show
  // up.
  EXPECT_EQ(std::vector<double>(rows.mu.row(1).begin(), rows.mu.row(1).end()), etm_vae_encode(e, b).mu);
  EXPECT_EQ(std::vector<double>(rows.logvar.row(0).begin(), rows.logvar.row(0).end()), etm_vae_encode(e, a).logvar);
}

}  // namespace etm_vae_gradients_test
