/*
 * Evaluates the STS model for one document: its log joint density, gradient, curvature, posterior
 * mode and expected word counts. StsDocWorkspace::distributions turns a latent vector into topic
 * weights and one word distribution per topic, and the other workspace methods call it first, so
 * each call overwrites the buffers of the one before. sts_estep_doc chains these steps for
 * fitting, while sts_transform_doc only finds the mode and returns topic proportions. A workspace
 * therefore serves one thread at a time.
 */
#include "models/sts/sts_doc.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/base/error.hpp"
#include "core/numeric/lbfgs.hpp"
#include "core/numeric/linalg.hpp"
#include "core/numeric/softmax.hpp"

namespace merova {

namespace {

// The deviation matrices may be larger than K x V, but not smaller, because shifted_row reads them
// through raw pointers without bounds checks.
void check_content(const StsContent& c) {
  ensure(c.kappa_topic != nullptr && c.kappa_sentiment != nullptr, "STS: missing word deviations");
  ensure(c.num_topics >= 2, "STS: fewer than two topics");
  ensure(c.kappa_topic->rows >= c.num_topics && c.kappa_sentiment->rows >= c.num_topics,
         "STS: fewer deviation rows than topics");
  ensure(c.kappa_topic->cols >= c.num_words() && c.kappa_sentiment->cols >= c.num_words(),
         "STS: deviation rows shorter than the vocabulary");
}

// out[v] = softmax over v of (m_v + kt_v) + level ks_v.
void shifted_row(std::span<const double> m, const double* kt, const double* ks, double level, double* out) {
  const std::size_t v = m.size();
  double top = -std::numeric_limits<double>::infinity();
  for (std::size_t w = 0; w < v; ++w) {
    out[w] = level * ks[w] + (m[w] + kt[w]);
    if (out[w] > top) top = out[w];
  }
  double sum = 0.0;
  for (std::size_t w = 0; w < v; ++w) {
    // Subtracting the largest score makes the largest exponential 1, so large scores cannot
    // overflow and the sum is not zero: scores 1000 and 999 become 1 and 0.368, then 0.731 and
    // 0.269.
    out[w] = std::exp(out[w] - top);
    sum += out[w];
  }
  for (std::size_t w = 0; w < v; ++w) out[w] /= sum;
}

}  // namespace

std::vector<double> sts_topic_word_row(std::span<const double> background, std::span<const double> kappa_topic_row,
                                       std::span<const double> kappa_sentiment_row, double level) {
  ensure(kappa_topic_row.size() >= background.size() && kappa_sentiment_row.size() >= background.size(),
         "STS: deviation row shorter than the vocabulary");
  std::vector<double> out(background.size());
  // An empty vocabulary gives an empty row, with no pointers handed on.
  if (!out.empty()) shifted_row(background, kappa_topic_row.data(), kappa_sentiment_row.data(), level, out.data());
  return out;
}

// Uses the same level for every topic, whereas a document has a separate level for each.
Matrix sts_topic_word_at(const StsContent& content, double level) {
  check_content(content);
  const std::size_t k = content.num_topics, v = content.num_words();
  Matrix out(k, v);
  if (v == 0) return out;
  for (std::size_t t = 0; t < k; ++t)
    shifted_row(content.background, content.kappa_topic->row(t).data(), content.kappa_sentiment->row(t).data(),
                level, out.row(t).data());
  return out;
}

// Sets the state for one latent vector x. Component t below K-1 drives the weight of topic t, and
// component K-1+t is the sentiment level that shifts topic t's word distribution. Components
// beyond 2K-1 are ignored.
void StsDocWorkspace::distributions(std::span<const double> x, const StsContent& content) {
  check_content(content);
  k_ = content.num_topics;
  v_ = content.num_words();
  ensure(x.size() >= content.latent_size(), "STS: latent vector shorter than 2K-1");
  // The unnormalised weights are kept beside theta_, because the word likelihoods use them and
  // account for s_sum_ separately.
  s_ = exp_with_reference(x.first(k_ - 1));
  s_sum_ = 0.0;
  for (double w : s_) s_sum_ += w;
  theta_.resize(k_);
  for (std::size_t t = 0; t < k_; ++t) theta_[t] = s_[t] / s_sum_;
  rows_.resize(k_ * v_);
  if (v_ == 0) return;
  for (std::size_t t = 0; t < k_; ++t)
    shifted_row(content.background, content.kappa_topic->row(t).data(), content.kappa_sentiment->row(t).data(),
                x[k_ - 1 + t], rows_.data() + t * v_);
}

// Needs distributions() to have run for the same x, since it reads s_ and rows_. It fills, per
// word and topic, the posterior topic share phi_ and the word's sentiment deviation less its mean
// under that topic.
void StsDocWorkspace::responsibilities(const StsContent& content, const SparseDoc& doc) {
  const std::size_t n = doc.ids.size();
  means_.assign(k_, 0.0);
  for (std::size_t t = 0; t < k_; ++t) {
    const double* ks = content.kappa_sentiment->row(t).data();
    const double* b = rows_.data() + t * v_;
    double e = 0.0;
    for (std::size_t w = 0; w < v_; ++w) e += ks[w] * b[w];
    means_[t] = e;
  }
  phi_.resize(n * k_);
  centred_at_.resize(n * k_);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t w = doc.ids[i];
    ensure(w < v_, "STS: word id beyond the vocabulary");
    double total = 0.0;
    for (std::size_t t = 0; t < k_; ++t) {
      phi_[i * k_ + t] = s_[t] * rows_[t * v_ + w];
      total += phi_[i * k_ + t];
    }
    for (std::size_t t = 0; t < k_; ++t) {
      // The shares of a word sum to 1, and s_sum_ cancels: products 0.03 and 0.01 give 0.75 and
      // 0.25.
      phi_[i * k_ + t] /= total;
      centred_at_[i * k_ + t] = (*content.kappa_sentiment)(t, w) - means_[t];
    }
  }
}

