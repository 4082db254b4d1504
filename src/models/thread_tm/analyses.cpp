/*
 * Turns a fitted thread model into persistence, kappa and prevalence summaries along separate
 * paths. Persistence refits the corpus without reply coupling, reduces eta to sums per thread and
 * resamples those sums. The kappa path copies and centres the state, scores a grid of slopes in
 * parallel and keeps the range of well-scoring ones. The Monte-Carlo routines draw normals around
 * stored estimates and push each draw through a softmax. The bootstrap and these routines each
 * consume one seeded stream in loop order, so moving a draw changes the results.
 */
#include "models/thread_tm/analyses.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/parallel.hpp"
#include "core/numeric/linalg.hpp"
#include "core/numeric/softmax.hpp"
#include "core/random/chacha.hpp"
#include "core/random/samplers.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/thread_tm/fit.hpp"
#include "models/thread_tm/tree_field.hpp"

namespace merova {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Nearest integer, halves away from zero, of a non-negative value.
std::size_t nearest_index(double h) { return static_cast<std::size_t>(std::round(h)); }

// Comparing keys instead of doubles keeps the order strict even with a NaN present, where a plain
// < would break std::sort's requirements.
void sort_total_order(std::vector<double>& v) {
  std::sort(v.begin(), v.end(), [](double x, double y) { return total_order_key(x) < total_order_key(y); });
}

std::vector<bool> token_flags(const Corpus& corpus) {
  std::vector<bool> out(corpus.docs.size());
  for (std::size_t d = 0; d < out.size(); ++d) out[d] = !corpus.docs[d].empty();
  return out;
}

// Every document's thread root; a parent out of range or a cycle is a ValueError.
std::vector<std::size_t> thread_roots(std::span<const std::int64_t> parents) {
  const std::size_t n = parents.size();
  std::vector<std::size_t> root(n);
  for (std::size_t d = 0; d < n; ++d) {
    std::size_t r = d;
    // A path in a forest of n documents has at most n - 1 edges, so a walk still finding a parent
    // after n steps is in a cycle. Parents {1, 0} throw at step 2.
    for (std::size_t steps = 0; parents[r] >= 0; ++steps) {
      if (static_cast<std::uint64_t>(parents[r]) >= n || steps >= n)
        throw_value_error("the stored reply tree is not a forest over the documents");
      r = static_cast<std::size_t>(parents[r]);
    }
    root[d] = r;
  }
  return root;
}

// The two replicate arrays of the bootstrap, charged before anything runs.
void check_replicate_memory(std::uint64_t replicates) {
  MemoryPlan plan;
  plan.add("bootstrap", {replicates, 2}, sizeof(double));
  plan.check();
}

}  // namespace

// For sxy = 2, sxx = 4, snu = 1 and count = 4 the slope is 0.5, the reliability 1 - 0.25 / 1 =
// 0.75 and the structural kappa 1 - 0.5 / 0.75, about 0.33.
PersistenceStatistics persistence_statistics(const ThreadEdgeSums& t) {
  if (!(std::isfinite(t.sxx) && t.sxx > 0.0 && t.count > 0.0)) return {kNaN, kNaN, kNaN};
  const double a = t.sxy / t.sxx;
  const double reliability = 1.0 - (t.snu / t.count) / (t.sxx / t.count);
  return {a, reliability, reliability > 0.0 ? 1.0 - a / reliability : kNaN};
}

std::pair<double, double> bootstrap_interval(std::uint64_t replicates, std::span<const double> values) {
  std::vector<double> kept;
  for (double v : values)
    if (std::isfinite(v)) kept.push_back(v);
  const std::size_t n = kept.size();
  // Too many dropped replicates would leave an interval built from the finite ones alone. With 100
  // replicates, 90 finite values pass and 89 give NaN.
  if (n < 2 || 0.9 * static_cast<double>(replicates) > static_cast<double>(n)) return {kNaN, kNaN};
  sort_total_order(kept);
  // With n = 100, last is 99 and the ranks are 2.475 and 96.525, so the bounds are kept[2] and
  // kept[97].
  const double last = static_cast<double>(n - 1);
  return {kept[std::min(nearest_index(0.025 * last), n - 1)], kept[std::min(nearest_index(0.975 * last), n - 1)]};
}

