// WarpLDA's exact form for the joint-distribution checks: each token's Metropolis-Hastings tests
// are exact for proposals drawn from the current state, which a sweep (proposals drawn a phase
// earlier, tested against counts recounted per document, per word and per phase) is not by
// design. warp_token_steps takes the sweep's own steps (warp_word_step, warp_doc_step) one token
// at a time with the counts fresh: the token's proposal set to its topic, then a word step
// (which draws a word proposal), a document step (which tests it and draws a document proposal)
// and a word step (which tests that). It reads the sampler's priors as warp_sweep does: the
// document prior from `doc_alpha` when present (its row, their sum and an alias table over them),
// else the shared alpha; the word prior from `seed_prior` when present.
#pragma once

#include <cstdint>
#include <vector>

#include "models/gibbs/alias.hpp"
#include "models/gibbs/warp.hpp"

namespace merova::test_support {

template <class Rng>
void warp_token_steps(WarpSampler& s, Rng& rng) {
  const std::size_t n = s.assignments.size(), k = s.num_topics;
  std::vector<std::size_t> occurrence(n), word(n), doc(n);
  for (std::size_t w = 0; w < s.num_words; ++w)
    for (std::size_t j = s.word_offsets[w]; j < s.word_offsets[w + 1]; ++j) {
      occurrence[s.word_tokens[j]] = j;
      word[s.word_tokens[j]] = w;
    }
  for (std::size_t d = 0; d < s.num_docs(); ++d)
    for (std::size_t i = s.doc_offsets[d]; i < s.doc_offsets[d + 1]; ++i) doc[i] = d;
  std::vector<AliasTable> doc_alias;
  std::vector<WarpDocPrior> prior(s.num_docs(), {s.alpha.data(), s.alpha_sum, s.alpha_alias.prob.data(),
                                                 s.alpha_alias.alias.data()});
  if (s.doc_alpha) {
    doc_alias.reserve(s.num_docs());
    for (std::size_t d = 0; d < s.num_docs(); ++d) {
      const auto row = s.doc_alpha->row(d);
      doc_alias.push_back(build_alias_table(row));
      double sum = 0.0;
      for (double a : row) sum += a;
      prior[d] = {row.data(), sum, doc_alias[d].prob.data(), doc_alias[d].alias.data()};
    }
  }
  std::vector<std::int64_t> hist(k);
  auto word_step = [&](std::size_t i) {
    warp_recount(s);
    std::fill(hist.begin(), hist.end(), 0);
    const std::size_t w = word[i];
    for (std::size_t j = s.word_offsets[w]; j < s.word_offsets[w + 1]; ++j) ++hist[s.assignments[s.word_tokens[j]]];
    double extra = 0.0;
    if (s.seed_prior)
      for (double e : s.seed_prior->word_extra[w]) extra += e;
    warp_word_step(s, w, occurrence[i], hist.data(), extra, rng);
  };
  auto doc_step = [&](std::size_t i) {
    warp_recount(s);
    std::fill(hist.begin(), hist.end(), 0);
    const std::size_t begin = s.doc_offsets[doc[i]], end = s.doc_offsets[doc[i] + 1];
    for (std::size_t t = begin; t < end; ++t) ++hist[s.assignments[t]];
    warp_doc_step(s, begin, end, i, hist.data(), prior[doc[i]], rng);
  };
  for (std::size_t i = 0; i < n; ++i) {
    s.proposals[i] = s.assignments[i];
    word_step(i);
    doc_step(i);
    word_step(i);
  }
}

// The same over the topics `z` (one row per document of the sampler's corpus), which become
// the sampler's assignments and take them back.
template <class Rng>
void warp_token_steps(WarpSampler& s, std::vector<DocIds>& z, Rng& rng) {
  s.assignments.clear();
  for (const DocIds& row : z) s.assignments.insert(s.assignments.end(), row.begin(), row.end());
  s.proposals = s.assignments;
  warp_token_steps(s, rng);
  for (std::size_t d = 0, at = 0; d < z.size(); ++d)
    for (std::uint32_t& k : z[d]) k = s.assignments[at++];
}

}  // namespace merova::test_support
