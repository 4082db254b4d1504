#include "models/seeded_lda/seeded_fit.hpp"

#include <cmath>
#include <limits>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "core/random/seed.hpp"
#include "models/gibbs/schedule.hpp"
#include "models/lda/cvb0.hpp"
#include "models/lda/warp.hpp"
#include "models/seeded_lda/seeded_gibbs.hpp"

namespace merova {

namespace {

constexpr const char* kResidualTooLarge = "residual is too large to allocate";

}  // namespace

SeededSettings checked_seeded_settings(SeededSettings s, std::string_view sampler) {
  auto positive = [](double v) { return std::isfinite(v) && v > 0.0; };
  if (!positive(s.alpha) || !positive(s.beta)) throw_value_error("alpha and beta must be > 0");
  parse_seed_match(s.seed_match);
  if (!(std::isfinite(s.weight) && s.weight >= 0.0 && s.weight <= 1.0))
    throw_value_error("weight must be finite and in [0, 1]");
  if (!seed_prior_from_name(s.seed_prior))
    throw_value_error(fmt("seed_prior must be \"frequency\" or \"uniform\", got {}", quote_escaped(s.seed_prior)));
  const std::uint64_t seeded = s.seed_names.size();
  if (s.residual > std::numeric_limits<std::uint64_t>::max() - seeded) throw_value_error(kResidualTooLarge);
  if (seeded + s.residual < 2) throw_value_error("need at least 2 topics (seeded + residual)");
  const auto kind = lda_sampler_from_name(sampler);
  if (!kind || *kind == LdaSampler::LightLda)
    throw_value_error(fmt("unknown sampler {}; expected \"sparse\", \"warp\", or \"cvb0\"", quote_escaped(sampler)));
  s.sampler = *kind;
  s.num_threads = std::max<std::uint64_t>(s.num_threads, 1);
  return s;
}

SeedSpec seed_spec(const SeededSettings& s) {
  SeedSpec spec;
  spec.patterns = &s.seed_words;
  spec.seed_match = s.seed_match;
  spec.case_insensitive = s.case_insensitive;
  spec.prior = seed_prior_from_name(s.seed_prior).value_or(SeedPriorKind::Uniform);
  spec.weight = s.weight;
  return spec;
}

void check_seeded_sizes(const SeededSettings& s, const Corpus& corpus) {
  const std::uint64_t k = s.num_topics();
  if (k > std::numeric_limits<std::uint32_t>::max()) throw_value_error(kResidualTooLarge);
  // 8 bytes a cell: the estimates are float64 (the counts take less).
  MemoryPlan plan;
  plan.add("residual", {corpus.num_words(), k}, 2 * 8);
  plan.add("residual", {corpus.num_docs(), k}, 2 * 8);
  if (s.sampler == LdaSampler::Cvb0) {
    std::size_t tokens = 0;
    for (const auto& doc : corpus.docs) tokens += doc.size();
    plan.add("residual", {tokens, k}, 8);
  }
  plan.check();
}

Matrix checked_doc_topic_prior(const Rows& rows, std::size_t num_docs, std::size_t num_topics) {
  if (rows.size() != num_docs)
    throw_value_error(fmt("doc_topic_prior has {} rows but corpus has {} documents", rows.size(), num_docs));
  for (const auto& row : rows)
    if (row.size() != num_topics) throw_value_error("each doc_topic_prior row must have num_topics entries");
  for (const auto& row : rows)
    for (double x : row)
      if (!(std::isfinite(x) && x > 0.0)) throw_value_error("doc_topic_prior entries must be finite and > 0");
  return rows_to_matrix_width(rows, num_topics);
}

void check_doc_prior_supported(LdaSampler s) {
  if (s == LdaSampler::Sparse) return;
  const char* name = lda_sampler_name(s);
  throw_value_error(fmt("sampler=\"{}\" does not support doc_topic_prior yet; use sampler=\"sparse\"", name));
}

namespace {

// K x V from a V x K estimate.
Matrix topic_major(const Matrix& word_topic) {
  Matrix out(word_topic.cols, word_topic.rows);
  for (std::size_t w = 0; w < word_topic.rows; ++w)
    for (std::size_t k = 0; k < word_topic.cols; ++k) out(k, w) = word_topic(w, k);
  return out;
}

}  // namespace

SeededWarpResult fit_seeded_warp(SeededWarpParams p, Progress& progress) {
  const std::size_t k = p.num_topics;
  const std::vector<double> alpha(k, p.alpha);
  MultiplicativePcg128 rng = p.generator;
  WarpSampler s = init_warp_sampler(p.corpus, k, alpha, p.beta, rng);
  s.seed_prior = build_seed_prior(p.seeds, k, s.num_words, p.beta);
  SeededWarpResult r;
  struct Hooks {
    WarpSampler& s;
    MultiplicativePcg128& rng;
    std::size_t num_docs;
    void sweep(std::uint64_t) { warp_sweep(s, rng); }
    ThetaDraw theta_draw(std::uint64_t) {
      Matrix acc(num_docs, s.num_topics);
      warp_doc_topic(s, acc);
      return ThetaDraw{acc.rows, acc.cols, std::vector<float>(acc.data.begin(), acc.data.end())};
    }
  } hooks{s, rng, p.num_docs};
  const GibbsSchedule schedule{.iters = p.iters, .theta_interval = p.theta_interval, .theta_keep = p.num_theta_draws};
  r.theta_draws = run_gibbs_schedule<GibbsStep::ThetaDraw>(schedule, hooks, progress).theta_draws;
  Matrix word_topic(s.num_words, k);
  warp_accumulate_topic_word(s, word_topic);
  r.topic_word = topic_major(word_topic);
  r.doc_topic = Matrix(p.num_docs, k);
  warp_doc_topic(s, r.doc_topic);
  r.corpus = std::move(p.corpus);
  return r;
}

SeededCvb0Result fit_seeded_cvb0(SeededCvb0Params p, Progress& progress) {
  const std::size_t k = p.num_topics;
  const std::vector<double> alpha(k, p.alpha);
  MultiplicativePcg128 rng = p.generator;
  Cvb0State s = init_cvb0_state(p.corpus, k, alpha, p.beta, rng);
  s.seed_prior = build_seed_prior(p.seeds, k, s.num_words, p.beta);
  run_polled_sweeps(p.iters, progress, [&](std::uint64_t) { cvb0_sweep(s); });
  SeededCvb0Result r;
  Matrix word_topic(s.num_words, k);
  cvb0_topic_word(s, word_topic);
  r.topic_word = topic_major(word_topic);
  r.doc_topic = Matrix(s.num_docs(), k);
  cvb0_doc_topic(s, r.doc_topic);
  r.corpus = std::move(p.corpus);
  return r;
}

SeededResult fit_seeded_lda(Corpus corpus, SeedTables seeds, const SeededSettings& st, SeededFitOptions o,
                            Progress& progress) {
  const std::uint64_t k = st.num_topics(), d = corpus.num_docs();
  ensure(k >= 2 && seeds.seeds.size() == k && seeds.masses.size() == k, "one seed row per topic, K >= 2");
  if (o.doc_alpha) check_doc_prior_supported(st.sampler);
  check_seeded_sizes(st, corpus);
  const std::uint64_t kept = st.sampler != LdaSampler::Cvb0 && o.keep_theta_draws ? o.num_theta_draws : 0;
  const std::uint64_t interval = theta_interval_for(o.iters, kept);
  MultiplicativePcg128 rng = seed_rng_from_u64<MultiplicativePcg128>(st.seed);

  SeededResult r;
  r.topic_names = st.seed_names;
  for (std::uint64_t i = 1; i <= st.residual; ++i) r.topic_names.push_back(fmt("residual_{}", i));
  std::vector<ThetaDraw> draws;
  if (st.sampler == LdaSampler::Cvb0) {
    SeededCoreParams core{std::move(corpus), rng, std::move(seeds), st.alpha, k, st.beta, o.iters};
    SeededCvb0Result c = fit_seeded_cvb0(std::move(core), progress);
    r.topic_word = std::move(c.topic_word);
    r.doc_topic = std::move(c.doc_topic);
    r.corpus = std::move(c.corpus);
  } else if (st.sampler == LdaSampler::Warp) {
    SeededWarpParams warp;
    static_cast<SeededCoreParams&>(warp) = {std::move(corpus), rng, std::move(seeds), st.alpha, k, st.beta, o.iters};
    warp.num_theta_draws = kept;
    warp.theta_interval = interval;
    warp.num_docs = d;
    SeededWarpResult w = fit_seeded_warp(std::move(warp), progress);
    r.topic_word = std::move(w.topic_word);
    r.doc_topic = std::move(w.doc_topic);
    draws = std::move(w.theta_draws);
    r.corpus = std::move(w.corpus);
  } else {
    SeededGibbsParams p;
    p.docs = corpus.docs;
    p.num_words = corpus.num_words();
    p.num_topics = k;
    p.seeds = std::move(seeds);
    p.alpha = st.alpha;
    p.beta = st.beta;
    p.random_start = seed_prior_from_name(st.seed_prior) == SeedPriorKind::Frequency;
    p.doc_alpha = std::move(o.doc_alpha);
    p.iters = o.iters;
    p.num_theta_draws = kept;
    p.theta_interval = interval;
    p.convergence_tol = o.convergence_tol;
    p.check_every = o.check_every;
    p.num_threads = std::max<std::uint64_t>(o.num_threads, 1);
    p.report = o.report;
    SeededFit f = fit_seeded(std::move(p), rng, progress);
    r.topic_word = seeded_topic_word(f);
    r.doc_topic = seeded_doc_topic(f);
    draws = std::move(f.theta_draws);
    r.fit_history = trace_history(f.trace);
    r.converged = f.converged;
    r.corpus = std::move(corpus);
  }
  r.theta_draws = saved_theta_draws(std::move(draws), d, k);
  return r;
}

}  // namespace merova
