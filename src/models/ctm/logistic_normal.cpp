/*
 * Evaluates one document's negative log joint over eta, minimises it with L-BFGS and builds the
 * Laplace approximation at a given eta. prepare comes first: it copies the document's counts and
 * the matching topic-word entries into two layouts, by topic for the mixtures and by word for the
 * per-word steps, and later evaluations read those copies. From eta, weights sets w_ and z_,
 * mixtures sets s_, and the value, gradient, Hessian and phi follow from these. The scratch
 * vectors are shared between methods and overwritten, so the order of steps matters and a
 * workspace serves one thread at a time. The free functions at the end wrap a fresh workspace
 * around one call.
 */
#include "models/ctm/logistic_normal.hpp"

#include <algorithm>
#include <cmath>

#include "core/base/error.hpp"
#include "core/base/vector_clones.hpp"
#include "core/numeric/lbfgs.hpp"
#include "core/numeric/linalg.hpp"
#include "core/numeric/softmax.hpp"

namespace merova {
namespace {

// s[i] = sum over t < k of weight[t] by_topic[t][i], t ascending.
MEROVA_VECTOR_CLONES void mixture_kernel(const double* weight, const double* by_topic, std::size_t k, std::size_t n,
                                         double* s) {
  std::fill(s, s + n, 0.0);
  for (std::size_t t = 0; t < k; ++t) {
    const double wt = weight[t];
    const double* b = by_topic + t * n;
    for (std::size_t i = 0; i < n; ++i) s[i] += wt * b[i];
  }
}

// acc[t] = sum over i < n of (c_i / s_i) w_t by_word[i][t], i ascending.
MEROVA_VECTOR_CLONES void responsibility_kernel(const double* counts, const double* s, const double* w,
                                                const double* by_word, std::size_t k, std::size_t n, double* acc) {
  std::fill(acc, acc + k, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    // s_i is the sum of w_t b[t] over the topics, so the K terms added for word i sum to c_i. With
    // c_i = 2 and s_i = 0.5, r is 4, and a topic with w_t b[t] = 0.125 receives 0.5 of the 2
    // occurrences.
    const double r = counts[i] / s[i];
    const double* b = by_word + i * k;
    for (std::size_t t = 0; t < k; ++t) acc[t] += r * w[t] * b[t];
  }
}

// by_topic[t][i] = rows[t][ids[i]] and by_word[i][t] the same, t < k, i < n.
MEROVA_VECTOR_CLONES void gather_kernel(TopicRows rows, const std::uint64_t* ids, std::size_t k, std::size_t n,
                                        double* by_topic, double* by_word) {
  for (std::size_t t = 0; t < k; ++t) {
    const double* row = rows.row(t);
    double* out = by_topic + t * n;
    for (std::size_t i = 0; i < n; ++i) out[i] = row[ids[i]];
  }
  // The second layout is a transpose of the first, which avoids another round of scattered reads
  // from the wide topic rows.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t t = 0; t < k; ++t) by_word[i * k + t] = by_topic[t * n + i];
}

// phi[i][t] = w_t by_word[i][t] sqrt(c_i) / s_i.
MEROVA_VECTOR_CLONES void root_weighted_phi_kernel(const double* w, const double* by_word, const double* sqrt_counts,
                                                   const double* s, std::size_t k, std::size_t n, double* phi) {
  for (std::size_t i = 0; i < n; ++i) {
    const double* b = by_word + i * k;
    double* ph = phi + i * k;
    // Only the square root of the count goes in, so a product of two entries of the same row
    // carries the full c_i.
    const double sc = sqrt_counts[i], si = s[i];
    for (std::size_t t = 0; t < k; ++t) ph[t] = w[t] * b[t] * sc / si;
  }
}

// Each row of phi times sqrt(c_i) (giving the expected counts), and acc[t] their sum over i
// ascending from +0.
MEROVA_VECTOR_CLONES void expected_counts_kernel(const double* sqrt_counts, std::size_t k, std::size_t n, double* phi,
                                                 double* acc) {
  std::fill(acc, acc + k, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    double* ph = phi + i * k;
    const double sc = sqrt_counts[i];
    for (std::size_t t = 0; t < k; ++t) {
      // The row already holds one factor sqrt(c_i), and this second one completes c_i. Running the
      // kernel twice on the same phi would overcount.
      ph[t] *= sc;
      acc[t] += ph[t];
    }
  }
}

constexpr std::size_t kTileRows = 4, kTileCols = 8;

// The lower triangle of sum over i < n of p_i p_i' (p_i the first k1 entries of row i of `phi`,
// n rows of stride k), each entry summed over i ascending from +0, into h (k1 x k1; the upper
// triangle gets some partial products and is left to the caller). The rows are first copied
// into `padded` with a zero border to whole tiles, so every tile keeps its 4 x 8 sums in
// registers across the rows.
MEROVA_VECTOR_CLONES void outer_product_kernel(const double* phi, std::size_t n, std::size_t k, std::size_t k1,
                                               double* padded, double* h) {
  // Both sizes round up: k1 = 9 gives rows = 12 and stride = 16, while k1 = 5 gives 8 and 8. The
  // stride is a multiple of the tile width and at least rows, so no tile column reaches past its
  // padded row.
  const std::size_t rows = (k1 + kTileRows - 1) / kTileRows * kTileRows;
  const std::size_t stride = (rows + kTileCols - 1) / kTileCols * kTileCols;
  for (std::size_t i = 0; i < n; ++i) {
    double* out = padded + i * stride;
    std::copy(phi + i * k, phi + i * k + k1, out);
    std::fill(out + k1, out + stride, 0.0);
  }
  for (std::size_t a0 = 0; a0 < rows; a0 += kTileRows) {
    // The bound covers the diagonal and everything left of it. At a0 = 4 only the tile at b0 = 0
    // runs, since it already spans columns 0 to 7; at a0 = 8 the tiles at 0 and 8 run.
    for (std::size_t b0 = 0; b0 < a0 + kTileRows; b0 += kTileCols) {
      double acc[kTileRows][kTileCols] = {};
      for (std::size_t i = 0; i < n; ++i) {
        const double* p = padded + i * stride;
        for (std::size_t r = 0; r < kTileRows; ++r) {
          const double pa = p[a0 + r];
          for (std::size_t c = 0; c < kTileCols; ++c) acc[r][c] += pa * p[b0 + c];
        }
      }
      // Tiles on the border also hold sums for the zero padding, and these limits keep them from
      // being written outside the k1 x k1 matrix.
      for (std::size_t r = 0; r < kTileRows && a0 + r < k1; ++r)
        for (std::size_t c = 0; c < kTileCols && b0 + c < k1; ++c) h[(a0 + r) * k1 + b0 + c] = acc[r][c];
    }
  }
}

// Doubles outer_product_kernel's `padded` needs: one row more than it fills, because the
// vectorised tile loop (GCC 12, AVX-512) loads a whole vector that reaches into the next row.
std::size_t outer_product_scratch(std::size_t n, std::size_t k1) {
  // The rounding must stay the same as in outer_product_kernel, or the buffer and its stride
  // disagree. For n = 10 and k1 = 5 the stride is 8 and the result 11 * 8 = 88.
  const std::size_t rows = (k1 + kTileRows - 1) / kTileRows * kTileRows;
  return (n + 1) * ((rows + kTileCols - 1) / kTileCols * kTileCols);
}

}  // namespace

TopicRows group_topic_rows(const Array3& by_group, std::size_t g) {
  ensure(g < by_group.d0, "content group index out of range");
  return {by_group.data.data() + g * by_group.d1 * by_group.d2, by_group.d1, by_group.d2};
}

// Sizes all scratch for n_ words and k topics, and checks each word id before gather_kernel, which
// indexes the rows unchecked. Counts beyond the number of ids are ignored. The first check also
// guarantees k >= 1, so the k - 1 sizes cannot wrap. An empty document is allowed and leaves
// total_ at 0.
void EtaWorkspace::prepare(TopicRows rows, const SparseDoc& doc, std::size_t k) {
  ensure(k >= 1 && rows.num_topics >= k, "logistic-normal document: fewer topic-word rows than topics");
  ensure(doc.counts.size() >= doc.ids.size(), "logistic-normal document: fewer counts than word ids");
  n_ = doc.ids.size();
  k_ = k;
  by_word_.resize(n_ * k);
  by_topic_.resize(k * n_);
  counts_.assign(doc.counts.begin(), doc.counts.begin() + static_cast<std::ptrdiff_t>(n_));
  sqrt_counts_.resize(n_);
  total_ = 0.0;
  for (std::size_t i = 0; i < n_; ++i) {
    ensure(doc.ids[i] < rows.num_words, "logistic-normal document: word id beyond the topic-word rows");
    total_ += counts_[i];
    sqrt_counts_[i] = std::sqrt(counts_[i]);
  }
  gather_kernel(rows, doc.ids.data(), k, n_, by_topic_.data(), by_word_.data());
  w_.resize(k);
  acc_.resize(k);
  theta_.resize(k);
  s_.resize(n_);
  diff_.resize(k - 1);
  pd_.resize(k - 1);
}

// Fills w_ without normalising it and keeps the sum in z_, so callers must either divide by z_ or
// add the N ln z_ term themselves. With K = 2 and eta = (0), w_ is (1, 1) and z_ is 2.
void EtaWorkspace::weights(std::span<const double> eta) {
  ensure(eta.size() + 1 == k_, "logistic-normal document: eta length does not match the topics");
  for (std::size_t j = 0; j + 1 < k_; ++j) w_[j] = std::exp(eta[j]);
  w_[k_ - 1] = 1.0;
  z_ = 0.0;
  for (std::size_t t = 0; t < k_; ++t) z_ += w_[t];
}

// Topic by topic, so each S_i still sums over k in index order while the words vectorise.
void EtaWorkspace::mixtures(const std::vector<double>& weight) {
  // Given w_ this yields unnormalised mixtures, given theta_ it yields word probabilities. Both
  // uses overwrite s_, so whatever needs the earlier values has to run before the next call.
  mixture_kernel(weight.data(), by_topic_.data(), k_, n_, s_.data());
}

// Returns half the quadratic form, and leaves eta - mu in diff_. For a difference (1, 2) and P =
// diag(2, 1), pd_ is (2, 2) and q is 1 * 2 + 2 * 2 = 6, so the result is 3.
double EtaWorkspace::prior_term(std::span<const double> eta, std::span<const double> mu,
                                std::span<const double> precision, bool with_gradient) {
  const std::size_t k1 = k_ - 1;
  ensure(mu.size() >= k1, "logistic-normal document: prior mean shorter than K-1");
  ensure(precision.size() >= k1 * k1, "logistic-normal document: precision smaller than (K-1)^2");
  for (std::size_t j = 0; j < k1; ++j) diff_[j] = eta[j] - mu[j];
  double q = 0.0;
  if (quadratic_from_product_) {
    for (std::size_t j = 0; j < k1; ++j) {
      const double* p = precision.data() + j * k1;
      double s = 0.0;
      for (std::size_t l = 0; l < k1; ++l) s += p[l] * diff_[l];
      pd_[j] = s;
    }
    for (std::size_t j = 0; j < k1; ++j) q += diff_[j] * pd_[j];
    return 0.5 * q;
  }
  for (std::size_t j = 0; j < k1; ++j) {
    const double* p = precision.data() + j * k1;
    const double dj = diff_[j];
    double s = 0.0;
    for (std::size_t l = 0; l < k1; ++l) {
      q += dj * p[l] * diff_[l];
      s += p[l] * diff_[l];
    }
    // Without a gradient request this path leaves pd_ from an earlier evaluation in place, so pd_
    // may be read only after a call with with_gradient set.
    if (with_gradient) pd_[j] = s;
  }
  return 0.5 * q;
}

// The mixtures use unnormalised weights, and the total_ * ln(z_) term makes up for it once instead
// of dividing for each word. An empty gradient span means value only and returns before pd_ or
// acc_ is needed. For a document without words the value reduces to the prior term.
double EtaWorkspace::value_gradient(std::span<const double> eta, std::span<const double> mu,
                                    std::span<const double> precision, std::span<double> gradient) {
  weights(eta);
  mixtures(w_);
  const bool with_gradient = !gradient.empty();
  const double q = prior_term(eta, mu, precision, with_gradient);
  double loglik = 0.0;
  for (std::size_t i = 0; i < n_; ++i) loglik += counts_[i] * std::log(s_[i]);
  const double value = q - loglik + total_ * std::log(z_);
  if (!with_gradient) return value;
  ensure(gradient.size() + 1 == k_, "logistic-normal document: gradient length does not match the topics");
  responsibility_kernel(counts_.data(), s_.data(), w_.data(), by_word_.data(), k_, n_, acc_.data());
  const double nz = total_ / z_;
  // Turns the expected topic counts into their excess over N theta_t. With total_ = 10, w_ = (1,
  // 1) and an expected count of 7 for topic 0, acc_[0] becomes 7 - 5 = 2, and the gradient is
  // pd_[0] - 2. The last topic gets no gradient entry because its component is fixed at 0.
  for (std::size_t t = 0; t < k_; ++t) acc_[t] -= nz * w_[t];
  for (std::size_t j = 0; j + 1 < k_; ++j) gradient[j] = pd_[j] - acc_[j];
  return value;
}

// The Hessian is P + sum_i c_i r_i r_i' - N theta theta' - diag(expected counts - N theta), where
// r_i are word i's topic responsibilities. phi_ passes through two states: it holds r_i sqrt(c_i)
// while the products are formed, then r_i c_i for the column sums and the returned phi. Neither
// form checks that eta is really an optimum.
LaplacePosterior EtaWorkspace::laplace(std::span<const double> eta, std::span<const double> mu,
                                       std::span<const double> precision, double log_det_term, bool diagonal) {
  const std::size_t k = k_, k1 = k_ - 1, n = n_;
  weights(eta);
  for (std::size_t t = 0; t < k; ++t) theta_[t] = w_[t] / z_;
  mixtures(w_);
  const double q = prior_term(eta, mu, precision, false);

  // phi by word, first carrying sqrt(c_i) so that phi phi' gives the count-weighted products.
  phi_.resize(n * k);
  root_weighted_phi_kernel(w_.data(), by_word_.data(), sqrt_counts_.data(), s_.data(), k, n, phi_.data());
  const double big_n = total_;
  LaplacePosterior out;
  double log_term = 0.0;  // G: -0.5 ln det of the matrix inverted
  if (!diagonal) {
    std::vector<double>& h = hessian_;
    h.resize(k1 * k1);
    padded_.resize(outer_product_scratch(n, k1));
    outer_product_kernel(phi_.data(), n, k, k1, padded_.data(), h.data());
    for (std::size_t a = 0; a < k1; ++a)
      for (std::size_t b = 0; b <= a; ++b) {
        // Only the lower triangle is read from the kernel's output; the mirrored write replaces
        // the partial products left above the diagonal.
        h[a * k1 + b] = h[a * k1 + b] - big_n * theta_[a] * theta_[b];
        h[b * k1 + a] = h[a * k1 + b];
      }
    // Has to follow the outer product, because it rescales phi_ in place and the products need the
    // square-root form. acc_ now holds the expected count of each topic.
    expected_counts_kernel(sqrt_counts_.data(), k, n, phi_.data(), acc_.data());
    for (std::size_t a = 0; a < k1; ++a) h[a * k1 + a] -= acc_[a] - big_n * theta_[a];
    for (std::size_t e = 0; e < k1 * k1; ++e) h[e] += precision[e];
    // With K = 1 there is nothing to invert: nu stays empty and log_term stays 0.
    if (k1 > 0) {
      factor_.resize(k1 * k1);
      inverse_scratch_.resize(k1 * k1);
      // When the plain factorisation fails, h itself is repaired and factored again with jitter.
      // The covariance and the log determinant below both come from whichever factor_ results, so
      // they describe the same matrix.
      if (!cholesky_factor_into(h, k1, factor_)) {
        make_diagonally_dominant(h, k1);
        factor_ = cholesky_jittered(h, k1);
      }
      out.nu.resize(k1 * k1);
      cholesky_inverse_into(factor_, k1, inverse_scratch_, out.nu);
      // With H = L L', ln det H is twice the sum of ln L_aa, so the half cancels. A diagonal of
      // (2, 3) gives det 36 and log_term = -ln 6.
      log_term = -sum_log_diagonal(factor_, k1);
    }
  } else {
    out.nu.assign(k1 * k1, 0.0);
    for (std::size_t a = 0; a < k1; ++a) {
      double d = 0.0;
      // phi_ still carries sqrt(c_i) here, so its squares are the count-weighted ones; the
      // rescaling loop must come after this one.
      for (std::size_t i = 0; i < n; ++i) d += phi_[i * k + a] * phi_[i * k + a];
      acc_[a] = d - big_n * theta_[a] * theta_[a];
    }
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t t = 0; t < k; ++t) phi_[i * k + t] *= sqrt_counts_[i];
    for (std::size_t a = 0; a < k1; ++a) {
      double colsum = 0.0;
      for (std::size_t i = 0; i < n; ++i) colsum += phi_[i * k + a];
      const double haa = acc_[a] - (colsum - big_n * theta_[a]) + precision[a * k1 + a];
      // The floor keeps the variance positive and finite when the curvature is not: haa = -0.5
      // gives h = 1e-12, a variance of 1e12 and about +13.8 in log_term.
      const double h = haa > 1e-12 ? haa : 1e-12;  // a NaN fails the test too
      out.nu[a * k1 + a] = 1.0 / h;
      log_term += -0.5 * std::log(h);
    }
  }

