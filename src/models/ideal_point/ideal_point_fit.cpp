/*
 * Fits the ideal-point topic model by variational EM, with content over the vocabulary or in
 * embedding space. start_state checks sizes and memory, a fit function draws alpha, and
 * start_and_run draws loadings and positions and enters run_em. There an iteration runs the
 * documents' E-step at their authors' shifted topics, updates mu and Sigma, then the content, then
 * the positions, and finally standardises and orients them. EmState carries what both
 * representations share, while CountRep and EmbeddingRep offer run_em the same set of calls; after
 * a change of content, derived scores must be refreshed before use.
 */
#include "models/ideal_point/ideal_point_fit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "core/base/parallel.hpp"
#include "core/numeric/lbfgs.hpp"
#include "core/numeric/sparse_doc.hpp"
#include "core/random/uniform.hpp"
#include "models/ctm/estep.hpp"
#include "models/ctm/fit_batch.hpp"
#include "models/etm/em.hpp"
#include "models/etm/embedding_map.hpp"
#include "models/ideal_point/content.hpp"
#include "models/ideal_point/score_kernels.hpp"

namespace merova {

// Returns a copy of the settings with min_count raised to at least 1, or throws on the first value
// out of range. The range tests written out here are phrased so that NaN fails them too; a
// sigma_shrink of 0 is allowed and 1 is refused.
IdealPointSettings checked_ideal_point_settings(IdealPointSettings s) {
  if (s.num_topics < 2) throw_value_error("num_topics must be >= 2");
  if (s.num_dims == 0) throw_value_error("num_dims must be >= 1");
  auto positive = [](double v) { return v > 0.0 && std::isfinite(v); };
  if (!positive(s.prior_variance) || !positive(s.w_prior_variance) || !positive(s.x_prior_variance))
    throw_value_error("prior_variance, w_prior_variance and x_prior_variance must be > 0");
  if (!(s.sigma_shrink >= 0.0 && s.sigma_shrink < 1.0))
    throw_value_error(fmt("sigma_shrink must be in [0, 1) (got {})", s.sigma_shrink));
  check_finite_nonnegative("convergence_tol", s.convergence_tol);
  s.min_count = std::max<std::uint64_t>(s.min_count, 1);
  return s;
}

// Shifts and scales the positions to mean 0 and standard deviation 1 per dimension and moves the
// change into alpha and W, so alpha + x W is unchanged. For positions {1, 3}, a loading of 2 and
// alpha 0, the mean 2 makes alpha 4, x becomes {-1, 1}, s is 1, and the scores stay 2 and 6.
// Returns the scale per dimension, 1 where none was applied, and an empty vector when there are no
// authors.
std::vector<double> standardize_positions(Matrix& x, Matrix& alpha, Matrix& w) {
  const std::size_t A = x.rows, L = x.cols, K = alpha.rows, F = alpha.cols;
  if (A == 0) return {};
  std::vector<double> scales(L, 1.0);
  ensure(w.rows == K * L && w.cols == F, "ideal point: loadings do not match the content");
  const double n = static_cast<double>(A);
  for (std::size_t j = 0; j < L; ++j) {
    double sum = 0.0;
    for (std::size_t a = 0; a < A; ++a) sum += x(a, j);
    const double m = sum / n;
    for (std::size_t k = 0; k < K; ++k) {
      const auto wkj = w.row(k * L + j);
      const auto ak = alpha.row(k);
      for (std::size_t f = 0; f < F; ++f) ak[f] += m * wkj[f];
    }
    double squares = 0.0;
    for (std::size_t a = 0; a < A; ++a) {
      x(a, j) -= m;
      squares += x(a, j) * x(a, j);
    }
    const double s = std::sqrt(squares / n);
    // A dimension on which all authors practically coincide is centred but not divided, since a
    // tiny s would blow up rounding noise; the negated test also skips a NaN.
    if (!(s > 1e-8)) continue;
    scales[j] = s;
    for (std::size_t a = 0; a < A; ++a) x(a, j) /= s;
    for (std::size_t k = 0; k < K; ++k)
      for (double& v : w.row(k * L + j)) v *= s;
  }
  return scales;
}

// Power iteration for the top L eigenvectors of m m', one after another, without forming that A x
// A matrix: project computes u = m' v, then w = m u. A new direction is kept orthogonal to those
// found before, which would otherwise win again. Column j of the result holds direction j,
// determined up to sign, so the random start may turn it either way.
Matrix leading_directions(const Matrix& m, std::size_t L, ChaCha8& rng, int num_threads) {
  const std::size_t A = m.rows, W = m.cols;
  Matrix x(A, L);
  std::vector<std::vector<double>> found;
  std::vector<double> u(W);
  auto project = [&](const std::vector<double>& v, std::vector<double>& w) {
    std::fill(u.begin(), u.end(), 0.0);
    for (std::size_t a = 0; a < A; ++a) {
      const auto row = m.row(a);
      for (std::size_t c = 0; c < W; ++c) u[c] += v[a] * row[c];
    }
    parallel_for(
        A,
        [&](std::size_t a) {
          const auto row = m.row(a);
          double s = 0.0;
          for (std::size_t c = 0; c < W; ++c) s += row[c] * u[c];
          w[a] = s;
        },
        threads_for_work(num_threads, static_cast<double>(A) * static_cast<double>(W)));
  };
  auto dot = [](const std::vector<double>& a, const std::vector<double>& b) {
    double s = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
    return s;
  };
  auto remove_projections = [&](std::vector<double>& v) {
    for (const auto& e : found) {
      const double p = dot(e, v);
      for (std::size_t i = 0; i < v.size(); ++i) v[i] -= p * e[i];
    }
  };
  for (std::size_t j = 0; j < L; ++j) {
    std::vector<double> v(A), w(A);
    for (double& c : v) c = uniform01(rng) - 0.5;
    for (int pass = 0; pass < 100; ++pass) {
      // Projections are removed both before and after the product, since rounding in the product
      // lets the earlier, stronger directions creep back in.
      remove_projections(v);
      project(v, w);
      remove_projections(w);
      const double norm = std::sqrt(dot(w, w));
      // Nothing is left along this direction, as when L exceeds the rank of m; v keeps its last
      // value rather than being divided by almost zero.
      if (norm < 1e-12) break;
      for (std::size_t a = 0; a < A; ++a) v[a] = w[a] / norm;
    }
    for (std::size_t a = 0; a < A; ++a) x(a, j) = v[a];
    found.push_back(std::move(v));
  }
  return x;
}

// Settles the sign of the first dimension. The scores are the same for (x, W) and (-x, -W), so the
// anchors decide: with author 0 at 1.2 and an anchor value of -1 the sum t is -1.2, and both the
// positions and the loading rows k * L are negated. Anchors naming an author beyond A are passed
// over, and a sum of zero or NaN changes nothing.
void orient_positions(Matrix& x, Matrix& w, std::span<const std::pair<std::uint64_t, double>> anchors) {
  const std::size_t A = x.rows, L = x.cols;
  if (anchors.empty() || L == 0) return;
  double t = 0.0;
  for (const auto& [a, value] : anchors)
    if (a < A) t += value * x(a, 0);
  if (!(t < 0.0)) return;
  for (std::size_t a = 0; a < A; ++a) x(a, 0) = -x(a, 0);
  for (std::size_t k = 0; k < w.rows / L; ++k)
    for (double& v : w.row(k * L)) v = -v;
}

namespace {

constexpr const char* kSigmaFailure =
    "IdealPointTM: the prior covariance has no Cholesky factor even after the diagonal-dominance repair";

// Sigma^-1 and half ln det Sigma; a Sigma with a non-finite entry has no inverse at all.
EtmPriorPrecision prior_precision(std::span<const double> sigma, std::size_t k1) {
  for (double v : sigma)
    if (!std::isfinite(v)) throw_runtime_error(kSigmaFailure);
  return etm_prior_precision(sigma, k1, kSigmaFailure);
}

// Uniform draws in [-0.005, 0.005) for every entry, in order.
void jitter(Matrix& m, ChaCha8& rng) {
  for (double& v : m.data) v = (uniform01(rng) - 0.5) * 0.01;
}

// The starting positions (A x L): up to kSpectralStartAuthors authors, the leading directions
// of G = P P' by power iteration, P the authors' word-frequency profiles centred by column;
// above, uniform draws in [-0.5, 0.5).
Matrix initial_positions(std::span<const std::vector<std::uint32_t>> documents,
                         std::span<const std::uint64_t> doc_author, std::size_t A, std::size_t V, std::size_t L,
                         ChaCha8& rng, int num_threads) {
  Matrix x(A, L);
  if (A > kSpectralStartAuthors) {
    for (double& v : x.data) v = uniform01(rng) - 0.5;
    return x;
  }
  Matrix p(A, V, 0.0);
  // Counts raw tokens, so a repeated word adds up; the division below turns an author's row into
  // frequencies, keeping a prolific author from dominating the directions.
  for (std::size_t d = 0; d < documents.size(); ++d)
    for (std::uint32_t w : documents[d]) p(doc_author[d], w) += 1.0;
  for (std::size_t a = 0; a < A; ++a) {
    double total = 0.0;
    for (double c : p.row(a)) total += c;
    // An author without words keeps a row of zeros instead of dividing by zero, and becomes minus
    // the mean after centring.
    if (total > 0.0)
      for (double& c : p.row(a)) c /= total;
  }
  std::vector<double> mean(V, 0.0);
  for (std::size_t a = 0; a < A; ++a)
    for (std::size_t v = 0; v < V; ++v) mean[v] += p(a, v);
  for (double& m : mean) m /= static_cast<double>(A);
  for (std::size_t a = 0; a < A; ++a)
    for (std::size_t v = 0; v < V; ++v) p(a, v) -= mean[v];
  return leading_directions(p, L, rng, num_threads);
}

// What the EM driver shares between the representations.
struct EmState {
  std::size_t K = 0, K1 = 0, L = 0, A = 0, V = 0, D = 0;
  std::vector<SparseDoc> docs;
  std::span<const std::uint64_t> doc_author;
  Matrix x;  // A x L
  Matrix totals;  // N: A x K
  std::vector<double> mu, sigma;
  Matrix doc_eta;
  std::vector<double> history;
  std::uint64_t iters_run = 0;
  bool converged = false;
};


// The content M-step: L-BFGS over psi = (alpha, W) from the current content, at most
// max_inner iterations (0 evaluates once and keeps the content), tolerances 1e-4.
template <class Objective>
void minimise_content(Matrix& alpha, Matrix& w, Objective&& objective, const IdealPointOptions& o) {
  // alpha goes first, then W, the layout the content objectives index into; the copies back split
  // at the same place.
  std::vector<double> psi;
  psi.reserve(alpha.data.size() + w.data.size());
  psi.insert(psi.end(), alpha.data.begin(), alpha.data.end());
  psi.insert(psi.end(), w.data.begin(), w.data.end());
  const auto cap = static_cast<std::size_t>(std::min<std::uint64_t>(o.max_inner, SIZE_MAX));
  psi = lbfgs_minimize(objective, std::move(psi), cap, 1e-4, false).x;
  const auto split = psi.begin() + static_cast<std::ptrdiff_t>(alpha.data.size());
  std::copy(psi.begin(), split, alpha.data.begin());
  std::copy(split, psi.end(), w.data.begin());
}

// The count representation: content over the vocabulary, expected counts per author over the
// words the author uses.
struct CountRep {
  Matrix alpha, w;  // K x V, K*L x V
  AuthorWordCounts counts;
  std::vector<std::vector<std::uint32_t>> place;  // per document: its words' places in its author's list

