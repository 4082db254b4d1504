// Pieces the joint-distribution checks of topic models share (joint_check.hpp): a table of cases
// over one model, Polya urns for the forward draws with the Dirichlet parts integrated out, and
// the statistics of a topic assignment (one row of topics per document, beside the documents'
// words).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/base/array.hpp"
#include "core/numeric/dirichlet.hpp"
#include "core/random/uniform.hpp"
#include "support/joint_check.hpp"

namespace merova::test_support {

// One check of a table: a kernel on the model of `prior`, thinned, that must keep the joint
// distribution or, faulty (a weight off), be rejected.
template <class Prior, class State>
struct JointCase {
  const char* name;
  const Prior* prior;
  JointKernel<State> kernel;
  std::size_t thin;  // rounds until the records are nearly independent
  bool faulty;
};

// Runs the cases in order with `draws` (joint_draws(draws)) records each, the seeds counted up
// from joint_seed(seed).
template <class Prior, class State>
void expect_joint_cases(const std::function<JointModel<State>(const Prior&)>& model,
                        const std::vector<JointCase<Prior, State>>& cases, std::uint64_t seed,
                        std::size_t draws = 3000) {
  seed = joint_seed(seed);
  for (const JointCase<Prior, State>& c : cases) {
    const JointResult r =
        joint_check(model(*c.prior), c.kernel, {.draws = joint_draws(draws), .thin = c.thin, .seed = seed++});
    if (c.faulty)
      expect_joint_rejects(r, c.name);
    else
      expect_joint_holds(r, c.name);
  }
}

// Urns of balls over the outcomes 0 .. n-1, each outcome starting at its prior weight; a draw
// takes an outcome with probability (prior + its draws so far) / (the urn's total) and adds one
// ball of it. Successive draws from one urn are those of a Dirichlet(prior)-multinomial with
// the Dirichlet integrated out. reset() puts every urn back at its prior, in its own storage
// (a chain's word redraws reuse one set of urns).
class PolyaUrns {
 public:
  // `urns` urns of the same prior.
  PolyaUrns(std::size_t urns, const std::vector<double>& prior)
      : PolyaUrns(std::vector<std::vector<double>>(urns, prior)) {}
  // One urn per row of `priors` (rows may differ in length).
  explicit PolyaUrns(std::vector<std::vector<double>> priors) : priors_(std::move(priors)), balls_(priors_) {
    for (const auto& row : priors_) {
      double total = 0.0;
      for (double b : row) total += b;
      prior_totals_.push_back(total);
    }
    totals_ = prior_totals_;
  }
  void reset() {
    for (std::size_t u = 0; u < priors_.size(); ++u) std::copy(priors_[u].begin(), priors_[u].end(), balls_[u].begin());
    std::copy(prior_totals_.begin(), prior_totals_.end(), totals_.begin());
  }
  std::size_t draw(std::size_t urn, JointRng& rng) {
    std::vector<double>& row = balls_[urn];
    const std::size_t out = pick_by_subtraction(row, uniform01(rng) * totals_[urn]);
    row[out] += 1.0;
    totals_[urn] += 1.0;
    return out;
  }