// Log likelihood of the words plus the Gaussian prior term, leaving out the prior's normalising
// constant. An empty gradient span skips the derivative work.
double StsDocWorkspace::log_joint(std::span<const double> x, const StsContent& content, const SparseDoc& doc,
                                  std::span<const double> mu, std::span<const double> precision,
                                  std::span<double> gradient) {
  distributions(x, content);
  const std::size_t l = content.latent_size(), n = doc.ids.size();
  ensure(mu.size() >= l && precision.size() >= l * l, "STS: prior shorter than the latent vector");
  double like = 0.0, total = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t w = doc.ids[i];
    ensure(w < v_, "STS: word id beyond the vocabulary");
    double p = 0.0;
    for (std::size_t t = 0; t < k_; ++t) p += s_[t] * rows_[t * v_ + w];
    like += doc.counts[i] * std::log(p);
    total += doc.counts[i];
  }
  // Each p used unnormalised weights, so log(s_sum_) is taken off once per token here, which
  // equals dividing every p by s_sum_.
  if (n > 0) like -= total * std::log(s_sum_);
  // pd = P (x - mu), Q = (x - mu)' pd.
  std::vector<double> diff(l), pd(l, 0.0);
  for (std::size_t i = 0; i < l; ++i) diff[i] = x[i] - mu[i];
  double q = 0.0;
  for (std::size_t i = 0; i < l; ++i) {
    double acc = 0.0;
    for (std::size_t j = 0; j < l; ++j) acc += precision[i * l + j] * diff[j];
    pd[i] = acc;
    q += diff[i] * acc;
  }
  if (!gradient.empty()) {
    ensure(gradient.size() >= l, "STS: gradient buffer shorter than the latent vector");
    std::fill(gradient.begin(), gradient.begin() + static_cast<std::ptrdiff_t>(l), 0.0);
    if (n > 0) {
      responsibilities(content, doc);
      for (std::size_t t = 0; t < k_; ++t) {
        double e = 0.0, b = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
          const double np = doc.counts[i] * phi_[i * k_ + t];
          e += np;
          b += np * centred_at_[i * k_ + t];
        }
        // Expected tokens of the topic less those its proportion predicts: with 10 tokens, theta
        // 0.3 and e = 4 the slope is 1. The last topic is the reference and has no entry.
        if (t + 1 < k_) gradient[t] = e - total * theta_[t];
        // The sentiment slope weights each word's centred deviation by the tokens assigned to the
        // topic, so words at the topic's average deviation do not move the level.
        gradient[k_ - 1 + t] = b;
      }
    }
    // The prior pulls towards mu even when the document has no words.
    for (std::size_t j = 0; j < l; ++j) gradient[j] -= pd[j];
  }
  return like - 0.5 * q;
}

