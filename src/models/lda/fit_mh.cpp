#include "models/lda/fit_mh.hpp"

#include <algorithm>

#include "core/base/checks.hpp"
#include "models/gibbs/schedule.hpp"
#include "models/lda/light.hpp"
#include "models/lda/warp.hpp"

namespace merova {

namespace {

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
MhFitResult run(MhFitParams& p, Ops ops, MultiplicativePcg128& rng, Progress& progress) {
  const std::span<const DocIds> docs(p.corpus.docs);
  const std::size_t k = p.num_topics, v = p.corpus.num_words(), nd = docs.size();
  struct Hooks {
    MhFitParams& p;
    Ops& ops;
    MultiplicativePcg128& rng;
    std::span<const DocIds> docs;
    Progress& progress;
    void sweep(std::uint64_t) { ops.sweep(rng); }
    ThetaDraw theta_draw(std::uint64_t) {
      const std::size_t nd = docs.size(), k = p.num_topics;
      Matrix acc(nd, k);
      ops.doc_topic(acc);
      ThetaDraw draw{nd, k, std::vector<float>(acc.data.size())};
      for (std::size_t i = 0; i < acc.data.size(); ++i) draw.values[i] = static_cast<float>(acc.data[i]);
      return draw;
    }
    void reestimate(std::uint64_t) {
      TopicModel m = ops.model();
      if (p.use_symmetric_alpha)
        optimize_symmetric_alpha(m, docs);
      else
        optimize_alpha(m, docs);
      optimize_beta(m);
      ops.set_priors(m);
    }
    void report(std::uint64_t s) {
      const double ll = model_log_likelihood(ops.model(), docs);
      progress.report(s, p.iters, {{"ll", ll / p.token_total}});
    }
  } hooks{p, ops, rng, docs, progress};
  const GibbsSchedule schedule{.iters = p.iters, .burn_in = p.burn_in, .optimize_interval = p.optimize_interval,
                               .theta_interval = p.theta_interval, .theta_keep = p.num_theta_draws,
                               .progress_interval = p.progress_interval};
  GibbsRun run =
      run_gibbs_schedule<GibbsStep::ThetaDraw, GibbsStep::Reestimate, GibbsStep::Report>(schedule, hooks, progress);
  Matrix word_topic(v, k), doc_topic(nd, k);
  for (std::uint64_t i = 0; i < p.num_samples; ++i) {
    for (std::uint64_t j = 0; j < p.sample_interval; ++j) {
      progress.poll();
      ops.sweep(rng);
    }
    ops.topic_word(word_topic);
    ops.doc_topic(doc_topic);
  }
  const double scale = static_cast<double>(std::max<std::uint64_t>(p.num_samples, 1));
  for (double& x : word_topic.data) x /= scale;
  for (double& x : doc_topic.data) x /= scale;
  MhFitResult r;
  r.model = ops.model();
  r.word_topic = std::move(word_topic);
  r.doc_topic = std::move(doc_topic);
  r.theta_draws = std::move(run.theta_draws);
  return r;
}

}  // namespace

MhFitResult fit_lda_mh(MhFitParams p, Progress& progress) {
  const std::size_t k = p.num_topics;
  ensure(k >= 1, "the fit has K >= 1 topics");
  checked_size("num_topics", {p.corpus.num_words(), k});
  checked_size("num_topics", {p.corpus.num_docs(), k});
  if (p.theta_interval > 0)
    checked_size("num_theta_draws",
                 {std::min<std::uint64_t>(p.num_theta_draws, p.iters / p.theta_interval), p.corpus.num_docs(), k});
  if (!(p.token_total >= 1.0)) p.token_total = 1.0;
  MultiplicativePcg128 rng = p.generator;
  MhFitResult r;
  if (p.use_warp) {
    const std::vector<double> alpha(k, p.alpha_sum / static_cast<double>(k));
    WarpSampler s = init_warp_sampler(p.corpus, k, alpha, p.beta, rng);
    r = run(p, WarpOps{s}, rng, progress);
  } else {
    LightLdaSampler s = init_light_sampler(p.corpus, k, p.alpha_sum, p.beta, p.mh_steps, rng);
    r = run(p, LightOps{s}, rng, progress);
  }
  r.corpus = std::move(p.corpus);
  return r;
}

}  // namespace merova
