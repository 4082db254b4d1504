/*
 * Fits a topic model in which each topic is a Gaussian over word vectors, by Gibbs sampling with
 * the Gaussian parameters integrated out. A topic carries its token count, posterior mean, the
 * Cholesky factor of its scale matrix and a cached log determinant; adding or removing a token
 * updates them in place. A sweep takes a token out, scores the topics by their Student-t
 * predictive density, draws one and puts the token back. The topics, the token assignments and the
 * document-topic counts ndk describe the same state and must change together. New documents are
 * folded in against a fixed table of densities, where only the counts move.
 */
#include "models/gaussian/gaussian_lda.hpp"

#include <algorithm>
#include <cmath>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/numeric/special.hpp"
#include "core/numeric/vector_ops.hpp"
#include "core/random/uniform.hpp"
#include "models/gibbs/schedule.hpp"
#include "models/gibbs/schedule_of.hpp"

namespace merova {

namespace {

constexpr double kLnPi = 1.1447298858494002;
constexpr double kLn2Pi = 1.8378770664093453;

// One of n items from one uniform: floor(u n), limited to n - 1.
std::uint64_t pick_one_of(ChaCha8& rng, std::uint64_t n) {
  const double x = uniform01(rng) * static_cast<double>(n);
  return std::min(static_cast<std::uint64_t>(x), n - 1);
}

// Draws from weights exp(score - max) by subtraction from u times their sum; `score` is
// overwritten with the weights.
std::uint64_t draw_from_log_scores(std::vector<double>& score, double max_score, ChaCha8& rng) {
  double sum = 0.0;
  // Subtracting the maximum makes the largest weight exp(0) = 1, so very negative scores do not
  // all underflow. Scores -1000 and -1001 become 1 and 0.368; with u = 0.8 the target is 1.094,
  // which passes the first weight and lands on the second.
  for (double& p : score) sum += (p = std::exp(p - max_score));
  return pick_by_subtraction(score, uniform01(rng) * sum);
}

double squared_distance(const std::vector<double>& a, const std::vector<double>& b) {
  // The qualified name reaches the pointer version; unqualified, the lookup would stop at this
  // function itself. The shorter length bounds the sum.
  return merova::squared_distance(a.data(), b.data(), std::min(a.size(), b.size()));
}

}  // namespace

// The prior mean averages the vocabulary rows, each word counted once however often it occurs in
// the documents. The prior scale matrix is psi_scale * e times the identity, so its factor has the
// square root on the diagonal: psi_scale 3 with e = 4 gives sqrt(12) = 3.46.
NiwPrior make_niw_prior(const Rows& rows, double kappa0, double nu, double psi_scale) {
  NiwPrior p;
  p.dim = rows.empty() ? 0 : rows[0].size();
  const std::size_t e = p.dim;
  p.mean.assign(e, 0.0);
  for (const auto& r : rows)
    for (std::size_t i = 0; i < e; ++i) p.mean[i] += r[i];
  for (double& m : p.mean) m /= static_cast<double>(rows.size());
  p.scale_cholesky.assign(e * e, 0.0);
  const double diag = std::sqrt(psi_scale * static_cast<double>(e));
  for (std::size_t i = 0; i < e; ++i) p.scale_cholesky[i * e + i] = diag;
  p.kappa0 = kappa0;
  // Raising nu to at least e keeps the degrees of freedom nu0 + count - e + 1 at 1 or more, even
  // for a topic with no tokens.
  p.nu0 = nu > static_cast<double>(e) ? nu : static_cast<double>(e);
  return p;
}

// Caches half the log determinant of the Student-t scale matrix, which is L L^T times (kn + 1) /
// (kn * (nun - e + 1)). Half the log determinant of L L^T is the sum of the logs of L's diagonal.
// It depends on both the count and the factor, so it must be recomputed whenever either changes.
void update_log_det_half(GaussianTopic& t, const NiwPrior& prior) {
  const std::size_t e = prior.dim;
  const double kn = prior.kappa0 + static_cast<double>(t.count);
  const double nun = prior.nu0 + static_cast<double>(t.count);
  double s = 0.0;
  for (std::size_t i = 0; i < e; ++i) s += std::log(t.scale_cholesky[i * e + i]);
  t.log_det_half = 0.5 * static_cast<double>(e) * std::log((kn + 1.0) / (kn * (nun - static_cast<double>(e) + 1.0))) + s;
}

GaussianTopic fresh_topic(const NiwPrior& prior) {
  GaussianTopic t;
  t.mean = prior.mean;
  t.scale_cholesky = prior.scale_cholesky;
  update_log_det_half(t, prior);
  return t;
}

// Only the lower triangle of a is read, so a caller may leave the upper one unfilled. Flooring the
// pivots at 1e-12 keeps the diagonal at 1e-6 or more, so the divisions below it never meet a zero.
std::vector<double> cholesky_floored(std::span<const double> a, std::size_t n) {
  std::vector<double> l(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j <= i; ++j) {
      double b = a[i * n + j];
      for (std::size_t k = 0; k < j; ++k) b -= l[i * n + k] * l[j * n + k];
      if (i == j)
        l[i * n + i] = std::sqrt(b > 1e-12 ? b : 1e-12);  // NaN floors too
      else
        l[i * n + j] = b / l[j * n + j];
    }
  return l;
}

// Solves L y = b from the top row down, each y[i] using the ones before it. For L with rows (2, 0)
// and (1, 3) and b = (4, 11), y is 4 / 2 = 2, then (11 - 1 * 2) / 3 = 3.
void forward_substitute(std::span<const double> l, std::span<const double> b, std::span<double> y, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    double s = b[i];
    for (std::size_t j = 0; j < i; ++j) s -= l[i * n + j] * y[j];
    y[i] = s / l[i * n + i];
  }
}