// Negative Hessian of the log joint at x, laid out like the latent vector: topic components first,
// then sentiment levels. With no words it is the prior precision alone.
std::vector<double> StsDocWorkspace::laplace_precision(std::span<const double> x, const StsContent& content,
                                                       const SparseDoc& doc, std::span<const double> precision) {
  distributions(x, content);
  const std::size_t l = content.latent_size(), n = doc.ids.size(), k = k_;
  ensure(precision.size() >= l * l, "STS: prior precision shorter than L x L");
  std::vector<double> h(l * l, 0.0);
  if (n > 0) {
    responsibilities(content, doc);
    double total = 0.0;
    for (double c : doc.counts) total += c;
    // Variance of each topic's sentiment direction under its shifted row.
    std::vector<double> var(k, 0.0);
    for (std::size_t t = 0; t < k; ++t) {
      const double* ks = content.kappa_sentiment->row(t).data();
      const double* b = rows_.data() + t * v_;
      double acc = 0.0;
      // Equals the mean square less the squared mean because the row sums to 1: deviations 1 and
      // -1 at probability 0.5 each give 1.
      for (std::size_t w = 0; w < v_; ++w) acc += (ks[w] - means_[t]) * ks[w] * b[w];
      var[t] = acc;
    }
    // Second derivatives of the log likelihood: a for topic with topic, bb for sentiment level p
    // with topic q, c for level with level. They are built over all K topics, and the reference is
    // dropped when copied into h.
    std::vector<double> a(k * k, 0.0), bb(k * k, 0.0), c(k * k, 0.0), first(k, 0.0), first_c(k, 0.0),
        second_c(k, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      const double cnt = doc.counts[i];
      const double* ph = phi_.data() + i * k;
      const double* ce = centred_at_.data() + i * k;
      for (std::size_t p = 0; p < k; ++p) {
        first[p] += cnt * ph[p];
        first_c[p] += cnt * ph[p] * ce[p];
        second_c[p] += cnt * ph[p] * (ce[p] * ce[p] - var[p]);
        // These products of two shares apply to every pair of topics; the terms for p = q alone
        // are collected in first, first_c and second_c and added to the diagonals later.
        for (std::size_t q = 0; q < k; ++q) {
          const double pp = cnt * ph[p] * ph[q];
          a[p * k + q] -= pp;
          bb[p * k + q] -= pp * ce[p];
          c[p * k + q] -= pp * ce[p] * ce[q];
        }
      }
    }
    for (std::size_t p = 0; p < k; ++p) {
      // Curvature of the softmax normaliser, which depends on the token total and not on which
      // words occur.
      for (std::size_t q = 0; q < k; ++q) a[p * k + q] += total * theta_[p] * theta_[q];
      a[p * k + p] += first[p] - total * theta_[p];
      bb[p * k + p] += first_c[p];
      c[p * k + p] += second_c[p];
    }
    // Signs flip here because h is the negative Hessian, and the reference topic's row and column
    // are left out.
    for (std::size_t i = 0; i + 1 < k; ++i)
      for (std::size_t j = 0; j + 1 < k; ++j) h[i * l + j] = -a[i * k + j];
    // Sentiment indices are shifted by K-1, and the cross block is written on both sides so that h
    // stays symmetric for the Cholesky factorisation.
    for (std::size_t s = 0; s < k; ++s) {
      for (std::size_t t = 0; t + 1 < k; ++t) {
        h[(k - 1 + s) * l + t] = -bb[s * k + t];
        h[t * l + (k - 1 + s)] = -bb[s * k + t];
      }
      for (std::size_t r = 0; r < k; ++r) h[(k - 1 + s) * l + (k - 1 + r)] = -c[s * k + r];
    }
  }
  for (std::size_t i = 0; i < l * l; ++i) h[i] += precision[i];
  return h;
}

// Splits each word's count among the topics, one row of K values per distinct word. A row sums to
// that count: a count of 3 with products 0.2 and 0.1 gives 2 and 1.
std::vector<double> StsDocWorkspace::expected_counts(std::span<const double> x, const StsContent& content,
                                                     const SparseDoc& doc) {
  distributions(x, content);
  const std::size_t n = doc.ids.size();
  std::vector<double> out(n * k_);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t w = doc.ids[i];
    ensure(w < v_, "STS: word id beyond the vocabulary");
    double a = 0.0;
    for (std::size_t t = 0; t < k_; ++t) a += s_[t] * rows_[t * v_ + w];
    for (std::size_t t = 0; t < k_; ++t) out[i * k_ + t] = s_[t] * doc.counts[i] * rows_[t * v_ + w] / a;
  }
  return out;
}

// Computes the same quantities as the workspace, but returns them in a result of their own.
StsDocDistributions sts_doc_distributions(std::span<const double> x, const StsContent& content) {
  check_content(content);
  ensure(x.size() >= content.latent_size(), "STS: latent vector shorter than 2K-1");
  const std::size_t k = content.num_topics;
  StsDocDistributions out;
  out.weights = exp_with_reference(x.first(k - 1));
  double sum = 0.0;
  for (double w : out.weights) sum += w;
  out.theta.resize(k);
  for (std::size_t t = 0; t < k; ++t) out.theta[t] = out.weights[t] / sum;
  out.rows = Matrix(k, content.num_words());
  for (std::size_t t = 0; t < k && content.num_words() > 0; ++t)
    shifted_row(content.background, content.kappa_topic->row(t).data(), content.kappa_sentiment->row(t).data(),
                x[k - 1 + t], out.rows.row(t).data());
  return out;
}

