// LightLDA: Metropolis-Hastings over dense word-topic counts updated token by token; each token
// gets a cycle of `mh_steps` steps alternating a word proposal (an alias table over the word's
// (n_wk + beta) / (n_k + beta_sum), built the first time the word is met in a sweep and reused
// as built for the rest of it, with each later token's own share at its topic taken out) and a
// document proposal (another token's topic or alpha). The cached table still holds the topics
// the word's other tokens had when it was built, so a sweep's stationary law is close to the
// posterior but not exactly it (a token's cycle with a fresh table is exact).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/base/array.hpp"
#include "core/corpus/corpus.hpp"
#include "core/random/pcg.hpp"
#include "models/gibbs/alias.hpp"
#include "models/gibbs/topic_model.hpp"

namespace merova {

struct LightLdaSampler {
  std::vector<double> alpha;               // K
  std::vector<std::int32_t> word_counts;   // V x K, row-major
  std::vector<std::int64_t> topic_totals;  // K
  std::vector<std::size_t> doc_offsets;    // D + 1
  std::vector<std::uint32_t> assignments;  // flat, corpus order
  std::vector<std::uint32_t> words;        // word id of every token, corpus order
  AliasTable alpha_alias;
  std::uint64_t num_topics = 0;
  std::uint64_t num_words = 0;
  double alpha_sum = 0.0;
  double beta = 0.0;
  double beta_sum = 0.0;
  std::uint64_t mh_steps = 2;

  // Per-sweep word-proposal cache: the weights and table of word w sit at [w K, (w + 1) K) and
  // are valid in the sweep whose number equals cache_epoch[w]. Kept between sweeps so the
  // storage is allocated once; a new sweep number invalidates every slot.
  std::vector<double> cache_weights, cache_prob;
  std::vector<std::uint32_t> cache_alias;
  std::vector<std::int32_t> cache_counts;  // the word's counts the table was built from
  std::vector<std::uint64_t> cache_epoch;
  std::uint64_t sweep_number = 0;

  std::size_t num_docs() const { return doc_offsets.empty() ? 0 : doc_offsets.size() - 1; }
};

LightLdaSampler init_light_sampler(const Corpus& corpus, std::uint64_t num_topics, double alpha_sum, double beta,
                                   std::uint64_t mh_steps, MultiplicativePcg128& rng);
void light_sweep(LightLdaSampler& s, MultiplicativePcg128& rng);

// The steps of a sweep (a test can take them one token at a time, each with a fresh table).
// The start of a sweep: the cache allocated once, every word's table made stale.
void light_begin_sweep(LightLdaSampler& s);
// The cycle of token i of the document of tokens [begin, end), whose topic histogram `nd` the
// step keeps up to date: the token taken out of the counts, its word's table built unless
// built in this sweep, mh_steps steps, the token put back at its final topic.
void light_token_step(LightLdaSampler& s, std::size_t begin, std::size_t end, std::size_t i, std::int64_t* nd,
                      AliasScratch& scratch, MultiplicativePcg128& rng);
void light_doc_topic(const LightLdaSampler& s, Matrix& acc);
void light_accumulate_topic_word(const LightLdaSampler& s, Matrix& acc);
TopicModel light_to_topic_model(const LightLdaSampler& s);
void light_set_priors(LightLdaSampler& s, const TopicModel& m);

}  // namespace merova