  // s_ is replaced by mixtures under the normalised proportions, so the log likelihood below needs
  // no ln(z_) correction. phi_ was built from the old s_ and is already finished.
  mixtures(theta_);
  double loglik = 0.0;
  for (std::size_t i = 0; i < n; ++i) loglik += counts_[i] * std::log(s_[i]);
  out.doc_bound = log_term + loglik - q - log_det_term;

  out.phi = Matrix(k, n);
  // The scratch is laid out by word, the result by topic, so this copy transposes.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t t = 0; t < k; ++t) out.phi(t, i) = phi_[i * k + t];
  return out;
}

// Needs a prior prepare, and a start of length K - 1, which weights enforces at the first
// evaluation. The L-BFGS scratch is kept in the workspace for reuse by the next document.
std::vector<double> EtaWorkspace::minimize(std::vector<double> start, std::span<const double> mu,
                                           std::span<const double> precision) {
  auto objective = [&](std::span<const double> x, std::span<double> g) { return value_gradient(x, mu, precision, g); };
  return lbfgs_minimize(objective, std::move(start), 40, 1e-5, false, kLbfgsHistory, lbfgs_).x;
}

EtaValueGradient eta_objective_gradient(std::span<const double> eta, TopicRows rows, const SparseDoc& doc,
                                        std::span<const double> mu, std::span<const double> precision) {
  EtaWorkspace ws;
  ws.prepare(rows, doc, eta.size() + 1);
  EtaValueGradient out;
  out.gradient.resize(eta.size());
  // One topic leaves no free component: the gradient stays empty and the value is just minus the
  // log likelihood of the words.
  if (eta.empty()) {
    out.value = ws.value_gradient(eta, mu, precision, {});
    return out;
  }
  out.value = ws.value_gradient(eta, mu, precision, out.gradient);
  return out;
}