  // Builds an ascending list of distinct words per author, then the place of each document's words
  // in it, so that add needs no search. Two authors with 3 and 2 distinct words give start {0, 3,
  // 5}.
  void build(const EmState& st) {
    std::vector<std::vector<std::uint32_t>> words(st.A);
    for (std::size_t d = 0; d < st.D; ++d)
      for (std::uint64_t id : st.docs[d].ids) words[st.doc_author[d]].push_back(static_cast<std::uint32_t>(id));
    counts.start.assign(st.A + 1, 0);
    for (std::size_t a = 0; a < st.A; ++a) {
      std::sort(words[a].begin(), words[a].end());
      words[a].erase(std::unique(words[a].begin(), words[a].end()), words[a].end());
      counts.start[a + 1] = counts.start[a] + words[a].size();
    }
    counts.words.reserve(counts.start[st.A]);
    for (std::size_t a = 0; a < st.A; ++a) {
      counts.words.insert(counts.words.end(), words[a].begin(), words[a].end());
      std::vector<std::uint32_t>().swap(words[a]);
    }
    counts.n.assign(checked_size("num_topics", {st.K, counts.words.size()}), 0.0);
    place.resize(st.D);
    for (std::size_t d = 0; d < st.D; ++d) {
      const std::size_t a = st.doc_author[d];
      const std::uint32_t* list = counts.words_of(a);
      const std::uint32_t* end = list + counts.size(a);
      // The id is sure to be found, as the list was built from the same documents. In a list {3,
      // 7, 9} the id 7 gets place 1.
      for (std::uint64_t id : st.docs[d].ids)
        place[d].push_back(static_cast<std::uint32_t>(std::lower_bound(list, end, id) - list));
    }
  }
  // Nothing to do: alpha and w are themselves the word scores here, whereas EmbeddingRep has to
  // derive them.
  void refresh_scores(const EmState&) {}
  const Matrix& base() const { return alpha; }
  const Matrix& rows() const { return w; }
  void clear_stats() { std::fill(counts.n.begin(), counts.n.end(), 0.0); }
  void add(const EmState& st, std::size_t d, std::size_t k, std::size_t i, double phi) {
    counts.n[k * counts.words.size() + counts.start[st.doc_author[d]] + place[d][i]] += phi;
  }
  void content_step(const EmState& st, const IdealPointOptions& o) {
    CountContentProblem p{st.K, st.V, st.L, &st.totals, &counts, &st.x, 1.0 / o.prior_variance,
                          1.0 / o.w_prior_variance, o.num_threads};
    minimise_content(
        alpha, w,
        [&](std::span<const double> psi, std::span<double> g) { return content_objective_counts(psi, g, p); }, o);
  }
  std::vector<double> position(const EmState& st, std::size_t a, const IdealPointOptions& o) const {
    return update_position_counts(alpha, w, counts, a, st.totals.row(a), st.x.row(a), st.L, o.x_prior_variance);
  }
};

// The word-embedding representation: content in embedding space, scored through S and Dl;
// expected embedding sums T per author and topic.
struct EmbeddingRep {
  const Matrix* rho = nullptr;
  Matrix alpha, w;      // K x E, K*L x E
  Matrix scores, loading_scores;  // S: K x V, Dl: K*L x V
  Matrix sums;          // T: A x (K*E)
  // Candidates tried by the optimiser are scored here, so that scores and loading_scores are not
  // overwritten by content that may be rejected.
  Matrix scratch_s, scratch_dl;

