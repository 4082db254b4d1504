// PartyEmbeddings: word vectors trained jointly with one vector per group label (a party, a
// party-period) and one per control label, by continuous bag of words with negative
// sampling. The document's group vector (and its control vector) joins every context window
// as one more context member, so group vectors live in the word space; the groups are then
// placed on the standardised principal components of their vectors, each column oriented by
// anchors when there are any.
//
// Training runs on the calling thread from one ChaCha8 stream, strictly serially, so equal
// inputs and seed give bit-identical vectors; the placement's PCA is thread-count invariant.
// All vector arithmetic is in single precision; rates, probabilities and losses in double.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "core/random/chacha.hpp"
#include "models/text_scaling/scaling_inputs.hpp"

namespace merova {

struct PartyEmbeddingsInput {
  std::vector<std::vector<std::uint32_t>> docs;  // word ids (< num_words) in token order
  std::vector<std::uint64_t> groups;             // per document, < num_groups
  std::vector<std::uint32_t> word_counts;        // num_words corpus counts
  std::optional<std::vector<std::uint64_t>> controls;  // per document, < num_controls
  std::uint64_t num_words = 0;
  std::uint64_t num_groups = 0;
  std::uint64_t num_controls = 0;
  std::uint64_t vector_size = 200;
  std::uint64_t window = 20;
  std::uint64_t negative = 5;
  double sample = 1e-4;
  double learning_rate = 0.025;
  double min_learning_rate = 2.5e-6;
  std::uint64_t iters = 5;
  std::uint64_t seed = 13;
};

struct PartyEmbeddingsModel {
  std::vector<float> word_vectors;   // num_words x vector_size, row-major (context side)
  std::vector<float> label_vectors;  // (num_groups + num_controls) x vector_size: groups, then controls
  std::vector<double> epoch_losses;  // mean negative-sampling loss per epoch
  std::uint64_t vector_size = 0;
  std::uint64_t num_words = 0;
  std::uint64_t num_groups = 0;
  std::uint64_t num_controls = 0;
};

// Documents between interrupt polls during training (also polled at each epoch's end).
inline constexpr std::size_t kPartyPollDocuments = 2048;
// Vector rows of work (context words summed, target and negative slots scored) between
// interrupt polls inside a document.
inline constexpr std::uint64_t kPartyPollWork = std::uint64_t{1} << 20;

// Trains the vectors. Polls `progress` every kPartyPollDocuments documents, every
// kPartyPollWork rows of work within a document and after every epoch; a stop request
// propagates as its exception and nothing is returned. window >= 1 and num_words >= 1 are
// required ("window must be >= 1", "num_words must be >= 1"), and every id and index in range;
// violations are internal errors.
PartyEmbeddingsModel fit_party_embeddings(PartyEmbeddingsInput input, Progress& progress);

// The sizes check that training starts with: ValueError "vector_size is too large to
// allocate" for vectors past the addressable range, MemoryError naming vector_size for
// vectors past the machine's memory.
void check_party_training_size(const PartyEmbeddingsInput& input);

// n values (u - 0.5) / vector_size in single precision, u the generator's next uniform float.
std::vector<float> uniform_init_vectors(ChaCha8& rng, std::uint64_t vector_size, std::size_t n);

// The group rows of label_vectors (control rows left out), widened to double: G x d.
Rows group_vectors_f64(const PartyEmbeddingsModel& model);

// Each column (width of the first row) to mean 0 and population sd 1; a column of variance
// 0 or NaN becomes all zeros.
void standardize_columns(Rows& rows);

// With anchors, each column is negated when sum(value * position[index][column]) < 0.
void orient_columns(Rows& rows, const Anchors& anchors);

// That G groups of vector_size values can be placed on num_dims axes: ValueError or
// MemoryError naming num_dims otherwise (vector_size for the vectors themselves). A fit
// checks it, after check_party_training_size, before it trains.
void check_group_placement(std::uint64_t num_groups, std::uint64_t vector_size, std::uint64_t num_dims);

// The placement of the groups: pca_reduce of the group vectors to num_dims columns (seeded
// with `seed`), standardised, oriented. G rows of num_dims values.
Rows place_groups(const PartyEmbeddingsModel& model, std::uint64_t num_dims, std::uint64_t seed,
                  const Anchors& anchors, Progress& progress);

// Euclidean distance of two group rows, in double.
double group_distance(const PartyEmbeddingsModel& model, std::uint64_t a, std::uint64_t b);

// The min(n, V) words of highest cosine with group row g: (word id, cosine), ties (and the
// IEEE total order) by ascending id; a zero norm product gives cosine 0.
std::vector<std::pair<std::uint32_t, double>> nearest_words(const PartyEmbeddingsModel& model, std::uint64_t g,
                                                            std::uint64_t n);

// Each group's projection on (mean of the right words' vectors - mean of the left ones'),
// standardised over the groups (population sd; variance 0 or NaN gives zeros). Entries not in
// `vocabulary` are skipped, repeats count each time. ValueError "no left-lexicon words are in
// the vocabulary" (checked first) / "no right-lexicon words are in the vocabulary".
std::vector<double> guided_positions(const PartyEmbeddingsModel& model, const std::vector<std::string>& vocabulary,
                                     const std::vector<std::string>& left, const std::vector<std::string>& right);

// ValueError "anchor label {} is not a group label" with the label as written.
Error new_anchor_group_error(std::string_view label);

}  // namespace merova
