/*
 * Fits a mixture of spherical Gaussians to sentence embeddings by an EM-style loop in which a
 * topic's centroid shifts linearly with the position of the sentence's author. A pass computes
 * responsibilities, then updates the mixture weights, topic regressions, author positions and
 * shared variance in that order. The Sentence struct holds the parameters, per-worker buffers and
 * an optional cache of centroids per author. That cache must be refreshed after positions or
 * content change and before a likelihood or residual is computed. Finally the positions are
 * standardised and oriented and the parameters moved into the result.
 */
#include "models/ideal_point/sentence_ideal.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>

#include "core/base/checks.hpp"
#include "core/base/parallel.hpp"
#include "core/numeric/lane_sums.hpp"
#include "core/numeric/linalg.hpp"
#include "core/random/chacha.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/ideal_point/ideal_point_fit.hpp"

namespace merova {

// Writes mu_k plus the sum of x[j] V_kj into out, which needs room for D values. The length of x
// sets L, and with it which rows of loadings belong to topic k.
void displaced_centroid(const Matrix& mu, const Matrix& loadings, std::size_t k, std::span<const double> x,
                        std::span<double> out) {
  const std::size_t D = mu.cols, L = x.size();
  const auto base = mu.row(k);
  std::copy(base.begin(), base.end(), out.begin());
  for (std::size_t j = 0; j < L; ++j) {
    const auto v = loadings.row(k * L + j);
    const double xj = x[j];
    for (std::size_t d = 0; d < D; ++d) out[d] += xj * v[d];
  }
}

namespace {

double squared_distance(std::span<const double> e, std::span<const double> c) {
  return lane_squared_distance(e.data(), c.data(), e.size());
}

double dot(std::span<const double> a, std::span<const double> b) { return lane_dot(a.data(), b.data(), a.size()); }

// N or D of 0 counts as 1 in the variance's denominator.
double cells(std::size_t n, std::size_t d) {
  return static_cast<double>(std::max<std::size_t>(n, 1)) * static_cast<double>(std::max<std::size_t>(d, 1));
}

// Working state of one fit. e and authors are views, so the embeddings and the author list must
// outlive it. mu is K x D, V keeps V_kj in row k * L + j, and x is A x L. The fit initialises the
// struct by position, so the order of the members matters.
struct Sentence {
  const Matrix& e;
  std::span<const std::uint64_t> authors;
  std::size_t N, D, K, L, A;
  int threads;
  Matrix mu, V, x;
  std::vector<double> pi;
  double sigma2 = 1.0;
  std::vector<double> scratch;  // per worker: D (a centroid) + K (scores)
  // With fewer authors than observations, every author's K displaced centroids (A*K x D),
  // refreshed whenever positions or content change; the same values as computed per use.
  bool cached = false;
  Matrix at_author;

  // Sizes scratch, so a loop that calls centroid() or log_mix() must use worker numbers below
  // this.
  std::size_t workers() const { return static_cast<std::size_t>(team_size(threads, N)); }

  // Authors can be filled in parallel because each writes only its own K rows. Without the cache
  // there is nothing to do, as centroid() computes on demand.
  void refresh_centroids() {
    if (!cached) return;
    parallel_for(
        A,
        [&](std::size_t a) {
          for (std::size_t k = 0; k < K; ++k) displaced_centroid(mu, V, k, x.row(a), at_author.row(a * K + k));
        },
        threads_for_work(threads, static_cast<double>(A * K * D * (L + 1))));
  }

  // c_k(x_a(i)): the cached row, or computed into the worker's buffer.
  std::span<const double> centroid(std::size_t i, std::size_t k, int worker) {
    if (cached) return at_author.row(authors[i] * K + k);
    // The span returned from this buffer is overwritten by the same worker's next call, so it must
    // be used before another centroid is requested.
    const std::span<double> c(scratch.data() + static_cast<std::size_t>(worker) * (D + K), D);
    displaced_centroid(mu, V, k, x.row(authors[i]), c);
    return c;
  }

