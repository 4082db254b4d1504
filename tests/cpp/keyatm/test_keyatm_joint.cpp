// Joint-distribution checks of KeyATM's samplers (support/joint_check.hpp). The model: document
// d's topic proportions are a Dirichlet over the K topics; a token of a keyword topic k takes
// switch 1 with probability pi_k ~ Beta(gamma1, gamma2), and then its word comes from topic k's
// distribution over its own keywords (a Dirichlet(beta_keyword) over them), otherwise from the
// topic's distribution over the vocabulary (a Dirichlet(beta)); a regular topic's tokens always
// take switch 0. Every Dirichlet and pi are integrated out. A chain that alternates a sampler's
// moves given the words with a redraw of the words given the topics and switches keeps the
// joint distribution exactly when the moves leave the posterior invariant. Every check also
// runs with one weight off and must reject it.
//
// What is exact, and so what is checked:
// - the token sweep: the serial sweep (sweep_key_atm on one thread) is collapsed Gibbs over
//   each token's (topic, switch) pair, with a shared alpha or with one prior row per document.
//   The covariate form sweeps with the rows exp(lambda . z_d) of its coefficients, which are a
//   point estimate (refitted by L-BFGS between sweeps), not a draw: they are held fixed here,
//   and the covariate form's only move is the sweep with those rows. The threaded sweep is an
//   approximation of the serial one (each block sees the other blocks' counts as they stood at
//   the sweep's start), so it is not checked here.
// - the alpha slice sampler: with alpha learned, each alpha_k has a Gamma prior (shape 1 for
//   keyword topics, 2 for regular ones, scale 1, truncated to [1e-9, 100)) and a sweep is
//   followed by a slice step over every document (stride 1; a stride above 1 sums over a
//   subsample of the documents, an approximation by design).
// - the dynamic form: the documents fall into time segments, a left-to-right chain of hidden
//   states runs over the segments (from state 0 to state S - 1, each state's stay probability
//   p_s ~ Beta(1, 1)), and each state has its own alpha with the Gamma priors above. Its moves
//   are the sweep with each document's state's alpha, then key_atm_regime_step: the slice
//   steps of every state over its documents, the path drawn by forward filtering and backward
//   sampling, and the stay probabilities from Beta(n_s, 2), n_s the segments of state s. The
//   backward draw conditions on the last segment being in state S - 1, so the joint they keep
//   weighs a path that ends there by the product over the states but the last of
//   p_s^(n_s - 1) (1 - p_s): with the p_s integrated out a path weighs the product of
//   1 / (n_s (n_s + 1)), and p_s | path ~ Beta(n_s, 2).
//   With several threads the states' slice steps run in parallel, each on a generator of its
//   own: the same moves, checked too.
// - token weights (the default fit weighs every token by the information of its word,
//   -log2 of its frequency): a token of weight c adds c to every count it is in, and its draw
//   takes the weights above over those weighted counts. When every token weighs the same c,
//   the weighted counts are c times the token counts, and every weight of the draw is c times
//   (or the same ratio as) the weight of an unweighted draw with every prior divided by c
//   (alpha, beta, beta_keyword, gamma1, gamma2): the weighted sweep is exact collapsed Gibbs for
//   the model with the priors in token units, prior / c. The slice sampler prices alpha in the
//   same units (alpha x token_scale, token_scale = tokens / weight = 1 / c), and so does the
//   dynamic form's path: both exact then too. Those are the weighted cases below, at the weight
//   the default weighting gives every word of a vocabulary of 24 equally frequent words.
//   When the weights differ, the draws' conditionals belong to no joint distribution at all:
//   in a document of two tokens of weights c1 and c2 (a the prior of either of two topics,
//   everything else alike), token 1 moves from topic 2 to topic 1 with odds (c2 + a) / a when
//   token 2 is in topic 1, and token 2 with odds (c1 + a) / a when token 1 is; around the cycle
//   (1, 1) -> (2, 1) -> (2, 2) -> (1, 2) -> (1, 1) the odds multiply to ((c1 + a) / (c2 + a))^2,
//   which a joint distribution would make 1: it holds only for c1 = c2. The sweep then still
//   has a stationary law (each scan order its own), an approximation by design of the model
//   in token units (priors and weighted counts times the token_scale);
//   KeyAtmJoint.WeightedSweepStationaryLaw computes that law exactly on fixtures small enough
//   to list every state, checks it against the model's posterior where the weights are equal,
//   and measures its distance from it where they are not.
// The CVB0 path is deterministic after its start: not a sampler.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/error.hpp"
#include "core/base/progress.hpp"
#include "core/random/samplers.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "keyatm/keyatm_fixtures.hpp"
#include "models/dmr/covariate_prior.hpp"
#include "models/keyatm/alpha_slice.hpp"
#include "models/keyatm/keyatm_dynamic.hpp"
#include "models/keyatm/keyatm_fit.hpp"
#include "models/keyatm/keyatm_measures.hpp"
#include "models/keyatm/keyatm_state.hpp"
#include "models/keyatm/keyatm_sweep.hpp"
#include "support/joint_check.hpp"
#include "support/topic_joint.hpp"

