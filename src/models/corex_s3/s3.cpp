/*
 * Turns document embeddings into signed topic axes and scores every vocabulary word on them. The
 * fit runs one way: centred embeddings give a whitening matrix kw, the whitened data x1 drives the
 * fixed-point loop that rotates w, and the product of w and kw maps any centred embedding straight
 * to axis scores. Documents and words must therefore go through the same mean, the same w and the
 * same sign flips, or the two sides no longer describe the same axes. The signed tables are turned
 * into rows that sum to 1 only at the end. The settings check is separate from the fit and is
 * reused when a stored record is validated.
 */
#include "models/corex_s3/s3.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "core/base/blas.hpp"
#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "core/base/parallel.hpp"
#include "core/modelfile/validate.hpp"
#include "core/numeric/linalg.hpp"
#include "core/numeric/sym_eigen.hpp"
#include "core/random/seed.hpp"

namespace merova {

namespace {

// Floor for eigenvalues and spreads that are divided by: even 1 / sqrt(2^-1022) = 2^511 is still
// finite.
constexpr double kTinyNormal = std::numeric_limits<double>::min();  // 2^-1022

// A standard normal from two outputs, by ln(1 - a) so that the logarithm stays finite.
double normal_draw(ChaCha8& rng) {
  // The top 53 bits give a multiple of 2^-53 in [0, 1), so 1 - a is never 0. The largest a leaves
  // 2^-53, which bounds the draw at about 8.57 in size.
  const double a = static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53;
  // A statement of its own keeps the order of the two outputs fixed, so a seed gives the same
  // numbers everywhere.
  const double b = static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53;
  return std::sqrt(-2.0 * std::log(1.0 - a)) * std::cos(2.0 * std::numbers::pi * b);
}

Matrix normal_matrix(std::size_t r, std::size_t c, ChaCha8& rng) {
  Matrix m(r, c);
  for (double& x : m.data) x = normal_draw(rng);
  return m;
}

}  // namespace

// The result keeps the shape of `a` even if some columns come out zero, so products that follow
// need no special case for a deficient rank.
Matrix qr_q_factor(const Matrix& a) {
  QrResult qr = qr_decompose(a.data, a.rows, a.cols);
  Matrix q(a.rows, a.cols);
  q.data = std::move(qr.q);
  return q;
}

Matrix symmetric_decorrelation(const Matrix& w) {
  const std::size_t r = w.rows, c = w.cols;
  std::vector<double> gram(r * r);
  for (std::size_t i = 0; i < r; ++i)
    for (std::size_t j = 0; j < r; ++j) {
      double s = 0.0;
      for (std::size_t k = 0; k < c; ++k) s += w(i, k) * w(j, k);
      gram[i * r + j] = s;
    }
  const DescendingEigen eig = sym_eigen_desc(gram, r);
  Matrix m(r, r);
  for (std::size_t e = 0; e < r; ++e) {
    const double lam = eig.values[e];
    // NaN is tested first because std::max(NaN, floor) would return the NaN.
    const double d = 1.0 / std::sqrt(std::isnan(lam) ? kTinyNormal : std::max(lam, kTinyNormal));
    for (std::size_t j = 0; j < r; ++j)
      for (std::size_t k = 0; k < r; ++k) m(j, k) += d * eig.vectors(e, j) * eig.vectors(e, k);
  }
  Matrix out(r, c);
  for (std::size_t j = 0; j < r; ++j)
    for (std::size_t k = 0; k < r; ++k) {
      const double f = m(j, k);
      for (std::size_t col = 0; col < c; ++col) out(j, col) += f * w(k, col);
    }
  return out;
}

Matrix positive_pole_rows(const Matrix& in) {
  Matrix m = in;
  for (std::size_t r = 0; r < m.rows; ++r) {
    double* row = m.data.data() + r * m.cols;
    double sum = 0.0;
    for (std::size_t c = 0; c < m.cols; ++c) {
      // The negated comparison also sends NaN to 0, so it cannot spread through the sum.
      if (!(row[c] > 0.0)) row[c] = 0.0;
      sum += row[c];
    }
    // A row (3, -1, 1) becomes (0.75, 0, 0.25); a row of four entries with nothing positive
    // becomes 0.25 in each place.
    for (std::size_t c = 0; c < m.cols; ++c)
      row[c] = sum > 0.0 ? row[c] / sum : 1.0 / static_cast<double>(m.cols);
  }
  return m;
}

SemanticSignalSeparationModel fit_semantic_signal_separation(const Matrix& x, const Matrix& vocab,
                                                             const S3Problem& pr, ChaCha8& rng,
                                                             Progress& progress) {
  const std::size_t n = x.rows, e = x.cols, v = vocab.rows, k = static_cast<std::size_t>(pr.num_topics);
  // K <= min(n, E) matters below: it makes the sketch width l at least K, so the first K
  // eigenpairs exist.
  if (n == 0 || e == 0 || v == 0 || vocab.cols != e || k == 0 || k > std::min(n, e) || pr.iters == 0 ||
      (!pr.missing_words.empty() && pr.missing_words.size() != v))
    throw InternalError("fit_semantic_signal_separation: invalid problem");
  const std::int64_t threads = pr.threads;
  const auto mul = [threads](const Matrix& a, Trans ta, const Matrix& b, Trans tb) {
    return gemm_tiled(a, ta, b, tb, threads);
  };

  // Centring.
  std::vector<double> mean(e, 0.0);
  // The mean is kept because the vocabulary embeddings are shifted by it too.
  for (std::size_t d = 0; d < n; ++d)
    for (std::size_t c = 0; c < e; ++c) mean[c] += x(d, c);
  for (double& m : mean) m /= static_cast<double>(n);
  Matrix xc(n, e);
  for (std::size_t d = 0; d < n; ++d)
    for (std::size_t c = 0; c < e; ++c) xc(d, c) = x(d, c) - mean[c];
  const double sqrt_n = std::sqrt(static_cast<double>(n));

  // Whitening by a randomized eigen-decomposition of Xc Xc^T's range.
  ChaCha8 test_rng = seed_rng_from_u64<ChaCha8>(rng.next_u64());
  // Up to ten directions beyond K make the captured range more accurate. With K = 20, E = 384 and
  // n = 1000 the width is 30.
  const std::size_t l = std::min({k + 10, e, n});
  // The test matrix has its own generator, so its size, which depends on l, does not change how
  // far the caller's generator advances.
  const Matrix omega = normal_matrix(e, l, test_rng);
  Matrix q = qr_q_factor(mul(xc, Trans::No, omega, Trans::No));
  // Each step multiplies a direction's weight by its squared singular value, so with the first
  // product a direction half as strong as the leading one fades to 0.5^15, about 3e-5. The QR
  // after each product keeps the columns from collapsing onto the leading direction.
  for (int step = 0; step < 7; ++step) {
    progress.poll();  // each step is two products over the whole embedding matrix
    const Matrix qe = qr_q_factor(mul(xc, Trans::Yes, q, Trans::No));
    q = qr_q_factor(mul(xc, Trans::No, qe, Trans::No));
  }
  progress.poll();
  const Matrix b = mul(q, Trans::Yes, xc, Trans::No);  // l x E
  // The small l x l matrix has the squared singular values of b as eigenvalues, so no E x E or n x
  // n problem is solved.
  const Matrix cmat = mul(b, Trans::No, b, Trans::Yes);  // l x l
  const DescendingEigen eig = sym_eigen_desc(cmat.data, l);
  double lam0 = eig.values.empty() ? 1.0 : eig.values[0];
  if (std::isnan(lam0)) lam0 = 1.0;
  // Relative to the largest eigenvalue, but never below 1e-24. For lam0 = 1e4 the floor is 1e-20,
  // so s is at least 1e-10.
  const double floor = std::max(lam0, 1.0) * 1e-24;
  Matrix kw(k, e);
  for (std::size_t w = 0; w < k; ++w) {
    const double lam = eig.values[w];
    const double s = std::sqrt(std::isnan(lam) ? floor : std::max(lam, floor));
    for (std::size_t j = 0; j < l; ++j) {
      const double u = eig.vectors(w, j);
      for (std::size_t m = 0; m < e; ++m) kw(w, m) += u * b(j, m);
    }
    // The summed row is s times a unit vector. Dividing by s^2 and multiplying by sqrt(n) gives
    // each whitened row of x1 a mean square of 1 where the floor did not apply.
    for (std::size_t m = 0; m < e; ++m) kw(w, m) = kw(w, m) * sqrt_n / (s * s);
  }
  progress.poll();
  const Matrix x1 = mul(kw, Trans::No, xc, Trans::Yes);  // K x n

  // Symmetric FastICA, contrast tanh.
  Matrix w = symmetric_decorrelation(normal_matrix(k, k, rng));
  SemanticSignalSeparationModel out;
  const double nd = static_cast<double>(n);
  for (std::uint64_t it = 0; it < pr.iters; ++it) {
    progress.poll();
    // Holds the projections first; the loop below overwrites them with their tanh.
    Matrix g = mul(w, Trans::No, x1, Trans::No);  // K x n
    std::vector<double> gp(k);
    for (std::size_t i = 0; i < k; ++i) {
      double s = 0.0;
      for (std::size_t t = 0; t < n; ++t) {
        double& gv = g(i, t);
        gv = std::tanh(gv);
        s += gv * gv;
      }
      // Mean derivative of tanh over the documents, as tanh' = 1 - tanh^2.
      gp[i] = 1.0 - s / nd;
    }
    Matrix w1 = mul(g, Trans::No, x1, Trans::Yes);  // K x K
    // Fixed-point update: mean of tanh(w x) x^T less the mean derivative times the old row. It
    // needs the old w, which is replaced only after the convergence measure is taken.
    for (std::size_t i = 0; i < k; ++i)
      for (std::size_t j = 0; j < k; ++j) w1(i, j) = w1(i, j) / nd - gp[i] * w(i, j);
    // Making the rows orthonormal again stops two axes from settling on the same source.
    Matrix wn = symmetric_decorrelation(w1);
    double lim = 0.0;
    for (std::size_t i = 0; i < k; ++i) {
      double dot = 0.0;
      for (std::size_t j = 0; j < k; ++j) dot += wn(i, j) * w(i, j);
      // Rows are unit vectors, so |dot| near 1 means the axis stayed put. The sign is ignored
      // because a flipped axis is the same axis: dot = -0.9995 gives 0.0005.
      const double val = std::fabs(std::fabs(dot) - 1.0);
      if (std::isnan(val))
        lim = val;
      else if (std::isnan(lim))
        lim = val;
      else
        lim = std::max(lim, val);
    }
    w = std::move(wn);
    // Recorded before the test, so the pass that converges is in the history too.
    out.history.emplace_back(it + 1, lim);
    // If no pass gets here, the last w is used all the same and `converged` keeps its initial
    // value.
    if (std::isfinite(lim) && lim < pr.convergence_tol) {
      out.converged = true;
      break;
    }
  }

  // Sources at unit population standard deviation; W rescaled with them.
  const Matrix s_kn = mul(w, Trans::No, x1, Trans::No);
  Matrix s(n, k);
  for (std::size_t c = 0; c < k; ++c) {
    double sum = 0.0;
    for (std::size_t d = 0; d < n; ++d) sum += s_kn(c, d);
    const double mc = sum / nd;
    double sq = 0.0;
    for (std::size_t d = 0; d < n; ++d) sq += (s_kn(c, d) - mc) * (s_kn(c, d) - mc);
    double sd = std::sqrt(sq / nd);
    // A constant or NaN source would otherwise make the divisions below fail.
    if (std::isnan(sd) || sd < kTinyNormal) sd = kTinyNormal;
    for (std::size_t d = 0; d < n; ++d) s(d, c) = s_kn(c, d) / sd;
    // Scaling the row of w as well keeps word projections in the same units as the document
    // scores.
    for (std::size_t j = 0; j < k; ++j) w(c, j) /= sd;
  }
  const Matrix u = mul(w, Trans::No, kw, Trans::No);  // K x E
  Matrix vc(v, e);
  for (std::size_t i = 0; i < v; ++i)
    for (std::size_t c = 0; c < e; ++c) vc(i, c) = vocab(i, c) - mean[c];
  Matrix a = mul(u, Trans::No, vc, Trans::Yes);  // K x V
  // Zeroed before the orientation and the norms, so a word without an embedding sways neither and
  // scores 0 in every mode.
  if (!pr.missing_words.empty())
    for (std::size_t c = 0; c < k; ++c)
      for (std::size_t i = 0; i < v; ++i)
        if (pr.missing_words[i]) a(c, i) = 0.0;
  // Orientation: the heavier pole of each axis becomes the positive one.
  for (std::size_t c = 0; c < k; ++c) {
    double pos = 0.0, neg = 0.0;
    for (std::size_t i = 0; i < v; ++i) {
      const double val = a(c, i);
      if (val > 0.0)
        pos += val;
      else
        neg += -val;
    }
    // Weights 0.2, 0.1 and -0.9 give pos 0.3 and neg 0.9, so the axis flips. Words and documents
    // flip together, which keeps their agreement in sign; a tie leaves the axis alone.
    if (neg > pos) {
      for (std::size_t i = 0; i < v; ++i) a(c, i) = -a(c, i);
      for (std::size_t d = 0; d < n; ++d) s(d, c) = -s(d, c);
    }
  }
  std::vector<double> norm(v, 0.0);
  for (std::size_t i = 0; i < v; ++i) {
    double sq = 0.0;
    for (std::size_t c = 0; c < k; ++c) sq += a(c, i) * a(c, i);
    norm[i] = std::sqrt(sq);
  }
  Matrix comp = a;
  if (pr.feature_importance != FeatureImportance::Axial)
    for (std::size_t c = 0; c < k; ++c)
      for (std::size_t i = 0; i < v; ++i) {
        // Cosine between the word's score vector and the axis; a word with no length gets 0
        // instead of 0 / 0.
        const double ang = norm[i] > 0.0 ? a(c, i) / norm[i] : 0.0;
        // The square keeps the sign of the angle. A word scoring 3 on this axis and 4 on another
        // has norm 5: angular 0.6, combined 0.6 * 9 = 5.4, axial 3.
        comp(c, i) = pr.feature_importance == FeatureImportance::Angular ? ang : ang * a(c, i) * a(c, i);
      }
  out.num_topics = k;
  out.feature_importance = pr.feature_importance;
  // Both normalised tables must be computed before comp and s are moved from.
  out.topic_word = positive_pole_rows(comp);
  out.doc_topic = positive_pole_rows(s);
  out.components = std::move(comp);
  out.axial_components = std::move(a);
  out.source_scores = std::move(s);
  return out;
}

// The first check that fails decides the message. The settings come back unchanged, so a caller
// can check and take them in one expression.
S3Settings checked_s3_settings(S3Settings s) {
  if (s.num_topics == 0) check_at_least_one("num_topics", 0);
  if (!parse_feature_importance(s.feature_importance))
    throw_value_error("feature_importance must be one of 'combined', 'axial', 'angular'");
  if (s.iters == 0) throw_value_error("iters must be >= 1");
  // The finiteness test is needed because infinity would pass the second comparison.
  if (!std::isfinite(s.convergence_tol) || !(s.convergence_tol > 0.0))
    throw_value_error("convergence_tol must be a finite value > 0");
  return s;
}

void validate_record(const S3State& s) {
  stored_settings_check([&] { checked_s3_settings(s.settings); });
}

// The topic count is compared first, since the table shapes are then judged against it.
std::string s3_shape_error(const SemanticSignalSeparationModel& m, std::uint64_t num_topics, std::size_t vocab_words) {
  if (m.num_topics != num_topics)
    return fmt("the fitted model has {} topics but num_topics is {}", m.num_topics, num_topics);
  const auto kv = [&](const Matrix& x) { return x.rows == num_topics && x.cols == vocab_words; };
  if (!kv(m.components) || !kv(m.axial_components) || !kv(m.topic_word))
    return fmt("the topic-word tables are not {} x {} (the vocabulary's size)", num_topics, vocab_words);
  return {};
}

}  // namespace merova