// Changes L in place so that L L^T grows by v v^T, one column at a time, without refactoring. With
// n = 1, L = 3 and v = 4 the new entry is 5, since 9 + 16 = 25. v is used as working space and
// does not survive.
void cholesky_rank1_update(std::span<double> l, std::span<double> v, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) {
    const double lkk = l[k * n + k];
    const double r = std::sqrt(lkk * lkk + v[k] * v[k]);
    const double c = r / lkk, s = v[k] / lkk;
    l[k * n + k] = r;
    for (std::size_t i = k + 1; i < n; ++i) {
      l[i * n + k] = (l[i * n + k] + s * v[i]) / c;
      // Uses the entry of l just written above, so these two lines cannot be swapped.
      v[i] = c * v[i] - s * l[i * n + k];
    }
  }
}

// The inverse of the update: L L^T shrinks by v v^T, so L = 5 and v = 4 give 3. The subtraction
// can lose positive definiteness, so a first pass runs on a copy of v and returns false before l
// or v has been touched.
bool cholesky_rank1_downdate(std::span<double> l, std::span<double> v, std::size_t n) {
  std::vector<double> trial(v.begin(), v.end());
  for (std::size_t k = 0; k < n; ++k) {
    const double lkk = l[k * n + k];
    const double a = lkk * lkk - trial[k] * trial[k];
    // Written as a negated comparison so that a NaN is refused as well.
    if (!(a > 1e-12)) return false;
    const double c = std::sqrt(a) / lkk, s = trial[k] / lkk;
    // The last factor is the new column entry worked out on the fly, since l must stay unchanged
    // in this pass. Step k alters only column k, so the diagonals read later are still the right
    // ones.
    for (std::size_t i = k + 1; i < n; ++i) trial[i] = c * trial[i] - s * (l[i * n + k] - s * trial[i]) / c;
  }
  for (std::size_t k = 0; k < n; ++k) {
    const double lkk = l[k * n + k];
    const double r = std::sqrt(lkk * lkk - v[k] * v[k]);
    const double c = r / lkk, s = v[k] / lkk;
    l[k * n + k] = r;
    for (std::size_t i = k + 1; i < n; ++i) {
      l[i * n + k] = (l[i * n + k] - s * v[i]) / c;
      v[i] = c * v[i] - s * l[i * n + k];
    }
  }
  return true;
}