namespace keyatm_joint_test {

using namespace merova;
using namespace merova::test_support;

namespace {

enum class AlphaForm {
  Fixed,     // `alpha`, the same for every document
  Rows,      // `rows`, one per document
  Learned,   // from the Gamma priors, moved by the slice sampler
  Dynamic,   // per hidden state of the document's segment, from the Gamma priors
};

struct Prior {
  std::vector<std::size_t> lengths;
  std::size_t V;
  std::vector<std::vector<std::uint64_t>> keywords;  // K lists, the non-empty ones first
  double beta, beta_keyword, gamma1, gamma2;
  AlphaForm form;
  std::vector<double> alpha;          // Fixed: K values
  Matrix rows;                        // Rows: D x K
  std::vector<std::uint64_t> segment; // Dynamic: per document, 0 .. T-1 without gaps
  std::size_t states = 1;             // Dynamic: S
  // The weight of every token. The model's priors (beta, beta_keyword, gamma1, gamma2, a fixed
  // alpha or rows) are in token units: the sampler's are `weight` times them. A learned alpha
  // is drawn in the sampler's units (its Gamma priors are the slice sampler's), and the model's
  // document-topic prior is it over `weight`.
  double weight = 1.0;

  std::size_t K() const { return keywords.size(); }
  std::size_t Kw() const {
    std::size_t n = 0;
    while (n < K() && !keywords[n].empty()) ++n;
    return n;
  }
  std::size_t T() const { return segment.empty() ? 0 : segment.back() + 1; }
  std::vector<IndexRange> segment_ranges() const {
    std::vector<IndexRange> r(T(), IndexRange{0, 0});
    for (std::size_t d = 0; d < segment.size(); ++d) {
      if (r[segment[d]].end == 0) r[segment[d]].begin = d;
      r[segment[d]].end = d + 1;
    }
    return r;
  }
};

// The latent state: every token's bucket (2 topic + switch), the learned alpha, the regimes.
struct Draw {
  std::vector<DocIds> docs, buckets;
  std::vector<double> alpha;
  KeyAtmRegimes regimes;
};

// Document d's prior row in the sampler's units (the weighted counts').
std::vector<double> sampler_row(const Prior& p, const Draw& x, std::size_t d) {
  std::vector<double> row;
  switch (p.form) {
    case AlphaForm::Fixed: row = p.alpha; break;
    case AlphaForm::Rows: row.assign(p.rows.row(d).begin(), p.rows.row(d).end()); break;
    case AlphaForm::Learned: return x.alpha;
    case AlphaForm::Dynamic: {
      const auto r = x.regimes.state_alpha.row(x.regimes.time_state[p.segment[d]]);
      return {r.begin(), r.end()};
    }
  }
  for (double& a : row) a *= p.weight;
  return row;
}

// ... and in the model's (token) units.
std::vector<double> model_row(const Prior& p, const Draw& x, std::size_t d) {
  std::vector<double> row = sampler_row(p, x, d);
  for (double& a : row) a /= p.weight;
  return row;
}

// alpha_k from its Gamma prior, within the slice sampler's interval.
double draw_alpha(const Prior& p, std::size_t k, JointRng& rng) {
  for (;;) {
    const double a = sample_gamma(k < p.Kw() ? 1.0 : 2.0, rng);
    if (a >= 1e-9 && a < 100.0) return a;
  }
}

// The path of the dynamic form: segments per state from the weights of every composition of T
// into S positive parts, then the states in order.
void draw_regimes(const Prior& p, KeyAtmRegimes& r, JointRng& rng) {
  const std::size_t S = p.states, T = p.T(), K = p.K();
  std::vector<std::vector<std::uint64_t>> parts;
  std::vector<double> weights;
  std::vector<std::uint64_t> n(S, 1);
  auto visit = [&](auto& self, std::size_t s, std::size_t left) -> void {
    if (s + 1 == S) {
      n[s] = left;
      double w = 1.0;
      for (std::size_t t = 0; t + 1 < S; ++t) w /= static_cast<double>(n[t] * (n[t] + 1));
      parts.push_back(n);
      weights.push_back(w);
      return;
    }
    for (std::size_t c = 1; c + (S - 1 - s) <= left; ++c) {
      n[s] = c;
      self(self, s + 1, left - c);
    }
  };
  visit(visit, 0, T);
  double total = 0.0;
  for (double w : weights) total += w;
  r.state_segments = parts[pick_by_subtraction(weights, uniform01(rng) * total)];
  r.time_state.clear();
  for (std::size_t s = 0; s < S; ++s) r.time_state.insert(r.time_state.end(), r.state_segments[s], s);
  r.transition = Matrix(S, S);
  for (std::size_t s = 0; s + 1 < S; ++s) {
    const double g_stay = sample_gamma(static_cast<double>(r.state_segments[s]), rng);
    key_atm_set_stay(r.transition, s, g_stay, sample_gamma(2.0, rng));
  }
  r.transition(S - 1, S - 1) = 1.0;
  r.state_alpha = Matrix(S, K);
  for (std::size_t s = 0; s < S; ++s)
    for (std::size_t k = 0; k < K; ++k) r.state_alpha(s, k) = draw_alpha(p, k, rng);
}

// Per topic an urn over the vocabulary (switch 0) and one over its keywords (switch 1).
struct WordUrns {
  PolyaUrns full, keyword;
};

WordUrns word_urns(const Prior& p) {
  std::vector<std::vector<double>> keyword_priors;
  for (const auto& list : p.keywords) keyword_priors.emplace_back(list.size(), p.beta_keyword);
  return {PolyaUrns(p.K(), std::vector<double>(p.V, p.beta)), PolyaUrns(std::move(keyword_priors))};
}

// The words given the buckets, from the urns put back at their priors.
void redraw_words(const Prior& p, WordUrns& urns, Draw& x, JointRng& rng) {
  PolyaUrns &full = urns.full, &keyword = urns.keyword;
  full.reset();
  keyword.reset();
  x.docs.resize(x.buckets.size());
  for (std::size_t d = 0; d < x.buckets.size(); ++d) {
    x.docs[d].resize(x.buckets[d].size());
    for (std::size_t i = 0; i < x.buckets[d].size(); ++i) {
      const std::uint32_t b = x.buckets[d][i], k = KeyAtmAssignments::topic_of(b);
      x.docs[d][i] = static_cast<std::uint32_t>(KeyAtmAssignments::switch_of(b) ? p.keywords[k][keyword.draw(k, rng)]
                                                                              : full.draw(k, rng));
    }
  }
}

// The priors, then per document its topics from its prior row's urn, per keyword topic the
// switches from a Beta(gamma2 for switch 0, gamma1 for switch 1) urn, then the words.
void forward_draw(const Prior& p, WordUrns& words, Draw& x, JointRng& rng) {
  if (p.form == AlphaForm::Learned) {
    x.alpha.resize(p.K());
    for (std::size_t k = 0; k < p.K(); ++k) x.alpha[k] = draw_alpha(p, k, rng);
  }
  if (p.form == AlphaForm::Dynamic) draw_regimes(p, x.regimes, rng);
  std::vector<std::vector<double>> rows;
  for (std::size_t d = 0; d < p.lengths.size(); ++d) rows.push_back(model_row(p, x, d));
  PolyaUrns topics(std::move(rows));
  PolyaUrns switches(p.K(), {p.gamma2, p.gamma1});
  draw_from_doc_urns(p.lengths, topics, rng, x.buckets);
  for (DocIds& row : x.buckets)
    for (std::uint32_t& b : row) b = 2 * b + (b < p.Kw() ? static_cast<std::uint32_t>(switches.draw(b, rng)) : 0u);
  redraw_words(p, words, x, rng);
}

std::vector<DocIds> topics_of(const std::vector<DocIds>& buckets) {
  std::vector<DocIds> z = buckets;
  for (DocIds& row : z)
    for (std::uint32_t& b : row) b = KeyAtmAssignments::topic_of(b);
  return z;
}

// Pairs of tokens of one topic, either switch: how unevenly the topics share the tokens (their
// totals are the denominators of the word factors).
double pairs_of_one_topic(const std::vector<DocIds>& buckets, std::size_t num_topics) {
  std::vector<double> n(num_topics, 0.0);
  double pairs = 0.0;
  for (const DocIds& row : buckets)
    for (std::uint32_t b : row) pairs += n[KeyAtmAssignments::topic_of(b)]++;
  return pairs;
}

// Topic 0's tokens; the switch-1 tokens; pairs of tokens of one topic; pairs of tokens of one
// document in one topic (alpha); pairs of one word in one topic; the tokens of word 1 (a
// keyword of topics 0 and 1) with switch 1 in topic 1. With alpha learned also alpha_0 (a
// keyword topic's), alpha_{K-1} (a regular topic's) and their sum; in the dynamic form the
// segments of state 0, state 0's alpha_0, the last state's alpha sum and p_0.
JointModel<Draw> keyatm_model(const Prior& p) {
  JointModel<Draw> m;
  m.forward = [p, words = word_urns(p)](Draw& x, JointRng& rng) mutable { forward_draw(p, words, x, rng); };
  m.regenerate = [p, words = word_urns(p)](Draw& x, JointRng& rng) mutable { redraw_words(p, words, x, rng); };
  const std::size_t K = p.K(), V = p.V;
  m.statistics = {
      {"tokens in topic 0", Stat::Discrete, [](const Draw& x) { return tokens_in_topic(topics_of(x.buckets), 0); }},
      {"switch-1 tokens", Stat::Discrete,
       [](const Draw& x) {
         double n = 0.0;
         for (const DocIds& row : x.buckets)
           for (std::uint32_t b : row) n += KeyAtmAssignments::switch_of(b);
         return n;
       }},
      {"pairs of one topic", Stat::Discrete, [K](const Draw& x) { return pairs_of_one_topic(x.buckets, K); }},
      {"pairs of one document and topic", Stat::Discrete,
       [K](const Draw& x) { return pairs_of_doc_and_topic(topics_of(x.buckets), K); }},
      {"pairs of one word and topic", Stat::Discrete,
       [K, V](const Draw& x) { return pairs_of_word_and_topic(x.docs, topics_of(x.buckets), K, V); }},
      {"tokens of word 1 with switch 1 in topic 1", Stat::Discrete,
       [](const Draw& x) { return tokens_of_word_in_topic(x.docs, x.buckets, 1, 3); }},
  };
  if (p.form == AlphaForm::Learned) {
    m.statistics.push_back({"alpha_0", Stat::Continuous, [](const Draw& x) { return x.alpha.front(); }});
    m.statistics.push_back({"alpha of the regular topic", Stat::Continuous, [](const Draw& x) { return x.alpha.back(); }});
    m.statistics.push_back({"alpha sum", Stat::Continuous, [](const Draw& x) {
                              double s = 0.0;
                              for (double a : x.alpha) s += a;
                              return s;
                            }});
  }
  if (p.form == AlphaForm::Dynamic) {
    m.statistics.push_back({"segments of state 0", Stat::Discrete,
                            [](const Draw& x) { return static_cast<double>(x.regimes.state_segments[0]); }});
    m.statistics.push_back(
        {"alpha_0 of state 0", Stat::Continuous, [](const Draw& x) { return x.regimes.state_alpha(0, 0); }});
    m.statistics.push_back({"alpha sum of the last state", Stat::Continuous, [](const Draw& x) {
                              double s = 0.0;
                              for (double a : x.regimes.state_alpha.row(x.regimes.state_alpha.rows - 1)) s += a;
                              return s;
                            }});
    m.statistics.push_back({"p_0", Stat::Continuous, [](const Draw& x) { return x.regimes.transition(0, 0); }});
  }
  return m;
}

// The information weight the default weighting gives a word of a vocabulary of V words, each
// as frequent as the others: -log2(1 / V), from the state build itself.
double information_weight(std::size_t V) {
  DocIds all(V);
  for (std::size_t w = 0; w < V; ++w) all[w] = static_cast<std::uint32_t>(w);
  JointRng unused = seed_rng_from_u64<JointRng>(0);
  const KeyAtmBuild b = build_key_atm_state(std::vector<DocIds>{all}, V, 1, {{}}, 1.0, 1.0, 1.0, 1.0, 1.0,
                                            KeyAtmWeighting::InformationTheory, unused);
  for (double c : b.sampler.token_weights) ensure(c == b.sampler.token_weights[0], "equally frequent words weigh alike");
  return b.sampler.token_weights[0];
}

// Sets the counts of the build `b` (its token weights as they are) and its assignments to the
// buckets of `buckets`, one row per document of `docs`.
void count_buckets(KeyAtmBuild& b, const std::vector<DocIds>& docs, const std::vector<DocIds>& buckets) {
  KeyAtmSampler& s = b.sampler;
  const KeyAtmKeywordSlots& slots = b.word_keyword_slots;
  std::fill(s.doc_topic_counts.data.begin(), s.doc_topic_counts.data.end(), 0.0);
  std::fill(s.word_topic_counts.data.begin(), s.word_topic_counts.data.end(), 0.0);
  std::fill(s.topic_totals.begin(), s.topic_totals.end(), 0.0);
  std::fill(s.keyword_word_counts.begin(), s.keyword_word_counts.end(), 0.0);
  std::fill(s.keyword_totals.begin(), s.keyword_totals.end(), 0.0);
  for (std::size_t d = 0, at = 0; d < docs.size(); ++d)
    for (std::size_t i = 0; i < docs[d].size(); ++i, ++at) {
      const std::uint32_t w = docs[d][i], bucket = buckets[d][i], k = KeyAtmAssignments::topic_of(bucket);
      const double c = s.token_weights[w];
      b.token_assignments.buckets[at] = bucket;
      s.doc_topic_counts(d, k) += c;
      if (KeyAtmAssignments::switch_of(bucket)) {
        std::size_t slot = slots.begin(w);
        while (slots.topic[slot] != k) ++slot;
        s.keyword_word_counts[slots.cell[slot]] += c;
        s.keyword_totals[k] += c;
      } else {
        s.word_topic_counts(w, k) += c;
        s.topic_totals[k] += c;
      }
    }
}

// The sampler's state of the draw: built for its words with the priors in the sampler's units,
// every word weighing p.weight, then every token's bucket and the counts set from the draw.
KeyAtmBuild keyatm_state(const Prior& p, const Draw& x) {
  JointRng unused = seed_rng_from_u64<JointRng>(0);
  const double c = p.weight;
  KeyAtmBuild b = build_key_atm_state(x.docs, p.V, p.K(), p.keywords, 1.0, c * p.beta, c * p.beta_keyword,
                                      c * p.gamma1, c * p.gamma2, KeyAtmWeighting::Unweighted, unused);
  std::fill(b.sampler.token_weights.begin(), b.sampler.token_weights.end(), c);
  count_buckets(b, x.docs, x.buckets);
  return b;
}

// What a kernel changes besides the model: the sampler's gamma1, the prior rows, the slice
// sampler's settings, the token scale the slice steps and the path price alpha in.
struct Skew {
  double gamma1 = 1.0;
  double rows_topic0 = 1.0;  // topic 0's entry of every prior row
  KeyAtmSliceSettings slice{};
  bool unit_token_scale = false;  // alpha priced against the weighted counts as if tokens
};

// One round of a fit's moves on the state of the draw: the serial sweep with the draw's prior
// rows, then (alpha learned) the slice step over every document or (dynamic) the regime step
// on `threads`.
JointKernel<Draw> keyatm_kernel(const Prior& p, Skew skew = {}, std::uint64_t threads = 1) {
  return [=](Draw& x, JointRng& rng) {
    KeyAtmBuild b = keyatm_state(p, x);
    b.sampler.gamma1 *= skew.gamma1;
    const std::size_t D = x.docs.size();
    Matrix rows(D, p.K());
    for (std::size_t d = 0; d < D; ++d) {
      const std::vector<double> row = sampler_row(p, x, d);
      std::copy(row.begin(), row.end(), rows.row(d).begin());
      rows(d, 0) *= skew.rows_topic0;
    }
    KeyAtmSweeper sweeper = make_key_atm_sweeper(b.sampler, D, 1);
    sweep_key_atm(sweeper, b.sampler, x.docs, b.token_assignments, b.word_keyword_slots, key_atm_matrix_rows(rows),
                  rng);
    const double scale = skew.unit_token_scale ? 1.0 : key_atm_token_scale(b.sampler, x.docs);
    if (p.form == AlphaForm::Learned) {
      const KeyAtmAlphaData data = key_atm_alpha_data(b.token_assignments, p.K(), {0, D}, 1, scale);
      slice_sample_alpha(x.alpha, b.sampler.num_keyword_topics, data, skew.slice, rng);
    }
    if (p.form == AlphaForm::Dynamic)
      key_atm_regime_step(x.regimes, b.sampler, b.token_assignments, p.segment_ranges(), scale, skew.slice, threads,
                          rng);
    for (std::size_t d = 0; d < D; ++d) {
      const auto row = b.token_assignments.doc(d);
      x.buckets[d].assign(row.begin(), row.end());
    }
  };
}

// Two keyword topics over five words (word 1 a keyword of both) and a regular topic; short
// documents and small priors, so that one token moves a factor of its weight by a third or more
// (topic totals of two to five, beta's mass V beta 0.5, gamma1 + gamma2 1.3).
const std::vector<std::vector<std::uint64_t>> kKeywords{{0, 1}, {1, 2}, {}};

Prior base_prior(AlphaForm form) {
  return {{4, 3, 3, 2}, 5, kKeywords, 0.1, 0.2, 0.5, 0.8, form, {0.5, 0.4, 0.8}, {}, {}, 1};
}

// The covariate form's rows: exp(lambda . z_d) (epsilon 0) for a standardised covariate.
Prior covariate_prior() {
  Prior p = base_prior(AlphaForm::Rows);
  const Matrix design = matrix_of(4, 2, {1, -1.3, 1, -0.4, 1, 0.4, 1, 1.3});
  const Matrix lambda = matrix_of(3, 2, {std::log(0.5), 0.7, std::log(0.4), -0.6, std::log(0.8), 0.2});
  p.rows = dmr_doc_alpha(lambda, design, DmrPrior{{}, 1.0, 0.0, nullptr});
  return p;
}

// Six documents in four segments, two hidden states.
Prior dynamic_prior() {
  Prior p = base_prior(AlphaForm::Dynamic);
  p.lengths = {3, 2, 3, 2, 3, 2};
  p.segment = {0, 0, 1, 2, 2, 3};
  p.states = 2;
  return p;
}

// The same with every token weighing what the default weighting gives a word of 24 equally
// frequent ones (log2 24, near 4.6 bits: no power of two, and heavy enough that pricing alpha
// against the weighted counts as if they were tokens moves its posterior far).
Prior weighted(Prior p) {
  p.weight = information_weight(24);
  return p;
}

const Prior kFixed = base_prior(AlphaForm::Fixed);
const Prior kRows = covariate_prior();
const Prior kLearned = base_prior(AlphaForm::Learned);
const Prior kDynamic = dynamic_prior();
const Prior kWeightedFixed = weighted(kFixed);
const Prior kWeightedRows = weighted(kRows);
const Prior kWeightedLearned = weighted(kLearned);
const Prior kWeightedDynamic = weighted(kDynamic);

using Case = JointCase<Prior, Draw>;

// ---- the weighted sweep's law, listed ----

// Documents, keywords and the sampler's priors of a fixture small enough to list every state
// of its buckets, with a token weighting.
struct Listing {
  std::vector<DocIds> docs;
  std::size_t V;
  std::vector<std::vector<std::uint64_t>> keywords;
  double alpha, beta, beta_keyword, gamma1, gamma2;
  KeyAtmWeighting weighting;
};

// Every state of the listing's buckets: token t (corpus order) takes one of choices[t] (every
// even bucket, and the odd one of each topic listing its word); a state is a number in the mixed
// radix of the choices, token 0 fastest.
struct States {
  std::vector<std::vector<std::uint32_t>> choices;
  std::size_t count = 1;
  std::vector<std::size_t> stride;  // per token
  std::size_t choice_of(std::size_t state, std::size_t t) const { return state / stride[t] % choices[t].size(); }
  std::vector<DocIds> buckets(const std::vector<DocIds>& docs, std::size_t state) const {
    std::vector<DocIds> out = docs;
    for (std::size_t d = 0, t = 0; d < docs.size(); ++d)
      for (std::uint32_t& b : out[d]) b = choices[t][choice_of(state, t)], ++t;
    return out;
  }
};

States list_states(const Listing& l, const KeyAtmBuild& b) {
  States st;
  for (const DocIds& doc : l.docs)
    for (std::uint32_t w : doc) {
      std::vector<std::uint32_t> c;
      for (std::uint32_t k = 0; k < l.keywords.size(); ++k) {
        c.push_back(2 * k);
        for (std::size_t i = b.word_keyword_slots.begin(w); i < b.word_keyword_slots.end(w); ++i)
          if (b.word_keyword_slots.topic[i] == k) c.push_back(2 * k + 1);
      }
      st.stride.push_back(st.count);
      st.count *= c.size();
      st.choices.push_back(std::move(c));
    }
  return st;
}

double total_variation(const std::vector<double>& a, const std::vector<double>& b) {
  double tv = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) tv += std::fabs(a[i] - b[i]);
  return tv / 2.0;
}

// The laws of a listing's buckets: the sweep's stationary law and three posteriors, each over
// the states in order.
struct ListedLaws {
  std::vector<double> sweep;   // of the serial sweep (tokens in order), by power iteration
  std::vector<double> tokens;  // of the model in token units: counts and priors times the token scale
  std::vector<double> equal;   // the same with every token of the mean weight (its token counts)
  std::vector<double> traced;  // proportional to exp(key_atm_log_likelihood): the weighted counts
                               // against the sampler's priors, what a fit's trace reports
  double token_scale = 1.0;
};

ListedLaws listed_laws(const Listing& l) {
  JointRng unused = seed_rng_from_u64<JointRng>(0);
  const std::size_t K = l.keywords.size();
  KeyAtmBuild b = build_key_atm_state(l.docs, l.V, K, l.keywords, l.alpha, l.beta, l.beta_keyword, l.gamma1, l.gamma2,
                                      l.weighting, unused);
  const States st = list_states(l, b);
  const std::vector<double> alpha(K, l.alpha);
  ListedLaws out;
  out.token_scale = key_atm_token_scale(b.sampler, l.docs);

  // Each token's conditional in every state (it depends on the others only), from the kernel's
  // own bucket weights with the token taken out.
  std::vector<std::vector<std::vector<double>>> cond(st.choices.size(), std::vector<std::vector<double>>(st.count));
  std::vector<double> weights(2 * K);
  // Posteriors from the log-likelihood of the counts scaled by `scale` against the priors
  // scaled by `prior_scale`.
  auto log_density = [&](const KeyAtmSampler& s, double scale, double prior_scale) {
    KeyAtmSampler t = s;
    for (double& v : t.doc_topic_counts.data) v *= scale;
    for (double& v : t.word_topic_counts.data) v *= scale;
    for (double& v : t.topic_totals) v *= scale;
    for (double& v : t.keyword_word_counts) v *= scale;
    for (double& v : t.keyword_totals) v *= scale;
    t.beta *= prior_scale, t.beta_keyword *= prior_scale, t.gamma1 *= prior_scale, t.gamma2 *= prior_scale;
    t.alpha_vector = std::vector<double>(K, l.alpha * prior_scale);
    return key_atm_log_likelihood(t);
  };
  std::vector<double> log_tokens(st.count), log_equal(st.count), log_traced(st.count);
  for (std::size_t x = 0; x < st.count; ++x) {
    const std::vector<DocIds> buckets = st.buckets(l.docs, x);
    count_buckets(b, l.docs, buckets);
    log_tokens[x] = log_density(b.sampler, out.token_scale, out.token_scale);
    log_traced[x] = log_density(b.sampler, 1.0, 1.0);
    {
      KeyAtmBuild e = b;
      std::fill(e.sampler.token_weights.begin(), e.sampler.token_weights.end(), 1.0);
      count_buckets(e, l.docs, buckets);
      log_equal[x] = log_density(e.sampler, 1.0, out.token_scale);
    }
    for (std::size_t d = 0, t = 0; d < l.docs.size(); ++d)
      for (std::size_t i = 0; i < l.docs[d].size(); ++i, ++t) {
        count_buckets(b, l.docs, buckets);
        KeyAtmKernelScratch scratch;
        KeyAtmTokenKernel kernel(b.sampler, b.word_keyword_slots, key_atm_counts(b.sampler), scratch);
        kernel.start_document(b.sampler.doc_topic_counts.row(d), alpha.data());
        kernel.remove(l.docs[d][i], buckets[d][i]);
        kernel.bucket_weights(l.docs[d][i], weights);
        std::vector<double>& c = cond[t][x];
        double total = 0.0;
        for (std::uint32_t bucket : st.choices[t]) total += weights[bucket];
        for (std::uint32_t bucket : st.choices[t]) c.push_back(weights[bucket] / total);
      }
  }
  auto normalised = [](const std::vector<double>& log_p) {
    const double top = *std::max_element(log_p.begin(), log_p.end());
    std::vector<double> p(log_p.size());
    double total = 0.0;
    for (std::size_t i = 0; i < p.size(); ++i) total += (p[i] = std::exp(log_p[i] - top));
    for (double& v : p) v /= total;
    return p;
  };
  out.tokens = normalised(log_tokens);
  out.equal = normalised(log_equal);
  out.traced = normalised(log_traced);

  // The sweep, token after token: token t's move keeps the others and spreads their mass over
  // its choices by its conditional.
  std::vector<double> law(st.count, 1.0 / static_cast<double>(st.count)), next(st.count);
  for (int sweep = 0; sweep < 10000; ++sweep) {
    const std::vector<double> before = law;
    for (std::size_t t = 0; t < st.choices.size(); ++t) {
      const std::size_t n = st.choices[t].size(), stride = st.stride[t];
      for (std::size_t x = 0; x < st.count; ++x) {
        const std::size_t own = st.choice_of(x, t), first = x - own * stride;
        double mass = 0.0;
        for (std::size_t c = 0; c < n; ++c) mass += law[first + c * stride];
        next[x] = mass * cond[t][x][own];
      }
      law.swap(next);
    }
    if (total_variation(before, law) < 1e-15) break;
  }
  out.sweep = std::move(law);
  return out;
}

// Two topics (topic 0 lists words 0 and 1) over four words in three documents: every word
// twice, so that the information weights are all 2; and words of four frequencies (weights 1,
// 2, 3 and 3 bits).
Listing listing(std::vector<DocIds> docs, KeyAtmWeighting weighting) {
  return {std::move(docs), 4, {{0, 1}, {}}, 0.5, 0.3, 0.2, 1.0, 1.5, weighting};
}
const std::vector<DocIds> kEvenWords{{0, 1, 2}, {3, 0}, {1, 2, 3}};
const std::vector<DocIds> kUnevenWords{{0, 1, 2}, {0, 0}, {1, 3, 0}};

}  // namespace

