/*
 * Fits a topic model whose document priors depend on covariates, by alternating sampler sweeps
 * with refits of lambda, and infers topic proportions for new documents from the fitted weights.
 * fit_dmr builds a job holding the design, the starting lambda and a seeded generator, and passes
 * it to one of three sampler-specific fits. Each wraps its sampler in an Ops type that main_loop
 * drives through MainLoopHooks. Topic estimates are then averaged over further sweeps, or for CVB0
 * read once from the final state. The Ops types refer to the job rather than own it, and finish
 * moves lambda out of it, so finish has to follow the estimates.
 */
#include "models/dmr/dmr_fit.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/numeric/dense_products.hpp"
#include "core/random/seed.hpp"
#include "models/dmr/covariate_prior.hpp"
#include "models/dmr/sweep_dmr.hpp"
#include "models/gibbs/cvb0.hpp"
#include "models/gibbs/init.hpp"
#include "models/gibbs/schedule.hpp"
#include "models/gibbs/schedule_of.hpp"
#include "models/gibbs/warp.hpp"

namespace merova {

namespace {

// The result views job.prior_mean and points into job.offset, so the job must stay in place and
// keep both unchanged while it is used. Lambda is not part of it, which lets one prior serve a
// whole loop of refits.
DmrPrior prior_of(const DmrFitJob& job) {
  return DmrPrior{job.prior_mean, job.settings.prior_variance, job.settings.alpha_epsilon,
                  job.offset ? &*job.offset : nullptr};
}

void check_job(const DmrFitJob& job) {
  // P is taken from lambda, and the design and the prior mean are then held to it.
  const std::size_t k = job.settings.num_topics, d = job.corpus.docs.size(), p = job.lambda.cols;
  ensure(k >= 1 && job.lambda.rows == k && p >= 1, "the fit starts from K >= 1 rows of lambda");
  ensure(job.features.rows == d && job.features.cols == p, "one design row of P values per document");
  ensure(job.prior_mean.size() == p, "the prior mean holds P values");
  ensure(!job.offset || (job.offset->rows == d && job.offset->cols == k), "the offset holds D rows of K");
  // The word-topic and document-topic tables (counts and estimates) and the kept draws.
  MemoryPlan plan;
  plan.add("num_topics", {job.corpus.num_words(), k}, 2 * sizeof(double));
  plan.add("num_topics", {d, k}, 2 * sizeof(double));
  // Kept draws are stored as floats: 10 draws of 1000 documents and 20 topics take 800,000 bytes.
  if (job.schedule.theta_interval > 0) plan.add("num_theta_draws", {kept_draws(job.schedule), d, k}, sizeof(float));
  plan.check();
}

// D x K document-topic counts of flat corpus-order topics.
Matrix flat_doc_topic_counts(std::span<const std::uint32_t> topics, std::span<const std::size_t> offsets,
                             std::size_t k) {
  // The offsets hold D + 1 entries: {0, 3, 5} gives document 0 the positions 0 to 2 and document 1
  // the positions 3 and 4. An empty list means no documents.
  const std::size_t d = offsets.empty() ? 0 : offsets.size() - 1;
  Matrix out(d, k);
  for (std::size_t i = 0; i < d; ++i)
    for (std::size_t t = offsets[i]; t < offsets[i + 1]; ++t) out(i, topics[t]) += 1.0;
  return out;
}

// theta_dk = (n_dk + A_dk) / (sum_k A_dk + N_d), added to `acc` or stored as a 32-bit draw.
template <class Sink>
void doc_proportions(const Matrix& counts, const Matrix& priors, const Corpus* corpus, Sink&& sink) {
  const std::size_t k = priors.cols;
  for (std::size_t d = 0; d < counts.rows; ++d) {
    const double* a = priors.data.data() + d * k;
    const double* n = counts.data.data() + d * counts.cols;
    double a_sum = 0.0, n_sum = 0.0;
    for (std::size_t t = 0; t < k; ++t) a_sum += a[t];
    // With a corpus N_d is the document's length; without one it is the sum of its count row.
    if (corpus) {
      n_sum = static_cast<double>(corpus->docs[d].size());
    } else {
      for (std::size_t t = 0; t < k; ++t) n_sum += n[t];
    }
    const double denom = a_sum + n_sum;
    // Counts (3, 0) with priors (0.5, 0.5) give 3.5/4 = 0.875 and 0.125. A document without tokens
    // gets its normalised prior row.
    for (std::size_t t = 0; t < k; ++t) sink(d, t, (n[t] + a[t]) / denom);
  }
}

// The three samplers behind one schedule. Each gives:
//   Matrix& priors()          the D x K prior rows the next sweeps use (filled by the loop)
//   void sweep(s)             one sweep, s = the running sweep number from 1
//   Matrix counts()           D x K (expected) document-topic counts
//   double log_likelihood()   the trace value (sparse only)
struct SparseOps {
  DmrFitJob& job;
  // A sweep of a large corpus takes seconds: its work is polled within it, on the calling thread.
  PollBudget polls;
  BatchContext ctx;
  Matrix rows;