// Log density of x under the topic's posterior predictive, a Student-t with c = nun - e + 1
// degrees of freedom: nu0 = 50, e = 50 and 9 tokens give c = 10. Solving L b = x - mean makes
// |b|^2 the squared distance under the scale matrix without inverting it. The cached log_det_half
// must match the topic's current count and factor.
double student_t_log_density(const GaussianTopic& t, std::span<const double> x, const NiwPrior& prior,
                             GaussianScratch& scratch) {
  const std::size_t e = prior.dim;
  const double ed = static_cast<double>(e);
  const double kn = prior.kappa0 + static_cast<double>(t.count);
  const double nun = prior.nu0 + static_cast<double>(t.count);
  const double c = nun - ed + 1.0;
  for (std::size_t i = 0; i < e; ++i) scratch.a[i] = x[i] - t.mean[i];
  forward_substitute(t.scale_cholesky, scratch.a, scratch.b, e);
  double q = 0.0;
  for (std::size_t i = 0; i < e; ++i) q += scratch.b[i] * scratch.b[i];
  const double b2 = (kn + 1.0) / (kn * c);
  return ln_gamma_stirling10((c + ed) / 2.0) - ln_gamma_stirling10(c / 2.0) - (ed / 2.0) * (std::log(c) + kLnPi) -
         t.log_det_half - ((c + ed) / 2.0) * std::log(1.0 + q / (b2 * c));
}

// The count goes first, since kn includes the new token, then the mean, then the factor from the
// distance to the new mean. With kappa0 = 1, an empty topic at mean 0 and x = 4: kn = 2, the mean
// becomes 2, and the scale grows by (2 * sqrt(2))^2 = 8, the same as ko / kn * (4 - 0)^2.
void add_token_to_topic(GaussianTopic& t, std::span<const double> x, const NiwPrior& prior, GaussianScratch& scratch) {
  const std::size_t e = prior.dim;
  t.count += 1;
  const double kn = prior.kappa0 + static_cast<double>(t.count), ko = kn - 1.0;
  for (std::size_t i = 0; i < e; ++i) t.mean[i] = (t.mean[i] * ko + x[i]) / kn;
  const double f = std::sqrt(kn / ko);
  for (std::size_t i = 0; i < e; ++i) scratch.a[i] = (x[i] - t.mean[i]) * f;
  cholesky_rank1_update(t.scale_cholesky, scratch.a, e);
  update_log_det_half(t, prior);
}

void remove_token_from_topic(GaussianTopic& t, std::uint64_t k, std::span<const double> x, const NiwPrior& prior,
                             const GaussianTokens& tokens, std::size_t index, const Rows& rows,
                             GaussianScratch& scratch) {
  const std::size_t e = prior.dim;
  t.count -= 1;
  const double kn = prior.kappa0 + static_cast<double>(t.count), ko = kn + 1.0;
  const double f = std::sqrt(ko / kn);
  // The deviation is taken from the mean that still includes the token, mirroring the addition, so
  // the mean may only be moved back afterwards.
  for (std::size_t i = 0; i < e; ++i) scratch.a[i] = (x[i] - t.mean[i]) * f;
  const bool ok = cholesky_rank1_downdate(t.scale_cholesky, scratch.a, e);
  for (std::size_t i = 0; i < e; ++i) t.mean[i] = (t.mean[i] * ko - x[i]) / kn;
  // A refused downdate left the factor as it was, with the token still in it, so the factor is
  // rebuilt from scratch.
  if (!ok) {
    // Rebuild Psi from the prior and the topic's other tokens.
    std::vector<double> psi(e * e, 0.0), xbar(e, 0.0);
    // The prior factor is diagonal, so squaring its diagonal gives back the whole prior matrix.
    for (std::size_t i = 0; i < e; ++i) psi[i * e + i] = prior.scale_cholesky[i * e + i] * prior.scale_cholesky[i * e + i];
    std::vector<std::size_t> members;
    for (std::size_t j = 0; j < tokens.topic.size(); ++j)
      if (j != index && tokens.topic[j] == k) members.push_back(j);
    if (!members.empty()) {
      const double m = static_cast<double>(members.size());
      for (std::size_t j : members)
        for (std::size_t i = 0; i < e; ++i) xbar[i] += rows[tokens.word[j]][i];
      for (double& v : xbar) v /= m;
      for (std::size_t j : members) {
        const auto& r = rows[tokens.word[j]];
        for (std::size_t a = 0; a < e; ++a)
          for (std::size_t b = 0; b <= a; ++b) psi[a * e + b] += (r[a] - xbar[a]) * (r[b] - xbar[b]);
      }
      // The posterior scale is the prior plus the scatter around the tokens' own mean plus this
      // weighted gap between that mean and the prior's. With kappa0 = 0.1 and m = 10, w = 1 /
      // 10.1, about 0.099.
      const double w = prior.kappa0 * m / (prior.kappa0 + m);
      for (std::size_t a = 0; a < e; ++a)
        for (std::size_t b = 0; b <= a; ++b)
          psi[a * e + b] += w * (xbar[a] - prior.mean[a]) * (xbar[b] - prior.mean[b]);
    }
    t.scale_cholesky = cholesky_floored(psi, e);
  }
  update_log_det_half(t, prior);
}

