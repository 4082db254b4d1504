// TensorLDA fitted from a stream of document batches. The first sighting of a batch index
// folds the batch into the running mean and an incremental principal-component analysis of
// the scaled, centred counts (the streamed whitening); every later sighting of the same index
// whitens the batch with the current components and takes stochastic-gradient steps on the
// factors. `finalize_tensor_stream` unwhitens the factors into topics.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/numeric/sparse_doc.hpp"
#include "models/tensor_lda/tensor_fit.hpp"

namespace merova {

struct IncrementalPca {
  std::vector<double> mean;                              // V, mean of all rows fed
  std::optional<std::vector<double>> components;         // k x V, one direction per row
  std::optional<std::vector<double>> singular_values;    // k
  std::uint64_t n_components = 0;                        // k
  std::uint64_t n_features = 0;                          // V
  std::uint64_t rows_seen = 0;
};

// Folds the r x V block `rows` into the analysis. RuntimeError "Jacobi eigensolve failed in
// incremental whitening" when the eigen-decomposition of the stacked Gram matrix does not
// converge; the analysis is then unchanged.
void incremental_pca_update(IncrementalPca& pca, std::span<const double> rows, std::size_t r);

struct TensorStreamState {
  std::vector<double> running_mean;  // V
  IncrementalPca pca;
  std::vector<double> factors;       // k x K
  std::vector<std::pair<std::uint64_t, double>> history;  // (sgd_steps after a training sighting, largest change)
  std::map<std::int64_t, std::uint32_t> batch_passes;     // batch index -> training sightings so far
  std::uint64_t num_topics = 0;
  std::uint64_t vocab_size = 0;
  std::uint64_t whiten_rank = 0;
  double alpha_0 = 1.0;
  double theta = 1.0;
  double learning_rate = 0.01;
  std::uint64_t batch_size = 10;
  std::uint64_t pca_batch_size = 128;  // at least 1
  double smoothing = 0.01;
  std::uint64_t docs_seen = 0;
  std::uint64_t sgd_steps = 0;
};

// The accumulator of a new stream over a vocabulary of `vocab_size` words, its factors drawn
// as a fit's are (so a stream and a fit with the same seed start alike).
TensorStreamState new_tensor_stream_state(const TensorSettings& settings, std::uint64_t vocab_size);

// One partial_fit call: a first sighting of `batch_index` (mean and whitening) or a training
// sighting (gradient steps). Word ids must be below the vocabulary size. Updates `state` only
// when it returns normally.
void stream_tensor_batch(TensorStreamState& state, const std::vector<SparseDoc>& batch, std::int64_t batch_index,
                         std::int64_t num_threads = 0);

// The fit result of a stream (no document rows). RuntimeErrors when a batch was never trained
// or fewer documents than the whitening rank were streamed.
TensorFitResult finalize_tensor_stream(const TensorStreamState& state);

}  // namespace merova
