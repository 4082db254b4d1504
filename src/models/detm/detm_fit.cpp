/*
 * Turns checked inputs and two sets of settings into a trained DETM state. The input is validated
 * and bundled first, the settings and per-call options are merged, and the result then takes over
 * the corpus.
 */
#include "models/detm/detm_fit.hpp"

#include <utility>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/random/seed.hpp"

namespace merova {

DetmFitInput detm_fit_input(Corpus corpus, Matrix word_embeddings, TimeSlices slices,
                            const DetmSettings& settings) {
  ensure(slices.of_doc.size() == corpus.docs.size(), "a DETM fit needs one time slice per document");
  check_detm_fit_settings(settings);
  return DetmFitInput(std::move(corpus), std::move(word_embeddings), std::move(slices));
}

DetmOptions detm_options(const DetmSettings& s, const DetmFitOptions& options, std::size_t num_times) {
  DetmOptions o;
  o.num_topics = s.num_topics;
  o.num_times = num_times;
  o.delta = s.delta;
  o.hidden_size = s.hidden_size;
  o.eta_hidden_size = s.eta_hidden_size;
  o.eta_nlayers = s.eta_nlayers;
  o.iters = options.iters;
  o.batch_size = s.batch_size;
  o.lr = s.lr;
  o.wdecay = s.wdecay;
  // value_or tests presence, not size: an explicit 0.0 in the call still replaces the settings'
  // tolerance.
  o.convergence_tol = options.convergence_tol.value_or(s.convergence_tol);
  o.grad_clip = s.grad_clip;
  return o;
}

DetmState fit_detm_state(DetmFitInput input, const DetmSettings& settings, const DetmFitOptions& options,
                         Progress& progress) {
  const DetmOptions o = detm_options(settings, options, input.slices_.count);
  // A new generator for each fit, so repeating a fit with the same seed does not depend on earlier
  // ones.
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(settings.seed);
  DetmModel model;
  model.fit = fit_detm(input.corpus_.docs, input.slices_.of_doc, input.word_embeddings_, o, rng, progress);
  model.topic_names = default_topic_names(settings.num_topics);
  // Copied while the corpus is still in place; the move into the model two lines down has to stay
  // after every read of input.corpus_.
  model.vocabulary = input.corpus_.vocabulary;
  model.num_times = input.slices_.count;
  model.corpus = std::move(input.corpus_);
  model.fitted = true;
  return DetmState{std::move(model), settings};
}

}  // namespace merova
