/*
 * Takes a SeededLDA from its settings to a finished result. checked_seeded_settings validates the
 * settings, seeded_fit_input checks the sizes and resolves the seeds against the corpus, and
 * fit_seeded_lda hands both to the CVB0, WarpLDA or Gibbs path. The paths share the seed tables
 * and a generator seeded from the settings, and each ends in a K x V topic-word and a D x K
 * document-topic matrix. CVB0 yields no theta draws, and only the Gibbs path reports a history and
 * convergence.
 */
#include "models/seeded_lda/seeded_fit.hpp"

#include <cmath>
#include <limits>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "core/random/seed.hpp"
#include "models/gibbs/blocks.hpp"
#include "models/gibbs/cvb0.hpp"
#include "models/gibbs/schedule.hpp"
#include "models/gibbs/schedule_of.hpp"
#include "models/gibbs/warp.hpp"
#include "models/seeded_lda/seeded_gibbs.hpp"

namespace merova {

namespace {

constexpr const char* kResidualTooLarge = "residual is too large to allocate";

}  // namespace

// Works on its own copy and returns it with the sampler and thread count resolved. Constructor and
// file share the tests, but refuse_setting is given a separate message for each. The order of the
// tests decides which error is reported when several settings are wrong, so moving one changes
// what callers see.
SeededSettings checked_seeded_settings(SeededSettings s, std::string_view sampler, SettingsFrom from) {
  const bool file = from == SettingsFrom::File;
  auto out_of_range = [](const char* name, double value) { return fmt("{} {} is out of range", name, value); };
  auto positive = [](double v) { return std::isfinite(v) && v > 0.0; };
  constexpr const char* kPriors = "alpha and beta must be > 0";
  if (!positive(s.alpha)) refuse_setting(from, kPriors, out_of_range("alpha", s.alpha));
  if (!positive(s.beta)) refuse_setting(from, kPriors, out_of_range("beta", s.beta));
  // A constructor checks seed_match before weight; a file has always been checked for it after
  // seed_prior.
  auto check_seed_match = [&] {
    if (!file) {
      // The parsed mode is dropped; the call is made for the ValueError it throws on an unknown
      // name.
      parse_seed_match(s.seed_match);
    } else if (s.seed_match != "fixed" && s.seed_match != "glob" && s.seed_match != "regex") {
      invalid_model_file(fmt("unknown seed_match {}", quote_escaped(s.seed_match)));
    }
  };
  if (!file) check_seed_match();
  if (!(std::isfinite(s.weight) && s.weight >= 0.0 && s.weight <= 1.0))
    refuse_setting(from, "weight must be finite and in [0, 1]", out_of_range("weight", s.weight));
  if (!seed_prior_from_name(s.seed_prior))
    refuse_setting(from, fmt("seed_prior must be \"frequency\" or \"uniform\", got {}", quote_escaped(s.seed_prior)),
                   fmt("unknown seed_prior {}", quote_escaped(s.seed_prior)));
  const auto kind = gibbs_sampler_from_name(sampler);
  // LightLda is a sampler name the parser can return, but no path here runs it, so it counts as
  // unknown.
  const bool known_sampler = kind && *kind != GibbsSampler::LightLda;
  const std::uint64_t seeded = s.seed_names.size();
  if (file) {
    check_seed_match();
    // A file keeps the sampler as two flags: it names none when both are set.
    if (!known_sampler) invalid_model_file("both sampler flags are set");
    // A constructor takes the names and the word lists from one dictionary, never empty.
    expect_length("seed_words", s.seed_words.size(), seeded);
    if (seeded == 0) invalid_model_file("no seeded topics");
  }
  const std::string bad_count =
      file ? fmt("residual {} with {} seeded topics is not a valid topic count", s.residual, seeded) : "";
  // Compared by subtraction because the sum could wrap: one seeded topic plus a residual of 2^64 -
  // 1 would add up to 0. It has to precede the next test, which does add them.
  if (s.residual > std::numeric_limits<std::uint64_t>::max() - seeded)
    refuse_setting(from, kResidualTooLarge, bad_count);
  if (seeded + s.residual < 2) refuse_setting(from, "need at least 2 topics (seeded + residual)", bad_count);
  if (!known_sampler)
    throw_value_error(fmt("unknown sampler {}; expected \"sparse\", \"warp\", or \"cvb0\"", quote_escaped(sampler)));
  // kind holds a value here, since an unknown sampler has thrown just above.
  s.sampler = *kind;
  s.num_threads = sampler_threads(s.num_threads);
  return s;
}

SeedSpec seed_spec(const SeededSettings& s) {
  SeedSpec spec;
  // The spec borrows the word lists and the seed_match text, so the settings must outlive it.
  spec.patterns = &s.seed_words;
  spec.seed_match = s.seed_match;
  spec.case_insensitive = s.case_insensitive;
  // The fallback matters only for settings that skipped checked_seeded_settings, which refuses any
  // other name.
  spec.prior = seed_prior_from_name(s.seed_prior).value_or(SeedPriorKind::Uniform);
  spec.weight = s.weight;
  return spec;
}

void check_seeded_sizes(const SeededSettings& s, const Corpus& corpus) {
  const std::uint64_t k = s.num_topics();
  // Topic ids are stored as 32-bit values, for instance in build_seed_prior's lists.
  if (k > std::numeric_limits<std::uint32_t>::max()) throw_value_error(kResidualTooLarge);
  // 8 bytes a cell: the estimates are float64 (the counts take less).
  MemoryPlan plan;
  // Two V x K arrays are planned for: 10000 words and 50 topics come to 8,000,000 bytes.
  plan.add("residual", {corpus.num_words(), k}, 2 * 8);
  plan.add("residual", {corpus.num_docs(), k}, 2 * 8);
  // CVB0 is also charged K values for each token, so a million tokens and 50 topics add
  // 400,000,000 bytes.
  if (s.sampler == GibbsSampler::Cvb0) {
    std::size_t tokens = 0;
    for (const auto& doc : corpus.docs) tokens += doc.size();
    plan.add("residual", {tokens, k}, 8);
  }
  plan.check();
}

Matrix checked_doc_topic_prior(MatrixRead read, std::size_t num_docs, std::size_t num_topics, Progress* progress) {
  Matrix& m = read.matrix;
  if (m.rows != num_docs)
    throw_value_error(fmt("doc_topic_prior has {} rows but corpus has {} documents", m.rows, num_docs));
  // With no rows there is no width to compare, so an empty matrix passes here and is given
  // num_topics columns at the end.
  if (read.ragged || (m.rows > 0 && m.cols != num_topics))
    throw_value_error("each doc_topic_prior row must have num_topics entries");
  PollBudget polls = progress ? PollBudget(*progress) : PollBudget::idle();
  for (std::size_t r = 0; r < m.rows; ++r) {
    // The constant part makes even narrow rows count towards the next poll.
    polls.spend(m.cols + 16);
    for (double x : m.row(r))
      if (!(std::isfinite(x) && x > 0.0)) throw_value_error("doc_topic_prior entries must be finite and > 0");
  }
  if (m.rows == 0) m.cols = num_topics;
  // m is a reference into the by-value parameter, so without the move the return would copy the
  // matrix.
  return std::move(m);
}

void check_doc_prior_supported(GibbsSampler s) {
  if (s == GibbsSampler::Sparse) return;
  const char* name = gibbs_sampler_name(s);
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

SeededWarpResult fit_seeded_warp(const Corpus& corpus, const SeedTables& seeds, MultiplicativePcg128 rng,
                                 const SeededSettings& st, const SeededFitOptions& o, Progress& progress) {
  const std::size_t k = st.num_topics(), d = corpus.num_docs();
  const std::vector<double> alpha(k, st.alpha);
  WarpSampler s = init_warp_sampler(corpus, k, alpha, st.beta, rng);
  // init_warp_sampler is not given the seeds, so the prior has to be attached before the first
  // sweep.
  s.seed_prior = build_seed_prior(seeds, k, s.num_words, st.beta);
  SeededWarpResult r;
  // The hooks refer to the sampler and generator instead of copying them, so the read-outs after
  // the schedule see the state the last sweep left.
  struct Hooks {
    WarpSampler& s;
    MultiplicativePcg128& rng;
    std::size_t num_docs;
    void sweep(std::uint64_t) { warp_sweep(s, rng); }
    ThetaDraw theta_draw(std::uint64_t) {
      // Each draw gets a fresh matrix, as the name acc suggests adding into it, and is narrowed to
      // float for storage.
      Matrix acc(num_docs, s.num_topics);
      warp_doc_topic(s, acc);
      return ThetaDraw{acc.rows, acc.cols, std::vector<float>(acc.data.begin(), acc.data.end())};
    }
  } hooks{s, rng, d};
  r.theta_draws = run_gibbs_schedule<GibbsStep::ThetaDraw>(schedule_of(st, o), hooks, progress).theta_draws;
  // Both estimates are read once from the final state; they are not averages over the saved draws.
  Matrix word_topic(s.num_words, k);
  warp_accumulate_topic_word(s, word_topic);
  r.topic_word = topic_major(word_topic);
  r.doc_topic = Matrix(d, k);
  warp_doc_topic(s, r.doc_topic);
  return r;
}

SeededCvb0Result fit_seeded_cvb0(const Corpus& corpus, const SeedTables& seeds, MultiplicativePcg128 rng,
                                 const SeededSettings& st, const SeededFitOptions& o, Progress& progress) {
  const std::size_t k = st.num_topics();
  const std::vector<double> alpha(k, st.alpha);
  Cvb0State s = init_cvb0_state(corpus, k, alpha, st.beta, rng);
  s.seed_prior = build_seed_prior(seeds, k, s.num_words, st.beta);
  // The generator serves only the initial state, as the sweeps take none. Of the fit options, only
  // iters is read on this path.
  run_polled_sweeps(o.iters, progress, [&](std::uint64_t) { cvb0_sweep(s); });
  SeededCvb0Result r;
  Matrix word_topic(s.num_words, k);
  cvb0_topic_word(s, word_topic);
  r.topic_word = topic_major(word_topic);
  r.doc_topic = Matrix(s.num_docs(), k);
  cvb0_doc_topic(s, r.doc_topic);
  return r;
}

SeededFitInput seeded_fit_input(Corpus corpus, const SeededSettings& st) {
  // Sizes are checked before matching, so an excessive residual is refused before a seed row is
  // made for every topic.
  check_seeded_sizes(st, corpus);
  SeedTables seeds = resolve_seed_tables(seed_spec(st), corpus, st.num_topics());
  // The corpus is moved only now, after the seed matching has read it.
  return SeededFitInput(std::move(corpus), std::move(seeds));
}

SeededResult fit_seeded_lda(SeededFitInput input, const SeededSettings& st, SeededFitOptions o, Progress& progress) {
  Corpus corpus = std::move(input.corpus_);
  SeedTables seeds = std::move(input.seeds_);
  // d is taken now because the corpus has been moved away by the time the draws are saved.
  const std::uint64_t k = st.num_topics(), d = corpus.num_docs();
  ensure(k >= 2 && seeds.seeds.size() == k && seeds.masses.size() == k, "one seed row per topic, K >= 2");
  // Refused before training starts, because the CVB0 and WarpLDA paths build alpha from the
  // settings and would ignore the prior.
  if (o.doc_alpha) check_doc_prior_supported(st.sampler);
  MultiplicativePcg128 rng = seed_rng_from_u64<MultiplicativePcg128>(st.seed);

  SeededResult r;
  r.topic_names = st.seed_names;
  // Residual topics follow the seeded ones: two seeded names and residual = 2 put residual_1 at
  // index 2 and residual_2 at index 3.
  for (std::uint64_t i = 1; i <= st.residual; ++i) r.topic_names.push_back(fmt("residual_{}", i));
  std::vector<ThetaDraw> draws;
  if (st.sampler == GibbsSampler::Cvb0) {
    SeededCvb0Result c = fit_seeded_cvb0(corpus, seeds, rng, st, o, progress);
    r.topic_word = std::move(c.topic_word);
    r.doc_topic = std::move(c.doc_topic);
  } else if (st.sampler == GibbsSampler::Warp) {
    SeededWarpResult w = fit_seeded_warp(corpus, seeds, rng, st, o, progress);
    r.topic_word = std::move(w.topic_word);
    r.doc_topic = std::move(w.doc_topic);
    draws = std::move(w.theta_draws);
  } else {
    // The seeds and options are moved in as this is their last use; the corpus is only lent, since
    // the result takes it over below.
    SeededFit f = fit_seeded(corpus.docs, corpus.num_words(), std::move(seeds), st, std::move(o), rng, progress);
    r.topic_word = seeded_topic_word(f);
    r.doc_topic = seeded_doc_topic(f);
    draws = std::move(f.theta_draws);
    r.fit_history = trace_history(f.trace);
    r.converged = f.converged;
  }
  r.corpus = std::move(corpus);
  r.theta_draws = saved_theta_draws(std::move(draws), d, k);
  return r;
}

}  // namespace merova
