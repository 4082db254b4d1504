// The working state of every KeyATM fit: the collapsed-Gibbs counts of the keyword-assisted
// topic model, the settings the token kernel needs, and the slots the fit loops fill with their
// traces and outputs.
//
// The first `num_keyword_topics` topics are keyword topics, each with a non-empty keyword list;
// the rest are regular topics. Every token carries a topic and a switch: switch 0 explains it
// by the topic's distribution over the whole vocabulary, switch 1 by the topic's distribution
// over its own keywords (only when the token's word is one of them). Counts are weighted: a
// token adds the weight of its word type, not 1.
//
//   KeyAtmBuild b = build_key_atm_state(docs, V, K, keyword_ids, alpha, beta, beta_keyword,
//                                       gamma1, gamma2, KeyAtmWeighting::InformationTheory, rng);
//   ... sweep_key_atm(sweeper, b.sampler, docs, b.token_assignments, b.word_keyword_slots, ...);
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "core/base/array.hpp"
#include "core/numeric/dirichlet.hpp"
#include "core/random/pcg.hpp"
#include "models/gibbs/schedule.hpp"
#include "models/keyatm/keyatm_options.hpp"

namespace merova {

// One model-fit point: sweeps completed, log-likelihood, perplexity.
struct KeyAtmFitPoint {
  std::uint64_t iteration = 0;
  double log_likelihood = 0.0;
  double perplexity = 0.0;
  bool operator==(const KeyAtmFitPoint&) const = default;
};

// One entry of the alpha or keyword-rate history: sweeps completed and K values.
struct KeyAtmHistoryPoint {
  std::uint64_t iteration = 0;
  std::vector<double> values;
  bool operator==(const KeyAtmHistoryPoint&) const = default;
};

// What the dynamic variant leaves: hidden Markov regimes over T time segments.
struct KeyAtmTimeState {
  std::vector<std::uint64_t> doc_segments;  // D: the time segment of each document (run order)
  Matrix state_alpha;                       // S x K: the alpha vector of each hidden state
  std::vector<std::uint64_t> time_state;    // T: the hidden state of each segment
  Matrix transition_matrix;                 // S x S: p_s at (s, s), 1 - p_s at (s, s + 1)
  std::uint64_t num_states = 0;             // S
  std::uint64_t num_segments = 0;           // T
  bool operator==(const KeyAtmTimeState&) const = default;
};

struct KeyAtmSampler {
  std::vector<std::vector<std::uint64_t>> keyword_ids;  // K lists in the order given; non-empty ones first
  std::vector<std::uint64_t> keyword_list_sizes;        // K: 0 for a regular topic
  std::uint64_t num_keyword_topics = 0;                 // topics 0 .. this - 1 are keyword topics

  Matrix doc_topic_counts;   // D x K: weight of document d's tokens in topic k, either switch
  // V x K: entry (w, k) is the weight of word w's switch-0 tokens in topic k. Held word-major,
  // the layout the token kernel reads (one contiguous row per token); topic_word_count(k, w)
  // reads it topic-major.
  Matrix word_topic_counts;
  std::vector<double> topic_totals;  // K: weight of each topic's switch-0 tokens
  // The keyword rows back to back: row k (its keyword_list_sizes[k] entries, the weight of the
  // switch-1 tokens of its j-th keyword) starts at keyword_offsets[k]; keyword_offsets has
  // K + 1 entries.
  std::vector<double> keyword_word_counts;
  std::vector<std::size_t> keyword_offsets;
  std::vector<double> keyword_totals;  // K: weight of each topic's switch-1 tokens
  std::vector<double> token_weights;   // V: weight of each word type

  std::vector<KeyAtmFitPoint> log_likelihood_history;  // the fit loops append
  std::vector<KeyAtmHistoryPoint> alpha_history;       // base loop with an estimated alpha
  std::vector<KeyAtmHistoryPoint> pi_history;          // keyword switch rates per trace point
  std::vector<ThetaDraw> theta_draws;                  // retained draws, oldest first

