/*
 * Trains an ETM on the path its settings select and bundles the result with those settings.
 * Path-specific checks run while the input is built, so they fail before any training. The options
 * records then merge the settings with the overrides of one call, and a single generator seeded
 * from the settings drives the chosen fit. The corpus travels by move from the caller through the
 * input into the finished model.
 */
#include "models/etm/etm_fit.hpp"

#include <utility>

#include "core/base/checks.hpp"
#include "core/random/seed.hpp"

namespace merova {

EtmFitInput etm_fit_input(Corpus corpus, Matrix word_embeddings, const EtmSettings& settings) {
  if (etm_is_vae(settings)) check_etm_vae_settings(settings);
  return EtmFitInput(std::move(corpus), std::move(word_embeddings));
}

EtmEmOptions etm_em_options(const EtmSettings& s, const EtmFitOptions& options) {
  EtmEmOptions o;
  o.num_topics = s.num_topics;
  // value_or replaces only an absent value, so an explicit 0 is passed on as 0 and does not select
  // the default.
  o.iters = options.iters.value_or(kEtmDefaultEmIters);
  o.convergence_tol = options.convergence_tol.value_or(s.convergence_tol);
  o.sigma_shrink = s.sigma_shrink;
  o.prior_variance = s.prior_variance;
  o.max_inner = s.max_inner;
  return o;
}

EtmVaeOptions etm_vae_options(const EtmSettings& s, const EtmFitOptions& options) {
  EtmVaeOptions o;
  o.loss = s.loss;
  o.num_topics = s.num_topics;
  o.hidden_size = s.hidden_size;
  o.iters = options.iters.value_or(kEtmDefaultVaeEpochs);
  o.batch_size = s.batch_size;
  o.lr = s.lr;
  o.wdecay = s.wdecay;
  o.convergence_tol = options.convergence_tol.value_or(s.convergence_tol);
  return o;
}

EtmState fit_etm_state(EtmFitInput input, const EtmSettings& settings, const EtmFitOptions& options,
                       Progress& progress) {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(settings.seed);
  // This refers into input.corpus_, so it may be read only until the corpus is moved into the
  // model below.
  const std::vector<std::vector<std::uint32_t>>& docs = input.corpus_.docs;
  EtmModel model;
  if (etm_is_vae(settings))
    model.vae_result = fit_etm_vae(docs, input.word_embeddings_, etm_vae_options(settings, options), rng, progress);
  else
    model.em_result = fit_etm_em(docs, input.word_embeddings_, etm_em_options(settings, options), rng, progress);
  model.topic_names = default_topic_names(settings.num_topics);
  // Copied before the move that empties the input; the model holds the vocabulary both here and
  // inside its corpus, and etm_fit_of rejects a record where the two differ.
  model.vocabulary = input.corpus_.vocabulary;
  model.corpus = std::move(input.corpus_);
  return EtmState{std::move(model), settings, true};
}

}  // namespace merova
