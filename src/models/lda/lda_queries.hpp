// What a fitted LDA answers about new and training documents, without Python: the exact-match
// document converter, transform by per-document collapsed-Gibbs chains, the left-to-right
// held-out estimator, top-word and document rankings, Jensen-Shannon divergences, the
// per-topic diagnostics. All of it reads an LdaState and changes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/error.hpp"
#include "core/base/progress.hpp"
#include "core/inspect/top_words.hpp"
#include "models/lda/lda_state.hpp"
#include "models/lda/topic_model.hpp"

namespace merova {

inline constexpr const char* kNoTokenState = "no token-level state available; refit the model";
inline constexpr const char* kNoCorpus = "no training corpus retained; refit the model";
inline constexpr const char* kNoTopicWord = "no topic_word estimate retained; refit the model";
inline constexpr const char* kNoDocTopic = "no doc_topic estimate retained; refit the model";

// A part of a fitted state that a loaded file may lack, or the RuntimeError `missing`.
template <class T>
const T& retained(const std::optional<T>& part, const char* missing) {
  if (!part) throw_runtime_error(missing);
  return *part;
}

// The parts a method needs, or the RuntimeError naming what is missing.
const TopicModel& lda_topic_model(const LdaState& s);
const Corpus& lda_corpus(const LdaState& s);
const Matrix& lda_topic_word(const LdaState& s);
const Matrix& lda_doc_topic(const LdaState& s);

// New documents mapped onto the training vocabulary by exact string match (no case folding);
// unknown tokens are dropped and counted.
struct LdaDocIds {
  std::vector<std::vector<std::uint32_t>> docs;
  std::uint64_t num_kept = 0;
  std::uint64_t num_oov = 0;
};
LdaDocIds lda_docs_to_vocab_ids(const std::vector<std::string>& vocabulary,
                                const std::vector<std::vector<std::string>>& docs);
// The same record from id lists already mapped (docs_to_ids) out of `num_tokens` tokens.
LdaDocIds lda_doc_ids(std::vector<std::vector<std::uint32_t>> ids, std::uint64_t num_tokens);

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

struct LdaTransformOptions {
  std::uint64_t iters = 100;
  std::uint64_t burn_in = 10;
  std::uint64_t num_samples = 10;
  std::uint64_t sample_interval = 5;  // 0 behaves as 1
  std::uint64_t seed = 13;
};

// Rows of topic proportions, one per document, from one generator serving the documents in
// order. Word ids must be below the model's vocabulary size. Both inferences poll `progress`
// every few milliseconds of work (it may throw to stop).
Matrix lda_transform(const TopicModel& m, const std::vector<std::vector<std::uint32_t>>& docs,
                     const LdaTransformOptions& options, Progress& progress);

// Left-to-right held-out log-likelihood (natural log) of the documents with R particles.
double lda_left_to_right(const TopicModel& m, const std::vector<std::vector<std::uint32_t>>& docs,
                         std::uint64_t num_particles, std::uint64_t seed, Progress& progress);

// Ids of each topic's min(n, V) largest entries of `topic_word` (total order, ties to the
// lower id).
TopLists lda_top_word_ids(const Matrix& topic_word, std::uint64_t n);

// Documents by their weight on `topic`, heaviest first, at most n: (index, weight).
std::vector<std::pair<std::size_t, double>> lda_top_documents(const Matrix& doc_topic, std::size_t topic,
                                                              std::uint64_t n);
// Base-2 Jensen-Shannon divergence of two distributions; non-positive or NaN results give 0.
double js_divergence(const double* p, const double* q, std::size_t n);
// The other documents by divergence from document `doc`, closest first, at most n.
std::vector<std::pair<std::size_t, double>> lda_similar_documents(const Matrix& doc_topic, std::size_t doc,
                                                                  std::uint64_t n);
// K x K divergences between the normalised topic rows, symmetric with a zero diagonal.
Matrix lda_topic_divergence(const Matrix& topic_word);

struct TopicDiagnostics {
  std::uint64_t topic = 0;
  std::uint64_t tokens = 0;
  double coherence = 0.0;
  double exclusivity = 0.0;
  double effective_words = 1.0;
  double document_entropy = 0.0;
  double uniform_dist = 0.0;
  double corpus_dist = 0.0;
  std::uint64_t rank1_docs = 0;
  double alpha = 0.0;
  std::vector<std::uint32_t> top_words;
};
// One summary per topic (top lists of n words). Needs every part of a fitted state.
std::vector<TopicDiagnostics> lda_diagnostics(const LdaState& s, std::uint64_t n, Progress* progress = nullptr);

}  // namespace merova
