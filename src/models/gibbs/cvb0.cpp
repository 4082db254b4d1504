/*
 * Estimates a topic model by giving each distinct word of a document one probability vector over
 * topics and refining it against expected counts. init_cvb0_state groups the documents into such
 * entries, draws random vectors and builds the counts they imply. cvb0_sweep then changes vectors
 * and counts together in place, so the two must stay in step. The remaining functions only read
 * that state: two add smoothed distributions to an accumulator, and one turns the vectors into a
 * single topic per token.
 */
#include "models/gibbs/cvb0.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "core/base/checks.hpp"
#include "core/random/uniform.hpp"
#include "models/gibbs/sampler_start.hpp"

namespace merova {

Cvb0State init_cvb0_state(std::span<const DocIds> docs, std::uint64_t v, std::uint64_t k,
                          std::span<const double> alpha, double beta, MultiplicativePcg128& rng) {
  Cvb0State s;
  start_sampler_priors(s, v, k, alpha, beta, "CVB0 has K >= 1 topics and K alpha values");
  const std::size_t nd = docs.size();
  checked_size("num_topics", {nd, k});
  s.doc_topic_expected = Matrix(nd, k);
  checked_size("num_topics", {v, k});
  s.word_topic_expected = Matrix(v, k);
  s.topic_expected.assign(k, 0.0);
  s.doc_token_counts.assign(nd, 0.0);
  s.doc_offsets.assign(nd + 1, 0);
  std::vector<std::uint32_t> sorted;
  // Sorting puts repeats side by side, so each run becomes one entry: {5, 2, 5} gives word 2 with
  // count 1 and word 5 with count 2. The binary search in cvb0_map_model relies on this ascending
  // order.
  for (std::size_t d = 0; d < nd; ++d) {
    sorted.assign(docs[d].begin(), docs[d].end());
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 0; i < sorted.size();) {
      std::size_t j = i;
      while (j < sorted.size() && sorted[j] == sorted[i]) ++j;
      ensure(sorted[i] < v, "corpus word ids lie below the vocabulary size");
      s.entry_words.push_back(sorted[i]);
      s.entry_counts.push_back(static_cast<std::uint32_t>(j - i));
      i = j;
    }
    s.doc_offsets[d + 1] = s.entry_words.size();
    s.doc_token_counts[d] = static_cast<double>(docs[d].size());
  }
  s.responsibilities.resize(checked_size("num_topics", {s.entry_words.size(), k}));
  for (std::size_t d = 0; d < nd; ++d)
    for (std::size_t e = s.doc_offsets[d]; e < s.doc_offsets[d + 1]; ++e) {
      double* g = s.responsibilities.data() + e * k;
      double sum = 0.0;
      // The small offset keeps the sum above zero even if every draw is 0, so the division below
      // stays defined.
      for (std::size_t t = 0; t < k; ++t) sum += (g[t] = uniform01(rng) + 1e-6);
      const double c = s.entry_counts[e];
      double* dt = s.doc_topic_expected.row(d).data();
      double* wt = s.word_topic_expected.row(s.entry_words[e]).data();
      // One vector stands for all c occurrences, hence the weight c; the sweep later subtracts
      // these same products.
      for (std::size_t t = 0; t < k; ++t) {
        g[t] = g[t] / sum;
        dt[t] += g[t] * c;
        wt[t] += g[t] * c;
        s.topic_expected[t] += g[t] * c;
      }
    }
  return s;
}

Cvb0State init_cvb0_state(const Corpus& corpus, std::uint64_t k, std::span<const double> alpha, double beta,
                          MultiplicativePcg128& rng) {
  return init_cvb0_state(corpus.docs, corpus.num_words(), k, alpha, beta, rng);
}

