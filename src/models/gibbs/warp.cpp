/*
 * Keeps every token's topic in one flat corpus-order array and visits it two ways: by document
 * through contiguous ranges, and by word through a list of token indices. Initialisation builds
 * both layouts, and a sweep then runs the document steps and the word steps over the same
 * assignments and proposals. The steps leave the topic totals alone, so a recount must follow each
 * phase before anything else reads them. The accumulators and the model export regroup the
 * assignments by word and can run after initialisation or a whole sweep.
 */
#include "models/gibbs/warp.hpp"

#include <algorithm>

#include "core/base/checks.hpp"
#include "core/random/uniform.hpp"
#include "models/gibbs/mh_priors.hpp"
#include "models/gibbs/sampler_start.hpp"

namespace merova {

namespace {

inline double uniform(MultiplicativePcg128& rng) { return uniform01(rng); }

// beta_wk with the seed prior: bisection in the word's ascending topic list.
inline double seeded_beta(const SeedPrior& sp, std::uint32_t w, std::uint32_t k, double beta) {
  const auto& topics = sp.word_topics[w];
  const auto it = std::lower_bound(topics.begin(), topics.end(), k);
  // The two lists of a word are parallel, so the position found in one indexes the other. The
  // search stops at the first topic not below k, hence the equality test: with topics {2, 5}, k =
  // 3 lands on 5 and gets plain beta.
  if (it != topics.end() && *it == k) return beta + sp.word_extra[w][static_cast<std::size_t>(it - topics.begin())];
  return beta;
}

}  // namespace

void warp_recount(WarpSampler& s) {
  std::fill(s.topic_totals.begin(), s.topic_totals.end(), 0);
  for (std::uint32_t z : s.assignments) ++s.topic_totals[z];
}

WarpSampler init_warp_sampler(std::span<const DocIds> docs, std::uint64_t num_words, std::uint64_t k,
                              std::span<const double> alpha, double beta, MultiplicativePcg128& rng) {
  WarpSampler s;
  start_sampler_priors(s, num_words, k, alpha, beta, "warp sampler has K >= 1 topics and K alpha values");
  s.topic_totals.assign(k, 0);
  s.doc_offsets.resize(docs.size() + 1, 0);
  std::size_t n = 0;
  // Document lengths 3, 0, 2 give offsets {0, 3, 3, 5}; an empty document shows as two equal
  // neighbours.
  for (std::size_t d = 0; d < docs.size(); ++d) s.doc_offsets[d + 1] = (n += docs[d].size());
  s.assignments.resize(n);
  s.word_offsets.assign(checked_size("num_words", {num_words + 1}), 0);
  std::size_t at = 0;
  for (const auto& doc : docs)
    for (std::uint32_t w : doc) {
      const auto t = static_cast<std::uint32_t>(uniform_below(rng, k));
      ++s.topic_totals[t];
      s.assignments[at++] = t;
      // Must come before the count below, which writes at index w + 1.
      ensure(w < num_words, "corpus word ids lie below the vocabulary size");
      // Counted one slot late so that the running sum turns slot w into the start of word w:
      // counts 2, 0, 3 are stored as {0, 2, 0, 3} and become {0, 2, 2, 5}.
      ++s.word_offsets[w + 1];
    }
  for (std::size_t w = 0; w < num_words; ++w) s.word_offsets[w + 1] += s.word_offsets[w];
  s.word_tokens.resize(n);
  // A moving write position per word, copied because word_offsets itself must keep the starts.
  std::vector<std::size_t> fill(s.word_offsets.begin(), s.word_offsets.end() - 1);
  at = 0;
  // Words 1, 0, 1 give word_tokens {1, 0, 2}: word 0 holds token 1, word 1 holds tokens 0 and 2.
  for (const auto& doc : docs)
    for (std::uint32_t w : doc) s.word_tokens[fill[w]++] = at++;
  // With each proposal equal to its topic, the first document phase has nothing to test and only
  // draws new proposals.
  s.proposals = s.assignments;
  s.alpha_alias = build_alias_table(s.alpha);
  return s;
}

WarpSampler init_warp_sampler(const Corpus& corpus, std::uint64_t k, std::span<const double> alpha, double beta,
                              MultiplicativePcg128& rng) {
  return init_warp_sampler(corpus.docs, corpus.num_words(), k, alpha, beta, rng);
}

void warp_doc_step(WarpSampler& s, std::size_t begin, std::size_t end, std::size_t i, const std::int64_t* hist,
                   const WarpDocPrior& prior, MultiplicativePcg128& rng) {
  std::uint32_t* z = s.assignments.data();
  const std::int64_t* nk = s.topic_totals.data();
  const SeedPrior* sp = s.seed_prior ? &*s.seed_prior : nullptr;
  auto beta_bar = [&](std::uint32_t t) { return sp ? sp->topic_beta_sum[t] : s.beta_sum; };
  const double* a = prior.alpha;
  const std::uint32_t cur = z[i], t = s.proposals[i];
  if (t != cur) {
    // The token is taken out of its own topic's counts by the -1 terms. No word factor appears
    // because the pending proposal was drawn from the word's distribution, which cancels it. With
    // hist 2 and 3, alpha 0.1, totals 20 and 10 (proposed, current) and beta sum 1, num = 2.1 * 10
    // = 21 and den = 2.1 * 21 = 44.1, so the move is taken with chance about 0.48.
    const double num = (static_cast<double>(hist[t]) + a[t]) * (static_cast<double>(nk[cur] - 1) + beta_bar(cur));
    const double den = (static_cast<double>(hist[cur] - 1) + a[cur]) * (static_cast<double>(nk[t]) + beta_bar(t));
    // A uniform is drawn only when num < den, so reordering this test would shift the random
    // stream for all later tokens.
    if (num >= den || num > uniform(rng) * den) z[i] = t;
  }
  const std::size_t len = end - begin;
  const double len_d = static_cast<double>(len);
  const double u = uniform(rng);
  // Copying the topic of a random token draws from the document's counts without building a table;
  // nine tokens and alpha_sum 1 do this 90% of the time. It reads z as it stands, including moves
  // already made in this document.
  if (len_d > u * (prior.alpha_sum + len_d))
    s.proposals[i] = z[begin + uniform_below(rng, len)];
  else
    s.proposals[i] = draw_from_alias(prior.prob, prior.alias, s.num_topics, rng);
}

void warp_word_step(WarpSampler& s, std::size_t w, std::size_t j, const std::int64_t* hist, double extra,
                    MultiplicativePcg128& rng) {
  std::uint32_t* z = s.assignments.data();
  std::uint32_t* prop = s.proposals.data();
  const std::int64_t* nk = s.topic_totals.data();
  const std::size_t* tok = s.word_tokens.data();
  const std::size_t k = s.num_topics;
  const double kbeta = static_cast<double>(k) * s.beta;
  const std::size_t begin = s.word_offsets[w];
  const std::size_t count = s.word_offsets[w + 1] - begin;
  const double tw = static_cast<double>(count);
  const std::size_t i = tok[j];
  const std::uint32_t cur = z[i], t = prop[i];
  if (!s.seed_prior) {
    if (t != cur) {
      // Mirror of the document step: the pending proposal came from the document's distribution,
      // so only the word and total factors remain.
      const double num = (static_cast<double>(nk[cur] - 1) + s.beta_sum) * (static_cast<double>(hist[t]) + s.beta);
      const double den = (static_cast<double>(nk[t]) + s.beta_sum) * (static_cast<double>(hist[cur] - 1) + s.beta);
      if (num >= den || num > uniform(rng) * den) z[i] = t;
    }
    const double u = uniform(rng);
    // Eight occurrences, K = 20 and beta = 0.1 give kbeta = 2, so 80% of proposals copy an
    // occurrence's topic and the rest are uniform over topics.
    if (tw > u * (kbeta + tw))
      prop[i] = z[tok[begin + uniform_below(rng, count)]];
    else
      prop[i] = static_cast<std::uint32_t>(uniform_below(rng, k));
    return;
  }
  const SeedPrior& sp = *s.seed_prior;
  const auto wid = static_cast<std::uint32_t>(w);
  const auto& listed = sp.word_topics[w];
  if (t != cur) {
    const double num = (static_cast<double>(hist[t]) + seeded_beta(sp, wid, t, s.beta)) *
                       (static_cast<double>(nk[cur] - 1) + sp.topic_beta_sum[cur]);
    const double den = (static_cast<double>(nk[t]) + sp.topic_beta_sum[t]) *
                       (static_cast<double>(hist[cur] - 1) + seeded_beta(sp, wid, cur, s.beta));
    if (num >= den || num > uniform(rng) * den) z[i] = t;
  }
  // One uniform covers three stretches laid end to end. With tw = 5, kbeta = 2 and extra = 3, x =
  // 4 copies an occurrence, x = 6 takes any topic and x = 8 takes a listed one.
  const double x = uniform(rng) * (extra + kbeta + tw);
  if (tw > x)
    prop[i] = z[tok[begin + uniform_below(rng, count)]];
  else if (kbeta > x - tw || listed.empty())
    prop[i] = static_cast<std::uint32_t>(uniform_below(rng, k));
  else
    prop[i] = listed[uniform_below(rng, listed.size())];
}

void warp_sweep(WarpSampler& s, MultiplicativePcg128& rng) {
  const std::size_t k = s.num_topics;
  const std::size_t nd = s.num_docs();
  std::vector<std::int64_t> hist(k);
  const std::uint32_t* z = s.assignments.data();
  const SeedPrior* sp = s.seed_prior ? &*s.seed_prior : nullptr;

  // Document phase.
  std::vector<double> doc_prob;
  std::vector<std::uint32_t> doc_alias;
  AliasScratch scratch;
  if (s.doc_alpha) {
    doc_prob.resize(k);
    doc_alias.resize(k);
    ensure(s.doc_alpha->rows == nd && s.doc_alpha->cols == k, "doc_alpha holds D rows of K");
  }
  for (std::size_t d = 0; d < nd; ++d) {
    const std::size_t begin = s.doc_offsets[d], end = s.doc_offsets[d + 1];
    // The step draws an index below the document's length, so it needs at least one token.
    if (begin == end) continue;
    std::fill(hist.begin(), hist.end(), 0);
    // Complete before the first step: each token is then counted under its current topic, which
    // keeps hist[cur] - 1 from going negative.
    for (std::size_t i = begin; i < end; ++i) ++hist[z[i]];
    WarpDocPrior prior{s.alpha.data(), s.alpha_sum, s.alpha_alias.prob.data(), s.alpha_alias.alias.data()};
    if (s.doc_alpha) {
      const auto row = s.doc_alpha->row(d);
      prior.alpha = row.data();
      prior.alpha_sum = 0.0;
      for (double x : row) prior.alpha_sum += x;
      // The table buffers are overwritten for each document, so prior is good only until the next
      // one.
      build_alias_into(row, doc_prob.data(), doc_alias.data(), scratch);
      prior.prob = doc_prob.data();
      prior.alias = doc_alias.data();
    }
    for (std::size_t i = begin; i < end; ++i) warp_doc_step(s, begin, end, i, hist.data(), prior, rng);
  }
  // The word phase subtracts a token from its new topic's total; with old totals, a topic that was
  // empty before this phase would give -1.
  warp_recount(s);

  // Word phase.
  for (std::size_t w = 0; w < s.num_words; ++w) {
    const std::size_t begin = s.word_offsets[w], end = s.word_offsets[w + 1];
    if (begin == end) continue;
    const std::size_t* tok = s.word_tokens.data();
    std::fill(hist.begin(), hist.end(), 0);
    for (std::size_t j = begin; j < end; ++j) ++hist[z[tok[j]]];
    double extra = 0.0;
    if (sp)
      for (double e : sp->word_extra[w]) extra += e;
    for (std::size_t j = begin; j < end; ++j) warp_word_step(s, w, j, hist.data(), extra, rng);
  }
  // Brings the totals back in line with the assignments for the next sweep and for the
  // accumulators.
  warp_recount(s);
}

void warp_doc_topic(const WarpSampler& s, Matrix& acc) { add_doc_topic_means(s, acc); }

void warp_accumulate_topic_word(const WarpSampler& s, Matrix& acc) {
  const std::size_t k = s.num_topics;
  // Rows beyond the vocabulary are accepted and left untouched.
  ensure(acc.rows >= s.num_words && acc.cols == k, "topic-word accumulator has V rows of K");
  std::vector<std::int64_t> hist(k);
  std::vector<double> beta_w(k, s.beta);
  for (std::size_t w = 0; w < s.num_words; ++w) {
    std::fill(hist.begin(), hist.end(), 0);
    for (std::size_t j = s.word_offsets[w]; j < s.word_offsets[w + 1]; ++j) ++hist[s.assignments[s.word_tokens[j]]];
    if (s.seed_prior) seed_word_prior(*s.seed_prior, static_cast<std::uint32_t>(w), s.beta, beta_w);
    double* out = acc.row(w).data();
    for (std::size_t t = 0; t < k; ++t) {
      const double bar = s.seed_prior ? s.seed_prior->topic_beta_sum[t] : s.beta_sum;
      // Adds one estimate per call without clearing, so averaging is up to the caller. Count 3,
      // beta 0.1, total 50 and bar 10 add 3.1 / 60, about 0.052.
      out[t] += (static_cast<double>(hist[t]) + beta_w[t]) / (static_cast<double>(s.topic_totals[t]) + bar);
    }
  }
}

TopicModel warp_to_topic_model(const WarpSampler& s) {
  const std::size_t k = s.num_topics;
  TopicModel m = packed_model_with_priors(s);
  std::vector<std::int64_t> hist(k);
  for (std::size_t w = 0; w < s.num_words; ++w) {
    std::fill(hist.begin(), hist.end(), 0);
    for (std::size_t j = s.word_offsets[w]; j < s.word_offsets[w + 1]; ++j) ++hist[s.assignments[s.word_tokens[j]]];
    set_row_from_counts(m, w, hist.data());
  }
  set_assignments_from_flat(m, s.assignments, s.doc_offsets);
  return m;
}

void warp_set_priors(WarpSampler& s, const TopicModel& m) { copy_priors_to_sampler(s, m); }

}  // namespace merova