TEST(KeyAtmJoint, SerialSweepKeepsTheJoint) {
  // Faulty: gamma1 (the prior weight of switch 1) doubled in the sweep; topic 0's entry of the
  // prior rows doubled in the sweep.
  expect_joint_cases<Prior, Draw>(keyatm_model,
                                  {
                                      {"sweep, shared alpha", &kFixed, keyatm_kernel(kFixed), 10, false},
                                      {"sweep, covariate rows", &kRows, keyatm_kernel(kRows), 14, false},
                                      {"sweep, gamma1 x2", &kFixed, keyatm_kernel(kFixed, {.gamma1 = 2.0}), 10, true},
                                      {"sweep, covariate rows' topic 0 x2", &kRows,
                                       keyatm_kernel(kRows, {.rows_topic0 = 2.0}), 14, true},
                                  },
                                  81, 10000);
}

TEST(KeyAtmJoint, SweepAndAlphaSliceKeepTheJoint) {
  // Faulty: the keyword topics' Gamma prior in the slice sampler with scale 2 (the model's 1).
  KeyAtmSliceSettings wide;
  wide.keyword.scale = 2.0;
  expect_joint_cases<Prior, Draw>(keyatm_model,
                                  {
                                      {"sweep and slice", &kLearned, keyatm_kernel(kLearned), 20, false},
                                      {"sweep and slice, keyword prior scale x2", &kLearned,
                                       keyatm_kernel(kLearned, {.slice = wide}), 20, true},
                                  },
                                  91, 6000);
}