std::vector<ThreadEdgeSums> thread_edge_sums(const Matrix& eta, const Matrix& nu, std::span<const std::int64_t> parents,
                                             std::span<const std::uint64_t> groups, std::size_t num_groups,
                                             const std::vector<bool>& has_tokens) {
  const std::size_t n = parents.size(), k1 = eta.cols, g_count = std::max<std::size_t>(num_groups, 1);
  if (eta.rows != n || nu.rows != n || nu.cols != k1 || groups.size() != n || has_tokens.size() != n)
    throw_value_error("the stored fit does not match its reply tree");
  for (std::uint64_t g : groups)
    if (g >= g_count) throw_value_error("the stored fit does not match its reply tree");
  // Resolving the roots also validates each parent index, which the edge loop below relies on when
  // it indexes has_tokens and eta by parent.
  const std::vector<std::size_t> root = thread_roots(parents);

  Matrix means(g_count, k1, 0.0);
  std::vector<double> members(g_count, 0.0);
  for (std::size_t d = 0; d < n; ++d) {
    if (!has_tokens[d]) continue;
    members[groups[d]] += 1.0;
    for (std::size_t k = 0; k < k1; ++k) means(groups[d], k) += eta(d, k);
  }
  // A group without token-bearing documents keeps a zero mean that no edge reads, since an edge
  // needs a reply with tokens.
  for (std::size_t g = 0; g < g_count; ++g)
    if (members[g] > 0.0)
      for (std::size_t k = 0; k < k1; ++k) means(g, k) /= members[g];

  // Slot per root, created on first use; threads then gathered in ascending root order.
  std::vector<std::size_t> slot(n, SIZE_MAX);
  std::vector<ThreadEdgeSums> sums;
  std::vector<std::size_t> slot_root;
  for (std::size_t i = 0; i < n; ++i) {
    if (parents[i] < 0) continue;
    const std::size_t p = static_cast<std::size_t>(parents[i]);
    if (!has_tokens[i] || !has_tokens[p]) continue;
    const std::size_t r = root[i];
    if (slot[r] == SIZE_MAX) {
      slot[r] = sums.size();
      sums.emplace_back();
      slot_root.push_back(r);
    }
    ThreadEdgeSums& t = sums[slot[r]];
    const auto m = means.row(groups[i]);
    for (std::size_t k = 0; k < k1; ++k) {
      const double u = eta(p, k) - m[k], v = eta(i, k) - m[k];
      t.sxy += u * v;
      t.sxx += u * u;
      // Only the parent's variance is summed, since noise in the regressor is what inflates sxx
      // and flattens the slope.
      t.snu += nu(p, k);
      // Counts edge-coordinate pairs, so 3 edges with k1 = 4 add 12, matching the number of terms
      // in sxx and snu.
      t.count += 1.0;
    }
  }
  std::vector<ThreadEdgeSums> ordered;
  ordered.reserve(sums.size());
  // Resampling picks threads by position, so this order decides which thread a given random draw
  // selects.
  for (std::size_t r = 0; r < n; ++r)
    if (slot[r] != SIZE_MAX) ordered.push_back(sums[slot[r]]);
  return ordered;
}

PersistenceResult persistence_from_sums(std::span<const ThreadEdgeSums> threads, std::uint64_t replicates,
                                        std::uint64_t seed, Progress& progress) {
  const std::size_t t_count = threads.size();
  ensure(replicates >= 1 && t_count >= 1, "persistence: replicates and threads");
  ThreadEdgeSums total;
  for (const ThreadEdgeSums& t : threads) {
    total.sxy += t.sxy;
    total.sxx += t.sxx;
    total.snu += t.snu;
    total.count += t.count;
  }
  const PersistenceStatistics full = persistence_statistics(total);

  check_replicate_memory(replicates);
  std::vector<double> slopes(replicates), kappas(replicates);
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
  const double scale = static_cast<double>(t_count);
  for (std::uint64_t b = 0; b < replicates; ++b) {
    if (b % 64 == 0) progress.poll();
    ThreadEdgeSums draw;
    // Drawing whole threads with replacement keeps the dependent edges of one thread together.
    // Each replicate has t_count threads, but its edge count varies with the threads picked.
    for (std::size_t j = 0; j < t_count; ++j) {
      // With 5 threads a uniform of 0.7 gives 3.5 and picks index 3; the remainder keeps a product
      // that rounds up to 5 inside the array.
      const std::size_t pick = static_cast<std::size_t>(std::floor(uniform01(rng) * scale)) % t_count;
      const ThreadEdgeSums& t = threads[pick];
      draw.sxy += t.sxy;
      draw.sxx += t.sxx;
      draw.snu += t.snu;
      draw.count += t.count;
    }
    const PersistenceStatistics st = persistence_statistics(draw);
    // A replicate may have a finite slope but a NaN kappa. Each array is filtered on its own in
    // bootstrap_interval, so one interval can be NaN while the other is not.
    slopes[b] = st.a;
    kappas[b] = st.structural_kappa;
  }
  return {full.a, full.reliability, full.structural_kappa, bootstrap_interval(replicates, slopes),
          bootstrap_interval(replicates, kappas)};
}

