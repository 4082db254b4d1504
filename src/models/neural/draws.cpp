/*
 * Turns documents into per-fit bags and fills the minibatches that the forward pass reads. For
 * each minibatch gather_minibatch must run before draw_noise_and_masks, because it shapes the
 * buffers whose elements the draws loop over. One Minibatch can be refilled repeatedly, as long as
 * the bags and extra rows it points to stay alive and in place.
 */
#include "models/neural/draws.hpp"

#include <algorithm>
#include <utility>

#include "core/base/error.hpp"
#include "core/random/samplers.hpp"
#include "core/random/uniform.hpp"
#include "models/neural/network.hpp"
#include "models/neural/products.hpp"

namespace merova {

TrainingBags build_training_bags(std::span<const std::vector<std::uint32_t>> docs, Progress* progress) {
  PollBudget polls = progress ? PollBudget(*progress) : PollBudget::idle();
  TrainingBags bags;
  bags.encoder_bows.reserve(docs.size());
  bags.bows.reserve(docs.size());
  bags.doc_lengths.reserve(docs.size());
  for (const auto& d : docs) {
    polls.spend(16 * d.size() + 16);
    bags.encoder_bows.push_back(bow_frequencies(d));
  }
  for (const auto& d : docs) {
    polls.spend(16 * d.size() + 16);
    bags.bows.push_back(bow_counts(d));
    bags.doc_lengths.push_back(doc_length(bags.bows.back()));
  }
  return bags;
}

// The floor keeps the factor 1/keep finite: a dropout of 1 gives keep 1e-6 and a factor of 1e6,
// not a division by zero.
double keep_probability(double dropout) { return std::max(1.0 - dropout, 1e-6); }

void gather_minibatch(const TrainingBags& bags, std::span<const std::size_t> ids, const Matrix* extra, std::size_t k,
                      std::size_t h, Minibatch& batch) {
  const std::size_t b = ids.size();
  batch.encoder_bows.clear();
  batch.embeddings.clear();
  batch.bows.clear();
  batch.doc_lengths.clear();
  for (std::size_t id : ids) {
    ensure(id < bags.bows.size() && (!extra || id < extra->rows), "minibatch document out of range");
    batch.encoder_bows.push_back(&bags.encoder_bows[id]);
    batch.bows.push_back(&bags.bows[id]);
    batch.doc_lengths.push_back(bags.doc_lengths[id]);
    batch.embeddings.push_back(extra ? extra->row(id) : std::span<const double>());
  }
  shape_buffer(batch.noise, b, k);
  shape_buffer(batch.hidden_masks, b, h);
  shape_buffer(batch.theta_masks, b, k);
  // Means left from an earlier use would replace the shared prior mean in the Gaussian KL, so a
  // driver that supplies them must set them after gathering.
  batch.prior_means.reset();
}

void draw_noise_and_masks(ChaCha8& rng, double keep, Minibatch& batch) {
  const double factor = 1.0 / keep;
  for (double& z : batch.noise.data) z = sample_normal(rng);
  for (double& m : batch.hidden_masks.data) m = uniform01(rng) < keep ? factor : 0.0;
  for (double& m : batch.theta_masks.data) m = uniform01(rng) < keep ? factor : 0.0;
}

}  // namespace merova