TEST(KeyAtmJoint, DynamicMovesKeepTheJoint) {
  // Faulty: the same wider keyword prior in the states' slice steps.
  KeyAtmSliceSettings wide;
  wide.keyword.scale = 2.0;
  expect_joint_cases<Prior, Draw>(keyatm_model,
                                  {
                                      {"dynamic", &kDynamic, keyatm_kernel(kDynamic), 20, false},
                                      {"dynamic, regimes on two threads", &kDynamic, keyatm_kernel(kDynamic, {}, 2),
                                       20, false},
                                      {"dynamic, keyword prior scale x2", &kDynamic,
                                       keyatm_kernel(kDynamic, {.slice = wide}), 20, true},
                                  },
                                  101, 6000);
}

TEST(KeyAtmJoint, WeightedMovesKeepTheJointInTokenUnits) {
  // Every token of the default weighting's weight: the sweep with a shared alpha and with
  // covariate rows, the default fit's sweep and slice, and the dynamic moves, each on the model
  // in token units. Faulty: the slice steps pricing alpha against the weighted counts as if each
  // were a token (token scale 1).
  expect_joint_cases<Prior, Draw>(
      keyatm_model,
      {
          {"weighted sweep, shared alpha", &kWeightedFixed, keyatm_kernel(kWeightedFixed), 10, false},
          {"weighted sweep, covariate rows", &kWeightedRows, keyatm_kernel(kWeightedRows), 14, false},
          {"weighted sweep and slice (the default fit)", &kWeightedLearned, keyatm_kernel(kWeightedLearned), 40,
           false},
          {"weighted dynamic", &kWeightedDynamic, keyatm_kernel(kWeightedDynamic), 40, false},
          {"weighted sweep and slice, token scale 1", &kWeightedLearned,
           keyatm_kernel(kWeightedLearned, {.unit_token_scale = true}), 40, true},
      },
      111, 6000);
}

