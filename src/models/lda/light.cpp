#include "models/lda/light.hpp"

#include <algorithm>

#include "core/base/checks.hpp"
#include "core/random/uniform.hpp"
#include "models/gibbs/mh_priors.hpp"

namespace merova {

LightLdaSampler init_light_sampler(const Corpus& corpus, std::uint64_t k, double alpha_sum, double beta,
                                   std::uint64_t mh_steps, MultiplicativePcg128& rng) {
  ensure(k >= 1, "light sampler has K >= 1 topics");
  const std::size_t v = corpus.num_words();
  LightLdaSampler s;
  s.alpha.assign(k, alpha_sum / static_cast<double>(k));
  for (double a : s.alpha) s.alpha_sum += a;
  const std::size_t cells = checked_size("num_topics", {v, k});
  s.word_counts.assign(cells, 0);
  s.topic_totals.assign(k, 0);
  s.doc_offsets.resize(corpus.docs.size() + 1, 0);
  std::size_t n = 0;
  for (std::size_t d = 0; d < corpus.docs.size(); ++d) s.doc_offsets[d + 1] = (n += corpus.docs[d].size());
  s.assignments.resize(n);
  s.words.resize(n);
  std::size_t at = 0;
  for (const auto& doc : corpus.docs)
    for (std::uint32_t w : doc) {
      ensure(w < v, "corpus word ids lie below the vocabulary size");
      const auto t = static_cast<std::uint32_t>(uniform_below(rng, k));
      ++s.word_counts[static_cast<std::size_t>(w) * k + t];
      ++s.topic_totals[t];
      s.assignments[at] = t;
      s.words[at++] = w;
    }
  s.alpha_alias = build_alias_table(s.alpha);
  s.num_topics = k;
  s.num_words = v;
  s.beta = beta;
  s.beta_sum = static_cast<double>(v) * beta;
  s.mh_steps = mh_steps;
  return s;
}

void light_begin_sweep(LightLdaSampler& s) {
  if (s.cache_epoch.size() != s.num_words) {
    s.cache_epoch.assign(s.num_words, 0);
    s.cache_weights.assign(s.word_counts.size(), 0.0);
    s.cache_prob.assign(s.word_counts.size(), 0.0);
    s.cache_alias.assign(s.word_counts.size(), 0);
    s.cache_counts.assign(s.word_counts.size(), 0);
  }
  ++s.sweep_number;
}

void light_token_step(LightLdaSampler& s, std::size_t begin, std::size_t end, std::size_t i, std::int64_t* nd,
                      AliasScratch& scratch, MultiplicativePcg128& rng) {
  const std::size_t k = s.num_topics;
  const double beta = s.beta, bbar = s.beta_sum;
  const double* alpha = s.alpha.data();
  std::uint32_t* z = s.assignments.data();
  std::int64_t* nk = s.topic_totals.data();
  const std::size_t len = end - begin;
  const double len_d = static_cast<double>(len);
  const std::uint32_t w = s.words[i];
  const std::uint32_t o = z[i];
  std::int32_t* nw = s.word_counts.data() + static_cast<std::size_t>(w) * k;
  --nw[o];
  --nk[o];
  double* fw = s.cache_weights.data() + static_cast<std::size_t>(w) * k;
  double* fprob = s.cache_prob.data() + static_cast<std::size_t>(w) * k;
  std::uint32_t* falias = s.cache_alias.data() + static_cast<std::size_t>(w) * k;
  std::int32_t* fcount = s.cache_counts.data() + static_cast<std::size_t>(w) * k;
  const bool built_now = s.cache_epoch[w] != s.sweep_number;
  if (built_now) {
    for (std::size_t t = 0; t < k; ++t) fw[t] = (static_cast<double>(nw[t]) + beta) / (static_cast<double>(nk[t]) + bbar);
    build_alias_into(std::span<const double>(fw, k), fprob, falias, scratch);
    std::copy(nw, nw + k, fcount);
    s.cache_epoch[w] = s.sweep_number;
  }
  // The word proposal without the token. A table built for an earlier token of the word holds
  // this token at o (it has not moved since), which would make the proposal depend on the
  // token's own topic: its weight of o is taken back to the one without the token, and a draw
  // of o from the table is kept with probability own_o / fw[o] (drawn again otherwise).
  double own_o = fw[o];
  if (!built_now) {
    const double c = static_cast<double>(fcount[o]);  // the token included
    own_o = (c - 1.0 + beta) / ((c + beta) / fw[o] - 1.0);
  }
  auto table_weight = [&](std::uint32_t t) { return t == o ? own_o : fw[t]; };
  // n'_dk = n_dk - [k = o]
  auto ndp = [&](std::uint32_t t) { return static_cast<double>(nd[t] - (t == o ? 1 : 0)); };
  std::uint32_t st = o;
  for (std::uint64_t j = 0; j < s.mh_steps; ++j) {
    std::uint32_t t;
    const bool word_step = (j % 2) == 0;
    if (word_step) {
      do t = draw_from_alias(fprob, falias, k, rng);
      while (!built_now && t == o && !(uniform01(rng) * fw[o] < own_o));
    } else {
      const double u = uniform01(rng);
      if (len_d > u * (s.alpha_sum + len_d))
        t = z[begin + uniform_below(rng, len)];
      else
        t = draw_from_alias(s.alpha_alias, rng);
    }
    if (t == st) continue;
    const double top = (static_cast<double>(nw[t]) + beta) * (ndp(t) + alpha[t]) / (static_cast<double>(nk[t]) + bbar);
    const double bottom =
        (static_cast<double>(nw[st]) + beta) * (ndp(st) + alpha[st]) / (static_cast<double>(nk[st]) + bbar);
    // Times the proposal's reverse over its forward probability. The table is fixed within the
    // cycle. A document proposal copies a position of the document, the token's own included:
    // from st it proposes t with weight n'_dt + alpha_t, and from t it would propose st with
    // n'_dst + alpha_st (the token then sits at t, not at st).
    double pi = top / bottom;
    if (word_step)
      pi *= table_weight(st) / table_weight(t);
    else
      pi *= (ndp(st) + alpha[st]) / (ndp(t) + alpha[t]);
    if (pi >= 1.0 || uniform01(rng) < pi) {
      st = t;
      z[i] = t;
    }
  }
  ++nw[st];
  ++nk[st];
  --nd[o];
  ++nd[st];
  z[i] = st;
}

void light_sweep(LightLdaSampler& s, MultiplicativePcg128& rng) {
  light_begin_sweep(s);
  AliasScratch scratch;
  std::vector<std::int64_t> nd(s.num_topics);
  const std::uint32_t* z = s.assignments.data();
  for (std::size_t d = 0; d < s.num_docs(); ++d) {
    const std::size_t begin = s.doc_offsets[d], end = s.doc_offsets[d + 1];
    if (begin == end) continue;
    std::fill(nd.begin(), nd.end(), 0);
    for (std::size_t i = begin; i < end; ++i) ++nd[z[i]];
    for (std::size_t i = begin; i < end; ++i) light_token_step(s, begin, end, i, nd.data(), scratch, rng);
  }
}

void light_doc_topic(const LightLdaSampler& s, Matrix& acc) { add_doc_topic_means(s, acc); }

void light_accumulate_topic_word(const LightLdaSampler& s, Matrix& acc) {
  const std::size_t k = s.num_topics;
  if (k == 0 || s.num_words == 0) return;
  ensure(acc.rows >= s.num_words && acc.cols == k, "topic-word accumulator has V rows of K");
  for (std::size_t w = 0; w < s.num_words; ++w) {
    const std::int32_t* nw = s.word_counts.data() + w * k;
    double* out = acc.row(w).data();
    for (std::size_t t = 0; t < k; ++t)
      out[t] += (static_cast<double>(nw[t]) + s.beta) / (static_cast<double>(s.topic_totals[t]) + s.beta_sum);
  }
}

TopicModel light_to_topic_model(const LightLdaSampler& s) {
  const std::size_t k = s.num_topics;
  TopicModel m = packed_model_with_priors(s);
  for (std::size_t w = 0; w < s.num_words; ++w) set_row_from_counts(m, w, s.word_counts.data() + w * k);
  set_assignments_from_flat(m, s.assignments, s.doc_offsets);
  return m;
}

void light_set_priors(LightLdaSampler& s, const TopicModel& m) { copy_priors_to_sampler(s, m); }

}  // namespace merova