double eta_objective(std::span<const double> eta, TopicRows rows, const SparseDoc& doc,
                     std::span<const double> mu, std::span<const double> precision) {
  // Computes the gradient as well and drops it, so a caller wanting both should use
  // eta_objective_gradient once.
  return eta_objective_gradient(eta, rows, doc, mu, precision).value;
}

std::vector<double> eta_gradient(std::span<const double> eta, TopicRows rows, const SparseDoc& doc,
                                 std::span<const double> mu, std::span<const double> precision) {
  return eta_objective_gradient(eta, rows, doc, mu, precision).gradient;
}

std::vector<double> prior_mean_from_covariates(std::span<const double> x, const Matrix& gamma) {
  std::vector<double> out(gamma.cols, 0.0);
  // Surplus covariates are ignored and missing ones count as 0. For x = (1, 2) and gamma rows
  // (0.5, 0) and (0.1, 0.3) the mean is (0.7, 0.6).
  const std::size_t m = std::min(x.size(), gamma.rows);
  for (std::size_t j = 0; j < m; ++j) {
    const double xj = x[j];
    const double* g = gamma.data.data() + j * gamma.cols;
    for (std::size_t i = 0; i < gamma.cols; ++i) out[i] += xj * g[i];
  }
  return out;
}

LaplacePosterior compute_laplace_posterior(std::span<const double> eta, TopicRows rows, const SparseDoc& doc,
                                           std::span<const double> mu, std::span<const double> precision,
                                           double log_det_term, bool diagonal) {
  EtaWorkspace ws;
  ws.prepare(rows, doc, eta.size() + 1);
  return ws.laplace(eta, mu, precision, log_det_term, diagonal);
}

std::vector<double> lbfgs_minimize_ctm_eta(TopicRows rows, std::span<const double> mu,
                                           std::span<const double> precision, const SparseDoc& doc) {
  // Without counts only the prior term remains, and a positive definite P puts its minimum at mu,
  // so no search is needed. The topic rows are not checked on this path.
  if (doc.ids.empty()) return softmax_with_reference(mu);
  EtaWorkspace ws;
  ws.prepare(rows, doc, mu.size() + 1);
  const std::vector<double> eta = ws.minimize(std::vector<double>(mu.size(), 0.0), mu, precision);
  return softmax_with_reference(eta);
}

}  // namespace merova
