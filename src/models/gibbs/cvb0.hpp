// Collapsed variational Bayes with the zero-order approximation (CVB0): one responsibility
// vector per distinct word of each document, shared by its occurrences, and the expected
// counts built from them. Deterministic after the random initial responsibilities.
//
// Optional extensions for the later models: `doc_alpha` (one prior row per document, DMR),
// `seed_prior` (seed-word pseudo-counts, SeededLDA) and `doc_labels` (the topics each document
// may use, LabeledLDA; an empty list allows all).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/base/array.hpp"
#include "core/corpus/corpus.hpp"
#include "core/random/pcg.hpp"
#include "models/gibbs/alias.hpp"
#include "models/gibbs/topic_model.hpp"

namespace merova {

struct Cvb0State {
  std::vector<double> alpha;               // K
  std::vector<std::size_t> doc_offsets;    // D + 1 into the entries
  std::vector<std::uint32_t> entry_words;  // distinct words of each document, ascending
  std::vector<std::uint32_t> entry_counts; // their counts
  std::vector<double> responsibilities;    // entries x K
  Matrix doc_topic_expected;               // D x K
  Matrix word_topic_expected;              // V x K
  std::vector<double> topic_expected;      // K
  std::vector<double> doc_token_counts;    // D
  std::optional<Matrix> doc_alpha;         // D x K
  std::optional<SeedPrior> seed_prior;
  std::optional<std::vector<std::vector<std::uint64_t>>> doc_labels;
  std::uint64_t num_topics = 0;
  std::uint64_t num_words = 0;
  double alpha_sum = 0.0;
  double beta = 0.0;
  double beta_sum = 0.0;

  std::size_t num_docs() const { return doc_offsets.empty() ? 0 : doc_offsets.size() - 1; }
};

Cvb0State init_cvb0_state(const Corpus& corpus, std::uint64_t num_topics, std::span<const double> alpha, double beta,
                          MultiplicativePcg128& rng);
Cvb0State init_cvb0_state(std::span<const DocIds> docs, std::uint64_t num_words, std::uint64_t num_topics,
                          std::span<const double> alpha, double beta, MultiplicativePcg128& rng);
// One sweep; answers the mean L1 movement of the responsibility vectors (0 without entries).
double cvb0_sweep(Cvb0State& s);
void cvb0_doc_topic(const Cvb0State& s, Matrix& acc);
void cvb0_topic_word(const Cvb0State& s, Matrix& acc);
// Every token takes the most responsible topic of its (document, word) entry (ties: lowest id).
TopicModel cvb0_map_model(const Cvb0State& s, std::span<const DocIds> docs);

}  // namespace merova
