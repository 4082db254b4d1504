#include "models/lda/fit_sparse.hpp"

#include <algorithm>
#include <cmath>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/parallel.hpp"
#include "models/gibbs/schedule.hpp"
#include "models/gibbs/schedule_of.hpp"
#include "models/lda/lda_batch.hpp"

namespace merova {

namespace {

// Adds (n_dk + alpha_k) / (N_d + alpha_sum) of every document to `out` (D x K), or writes it
// through `sink` as 32-bit floats.
template <class Sink>
void doc_proportions(const TopicModel& m, std::span<const DocIds> docs, std::int64_t num_threads, Sink&& sink) {
  // The sink sees every (d, t) once, and documents never share an output cell.
  const std::size_t k = m.num_topics;
  for_each_doc_topic_counts(m, docs.size(), num_threads, static_cast<double>(k),
                            [&](std::size_t d, std::span<const std::uint32_t> n, const std::vector<std::uint32_t>&) {
                              const double denom = static_cast<double>(docs[d].size()) + m.alpha_sum;
                              for (std::size_t t = 0; t < k; ++t)
                                sink(d, t, (static_cast<double>(n[t]) + m.alpha[t]) / denom);
                            });
}

}  // namespace

ThetaDraw theta_draw_from_model(const TopicModel& m, std::span<const DocIds> docs, std::int64_t num_threads) {
  ThetaDraw draw;
  draw.rows = docs.size();
  draw.cols = m.num_topics;
  draw.values.resize(checked_size("num_topics", {docs.size(), m.num_topics}));
  doc_proportions(m, docs, num_threads, [&](std::size_t d, std::size_t t, double v) {
    draw.values[d * draw.cols + t] = static_cast<float>(v);
  });
  return draw;
}

SparseFitResult fit_lda_sparse(std::span<const DocIds> docs, TopicModel model, MultiplicativePcg128 rng,
                               const LdaSettings& st, const LdaFitOptions& o, GibbsSchedule schedule,
                               Progress& progress) {
  const std::size_t d_count = docs.size();
  check_sparse_fit_start(model, d_count, schedule);
  const double tokens = token_total(docs);

  BatchContext ctx;
  ctx.num_threads = o.num_threads;
  ctx.seed = st.seed;
  // A sweep over a large K can take minutes (a walk over all K topics per token in the
  // smoothing bucket): its work is polled within the sweep, not only between sweeps.
  PollBudget polls(progress);
  ctx.polls = &polls;
  // A small corpus sweeps faster on one worker than on a team that must be woken for every
  // batch; the blocks, and so the draws, stay those of num_threads. A token costs about as
  // much as eight multiply-adds.
  if (8.0 * tokens < kMinTeamWork) ctx.max_workers = 1;
  const std::int64_t threads = ctx.team_request();
  schedule.batch = ctx.num_threads >= 2 ? std::max<std::uint64_t>(o.turbo_merge_every, 1) : 1;

  struct Hooks {
    const LdaSettings& st;
    BatchContext& ctx;
    TopicModel& model;
    MultiplicativePcg128& rng;
    std::span<const DocIds> docs;
    std::int64_t threads;
    double tokens;
    std::uint64_t iters;
    Progress& progress;
    void sweep(std::uint64_t, std::uint64_t count) { sweep_batch_lda(ctx, model, docs, rng, count); }
    ThetaDraw theta_draw(std::uint64_t) { return theta_draw_from_model(model, docs, threads); }
    void reestimate(std::uint64_t) {
      if (st.use_symmetric_alpha)
        optimize_symmetric_alpha(model, docs);
      else
        optimize_alpha(model, docs);
      optimize_beta(model);
    }
    double trace_value(std::uint64_t) { return model_log_likelihood(model, docs, threads); }
    void report(std::uint64_t s) {
      progress.report(s, iters, {{"ll", model_log_likelihood(model, docs, threads) / tokens}});
    }
  } hooks{st, ctx, model, rng, docs, threads, tokens, schedule.iters, progress};
  GibbsRun run = run_gibbs_schedule<GibbsStep::ThetaDraw, GibbsStep::Reestimate, GibbsStep::Trace, GibbsStep::Report>(
      schedule, hooks, progress);

  Matrix topic_word;
  Matrix doc_topic;
  average_samples(
      model, d_count, sampling_phase_of(schedule, o), progress,
      [&](std::uint64_t, std::uint64_t count) { sweep_batch_lda(ctx, model, docs, rng, count); },
      [&] { release_block_copies(ctx); }, [&](auto&& add) { doc_proportions(model, docs, threads, add); },
      topic_word, doc_topic);

  SparseFitResult result;
  result.topic_word = std::move(topic_word);
  result.doc_topic = std::move(doc_topic);
  result.theta_draws = std::move(run.theta_draws);
  result.trace = std::move(run.trace);
  result.converged = run.converged;
  result.model = std::move(model);
  return result;
}

}  // namespace merova