  void build(const EmState& st) { sums = Matrix(st.A, checked_size("num_topics", {st.K, rho->cols})); }
  void refresh_scores(const EmState& st) {
    embedding_word_scores(*rho, alpha.data.data(), w.data.data(), st.K, st.L, scores, loading_scores, 0);
  }
  const Matrix& base() const { return scores; }
  const Matrix& rows() const { return loading_scores; }
  void clear_stats() { std::fill(sums.data.begin(), sums.data.end(), 0.0); }
  void add(const EmState& st, std::size_t d, std::size_t k, std::size_t i, double phi) {
    const std::size_t E = rho->cols;
    const auto r = rho->row(st.docs[d].ids[i]);
    double* t = sums.row(st.doc_author[d]).data() + k * E;
    for (std::size_t c = 0; c < E; ++c) t[c] += phi * r[c];
  }
  void content_step(const EmState& st, const IdealPointOptions& o) {
    EmbeddingContentProblem p{rho, &st.x, &sums, &st.totals, st.K, st.L, 1.0 / o.prior_variance,
                              1.0 / o.w_prior_variance, o.num_threads};
    minimise_content(
        alpha, w,
        [&](std::span<const double> psi, std::span<double> g) {
          return content_objective_embeddings(psi, g, p, scratch_s, scratch_dl);
        },
        o);
    // The position updates that follow read scores and loading_scores, which have to match the new
    // alpha and w.
    refresh_scores(st);
  }
  std::vector<double> position(const EmState& st, std::size_t a, const IdealPointOptions& o) const {
    return update_position_embeddings(scores, loading_scores, w, sums.row(a), st.totals.row(a), st.x.row(a), st.L,
                                      o.x_prior_variance);
  }
};

// One document's E-step at its author's topic-word rows: the rows' values at the document's
// words (the author's maximum and normaliser per topic, with the same exponentials, give the
// values of the full rows)
// under a document renumbered 0 .. n-1.
DocEtaPosterior estep_one(const EmState& st, const Matrix& base, const Matrix& rows, const Matrix& row_max,
                          const Matrix& row_sum, const EtmPriorPrecision& prior, std::size_t d) {
  thread_local EtaWorkspace ws;
  thread_local Matrix slice;
  thread_local SparseDoc local;
  const SparseDoc& doc = st.docs[d];
  const std::size_t n = doc.ids.size(), a = st.doc_author[d];
  const auto xa = st.x.row(a);
  slice.rows = st.K;
  slice.cols = n;
  slice.data.resize(st.K * n);
  const std::size_t F = base.cols;
  // Just the document's n columns are computed; the normaliser over the full vocabulary comes from
  // run_em's row_max and row_sum, which therefore must belong to the same positions and scores.
  for (std::size_t k = 0; k < st.K; ++k)
    scores_at_words(base.row(k).data(), rows.data.data() + k * st.L * F, F, xa.data(), st.L, doc.ids.data(), n,
                    row_max(a, k), row_sum(a, k), slice.row(k).data());
  local.ids.resize(n);
  // Column i of slice is the word doc.ids[i], so the E-step sees ids 0 .. n-1: ids {12, 40, 97}
  // become {0, 1, 2}. The phi that comes back is indexed by the same i, which is what add expects.
  for (std::size_t i = 0; i < n; ++i) local.ids[i] = i;
  local.counts = doc.counts;
  // Starts from the document's lambda of the previous iteration, or from zeros on the first.
  const auto warm = st.doc_eta.row(d);
  return estep_doc_ctm(ws, local, TopicRows(slice), st.mu, prior.precision, prior.half_log_det, false,
                       std::vector<double>(warm.begin(), warm.end()));
}

// The E-step reads scores, positions and prior as they stand at the top of the iteration. A bound
// accepted as converged returns before the M-step, so the parameters left behind are those the
// bound was computed with; if the loop runs out instead, one more M-step has followed the last
// bound.
template <class Rep>
void run_em(EmState& st, Rep& rep, const IdealPointOptions& o, Progress& progress) {
  const std::size_t K = st.K, K1 = st.K1, A = st.A, D = st.D, L = st.L;
  const std::size_t chunk = std::min(ctm_estep_chunk_size(K, D), D);
  std::vector<double> lambda_sum(K1), nu_sum(K1 * K1);
  Matrix row_max(A, K), row_sum(A, K), residual(D, K1);
  for (std::uint64_t t = 0; t < o.iters; ++t) {
    progress.poll();
    // Standardising and orienting at the end of the previous iteration changed alpha and w, so
    // derived scores are out of date here.
    rep.refresh_scores(st);
    const Matrix& base = rep.base();
    const Matrix& rows = rep.rows();
    const double score_work = static_cast<double>(A) * static_cast<double>(K * base.cols * (L + 1));
    parallel_for(
        A,
        [&](std::size_t a) {
          const std::size_t F = base.cols;
          std::vector<double> ell(F);
          for (std::size_t k = 0; k < K; ++k) {
            const double m = shifted_scores_max(base.row(k).data(), rows.data.data() + k * L * F, F,
                                                st.x.row(a).data(), L, F, ell.data());
            row_max(a, k) = m;
            row_sum(a, k) = shifted_exp_sum(ell.data(), m, F);
          }
        },
        thread_request(o.num_threads, score_work));
    const EtmPriorPrecision prior = prior_precision(st.sigma, K1);

    std::fill(st.totals.data.begin(), st.totals.data.end(), 0.0);
    rep.clear_stats();
    std::fill(lambda_sum.begin(), lambda_sum.end(), 0.0);
    std::fill(nu_sum.begin(), nu_sum.end(), 0.0);
    double bound = 0.0;
    // A document without words takes its prior as posterior: lambda = mu, nu = Sigma, no
    // bound and no statistics.
    const std::vector<double> empty_nu = st.sigma;
    // Documents go through in chunks so that just one chunk of posteriors, with their covariance
    // matrices, is in memory at a time.
    for (std::size_t start = 0; start < D; start += chunk) {
      progress.poll();
      const std::size_t len = std::min(chunk, D - start);
      std::vector<DocEtaPosterior> slots(len);
      double work = 0.0;
      for (std::size_t i = 0; i < len; ++i)
        work += 40.0 * static_cast<double>(K * st.docs[start + i].ids.size() * (L + 2) + K * K);
      parallel_for(
          len,
          [&](std::size_t i) {
            if (!st.docs[start + i].ids.empty())
              slots[i] = estep_one(st, base, rows, row_max, row_sum, prior, start + i);
          },
          thread_request(o.num_threads, work, kMinStepTeamWork));
      // The spans point into slots and empty_nu, so add_covariances has to run before this chunk's
      // slots are gone.
      std::vector<std::span<const double>> nu(len);
      // One thread gathers the results in document order, so totals, lambda_sum and the bound do
      // not depend on the order in which tasks finish.
      for (std::size_t i = 0; i < len; ++i) {
        const std::size_t d = start + i;
        const bool has_words = !st.docs[d].ids.empty();
        // Documents without words still count towards mu and Sigma, whose sums are taken over all
        // D documents.
        const std::vector<double>& lambda = has_words ? slots[i].lambda : st.mu;
        nu[i] = has_words ? std::span<const double>(slots[i].nu) : std::span<const double>(empty_nu);
        std::copy(lambda.begin(), lambda.end(), st.doc_eta.row(d).begin());
        for (std::size_t j = 0; j < K1; ++j) lambda_sum[j] += lambda[j];
        if (!has_words) continue;
        bound += slots[i].bound;
        const Matrix& phi = slots[i].phi;
        const std::size_t a = st.doc_author[d];
        for (std::size_t w = 0; w < phi.cols; ++w)
          for (std::size_t k = 0; k < K; ++k) {
            st.totals(a, k) += phi(k, w);
            rep.add(st, d, k, w, phi(k, w));
          }
      }
      // Small chunks stay on one thread: with K1 = 19 and 181 documents the work is 181 * 361 =
      // 65341, below 65536; one more document takes the configured threads.
      add_covariances(nu, K1, false, nu_sum, len * K1 * K1 < (std::size_t{1} << 16) ? 1 : o.num_threads);
    }
    st.iters_run = t + 1;
    if (record_bound(st.history, bound, t + 1, o.iters, o.convergence_tol, progress)) {
      st.converged = true;
      return;
    }

    const double dn = static_cast<double>(D);
    for (std::size_t j = 0; j < K1; ++j) st.mu[j] = lambda_sum[j] / dn;
    for (std::size_t d = 0; d < D; ++d)
      for (std::size_t j = 0; j < K1; ++j) residual(d, j) = st.doc_eta(d, j) - st.mu[j];
    covariance_from_residuals(residual, nu_sum, dn, o.sigma_shrink, st.sigma,
                              D * K1 * K1 < (std::size_t{1} << 16) ? 1 : o.num_threads);

    progress.poll();
    // Content moves first, at the old positions; the positions are then solved against the new
    // content with the same totals and expected counts.
    rep.content_step(st, o);
    progress.poll();
    Matrix next(A, L);
    parallel_for(
        A,
        [&](std::size_t a) {
          const std::vector<double> xa = rep.position(st, a, o);
          std::copy(xa.begin(), xa.end(), next.row(a).begin());
        },
        thread_request(o.num_threads, 30.0 * static_cast<double>(A * K * base.cols * (L + 1))));
    st.x = std::move(next);
    // Both calls change the content along with x. Altering the positions alone would change the
    // scores that the M-step has just reached.
    standardize_positions(st.x, rep.alpha, rep.w);
    orient_positions(st.x, rep.w, o.anchors);
  }
}

// L + 1 (an intercept beside the L dimensions) for the size checks, saturating so that the
// largest num_dims cannot wrap around to an empty allocation.
std::size_t plus_intercept(std::size_t L) { return L == std::numeric_limits<std::size_t>::max() ? L : L + 1; }

// The documents as SparseDocs, the sizes and the prior at its start; the working memory of
// the fit is checked before anything large is allocated.
EmState start_state(std::span<const std::vector<std::uint32_t>> documents, std::span<const std::uint64_t> doc_author,
                    std::size_t A, std::size_t V, std::size_t F, std::size_t author_stats,
                    const IdealPointOptions& o) {
  EmState st;
  st.K = o.num_topics;
  st.K1 = st.K - 1;
  st.L = o.num_dims;
  st.A = A;
  st.V = V;
  st.D = documents.size();
  ensure(st.K >= 2 && st.L >= 1 && V >= st.K && doc_author.size() >= st.D && A >= 1,
         "ideal point fit: inputs out of range");
  // Length of psi, K * F for alpha and L times that for W. The first plan entry multiplies it by
  // the number of optimiser vectors; 10 topics, 5000 words and 1 dimension give 100000 doubles per
  // vector.
  const std::size_t content = checked_size("num_dims", {st.K, F, plus_intercept(st.L)});
  MemoryPlan plan;
  plan.add("num_dims", {content}, (2 * kLbfgsHistory + 6) * sizeof(double));
  plan.add("num_topics", {st.D, st.K1}, 2 * sizeof(double));
  plan.add("num_topics", {ctm_estep_chunk_size(st.K, st.D), st.K, st.K}, 2 * sizeof(double));
  plan.add("num_topics", {A, st.K}, 3 * sizeof(double));
  plan.add("num_topics", {author_stats, st.K}, sizeof(double));
  if (A <= kSpectralStartAuthors) plan.add("data", {A, V + A}, sizeof(double));
  plan.check();
  st.docs.resize(st.D);
  for (std::size_t d = 0; d < st.D; ++d) {
    st.docs[d] = sparse_doc_from_tokens(documents[d]);
    // Testing just the last id relies on sparse_doc_from_tokens returning ids in ascending order.
    ensure(st.docs[d].ids.empty() || st.docs[d].ids.back() < V, "ideal point fit: word id beyond the vocabulary");
    ensure(doc_author[d] < A, "ideal point fit: author beyond the authors");
  }
  // A view, not a copy: the caller's doc_author must outlive the EM run, and fill_common copies it
  // into the result.
  st.doc_author = doc_author.first(st.D);
  st.totals = Matrix(A, st.K);
  return st;
}

// Starts from a standard normal: mu 0 and identity Sigma over K - 1 dimensions, with zeros in
// doc_eta as the first warm start.
void start_prior(EmState& st) {
  st.mu.assign(st.K1, 0.0);
  st.sigma.assign(st.K1 * st.K1, 0.0);
  for (std::size_t i = 0; i < st.K1; ++i) st.sigma[i * st.K1 + i] = 1.0;
  st.doc_eta = Matrix(st.D, st.K1, 0.0);
}

// Words an author uses, summed over its documents (an upper bound of its count rows).
std::size_t author_word_entries(std::span<const std::vector<std::uint32_t>> documents) {
  std::size_t n = 0;
  for (const auto& d : documents) n += d.size();
  return n;
}

// Moves the matrices and vectors out of st, alpha and w, so it has to come after their last use.
// With no iterations run, the history is empty and bound is NaN.
void fill_common(IdealPointFitCommon& out, EmState& st, Matrix&& alpha, Matrix&& w) {
  out.alpha = std::move(alpha);
  out.loadings = std::move(w);
  out.author_positions = std::move(st.x);
  out.doc_author.assign(st.doc_author.begin(), st.doc_author.end());
  out.mu = std::move(st.mu);
  out.sigma = std::move(st.sigma);
  out.doc_eta = std::move(st.doc_eta);
  out.fit_history = std::move(st.history);
  out.num_topics = st.K;
  out.vocab_size = st.V;
  out.num_dims = st.L;
  out.num_authors = st.A;
  out.bound = out.fit_history.empty() ? std::nan("") : out.fit_history.back();
  out.iters_run = st.iters_run;
  out.converged = st.converged;
}

// The start both representations share once their alpha is drawn: loadings (K*L x cols),
// author positions, their standardisation, the prior, then EM. The draws keep this order.
template <class Rep>
void start_and_run(EmState& st, Rep& rep, std::size_t cols, std::span<const std::vector<std::uint32_t>> documents,
                   const IdealPointOptions& o, ChaCha8& rng, Progress& progress) {
  rep.w = Matrix(st.K * st.L, cols);
  jitter(rep.w, rng);
  st.x = initial_positions(documents, st.doc_author, st.A, st.V, st.L, rng, o.num_threads);
  standardize_positions(st.x, rep.alpha, rep.w);
  start_prior(st);
  rep.build(st);
  run_em(st, rep, o, progress);
}

}  // namespace

IdealPointCountsFit fit_ideal_point_counts(std::span<const std::vector<std::uint32_t>> documents,
                                           std::span<const std::uint64_t> doc_author, std::size_t num_authors,
                                           std::size_t num_words, const IdealPointOptions& o, ChaCha8& rng,
                                           Progress& progress) {
  EmState st = start_state(documents, doc_author, num_authors, num_words, num_words,
                           author_word_entries(documents), o);
  const std::size_t K = st.K, V = st.V;
  CountRep rep;
  rep.alpha = Matrix(K, V);
  for (std::size_t k = 0; k < K; ++k) {
    for (double& v : rep.alpha.row(k)) v = (uniform01(rng) - 0.5) * 0.01;
    // On top of the small noise, V / K random draws per topic lift a word by 0.5, so the topics
    // start apart. With 1000 words and 20 topics that is 50 draws; a word drawn twice gains 1.0.
    for (std::size_t b = 0; b < std::max<std::size_t>(1, V / K); ++b) rep.alpha(k, uniform_index_scaled(rng, V)) += 0.5;
  }
  start_and_run(st, rep, V, documents, o, rng, progress);

  IdealPointCountsFit out;
  out.topic_word = Matrix(K, V);
  for (std::size_t k = 0; k < K; ++k) {
    // An empty position leaves out the loadings, so topic_word describes an author at 0, the mean
    // after standardising.
    const std::vector<double> p = topic_word_at_position(rep.alpha, rep.w, k, {});
    std::copy(p.begin(), p.end(), out.topic_word.row(k).begin());
  }
  fill_common(out, st, std::move(rep.alpha), std::move(rep.w));
  return out;
}

IdealPointEmbeddingFit fit_ideal_point_embeddings(std::span<const std::vector<std::uint32_t>> documents,
                                                  std::span<const std::uint64_t> doc_author,
                                                  std::size_t num_authors, const Matrix& rho,
                                                  const IdealPointOptions& o, ChaCha8& rng, Progress& progress) {
  const std::size_t E = rho.cols;
  EmState st = start_state(documents, doc_author, num_authors, rho.rows, E, 0, o);
  const std::size_t K = st.K, V = st.V, L = st.L;
  MemoryPlan plan;
  plan.add("num_topics", {st.A, K, E}, sizeof(double));
  // Two blocks of K x (L + 1) x V values: the scores in use and the optimiser's scratch pair.
  plan.add("num_dims", {K, plus_intercept(L), V}, 2 * sizeof(double));
  plan.check();
  EmbeddingRep rep;
  rep.rho = &rho;
  rep.alpha = etm_anchor_embeddings(rho, K, rng);
  start_and_run(st, rep, E, documents, o, rng, progress);

  IdealPointEmbeddingFit out;
  out.topic_word = topic_word_from_embeddings(rho, rep.alpha, o.num_threads);
  // Standardising may have changed alpha and w since the scores were last computed, so they are
  // derived again before being moved out; this has to precede fill_common, which takes alpha and w
  // away.
  rep.refresh_scores(st);
  out.neutral_word_scores = std::move(rep.scores);
  out.loading_word_scores = std::move(rep.loading_scores);
  fill_common(out, st, std::move(rep.alpha), std::move(rep.w));
  return out;
}

}  // namespace merova
