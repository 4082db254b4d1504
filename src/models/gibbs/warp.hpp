// WarpLDA: a Metropolis-Hastings sampler that never updates a count inside a phase. Each sweep
// is a document phase then a word phase; every token carries one pending proposal from one
// phase to the next, and each acceptance test reads only the counts of its own phase (recounted
// per document, per word) and the topic totals recounted between phases. Each test is exact
// for the counts it reads; the delayed counts make a sweep an approximation of the
// token-by-token sampler (short documents show it most: their tokens do not see each other's
// moves within a phase).
//
// Optional extensions for the later models: `doc_alpha` (one prior row per document, DMR) and
// `seed_prior` (seed-word pseudo-counts, SeededLDA).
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

struct WarpSampler {
  std::vector<double> alpha;                // K
  std::vector<std::int64_t> topic_totals;   // K
  std::vector<std::size_t> doc_offsets;     // D + 1: document d holds tokens [offsets[d], offsets[d+1])
  std::vector<std::uint32_t> assignments;   // topic of every token, corpus order
  std::vector<std::uint32_t> proposals;     // pending proposal of every token
  std::vector<std::size_t> word_offsets;    // V + 1
  std::vector<std::size_t> word_tokens;     // token indices grouped by word, corpus order within a word
  AliasTable alpha_alias;
  std::optional<Matrix> doc_alpha;          // D x K
  std::optional<SeedPrior> seed_prior;
  std::uint64_t num_topics = 0;
  std::uint64_t num_words = 0;
  double alpha_sum = 0.0;
  double beta = 0.0;
  double beta_sum = 0.0;

  std::size_t num_docs() const { return doc_offsets.empty() ? 0 : doc_offsets.size() - 1; }
};

// Uniform initial topics (drawn token by token in corpus order), proposals equal to them.
WarpSampler init_warp_sampler(const Corpus& corpus, std::uint64_t num_topics, std::span<const double> alpha,
                              double beta, MultiplicativePcg128& rng);
// Same from the documents alone (V given).
WarpSampler init_warp_sampler(std::span<const DocIds> docs, std::uint64_t num_words, std::uint64_t num_topics,
                              std::span<const double> alpha, double beta, MultiplicativePcg128& rng);

// One sweep: document phase, recount, word phase, recount.
void warp_sweep(WarpSampler& s, MultiplicativePcg128& rng);

// The steps of a sweep, one token each, with the counts the sweep holds at that point (a test
// can take them one token at a time with counts fresh).
// topic_totals = the topic histogram of the assignments.
void warp_recount(WarpSampler& s);
// The document prior of a document: its alpha row, their sum, and the alias table over them.
struct WarpDocPrior {
  const double* alpha;
  double alpha_sum;
  const double* prob;
  const std::uint32_t* alias;
};
// Document phase, token i of the document of tokens [begin, end), whose topic histogram was
// `hist` at the start of the document: the pending proposal tested, then the next one drawn
// from the document's current topics and its prior.
void warp_doc_step(WarpSampler& s, std::size_t begin, std::size_t end, std::size_t i, const std::int64_t* hist,
                   const WarpDocPrior& prior, MultiplicativePcg128& rng);
// Word phase, occurrence j (an index into word_tokens) of word w, whose topic histogram was
// `hist` at the start of the word (`extra`: the sum of its seed pseudo-counts, 0 without a seed
// prior): the pending proposal tested, then the next one drawn from the word's current topics
// and its prior.
void warp_word_step(WarpSampler& s, std::size_t w, std::size_t j, const std::int64_t* hist, double extra,
                    MultiplicativePcg128& rng);

// acc (D x K) += (n_dk + alpha_k) / (L_d + alpha_sum), with the shared alpha.
void warp_doc_topic(const WarpSampler& s, Matrix& acc);
// acc (V x K) += (n_wk + beta_wk) / (n_k + beta_bar_k).
void warp_accumulate_topic_word(const WarpSampler& s, Matrix& acc);
// The current assignments as a packed TopicModel (rows without empty slots); ValueError when a
// count exceeds the packed-entry limit.
TopicModel warp_to_topic_model(const WarpSampler& s);

// Copies a model's re-estimated priors back (alpha, alpha_sum in index order, beta, V beta) and
// rebuilds the alias table of alpha.
void warp_set_priors(WarpSampler& s, const TopicModel& m);

}  // namespace merova
