/*
 * Re-estimates topic words, group anchors, the two covariances and the blend weights from the
 * documents' posterior means and covariances, then derives standard errors for the anchors and
 * weights. Documents are read through one view, and those without tokens contribute no residual of
 * their own. Covariance and blend residuals are measured from the anchors passed in, so which
 * anchors the caller supplies decides the result. blend_sums gives the weight update and the
 * weights' standard errors the same corrected equations.
 */
#include "models/thread_tm/mstep.hpp"

#include <algorithm>
#include <cmath>

#include "core/base/error.hpp"
#include "models/thread_tm/forest.hpp"

namespace merova {

// Works on its own copy of the statistics: a row [1, 3] with a pseudocount of 1 on word 0 becomes
// [2, 3], then [0.4, 0.6]. Each row needs a positive sum, since a row of zeros would divide to
// NaN.
Matrix topic_word_from_statistics(Matrix stats, std::span<const SeedPseudocount> seeds) {
  for (const SeedPseudocount& s : seeds)
    if (s.topic < stats.rows && s.word < stats.cols) stats(s.topic, s.word) += s.pseudocount;
  for (std::size_t k = 0; k < stats.rows; ++k) {
    auto row = stats.row(k);
    double sum = 0.0;
    for (double x : row) sum += x;
    for (double& x : row) x /= sum;
  }
  return stats;
}

void update_group_anchors(Matrix& anchors, const ThreadMstepView& v) {
  const std::size_t k1 = anchors.cols, g_count = anchors.rows;
  // Summing apart from the anchors lets a group with no counted document keep its old row.
  Matrix sums(g_count, k1, 0.0);
  std::vector<std::size_t> counts(g_count, 0);
  for (std::size_t d = 0; d < v.groups.size(); ++d) {
    if (!v.has_tokens[d]) continue;
    const std::size_t g = v.groups[d];
    ensure(g < g_count, "group anchors: group out of range");
    const auto e = v.doc_eta->row(d);
    auto s = sums.row(g);
    for (std::size_t j = 0; j < k1; ++j) s[j] += e[j];
    ++counts[g];
  }
  for (std::size_t g = 0; g < g_count; ++g) {
    if (counts[g] == 0) continue;
    for (std::size_t j = 0; j < k1; ++j) anchors(g, j) = sums(g, j) / static_cast<double>(counts[g]);
  }
}

// Has to follow update_group_anchors, which would overwrite the pull with plain means. Repeats for
// one group compound in list order: from 0 towards a target of 1 at strength 0.5, the first gives
// 0.5 and the second 0.75.
void apply_prevalence_anchors(Matrix& anchors, std::span<const PrevalenceAnchor> targets) {
  for (const PrevalenceAnchor& t : targets) {
    if (t.group >= anchors.rows || t.target.size() != anchors.cols) continue;
    const double s = std::clamp(t.strength, 0.0, 1.0);
    auto row = anchors.row(t.group);
    for (std::size_t j = 0; j < anchors.cols; ++j) row[j] = s * t.target[j] + (1.0 - s) * row[j];
  }
}

namespace {

// sum of e e' + nu over the chosen documents in order, divided by their number, plus the ridge.
template <class Residual>
bool covariance_update(std::vector<double>& sigma, std::size_t k1, const ThreadMstepView& v, bool roots,
                       Residual&& residual) {
  // r replaces sigma only once a document has qualified. e is reused between documents, so
  // residual must write all k1 entries.
  std::vector<double> r(k1 * k1, 0.0), e(k1);
  std::size_t n = 0;
  for (std::size_t d = 0; d < v.parents.size(); ++d) {
    if (!v.has_tokens[d] || (v.parents[d] < 0) != roots) continue;
    residual(d, std::span<double>(e));
    const std::vector<double>& nu = v.doc_topic_var_full[d];
    ensure(nu.size() == k1 * k1, "covariance update: a document without its covariance");
    // The posterior covariance nu is added because e uses only the mean eta; without it the spread
    // would be understated. With K-1 = 1, e = 2 and nu = 0.5 add 4.5.
    for (std::size_t a = 0; a < k1; ++a)
      for (std::size_t b = 0; b < k1; ++b) r[a * k1 + b] += e[a] * e[b] + nu[a * k1 + b];
    ++n;
  }
  if (n == 0) return false;
  for (std::size_t i = 0; i < k1 * k1; ++i) r[i] /= static_cast<double>(n);
  for (std::size_t a = 0; a < k1; ++a) r[a * k1 + a] += 1e-6;
  sigma = std::move(r);
  return true;
}

}  // namespace

bool update_root_covariance(std::vector<double>& sigma, const Matrix& anchors, const ThreadMstepView& v) {
  const std::size_t k1 = anchors.cols;
  return covariance_update(sigma, k1, v, true, [&](std::size_t d, std::span<double> e) {
    const auto eta = v.doc_eta->row(d);
    const auto mu = anchors.row(v.groups[d]);
    for (std::size_t j = 0; j < k1; ++j) e[j] = eta[j] - mu[j];
  });
}

bool update_edge_covariance(std::vector<double>& sigma, const Matrix& anchors, const ThreadMstepView& v,
                            const ReplyCoupling& coupling) {
  const std::size_t k1 = anchors.cols;
  return covariance_update(sigma, k1, v, false, [&](std::size_t d, std::span<double> e) {
    // e first receives the prior mean and is then overwritten in place by the residual, so the
    // subtraction must read e[j] before writing it.
    thread_prior_mean(d, v.parents, v.groups, anchors, *v.doc_eta, coupling, e);
    const auto eta = v.doc_eta->row(d);
    for (std::size_t j = 0; j < k1; ++j) e[j] = eta[j] - e[j];
  });
}

namespace {

// Calls unit(d, p, r) for every blend unit in document order.
template <class Unit>
void for_each_blend_unit(const ThreadMstepView& v, std::span<const std::uint64_t> thread_roots, Unit&& unit) {
  for (std::size_t d = 0; d < v.parents.size(); ++d) {
    if (v.parents[d] < 0 || !v.has_tokens[d]) continue;
    const auto p = static_cast<std::size_t>(v.parents[d]);
    const std::size_t r = thread_roots[d];
    // A direct reply to the root still counts as a unit, with p == r.
    if (!v.has_tokens[p] || !v.has_tokens[r]) continue;
    unit(d, p, r);
  }
}

}  // namespace

// Regresses a reply's deviation y on its parent's x1 and its root's x2, all measured from the
// anchor of the reply's own group, even if the other two belong elsewhere. Each unit adds K-1 to
// n, so 3 units with K = 5 give 12.
BlendSums blend_sums(const Matrix& anchors, const ThreadMstepView& v, std::span<const std::uint64_t> thread_roots) {
  BlendSums s;
  const std::size_t k1 = anchors.cols;
  const Matrix& eta = *v.doc_eta;
  const Matrix& var = *v.doc_topic_var;
  for_each_blend_unit(v, thread_roots, [&](std::size_t d, std::size_t p, std::size_t r) {
    const auto mu = anchors.row(v.groups[d]);
    for (std::size_t k = 0; k < k1; ++k) {
      const double x1 = eta(p, k) - mu[k], x2 = eta(r, k) - mu[k], y = eta(d, k) - mu[k];
      s.n += 1.0;
      s.s11 += x1 * x1;
      s.s22 += x2 * x2;
      s.s12 += x1 * x2;
      s.sy1 += y * x1;
      s.sy2 += y * x2;
      // Posterior variance inflates the squares of the estimated x1 and x2; these totals let a11
      // and a22 take it out.
      s.v1 += var(p, k);
      s.v2 += var(r, k);
      // Only here are x1 and x2 the same estimate, so their product carries that variance too.
      if (p == r) s.v12 += var(p, k);
    }
  });
  return s;
}

void update_blend_weights(double& alpha, double& beta, const BlendSpec& spec, const BlendSums& s) {
  if (s.n == 0.0) return;
  const double a11 = s.a11(), a22 = s.a22(), a12 = s.a12();
  if (spec.blend_alpha && spec.blend_beta) {
    alpha = *spec.blend_alpha;
    beta = *spec.blend_beta;
  } else if (spec.blend_alpha) {
    alpha = *spec.blend_alpha;
    // Solves the second equation alone with alpha fixed. For a12 = 2, a22 = 4, sy2 = 3 and alpha =
    // 0.5, beta is (3 - 1) / 4 = 0.5, which is also the upper limit that keeps the sum at 1.
    beta = std::clamp((s.sy2 - a12 * alpha) / a22, 0.0, 1.0 - alpha);
  } else if (spec.blend_beta) {
    beta = *spec.blend_beta;
    alpha = std::clamp((s.sy1 - a12 * beta) / a11, 0.0, 1.0 - beta);
  } else {
    const double det = a11 * a22 - a12 * a12;
    if (std::fabs(det) <= 1e-12) return;
    // Cramer's rule on the 2 x 2 system; a negative solution is cut to 0 without solving again for
    // the other weight.
    alpha = std::max(0.0, (a22 * s.sy1 - a12 * s.sy2) / det);
    beta = std::max(0.0, (a11 * s.sy2 - a12 * s.sy1) / det);
    // Scaling keeps the ratio and leaves the anchor no weight: 0.9 and 0.6 become 0.6 and 0.4.
    if (alpha + beta > 1.0) {
      const double t = alpha + beta;
      alpha /= t;
      beta /= t;
    }
  }
}

Matrix prevalence_standard_errors(const Matrix& anchors, const ThreadMstepView& v,
                                  std::span<const std::uint64_t> thread_roots, std::size_t num_groups) {
  const std::size_t k1 = anchors.cols, n_docs = v.groups.size();
  Matrix se(num_groups, k1, ThreadTmFit::nan);
  std::vector<std::vector<std::size_t>> members(num_groups);
  for (std::size_t d = 0; d < n_docs; ++d)
    if (v.has_tokens[d]) members[v.groups[d]].push_back(d);
  // Per-thread sums of the group's residuals, rows indexed by the thread root.
  Matrix thread_sum(n_docs, k1, 0.0);
  std::vector<char> seen(n_docs, 0);
  std::vector<std::size_t> threads;
  for (std::size_t g = 0; g < num_groups; ++g) {
    threads.clear();
    const auto mu = anchors.row(g);
    std::vector<double> within(k1, 0.0);
    for (std::size_t d : members[g]) {
      // A thread may hold several groups' documents, but thread_sum holds only those of group g
      // during this pass.
      const std::size_t c = thread_roots[d];
      if (!seen[c]) {
        seen[c] = 1;
        threads.push_back(c);
      }
      for (std::size_t k = 0; k < k1; ++k) {
        thread_sum(c, k) += (*v.doc_eta)(d, k) - mu[k];
        within[k] += (*v.doc_topic_var)(d, k);
      }
    }
    const double c_count = static_cast<double>(threads.size());
    const double n = static_cast<double>(members[g].size());
    if (threads.size() >= 2) {
      for (std::size_t k = 0; k < k1; ++k) {
        double b = 0.0;
        for (std::size_t c : threads) b += thread_sum(c, k) * thread_sum(c, k);
        // Between-thread spread plus posterior variance, both over n squared. Two threads with
        // sums 1 and -1 over 4 documents, and no posterior variance, give sqrt(2 * 2 / 16) = 0.5.
        se(g, k) = std::sqrt((c_count / (c_count - 1.0)) * b / (n * n) + within[k] / (n * n));
      }
    }
    // Clears only the rows this group touched; the next group would otherwise inherit its sums.
    for (std::size_t c : threads) {
      seen[c] = 0;
      for (std::size_t k = 0; k < k1; ++k) thread_sum(c, k) = 0.0;
    }
  }
  return se;
}

BlendStandardErrors blend_standard_errors(double alpha, double beta, const BlendSpec& spec, const Matrix& anchors,
                                          const ThreadMstepView& v, std::span<const std::uint64_t> thread_roots) {
  BlendStandardErrors out;
  const std::size_t k1 = anchors.cols, n_docs = v.parents.size();
  const Matrix& eta = *v.doc_eta;
  const Matrix& var = *v.doc_topic_var;
  const BlendSums sums = blend_sums(anchors, v, thread_roots);
  // Per-cluster scores and variance shares, indexed by the thread root.
  struct Cluster {
    double s1 = 0, s2 = 0, q1 = 0, q2 = 0, q12 = 0;
    bool used = false;
  };
  std::vector<Cluster> clusters(n_docs);
  for_each_blend_unit(v, thread_roots, [&](std::size_t d, std::size_t p, std::size_t r) {
    Cluster& c = clusters[r];
    c.used = true;
    const auto mu = anchors.row(v.groups[d]);
    for (std::size_t k = 0; k < k1; ++k) {
      const double x1 = eta(p, k) - mu[k], x2 = eta(r, k) - mu[k], y = eta(d, k) - mu[k];
      const double res = y - alpha * x1 - beta * x2;
      c.s1 += res * x1;
      c.s2 += res * x2;
      c.q1 += var(p, k);
      c.q2 += var(r, k);
      if (p == r) c.q12 += var(p, k);
    }
  });
  double count = 0.0, m11 = 0.0, m12 = 0.0, m22 = 0.0;
  for (const Cluster& c : clusters) {  // ascending root index
    if (!c.used) continue;
    count += 1.0;
    // psi1 is what the thread leaves of the first corrected equation, sy1 - (s11 - v1) alpha -
    // (s12 - v12) beta, ridge aside; psi2 does the same for the second.
    const double psi1 = c.s1 + alpha * c.q1 + beta * c.q12;
    const double psi2 = c.s2 + alpha * c.q12 + beta * c.q2;
    m11 += psi1 * psi1;
    m12 += psi1 * psi2;
    m22 += psi2 * psi2;
  }
  // Tested before the pins, so even pinned weights report NaN with fewer than two clusters.
  if (count < 2.0) return out;
  const double f = count / (count - 1.0);
  m11 *= f;
  m12 *= f;
  m22 *= f;
  const double a11 = sums.a11(), a22 = sums.a22(), a12 = sums.a12();
  if (spec.blend_alpha && spec.blend_beta) return {0.0, 0.0, 0.0};
  if (spec.blend_alpha) {
    const double se = std::sqrt(m22) / a22;
    // The anchor's weight is 1 - alpha - beta, so with alpha pinned its error equals beta's.
    return {0.0, se, se};
  }
  if (spec.blend_beta) {
    const double se = std::sqrt(m11) / a11;
    return {se, 0.0, se};
  }
  const double det = a11 * a22 - a12 * a12;
  if (std::fabs(det) <= 1e-12) return out;
  // Cov = A^-1 M A^-1 with A^-1 = [[a22, -a12], [-a12, a11]] / det.
  const double i11 = a22 / det, i12 = -a12 / det, i22 = a11 / det;
  const double t11 = i11 * m11 + i12 * m12, t12 = i11 * m12 + i12 * m22;
  const double t21 = i12 * m11 + i22 * m12, t22 = i12 * m12 + i22 * m22;
  const double cov11 = t11 * i11 + t12 * i12, cov12 = t11 * i12 + t12 * i22, cov22 = t21 * i12 + t22 * i22;
  // The variance of 1 - alpha - beta: 0.04 + 0.05 - 2 * 0.04 = 0.01 gives 0.1. The floor at 0
  // absorbs rounding.
  out.anchor = std::sqrt(std::max(0.0, cov11 + cov22 + 2.0 * cov12));
  // When the parent is the root, x1 equals x2 and only alpha + beta can be told from the data, so
  // the separate errors have this further condition while the anchor's does not.
  if (count_deep_replies(v.parents, thread_roots) >= 2) {
    out.alpha = std::sqrt(std::max(0.0, cov11));
    out.beta = std::sqrt(std::max(0.0, cov22));
  }
  return out;
}

}  // namespace merova