namespace {

// The allowed topics of document d: its label list when present and non-empty, else 0..K-1.
std::span<const std::uint64_t> allowed_topics(const Cvb0State& s, std::size_t d,
                                              const std::vector<std::uint64_t>& all) {
  // A list that is absent, too short or empty falls back to all topics. The returned span points
  // into the state or into `all`, so both must outlive it.
  if (s.doc_labels && d < s.doc_labels->size() && !(*s.doc_labels)[d].empty()) {
    const auto& l = (*s.doc_labels)[d];
    for (std::uint64_t t : l) ensure(t < s.num_topics, "document labels name topics below K");
    return l;
  }
  return all;
}

}  // namespace

// Entries are updated one after another against live counts, so each sees the changes made before
// it and the visiting order affects the result.
double cvb0_sweep(Cvb0State& s) {
  const std::size_t k = s.num_topics, nd = s.num_docs();
  std::vector<std::uint64_t> all(k);
  std::iota(all.begin(), all.end(), 0);
  std::vector<double> g(k), beta_w(k, s.beta);
  if (s.doc_alpha) ensure(s.doc_alpha->rows == nd && s.doc_alpha->cols == k, "doc_alpha holds D rows of K");
  double movement = 0.0;
  std::size_t entries = 0;
  for (std::size_t d = 0; d < nd; ++d) {
    const std::span<const std::uint64_t> allowed = allowed_topics(s, d, all);
    const double* a = s.doc_alpha ? s.doc_alpha->row(d).data() : s.alpha.data();
    double* dt = s.doc_topic_expected.row(d).data();
    for (std::size_t e = s.doc_offsets[d]; e < s.doc_offsets[d + 1]; ++e) {
      const std::uint32_t w = s.entry_words[e];
      const double c = static_cast<double>(s.entry_counts[e]);
      double* gam = s.responsibilities.data() + e * k;
      double* wt = s.word_topic_expected.row(w).data();
      if (s.seed_prior) seed_word_prior(*s.seed_prior, w, s.beta, beta_w);
      // The entry's own share comes out first, so its new vector is weighed against the counts of
      // the other entries only.
      for (std::uint64_t t : allowed) {
        const double x = gam[t] * c;
        dt[t] -= x;
        wt[t] -= x;
        s.topic_expected[t] -= x;
      }
      double total = 0.0;
      for (std::uint64_t t : allowed) {
        const double bar = s.seed_prior ? s.seed_prior->topic_beta_sum[t] : s.beta_sum;
        // Word factor times document factor over the topic's total: (0.1 + 1.9) * (0.5 + 1.5) / (1
        // + 7) gives 0.5.
        double v = (beta_w[t] + wt[t]) * (a[t] + dt[t]) / (bar + s.topic_expected[t]);
        // Repeated subtraction can leave a count slightly below zero through rounding; the negated
        // test also turns a NaN into 0.
        if (!(v > 0.0)) v = 0.0;
        g[t] = v;
        total += v;
      }
      const double uniform = 1.0 / static_cast<double>(allowed.size());
      for (std::uint64_t t : allowed) {
        // When every weight was clamped to 0 there is nothing to normalise, so the mass is spread
        // evenly over the allowed topics.
        const double next = total > 0.0 ? g[t] / total : uniform;
        // Must run before gam[t] is overwritten: moving from (0.5, 0.5) to (0.8, 0.2) adds 0.6.
        movement += std::fabs(next - gam[t]);
        gam[t] = next;
        const double x = next * c;
        dt[t] += x;
        wt[t] += x;
        s.topic_expected[t] += x;
      }
      ++entries;
    }
  }
  return entries == 0 ? 0.0 : movement / static_cast<double>(entries);
}