double sts_doc_objective(std::span<const double> x, const StsContent& content, const SparseDoc& doc,
                         std::span<const double> mu, std::span<const double> precision) {
  StsDocWorkspace ws;
  return ws.log_joint(x, content, doc, mu, precision, {});
}

// Gradient of the log joint itself, pointing uphill; the sign change for minimising is made in
// sts_minimize_eta.
std::vector<double> sts_doc_gradient(std::span<const double> x, const StsContent& content, const SparseDoc& doc,
                                     std::span<const double> mu, std::span<const double> precision) {
  StsDocWorkspace ws;
  std::vector<double> g(content.latent_size());
  ws.log_joint(x, content, doc, mu, precision, g);
  return g;
}

std::vector<double> sts_doc_laplace_precision(std::span<const double> x, const StsContent& content,
                                              const SparseDoc& doc, std::span<const double> precision) {
  StsDocWorkspace ws;
  return ws.laplace_precision(x, content, doc, precision);
}

std::vector<double> sts_minimize_eta(StsDocWorkspace& ws, std::vector<double> start, const StsContent& content,
                                     const SparseDoc& doc, std::span<const double> mu,
                                     std::span<const double> precision) {
  // The optimiser minimises, so both value and gradient are negated; changing one without the
  // other would send the search the wrong way.
  auto objective = [&](std::span<const double> x, std::span<double> g) {
    const double value = ws.log_joint(x, content, doc, mu, precision, g);
    for (double& gi : g) gi = -gi;
    return -value;
  };
  return lbfgs_minimize(objective, std::move(start), 100, 1e-5, false).x;
}

// Takes the matrix by value because the fallback rewrites it.
StsLaplaceCovariance sts_laplace_covariance(std::vector<double> hessian, std::size_t l) {
  std::optional<std::vector<double>> factor = cholesky(hessian, l);
  // The curvature need not be positive definite, for example when the search stopped short of a
  // mode. It is then made diagonally dominant before a jittered factorisation, so nu is the
  // inverse of the repaired matrix.
  if (!factor) {
    make_diagonally_dominant(hessian, l);
    factor = cholesky_jittered(hessian, l);
  }
  StsLaplaceCovariance out;
  out.nu = cholesky_inverse(*factor, l);
  // The log diagonal of the factor sums to half the log determinant: diagonal 2 and 3 give ln 6,
  // half of ln 36.
  out.half_log_det = sum_log_diagonal(*factor, l);
  return out;
}

StsDocPosterior sts_estep_doc(StsDocWorkspace& ws, std::uint64_t document, const SparseDoc& doc,
                              const StsContent& content, std::vector<double> start, std::span<const double> mu,
                              std::span<const double> precision, double half_log_det_sigma) {
  const std::size_t l = content.latent_size();
  StsDocPosterior out;
  out.document = document;
  out.eta_mean = sts_minimize_eta(ws, std::move(start), content, doc, mu, precision);
  StsLaplaceCovariance cov = sts_laplace_covariance(ws.laplace_precision(out.eta_mean, content, doc, precision), l);
  out.eta_cov = std::move(cov.nu);
  // Laplace approximation of the document's log evidence; the 2 pi factors of the prior and of the
  // approximation cancel. Without words the two determinant terms cancel as well, which is why
  // fit_sts counts 0 for such documents.
  out.bound = ws.log_joint(out.eta_mean, content, doc, mu, precision, {}) - cov.half_log_det - half_log_det_sigma;
  // Computed at the final mean, so these counts belong to the same point as the bound and the
  // covariance.
  out.word_phi = ws.expected_counts(out.eta_mean, content, doc);
  return out;
}

std::vector<double> sts_transform_doc(StsDocWorkspace& ws, const SparseDoc& doc, const StsContent& content,
                                      std::span<const double> precision) {
  const std::size_t k = content.num_topics, l = content.latent_size();
  if (doc.ids.empty()) return std::vector<double>(k, 1.0 / static_cast<double>(k));
  // The zero vector serves as both the starting point and the prior mean, so the result does not
  // depend on a seed or covariates.
  const std::vector<double> zero(l, 0.0);
  const std::vector<double> mode = sts_minimize_eta(ws, zero, content, doc, zero, precision);
  std::vector<double> theta = exp_with_reference(std::span<const double>(mode).first(k - 1));
  double sum = 0.0;
  for (double w : theta) sum += w;
  for (double& w : theta) w /= sum;
  return theta;
}

}  // namespace merova
