// Shared fixtures of the tests of the count state and its samplers: a corpus drawn from the LDA
// generative process with planted topics, a full consistency check of a TopicModel, and topic
// recovery.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/base/array.hpp"
#include "core/corpus/corpus.hpp"
#include "core/random/pcg.hpp"
#include "core/random/samplers.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/gibbs/init.hpp"
#include "models/gibbs/topic_model.hpp"

namespace merova::testing {

// A count state of K topics over the corpus's words with every token's topic drawn at random;
// the generator after the draws is handed back through out_rng.
inline TopicModel random_topic_model(const Corpus& c, std::size_t k, double alpha_sum, double beta,
                                      std::uint64_t seed, MultiplicativePcg128* out_rng = nullptr) {
  TopicModel m = new_topic_model(k, c.num_words(), alpha_sum, beta);
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(seed);
  init_topic_model_random(m, c.docs, rng);
  if (out_rng) *out_rng = rng;
  return m;
}

// K planted topics over V = K * block words: topic j puts 95% of its mass uniformly on words
// [j*block, (j+1)*block) and the rest uniformly on all words. Documents draw theta from a
// symmetric Dirichlet(doc_alpha) and each token from the mixture.
inline Corpus planted_corpus(std::size_t k, std::size_t block, std::size_t docs, std::size_t len,
                             std::uint64_t seed = 7, double doc_alpha = 0.2) {
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(seed);
  const std::size_t v = k * block;
  Corpus c;
  for (std::size_t w = 0; w < v; ++w) c.vocabulary.push_back("w" + std::to_string(w));
  std::vector<double> theta(k);
  for (std::size_t d = 0; d < docs; ++d) {
    double sum = 0.0;
    for (auto& t : theta) sum += (t = sample_gamma(doc_alpha, rng) + 1e-12);
    std::vector<std::uint32_t> doc;
    for (std::size_t i = 0; i < len; ++i) {
      double u = uniform01(rng) * sum;
      std::size_t topic = 0;
      while (topic + 1 < k && (u -= theta[topic]) > 0) ++topic;
      const std::uint32_t w = uniform01(rng) < 0.95
                                  ? static_cast<std::uint32_t>(topic * block + uniform_below(rng, block))
                                  : static_cast<std::uint32_t>(uniform_below(rng, v));
      doc.push_back(w);
    }
    c.docs.push_back(std::move(doc));
    c.doc_names.push_back("doc_" + std::to_string(d));
    c.doc_labels.emplace_back();
  }
  c.doc_freqs.assign(v, 0);
  c.word_counts.assign(v, 0);
  for (const auto& doc : c.docs) {
    std::vector<std::uint32_t> seen;
    for (auto w : doc) {
      ++c.word_counts[w];
      if (std::find(seen.begin(), seen.end(), w) == seen.end()) seen.push_back(w), ++c.doc_freqs[w];
    }
  }
  return c;
}

// Every invariant of the count state against the documents.
inline void expect_consistent(const TopicModel& m, const std::vector<std::vector<std::uint32_t>>& docs) {
  const std::size_t k = m.num_topics, v = m.num_words;
  ASSERT_EQ(m.assignments.size(), docs.size());
  ASSERT_EQ(m.word_topics.size(), v);
  ASSERT_EQ(m.topic_totals.size(), k);
  std::vector<std::uint64_t> dense(v * k, 0), freq(v, 0);
  for (std::size_t d = 0; d < docs.size(); ++d) {
    ASSERT_EQ(m.assignments[d].size(), docs[d].size());
    for (std::size_t i = 0; i < docs[d].size(); ++i) {
      ASSERT_LT(m.assignments[d][i], k);
      ++dense[docs[d][i] * k + m.assignments[d][i]];
      ++freq[docs[d][i]];
    }
  }
  std::vector<std::uint64_t> col(k, 0);
  for (std::size_t w = 0; w < v; ++w) {
    const auto& row = m.word_topics[w];
    std::uint64_t row_sum = 0;
    bool in_zeros = false;
    std::vector<bool> seen(k, false);
    for (std::size_t p = 0; p < row.size(); ++p) {
      const std::uint32_t e = row[p];
      if (e == 0) {
        in_zeros = true;
        continue;
      }
      ASSERT_FALSE(in_zeros) << "zero slot inside row " << w;
      if (p > 0) {
        ASSERT_GT(row[p - 1], e) << "row " << w << " not strictly descending";
      }
      const std::uint32_t t = e & m.topic_mask;
      ASSERT_LT(t, k);
      ASSERT_FALSE(seen[t]);
      seen[t] = true;
      EXPECT_EQ(e >> m.topic_bits, dense[w * k + t]) << "word " << w << " topic " << t;
      row_sum += e >> m.topic_bits;
      col[t] += e >> m.topic_bits;
    }
    EXPECT_EQ(row_sum, freq[w]) << "row " << w;
  }
  for (std::size_t t = 0; t < k; ++t) EXPECT_EQ(col[t], m.topic_totals[t]) << "topic " << t;
}

// For V x K word-topic estimates: every fitted topic puts at least `min_mass` of its mass on
// one planted block, and the K blocks found are distinct.
inline void expect_recovers_planted(const Matrix& word_topic, std::size_t k, std::size_t block,
                                    double min_mass = 0.8) {
  ASSERT_EQ(word_topic.cols, k);
  ASSERT_EQ(word_topic.rows, k * block);
  std::vector<bool> used(k, false);
  for (std::size_t t = 0; t < k; ++t) {
    double total = 0.0, best = 0.0;
    std::size_t best_block = 0;
    for (std::size_t j = 0; j < k; ++j) {
      double mass = 0.0;
      for (std::size_t w = j * block; w < (j + 1) * block; ++w) mass += word_topic(w, t);
      total += mass;
      if (mass > best) best = mass, best_block = j;
    }
    EXPECT_GT(best / total, min_mass) << "topic " << t;
    EXPECT_FALSE(used[best_block]) << "block " << best_block << " found twice";
    used[best_block] = true;
  }
}

}  // namespace merova::testing
