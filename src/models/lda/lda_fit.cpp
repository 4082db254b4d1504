#include "models/lda/lda_fit.hpp"

#include <algorithm>
#include <utility>

#include "core/base/checks.hpp"
#include "core/random/seed.hpp"
#include "models/lda/cvb0.hpp"
#include "models/lda/fit_mh.hpp"
#include "models/lda/fit_sparse.hpp"
#include "models/lda/init.hpp"

namespace merova {

std::optional<LdaSampler> lda_sampler_from_name(std::string_view name) {
  if (name == "sparse") return LdaSampler::Sparse;
  if (name == "lightlda" || name == "light" || name == "alias") return LdaSampler::LightLda;
  if (name == "warp" || name == "warplda") return LdaSampler::Warp;
  if (name == "cvb0" || name == "cvb") return LdaSampler::Cvb0;
  return std::nullopt;
}

const char* lda_sampler_name(LdaSampler s) {
  switch (s) {
    case LdaSampler::LightLda: return "lightlda";
    case LdaSampler::Warp: return "warp";
    case LdaSampler::Cvb0: return "cvb0";
    default: return "sparse";
  }
}

LdaState lda_state_with_settings(const LdaSettings& st) {
  LdaState s;
  s.settings = st;
  s.settings.mh_steps = 2;  // not kept
  return s;
}

LdaState fit_lda(Corpus corpus, const LdaSettings& st, const LdaFitOptions& o, Progress& progress) {
  const std::uint64_t k = st.num_topics;
  const std::uint64_t v = corpus.vocabulary.size();
  const std::uint64_t d = corpus.docs.size();
  const double alpha_sum = st.alpha_sum ? *st.alpha_sum : static_cast<double>(k);
  std::uint64_t tokens = 0;
  for (const auto& doc : corpus.docs) tokens += doc.size();
  const double token_total = static_cast<double>(std::max<std::uint64_t>(tokens, 1));
  const std::uint64_t kept = o.keep_theta_draws ? o.num_theta_draws : 0;
  const std::uint64_t theta_interval = theta_interval_for(o.iters, kept);

  TopicModel model = new_topic_model(k, v, alpha_sum, st.beta);
  MultiplicativePcg128 rng = seed_rng_from_u64<MultiplicativePcg128>(st.seed);
  if (st.use_spectral_init)
    init_topic_model_spectral(model, corpus.docs, rng, progress, 10000);
  else
    init_topic_model_random(model, corpus.docs, rng);

  LdaState s = lda_state_with_settings(st);
  Matrix word_topic, doc_topic;
  switch (st.sampler) {
    case LdaSampler::Cvb0: {
      Cvb0FitParams p;
      p.corpus = std::move(corpus);
      p.generator = rng;
      p.alpha_sum = alpha_sum;
      p.num_topics = k;
      p.beta = st.beta;
      p.iters = o.iters;
      p.progress_interval = o.progress_interval;
      p.token_total = token_total;
      p.check_every = o.check_every;
      p.convergence_tol = o.convergence_tol;
      Cvb0FitResult r = fit_lda_cvb0(std::move(p), progress);
      word_topic = std::move(r.word_topic);
      doc_topic = std::move(r.doc_topic);
      s.fit_history = trace_history(r.trace);
      s.converged = r.converged;
      s.topic_model = std::move(r.model);
      s.corpus = std::move(r.corpus);
      break;
    }
    case LdaSampler::LightLda:
    case LdaSampler::Warp: {
      MhFitParams p;
      p.corpus = std::move(corpus);
      p.generator = rng;
      p.alpha_sum = alpha_sum;
      p.num_topics = k;
      p.beta = st.beta;
      p.iters = o.iters;
      p.num_samples = o.num_samples;
      p.sample_interval = o.sample_interval;
      p.burn_in = st.burn_in;
      p.optimize_interval = st.optimize_interval;
      p.theta_interval = theta_interval;
      p.num_theta_draws = kept;
      p.token_total = token_total;
      p.progress_interval = o.progress_interval;
      p.mh_steps = st.mh_steps;
      p.use_warp = st.sampler == LdaSampler::Warp;
      p.use_symmetric_alpha = st.use_symmetric_alpha;
      MhFitResult r = fit_lda_mh(std::move(p), progress);
      word_topic = std::move(r.word_topic);
      doc_topic = std::move(r.doc_topic);
      s.theta_draws = saved_theta_draws(std::move(r.theta_draws), d, k);
      s.topic_model = std::move(r.model);
      s.corpus = std::move(r.corpus);
      break;
    }
    case LdaSampler::Sparse: {
      SparseFitParams p;
      p.corpus = std::move(corpus);
      p.model = std::move(model);
      p.generator = rng;
      p.num_threads = o.num_threads;
      p.turbo_merge_every = o.turbo_merge_every;
      p.seed = st.seed;
      p.iters = o.iters;
      p.theta_interval = theta_interval;
      p.num_theta_draws = kept;
      p.optimize_interval = st.optimize_interval;
      p.burn_in = st.burn_in;
      p.use_symmetric_alpha = st.use_symmetric_alpha;
      p.convergence_tol = o.convergence_tol;
      p.check_every = o.check_every;
      p.progress_interval = o.progress_interval;
      p.token_total = token_total;
      p.num_samples = o.num_samples;
      p.sample_interval = o.sample_interval;
      SparseFitResult r = fit_lda_sparse(std::move(p), progress);
      word_topic = std::move(r.word_topic);
      doc_topic = std::move(r.doc_topic);
      s.theta_draws = saved_theta_draws(std::move(r.theta_draws), d, k);
      s.fit_history = trace_history(r.trace);
      s.converged = r.converged;
      s.topic_model = std::move(r.model);
      s.corpus = std::move(r.corpus);
      break;
    }
  }
  s.fitted = true;
  s.topic_word = transpose_to_saved(word_topic);
  s.doc_topic = matrix_to_saved(std::move(doc_topic));
  s.topic_names = default_topic_names(k);
  return s;
}

}  // namespace merova
