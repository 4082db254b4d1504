#include "models/detm/detm_fit.hpp"

#include <algorithm>
#include <utility>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "core/random/seed.hpp"

namespace merova {

DetmTimeSlices detm_time_slices(std::span<const std::int64_t> times, std::size_t num_docs) {
  if (num_docs == 0) throw_value_error("corpus contains no documents");
  if (times.size() != num_docs)
    throw_value_error(fmt("times has length {} but there are {} documents", times.size(), num_docs));
  std::int64_t largest = 0;
  for (std::int64_t t : times) {
    if (t < 0) throw_value_error("time-slice indices must be >= 0");
    largest = std::max(largest, t);
  }
  constexpr const char* kGap = "time slices must be contiguous 0..max; some slice has no documents";
  if (static_cast<std::uint64_t>(largest) >= num_docs) throw_value_error(kGap);
  DetmTimeSlices out{std::vector<std::size_t>(times.begin(), times.end()), static_cast<std::size_t>(largest) + 1};
  std::vector<bool> seen(out.count, false);
  for (std::size_t t : out.of_doc) seen[t] = true;
  if (std::find(seen.begin(), seen.end(), false) != seen.end()) throw_value_error(kGap);
  return out;
}

DetmFitInput detm_fit_input(Corpus corpus, Matrix word_embeddings, DetmTimeSlices slices,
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
  o.convergence_tol = options.convergence_tol.value_or(s.convergence_tol);
  o.grad_clip = s.grad_clip;
  return o;
}

DetmState fit_detm_state(DetmFitInput input, const DetmSettings& settings, const DetmFitOptions& options,
                         Progress& progress) {
  const DetmOptions o = detm_options(settings, options, input.slices_.count);
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(settings.seed);
  DetmModel model;
  model.fit = fit_detm(input.corpus_.docs, input.slices_.of_doc, input.word_embeddings_, o, rng, progress);
  model.topic_names = default_topic_names(settings.num_topics);
  model.vocabulary = input.corpus_.vocabulary;
  model.num_times = input.slices_.count;
  model.corpus = std::move(input.corpus_);
  model.fitted = true;
  return DetmState{std::move(model), settings};
}

}  // namespace merova
