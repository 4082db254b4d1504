/*
 * Places speakers on one axis from documents grouped into domains, in two stages. scale_domain
 * runs Wordfish on one domain at a time to give its documents positions. estimate_wordshoal then
 * models those positions as a domain intercept plus a loading times the speaker's position, and
 * alternates domain and speaker updates while the log posterior keeps rising by more than the
 * tolerance. Stage 2 never changes the stage 1 positions. An empty domain word list marks a domain
 * that was not scaled, which matters again when speakers are grouped into connected components.
 */
#include "models/text_scaling/wordshoal.hpp"

#include <algorithm>
#include <cmath>

#include "core/base/union_find.hpp"
#include "core/numeric/special.hpp"
#include "models/text_scaling/wordfish.hpp"

namespace merova {

namespace {

constexpr double kHalfLn2Pi = 0.9189385332046727;
constexpr std::uint64_t kStageOneIters = 1000;

double ln_normal(double u, double sd) {
  const double z = u / sd;
  return -z * z / 2.0 - std::log(sd) - kHalfLn2Pi;
}

// Stage 1 of one domain: its documents' Wordfish positions into `x`, its local vocabulary and
// word discriminations into `ids` and `betas`; nothing when it has fewer than 2 documents or
// fewer than 2 distinct words.
void scale_domain(const WordshoalInput& in, const std::vector<std::size_t>& docs, std::vector<double>& x,
                  std::vector<std::uint32_t>& ids, std::vector<double>& betas, Progress& progress) {
  // Returning early leaves the caller's zeros in x and the word list empty; estimate_wordshoal
  // relies on both.
  if (docs.size() < 2) return;
  std::vector<std::uint32_t> local;
  for (std::size_t d : docs)
    for (const auto& [w, y] : in.docs[d]) local.push_back(w);
  std::sort(local.begin(), local.end());
  local.erase(std::unique(local.begin(), local.end()), local.end());
  if (local.size() < 2) return;
  WordfishInput w;
  w.rows.reserve(docs.size());
  for (std::size_t d : docs) {
    CountRow row;
    row.reserve(in.docs[d].size());
    for (const auto& [word, y] : in.docs[d]) {
      // Wordfish needs word indices from 0 to V - 1, so each word becomes its place in the sorted
      // local list: among words 4, 9 and 20, word 9 becomes 1. The search always hits, since local
      // was built from these same documents.
      const auto at = std::lower_bound(local.begin(), local.end(), word);
      row.emplace_back(static_cast<std::uint32_t>(at - local.begin()), y);
    }
    w.rows.push_back(std::move(row));
  }
  w.num_words = local.size();
  w.author_level.assign(docs.size(), 0);
  // With a single level there are no control offsets to estimate.
  w.num_levels = 1;
  w.iters = kStageOneIters;
  w.convergence_tol = in.convergence_tol;
  w.beta_prior_sd = 3.0;
  w.theta_prior_sd = 1.0;
  // Stage 1 only polls, so a stop request still gets through during a long domain.
  w.report = false;
  w.num_threads = in.num_threads;
  WordfishFit f = estimate_wordfish(w, progress);
  // Row k was built from docs[k], which maps the position back to its document. A non-finite
  // position becomes 0 so that it cannot spread through the stage 2 sums.
  for (std::size_t k = 0; k < docs.size(); ++k) x[docs[k]] = std::isfinite(f.theta[k]) ? f.theta[k] : 0.0;
  // ids and betas run in parallel: entry k of each describes the same word.
  ids = std::move(local);
  betas = std::move(f.beta);
}

}  // namespace

double wordshoal_log_posterior(const std::vector<double>& alpha, const std::vector<double>& beta,
                               const std::vector<double>& theta, const std::vector<double>& tau,
                               const std::vector<double>& x, const std::vector<std::uint64_t>& doc_speaker,
                               const std::vector<std::uint64_t>& doc_domain, double theta_prior_sd,
                               double loading_prior_sd, double intercept_prior_sd, double tau_prior) {
  double lp = 0.0;
  for (double a : alpha) lp += ln_normal(a, intercept_prior_sd);
  for (double b : beta) lp += ln_normal(b, loading_prior_sd);
  for (double t : theta) lp += ln_normal(t, theta_prior_sd);
  const double a = tau_prior;
  // The constant of a gamma prior with shape and rate both a, which gives tau a prior mean of 1.
  const double gamma_const = a * std::log(a) - ln_gamma_stirling10(a);
  for (double t : tau)
    lp += t <= 0.0 ? -std::numeric_limits<double>::infinity() : gamma_const + (a - 1.0) * std::log(t) - a * t;
  for (std::size_t d = 0; d < x.size(); ++d) {
    const std::size_t i = doc_speaker[d], j = doc_domain[d];
    const double mu = alpha[j] + beta[j] * theta[i];
    // tau is a precision, so the standard deviation is its inverse square root: tau = 4 gives h =
    // 0.5.
    const double h = std::pow(tau[i], -0.5);
    const double z = (x[d] - mu) / h;
    lp += -z * z / 2.0 - std::log(h) - kHalfLn2Pi;
  }
  return lp;
}

WordshoalFit estimate_wordshoal(const WordshoalInput& in, Progress& progress) {
  const std::size_t m = in.docs.size(), s_count = in.num_speakers, d_count = in.num_domains;
  ensure(in.doc_speaker.size() == m && in.doc_domain.size() == m, "wordshoal: one speaker and domain per document");
  std::vector<std::vector<std::size_t>> domain_docs(d_count), speaker_docs(s_count);
  for (std::size_t d = 0; d < m; ++d) {
    // Checked before the indices are used to pick a list. Both kinds of list receive documents in
    // ascending order, which fixes the order of the later sums.
    ensure(in.doc_speaker[d] < s_count && in.doc_domain[d] < d_count, "wordshoal: label index out of range");
    domain_docs[in.doc_domain[d]].push_back(d);
    speaker_docs[in.doc_speaker[d]].push_back(d);
  }

  WordshoalFit fit;
  fit.num_authors = s_count;
  fit.num_domains = d_count;
  // Stage 1.
  std::vector<double>& x = fit.doc_stage1_positions;
  // The zeros must be in place before stage 1, because scale_domain writes nothing for a domain it
  // skips.
  x.assign(m, 0.0);
  fit.domain_word_ids.resize(d_count);
  fit.domain_word_betas.resize(d_count);
  for (std::size_t j = 0; j < d_count; ++j)
    scale_domain(in, domain_docs[j], x, fit.domain_word_ids[j], fit.domain_word_betas[j], progress);

  // Stage 2.
  const double p_theta = 1.0 / (in.theta_prior_sd * in.theta_prior_sd);
  const double p_beta = 1.0 / (in.loading_prior_sd * in.loading_prior_sd);
  const double p_alpha = 1.0 / (in.intercept_prior_sd * in.intercept_prior_sd);
  const double a = in.tau_prior;
  std::vector<double>& alpha = fit.alpha;
  std::vector<double>& beta = fit.beta;
  std::vector<double>& theta = fit.theta;
  std::vector<double>& tau = fit.tau;
  alpha.assign(d_count, 0.0);
  beta.assign(d_count, 0.0);
  tau.assign(s_count, 1.0);
  theta.assign(s_count, 0.0);
  // Evenly spaced from -2 to 2: five speakers start at -2, -1, 0, 1 and 2. An all-zero start would
  // make every loading 0 and then every position 0 again, so the loop could never leave it.
  if (s_count > 1)
    for (std::size_t i = 0; i < s_count; ++i)
      theta[i] = -2.0 + 4.0 * static_cast<double>(i) / static_cast<double>(s_count - 1);
  auto log_posterior = [&] {
    return wordshoal_log_posterior(alpha, beta, theta, tau, x, in.doc_speaker, in.doc_domain, in.theta_prior_sd,
                                   in.loading_prior_sd, in.intercept_prior_sd, in.tau_prior);
  };
  const double tol = std::fabs(in.convergence_tol);
  double current = log_posterior(), previous = -std::numeric_limits<double>::infinity();
  fit.fit_history.push_back(current);
  std::uint64_t k = 0;
  while (current - previous > tol && k < in.iters) {
    progress.poll();
    for (std::size_t j = 0; j < d_count; ++j) {
      // Normal equations for regressing the domain's document positions on speaker positions,
      // weighted by tau, with the prior precisions on the diagonal. With both precisions 1 and two
      // documents of tau 1, theta -1 and 1, x -1 and 1: aa = bb = 3, cc = yy = 0 and zz = 2, so
      // alpha = 0 and beta = 2/3.
      double aa = p_alpha, bb = p_beta, cc = 0.0, yy = 0.0, zz = 0.0;
      for (std::size_t d : domain_docs[j]) {
        const std::size_t i = in.doc_speaker[d];
        const double t = tau[i], th = theta[i];
        aa += t;
        bb += t * th * th;
        cc += t * th;
        yy += t * x[d];
        zz += t * th * x[d];
      }
      const double det = aa * bb - cc * cc;
      // A nearly singular system leaves the domain's previous intercept and loading in place.
      if (std::fabs(det) > 1e-12) {
        alpha[j] = (yy * bb - cc * zz) / det;
        beta[j] = (aa * zz - yy * cc) / det;
      }
    }
    for (std::size_t i = 0; i < s_count; ++i) {
      // Uses the intercepts and loadings just updated above. A speaker without documents has all
      // three sums at 0, which gives theta = 0 and tau = a / a = 1.
      double sb2 = 0.0, g = 0.0, r = 0.0;
      for (std::size_t d : speaker_docs[i]) {
        const std::size_t j = in.doc_domain[d];
        const double e = x[d] - alpha[j];
        sb2 += beta[j] * beta[j];
        g += beta[j] * e;
        r += e * e;
      }
      const double c = p_theta + sb2;
      theta[i] = g / c;
      const double shrunk = (sb2 / c) * theta[i];
      const double n_i = static_cast<double>(speaker_docs[i].size());
      tau[i] = (a + n_i / 2.0) / (a + (r - p_theta * shrunk * shrunk) / 2.0);
    }
    previous = current;
    current = log_posterior();
    // The starting value was stored before the loop, so the history has one entry more than
    // iters_run.
    fit.fit_history.push_back(current);
    ++k;
    // A fall of the log posterior also ends the loop, but only a small rise is convergence.
    const double rise = current - previous;
    // Rewritten on each pass, so the flag describes the last one; a run stopped by the iteration
    // limit while still rising by more than tol stays unconverged.
    fit.converged = rise >= 0.0 && rise <= tol;
  }
  fit.iters_run = k;
  fit.log_likelihood = current;

  // Standard errors (independent of the sign), then the orientation.
  fit.position_se.resize(s_count);
  for (std::size_t i = 0; i < s_count; ++i) {
    double sb2 = 0.0;
    for (std::size_t d : speaker_docs[i]) sb2 += beta[in.doc_domain[d]] * beta[in.doc_domain[d]];
    const double v = 1.0 / (p_theta + sb2) / tau[i];
    fit.position_se[i] = v > 0.0 ? std::sqrt(v) : std::numeric_limits<double>::quiet_NaN();
  }
  // Loadings flip together with positions, which keeps beta[j] * theta[i] unchanged. The stage 1
  // positions and word betas stay on their own domain's axis.
  if (axis_needs_flip(theta, in.anchors)) {
    for (double& t : theta) t = -t;
    for (double& b : beta) b = -b;
  }

  // Components of the speaker-domain graph over the scaled domains.
  std::vector<std::size_t> parent = singleton_forest<std::size_t>(s_count + d_count);
  for (std::size_t d = 0; d < m; ++d) {
    const std::size_t j = in.doc_domain[d];
    // An unscaled domain joins nobody, so a speaker seen only in such domains forms a component
    // alone.
    if (fit.domain_word_ids[j].empty()) continue;
    const std::size_t rs = find_root(parent, in.doc_speaker[d]);
    // Speakers are nodes 0 to s_count - 1 and domain j is node s_count + j.
    const std::size_t rd = find_root(parent, s_count + j);
    if (rs != rd) parent[rs] = rd;
  }
  // Sized for domains as well as speakers, because a component's root can be a domain node.
  std::vector<std::int64_t> label_of(parent.size(), -1);
  std::int64_t next_label = 0;
  fit.author_components.resize(s_count);
  for (std::size_t i = 0; i < s_count; ++i) {
    const std::size_t root = find_root(parent, i);
    // Labels are handed out in order of each component's first speaker: if speakers 0 and 2 share
    // a domain and speaker 1 does not, the labels are 0, 1, 0.
    if (label_of[root] < 0) label_of[root] = next_label++;
    fit.author_components[i] = label_of[root];
  }
  fit.num_components = static_cast<std::uint64_t>(next_label);
  return fit;
}

}  // namespace merova
