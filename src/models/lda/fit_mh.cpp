/*
 * Drives two Metropolis-Hastings samplers through one template. WarpOps and LightOps give them the
 * same five operations, so run holds the schedule, the prior updates and the averaging once.
 * fit_lda_mh checks sizes, builds the chosen sampler and passes on the generator that initialised
 * it, so start, sweeps and sampling phase draw from a single stream.
 */
#include "models/lda/fit_mh.hpp"

#include <algorithm>

#include "core/base/checks.hpp"
#include "models/gibbs/schedule.hpp"
#include "models/gibbs/schedule_of.hpp"
#include "models/gibbs/warp.hpp"
#include "models/lda/light.hpp"

namespace merova {

namespace {

// Only refers to the sampler, so passing the adapter by value still works on the one state owned
// by fit_lda_mh, which must outlive the run.
struct WarpOps {
  WarpSampler& s;
  void sweep(MultiplicativePcg128& rng) { warp_sweep(s, rng); }
  void doc_topic(Matrix& acc) const { warp_doc_topic(s, acc); }
  void topic_word(Matrix& acc) const { warp_accumulate_topic_word(s, acc); }
  TopicModel model() const { return warp_to_topic_model(s); }
  void set_priors(const TopicModel& m) { warp_set_priors(s, m); }
};

struct LightOps {
  LightLdaSampler& s;
  void sweep(MultiplicativePcg128& rng) { light_sweep(s, rng); }
  void doc_topic(Matrix& acc) const { light_doc_topic(s, acc); }
  void topic_word(Matrix& acc) const { light_accumulate_topic_word(s, acc); }
  TopicModel model() const { return light_to_topic_model(s); }
  void set_priors(const TopicModel& m) { light_set_priors(s, m); }
};

template <class Ops>
MhFitResult run(const Corpus& corpus, const LdaSettings& st, const LdaFitOptions& o, const GibbsSchedule& schedule,
                Ops ops, MultiplicativePcg128& rng, Progress& progress) {
  const std::span<const DocIds> docs(corpus.docs);
  const std::size_t k = st.num_topics, v = corpus.num_words(), nd = docs.size();
  struct Hooks {
    const LdaSettings& st;
    Ops& ops;
    MultiplicativePcg128& rng;
    std::span<const DocIds> docs;
    double tokens;
    std::uint64_t iters;
    Progress& progress;
    void sweep(std::uint64_t) { ops.sweep(rng); }
    ThetaDraw theta_draw(std::uint64_t) {
      const std::size_t nd = docs.size(), k = st.num_topics;
      // A fresh matrix for each draw, because the operation adds into what it is given; snapshot
      // relies on the same behaviour to sum over samples.
      Matrix acc(nd, k);
      ops.doc_topic(acc);
      ThetaDraw draw{nd, k, std::vector<float>(acc.data.size())};
      for (std::size_t i = 0; i < acc.data.size(); ++i) draw.values[i] = static_cast<float>(acc.data[i]);
      return draw;
    }
    // The optimisers work on a TopicModel, which here is a converted copy of the sampler's state.
    // set_priors carries the new alpha and beta back; without it the following sweeps would go on
    // with the old priors.
    void reestimate(std::uint64_t) {
      TopicModel m = ops.model();
      if (st.use_symmetric_alpha)
        optimize_symmetric_alpha(m, docs);
      else
        optimize_alpha(m, docs);
      optimize_beta(m);
      ops.set_priors(m);
    }
    void report(std::uint64_t s) {
      // Converts the whole sampler state for every report, so frequent reports cost time.
      const double ll = model_log_likelihood(ops.model(), docs);
      progress.report(s, iters, {{"ll", ll / tokens}});
    }
  } hooks{st, ops, rng, docs, token_total(docs), schedule.iters, progress};
  GibbsRun run =
      run_gibbs_schedule<GibbsStep::ThetaDraw, GibbsStep::Reestimate, GibbsStep::Report>(schedule, hooks, progress);
  Matrix word_topic(v, k), doc_topic(nd, k);
  struct Samples {
    Ops& ops;
    MultiplicativePcg128& rng;
    Matrix &word_topic, &doc_topic;
    void sweep(std::uint64_t) { ops.sweep(rng); }
    void snapshot(std::uint64_t) {
      ops.topic_word(word_topic);
      ops.doc_topic(doc_topic);
    }
  } samples{ops, rng, word_topic, doc_topic};
  // Goes on from the sampler state and generator position that the scheduled sweeps left; each
  // snapshot adds to both matrices.
  run_sampling_phase(sampling_phase_of(schedule, o), samples, progress, {&word_topic, &doc_topic});
  MhFitResult r;
  // Taken after the sampling phase, so this is the state of the last sweep, whereas the two
  // matrices combine several snapshots and need not agree with its counts.
  r.model = ops.model();
  r.word_topic = std::move(word_topic);
  r.doc_topic = std::move(doc_topic);
  r.theta_draws = std::move(run.theta_draws);
  return r;
}

}  // namespace

MhFitResult fit_lda_mh(const Corpus& corpus, MultiplicativePcg128 rng, const LdaSettings& st,
                       const LdaFitOptions& o, const GibbsSchedule& schedule, Progress& progress) {
  const std::size_t k = st.num_topics;
  ensure(k >= 1, "the fit has K >= 1 topics");
  checked_size("num_topics", {corpus.num_words(), k});
  checked_size("num_topics", {corpus.num_docs(), k});
  // The draws that the schedule keeps are sized up front too, so an excessive request fails before
  // any sweep is spent.
  checked_size("num_theta_draws", {kept_draws(schedule), corpus.num_docs(), k});
  const double alpha_sum = lda_alpha_sum(st);
  if (st.sampler == GibbsSampler::Warp) {
    const std::vector<double> alpha(k, alpha_sum / static_cast<double>(k));
    WarpSampler s = init_warp_sampler(corpus, k, alpha, st.beta, rng);
    return run(corpus, st, o, schedule, WarpOps{s}, rng, progress);
  }
  // Every setting other than Warp ends here. This sampler takes the alpha sum itself, not a vector
  // of per-topic shares.
  LightLdaSampler s = init_light_sampler(corpus, k, alpha_sum, st.beta, st.mh_steps, rng);
  return run(corpus, st, o, schedule, LightOps{s}, rng, progress);
}

}  // namespace merova
