/*
 * Fits LDA by CVB0: a random start, scheduled sweeps, then estimates and MAP assignments read from
 * the final state. The generator serves the start alone. The schedule drives the run through
 * Hooks, where sweep leaves the movement that stop_requested later compares.
 */
#include "models/lda/fit_cvb0.hpp"

#include <span>
#include <utility>

#include "core/base/checks.hpp"
#include "models/gibbs/schedule.hpp"
#include "models/gibbs/schedule_of.hpp"

namespace merova {

Cvb0FitResult fit_lda_cvb0(const Corpus& corpus, MultiplicativePcg128 rng, const LdaSettings& st,
                           const LdaFitOptions& o, GibbsSchedule schedule, Progress& progress) {
  const std::size_t k = st.num_topics;
  ensure(k >= 1, "the fit has K >= 1 topics");
  const std::span<const DocIds> docs(corpus.docs);
  // Both products are checked before the state and the result matrices are allocated with these
  // extents.
  checked_size("num_topics", {corpus.num_words(), k});
  checked_size("num_topics", {corpus.num_docs(), k});
  // The total is spread evenly: a sum of 5 over K = 10 gives 0.5 per topic.
  const std::vector<double> alpha(k, lda_alpha_sum(st) / static_cast<double>(k));
  Cvb0State s = init_cvb0_state(corpus, k, alpha, st.beta, rng);
  // The trace records the MAP model's log-likelihood; the run stops on the responsibilities'
  // movement in a sweep, not on the trace.
  schedule.convergence_tol = 0.0;
  struct Hooks {
    Cvb0State& s;
    std::span<const DocIds> docs;
    double tokens;
    const GibbsSchedule& schedule;
    double tolerance;
    Progress& progress;
    double movement = 0.0;
    void sweep(std::uint64_t) { movement = cvb0_sweep(s); }
    void report(std::uint64_t it) {
      const double ll = model_log_likelihood(cvb0_map_model(s, docs), docs);
      progress.report(it, schedule.iters, {{"ll", ll / tokens}});
    }
    // The trace keeps the whole log-likelihood, while report divides it by the token count.
    double trace_value(std::uint64_t) { return model_log_likelihood(cvb0_map_model(s, docs), docs); }
    // Must follow a sweep: movement starts at 0, which would pass for converged under any positive
    // tolerance. With tolerance 0.001, a movement of 0.0008 stops the run.
    bool stop_requested(std::uint64_t) { return tolerance > 0.0 && movement < tolerance; }
  } hooks{s, docs, token_total(docs), schedule, o.convergence_tol, progress};
  GibbsRun run =
      run_gibbs_schedule<GibbsStep::Report, GibbsStep::Trace, GibbsStep::Stop>(schedule, hooks, progress);
  Cvb0FitResult r;
  r.word_topic = Matrix(corpus.num_words(), k);
  r.doc_topic = Matrix(corpus.num_docs(), k);
  cvb0_topic_word(s, r.word_topic);
  cvb0_doc_topic(s, r.doc_topic);
  r.model = cvb0_map_model(s, docs);
  r.trace = std::move(run.trace);
  r.converged = run.converged;
  return r;
}

}  // namespace merova
