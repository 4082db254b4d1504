// What a fitted count state answers about new and training documents, without Python: the
// exact-match document converter, transform by per-document collapsed-Gibbs chains, the
// left-to-right held-out estimator, top-word and document rankings, Jensen-Shannon divergences.
// All of it reads a TopicModel or the estimates and changes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "core/inspect/top_words.hpp"
#include "models/gibbs/topic_model.hpp"

namespace merova {

// New documents mapped onto the training vocabulary by exact string match (no case folding);
// unknown tokens are dropped and counted.
struct MappedDocs {
  std::vector<std::vector<std::uint32_t>> docs;
  std::uint64_t num_kept = 0;
  std::uint64_t num_oov = 0;
};
MappedDocs map_docs_to_vocab(const std::vector<std::string>& vocabulary,
                             const std::vector<std::vector<std::string>>& docs);
// The same record from id lists already mapped (docs_to_ids) out of `num_tokens` tokens.
MappedDocs mapped_docs(std::vector<std::vector<std::uint32_t>> ids, std::uint64_t num_tokens);

// The smoothed topic-word columns of one document's distinct words:
// column_w[k] = (n_wk + beta) / (n_k + beta_sum) from the count state.
class WordColumns {
 public:
  void build(const TopicModel& m, std::span<const std::uint32_t> doc);
  const double* column(std::uint32_t w) const { return values_.data() + index_.at(w) * k_; }

 private:
  std::size_t k_ = 0;
  std::unordered_map<std::uint32_t, std::size_t> index_;
  std::vector<double> values_;
  std::vector<double> denominators_;
};

struct TopicModelTransformOptions {
  std::uint64_t iters = 100;
  std::uint64_t burn_in = 10;
  std::uint64_t num_samples = 10;
  std::uint64_t sample_interval = 5;  // 0 behaves as 1
  std::uint64_t seed = 13;
};

// Rows of topic proportions, one per document, from one generator serving the documents in
// order. Word ids must be below the model's vocabulary size. Both inferences poll `progress`
// every few milliseconds of work (it may throw to stop).
Matrix topic_model_transform(const TopicModel& m, const std::vector<std::vector<std::uint32_t>>& docs,
                             const TopicModelTransformOptions& options, Progress& progress);

// Left-to-right held-out log-likelihood (natural log) of the documents with R particles.
double left_to_right(const TopicModel& m, const std::vector<std::vector<std::uint32_t>>& docs,
                     std::uint64_t num_particles, std::uint64_t seed, Progress& progress);

// Ids of each topic's min(n, V) largest entries of `topic_word` (total order, ties to the
// lower id).
TopLists rank_top_word_ids(const Matrix& topic_word, std::uint64_t n);

// Documents by their weight on `topic`, heaviest first, at most n: (index, weight).
std::vector<std::pair<std::size_t, double>> rank_top_documents(const Matrix& doc_topic, std::size_t topic,
                                                               std::uint64_t n);
// Base-2 Jensen-Shannon divergence of two distributions; non-positive or NaN results give 0.
double js_divergence(const double* p, const double* q, std::size_t n);
// The other documents by divergence from document `doc`, closest first, at most n.
std::vector<std::pair<std::size_t, double>> rank_similar_documents(const Matrix& doc_topic, std::size_t doc,
                                                                   std::uint64_t n);
// K x K divergences between the normalised topic rows, symmetric with a zero diagonal.
Matrix topic_divergence_matrix(const Matrix& topic_word);

}  // namespace merova