PersistenceResult thread_tm_persistence(const ThreadTmState& s, std::uint64_t replicates, Progress& progress,
                                        int num_threads) {
  ensure(s.corpus.has_value(), "persistence: no retained corpus");
  const Corpus& corpus = *s.corpus;
  const std::size_t n = corpus.docs.size();
  if (s.parents.size() != n || s.covariates.size() != n)
    throw_value_error("the stored fit does not match its reply tree");
  const std::size_t g_count = std::max<std::size_t>(s.group_labels.size(), 1);
  for (std::uint64_t g : s.covariates)
    if (g >= g_count) throw_value_error("the stored fit does not match its reply tree");
  check_replicate_memory(replicates);  // before the refit, not after it
  // Coupling would pull a reply's eta towards its parent's and so inflate the slope, hence the
  // edges are measured on a refit without it.
  const std::vector<std::int64_t> roots_only(n, -1);
  ThreadTmInputs in;
  in.parents = roots_only;
  in.groups = s.covariates;
  in.num_groups = g_count;
  in.num_topics = s.settings.num_topics;
  in.num_types = std::max<std::size_t>(s.vocabulary.size(), 1);
  in.em_iters = s.settings.em_iters;
  in.num_threads = num_threads;
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(s.settings.seed);
  ThreadTmFit refit = fit_thread_tm_em_uncoupled(corpus.docs, in, rng, progress);
  const std::vector<ThreadEdgeSums> threads =
      thread_edge_sums(refit.doc_eta, refit.doc_topic_var, s.parents, s.covariates, g_count, token_flags(corpus));
  // With a single thread each resample would repeat it, and the intervals would collapse to a
  // point.
  if (threads.size() < 2) throw_value_error("not enough reply edges across threads to estimate persistence");
  // The bootstrap starts a fresh generator from the same seed, so its draws do not depend on how
  // much of the stream the refit used.
  return persistence_from_sums(threads, replicates, s.settings.seed, progress);
}

KappaProfileInputs kappa_profile_inputs(const ThreadTmState& s) {
  ensure(s.corpus.has_value(), "kappa profile: no retained corpus");
  const std::size_t n = s.doc_eta.rows, k1 = s.doc_eta.cols, k = s.group_prevalence.cols;
  if (s.corpus->docs.size() != n || s.parents.size() != n || s.covariates.size() != n || s.doc_topic_var.rows != n ||
      s.doc_topic_var.cols != k1 || (n > 0 && k != k1 + 1))
    throw_value_error("the stored fit does not match its reply tree");
  for (std::uint64_t g : s.covariates)
    if (g >= s.group_prevalence.rows) throw_value_error("the stored fit does not match its reply tree");
  thread_roots(s.parents);  // a forest, or the error

  KappaProfileInputs out;
  out.a_hat = 1.0 - s.kappa;
  out.parents = s.parents;
  // Written as a comparison so that a NaN also falls back to 1e-6; std::max with the NaN first
  // would return the NaN.
  out.sigma2_0 = s.sigma2 > 1e-6 ? s.sigma2 : 1e-6;
  out.p0_0 = s.p0 > 1e-6 ? s.p0 : 1e-6;
  // Group prevalences become log ratios to the last topic, the scale of eta: 0.5 against 0.25
  // gives log 2, about 0.693. The floors keep a zero prevalence from producing an infinite anchor.
  Matrix anchor(s.group_prevalence.rows, k1);
  for (std::size_t g = 0; g < anchor.rows; ++g)
    for (std::size_t j = 0; j < k1; ++j)
      anchor(g, j) = std::log(std::max(s.group_prevalence(g, j), 1e-12) / std::max(s.group_prevalence(g, k1), 1e-12));
  out.columns.assign(k1, std::vector<double>(n));
  out.noise.resize(n);
  for (std::size_t d = 0; d < n; ++d) {
    double v = 0.0;
    for (std::size_t j = 0; j < k1; ++j) {
      out.columns[j][d] = s.doc_eta(d, j) - anchor(s.covariates[d], j);
      v += s.doc_topic_var(d, j);
    }
    // A document has a single noise value, the mean of its variances over the coordinates. One
    // without tokens gets 1e12 instead, which marks its eta as almost uninformative while its
    // place in the tree is kept.
    out.noise[d] = s.corpus->docs[d].empty() ? 1e12 : std::max(v / static_cast<double>(k1), 1e-6);
  }
  return out;
}

