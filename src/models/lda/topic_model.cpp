/*
 * Creates an empty packed count state for K topics and V words and checks one that was decoded
 * from a file. The functions share one entry layout, with the topic in the low bits and the count
 * above it, so the bit width chosen from K fixes both the mask and the room left for counts.
 */
#include "models/lda/topic_model.hpp"

#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/validate.hpp"

namespace merova {

std::uint32_t topic_bits_for(std::uint64_t num_topics) {
  // Takes the smallest width whose power of two reaches K, so 5 topics give 3 bits. The test
  // against 64 comes first because a shift by the full width would be undefined.
  std::uint32_t bits = 0;
  while (bits < 64 && (std::uint64_t{1} << bits) < num_topics) ++bits;
  return bits;
}

TopicModel new_topic_model(std::uint64_t num_topics, std::uint64_t num_words, double alpha_sum, double beta) {
  TopicModel m;
  m.num_topics = num_topics;
  m.num_words = num_words;
  m.topic_bits = topic_bits_for(num_topics);
  // Shifting a 32-bit one by 32 is undefined, hence the separate case; 3 bits give the mask 7.
  m.topic_mask = m.topic_bits >= 32 ? UINT32_MAX : (std::uint32_t{1} << m.topic_bits) - 1;
  m.alpha.assign(num_topics, alpha_sum / static_cast<double>(num_topics));
  m.alpha_sum = alpha_sum;
  m.beta = beta;
  m.beta_sum = static_cast<double>(num_words) * beta;
  m.word_topics.resize(num_words);
  m.topic_totals.assign(num_topics, 0);
  return m;
}

void validate_record(const TopicModel& m) {
  const std::uint64_t k = m.num_topics;
  // A packed entry keeps at least one bit for its count.
  if (m.topic_bits > 31) invalid_model_file(fmt("topic model has {} topic bits (at most 31)", m.topic_bits));
  if (m.topic_mask != (std::uint32_t{1} << m.topic_bits) - 1)
    invalid_model_file(fmt("topic model mask {} does not match its {} topic bits", m.topic_mask, m.topic_bits));
  if (k > (std::uint64_t{1} << m.topic_bits))
    invalid_model_file(fmt("topic model has {} topics but {} topic bits", k, m.topic_bits));
  // Lengths are settled before the loops below index the totals by topic.
  expect_length("topic model alpha", m.alpha.size(), k);
  expect_length("topic model word rows", m.word_topics.size(), m.num_words);
  expect_length("topic model topic totals", m.topic_totals.size(), k);

  // Sums in 64 bits, so large counts in a damaged file do not wrap round to match a 32-bit total.
  std::vector<std::uint64_t> from_rows(k, 0);
  for (std::size_t w = 0; w < m.word_topics.size(); ++w) {
    for (std::uint32_t entry : m.word_topics[w]) {
      if (entry == 0) continue;
      const std::uint32_t topic = entry & m.topic_mask;
      if (topic >= k)
        invalid_model_file(fmt("topic model row {} names topic {} (the model has {} topics)", w, topic, k));
      from_rows[topic] += entry >> m.topic_bits;
    }
  }
  for (std::uint64_t t = 0; t < k; ++t)
    if (from_rows[t] != m.topic_totals[t])
      invalid_model_file(fmt("topic model rows hold {} tokens of topic {} but its total is {}", from_rows[t], t,
                             m.topic_totals[t]));

  if (m.assignments.empty()) return;
  std::vector<std::uint64_t> assigned(k, 0);
  for (std::size_t d = 0; d < m.assignments.size(); ++d)
    for (std::uint32_t z : m.assignments[d]) {
      if (z >= k) invalid_model_file(fmt("topic model document {} assigns topic {} (the model has {} topics)", d, z, k));
      ++assigned[z];
    }
  for (std::uint64_t t = 0; t < k; ++t)
    if (assigned[t] != m.topic_totals[t])
      invalid_model_file(fmt("topic model assigns {} tokens to topic {} but its total is {}", assigned[t], t,
                             m.topic_totals[t]));
}

}  // namespace merova