  // The log-sum-exp over topics of observation i; its responsibilities into `r` when given.
  double log_mix(std::size_t i, std::span<const double> lp, double h, int worker, double* r) {
    // The scores sit behind the D values that centroid() writes, so the calls in the loop below
    // leave them intact.
    const std::span<double> s(scratch.data() + static_cast<std::size_t>(worker) * (D + K) + D, K);
    double m = -std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < K; ++k) {
      s[k] = lp[k] - h * squared_distance(e.row(i), centroid(i, k, worker));
      if (s[k] > m) m = s[k];
    }
    // Subtracting the maximum avoids underflow. Scores -1000 and -1001 would both give exp = 0;
    // shifted, they give z = 1 + 0.368, and the result is -1000 + 0.313 = -999.687.
    double z = 0.0;
    for (std::size_t k = 0; k < K; ++k) z += std::exp(s[k] - m);
    if (r)
      for (std::size_t k = 0; k < K; ++k) r[k] = std::exp(s[k] - m) / z;
    return m + std::log(z);
  }

  // sum_i log sum_k pi_k N(e_i | c_k(x_a(i)), sigma2 I), observations in order; `r` (N x K)
  // receives the responsibilities when given.
  double log_likelihood(Matrix* r, std::vector<double>& ll) {
    // g0 is the same for each topic, so it cancels in the responsibilities and is added once to
    // the finished log sum.
    const double g0 = -(static_cast<double>(D) / 2.0) * std::log(2.0 * std::numbers::pi * sigma2);
    const double h = 1.0 / (2.0 * sigma2);
    std::vector<double> lp(K);
    for (std::size_t k = 0; k < K; ++k) lp[k] = std::log(std::max(pi[k], 1e-300));
    parallel_for_workers(
        N, [&](std::size_t i, int w) { ll[i] = log_mix(i, lp, h, w, r ? r->row(i).data() : nullptr) + g0; },
        threads_for_work(threads, static_cast<double>(N * K * D * (L + 1))), 64);
    // ll is filled in parallel but summed in index order, so the total does not depend on how the
    // work was split.
    double total = 0.0;
    for (double v : ll) total += v;
    return total;
  }
};

// mu_k and V_k from the ridged weighted regression of the embeddings on (1, x_a(i)).
void update_topic(Sentence& st, const Matrix& r, std::size_t k) {
  // Solves (Z'WZ + ridge) B = Z'WE, where Z has rows (1, x_a) and W holds the responsibilities; s
  // and t collect the two sides. With L = 1, a position of 2 and a weight of 0.5, a sentence adds
  // 0.5, 1, 1 and 2 to s.
  const std::size_t P = st.L + 1, D = st.D, L = st.L;
  std::vector<double> s(P * P, 0.0), t(P * D, 0.0), z(P);
  z[0] = 1.0;
  for (std::size_t i = 0; i < st.N; ++i) {
    const double w = r(i, k);
    if (!(w > 0.0)) continue;
    const auto xa = st.x.row(st.authors[i]);
    for (std::size_t j = 0; j < L; ++j) z[j + 1] = xa[j];
    for (std::size_t p = 0; p < P; ++p) {
      for (std::size_t q = 0; q < P; ++q) s[p * P + q] += w * z[p] * z[q];
      const double wz = w * z[p];
      const auto e = st.e.row(i);
      double* tp = t.data() + p * D;
      for (std::size_t d = 0; d < D; ++d) tp[d] += wz * e[d];
    }
  }
  // Lets s be inverted even when the topic has no weight or its authors share one position.
  // Without weight t is zero too, so the centroid and loadings come out as zero.
  for (std::size_t p = 0; p < P; ++p) s[p * P + p] += 1e-6;
  const std::optional<std::vector<double>> inv = spd_inverse(s, P);
  for (std::size_t p = 0; p < P; ++p) {
    // Row 0 of the solution is the intercept and becomes the centroid; row p above 0 becomes
    // loading p - 1.
    const auto out = p == 0 ? st.mu.row(k) : st.V.row(k * L + p - 1);
    std::fill(out.begin(), out.end(), 0.0);
    for (std::size_t q = 0; q < P; ++q) {
      // If the inversion fails, the identity takes its place and the rows become the weighted sums
      // held in t.
      const double a = inv ? (*inv)[p * P + q] : (p == q ? 1.0 : 0.0);
      const double* tq = t.data() + q * D;
      for (std::size_t d = 0; d < D; ++d) out[d] += a * tq[d];
    }
  }
}

}  // namespace