  // The covariate loop's outputs: design rows (D x P), coefficients (K x P, raw covariate scale
  // at the end), offset (D x K) and the coefficients' standard errors (K x P).
  std::optional<Matrix> covariates, feature_effects, prior_offset, feature_effect_se;
  std::optional<KeyAtmTimeState> time_model;        // the dynamic loop's outputs
  std::optional<std::vector<double>> alpha_vector;  // the base loop's final alpha (K values)

  std::uint64_t num_types = 0;   // V
  std::uint64_t num_topics = 0;  // K
  double alpha = 1.0;            // the symmetric document-topic prior given to the build
  double beta = 0.01;
  double beta_keyword = 0.01;
  double gamma1 = 1.0;
  double gamma2 = 1.0;
  bool converged = false;  // set by a fit loop that stopped on its convergence test

  double topic_word_count(std::size_t k, std::size_t w) const { return word_topic_counts(w, k); }
  std::span<const double> keyword_row(std::size_t k) const {
    return {keyword_word_counts.data() + keyword_offsets[k], keyword_list_sizes[k]};
  }
  std::span<double> keyword_row(std::size_t k) {
    return {keyword_word_counts.data() + keyword_offsets[k], keyword_list_sizes[k]};
  }
  bool operator==(const KeyAtmSampler&) const = default;
};

// The (topic, switch) pair of every token, as the bucket 2 x topic + switch; the tokens of
// document d are buckets[doc_offsets[d] .. doc_offsets[d + 1]).
struct KeyAtmAssignments {
  std::vector<std::size_t> doc_offsets;  // D + 1
  std::vector<std::uint32_t> buckets;
  static std::uint32_t topic_of(std::uint32_t bucket) { return bucket >> 1; }
  static bool switch_of(std::uint32_t bucket) { return (bucket & 1u) != 0; }
  std::span<const std::uint32_t> doc(std::size_t d) const {
    return {buckets.data() + doc_offsets[d], doc_offsets[d + 1] - doc_offsets[d]};
  }
  bool operator==(const KeyAtmAssignments&) const = default;
};

// Per word, one (topic, position) pair for every topic whose keyword list holds it (position
// = its index in that list), ordered by topic: the slots of word w are [word_offsets[w],
// word_offsets[w + 1]). `cell` is the slot's index into keyword_word_counts.
struct KeyAtmKeywordSlots {
  std::vector<std::size_t> word_offsets;  // V + 1
  std::vector<std::uint32_t> topic;
  std::vector<std::uint64_t> position;
  std::vector<std::size_t> cell;
  std::size_t begin(std::size_t w) const { return word_offsets[w]; }
  std::size_t end(std::size_t w) const { return word_offsets[w + 1]; }
  bool operator==(const KeyAtmKeywordSlots&) const = default;
};

struct KeyAtmBuild {
  KeyAtmSampler sampler;
  KeyAtmAssignments token_assignments;
  KeyAtmKeywordSlots word_keyword_slots;
};

// Checks the core inputs (InternalError with the fixed messages: the constructor and fit entry
// check the user's arguments first), computes the token weights, gives every token a random
// (topic, switch) pair with exactly one uniform draw of `rng` per token, documents and tokens
// in order, and counts it in. A word listed by m keyword topics starts with switch 1 in one of
// them (uniform_index_scaled(rng, m)), any other word with switch 0 in topic
// uniform_index_scaled(rng, K).
// Sizes beyond memory are a ValueError naming "num_topics". `alpha` is stored unchecked.
KeyAtmBuild build_key_atm_state(std::span<const DocIds> docs, std::uint64_t num_types, std::uint64_t num_topics,
                                const std::vector<std::vector<std::uint64_t>>& keyword_ids, double alpha,
                                double beta, double beta_keyword, double gamma1, double gamma2,
                                KeyAtmWeighting weighting, MultiplicativePcg128& rng);

// A prior is usable when it is a positive normal or subnormal number: not 0, negative,
// infinite or NaN.
inline bool key_atm_positive_finite(double x) { return x > 0.0 && x <= std::numeric_limits<double>::max(); }

}  // namespace merova
