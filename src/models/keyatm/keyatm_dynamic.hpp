// KeyATM's dynamic form: the documents, in time order, fall into T consecutive segments, and a
// left-to-right hidden Markov chain of S states runs over the segments (a state persists or
// moves to the next one; the chain starts in state 0 and ends in state S - 1). Each state has
// its own alpha vector. Per iteration:
//   1. every document's prior row is the alpha of its segment's state; one sweep;
//   2. a theta draw;
//   3. each state's alpha is slice-sampled over its documents (states in order on the fit's
//      generator when num_threads < 2, else in parallel, state s on a generator seeded from
//      (s x 0x9E3779B97F4A7C15) XOR one draw of the fit's generator);
//   4. the segments' log-likelihoods under every state (Dirichlet-multinomial of their token
//      counts by topic, alpha in token units), forward filtering, and the state path drawn
//      backward from the last segment;
//   5. the stay probabilities redrawn from Beta(n_s, 2) (two gamma draws per state);
//   6. at trace iterations the model-fit point, the keyword-rate history and the early stop.
//
// The backward draw only ever picks an admissible predecessor (the successor's state or the
// one before it, and never a state above the segment's index), so every state keeps a
// non-empty run of segments: ordinary draws walk the positive weights only, and a degenerate
// draw (total weight 0 or not finite) recomputes the admissible weights in log space from the
// log-filtered probabilities, uniform among them when all are -inf.
//
// Per-document results (doc_topic_counts, theta draws, key_atm_doc_topic rows) come in the
// time order of `time_docs`; the caller places row i at its corpus position (saved_theta_draws
// takes that placement). Per-segment results are in segment order.
//
//   KeyAtmFit fit = fit_key_atm_dynamic(std::move(options), {time_docs, doc_segments, S}, progress);
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "core/random/pcg.hpp"
#include "models/gibbs/blocks.hpp"
#include "models/keyatm/alpha_slice.hpp"
#include "models/keyatm/keyatm_fit.hpp"

namespace merova {

// The dynamic run's own inputs: the documents in time order, each one's segment (never
// decreasing), and the number of hidden states.
struct KeyAtmTimeInputs {
  std::vector<DocIds> time_docs;
  std::vector<std::uint64_t> doc_segments;
  std::uint64_t num_states = 1;
};

// sum over the documents of (lnG(A) - lnG(n_d + A)) + sum_k (lnG(alpha_k + n_dk) - lnG(alpha_k)),
// A = sum of alpha: the Dirichlet-multinomial log-likelihood of the documents' topic counts.
double segment_log_likelihood(std::span<const double> alpha, IndexRange docs, const Matrix& counts,
                              std::span<const double> doc_lengths);

// Forward filtering over T segments: row 0 is the point mass on state 0; row t from the
// previous row through the transitions and segment t's log-likelihoods (row t of `segment_ll`,
// T x S; row 0 unused). `log_forward` holds the logs of the filtered probabilities (-inf where
// a state is unreachable).
struct KeyAtmForward {
  Matrix forward;      // T x S
  Matrix log_forward;  // T x S
};
KeyAtmForward key_atm_forward_filter(const Matrix& segment_ll, const Matrix& transition);

// The state path drawn backward: the last segment in state S - 1, then every earlier segment
// from its filtered probabilities times the transition into its successor's state. Writes the
// path (T entries) and the segments per state (S entries).
void key_atm_backward_path(const KeyAtmForward& f, const Matrix& transition, MultiplicativePcg128& rng,
                           std::vector<std::uint64_t>& time_state, std::vector<std::uint64_t>& state_segments);

// The hidden regimes: every state's alpha, the state of every segment, the segments per state
// and the transitions (p_s at (s, s), 1 - p_s at (s, s + 1), the last row 1 on the diagonal).
struct KeyAtmRegimes {
  Matrix state_alpha;                         // S x K
  std::vector<std::uint64_t> time_state;      // T
  std::vector<std::uint64_t> state_segments;  // S
  Matrix transition;                          // S x S
};

// Sets state s's stay probability from two gamma draws: p_s = g_stay / (g_stay + g_move), 0.5
// when that sum is not positive.
void key_atm_set_stay(Matrix& transition, std::size_t state, double g_stay, double g_move);

// The moves of the regimes given the topics (steps 3 to 5 above): each state's alpha
// slice-sampled over the documents of its segments (`segments`: each segment's document
// range, in order; `token_scale` as the sampler's, key_atm_token_scale), the segments'
// log-likelihoods under every state (segment_log_likelihood of the documents' token counts by
// topic with the state's alpha times token_scale, the units the slice steps price alpha in; 0
// when token_scale is 0), forward filtering, the path drawn backward, and the stay
// probabilities from Beta(n_s, 2).
void key_atm_regime_step(KeyAtmRegimes& r, const KeyAtmSampler& s, const KeyAtmAssignments& assignments,
                         std::span<const IndexRange> segments, double token_scale, const KeyAtmSliceSettings& slice,
                         std::uint64_t num_threads, MultiplicativePcg128& rng);

// The dynamic core. Reads of the options: vocab_size, num_topics, keyword_ids, beta,
// beta_keyword, gamma1, gamma2, weighting, iters, progress_interval, num_threads,
// theta_draw_limit, theta_draw_interval, convergence_tol and rng; the corpus is handed back
// untouched. The sampler's time_model holds the final regimes; its alpha is 1.
KeyAtmFit fit_key_atm_dynamic(KeyAtmFitOptions options, KeyAtmTimeInputs time, Progress& progress);

}  // namespace merova
