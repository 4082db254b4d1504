// The random side of the neural training drivers (ProdLDA, CombinedTM, ZeroShotTM, Scholar,
// InfoCTM draw alike): the per-fit bags of every document, the epoch shuffle, and each
// minibatch's noise and dropout masks. Every draw is one 64-bit generator output, taken as
// the uniform (x >> 11) 2^-53, on the fitting thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "core/numeric/sparse_doc.hpp"
#include "core/random/chacha.hpp"
#include "core/random/shuffle.hpp"  // the epoch shuffle, shuffle_in_place
#include "models/neural/forward.hpp"

namespace merova {

// Built once per fit: per document its frequency bag (the encoder's input), its count bag
// (the reconstruction target) and its token count.
struct TrainingBags {
  std::vector<SparseDoc> encoder_bows;
  std::vector<SparseDoc> bows;
  std::vector<double> doc_lengths;
};
// Every frequency bag in document order, then every count bag; polls `progress`, when given,
// as it goes.
TrainingBags build_training_bags(std::span<const std::vector<std::uint32_t>> docs, Progress* progress = nullptr);

// max(1 - dropout, 1e-6): the probability that a unit is kept.
double keep_probability(double dropout);

// A minibatch's documents `ids` (into `bags`; `extra` holds one row per document, or is null
// for networks without extra input), with its draw rows shaped but not drawn. The batch keeps
// pointers into `bags` and `extra`.
void gather_minibatch(const TrainingBags& bags, std::span<const std::size_t> ids, const Matrix* extra, std::size_t k,
                      std::size_t h, Minibatch& batch);

// The draws of one minibatch of B = batch.size() documents, in this order: K standard
// normals per document (each from u1 floored at 1e-12, then u2: cos(2 pi u2) sqrt(-2 ln u1)),
// then H hidden dropout factors per document, then K topic dropout factors per document,
// each factor 1/keep when a fresh uniform is below keep, else 0.
void draw_noise_and_masks(ChaCha8& rng, double keep, Minibatch& batch);

}  // namespace merova