std::vector<std::pair<double, double>> kappa_profile_grid(const KappaProfileInputs& in, Progress& progress,
                                                          int num_threads) {
  constexpr std::size_t kGrid = 100;
  std::vector<double> grid(kGrid);
  for (std::size_t i = 0; i + 1 < kGrid; ++i) grid[i] = static_cast<double>(i + 1) / 100.0;
  // The fitted slope goes last, out of numeric order, so readers of the points must compare values
  // and not rely on position.
  grid[kGrid - 1] = in.a_hat;
  const ReplyTreeLayout layout = build_reply_tree(in.parents);
  const TreeFieldData data{in.parents, in.columns, in.noise};
  std::vector<std::pair<double, double>> out(kGrid);
  progress.poll();
  // Worker 0 is the calling thread, where interrupts arrive: it polls before each job it takes,
  // and a stop ends the loop after the jobs already running.
  parallel_for_workers(
      kGrid,
      [&](std::size_t j, int worker) {
        if (worker == 0) progress.poll();
        // Jobs share the layout and data without changing them and each writes its own element, so
        // no lock is needed and the point order does not depend on scheduling.
        out[j] = profile_kappa_grid_job(grid[j], layout, data, in.sigma2_0, in.p0_0);
      },
      num_threads);
  return out;
}

std::pair<double, double> kappa_profile_interval(const KappaProfileInputs& in, Progress& progress, int num_threads) {
  bool any_edge = false;
  for (std::int64_t p : in.parents) any_edge = any_edge || p >= 0;
  if (in.parents.empty() || !any_edge) return {kNaN, kNaN};
  const auto points = kappa_profile_grid(in, progress, num_threads);
  double l_max = -std::numeric_limits<double>::infinity();
  // The strict comparison skips NaN points. If all are NaN, l_max stays at minus infinity, the
  // loop below accepts none, and both bounds come out NaN.
  for (const auto& p : points)
    if (p.second > l_max) l_max = p.second;
  const double cut = l_max - 1.92;
  double lo_a = kNaN, hi_a = kNaN;
  // Only the outermost accepted values are kept, so a rejected gap between two accepted points
  // still lies inside the interval. With a peak of -100 the cut is -101.92.
  for (const auto& p : points) {
    if (!(p.second >= cut)) continue;
    if (std::isnan(hi_a) || p.first > hi_a) hi_a = p.first;
    if (std::isnan(lo_a) || p.first < lo_a) lo_a = p.first;
  }
  // kappa = 1 - a reverses the order: accepted slopes from 0.6 to 0.8 give the interval 0.2 to
  // 0.4.
  return {1.0 - hi_a, 1.0 - lo_a};
}

Matrix thread_posterior_doc_topic(const ThreadTmState& s, std::uint64_t n_samples, std::uint64_t seed,
                                  Progress& progress) {
  ensure(n_samples >= 1, "posterior draws: at least one draw");
  const std::size_t n = s.doc_eta.rows, k1 = s.doc_eta.cols;
  if (n == 0) return Matrix(0, 0);
  if (s.doc_topic_var.rows < n || s.doc_topic_var.cols != k1)
    throw_value_error("doc_topic_var does not match doc_eta in the stored fit");
  Matrix out(n, k1 + 1, 0.0);
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
  std::vector<double> z(k1), x(k1), sd(k1), p(k1 + 1);
  const double share = 1.0 / static_cast<double>(n_samples);
  PollBudget budget(progress);  // a huge n_samples stays stoppable within a document
  for (std::size_t d = 0; d < n; ++d) {
    progress.poll();
    std::optional<std::vector<double>> l;
    if (d < s.doc_topic_var_full.size() && s.doc_topic_var_full[d].size() == k1 * k1)
      l = cholesky(s.doc_topic_var_full[d], k1);
    for (std::size_t j = 0; j < k1; ++j) {
      const double v = s.doc_topic_var(d, j);
      // A zero, negative or NaN variance gives sd 0, which on the diagonal path holds that
      // coordinate at its stored mean.
      sd[j] = v > 0.0 ? std::sqrt(v) : 0.0;
    }
    auto row = out.row(d);
    for (std::uint64_t t = 0; t < n_samples; ++t) {
      budget.spend(k1 * k1 + 1);
      // All normals are drawn before either path uses them, so the path one document takes does
      // not shift the draws of those after it.
      for (std::size_t j = 0; j < k1; ++j) z[j] = sample_normal_chacha(rng);
      for (std::size_t j = 0; j < k1; ++j) {
        double v = 0.0;
        if (l) {
          for (std::size_t k = 0; k <= j; ++k) v += (*l)[j * k1 + k] * z[k];
        } else {
          v = sd[j] * z[j];
        }
        x[j] = s.doc_eta(d, j) + v;
      }
      softmax_with_reference_into(x, p);
      // The average is taken after the softmax because the map is nonlinear: averaging x first
      // would roughly recover doc_eta and lose the effect of the spread.
      for (std::size_t k = 0; k <= k1; ++k) row[k] += p[k];
    }
    for (double& v : row) v *= share;
  }
  return out;
}