  SparseOps(DmrFitJob& j, Progress& progress) : job(j), polls(progress) {
    // A thread count of 0 is taken as 1, which selects the serial branch of sweep.
    ctx.num_threads = std::max<std::uint64_t>(j.options.num_threads, 1);
    ctx.seed = j.settings.seed;
    // Both pointers refer to a member of this very object, so a SparseOps must not be copied or
    // moved once built.
    ctx.polls = &polls;
    ctx.serial_scratch.polls = &polls;
  }
  Matrix& priors() { return rows; }
  void sweep(std::uint64_t s) {
    TopicModel& m = job.topic_model;
    const std::span<const DocIds> docs(job.corpus.docs);
    // The serial branch advances job.generator from sweep to sweep, while the batch branch derives
    // a seed from the run's seed and the sweep number. One thread and several therefore draw from
    // different random streams.
    if (ctx.num_threads < 2)
      sample_docs_sparse_dmr(m.word_topics, m.topic_totals, m.assignments, docs, rows, 0, sparse_priors(m),
                             job.generator, ctx.serial_scratch);
    else
      sweep_batch_dmr(ctx, m, docs, rows, batch_seed(job.settings.seed, s));
  }
  Matrix counts() const { return doc_topic_counts(job.topic_model.assignments, job.settings.num_topics); }
  double log_likelihood() const {
    return model_log_likelihood(job.topic_model, job.corpus.docs, ctx.team_request());
  }
};

struct WarpOps {
  DmrFitJob& job;
  WarpSampler sampler;

  Matrix& priors() {
    // The rows are created on the first request and sized when dmr_doc_alpha_into fills them,
    // which the loop does before each sweep.
    if (!sampler.doc_alpha) sampler.doc_alpha.emplace();
    return *sampler.doc_alpha;
  }
  void sweep(std::uint64_t) { warp_sweep(sampler, job.generator); }
  Matrix counts() const {
    return flat_doc_topic_counts(sampler.assignments, sampler.doc_offsets, job.settings.num_topics);
  }
  // A filler to complete the interface: the warp fit runs main_loop untraced.
  double log_likelihood() const { return 0.0; }
};

struct Cvb0Ops {
  DmrFitJob& job;
  Cvb0State state;

  Matrix& priors() {
    if (!state.doc_alpha) state.doc_alpha.emplace();
    return *state.doc_alpha;
  }
  // Takes no generator: job.generator is used to initialise the state, not by the sweeps.
  void sweep(std::uint64_t) { cvb0_sweep(state); }
  // These are expected counts, so unlike the Gibbs samplers' counts they can be fractions.
  Matrix counts() const { return state.doc_topic_expected; }
  double log_likelihood() const { return 0.0; }
};

// What the main loop leaves for the rest of the fit.
struct LoopOutcome {
  GibbsRun run;
  std::optional<Matrix> se_counts;  // the counts of the last refit, when it converged
};

// Sweeps 1..iters: prior rows from the current lambda, one sweep, then the lambda refit, a
// theta draw, a progress report and a trace point, each on its own schedule.
template <class Ops>
struct MainLoopHooks {
  // Holds one sweep's shared state for the schedule's steps. sweep must come first: it refreshes
  // the prior rows and drops what was cached from the sweep before.
  DmrFitJob& job;
  Ops& ops;
  Progress& progress;
  LoopOutcome& out;
  const DmrPrior prior;
  Matrix draw_priors;
  std::optional<Matrix> counts;  // this sweep's document-topic counts, once asked for
  bool refitted = false;         // whether this sweep refitted lambda