TEST(KeyAtmJoint, WeightedSweepStationaryLaw) {
  // Unweighted, and with equal weights (2 bits each): the sweep's law is the posterior of the
  // model in token units, to rounding.
  for (const KeyAtmWeighting weighting : {KeyAtmWeighting::Unweighted, KeyAtmWeighting::InformationTheory}) {
    const ListedLaws laws = listed_laws(listing(kEvenWords, weighting));
    EXPECT_EQ(laws.token_scale, weighting == KeyAtmWeighting::Unweighted ? 1.0 : 0.5);
    EXPECT_LT(total_variation(laws.sweep, laws.tokens), 1e-9);
    std::printf("even words, %s: total variation from the posterior in token units %.3g\n",
                weighting == KeyAtmWeighting::Unweighted ? "unweighted" : "information weights",
                total_variation(laws.sweep, laws.tokens));
  }
  // Weights of 1, 2 and 3 bits: the sweep keeps no posterior. Its law lies nearer the posterior
  // in token units than the weights move that posterior away from equal weights, and far from
  // the law a fit's trace reports (weighted counts against the sampler's priors).
  const ListedLaws laws = listed_laws(listing(kUnevenWords, KeyAtmWeighting::InformationTheory));
  const double off = total_variation(laws.sweep, laws.tokens);
  const double weighing = total_variation(laws.tokens, laws.equal);
  const double traced = total_variation(laws.sweep, laws.traced);
  std::printf("uneven words: total variation of the sweep's law from the posterior in token units %.4f, "
              "from equal weights %.4f, from the traced law %.4f; the posterior in token units from equal "
              "weights %.4f\n",
              off, total_variation(laws.sweep, laws.equal), traced, weighing);
  EXPECT_GT(off, 1e-4) << "the sweep became exact with unequal weights: say so in this file";
  EXPECT_LT(off, weighing);
  EXPECT_GT(traced, off);
}