// Mean log density of the tokens under plain Gaussians, one per topic, with the topic's mean and
// covariance L L^T / g. Each token is scored by a topic that already contains it, so this tracks
// the fit and is not a held-out score.
double avg_token_log_density(const std::vector<GaussianTopic>& topics, const GaussianTokens& tokens, const Rows& rows,
                             const NiwPrior& prior) {
  const std::size_t e = prior.dim;
  const double ed = static_cast<double>(e);
  std::vector<double> g(topics.size()), h(topics.size(), 0.0);
  for (std::size_t k = 0; k < topics.size(); ++k) {
    // With nu0 = e an empty topic gets g = 0 and an infinite h, but no token points to it, so
    // neither enters the total.
    g[k] = static_cast<double>(topics[k].count) + prior.nu0 - ed;
    for (std::size_t i = 0; i < e; ++i) h[k] += std::log(topics[k].scale_cholesky[i * e + i] / std::sqrt(g[k]));
  }
  GaussianScratch s(e);
  double total = 0.0;
  for (std::size_t j = 0; j < tokens.word.size(); ++j) {
    const std::uint64_t z = tokens.topic[j];
    const auto& x = rows[tokens.word[j]];
    for (std::size_t i = 0; i < e; ++i) s.a[i] = x[i] - topics[z].mean[i];
    forward_substitute(topics[z].scale_cholesky, s.a, s.b, e);
    double q = 0.0;
    for (std::size_t i = 0; i < e; ++i) q += s.b[i] * s.b[i];
    total += -((g[z] * q + ed * kLn2Pi) / 2.0 + h[z]);
  }
  return total / static_cast<double>(tokens.word.size());
}

// Clusters the word vectors into k groups and returns each word's group. Centres are seeded one by
// one with probability proportional to the squared distance from the nearest centre so far, then
// refined by at most 50 rounds of assignment and averaging. The caller uses it only for k < v.
std::vector<std::uint64_t> kmeans_vocabulary_init(const Rows& rows, std::size_t k, std::size_t dim, ChaCha8& rng) {
  (void)dim;
  const std::size_t v = rows.size();
  std::vector<std::vector<double>> centres;
  centres.push_back(rows[pick_one_of(rng, v)]);
  std::vector<double> dist(v);
  while (centres.size() < k) {
    double total = 0.0;
    for (std::size_t w = 0; w < v; ++w) {
      double best = squared_distance(rows[w], centres[0]);
      for (std::size_t c = 1; c < centres.size(); ++c) best = std::min(best, squared_distance(rows[w], centres[c]));
      dist[w] = best;
      total += best;
    }
    // A row that is already a centre has distance 0 and so no weight. For distances 0, 1 and 3 and
    // u = 0.5 the target is 2, which falls to the third row.
    const std::size_t pick = pick_by_subtraction(dist, total * uniform01(rng));
    centres.push_back(rows[pick]);
  }
  std::vector<std::uint64_t> cluster(v, 0), size(k, 0);
  for (int iter = 0; iter < 50; ++iter) {
    bool moved = false;
    std::fill(size.begin(), size.end(), 0);
    for (std::size_t w = 0; w < v; ++w) {
      std::uint64_t best = 0;
      double bd = squared_distance(rows[w], centres[0]);
      for (std::size_t c = 1; c < k; ++c) {
        const double d = squared_distance(rows[w], centres[c]);
        // The strict comparison leaves ties with the lowest centre index.
        if (d < bd) bd = d, best = c;
      }
      if (best != cluster[w]) moved = true;
      cluster[w] = best;
      ++size[best];
    }
    for (std::size_t c = 0; c < k; ++c) {
      // An empty cluster keeps its old centre here, avoiding a division by zero, and is given a
      // member below.
      if (size[c] == 0) continue;
      std::vector<double> m(centres[c].size(), 0.0);
      for (std::size_t w = 0; w < v; ++w)
        if (cluster[w] == c)
          for (std::size_t i = 0; i < m.size() && i < rows[w].size(); ++i) m[i] += rows[w][i];
      for (double& x : m) x /= static_cast<double>(size[c]);
      centres[c] = std::move(m);
    }
    // Gives each empty cluster the row farthest from its own centre. Donors must have at least two
    // members, so filling one cluster never empties another. With k < v a donor exists whenever a
    // cluster is empty, because v rows then share fewer than k clusters.
    for (;;) {
      std::size_t empty = k;
      for (std::size_t c = 0; c < k; ++c)
        if (size[c] == 0) {
          empty = c;
          break;
        }
      if (empty == k) break;
      std::size_t far = v;
      double fd = -1.0;
      for (std::size_t w = 0; w < v; ++w) {
        if (size[cluster[w]] < 2) continue;
        const double d = squared_distance(rows[w], centres[cluster[w]]);
        if (far == v || d > fd) far = w, fd = d;
      }
      if (far == v) break;
      --size[cluster[far]];
      cluster[far] = empty;
      size[empty] = 1;
      centres[empty] = rows[far];
      // Forces another round, since the donor's centre still averages in the row it has lost.
      moved = true;
    }
    if (!moved) break;
  }
  return cluster;
}