double sorted_quantile(std::span<const double> x, double q) {
  const std::size_t n = x.size();
  if (n == 1) return x[0];
  // For 4 values and q = 0.5, h is 1.5, giving the midpoint of x[1] and x[2]. When h is whole, i
  // equals j and the full weight falls on that one value.
  const double h = static_cast<double>(n - 1) * q;
  const std::size_t i = static_cast<std::size_t>(std::floor(h)), j = static_cast<std::size_t>(std::ceil(h));
  const double f = h - static_cast<double>(i);
  return (1.0 - f) * x[i] + f * x[j];
}

Array3 thread_group_prevalence_ci_mc(const ThreadTmState& s, double ci, std::uint64_t n_samples, std::uint64_t seed,
                                     Progress& progress) {
  ensure(n_samples >= 1 && ci > 0.0 && ci < 1.0, "prevalence draws: arguments");
  const std::size_t g_count = s.group_prevalence.rows, k = g_count ? s.group_prevalence.cols : 0;
  if (g_count == 0) return Array3(0, 0, 4);
  if (k == 0 || s.prevalence_se.rows < g_count || s.prevalence_se.cols != k - 1)
    throw_value_error("prevalence_se does not match group_prevalence in the stored fit");
  MemoryPlan plan;
  plan.add("n_samples", {k, n_samples}, sizeof(double));
  plan.check();
  const double q_lo = (1.0 - ci) * 0.5, q_hi = (1.0 + ci) * 0.5;
  Array3 out(g_count, k, 4, 0.0);
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
  std::vector<std::vector<double>> samples(k, std::vector<double>(n_samples));
  std::vector<double> anchor(k - 1), eta(k - 1), p(k);
  const auto floored = [](double v) { return v > 1e-12 ? v : 1e-12; };  // NaN counts as 1e-12
  PollBudget polls(progress);
  for (std::size_t g = 0; g < g_count; ++g) {
    const double last = floored(s.group_prevalence(g, k - 1));
    bool finite = true;
    for (std::size_t l = 0; l + 1 < k; ++l) {
      anchor[l] = std::log(floored(s.group_prevalence(g, l)) / last);
      // One non-finite standard error rules out the whole group, because the softmax normaliser
      // mixes each coordinate into every topic.
      finite = finite && std::isfinite(s.prevalence_se(g, l));
    }
    if (!finite) {
      for (std::size_t m = 0; m < k; ++m) {
        out(g, m, 0) = s.group_prevalence(g, m);
        out(g, m, 1) = out(g, m, 2) = out(g, m, 3) = kNaN;
      }
      // A skipped group consumes no random numbers, so the draws of later groups depend on which
      // groups were skipped.
      continue;
    }
    for (std::uint64_t t = 0; t < n_samples; ++t) {
      polls.spend(8 * k);
      for (std::size_t l = 0; l + 1 < k; ++l) eta[l] = anchor[l] + s.prevalence_se(g, l) * sample_normal_chacha(rng);
      softmax_with_reference_into(eta, p);
      for (std::size_t m = 0; m < k; ++m) samples[m][t] = p[m];
    }
    for (std::size_t m = 0; m < k; ++m) {
      polls.spend(32 * n_samples);  // the sort
      std::vector<double>& v = samples[m];
      double mean = 0.0;
      for (double x : v) mean += x;
      mean /= static_cast<double>(n_samples);
      double var = 0.0;
      for (double x : v) var += (x - mean) * (x - mean);
      // Divides by n_samples, not n_samples - 1, so a single draw gives a standard deviation of 0
      // and not a division by zero.
      var /= static_cast<double>(n_samples);
      sort_total_order(v);
      out(g, m, 0) = s.group_prevalence(g, m);
      out(g, m, 1) = sorted_quantile(v, q_lo);
      out(g, m, 2) = sorted_quantile(v, q_hi);
      out(g, m, 3) = std::sqrt(var);
    }
  }
  return out;
}

}  // namespace merova
