// The two engines of the relational topic model: variational EM and collapsed Gibbs.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/base/checks.hpp"
#include "core/numeric/logistic.hpp"
#include "core/numeric/softmax.hpp"
#include "core/numeric/sparse_doc.hpp"
#include "core/numeric/special.hpp"
#include "core/random/uniform.hpp"
#include "models/gibbs/schedule.hpp"
#include "models/gibbs/schedule_of.hpp"
#include "models/gibbs/warm_start.hpp"
#include "models/supervised/rtm.hpp"

namespace merova {

namespace {

// rho as given, else max(M, 1) * negative_ratio: a graph without links still weighs non-links.
double resolved_rho(const RtmFitConfig& c, std::size_t num_edges) {
  return c.rho ? *c.rho : std::max(static_cast<double>(num_edges), 1.0) * c.negative_ratio;
}

// Every K-wide table a fit holds (topic-word and document-topic tables, the per-word topic
// distributions or counts), sized before the first of them, the pair prior, exists.
void check_rtm_sizes(std::size_t d_count, std::size_t v, std::size_t k, std::size_t entries) {
  MemoryPlan()
      .add("num_topics", {v, k}, 2 * sizeof(double))
      .add("num_topics", {d_count, k}, 2 * sizeof(double))
      .add("num_topics", {entries, k}, sizeof(double))
      .check();
}

// (alpha_k / sum_j alpha_j)^2 of the symmetric prior: 1/K^2 each.
std::vector<double> pair_prior_of(std::size_t k) {
  const double share = 1.0 / static_cast<double>(k);
  return std::vector<double>(k, share * share);
}

// The sum over edges (in edge order) of phibar_i o phibar_j, or one row per edge.
std::vector<double> edge_product_sum(const LinkGraph& g, const Matrix& phi_bar) {
  std::vector<double> sum(phi_bar.cols, 0.0);
  for (const auto& [i, j] : g.edges)
    for (std::size_t k = 0; k < phi_bar.cols; ++k) sum[k] += phi_bar(i, k) * phi_bar(j, k);
  return sum;
}

Matrix edge_products(const LinkGraph& g, const Matrix& phi_bar) {
  Matrix out(g.edges.size(), phi_bar.cols);
  for (std::size_t e = 0; e < g.edges.size(); ++e)
    for (std::size_t k = 0; k < phi_bar.cols; ++k)
      out(e, k) = phi_bar(g.edges[e].first, k) * phi_bar(g.edges[e].second, k);
  return out;
}

// E_k = digamma(gamma_k) - digamma(sum gamma).
void expected_log_theta(std::span<const double> gamma, std::span<double> e) {
  double sum = 0.0;
  for (double g : gamma) sum += g;
  const double psi_sum = digamma(sum);
  for (std::size_t k = 0; k < gamma.size(); ++k) e[k] = digamma(gamma[k]) - psi_sum;
}

}  // namespace

RtmFit fit_rtm_variational(const std::vector<std::vector<std::uint32_t>>& docs, std::span<const LinkPair> links,
                           const RtmFitConfig& cfg, Progress& progress, ChaCha8& rng) {
  const std::size_t d_count = docs.size(), k = cfg.num_topics, v = cfg.vocab_size;
  const double kd = static_cast<double>(k);
  std::vector<SparseDoc> bags(d_count);
  std::vector<double> n_tokens(d_count, 0.0);
  std::size_t entries = 0;
  PollBudget polls(progress);
  for (std::size_t d = 0; d < d_count; ++d) {
    polls.spend(4 * docs[d].size() + 1);
    bags[d] = sparse_doc_from_tokens(docs[d]);
    for (double c : bags[d].counts) n_tokens[d] += c;
    entries += bags[d].ids.size();
  }
  const LinkGraph graph = build_link_graph(links, d_count, &progress);
  const double rho = resolved_rho(cfg, graph.edges.size());
  check_rtm_sizes(d_count, v, k, entries);
  const std::vector<double> pair_prior = pair_prior_of(k);
  const double alpha = cfg.alpha;

  // log beta word-major (V x K): a word's K values lie together for the E-step.
  Matrix log_beta(v, k);
  // log beta from V x K expected counts (already floored above 0), each topic normalised.
  const auto set_topics = [&](const Matrix& r) {
    for (std::size_t t = 0; t < k; ++t) {
      double sum = 0.0;
      for (std::size_t w = 0; w < v; ++w) sum += r(w, t);
      for (std::size_t w = 0; w < v; ++w) log_beta(w, t) = std::log(r(w, t) / sum);
    }
  };
  // Starting topics from a short collapsed-Gibbs LDA on the words, its counts smoothed by 1e-6.
  // From a uniform random start the EM often settles with two topics merged into one, and the
  // link term, which only draws linked documents together, then holds them there.
  Matrix warm = gibbs_warm_start(docs, v, k, rng, progress);
  for (double& x : warm.data) x += 1e-6;
  set_topics(warm);
  Matrix phi_bar(d_count, k, 1.0 / kd);
  Matrix gamma(d_count, k);
  for (std::size_t d = 0; d < d_count; ++d)
    for (std::size_t t = 0; t < k; ++t) gamma(d, t) = alpha + n_tokens[d] / kd;
  std::vector<Matrix> phi(d_count);
  for (std::size_t d = 0; d < d_count; ++d) phi[d] = Matrix(bags[d].ids.size(), k, 1.0 / kd);

  RtmFit out;
  out.num_topics = k;
  out.link = cfg.link;
  std::vector<double> eta(k, 0.0);
  double nu = 0.0;
  std::vector<double> e(k), lterm(k), a(k), before(k), s(k);
  const double lgamma_alpha_sum = ln_gamma_stirling10(alpha * kd);
  const double lgamma_alpha = ln_gamma_stirling10(alpha);

  // One iteration: the E-step, the topic and link M-steps; returns the objective.
  const auto iteration = [&] {
    // E-step.
    for (std::uint64_t sweep = 0; sweep < cfg.e_sweeps; ++sweep) {
      double maxchg = 0.0;
      for (std::size_t d = 0; d < d_count; ++d) {
        const SparseDoc& bag = bags[d];
        polls.spend(8 * (cfg.e_inner + 1) * (bag.ids.size() + 1) * k);  // an iteration can take seconds
        if (bag.ids.empty()) continue;
        const bool linked = !graph.neighbours[d].empty();
        expected_log_theta(gamma.row(d), e);
        link_gradient(graph, d, phi_bar, n_tokens, eta, nu, cfg.link, lterm);
        std::copy(phi_bar.row(d).begin(), phi_bar.row(d).end(), before.begin());
        for (std::uint64_t pass = 0; pass < cfg.e_inner; ++pass) {
          for (std::size_t n = 0; n < bag.ids.size(); ++n) {
            const auto lb = log_beta.row(bag.ids[n]);
            for (std::size_t t = 0; t < k; ++t) a[t] = lb[t] + e[t] + lterm[t];
            softmax_into(a, phi[d].row(n));
          }
          for (std::size_t t = 0; t < k; ++t) {
            double sum = 0.0;
            for (std::size_t n = 0; n < bag.ids.size(); ++n) sum += bag.counts[n] * phi[d](n, t);
            phi_bar(d, t) = sum / n_tokens[d];
            gamma(d, t) = alpha + sum;
          }
          expected_log_theta(gamma.row(d), e);
          if (cfg.link == RtmLink::Logistic && linked)
            link_gradient(graph, d, phi_bar, n_tokens, eta, nu, cfg.link, lterm);
        }
        for (std::size_t t = 0; t < k; ++t) maxchg = std::max(maxchg, std::fabs(phi_bar(d, t) - before[t]));
      }
      if (maxchg < cfg.inner_tol) break;
    }

    // Topic M-step.
    Matrix r(v, k, 1e-6);
    for (std::size_t d = 0; d < d_count; ++d) {
      polls.spend(2 * bags[d].ids.size() * k + 1);
      for (std::size_t n = 0; n < bags[d].ids.size(); ++n) {
        const auto row = r.row(bags[d].ids[n]);
        for (std::size_t t = 0; t < k; ++t) row[t] += bags[d].counts[n] * phi[d](n, t);
      }
    }
    set_topics(r);

    // Link M-step.
    if (!graph.edges.empty()) {
      if (cfg.link == RtmLink::Exponential) {
        LinkCoefficients c = update_link_exponential(edge_product_sum(graph, phi_bar),
                                                     static_cast<double>(graph.edges.size()), pair_prior, rho);
        eta = std::move(c.eta);
        nu = c.nu;
      } else {
        LinkCoefficients c = update_link_logistic(edge_products(graph, phi_bar), pair_prior, rho, cfg.ridge,
                                                  LinkCoefficients{eta, nu});
        eta = std::move(c.eta);
        nu = c.nu;
      }
    }

    // Objective.
    double objective = 0.0;
    for (std::size_t d = 0; d < d_count; ++d) {
      const SparseDoc& bag = bags[d];
      polls.spend(8 * (bag.ids.size() + 1) * k);
      if (bag.ids.empty()) continue;
      const auto g = gamma.row(d);
      expected_log_theta(g, e);
      double gsum = 0.0;
      for (double x : g) gsum += x;
      double term = lgamma_alpha_sum - kd * lgamma_alpha - ln_gamma_stirling10(gsum);
      for (std::size_t t = 0; t < k; ++t) term += (alpha - g[t]) * e[t] + ln_gamma_stirling10(g[t]);
      for (std::size_t n = 0; n < bag.ids.size(); ++n) {
        const auto lb = log_beta.row(bag.ids[n]);
        double inner = 0.0;
        for (std::size_t t = 0; t < k; ++t) {
          const double p = phi[d](n, t);
          inner += p * (lb[t] + e[t] - std::log(p + 1e-300));
        }
        term += bag.counts[n] * inner;
      }
      objective += term;
    }
    for (const auto& [i, j] : graph.edges) {
      double u = nu;
      for (std::size_t t = 0; t < k; ++t) u += eta[t] * phi_bar(i, t) * phi_bar(j, t);
      objective += cfg.link == RtmLink::Logistic ? log_logistic(u) : u;
    }
    return objective;
  };
  struct Hooks {
    decltype(iteration)& run;
    Progress& progress;
    const RtmFitConfig& cfg;
    double objective = 0.0;
    void sweep(std::uint64_t) { objective = run(); }
    double trace_value(std::uint64_t) { return objective; }
    bool stops(std::uint64_t, double value, double previous) const {
      return std::fabs(value - previous) < std::max(1.0, std::fabs(previous)) * cfg.em_tol;
    }
    void converged(std::uint64_t it, double) { progress.report(it, it, {}); }
    void report(std::uint64_t it) { progress.report(it, cfg.iters, {}); }
  } hooks{iteration, progress, cfg};
  // A trace point and a report after every iteration.
  GibbsSchedule schedule = schedule_of(cfg);
  schedule.check_every = 1;
  schedule.progress_interval = 1;
  const GibbsRun run = run_gibbs_schedule<GibbsStep::Trace, GibbsStep::Report>(schedule, hooks, progress);
  // The history numbers its points from 0.
  for (const TracePoint& point : run.trace) out.fit_history.emplace_back(point.sweeps - 1, point.log_likelihood);
  out.converged = run.converged;

  out.topic_word = Matrix(k, v);
  for (std::size_t t = 0; t < k; ++t)
    for (std::size_t w = 0; w < v; ++w) out.topic_word(t, w) = std::exp(log_beta(w, t));
  out.doc_topic = Matrix(d_count, k);
  for (std::size_t d = 0; d < d_count; ++d) {
    double sum = 0.0;
    for (std::size_t t = 0; t < k; ++t) sum += gamma(d, t);
    for (std::size_t t = 0; t < k; ++t) out.doc_topic(d, t) = gamma(d, t) / sum;
  }
  out.phi_bar = std::move(phi_bar);
  out.eta = std::move(eta);
  out.nu = nu;
  return out;
}

void rtm_gibbs_sweep(const std::vector<std::vector<std::uint32_t>>& docs, const LinkGraph& graph,
                     std::span<const double> length, std::span<const double> eta, double alpha, double beta,
                     std::size_t num_words, bool uniform, RtmGibbsCounts& c, RtmGibbsScratch& scratch, ChaCha8& rng,
                     PollBudget* polls) {
  const std::size_t d_count = docs.size(), k = c.nk.size();
  const double vbeta = beta * static_cast<double>(num_words);
  const bool linked = !eta.empty();
  std::vector<double>&lambda = scratch.lambda, &x = scratch.x, &p = scratch.p;
  lambda.resize(k), x.resize(k), p.resize(k);
  for (std::size_t l = 0; l < d_count; ++l) {
    if (polls) polls->spend((docs[l].size() + graph.neighbours[l].size() + 1) * k);
    std::int64_t* nd = c.ndk.data() + l * k;
    std::fill(lambda.begin(), lambda.end(), 1.0);
    if (linked && !graph.neighbours[l].empty()) {
      // exp(eta_k * (sum of the neighbours' topic frequencies) / N'_l), scaled by a common
      // factor (the largest exponent) that the draw's normalisation cancels: the factor by
      // which one token of l at topic k raises the links' exp(eta . (zbar_l o zbar_d')).
      std::fill(x.begin(), x.end(), 0.0);
      for (std::uint64_t other : graph.neighbours[l]) {
        const std::int64_t* no = c.ndk.data() + other * k;
        for (std::size_t t = 0; t < k; ++t) x[t] += static_cast<double>(no[t]) / length[other];
      }
      double top = -std::numeric_limits<double>::infinity();
      for (std::size_t t = 0; t < k; ++t) top = std::max(top, x[t] = eta[t] * x[t] / length[l]);
      for (std::size_t t = 0; t < k; ++t) lambda[t] = std::exp(x[t] - top);
    }
    const auto& doc = docs[l];
    for (std::size_t i = 0; i < doc.size(); ++i) {
      std::int64_t* nw = c.nwk.data() + static_cast<std::size_t>(doc[i]) * k;
      double total = 0.0;
      if (uniform) {
        std::fill(p.begin(), p.end(), 1.0);
        total = static_cast<double>(k);
      } else {
        const std::uint32_t t0 = c.z[l][i];
        --nd[t0];
        --nw[t0];
        --c.nk[t0];
        for (std::size_t t = 0; t < k; ++t) {
          p[t] = (static_cast<double>(nd[t]) + alpha) * lambda[t] * (static_cast<double>(nw[t]) + beta) /
                 (static_cast<double>(c.nk[t]) + vbeta);
          total += p[t];
        }
      }
      const auto t = static_cast<std::uint32_t>(pick_by_subtraction(p, total * uniform01(rng)));
      c.z[l][i] = t;
      ++nd[t];
      ++nw[t];
      ++c.nk[t];
    }
  }
}

RtmFit fit_rtm_gibbs(const std::vector<std::vector<std::uint32_t>>& docs, std::span<const LinkPair> links,
                     const RtmFitConfig& cfg, Progress& progress, ChaCha8& rng) {
  const std::size_t d_count = docs.size(), k = cfg.num_topics, v = cfg.vocab_size;
  const double alpha = cfg.alpha, beta = cfg.beta, vbeta = beta * static_cast<double>(v);
  std::vector<double> length(d_count);  // N'_d = max(N_d, 1)
  for (std::size_t d = 0; d < d_count; ++d) length[d] = std::max(static_cast<double>(docs[d].size()), 1.0);
  const LinkGraph graph = build_link_graph(links, d_count, &progress);
  const double rho = resolved_rho(cfg, graph.edges.size());
  check_rtm_sizes(d_count, v, k, 0);
  const std::vector<double> pair_prior = pair_prior_of(k);

  RtmGibbsCounts c;
  c.ndk.assign(checked_size("RTM document-topic counts", {d_count, k}), 0);
  c.nwk.assign(checked_size("RTM topic-word counts", {v, k}), 0);  // word-major
  c.nk.assign(k, 0);
  c.z.resize(d_count);
  for (std::size_t d = 0; d < d_count; ++d) c.z[d].assign(docs[d].size(), 0);
  const std::vector<std::int64_t>& ndk = c.ndk;
  const std::vector<std::int64_t>& nwk = c.nwk;
  const std::vector<std::int64_t>& nk = c.nk;
  std::vector<double> eta(k, 3.0);
  double nu = 0.0;
  // At least one iteration, with a trace point and a report after each.
  GibbsSchedule schedule = schedule_of(cfg);
  schedule.iters = std::max<std::uint64_t>(schedule.iters, 1);
  schedule.check_every = 1;
  schedule.progress_interval = 1;
  const std::uint64_t sweeps = std::max<std::uint64_t>(cfg.e_sweeps, 1);
  RtmGibbsScratch scratch;
  Matrix phi_bar(d_count, k);
  PollBudget polls(progress);  // a sweep of a large corpus takes seconds
  const auto sweep = [&](bool uniform, bool linked) {
    rtm_gibbs_sweep(docs, graph, length, linked ? std::span<const double>(eta) : std::span<const double>(), alpha,
                    beta, v, uniform, c, scratch, rng, &polls);
  };

  // The topics first form from the words alone: link weights taken from a near-random state
  // draw linked documents into merged topics and hold them there.
  run_polled_sweeps(kRtmPlainSweeps, progress, [&](std::uint64_t s) { sweep(s == 1, false); });
  RtmFit out;
  out.num_topics = k;
  out.link = RtmLink::Exponential;
  // One iteration: the linked sweeps, then the link update.
  const auto iteration = [&] {
    for (std::uint64_t s = 0; s < sweeps; ++s) sweep(false, true);

    // Link coefficients from the topic frequencies of linked documents.
    for (std::size_t d = 0; d < d_count; ++d) {
      const double n = static_cast<double>(docs[d].size());
      for (std::size_t t = 0; t < k; ++t) phi_bar(d, t) = n > 0.0 ? static_cast<double>(ndk[d * k + t]) / n : 0.0;
    }
    if (graph.edges.empty()) {
      std::fill(eta.begin(), eta.end(), 0.0);
      nu = 0.0;
    } else {
      LinkCoefficients c = update_link_exponential(edge_product_sum(graph, phi_bar),
                                                   static_cast<double>(graph.edges.size()), pair_prior, rho);
      eta = std::move(c.eta);
      nu = c.nu;
    }
  };
  struct Hooks {
    decltype(iteration)& run;
    Progress& progress;
    const std::vector<double>& eta;
    std::uint64_t iterations;
    void sweep(std::uint64_t) { run(); }
    double trace_value(std::uint64_t) {  // the history traces the sum of the link coefficients
      double eta_sum = 0.0;
      for (double e : eta) eta_sum += e;
      return eta_sum;
    }
    void report(std::uint64_t j) { progress.report(j, iterations, {}); }
  } hooks{iteration, progress, eta, schedule.iters};
  out.fit_history =
      trace_history(run_gibbs_schedule<GibbsStep::Trace, GibbsStep::Report>(schedule, hooks, progress).trace);

  out.topic_word = Matrix(k, v);
  for (std::size_t t = 0; t < k; ++t)
    for (std::size_t w = 0; w < v; ++w)
      out.topic_word(t, w) = (static_cast<double>(nwk[w * k + t]) + beta) / (static_cast<double>(nk[t]) + vbeta);
  out.doc_topic = Matrix(d_count, k);
  for (std::size_t d = 0; d < d_count; ++d) {
    double sum = 0.0;
    for (std::size_t t = 0; t < k; ++t) sum += static_cast<double>(ndk[d * k + t]) + alpha;
    for (std::size_t t = 0; t < k; ++t) out.doc_topic(d, t) = (static_cast<double>(ndk[d * k + t]) + alpha) / sum;
  }
  out.phi_bar = std::move(phi_bar);
  out.eta = std::move(eta);
  out.nu = nu;
  return out;
}

}  // namespace merova