void gaussian_lda_sweep(std::vector<GaussianTopic>& topics, GaussianTokens& tok, std::vector<std::uint32_t>& ndk,
                        const Rows& rows, const NiwPrior& prior, double alpha, GaussianScratch& scratch,
                        std::vector<double>& score, ChaCha8& rng, PollBudget* polls) {
  const std::size_t k = topics.size(), n = tok.word.size(), e = prior.dim;
  score.resize(k);
  for (std::size_t j = 0; j < n; ++j) {
    // The estimate covers k density solves plus one removal and one addition, each on the order of
    // e * e.
    if (polls) polls->spend(4 * (k + 2) * e * e + 1);
    const std::size_t d = tok.doc[j];
    const auto& x = rows[tok.word[j]];
    const std::uint64_t old = tok.topic[j];
    // The token leaves both the document counts and its topic before scoring, so that it does not
    // add to the weight of its own old topic.
    --ndk[d * k + old];
    remove_token_from_topic(topics[old], old, x, prior, tok, j, rows, scratch);
    double m = -INFINITY;
    for (std::size_t t = 0; t < k; ++t) {
      // The document's share of the topic times the predictive density, in logs. The usual
      // denominator, document length plus k * alpha, is the same for every t and is left out.
      score[t] = std::log(static_cast<double>(ndk[d * k + t]) + alpha) +
                 student_t_log_density(topics[t], x, prior, scratch);
      m = std::max(m, score[t]);
    }
    const std::uint64_t z = draw_from_log_scores(score, m, rng);
    tok.topic[j] = z;
    ++ndk[d * k + z];
    add_token_to_topic(topics[z], x, prior, scratch);
  }
}