// Each entry of authors must be below num_authors, since it is used as an unchecked index. One
// random stream feeds the shuffle, the loadings and leading_directions in turn, so reordering
// those steps changes the fit for a given seed.
SentenceIdealFit fit_sentence_ideal(const Matrix& embeddings, std::vector<std::uint64_t> authors,
                                    std::size_t num_authors, const SentenceIdealOptions& o, Progress& progress) {
  const std::size_t N = embeddings.rows, D = embeddings.cols, K = o.num_topics, L = o.num_dims, A = num_authors;
  const int threads = resolve_num_threads(o.num_threads);
  // The working memory, checked before anything is allocated: products of the user's K and L
  // never wrap around or size an allocation past the machine's memory.
  const auto team = [&](std::size_t n) { return static_cast<std::uint64_t>(team_size(threads, n)); };
  MemoryPlan plan;
  plan.add("num_topics", {K, D}, sizeof(double));                     // centroids
  plan.add("num_dims", {K, L, D}, sizeof(double));                    // loadings
  plan.add("num_topics", {N, K}, sizeof(double));                     // responsibilities
  plan.add("num_topics", {team(N), K}, sizeof(double));               // per-worker scores
  // Must match the condition for st.cached below, so that the plan counts the cache exactly when
  // it is allocated. With 100 authors and 1000 sentences, a refresh computes 100 * K centroids
  // where direct use would compute 1000 * K per pass.
  if (2 * A <= N) plan.add("num_topics", {A, K, D}, sizeof(double));  // centroids at each author
  plan.add("num_dims", {A, L}, 2 * sizeof(double));                   // positions and start directions
  plan.add("num_dims", {K, L, L}, sizeof(double));                    // Gram matrices
  plan.add("num_dims", {team(A), L, L}, 3 * sizeof(double));          // position solves and inverses
  plan.add("num_dims", {team(K), L, D}, sizeof(double));              // topic regressions
  plan.check();
  Sentence st{embeddings, authors, N, D, K, L, A, threads, Matrix(K, D), Matrix(K * L, D), Matrix(), {}, 1.0, {},
              false, Matrix()};
  st.scratch.assign(st.workers() * (D + K), 0.0);
  st.cached = 2 * A <= N;
  if (st.cached) st.at_author = Matrix(A * K, D);
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(o.seed);

  // Centroids from shuffled observations (cyclically when K > N), small random loadings.
  std::vector<std::size_t> perm(N);
  std::iota(perm.begin(), perm.end(), std::size_t{0});
  for (std::size_t i = 0; i < std::min(K, N); ++i) {
    const double u = uniform01(rng);
    // One step of a Fisher-Yates shuffle, run only for the entries needed as centroids. With N =
    // 10, i = 2 and u = 0.5, j is 2 + floor(4) = 6. The outer min keeps j a valid index.
    const std::size_t j = std::min(i + static_cast<std::size_t>(std::floor(u * static_cast<double>(N - i))), N - 1);
    std::swap(perm[i], perm[j]);
  }
  for (std::size_t k = 0; k < K; ++k) {
    const auto src = embeddings.row(perm[k % N]);
    std::copy(src.begin(), src.end(), st.mu.row(k).begin());
  }
  // Draws in [0, 1) give loadings between -0.0005 and 0.0005, so the authors start with nearly the
  // same centroids.
  for (double& v : st.V.data) v = (uniform01(rng) - 0.5) * 0.001;

  // Positions: the leading directions of the centred author means.
  Matrix means(A, D, 0.0);
  std::vector<std::size_t> count(A, 0);
  for (std::size_t i = 0; i < N; ++i) {
    const auto row = means.row(authors[i]);
    const auto e = embeddings.row(i);
    for (std::size_t d = 0; d < D; ++d) row[d] += e[d];
    ++count[authors[i]];
  }
  std::vector<double> g(D, 0.0);
  for (std::size_t a = 0; a < A; ++a) {
    const auto row = means.row(a);
    // An author without observations keeps a zero row, which avoids a division by zero and still
    // enters the grand mean.
    if (count[a] > 0)
      for (double& v : row) v /= static_cast<double>(count[a]);
    for (std::size_t d = 0; d < D; ++d) g[d] += row[d];
  }
  for (double& v : g) v /= static_cast<double>(A);
  for (std::size_t a = 0; a < A; ++a)
    for (std::size_t d = 0; d < D; ++d) means(a, d) -= g[d];
  st.x = leading_directions(means, L, rng, threads);
  means = Matrix();
  (void)standardize_positions(st.x, st.mu, st.V);
  st.pi.assign(K, 1.0 / static_cast<double>(K));

  std::vector<double> ebar(D, 0.0);
  for (std::size_t i = 0; i < N; ++i) {
    const auto e = embeddings.row(i);
    for (std::size_t d = 0; d < D; ++d) ebar[d] += e[d];
  }
  for (double& v : ebar) v /= static_cast<double>(std::max<std::size_t>(N, 1));
  double spread = 0.0;
  // The starting variance is the mean squared deviation per coordinate from the overall mean, as
  // if there were a single topic.
  for (std::size_t i = 0; i < N; ++i) spread += squared_distance(embeddings.row(i), ebar);
  st.sigma2 = spread / cells(N, D);
  // Written as a negation so that NaN is replaced as well as a value that is too small.
  if (!(st.sigma2 >= 1e-6)) st.sigma2 = 1e-6;

  // Each author's observations in order, for the position solves.
  std::vector<std::size_t> first(A + 1, 0), members(N);
  // Counts stored one slot ahead become start offsets after the running sum; fill is a copy, so
  // first survives as the range table. For authors {1, 0, 1}, first ends as {0, 1, 3} and members
  // as {1, 0, 2}.
  for (std::size_t i = 0; i < N; ++i) ++first[authors[i] + 1];
  for (std::size_t a = 0; a < A; ++a) first[a + 1] += first[a];
  {
    std::vector<std::size_t> fill(first.begin(), first.end() - 1);
    for (std::size_t i = 0; i < N; ++i) members[fill[authors[i]]++] = i;
  }

  std::vector<double> gram(K * L * L);
  std::vector<double> solve_scratch(static_cast<std::size_t>(team_size(threads, A)) * (L + L * L + D));
  SentenceIdealFit out;
  Matrix r(N, K, 0.0);
  std::vector<double> ll(N), q(N);
  double previous = -std::numeric_limits<double>::infinity();
  const double work = static_cast<double>(N * K * D * (L + 1));
  st.refresh_centroids();
  for (std::uint64_t t = 0; t < o.iters; ++t) {
    progress.poll();
    // Scores the parameters as they stood before this pass's updates and fills r, which weights
    // the steps below. The last entry of the history is therefore one update behind the returned
    // parameters.
    double objective = st.log_likelihood(&r, ll);
    double penalty = 0.0;
    for (double v : st.x.data) penalty += v * v;
    objective -= penalty / (2.0 * o.x_prior_variance);
    out.fit_history.push_back(objective);

    for (std::size_t k = 0; k < K; ++k) {
      double nk = 0.0;
      for (std::size_t i = 0; i < N; ++i) nk += r(i, k);
      // The floor leaves an emptied topic a tiny positive weight, so it can still gain sentences
      // in a later pass.
      st.pi[k] = std::max(nk / static_cast<double>(N), 1e-12);
    }
    // Topics can run in parallel because each call writes only its own rows of mu and V. The
    // regressions use the positions from before this pass.
    parallel_for(K, [&](std::size_t k) { update_topic(st, r, k); }, threads_for_work(threads, work));

    // Positions: every author's linear-Gaussian MAP solve over its observations in order.
    const double ridge = st.sigma2 / o.x_prior_variance;
    // V_kj . V_kl does not depend on the observation: each topic's Gram matrix once.
    for (std::size_t k = 0; k < K; ++k)
      for (std::size_t j = 0; j < L; ++j)
        for (std::size_t l = 0; l < L; ++l) gram[(k * L + j) * L + l] = dot(st.V.row(k * L + j), st.V.row(k * L + l));
    // Solves (sum w V V' + ridge I) x_a = sum w V (e - mu_k) for each author, with the new content
    // and the old variance. The centroid cache is out of date since the topic update, so the solve
    // reads mu and V directly.
    parallel_for_workers(
        A,
        [&](std::size_t a, int worker) {
          double* own = solve_scratch.data() + static_cast<std::size_t>(worker) * (L + L * L + D);
          // Cuts the worker's slice into the right-hand side, the matrix and the residual, in the
          // L + L * L + D layout that sized solve_scratch.
          const std::span<double> b(own, L), h(own + L, L * L), delta(own + L + L * L, D);
          std::fill(b.begin(), b.end(), 0.0);
          std::fill(h.begin(), h.end(), 0.0);
          for (std::size_t m = first[a]; m < first[a + 1]; ++m) {
            const std::size_t i = members[m];
            const auto e = embeddings.row(i);
            for (std::size_t k = 0; k < K; ++k) {
              const double w = r(i, k);
              if (!(w > 0.0)) continue;
              const auto c = st.mu.row(k);
              for (std::size_t d = 0; d < D; ++d) delta[d] = e[d] - c[d];
              for (std::size_t j = 0; j < L; ++j) {
                const auto vj = st.V.row(k * L + j);
                b[j] += w * dot(vj, delta);
                const double* g = gram.data() + (k * L + j) * L;
                for (std::size_t l = 0; l < L; ++l) h[j * L + l] += w * g[l];
              }
            }
          }
          // The system is multiplied through by sigma2, so the prior precision appears as sigma2 /
          // x_prior_variance: 0.5 and 2 give 0.25. An author without sentences has b = 0 and lands
          // at the origin.
          for (std::size_t j = 0; j < L; ++j) h[j * L + j] += ridge;
          const std::optional<std::vector<double>> inv = spd_inverse(h, L);
          // After a failed inversion the author keeps the position it had before this pass.
          if (!inv) return;
          const auto xa = st.x.row(a);
          for (std::size_t j = 0; j < L; ++j) {
            double s = 0.0;
            for (std::size_t l = 0; l < L; ++l) s += (*inv)[j * L + l] * b[l];
            xa[j] = s;
          }
        },
        threads_for_work(threads, work), 16);

    // The shared variance from the residuals of the new parameters.
    st.refresh_centroids();
    // Needs the refresh just above, since centroid() reads the cache when there is one. The
    // weights are still the responsibilities from the start of the pass. One q entry per
    // observation lets the sum below run in index order.
    parallel_for_workers(
        N,
        [&](std::size_t i, int worker) {
          double s = 0.0;
          for (std::size_t k = 0; k < K; ++k) {
            const double w = r(i, k);
            if (!(w > 0.0)) continue;
            s += w * squared_distance(embeddings.row(i), st.centroid(i, k, worker));
          }
          q[i] = s;
        },
        threads_for_work(threads, work), 64);
    double residual = 0.0;
    for (double v : q) residual += v;
    st.sigma2 = residual / cells(N, D);
    // A zero variance would make 1 / (2 * sigma2) infinite in the next likelihood; the negated
    // test also replaces NaN.
    if (!(st.sigma2 >= 1e-8)) st.sigma2 = 1e-8;

    out.iters_run = t + 1;
    // The first pass has no finite predecessor and cannot converge. Later, -200 followed by -199.9
    // is a relative change of 0.0005, which stops the loop at a tolerance of 0.001. The max with 1
    // keeps the divisor from shrinking when the objective is near zero.
    if (std::isfinite(previous) && o.convergence_tol > std::abs(objective - previous) / std::max(std::abs(previous), 1.0)) {
      out.converged = true;
      break;
    }
    previous = objective;
  }

  // Both calls come before the last refresh, because they can alter positions and content and the
  // likelihood below may read cached centroids.
  out.position_scale = standardize_positions(st.x, st.mu, st.V);
  orient_positions(st.x, st.V, o.anchors);
  st.refresh_centroids();
  // This value leaves out the position penalty that fit_history includes. Passing nullptr leaves r
  // alone, so doc_topic keeps the responsibilities from the start of the last pass, or zeros when
  // iters is 0.
  out.log_likelihood = std::isfinite(st.sigma2) && st.sigma2 > 0.0 ? st.log_likelihood(nullptr, ll)
                                                                    : std::numeric_limits<double>::quiet_NaN();
  // The parameters are moved out only after the last likelihood, since st cannot evaluate anything
  // once they are gone.
  out.topic_centroids = std::move(st.mu);
  out.loadings = std::move(st.V);
  out.author_positions = std::move(st.x);
  out.mixture_weights = std::move(st.pi);
  out.doc_topic = std::move(r);
  out.observation_authors = std::move(authors);
  out.num_topics = K;
  out.embedding_dim = D;
  out.num_dims = L;
  out.num_authors = A;
  out.sigma2 = st.sigma2;
  return out;
}

}  // namespace merova
