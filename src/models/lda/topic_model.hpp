// The collapsed-Gibbs count state of the LDA family, as kept in a fitted model and stored in
// its model file. Data only; the samplers that fill it live beside it.
#pragma once

#include <cstdint>
#include <vector>

namespace merova {

struct TopicModel {
  std::uint64_t num_topics = 0;  // K
  std::uint64_t num_words = 0;   // V
  std::uint32_t topic_mask = 0;  // 2^topic_bits - 1
  std::uint32_t topic_bits = 0;  // 2^topic_bits is the smallest power of two >= K
  std::vector<double> alpha;     // K values
  double alpha_sum = 0.0;
  double beta = 0.0;
  double beta_sum = 0.0;  // V * beta
  // One row per word of packed entries (count << topic_bits | topic), in descending order of
  // the entry value; a row ends at its first zero entry or at its end.
  std::vector<std::vector<std::uint32_t>> word_topics;
  std::vector<std::uint32_t> topic_totals;               // tokens assigned to each topic (K)
  std::vector<std::vector<std::uint32_t>> assignments;  // topic of every token, per document

  bool operator==(const TopicModel&) const = default;
};

template <class Archive>
void fields(Archive& a, TopicModel& m) {
  a(m.num_topics, m.num_words, m.topic_mask, m.topic_bits, m.alpha, m.alpha_sum, m.beta, m.beta_sum,
    m.word_topics, m.topic_totals, m.assignments);
}

// Number of low bits that hold a topic index for K topics (K = 1 gives 0, 16 gives 4, 20 gives 5).
std::uint32_t topic_bits_for(std::uint64_t num_topics);

// A model for K topics over V words with no tokens: alpha all alpha_sum / K, beta_sum V * beta,
// V empty rows and K zero totals.
TopicModel new_topic_model(std::uint64_t num_topics, std::uint64_t num_words, double alpha_sum, double beta);

// Checks a decoded TopicModel: the mask and bits agree and hold K topics with room for
// counts; alpha, rows and totals have K, V and K entries; every non-zero entry names a topic
// below K; the entries' counts and (when present) the assignments sum to the totals.
void validate_record(const TopicModel& m);

}  // namespace merova