GaussianLdaFit fit_gaussian_lda(const GaussianFitRequest& req, ChaCha8& rng, Progress& progress) {
  const Rows& rows = req.rows;
  const std::size_t v = rows.size(), k = req.num_topics, dn = req.docs.size();
  const NiwPrior prior = make_niw_prior(rows, req.kappa0, req.nu, req.psi_scale);
  const std::size_t e = prior.dim;
  std::vector<GaussianTopic> topics(k, fresh_topic(prior));
  GaussianTokens tok;
  PollBudget polls(progress);  // the start and each sweep visit every token: seconds on a large corpus
  for (std::size_t d = 0; d < dn; ++d) {
    polls.spend(4 * req.docs[d].size() + 1);
    for (std::uint32_t w : req.docs[d]) {
      tok.word.push_back(w);
      tok.doc.push_back(d);
    }
  }
  const std::size_t n = tok.word.size();
  tok.topic.assign(n, 0);
  std::vector<std::uint32_t> ndk(checked_size("num_topics", {dn, k}), 0);

  std::vector<std::uint64_t> start;
  // With k >= v there are not enough words to cluster, and the start below takes the word id
  // modulo k: word 7 with k = 3 starts in topic 1. Either way, the k-means start puts equal words
  // in the same topic.
  if (req.kmeans && k < v) start = kmeans_vocabulary_init(rows, k, e, rng);
  GaussianScratch scratch(e);
  // Tokens join the topics one at a time through the same update the sweeps use, so topics, tok
  // and ndk agree before the first sweep.
  for (std::size_t j = 0; j < n; ++j) {
    polls.spend(4 * e * e + 1);
    std::uint64_t z;
    if (req.kmeans)
      z = k < v ? start[tok.word[j]] : tok.word[j] % k;
    else
      z = pick_one_of(rng, k);
    tok.topic[j] = z;
    ++ndk[tok.doc[j] * k + z];
    add_token_to_topic(topics[z], rows[tok.word[j]], prior, scratch);
  }

  GaussianLdaFit f;
  // The history holds one point more than there are sweeps; the test keeps iters + 1 from wrapping
  // to 0 at the largest value.
  f.fit_history.reserve(checked_size("iters", {req.iters == UINT64_MAX ? req.iters : req.iters + 1, 16}) / 16);
  f.fit_history.emplace_back(1, avg_token_log_density(topics, tok, rows, prior));
  std::vector<double> score(k);
  auto one_sweep = [&] { gaussian_lda_sweep(topics, tok, ndk, rows, prior, req.alpha, scratch, score, rng, &polls); };
  struct Hooks {
    // The hooks keep references to this function's locals, so they work on the live state and must
    // not outlive the call.
    decltype(one_sweep)& run_sweep;
    const std::vector<GaussianTopic>& topics;
    const GaussianTokens& tok;
    const Rows& rows;
    const NiwPrior& prior;
    std::uint64_t iters;
    Progress& progress;
    void sweep(std::uint64_t) { run_sweep(); }
    double trace_value(std::uint64_t) { return avg_token_log_density(topics, tok, rows, prior); }
    void traced(std::uint64_t s, double avg) { progress.report(s, iters, {{"ll", avg}}); }
  } hooks{one_sweep, topics, tok, rows, prior, req.iters, progress};
  // A trace point after every sweep, reported with its value; the history counts the point
  // before the first sweep, so sweep s is its point s + 1.
  GibbsSchedule schedule = schedule_of(req);
  schedule.check_every = 1;
  const GibbsRun run = run_gibbs_schedule<GibbsStep::Trace>(schedule, hooks, progress);
  for (const TracePoint& p : run.trace) f.fit_history.emplace_back(p.sweeps + 1, p.log_likelihood);

  f.word_log_density = Matrix(k, v);
  f.topic_word = Matrix(k, v);
  for (std::size_t t = 0; t < k; ++t) {
    double m = -INFINITY;
    for (std::size_t w = 0; w < v; ++w) {
      // Densities come from the topics as the last sweep left them, not from an average over
      // sweeps.
      f.word_log_density(t, w) = student_t_log_density(topics[t], rows[w], prior, scratch);
      m = std::max(m, f.word_log_density(t, w));
    }
    double sum = 0.0;
    // Shifted by the row's maximum for the same reason as in the draw, then divided by the sum, so
    // each topic's row is a distribution over the vocabulary.
    for (std::size_t w = 0; w < v; ++w) sum += (f.topic_word(t, w) = std::exp(f.word_log_density(t, w) - m));
    for (std::size_t w = 0; w < v; ++w) f.topic_word(t, w) /= sum;
  }
  f.doc_topic = Matrix(dn, k);
  for (std::size_t d = 0; d < dn; ++d) {
    double sum = 0.0;
    for (std::size_t t = 0; t < k; ++t) sum += static_cast<double>(ndk[d * k + t]) + req.alpha;
    // Counts 3 and 1 with alpha = 0.5 give 3.5 / 5 = 0.7 and 1.5 / 5 = 0.3. A document without
    // tokens gets 1 / k for each topic when alpha > 0.
    for (std::size_t t = 0; t < k; ++t) f.doc_topic(d, t) = (static_cast<double>(ndk[d * k + t]) + req.alpha) / sum;
  }
  f.topic_means = Matrix(k, e);
  // Each row is one topic's e x e factor flattened row by row.
  f.topic_scale_cholesky = Matrix(k, e * e);
  for (std::size_t t = 0; t < k; ++t) {
    std::copy(topics[t].mean.begin(), topics[t].mean.end(), f.topic_means.row(t).begin());
    std::copy(topics[t].scale_cholesky.begin(), topics[t].scale_cholesky.end(), f.topic_scale_cholesky.row(t).begin());
    f.topic_counts.push_back(topics[t].count);
  }
  f.num_topics = k;
  f.embedding_dim = e;
  f.kappa = req.kappa0;
  // Reports the value after it was raised to at least e, which can differ from the requested nu.
  f.effective_nu = prior.nu0;
  f.converged = false;
  return f;
}