// Adds to acc rather than overwriting it, so estimates from several states can be summed; topics
// outside a document's allowed list gain nothing.
void cvb0_doc_topic(const Cvb0State& s, Matrix& acc) {
  const std::size_t k = s.num_topics;
  ensure(acc.rows >= s.num_docs() && acc.cols == k, "document-topic accumulator has D rows of K");
  std::vector<std::uint64_t> all(k);
  std::iota(all.begin(), all.end(), 0);
  for (std::size_t d = 0; d < s.num_docs(); ++d) {
    const auto allowed = allowed_topics(s, d, all);
    const double* a = s.doc_alpha ? s.doc_alpha->row(d).data() : s.alpha.data();
    double a_sum = 0.0;
    for (std::uint64_t t : allowed) a_sum += a[t];
    // With priors 0.5 and 0.5 and three tokens the denominator is 4, so expected counts 2 and 1
    // add 0.625 and 0.375.
    const double denom = a_sum + s.doc_token_counts[d];
    const double* dt = s.doc_topic_expected.row(d).data();
    double* out = acc.row(d).data();
    for (std::uint64_t t : allowed) out[t] += (dt[t] + a[t]) / denom;
  }
}

void cvb0_topic_word(const Cvb0State& s, Matrix& acc) {
  const std::size_t k = s.num_topics;
  ensure(acc.cols == k, "topic-word accumulator has K columns");
  std::vector<double> beta_w(k, s.beta);
  // Rows of acc beyond the state's vocabulary are left untouched.
  const std::size_t rows = std::min<std::size_t>(acc.rows, s.word_topic_expected.rows);
  for (std::size_t w = 0; w < rows; ++w) {
    if (s.seed_prior) seed_word_prior(*s.seed_prior, static_cast<std::uint32_t>(w), s.beta, beta_w);
    const double* wt = s.word_topic_expected.row(w).data();
    double* out = acc.row(w).data();
    for (std::size_t t = 0; t < k; ++t) {
      const double bar = s.seed_prior ? s.seed_prior->topic_beta_sum[t] : s.beta_sum;
      out[t] += (wt[t] + beta_w[t]) / (s.topic_expected[t] + bar);
    }
  }
}

TopicModel cvb0_map_model(const Cvb0State& s, std::span<const DocIds> docs) {
  const std::size_t k = s.num_topics;
  ensure(docs.size() == s.num_docs(), "CVB0 MAP assignments are internally consistent with the corpus");
  TopicModel m = new_topic_model(k, s.num_words, s.alpha_sum, s.beta);
  ensure(m.alpha.size() == s.alpha.size(), "sampler alpha has K values");
  // The constructor call above receives only the sum of alpha, so the individual values are copied
  // in here.
  m.alpha = s.alpha;
  m.beta_sum = s.beta_sum;
  std::vector<DocIds> z(docs.size());
  for (std::size_t d = 0; d < docs.size(); ++d) {
    const std::size_t begin = s.doc_offsets[d], end = s.doc_offsets[d + 1];
    z[d].resize(docs[d].size());
    for (std::size_t i = 0; i < docs[d].size(); ++i) {
      const auto first = s.entry_words.begin() + static_cast<std::ptrdiff_t>(begin);
      const auto last = s.entry_words.begin() + static_cast<std::ptrdiff_t>(end);
      // The search covers this document's entries only; a word not found there means docs differs
      // from the corpus the state was built on.
      const auto it = std::lower_bound(first, last, docs[d][i]);
      ensure(it != last && *it == docs[d][i], "CVB0 MAP assignments are internally consistent with the corpus");
      const double* gam = s.responsibilities.data() + static_cast<std::size_t>(it - s.entry_words.begin()) * k;
      std::uint32_t best = 0;
      for (std::size_t t = 1; t < k; ++t)
        if (gam[t] > gam[best]) best = static_cast<std::uint32_t>(t);
      z[d][i] = best;
    }
  }
  // Has to come before the rebuild, which is handed z by move.
  check_assignment_packing(docs, z, k, s.num_words, m.topic_bits);
  ensure(!rebuild_topic_model(m, docs, std::move(z)).has_value(),
         "CVB0 MAP assignments are internally consistent with the corpus");
  return m;
}

}  // namespace merova