 private:
  std::vector<std::vector<double>> priors_, balls_;
  std::vector<double> prior_totals_, totals_;
};

// From urns put back at their priors: documents of `lengths` tokens into `out` (its storage
// reused), document d's tokens drawn from urn d in order (the topics of a forward draw, one urn
// per document over its prior).
inline void draw_from_doc_urns(const std::vector<std::size_t>& lengths, PolyaUrns& urns, JointRng& rng,
                               std::vector<DocIds>& out) {
  urns.reset();
  out.resize(lengths.size());
  for (std::size_t d = 0; d < lengths.size(); ++d) {
    out[d].resize(lengths[d]);
    for (std::uint32_t& t : out[d]) t = static_cast<std::uint32_t>(urns.draw(d, rng));
  }
}

// From urns put back at their priors: one draw per token of `cells` into `out` (its storage
// reused), from the urn the token names, documents and tokens in order (the words given the
// topics, one urn per topic over the words).
inline void draw_from_token_urns(const std::vector<DocIds>& cells, PolyaUrns& urns, JointRng& rng,
                                 std::vector<DocIds>& out) {
  urns.reset();
  out.resize(cells.size());
  for (std::size_t d = 0; d < cells.size(); ++d) {
    out[d].resize(cells[d].size());
    for (std::size_t i = 0; i < cells[d].size(); ++i) out[d][i] = static_cast<std::uint32_t>(urns.draw(cells[d][i], rng));
  }
}

// A rows x cols matrix of `values`, row after row.
inline Matrix matrix_of(std::size_t rows, std::size_t cols, std::vector<double> values) {
  Matrix m(rows, cols);
  m.data = std::move(values);
  return m;
}

// A state of words and their topics, one row per document.
struct TopicDraw {
  std::vector<DocIds> docs, z;
};

// The tokens of all documents in `topic`.
inline double tokens_in_topic(const std::vector<DocIds>& z, std::uint32_t topic) {
  double n = 0.0;
  for (const DocIds& row : z) n += static_cast<double>(std::count(row.begin(), row.end(), topic));
  return n;
}

// Pairs of tokens of one document in one topic: how concentrated the documents are (alpha).
inline double pairs_of_doc_and_topic(const std::vector<DocIds>& z, std::size_t num_topics) {
  double pairs = 0.0;
  std::vector<double> n(num_topics);
  for (const DocIds& row : z) {
    std::fill(n.begin(), n.end(), 0.0);
    for (std::uint32_t k : row) pairs += n[k]++;
  }
  return pairs;
}

// Pairs of tokens of one word in one topic: how the topics and words go together (beta).
inline double pairs_of_word_and_topic(const std::vector<DocIds>& docs, const std::vector<DocIds>& z,
                                      std::size_t num_topics, std::size_t num_words) {
  double pairs = 0.0;
  std::vector<double> n(num_topics * num_words, 0.0);
  for (std::size_t d = 0; d < z.size(); ++d)
    for (std::size_t i = 0; i < z[d].size(); ++i) pairs += n[z[d][i] * num_words + docs[d][i]]++;
  return pairs;
}

// Pairs of tokens in one topic: how unequal the topics' totals are (what a weight's topic-total
// denominator acts on).
inline double pairs_of_one_topic(const std::vector<DocIds>& z, std::size_t num_topics) {
  std::vector<double> n(num_topics, 0.0);
  double pairs = 0.0;
  for (const DocIds& row : z)
    for (std::uint32_t k : row) pairs += n[k]++;
  return pairs;
}

// The tokens of word `w` in topic `k`.
inline double tokens_of_word_in_topic(const std::vector<DocIds>& docs, const std::vector<DocIds>& z,
                                      std::uint32_t w, std::uint32_t k) {
  double n = 0.0;
  for (std::size_t d = 0; d < z.size(); ++d)
    for (std::size_t i = 0; i < z[d].size(); ++i) n += z[d][i] == k && docs[d][i] == w;
  return n;
}

// The statistics of a state with members `docs` (words) and `z` (topics): topic 0's tokens;
// pairs of tokens of one document in one topic (how concentrated the documents are: alpha);
// pairs of one word in one topic (how topics and words go together: beta); and for each
// (word, topic) of `cells` the word's tokens in the topic.
template <class State>
std::vector<JointStatistic<State>> topic_statistics(std::size_t num_topics, std::size_t num_words,
                                                    const std::vector<std::pair<std::uint32_t, std::uint32_t>>& cells) {
  std::vector<JointStatistic<State>> out = {
      {"tokens in topic 0", Stat::Discrete, [](const State& x) { return tokens_in_topic(x.z, 0); }},
      {"pairs of one document and topic", Stat::Discrete,
       [num_topics](const State& x) { return pairs_of_doc_and_topic(x.z, num_topics); }},
      {"pairs of one word and topic", Stat::Discrete,
       [num_topics, num_words](const State& x) { return pairs_of_word_and_topic(x.docs, x.z, num_topics, num_words); }},
  };
  for (const auto& [w, k] : cells)
    out.push_back({"tokens of word " + std::to_string(w) + " in topic " + std::to_string(k), Stat::Discrete,
                   [w, k](const State& x) { return tokens_of_word_in_topic(x.docs, x.z, w, k); }});
  return out;
}

}  // namespace merova::test_support
