// Small corpora and checks shared by the KeyATM tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/random/pcg.hpp"
#include "core/random/samplers.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/keyatm/keyatm_fit.hpp"
#include "models/keyatm/keyatm_state.hpp"

namespace merova::keyatm_test {

using Docs = std::vector<DocIds>;
using Keywords = std::vector<std::vector<std::uint64_t>>;

// D documents of 4 to 15 tokens over V words (every fifth document empty).
inline Docs random_docs(std::size_t num_docs, std::uint32_t num_words, std::uint64_t seed) {
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(seed);
  Docs docs(num_docs);
  for (std::size_t d = 0; d < num_docs; ++d) {
    // Leaves documents 4, 9, 14 and so on empty without drawing from the generator.
    if (d % 5 == 4) continue;
    const std::size_t len = 4 + uniform_below(rng, 12);
    for (std::size_t i = 0; i < len; ++i) docs[d].push_back(static_cast<std::uint32_t>(uniform_below(rng, num_words)));
  }
  return docs;
}

// A corpus record around documents over `num_words` words.
inline Corpus corpus_of(Docs docs, std::size_t num_words) {
  Corpus c;
  for (std::size_t w = 0; w < num_words; ++w) {
    std::string name = "w";
    name += std::to_string(w);
    c.vocabulary.push_back(std::move(name));
  }
  c.docs = std::move(docs);
  // Names and labels only get the right length; the frequencies and counts below are zeros, not
  // tallies of the documents.
  c.doc_names.resize(c.docs.size());
  c.doc_labels.resize(c.docs.size());
  c.doc_freqs.assign(num_words, 0);
  c.word_counts.assign(num_words, 0);
  return c;
}

// Options of a short base run over the documents.
inline KeyAtmFitOptions base_options(Docs docs, std::size_t num_words, Keywords keywords, std::uint64_t iters,
                                     std::uint64_t seed = 13) {
  KeyAtmFitOptions o;
  // Must be read before `keywords` is moved from below. An empty list still makes a topic, one
  // without keywords.
  o.num_topics = keywords.size();
  o.corpus = corpus_of(std::move(docs), num_words);
  o.keyword_ids = std::move(keywords);
  o.vocab_size = num_words;
  o.iters = iters;
  o.rng = seed_rng_from_u64<MultiplicativePcg128>(seed);
  return o;
}

// Everything the counts must satisfy: per-document totals, totals equal to row sums, switch-1
// tokens in topics that list their words, and the counts recomputed from the assignments.
inline void expect_consistent(const KeyAtmBuild& b, const Docs& docs, double tol = 1e-9) {
  const KeyAtmSampler& s = b.sampler;
  const std::size_t K = s.num_topics, V = s.num_types;
  // Copying keeps the shapes, token weights and priors; only the five count tables are cleared and
  // rebuilt.
  KeyAtmSampler fresh = s;
  std::fill(fresh.doc_topic_counts.data.begin(), fresh.doc_topic_counts.data.end(), 0.0);
  std::fill(fresh.word_topic_counts.data.begin(), fresh.word_topic_counts.data.end(), 0.0);
  std::fill(fresh.topic_totals.begin(), fresh.topic_totals.end(), 0.0);
  std::fill(fresh.keyword_word_counts.begin(), fresh.keyword_word_counts.end(), 0.0);
  std::fill(fresh.keyword_totals.begin(), fresh.keyword_totals.end(), 0.0);
  for (std::size_t d = 0; d < docs.size(); ++d) {
    const auto z = b.token_assignments.doc(d);
    ASSERT_EQ(z.size(), docs[d].size());
    for (std::size_t i = 0; i < z.size(); ++i) {
      const std::uint32_t w = docs[d][i], k = KeyAtmAssignments::topic_of(z[i]);
      const double c = s.token_weights[w];
      // Checked before k indexes any table. A failed ASSERT returns from this function only, so
      // the calling test carries on.
      ASSERT_LT(k, K);
      fresh.doc_topic_counts(d, k) += c;
      // The document count takes every token, whereas a switch-1 token goes to the keyword tables
      // and a switch-0 token to the ordinary ones, never both.
      if (KeyAtmAssignments::switch_of(z[i])) {
        bool listed = false;
        // The slots of w run over the topics that list it, and `cell` gives the position of that
        // topic and word in the flat `keyword_word_counts`.
        for (std::size_t j = b.word_keyword_slots.begin(w); j < b.word_keyword_slots.end(w); ++j)
          if (b.word_keyword_slots.topic[j] == k) listed = true, fresh.keyword_word_counts[b.word_keyword_slots.cell[j]] += c;
        ASSERT_TRUE(listed) << "a switch-1 token in a topic that does not list its word";
        fresh.keyword_totals[k] += c;
      } else {
        fresh.word_topic_counts(w, k) += c;
        fresh.topic_totals[k] += c;
      }
    }
  }
  auto near = [&](const std::vector<double>& a, const std::vector<double>& e) {
    ASSERT_EQ(a.size(), e.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      // The tolerance is absolute near 0 and relative for large counts: an expected 99 at the
      // default `tol` allows 1e-7. Sums built in different orders need this slack.
      EXPECT_NEAR(a[i], e[i], tol * (1.0 + std::fabs(e[i]))) << "entry " << i;
      // Adding and removing fractional weights can leave a cell slightly below 0, but no more than
      // rounding explains.
      EXPECT_GE(a[i], -tol) << "entry " << i;
    }
  };
  near(s.doc_topic_counts.data, fresh.doc_topic_counts.data);
  near(s.word_topic_counts.data, fresh.word_topic_counts.data);
  near(s.topic_totals, fresh.topic_totals);
  near(s.keyword_word_counts, fresh.keyword_word_counts);
  near(s.keyword_totals, fresh.keyword_totals);
  (void)V;
}

}  // namespace merova::keyatm_test