TEST(KeyAtmJoint, ThetaDrawsAreThePosteriorMeansOfTheirSweeps) {
  // A kept theta draw is the mean of theta_d given the state its sweep leaves, (n_dk + a_dk) /
  // (n_d + A_d) over the weighted counts and the prior rows that sweep ran with (with equal
  // weights c, (c m_dk + a_dk) / (c m_d + A_d), m the token counts: the posterior mean in token
  // units): given that state its law is a point mass there. Every draw a default fit keeps (one
  // per sweep, the last six of twelve: information weights, alpha learned) is checked against
  // the counts and alpha of the same fit stopped at that sweep; and in the dynamic form, whose
  // draw comes before the regime step, against the rows of the states the fit stopped one sweep
  // earlier left.
  const std::vector<DocIds> docs{{0, 1, 2, 0}, {3, 4, 1}, {2, 2, 0, 4, 1}, {1, 0, 3}, {4, 4, 2}, {0, 3}};
  const std::vector<std::vector<std::uint64_t>> keywords{{0, 1}, {1, 2}, {}};
  const std::size_t K = 3;
  auto options = [&](std::uint64_t iters) {
    KeyAtmFitOptions o = keyatm_test::base_options(docs, 5, keywords, iters, 5);
    o.theta_draw_limit = 6;
    o.theta_draw_interval = 1;
    return o;
  };
  auto check = [&](const std::vector<ThetaDraw>& draws, auto counts_at, auto rows_at, const char* form) {
    ASSERT_EQ(draws.size(), 6u) << form;
    for (std::size_t i = 0; i < 6; ++i) {
      const Matrix n = counts_at(7 + i);
      const Matrix a = rows_at(7 + i);
      for (std::size_t d = 0; d < docs.size(); ++d) {
        double n_sum = 0.0, a_sum = 0.0;
        for (std::size_t k = 0; k < K; ++k) n_sum += n(d, k), a_sum += a(d, k);
        for (std::size_t k = 0; k < K; ++k)
          EXPECT_EQ(draws[i].values[d * K + k], static_cast<float>((n(d, k) + a(d, k)) / (n_sum + a_sum)))
              << form << ": draw of sweep " << 7 + i << ", document " << d << ", topic " << k;
      }
    }
  };
  NoProgress none;
  {
    auto fit = [&](std::uint64_t iters) { return fit_key_atm(options(iters), none).final_sampler; };
    check(
        fit(12).theta_draws, [&](std::uint64_t t) { return fit(t).doc_topic_counts; },
        [&](std::uint64_t t) {
          const std::vector<double> alpha = *fit(t).alpha_vector;
          Matrix rows(docs.size(), K);
          for (std::size_t d = 0; d < docs.size(); ++d) std::copy(alpha.begin(), alpha.end(), rows.row(d).begin());
          return rows;
        },
        "base");
  }
  {
    const std::vector<std::uint64_t> segments{0, 0, 1, 2, 2, 3};
    auto fit = [&](std::uint64_t iters) {
      return fit_key_atm_dynamic(options(iters), {docs, segments, 2}, none).final_sampler;
    };
    check(
        fit(12).theta_draws, [&](std::uint64_t t) { return fit(t).doc_topic_counts; },
        [&](std::uint64_t t) {
          const KeyAtmTimeState time = *fit(t - 1).time_model;
          Matrix rows(docs.size(), K);
          for (std::size_t d = 0; d < docs.size(); ++d) {
            const auto row = time.state_alpha.row(time.time_state[segments[d]]);
            std::copy(row.begin(), row.end(), rows.row(d).begin());
          }
          return rows;
        },
        "dynamic");
  }
}

}  // namespace keyatm_joint_test