  // Counts are built on first use, so the refit, draw and report of one sweep share a single
  // table, and a sweep with none of these steps never builds it.
  const Matrix& current_counts() {
    if (!counts) counts = ops.counts();
    return *counts;
  }
  void sweep(std::uint64_t s) {
    // The rows are rewritten before each sweep because a refit may have moved lambda since the
    // last one.
    dmr_doc_alpha_into(job.lambda, job.features, prior, ops.priors());
    ops.sweep(s);
    // The assignments have just changed, so a table kept from before would be stale.
    counts.reset();
    refitted = false;
  }
  void reestimate(std::uint64_t) {
    const bool ok = optimize_dmr_lambda(job.lambda, job.features, current_counts(), prior, job.settings.lbfgs_iters, true);
    refitted = true;
    // Later sweeps move the counts, so the ones this lambda was fitted to are copied. A refit that
    // does not converge still changes lambda, and therefore clears the counts of an earlier
    // success rather than leave a mismatched pair.
    if (ok)
      out.se_counts = current_counts();
    else
      out.se_counts.reset();
  }
  ThetaDraw theta_draw(std::uint64_t) {
    // The draw sees a refit of this same sweep.
    const Matrix* a = &ops.priors();
    // After a refit ops.priors() still holds the rows the sweep used. Fresh ones go into a
    // separate buffer, so the sampler's own rows are left alone.
    if (refitted) {
      dmr_doc_alpha_into(job.lambda, job.features, prior, draw_priors);
      a = &draw_priors;
    }
    const Matrix& c = current_counts();
    ThetaDraw draw{c.rows, job.settings.num_topics, std::vector<float>(c.rows * job.settings.num_topics)};
    doc_proportions(c, *a, nullptr, [&](std::size_t d, std::size_t t, double v) {
      draw.values[d * draw.cols + t] = static_cast<float>(v);
    });
    return draw;
  }
  void report(std::uint64_t s) {
    // The value includes the Gaussian penalty and leaves out constants. It is divided by
    // token_count, which fit_dmr keeps at 1 or more, so a corpus without tokens is no division by
    // zero.
    const double v = dmr_objective_value(job.lambda, job.features, current_counts(), prior);
    progress.report(s, job.schedule.iters, {{"ll", v / job.token_count}});
  }
  double trace_value(std::uint64_t) { return ops.log_likelihood(); }
};

template <class Ops>
LoopOutcome main_loop(DmrFitJob& job, Ops& ops, Progress& progress, bool traced) {
  LoopOutcome out;
  MainLoopHooks<Ops> hooks{job, ops, progress, out, prior_of(job), {}, {}};
  // A copy, so that turning the trace off here leaves the job's schedule as it was for the
  // sampling phase.
  GibbsSchedule schedule = job.schedule;
  if (!traced) schedule.check_every = 0;
  // The refit is listed ahead of the draw and the report because both read the lambda it leaves.
  out.run = run_gibbs_schedule<GibbsStep::Reestimate, GibbsStep::ThetaDraw, GibbsStep::Report, GibbsStep::Trace>(
      schedule, hooks, progress);
  return out;
}

// The sampling phase of the Gibbs samplers: prior rows of the final lambda, then num_samples
// times sample_interval sweeps (numbered on from iters) and one snapshot; averaged.
template <class Ops, class AccumulatePhi>
void sampling_phase(DmrFitJob& job, Ops& ops, Progress& progress, DmrFitResult& r, AccumulatePhi&& accumulate_phi) {
  const std::size_t k = job.settings.num_topics, v = job.corpus.num_words(), d = job.corpus.docs.size();
  Matrix& a = ops.priors();
  // Filled once, since lambda no longer moves; the same rows drive the sweeps and enter theta at
  // each snapshot.
  dmr_doc_alpha_into(job.lambda, job.features, prior_of(job), a);
  // Both start at zero because the snapshots add into them.
  r.phi = Matrix(v, k);
  r.theta = Matrix(d, k);
  struct Samples {
    DmrFitJob& job;
    Ops& ops;
    const Matrix& a;
    DmrFitResult& r;
    AccumulatePhi& accumulate_phi;
    void sweep(std::uint64_t s) { ops.sweep(s); }
    void snapshot(std::uint64_t) {
      accumulate_phi(r.phi);
      doc_proportions(ops.counts(), a, &job.corpus, [&](std::size_t doc, std::size_t topic, double x) {
        r.theta(doc, topic) += x;
      });
    }
  } samples{job, ops, a, r, accumulate_phi};
  run_sampling_phase(sampling_phase_of(job.schedule, job.options), samples, progress, {&r.phi, &r.theta});
}

void finish(DmrFitJob& job, LoopOutcome& loop, DmrFitResult& r) {
  // Standard errors need the last refit to have converged; otherwise they stay unset even when
  // asked for.
  if (job.options.standard_errors && loop.se_counts)
    r.standard_errors = dmr_lambda_standard_errors(job.lambda, job.features, *loop.se_counts, prior_of(job));
  r.theta_draws = std::move(loop.run.theta_draws);
  r.trace = std::move(loop.run.trace);
  r.converged = loop.run.converged;
  // Comes last, as the standard errors above still read job.lambda.
  r.lambda = std::move(job.lambda);
}

}  // namespace

DmrFitResult fit_dmr_sparse(DmrFitJob job, Progress& progress) {
  check_job(job);
  ensure(job.topic_model.num_topics == job.settings.num_topics &&
             job.topic_model.assignments.size() == job.corpus.docs.size(),
         "the sparse fit starts from an initialised model of the corpus");
  SparseOps ops(job, progress);
  LoopOutcome loop = main_loop(job, ops, progress, true);
  DmrFitResult r;
  // The callback reads job.topic_model at each snapshot, so the model can be moved into the result
  // only after this phase.
  sampling_phase(job, ops, progress, r, [&](Matrix& phi) { accumulate_phi_sample(job.topic_model, phi); });
  finish(job, loop, r);
  r.topic_model = std::move(job.topic_model);
  r.corpus = std::move(job.corpus);
  return r;
}

DmrFitResult fit_dmr_warp(DmrFitJob job, Progress& progress) {
  check_job(job);
  // The initialiser takes one alpha per topic before any rows from lambda exist; main_loop sets
  // the D x K rows before the first sweep.
  const std::vector<double> placeholder(job.settings.num_topics, 1.0);
  WarpOps ops{job,
              init_warp_sampler(job.corpus, job.settings.num_topics, placeholder, job.settings.beta, job.generator)};
  LoopOutcome loop = main_loop(job, ops, progress, false);
  DmrFitResult r;
  sampling_phase(job, ops, progress, r, [&](Matrix& phi) { warp_accumulate_topic_word(ops.sampler, phi); });
  finish(job, loop, r);
  r.topic_model = warp_to_topic_model(ops.sampler);
  // Moved out at the end because the snapshots read document lengths from job.corpus.
  r.corpus = std::move(job.corpus);
  return r;
}

DmrFitResult fit_dmr_cvb0(DmrFitJob job, Progress& progress) {
  check_job(job);
  // No draws, reports or trace on this path; interrupts are still polled every sweep.
  job.schedule.theta_interval = 0;
  job.schedule.progress_interval = 0;
  const std::vector<double> placeholder(job.settings.num_topics, 1.0);
  Cvb0Ops ops{job, init_cvb0_state(job.corpus, job.settings.num_topics, placeholder, job.settings.beta, job.generator)};
  LoopOutcome loop = main_loop(job, ops, progress, false);
  DmrFitResult r;
  // One-shot estimates of the final state: theta uses the prior rows of the last sweep.
  r.phi = Matrix(job.corpus.num_words(), job.settings.num_topics);
  r.theta = Matrix(job.corpus.docs.size(), job.settings.num_topics);
  cvb0_topic_word(ops.state, r.phi);
  cvb0_doc_topic(ops.state, r.theta);
  finish(job, loop, r);
  // Reads the job's documents, so it has to precede the move of the corpus below.
  r.topic_model = cvb0_map_model(ops.state, job.corpus.docs);
  r.corpus = std::move(job.corpus);
  return r;
}

DmrState fit_dmr(Corpus corpus, const DmrSettings& st, const DmrFitOptions& o, const Matrix& covariates,
                 std::optional<std::vector<std::string>> feature_names, std::optional<Matrix> offset,
                 Progress& progress) {
  // The sizes are read now because the corpus is moved into the job later, while the naming and
  // the saved draws still need them.
  const std::uint64_t k = st.num_topics, d = corpus.docs.size(), v = corpus.vocabulary.size();
  // Column 0 is the intercept. With no covariates P is 1 and each topic has an intercept weight
  // alone.
  const std::uint64_t f = covariates.cols, p = f + 1;
  ensure(covariates.rows == d, "one covariate row per document");
  ensure(!feature_names || feature_names->size() == f, "one name per covariate");

  DmrFitJob job;
  // The design, the topic coefficients and the word- and document-topic tables, before any of
  // them is allocated.
  MemoryPlan()
      .add("features", {d, p}, sizeof(double))
      .add("num_topics", {k, p}, 2 * sizeof(double))
      .add("num_topics", {v, k}, 2 * sizeof(double))
      .add("num_topics", {d, k}, 2 * sizeof(double))
      .check();
  job.features = Matrix(d, p);
  for (std::size_t i = 0; i < d; ++i) {
    job.features(i, 0) = 1.0;
    // With F = 2 and P = 3, document 1 copies covariate entries 2 and 3 to design entries 4 and 5,
    // leaving entry 3 for its intercept.
    std::copy_n(covariates.data.data() + i * f, f, job.features.data.data() + i * p + 1);
  }
  job.prior_mean.assign(p, 0.0);
  // Since exp(ln alpha) = alpha, the starting prior is alpha + epsilon for each topic when there
  // is no offset. The log needs a positive alpha.
  job.prior_mean[0] = std::log(st.alpha);
  job.lambda = Matrix(k, p);
  // Starting at the prior mean makes the Gaussian penalty zero at the first evaluation.
  for (std::size_t t = 0; t < k; ++t) std::copy(job.prior_mean.begin(), job.prior_mean.end(), job.lambda.row(t).begin());
  job.offset = std::move(offset);
  std::uint64_t tokens = 0;
  for (const auto& doc : corpus.docs) tokens += doc.size();
  job.token_count = static_cast<double>(std::max<std::uint64_t>(tokens, 1));
  job.settings = st;
  job.options = o;
  job.schedule = schedule_of(st, o);
  job.generator = seed_rng_from_u64<MultiplicativePcg128>(st.seed);

  DmrFitResult r;
  switch (st.sampler) {
    case DmrSampler::Cvb0:
      job.corpus = std::move(corpus);
      r = fit_dmr_cvb0(std::move(job), progress);
      break;
    case DmrSampler::Warp:
      job.corpus = std::move(corpus);
      r = fit_dmr_warp(std::move(job), progress);
      break;
    case DmrSampler::Sparse:
      job.topic_model = new_topic_model(k, v, static_cast<double>(k), st.beta);
      init_topic_model_random(job.topic_model, corpus.docs, job.generator);
      // Moved only after the random initialisation has read corpus.docs. The generator travels
      // with the job, so the fit carries on from where that initialisation stopped.
      job.corpus = std::move(corpus);
      r = fit_dmr_sparse(std::move(job), progress);
      break;
  }

  DmrState s = dmr_state_with_settings(st);
  s.fitted = true;
  // The fits keep phi as words by topics; the state stores topics by words.
  s.topic_word = transpose(r.phi, 1);
  s.doc_topic = std::move(r.theta);
  s.feature_effects = std::move(r.lambda);
  s.feature_effect_se = std::move(r.standard_errors);
  s.feature_names.reserve(p);
  s.feature_names.push_back("intercept");
  std::vector<std::string> names = feature_names ? std::move(*feature_names) : default_feature_names(f);
  for (auto& name : names) s.feature_names.push_back(std::move(name));
  s.topic_names = default_topic_names(k);
  s.fit_history = trace_history(r.trace);
  s.converged = r.converged;
  s.theta_draws = saved_theta_draws(std::move(r.theta_draws), d, k);
  s.corpus = std::move(r.corpus);
  return s;
}

Matrix dmr_transform_alpha(const Matrix& lambda, const Matrix* covariates, std::size_t num_docs, double epsilon) {
  const std::size_t p = lambda.cols;
  ensure(p >= 1, "fitted weights have an intercept column");
  // Design rows with the intercept first; without covariates the intercept alone.
  const std::size_t width = covariates ? p : 1;
  if (covariates) ensure(covariates->rows == num_docs && covariates->cols + 1 == p, "one covariate row of P - 1");
  Matrix design(num_docs, width);
  for (std::size_t d = 0; d < num_docs; ++d) {
    design(d, 0) = 1.0;
    if (covariates) std::copy_n(covariates->data.data() + d * (p - 1), p - 1, design.data.data() + d * p + 1);
  }
  // The mean is empty and the variance a filler because prior rows read neither. No offset is
  // applied to new documents.
  return dmr_doc_alpha(lambda, design, DmrPrior{{}, 1.0, epsilon, nullptr});
}

Matrix dmr_transform(const DmrState& state, const std::vector<std::vector<std::uint32_t>>& docs,
                     const Matrix* covariates, const FoldInOptions& options, Progress& progress) {
  // Must precede the dereferences below, since both tables are optional.
  ensure(state.fitted && state.topic_word && state.feature_effects, "transform reads a fitted state");
  const Matrix& topic_word = *state.topic_word;
  const Matrix& lambda = *state.feature_effects;
  checked_size("num_topics", {docs.size(), lambda.rows});
  // Uses the epsilon of the fit, so new documents get their prior from the same formula. The rows
  // are fixed before the fold-in starts.
  const Matrix priors = dmr_transform_alpha(lambda, covariates, docs.size(), state.settings.alpha_epsilon);
  return gibbs_fold_in_rows(docs, topic_word, priors, options, progress);
}

}  // namespace merova