// One pass over the new tokens with the topics fixed, so a token's densities are a ready row of
// table and only ndk and z change. K is taken from the length of score, which the caller must
// therefore size beforehand.
void gaussian_fold_in_sweep(std::span<const double> table, std::span<const std::uint64_t> doc, double alpha,
                            std::span<std::uint32_t> ndk, std::span<std::uint64_t> z, std::vector<double>& score,
                            ChaCha8& rng, PollBudget* polls) {
  const std::size_t n = z.size(), k = score.size();
  for (std::size_t j = 0; j < n; ++j) {
    if (polls) polls->spend(k);
    const std::size_t d = doc[j];
    --ndk[d * k + z[j]];
    double m = -INFINITY;
    for (std::size_t t = 0; t < k; ++t) {
      score[t] = std::log(static_cast<double>(ndk[d * k + t]) + alpha) + table[j * k + t];
      m = std::max(m, score[t]);
    }
    z[j] = draw_from_log_scores(score, m, rng);
    ++ndk[d * k + z[j]];
  }
}

Matrix gaussian_lda_transform(const std::vector<std::vector<std::uint32_t>>& docs, const Matrix& word_log_density,
                              double alpha, std::uint64_t iters, ChaCha8& rng, Progress& progress) {
  const std::size_t k = word_log_density.rows, dn = docs.size();
  if (dn == 0) return Matrix(0, 0);  // no rows, so no columns either, as for any empty row list
  // The set-up spends on the same budget as the sweeps: a large input's table of densities
  // alone takes seconds to fill.
  PollBudget polls(progress);
  std::vector<std::uint64_t> word, doc;
  for (std::size_t d = 0; d < dn; ++d) {
    polls.spend(docs[d].size() + 1);
    for (std::uint32_t w : docs[d]) word.push_back(w), doc.push_back(d);
  }
  const std::size_t n = word.size();
  // Filled as it is reserved: its pages are first touched here, under the polls.
  std::vector<double> table;
  table.reserve(checked_size("data", {n, k}));
  for (std::size_t j = 0; j < n; ++j) {
    polls.spend(k);
    // Token j's k densities lie side by side at j * k, the order in which the sweep reads them; a
    // word that occurs twice has its densities copied twice.
    for (std::size_t t = 0; t < k; ++t) table.push_back(word_log_density(t, word[j]));
  }
  std::vector<std::uint32_t> ndk(checked_size("data", {dn, k}), 0);
  std::vector<std::uint64_t> z(n);
  for (std::size_t j = 0; j < n; ++j) {
    polls.spend(1);
    z[j] = pick_one_of(rng, k);
    ++ndk[doc[j] * k + z[j]];
  }
  std::vector<double> score(k);
  // Only the counts after the last sweep shape the result; with iters = 0 they are those of the
  // random start.
  for (std::uint64_t s = 0; s < iters; ++s) {
    progress.poll();
    gaussian_fold_in_sweep(table, doc, alpha, ndk, z, score, rng, &polls);
  }
  Matrix out(dn, k);
  for (std::size_t d = 0; d < dn; ++d) {
    double sum = 0.0;
    for (std::size_t t = 0; t < k; ++t) sum += (out(d, t) = static_cast<double>(ndk[d * k + t]) + alpha);
    // A document without tokens sums to 0 when alpha is 0; its row then stays at zeros instead of
    // becoming NaN.
    if (sum > 0.0)
      for (std::size_t t = 0; t < k; ++t) out(d, t) /= sum;
  }
  return out;
}

}  // namespace merova
